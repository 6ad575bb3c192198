#' Sample the two coupled networks
#'
#' Runs one or more Markov chains over the networks of both layers and
#' tallies, for every node, how often each parent was held after the burn-in.
#' Two methods are available: `"gibbs"` (the default), a Gibbs sampler that
#' estimates the posterior edge probabilities of a stated model (from its
#' exact conditionals, averaged over the iterations: [edge_probabilities()]),
#' and
#' `"red"`, a search whose visit frequencies rank edges (see the sections
#' below).
#'
#' With `method = "red"` each iteration sweeps layer 2 and then layer 1. In a
#' sweep every node
#' draws a candidate parent, weighted by the walks node -> linked node of the
#' other layer -> that node's current parent -> its linked nodes back in this
#' layer. A node whose walks lead to no other node (no links, or no linked
#' node has a parent) draws one of the other nodes of its layer uniformly, so
#' that no state, the empty network included, traps the chain. The node
#' proposes the better of no parent and the candidate, and a logistic test on
#' the score difference may keep its current state instead. The whole layer
#' then takes all proposals or none, by the same test on the summed scores.
#'
#' @section What the frequencies mean:
#' With `method = "red"` the moves are accepted by a logistic test on raw
#' score differences, without a correction for how likely each proposal was,
#' so the visit frequencies estimate no stated distribution: they *rank*
#' edges, and are not posterior probabilities. With `method = "gibbs"` they
#' estimate the posterior edge probabilities of the model below. Either way a
#' chain can stay for long in one region; several chains from dispersed starts
#' (`chains = 4`) show whether the answer depends on where a chain started.
#' Read [convergence()]: a potential scale reduction factor near 1 and small
#' differences of edge probabilities between chains mean the chains agree.
#'
#' The coupling chosen from the data (`coupling = "auto"`, or
#' [coupling_evidence()]) is a number with a meaning of its own: the
#' strength at which the model explains the data best. A coupling of 0 says
#' that the links add nothing to the data: the layers' networks, as the data
#' see them, do not mirror each other through the links (or there are too
#' few nodes to tell), and each layer's edges rest on its own scores. A
#' coupling near 3 means each supporting walk counts as much as an
#' improvement of 6 in an edge's score.
#'
#' @section The gibbs method:
#' The model. With \eqn{s_l(j, k)} the score of node \eqn{j} of layer
#' \eqn{l} with parent \eqn{k} and \eqn{s_l(j, 0)} its score without a
#' parent, the pair of networks has the posterior
#' \deqn{\pi(G_1, G_2) \propto \exp\Big(-\frac{1}{2} \sum_{l, j}
#'   s_l(j, \mathrm{pa}_l(j)) + \gamma\, C(G_1, G_2)\Big),}{pi(G1, G2) ~
#'   exp(-1/2 * sum over both layers and nodes of s(j, parent of j) + gamma * C(G1, G2)),}
#' where \eqn{C} is the sum, over the layer-1 nodes that have a parent, of the
#' path count of that edge through layer 2: the number of walks from the
#' node to a linked layer-2 node, to that node's parent, and back through the
#' parent's links to the layer-1 parent. These are the walks the red search
#' weights its candidates by. A parent with an infinite score, or forbidden
#' by [forbid()], has no posterior mass; a node is never its own parent.
#' With a score of the BIC form, \eqn{\exp(-s/2)} is the usual BIC
#' approximation of a node's marginal likelihood given its parent, so with
#' \eqn{\gamma = 0} each node's parent follows its own score posterior,
#' independently of every other node.
#'
#' @section The prior over parents:
#' `parent_prior` weighs each node's options before the data (gibbs only;
#' red always samples under `"uniform"`). With `"uniform"` every option
#' weighs the same, the posterior above: "no parent" then has only
#' \eqn{1/(c_j + 1)} of a node's prior mass, \eqn{c_j} being its possible
#' parents (the other nodes with a finite score, less the forbidden ones),
#' and thin data make most nodes look certain of a parent. A set-size prior
#' gives each size its own weight, shared evenly among the sets of that size:
#' \deqn{\mathrm{prior}(S) = w_{|S|} / \binom{c_j}{|S|},}{prior(S) = w_|S| /
#'   choose(c_j, |S|),}
#' so that with single parents "no parent" has prior mass \eqn{w_0} and each
#' possible parent \eqn{w_1 / c_j}; the posterior is the one above times
#' \eqn{\prod_j \mathrm{prior}(S_j)}. `"sizes"` takes equal weights;
#' `"auto"` (the default) the weights that maximise the marginal likelihood
#' at coupling 0, \eqn{\sum_j \log \sum_k w_k L_j(k)}, where \eqn{L_j(k)}
#' is the mean of \eqn{\exp(-s(j, S)/2)} over the node's sets of size
#' \eqn{k} (EM on these per-node sums, one pass over each table, no
#' sampling; nodes with a required parent or no possible parent tell nothing
#' about the sizes and are left out). A numeric vector gives the weights
#' (positive, one per size from 0; they are scaled to sum to 1). The weights
#' are in `settings$parent_prior` and shown by `print()`. The samplers read
#' the prior as a shift of each no-parent score by \eqn{-2 \log(w_0 c_j /
#' w_1)}, so the `score1`/`score2` traces include it; [coupling_evidence()]
#' uses the same prior for both its posterior and its prior chains.
#'
#' The links must be one set of (layer-1, layer-2) pairs, as [make_links()]
#' builds them: then \eqn{C} counts the same walks seen from layer 2, so that
#' given one layer the nodes of the other are independent and each node's
#' parent has the exact full conditional
#' \deqn{P(\mathrm{pa}(j) = k \mid \textrm{other layer}) \propto
#'   \exp(-s(j, k) / 2 + \gamma\, \mathrm{paths}(j, k)),}{P(parent of j = k |
#'   other layer) ~ exp(-s(j, k) / 2 + gamma * paths(j, k)),}
#' and \eqn{\exp(-s(j, 0) / 2)} for no parent, over every other node
#' \eqn{k}, reached by walks or not. Each iteration draws every node of layer
#' 2 from this conditional given layer 1, then every node of layer 1 given
#' layer 2. The draws are exact: a node's score distribution is prepared once
#' per chain (its heaviest options listed, the rest drawn by rejection with an
#' exact scan of its row after enough misses) and reweighted on the few
#' parents its walks reach, so that a draw costs in proportion to the node's
#' walks, not to the size of the layer. Every layer takes its draws, so
#' `committed1` and `committed2` are always `TRUE`.
#'
#' Given one layer, the nodes of the other are drawn on `threads` threads.
#' Their draws come from a counter-based generator, Threefry-4x64 with 20
#' rounds (`sitmo::threefry_20_64`, from the `sitmo` package): node \eqn{j}
#' of layer \eqn{l} in iteration \eqn{t} draws the outputs at counter
#' \eqn{(t, l, j)} under the chain's key, so the chain is the same on any
#' number of threads. The key (`key` of each chain, four 32-bit words) is
#' drawn from the chain's own stream when the chain starts, so [set.seed()]
#' still decides every draw, and [continue_sampling()] goes on with it.
#' Red draws from R's generator, on one thread.
#'
#' The coupling \eqn{\gamma} (`coupling`, \eqn{\ge 0}) is how much a walk
#' through the other layer counts in favour of an edge: each walk multiplies
#' the edge's odds by \eqn{e^\gamma}, as an improvement of \eqn{2\gamma} in
#' its score would. With \eqn{\gamma = 0} the layers are sampled
#' independently from their scores; large values make edges supported by the
#' other layer nearly certain whatever the data say, and make the chain mix
#' more slowly. `coupling = "auto"`, the default, chooses it from the data
#' by empirical Bayes ([coupling_evidence()]: the value under which the data
#' are most likely, or 0 when no value gains 2 nats over it, and 0 at once
#' without links), at the cost of short runs over a grid of values first,
#' whose final states at the chosen value start the sampling's chains: with
#' four chains of 3,000 iterations at most about 1.5 times the run at a
#' fixed coupling (see `bench/README.md`). On simulated layers its choice
#' grows with the layers (about 3 at 30 to 100 nodes per layer, 4.5 at 300,
#' 6.5 at 2,000) and gives a larger area under the precision-recall curve
#' than a fixed coupling of 1 or 3 there. Otherwise compare a few values (for example
#' 0, 1 and 3) on your data: their [convergence()] across chains, how the
#' ranking of edges changes ([edge_ranking()]) and, where some parents are
#' known (or on [simulate_layers()] data resembling yours), their
#' [parent_recovery()]. Links that carry no information about the parents
#' (random links) only add noise as \eqn{\gamma} grows.
#'
#' Red and gibbs side by side: red accepts or refuses a whole layer and
#' proposes one candidate per node from its walks; gibbs redraws every node
#' from its exact conditional, over all parents, so that its frequencies are
#' posterior probabilities that can be checked against the exact answer on
#' small layers, and that chains from different starts estimate the same
#' quantity. A gibbs iteration on one thread costs more than a red one; on
#' several it costs less (see `make bench`).
#'
#' @section Several parents per node:
#' With scores of parent sets ([bic_scores()] with `max_parents = 2` or `3`)
#' gibbs samples each node's whole parent set: no parent, one parent (any
#' possible parent, as above) or a set of 2 to `max_parents` of the node's
#' candidates (its best single parents, which the scores keep). The
#' posterior is
#' \deqn{\pi(G_1, G_2) \propto \prod_{l, j} \mathrm{prior}(S_j)\,
#'   \exp(-s_l(j, S_j) / 2) \times \exp(\gamma\, C(G_1, G_2)),}{pi(G1, G2) ~
#'   prod over both layers and nodes of prior(S_j) exp(-s(j, S_j) / 2) * exp(gamma * C),}
#' where \eqn{C} counts one for every pair of a layer-1 edge \eqn{k \to j}
#' and a layer-2 edge \eqn{b \to a} with \eqn{(j, a)} and \eqn{(k, b)}
#' linked: each member of a set counts its own walks. Given the other layer a
#' node's set is drawn exactly from its full conditional,
#' \eqn{\mathrm{prior}(S) \exp(-s(j, S)/2 + \gamma \sum_{k \in S}
#' \mathrm{paths}(j, k))}{prior(S) exp(-s(j, S) / 2 + gamma * sum over
#' members k of paths(j, k))}: the sets' base weights are prepared once per
#' chain, and only the sets holding a candidate that some walk reaches are
#' weighed again. The size weights count all sets of a size, not only the
#' candidates' (the candidates truncate the sum over sets, not the prior).
#' The probability of edge \eqn{k \to j} is the mean over the tallied
#' iterations of \eqn{P(k \in S_j \mid \textrm{other layer})}; the
#' frequencies count, for every member of each node's set, the iterations
#' that held it; the chains' final states (`final1`, `final2`) are nodes x
#' `max_parents` matrices of parent names, `NA` past a node's last. A node
#' with a required parent ([require_parents()]) keeps only the sets that
#' hold it.
#' `method = "red"` samples single parents. With `keep_states = TRUE` the
#' kept states are iterations x nodes x `max_parents` arrays. Sets of 3 cost far more than sets of 2 (about 4,000 sets
#' per node with 30 candidates, against 435) and gained little in
#' `bench/model/`.
#'
#' @section Chains and parallel backends:
#' The chains run through `future.apply`, on whatever `future::plan()` is
#' set: `sequential` (the default), `multicore` (forked workers, which share
#' the caller's score tables), `multisession`, `cluster`, or a scheduler
#' through `future.batchtools`. Each chain draws from its own L'Ecuyer-CMRG
#' stream derived from the caller's generator, so the result is the same for
#' the same [set.seed()] whatever the plan and the number of workers. When
#' the workers are other processes, no N x N table travels to them: each
#' worker rebuilds the tables from the data, settings and forbidden pairs
#' that a [bic_scores()] object carries (a table edited by hand cannot be
#' rebuilt and is sent whole, with a message). With `"gibbs"`, the chains
#' that run in this process or in forks of it share one preparation of the
#' nodes' score distributions, made before they start on `threads` threads.
#' At 20,000 nodes per layer one
#' machine holds one set of tables: run the chains forked or one after
#' another there, and one chain per machine on a cluster.
#'
#' After a user interrupt (Ctrl-C) on a parallel plan, the chains already
#' sent to workers stop at the end of their current chunk of iterations
#' (about a second), so that the next call starts at once. Workers that
#' cannot see this session's temporary folder (other machines) run their
#' chains to the end.
#'
#' @section Starts:
#' `start = "best"` starts every node at its best-scoring allowed parent,
#' `"random"` at a parent drawn uniformly among its allowed parents (from the
#' chain's own stream), and `"dispersed"` (the default with several chains)
#' starts chain 1 at the best parents and the others at random ones. `start1`
#' and `start2` give explicit starts instead: a vector of parent names or
#' indices per node (`NA` for no parent; matched by name when the vector has
#' names), or a list of such vectors, one per chain. A node without any
#' allowed parent starts without a parent. With `coupling = "auto"` and none
#' of these given, chain k starts from the k-th final state of the
#' evidence's chains (at the chosen coupling, then at the values nearest
#' it), already at home at that coupling; for the dispersed starts the
#' convergence diagnostics assume, give `start = "dispersed"`.
#'
#' @section Forbidden parents:
#' An infinite score forbids a parent, and so does a pair given to
#' [forbid()]. A forbidden candidate is never better than having no parent,
#' whose score is finite, so it is never proposed and never tallied. A node is
#' never its own parent: the diagonal of a table is ignored. With `lag = 0`
#' scores (see [bic_scores()]) two nodes may be each other's parent.
#'
#' @section Memory:
#' The traces keep one row (68 bytes) per chain and kept iteration, and
#' `keep_states = TRUE` adds 4 bytes per node of both layers and member of
#' its set (`max_parents` members with parent sets; and about 140
#' for the iteration's number and row names); putting the
#' result together takes about twice that at its peak. Before sampling, that
#' size is compared with the machine's physical memory (or with
#' `getOption("orvanel.memory_limit")`, in bytes, when set), and a run that
#' would need more is refused at once, with the size it needs and a `thin`
#' whose result takes at most half of it. [continue_sampling()] counts the
#' fit's own traces too.
#'
#' @param scores1,scores2 Score tables of layer 1 and layer 2, as from
#'   [bic_scores()]: lists with `no_parent` (finite, one per node) and
#'   `parent` (an N x N matrix, element `[j, k]` the score of node `j` with
#'   parent `k`, finite or `Inf`), and `n_obs`.
#' @param links The links between the layers, from [make_links()].
#' @param n_iter Number of iterations; 10,000 by default, enough for a first
#'   look at layers of a few hundred nodes. Choose it by the chains'
#'   agreement: run several chains, and go on with [continue_sampling()]
#'   until the verdict of [convergence()] (printed by `print(fit)`) is
#'   "chains agree" in both layers *and* the largest across-chain standard
#'   deviation of an edge probability, also printed, is at most 0.05. A
#'   standard deviation that shrinks as the run grows says the chains are
#'   converging and more iterations will settle the probabilities; one that
#'   stays high says a chain is trapped (see [convergence()]).
#' @param burn_in Number of first iterations left out of the tallies
#'   (`0 <= burn_in < n_iter`), half of `n_iter` by default.
#' @param start1,start2 Explicit starting parents, see Starts; `NULL` to use
#'   `start`.
#' @param n_obs Number of observations behind the scores; taken from the
#'   score tables when `NULL`. It enters the exp traces only (`exp1`,
#'   `exp2`, each node's term \eqn{\exp((s - k \log n) / n)}{exp((s - k log n) / n)},
#'   its residual variance when \eqn{n} is its number of observations), never
#'   the sampling, the tallies or the scores. When the layers' tables come
#'   from different numbers of observations (say 24 time points of RNA and 21
#'   of protein) the smaller one is used by default, so that the terms of that
#'   layer are its residual variances and those of the other layer are on a
#'   nearby scale; give `n_obs` to choose another.
#' @param quiet `TRUE` for no progress report. Progress is reported through
#'   the `progressr` package, on every plan; choose how it is shown with
#'   `progressr::handlers()`.
#' @param chains Number of independent chains; 4 by default, since one chain
#'   gives no verdict on whether the answer depends on where it started.
#'   `chains = 1` is the quicker look.
#' @param start `"best"`, `"random"` or `"dispersed"`, see Starts.
#' @param thin Keep every `thin`-th iteration (`1`, the default, keeps all) of
#'   the traces and, with `keep_states = TRUE`, of the states. The tallies
#'   always count every iteration after the burn-in; [convergence()] and the
#'   other diagnostics read the kept traces. Earlier versions of Orvanel used `thin` only to
#'   choose the kept states (`0` for none) and kept whole traces: `0`
#'   is still accepted and means `1`, and `thin = k` now also thins the
#'   traces; ask for the states with `keep_states = TRUE`.
#' @param keep_states `TRUE` to keep the states of both layers in the kept
#'   iterations (`chains[[k]]$thinned`); memory grows with nodes times kept
#'   iterations. Before sampling, the size of the kept traces and states is
#'   estimated, and a run whose result would not fit in the machine's memory
#'   is refused with the size it needs and a `thin` that fits (see
#'   "Memory").
#' @param threads Threads for the native work of each chain, by default
#'   `default_threads(nodes)` for the larger layer's `nodes` (one thread
#'   below 50 nodes); at most the available cores (see there). With
#'   several chains on a parallel `future::plan()` every chain runs on
#'   `threads` threads: keep workers times `threads` within the cores (a
#'   warning says when they are not).
#' @param method `"gibbs"` (the default: the Gibbs sampler of the model in
#'   the section "The gibbs method") or `"red"` (the search described above).
#' @param coupling For `method = "gibbs"`, the coupling \eqn{\gamma \ge 0}:
#'   each walk through the other layer that supports an edge multiplies its
#'   posterior odds by \eqn{e^\gamma} (see "The gibbs method"). `"auto"`
#'   (the default) chooses it from the data first: [coupling_evidence()]
#'   runs on its default grid with two chains of `n_iter * chains / 80`
#'   iterations (at least 100) per value, its choice is used, and unless
#'   `start`, `start1` or `start2` is given the chains start from its final
#'   states at that coupling (`settings$start` is then `"evidence"`). A
#'   result of [coupling_evidence()] may be given instead, and its choice is
#'   used. Ignored by `"red"` (where `"auto"` given is an error).
#' @param checkpoint `NULL` (the default) for none, or a file name: every
#'   chain then saves its result so far there (see [checkpoint_files()] for
#'   the names with several chains) at least every `checkpoint_every`
#'   seconds (at the end of the chunk of iterations in which they have gone
#'   by: chunks take a few seconds, and at most a hundredth of the run), and
#'   when it finishes; in this process and on workers alike. A file
#'   is replaced atomically (written beside it, then renamed), so a kill
#'   leaves the last complete save. After a user interrupt in this process
#'   the last state a chain reached at such an end is saved before the
#'   interrupt goes on.
#'
#'   **Resuming.** Run the same call again (the same inputs, settings and
#'   [set.seed()]) with the same `checkpoint` and it resumes: finished chains
#'   are read, a chain saved part-way goes on from its file, and a chain not
#'   yet started runs from its own stream, so that the result is the one an
#'   uninterrupted run gives. The files record a fingerprint of the call
#'   (the tables, links, every setting that changes the draws, and the
#'   generator state the run started from); a call that does not match is
#'   refused with the first difference, and `overwrite = TRUE` starts afresh.
#'   Read the run so far with [read_checkpoint()].
#'
#'   The file must be writable before any sampling starts (a test file is
#'   written beside it), an existing file that is not a checkpoint of
#'   Orvanel is refused, and one run at a time writes a checkpoint: the
#'   lock file beside it (see [checkpoint_files()]) is released when the
#'   run ends, also on an error or an interrupt, and a lock left by a
#'   process that no longer runs is taken over. A save that fails later (a
#'   full disk, or a file larger than the process's file-size limit,
#'   `ulimit -f`, which is checked before writing) warns, and sampling goes
#'   on with the last saved file kept.
#' @param checkpoint_every Seconds between saves (`0` saves after every
#'   chunk).
#' @param parent_prior The prior over each node's parent set: `"auto"` (size
#'   weights learnt from the data), `"sizes"` (equal size weights),
#'   `"uniform"` (every option alike: the model of versions before 0.3.0), or
#'   a numeric vector of size weights, one per set size from 0. See "The
#'   prior over parents".
#' @param max_parents The largest parent set sampled (gibbs): by default
#'   what the scores hold (`max_parents` of [bic_scores()]; the larger of the
#'   two layers', a layer whose scores hold smaller sets sampling those), at
#'   most that. `1` samples single parents from scores of sets. `method =
#'   "red"` samples single parents only. See "Several parents per node".
#' @param overwrite `TRUE` to start afresh over the checkpoint files of
#'   another call (they are replaced), instead of refusing them.
#' @param layer_names The names of the two layers (distinct, non-empty, without
#'   `":"`), such as `c("gene", "protein")`; `c("1", "2")` by default. They
#'   name the layers in `print()`, `summary()` and the plots, in the
#'   `layer_name` column of [as.data.frame.orvanel_sample()] and in the vertex
#'   names and `layer` attributes of [as_igraph()]; every `layer` argument of
#'   the results functions takes a layer's number or its name.
#' @return An object of class `orvanel_sample`, a list with
#'   \item{freq1, freq2}{sparse child x parent matrices (`Matrix::dgCMatrix`)
#'     counting how often each node held each parent over the tallied
#'     iterations of all chains;}
#'   \item{n_tallied}{tallied iterations per chain, `n_iter - burn_in`, a
#'     double;}
#'   \item{traces}{a data frame with one row per chain and kept iteration
#'     (every `thin`-th):
#'     `chain`, `iteration`, the summed scores `score1`, `score2` of each
#'     layer, the exp-term sums `exp1`, `exp2` (`exp1` includes layer 2's
#'     terms; they belong to red's acceptance test and mean nothing for
#'     `"gibbs"`, whose target has no such term), `committed1`, `committed2`
#'     (whether the layer took its
#'     proposals; always with `"gibbs"`), `moves1`, `moves2` (nodes whose
#'     parent changed) and `paths`, the path count \eqn{C(G_1, G_2)} of the
#'     iteration's state (see "The gibbs method");}
#'   \item{chains}{per chain: its tallies `freq1`, `freq2`, its `start1`,
#'     `start2` and `final1`, `final2` states (parent names, `NA` for none),
#'     the generator states its sampling started from (`seed_start`, after
#'     any random start was drawn) and ended with (`seed`), for
#'     `"gibbs"` the `key` of its draws (see "The gibbs method"), its
#'     edge probabilities `mass1`, `mass2` (sparse child x parent matrices,
#'     see [edge_probabilities()]) and the sums they come from (`sums`,
#'     which [continue_sampling()] goes on adding to), and with
#'     `keep_states = TRUE` its kept
#'     states (`thinned`: `iteration`, and `states1`, `states2`: iterations x
#'     nodes integer matrices of parent indices);}
#'   \item{settings}{`n_iter`, `burn_in`, `n_obs`, `chains`, `start`,
#'     `thin`, `keep_states`, `method`, `coupling` (the number used, also when
#'     chosen), `coupling_chosen` (`"given"`, `"auto"` or `"evidence"`),
#'     `threads`, `layer_names`;}
#'   \item{coupling_evidence}{with `coupling = "auto"` or a
#'     [coupling_evidence()] result, that table; otherwise `NULL`;}
#'   \item{inputs}{the score tables and links it was sampled from (not
#'     copied), used by [continue_sampling()] and [edge_ranking()];}
#'   \item{fingerprint}{hashes of the call: the tables, links, settings,
#'     starts and the generator state it started from; [continue_sampling()]
#'     refuses inputs that do not match them;}
#'   \item{format_version}{the version of this layout (fits of 0.2.0 have
#'     none, and are read as they are).}
#'   Each chain also holds `seal`, a hash of its generator state, key and
#'   final states: [continue_sampling()] refuses a chain edited since.
#'   See [edge_probabilities()], [top_parents()], [convergence()],
#'   `summary()`, `plot()`.
#' @examples
#' sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 60, seed = 2)
#' s1 <- bic_scores(sim$data1, lag = 1)
#' s2 <- bic_scores(sim$data2, lag = 1)
#' links <- make_links(sim$links, s1, s2)
#' set.seed(3)
#' # Posterior edge probabilities of the model, with the layers coupled
#' fit <- sample_networks(s1, s2, links, n_iter = 500, burn_in = 100, chains = 2,
#'                        coupling = 1, quiet = TRUE)
#' fit
#' top_parents(fit, min_probability = 0.5)
#' # The red search: frequencies that rank edges, from scores without the
#' # nodes' own lags
#' red <- sample_networks(bic_scores(sim$data1, lag = 1, own_lag = FALSE),
#'                        bic_scores(sim$data2, lag = 1, own_lag = FALSE), links,
#'                        n_iter = 500, burn_in = 100, chains = 2, method = "red", quiet = TRUE)
#' @export
sample_networks <- function(scores1, scores2, links, n_iter = 10000, burn_in = n_iter %/% 2,
                            start1 = NULL, start2 = NULL, n_obs = NULL, quiet = FALSE,
                            chains = 4, start = NULL, thin = 1, threads = NULL,
                            method = c("gibbs", "red"), coupling = "auto", keep_states = FALSE,
                            checkpoint = NULL, checkpoint_every = 600, overwrite = FALSE,
                            parent_prior = c("auto", "sizes", "uniform"), layer_names = c("1", "2"),
                            max_parents = NULL) {
  method <- check_method(method)
  # Red has no coupling to choose: the default "auto" means nothing there.
  if (method == "red" && missing(coupling)) coupling <- 1
  max_parents <- resolve_max_parents(max_parents, scores1, scores2, method)
  parent_prior <- check_parent_prior(parent_prior, method, max_parents)
  evidence <- NULL
  prepared <- NULL
  chosen_by <- "given"
  if (inherits(coupling, "orvanel_coupling_evidence")) {
    evidence <- coupling
    chosen_by <- "evidence"
  } else if (identical(coupling, "auto")) {
    chosen_by <- "auto"
  } else {
    coupling <- check_coupling(coupling)
  }
  if (chosen_by != "given" && method != "gibbs") {
    stop_arg("coupling", "can be chosen from the data (\"auto\" or a coupling_evidence() ",
             "result) only with method = \"gibbs\"")
  }
  n_iter <- check_count(n_iter, "n_iter", lower = 1, upper = .Machine$integer.max)
  burn_in <- check_count(burn_in, "burn_in", lower = 0, upper = n_iter - 1)
  chains <- check_count(chains, "chains", lower = 1, upper = 1e5)
  thin <- max(1L, check_count(thin, "thin", lower = 0, upper = n_iter))
  check_flag(keep_states, "keep_states")
  check_flag(quiet, "quiet")
  layer_names <- check_layer_names(layer_names)
  threads <- resolve_threads(threads, larger_layer(scores1, scores2))
  checkpoint <- check_checkpoint(checkpoint, checkpoint_every)
  check_flag(overwrite, "overwrite")
  t1 <- sampler_tables(scores1, "scores1", threads)
  t2 <- sampler_tables(scores2, "scores2", threads)
  t1$sets <- sampler_sets(t1, max_parents)
  t2$sets <- sampler_sets(t2, max_parents)
  check_required_method(t1, method)
  check_required_method(t2, method)
  check_red_scores(scores1, "scores1", method)
  check_red_scores(scores2, "scores2", method)
  n_obs <- resolve_n_obs(n_obs, scores1, scores2)
  links <- check_links(links, t1$nodes, t2$nodes)
  if (method == "gibbs") check_transposed_links(links)
  check_kept_memory(c(t1$n, t2$n), n_iter, thin, chains, keep_states, members = max_parents)
  start_given <- !is.null(start) || !is.null(start1) || !is.null(start2)
  start <- resolve_start_kind(start, chains)
  starts <- list(resolve_starts(start1, "start1", start, chains, t1),
                 resolve_starts(start2, "start2", start, chains, t2))
  applied <- apply_parent_prior(parent_prior, t1, t2, threads)
  parent_prior <- applied$prior
  t1 <- applied$t1
  t2 <- applied$t2
  settings <- list(n_iter = n_iter, burn_in = burn_in, n_obs = n_obs, chains = chains,
                   start = start, thin = thin, keep_states = keep_states, method = method,
                   coupling = coupling, coupling_chosen = chosen_by, threads = threads,
                   parent_prior = parent_prior, layer_names = layer_names,
                   max_parents = max_parents)
  # A checkpointed run needs a generator state to record: a session that has
  # drawn nothing yet gets one as its first draw would.
  if (!is.null(checkpoint) && !exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    stats::runif(1L)
  }
  fingerprint <- call_fingerprint(t1, t2, links, settings, starts,
                                  switch(chosen_by, given = coupling, auto = "auto",
                                         evidence = hash_of(evidence)),
                                  current_seed())
  saved <- NULL
  if (!is.null(checkpoint)) {
    checkpoint <- open_checkpoint(checkpoint, fingerprint, overwrite)
    on.exit(release_lock(checkpoint$lock), add = TRUE)
    saved <- saved_meta(checkpoint$saved)
  }
  # Chosen once every other argument is known to be good: the evidence runs
  # chains of its own, under the same prior. A resumed run takes the choice its files recorded,
  # and the generator state that followed it.
  if (chosen_by == "auto" && !is.null(saved$coupling_evidence)) {
    evidence <- saved$coupling_evidence
    assign(".Random.seed", saved$checkpoint_record$run_seed, envir = globalenv())
  } else if (chosen_by == "auto") {
    # coupling_evidence() with its defaults but shorter runs, on the tables
    # made above; its chains' preparation serves the sampling's chains too.
    e_iter <- auto_evidence_iterations(n_iter, chains)
    found <- evidence_run(scores1, scores2, links, coupling = c(0, 1, 2, 3, 4), n_iter = e_iter,
                          chains = 2L, quiet = quiet, burn_in = e_iter %/% 2, n_obs = n_obs,
                          threads = threads, refine = TRUE, max_coupling = 16,
                          parent_prior = parent_prior, max_parents = max_parents,
                          tables = list(t1 = t1, t2 = t2, prior = parent_prior))
    evidence <- found$evidence
    prepared <- found$prepared
  }
  # The chains start where the evidence's ended, unless a start was asked for.
  if (chosen_by == "auto" && !start_given && length(attr(evidence, "start_states"))) {
    starts <- evidence_starts(attr(evidence, "start_states"), chains)
    settings$start <- "evidence"
  }
  if (!is.null(evidence)) {
    check_evidence_prior(evidence, parent_prior)
    coupling <- attr(evidence, "chosen")
  }
  if (!is.null(evidence)) settings$coupling <- attr(evidence, "chosen")
  inputs <- list(scores1 = t1$source, scores2 = t2$source, links = links)
  if (is.null(checkpoint)) {
    runs <- run_chains(t1, t2, links, starts, settings, first_iteration = 0, seeds = NULL,
                       quiet = quiet, prepared = prepared)
    fit <- new_sample(runs, t1, t2, settings, first_iteration = 0, inputs = inputs)
  } else {
    checkpoint$meta <- list(version = checkpoint_version, fingerprint = fingerprint,
                            run_seed = current_seed())
    checkpoint$evidence <- evidence
    origin <- new_run_origin(starts, chain_streams(chains))
    fit <- run_checkpointed(t1, t2, links, settings, checkpoint, inputs, quiet, origin)
  }
  fit$coupling_evidence <- evidence
  fit$fingerprint <- fingerprint
  warn_frozen(fit)
  fit
}

#' Continue a run
#'
#' Runs every chain of a result `n_iter` iterations further, from the state
#' and generator state it ended with, and adds the new iterations to its
#' tallies and traces: two runs of 500 iterations give exactly the chain of
#' one run of 1,000.
#'
#' With `checkpoint`, every chain saves as [sample_networks()] does, and
#' each file holds the whole chain so far, the iterations of `fit` included.
#' A continuation killed part-way resumes when the same call (the same fit,
#' `n_iter` and `checkpoint`) runs again, and gives the uninterrupted
#' continuation; checkpoints of other runs at that path are replaced.
#'
#' A fit whose inputs are not the ones it was sampled from (another data set
#' with the same node names, say), or whose chains' generator state, key or
#' final states were edited, is refused. Fits saved by Orvanel 0.2.0 are
#' upgraded and continue as they were.
#'
#' @param fit A result of [sample_networks()] or of `continue_sampling()`.
#' @param n_iter Number of further iterations.
#' @param quiet `TRUE` for no progress report.
#' @inheritParams sample_networks
#' @return A result as from [sample_networks()] over all iterations.
#' @examples
#' sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 60, seed = 2)
#' s1 <- bic_scores(sim$data1, lag = 1)
#' s2 <- bic_scores(sim$data2, lag = 1)
#' links <- make_links(sim$links, s1, s2)
#' set.seed(3)
#' fit <- sample_networks(s1, s2, links, n_iter = 300, burn_in = 100, quiet = TRUE)
#' fit <- continue_sampling(fit, 300, quiet = TRUE)
#' fit$settings$n_iter
#' @export
continue_sampling <- function(fit, n_iter, quiet = FALSE, checkpoint = NULL,
                              checkpoint_every = 600) {
  check_sample(fit)
  fit <- upgrade_fit(fit)
  if (length(fit$settings$n_iter) > 1L) {
    stop_arg("fit", "has chains of different lengths (a run read from its checkpoint before it ",
             "finished): finish it by running the call that wrote the checkpoint again ",
             "(sample_networks() or continue_sampling()), which resumes it")
  }
  n_iter <- check_count(n_iter, "n_iter", lower = 1, upper = .Machine$integer.max)
  check_flag(quiet, "quiet")
  checkpoint <- check_checkpoint(checkpoint, checkpoint_every)
  if (is.null(fit$inputs)) {
    stop_arg("fit", "no longer holds the score tables and links it was sampled from ",
             "(fit$inputs): it cannot be continued")
  }
  old <- fit$settings
  if (as.double(old$n_iter) + n_iter > .Machine$integer.max) {
    stop_arg("n_iter", sprintf("would take the run past %d iterations", .Machine$integer.max))
  }
  # A checkpoint holds the recipe of tables that can be rebuilt from data.
  for (l in c("scores1", "scores2")) {
    if (inherits(fit$inputs[[l]], "orvanel_score_recipe")) {
      fit$inputs[[l]] <- rebuild_scores(fit$inputs[[l]], old$threads)
    }
  }
  t1 <- sampler_tables(fit$inputs$scores1, "fit$inputs$scores1", old$threads)
  t2 <- sampler_tables(fit$inputs$scores2, "fit$inputs$scores2", old$threads)
  old_max <- if (is.null(old$max_parents)) 1L else old$max_parents
  t1$sets <- sampler_sets(t1, old_max)
  t2$sets <- sampler_sets(t2, old_max)
  applied <- apply_parent_prior(old$parent_prior, t1, t2, old$threads)
  t1 <- applied$t1
  t2 <- applied$t2
  verify_fit(fit, t1, t2)
  starts <- list(
    lapply(fit$chains, function(ch) list(kind = "given", ids = state_ids(ch$final1, t1))),
    lapply(fit$chains, function(ch) list(kind = "given", ids = state_ids(ch$final2, t2))))
  check_kept_memory(c(t1$n, t2$n), n_iter, old$thin, old$chains, old$keep_states,
                    kept_before = nrow(fit$traces), members = old_max)
  settings <- old
  if (is.null(checkpoint)) {
    settings$n_iter <- n_iter
    runs <- run_chains(t1, t2, fit$inputs$links, starts, settings,
                       first_iteration = old$n_iter, seeds = lapply(fit$chains, `[[`, "seed"),
                       quiet = quiet, keys = lapply(fit$chains, `[[`, "key"),
                       sums = lapply(fit$chains, `[[`, "sums"))
    more <- new_sample(runs, t1, t2, settings, first_iteration = old$n_iter, inputs = fit$inputs)
    more$coupling_evidence <- fit$coupling_evidence
    out <- merge_samples(fit, more)
  } else {
    # Each chain's file holds the whole chain; a killed continuation, run
    # again, resumes from them.
    settings$n_iter <- old$n_iter + n_iter
    checkpoint <- open_continued_checkpoint(checkpoint, fit, settings$n_iter)
    on.exit(release_lock(checkpoint$lock), add = TRUE)
    out <- run_checkpointed(t1, t2, fit$inputs$links, settings, checkpoint, fit$inputs, quiet,
                            continued_origin(fit, t1, t2))
    out$coupling_evidence <- fit$coupling_evidence
  }
  out$fingerprint <- fit$fingerprint
  if (!is.null(out$fingerprint)) out$fingerprint$n_iter <- out$settings$n_iter
  warn_frozen(out)
  out
}
