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
#' `keep_states = TRUE` adds 4 bytes per node of both layers (and about 140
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
                            parent_prior = c("auto", "sizes", "uniform"), layer_names = c("1", "2")) {
  method <- check_method(method)
  # Red has no coupling to choose: the default "auto" means nothing there.
  if (method == "red" && missing(coupling)) coupling <- 1
  parent_prior <- check_parent_prior(parent_prior, method)
  evidence <- NULL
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
  check_required_method(t1, method)
  check_required_method(t2, method)
  check_red_scores(scores1, "scores1", method)
  check_red_scores(scores2, "scores2", method)
  n_obs <- resolve_n_obs(n_obs, scores1, scores2)
  links <- check_links(links, t1$nodes, t2$nodes)
  if (method == "gibbs") check_transposed_links(links)
  check_kept_memory(c(t1$n, t2$n), n_iter, thin, chains, keep_states)
  start_given <- !is.null(start) || !is.null(start1) || !is.null(start2)
  start <- resolve_start_kind(start, chains)
  starts <- list(resolve_starts(start1, "start1", start, chains, t1),
                 resolve_starts(start2, "start2", start, chains, t2))
  applied <- apply_parent_prior(parent_prior, t1, t2)
  parent_prior <- applied$prior
  t1 <- applied$t1
  t2 <- applied$t2
  settings <- list(n_iter = n_iter, burn_in = burn_in, n_obs = n_obs, chains = chains,
                   start = start, thin = thin, keep_states = keep_states, method = method,
                   coupling = coupling, coupling_chosen = chosen_by, threads = threads,
                   parent_prior = parent_prior, layer_names = layer_names)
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
    evidence <- coupling_evidence(scores1, scores2, links,
                                  n_iter = auto_evidence_iterations(n_iter, chains),
                                  chains = 2L, quiet = quiet, n_obs = n_obs, threads = threads,
                                  parent_prior = parent_prior)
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
                       quiet = quiet)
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
  applied <- apply_parent_prior(old$parent_prior, t1, t2)
  t1 <- applied$t1
  t2 <- applied$t2
  verify_fit(fit, t1, t2)
  starts <- list(
    lapply(fit$chains, function(ch) list(kind = "given", ids = match(ch$final1, t1$nodes))),
    lapply(fit$chains, function(ch) list(kind = "given", ids = match(ch$final2, t2$nodes))))
  check_kept_memory(c(t1$n, t2$n), n_iter, old$thin, old$chains, old$keep_states,
                    kept_before = nrow(fit$traces))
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

# ---- inputs ----

# A layer's tables as the native sampler reads them: the score vector and
# matrix as they are (doubles, read in place), the forbidden pairs, node
# names, each node's best allowed parent, and what a worker in another
# process needs to rebuild the tables.
sampler_tables <- function(scores, arg, threads) {
  check_score_list(scores, arg)
  # Hand-made tables of whole numbers become doubles here (a copy); tables
  # from bic_scores() are doubles and are read in place.
  if (is.numeric(scores$no_parent) && !is.double(scores$no_parent)) {
    scores$no_parent <- stats::setNames(as.double(scores$no_parent), names(scores$no_parent))
  }
  if (is.matrix(scores$parent) && (is.integer(scores$parent) || is.logical(scores$parent))) {
    storage.mode(scores$parent) <- "double"
  }
  scan <- scan_scores(scores, arg, threads, keep_forbidden = TRUE)
  n <- length(scan$nodes)
  forbidden <- scan$forbidden
  pairs <- list(forbidden[, 1L], forbidden[, 2L])
  # Preferred pairs follow the forbidden ones, as score shifts.
  preferred <- stored_preferred(scores, n, paste0(arg, "$preferred"))
  if (nrow(preferred)) {
    refuse_overflowing_shifts(scores$parent, preferred, forbidden, scan$nodes, arg)
    pairs <- c(pairs, list(as.integer(preferred$child), as.integer(preferred$parent),
                           -2 * as.double(preferred$log_odds)))
    scan$best <- preferred_best(scan$best, scores$parent, forbidden, preferred)
  }
  list(arg = arg, n = n, nodes = scan$nodes, no_parent = scores$no_parent,
       parent = scores$parent, forbidden = pairs, best = scan$best,
       required = stored_required(scores, n, paste0(arg, "$required"))[, 1L],
       n_obs = scores$n_obs, source = scores)
}

# A preferred shift applied to a huge finite score can leave the range of
# doubles: the sampler would read -Inf or Inf for an allowed parent.
refuse_overflowing_shifts <- function(parent, preferred, forbidden, nodes, arg) {
  at <- cbind(preferred$child, preferred$parent)
  shifted <- parent[at] - 2 * preferred$log_odds
  n <- length(nodes)
  listed <- pair_key(preferred$child, preferred$parent, n) %in%
    pair_key(forbidden[, 1L], forbidden[, 2L], n)
  bad <- which(is.finite(parent[at]) & !listed & !is.finite(shifted))
  if (length(bad)) {
    k <- bad[1L]
    stop_arg(sprintf("%s$preferred", arg),
             sprintf(paste0("shifts the score of parent '%s' of node '%s', %s, by %s (-2 * log_odds) ",
                            "past the range of doubles: give a log_odds of a sensible size"),
                     nodes[at[k, 2L]], nodes[at[k, 1L]], format(parent[at][k]),
                     format(-2 * preferred$log_odds[k])))
  }
}

resolve_n_obs <- function(n_obs, s1, s2) {
  if (!is.null(n_obs)) return(check_count(n_obs, "n_obs", lower = 1))
  if (is.null(s1$n_obs) || is.null(s2$n_obs)) {
    stop_arg("n_obs", "is needed: the score tables do not record their number of observations")
  }
  n1 <- check_count(s1$n_obs, "scores1$n_obs", lower = 1)
  n2 <- check_count(s2$n_obs, "scores2$n_obs", lower = 1)
  min(n1, n2)
}

check_links <- function(links, nodes1, nodes2) {
  if (!is.list(links) || is.null(links$links1) || is.null(links$links2)) {
    stop_arg("links", "must be links from make_links(), not ", describe(links))
  }
  check_layers_not_swapped(links, nodes1, nodes2)
  layers <- list(list(m = links$links1, nodes = nodes1, own = 1L, other = nodes2,
                      given = links$nodes1),
                 list(m = links$links2, nodes = nodes2, own = 2L, other = nodes1,
                      given = links$nodes2))
  for (layer in layers) {
    what <- sprintf("links$links%d", layer$own)
    m <- layer$m
    if (!is.matrix(m) || !is.numeric(m) || ncol(m) < 1L) {
      stop_arg(what, "must be an integer list matrix, not ", describe(m))
    }
    if (nrow(m) != length(layer$nodes)) {
      stop_arg(what, sprintf("has %d rows but layer %d has %d nodes", nrow(m), layer$own,
                             length(layer$nodes)))
    }
    if (!is.null(layer$given) && length(layer$given) != length(layer$nodes)) {
      stop_arg(sprintf("links$nodes%d", layer$own),
               sprintf("has %d names but layer %d has %d nodes", length(layer$given),
                       layer$own, length(layer$nodes)))
    }
    if (!is.null(layer$given) && !identical(layer$given, layer$nodes)) {
      differ <- which(layer$given != layer$nodes)[1L]
      stop_arg("links", sprintf("node names of layer %d do not match those of scores%d (node %d is '%s' in the links, '%s' in the scores)",
                                layer$own, layer$own, differ, layer$given[differ], layer$nodes[differ]))
    }
    if (anyNA(m) || any(m != round(m))) stop_arg(what, "must hold whole numbers only")
    counts <- m[, ncol(m)]
    bad <- counts < 0 | counts > ncol(m) - 1L
    if (any(bad)) {
      stop_arg(what, sprintf("row %d has count %s, outside 0..%d", which(bad)[1L],
                             format(counts[bad][1L], scientific = FALSE), ncol(m) - 1L))
    }
    if (ncol(m) > 1L) {
      ids <- m[, -ncol(m), drop = FALSE]
      used <- col(ids) <= counts
      out <- used & (ids < 1 | ids > length(layer$other))
      if (any(out)) {
        at <- which(out, arr.ind = TRUE)[1L, ]
        stop_arg(what, sprintf("row %d holds id %s, outside the other layer's nodes 1..%d",
                               at[1L], format(ids[at[1L], at[2L]], scientific = FALSE),
                               length(layer$other)))
      }
    }
  }
  storage.mode(links$links1) <- "integer"
  storage.mode(links$links2) <- "integer"
  links
}

# A required parent rules out "no parent", which the red search always
# compares against: only the gibbs method keeps required parents.
check_required_method <- function(t, method) {
  if (method == "red" && length(t$required)) {
    stop_arg(t$arg, sprintf(paste0("has %d required parent%s (require_parents()), which method ",
                                   "\"red\" cannot keep: use method = \"gibbs\", or forbid() the ",
                                   "other parents instead"),
                            length(t$required), if (length(t$required) == 1L) "" else "s"))
  }
}

# Score objects given in the wrong order, or for another layer, would
# otherwise be blamed on the links: say which argument is likely wrong.
check_layers_not_swapped <- function(links, nodes1, nodes2) {
  rows <- c(NROW(links$links1), NROW(links$links2))
  n <- c(length(nodes1), length(nodes2))
  named <- !is.null(links$nodes1) && !is.null(links$nodes2)
  swapped <- if (named) {
    identical(links$nodes1, nodes2) && identical(links$nodes2, nodes1) && !identical(nodes1, nodes2)
  } else {
    all(rows == rev(n)) && n[1L] != n[2L]
  }
  if (swapped) {
    stop_arg("scores1", "and 'scores2' look swapped: the links' layer 1 has the nodes of ",
             "'scores2' and their layer 2 those of 'scores1'")
  }
  for (l in 1:2) {
    if (rows[l] == n[l] || n[l] != rows[3L - l]) next
    stop_arg(sprintf("scores%d", l),
             sprintf("has %d nodes, as many as the links' layer %d, but their layer %d has %d: ",
                     n[l], 3L - l, l, rows[l]),
             sprintf("is it layer %d's score object?", 3L - l))
  }
}

# A coupling chosen under one prior over parents is no choice for another.
check_evidence_prior <- function(evidence, prior) {
  used <- attr(evidence, "settings")$parent_prior
  if (is.null(used)) used <- list(kind = "uniform", weights = NULL)
  same <- identical(used$weights, prior$weights) ||
    (!is.null(used$weights) && !is.null(prior$weights) &&
       isTRUE(all.equal(used$weights, prior$weights)))
  if (!same) {
    stop_arg("coupling", "was chosen by coupling_evidence() under another prior over parents (",
             describe_parent_prior(used), "), not this run's (", describe_parent_prior(prior),
             "): give both the same parent_prior")
  }
}

check_method <- function(method) {
  if (identical(method, c("gibbs", "red"))) return("gibbs")
  if (!is.character(method) || length(method) != 1L || !method %in% c("red", "gibbs")) {
    stop_arg("method", "must be \"red\" or \"gibbs\"")
  }
  method
}

check_coupling <- function(coupling) {
  if (!is.numeric(coupling) || length(coupling) != 1L || !is.finite(coupling) || coupling < 0) {
    stop_arg("coupling", "must be a single finite number >= 0, or \"auto\" to choose it ",
             "from the data")
  }
  as.double(coupling)
}

# The gibbs method's model needs the links as one set of pairs: links2 the
# transpose of links1, each pair once, as make_links() builds them.
check_transposed_links <- function(links) {
  p1 <- link_pairs(links$links1)
  p2 <- link_pairs(links$links2)[, 2:1, drop = FALSE]
  n2 <- nrow(links$links2)
  key <- function(p) sort(pair_key(p[, 1L], p[, 2L], n2))
  if (anyDuplicated(key(p1)) || !identical(key(p1), key(p2))) {
    stop_arg("links", "must be one set of (layer-1, layer-2) pairs for method \"gibbs\": ",
             "links$links2 the transpose of links$links1, each pair once, as make_links() builds them")
  }
}

resolve_start_kind <- function(start, chains) {
  if (is.null(start)) return(if (chains > 1L) "dispersed" else "best")
  kinds <- c("best", "random", "dispersed")
  if (!is.character(start) || length(start) != 1L || !start %in% kinds) {
    stop_arg("start", "must be one of \"best\", \"random\" or \"dispersed\"")
  }
  start
}

# Per chain: list(kind = "given", ids) with ids integer (NA for no parent),
# or list(kind = "random") drawn on the chain's own stream.
resolve_starts <- function(given, arg, kind, chains, t) {
  if (!is.null(given)) {
    is_list <- is.list(given) && !is.data.frame(given)
    per_chain <- if (is_list) given else rep(list(given), chains)
    if (length(per_chain) != chains) {
      stop_arg(arg, sprintf("must be one start vector or a list of one per chain (%d), not %d",
                            chains, length(per_chain)))
    }
    return(lapply(seq_len(chains), function(k) {
      what <- if (chains > 1L && is.list(given)) sprintf("%s[[%d]]", arg, k) else arg
      list(kind = "given", ids = start_ids(per_chain[[k]], what, t))
    }))
  }
  best <- list(kind = "given", ids = t$best)
  lapply(seq_len(chains), function(k) {
    if (kind == "best" || (kind == "dispersed" && k == 1L)) best else list(kind = "random")
  })
}

# One start vector as parent indices: names or whole numbers, NA for none,
# matched to the nodes by name when it has names. A forbidden start parent is
# an error, unless the node has no allowed parent at all (it then starts
# without one).
start_ids <- function(start, arg, t) {
  n <- t$n
  nodes <- t$nodes
  if (length(start) != n) {
    stop_arg(arg, sprintf("must have one parent per node (%d), not %d", n, length(start)))
  }
  start <- align_to_nodes(start, nodes, arg)
  if (is.factor(start)) start <- as.character(start)
  if (is.character(start)) {
    ids <- match(start, nodes)
    unknown <- is.na(ids) & !is.na(start)
    if (any(unknown)) {
      j <- which(unknown)[1L]
      stop_arg(sprintf("%s['%s']", arg, nodes[j]), sprintf("names unknown node '%s'", start[j]))
    }
  } else if ((is.numeric(start) || is.logical(start)) &&
             all(is.na(start) | start == round(start))) {
    out <- !is.na(start) & (start < 1 | start > n)
    if (any(out)) {
      j <- which(out)[1L]
      stop_arg(sprintf("%s['%s']", arg, nodes[j]),
               sprintf("is %s, outside the layer's nodes 1..%d", format(start[j]), n))
    }
    ids <- as.integer(start)
  } else {
    stop_arg(arg, "must hold node names or whole-number indices, not ", describe(start))
  }
  self <- which(!is.na(ids) & ids == seq_len(n))
  if (length(self)) {
    stop_arg(sprintf("%s['%s']", arg, nodes[self[1L]]), "starts the node at itself")
  }
  has <- which(!is.na(ids))
  if (length(has)) {
    forbidden <- !is.finite(t$parent[cbind(has, ids[has])]) |
      forbidden_pair(t, has, ids[has])
    no_allowed <- is.na(t$best[has])
    if (any(forbidden & !no_allowed)) {
      j <- has[which(forbidden & !no_allowed)[1L]]
      stop_arg(sprintf("%s['%s']", arg, nodes[j]),
               sprintf("starts node '%s' at '%s', a forbidden parent", nodes[j], nodes[ids[j]]))
    }
    ids[has[forbidden & no_allowed]] <- NA_integer_
  }
  without <- intersect(t$required, which(is.na(ids)))
  if (length(without)) {
    j <- without[1L]
    stop_arg(sprintf("%s['%s']", arg, nodes[j]),
             sprintf("starts node '%s' without a parent, but its parent is required", nodes[j]))
  }
  ids
}

forbidden_pair <- function(t, child, parent) {
  fc <- t$forbidden[[1L]]
  if (!length(fc)) return(rep(FALSE, length(child)))
  pair_key(child, parent, t$n) %in% pair_key(fc, t$forbidden[[2L]], t$n)
}

# ---- running ----

# Whether the current plan evaluates futures in this process or in forks of
# it, which see the caller's tables without a copy.
plan_shares_memory <- function() {
  strategy <- future::plan("next")
  inherits(strategy, "uniprocess") ||
    (inherits(strategy, "multicore") && future::supportsMulticore())
}

# What a worker needs of a layer's tables. In this process or its forks,
# the tables themselves; in other processes, their recipe when they can be
# rebuilt from it.
tables_for_workers <- function(t, shares_memory, threads) {
  # The prior's tables hold no N x N table: they go whole.
  if (shares_memory || isTRUE(t$prior)) return(t)
  recipe <- score_recipe(t$source, threads)
  if (is.null(recipe)) {
    message(sprintf("%s: the score table cannot be rebuilt from data (edited by hand, or not from bic_scores()); it is sent whole to every worker",
                    t$arg))
    return(t)
  }
  t$parent <- NULL
  t$source <- NULL
  t$recipe <- recipe
  t
}

# `before`: with a checkpoint of a continued run, each chain's fit so far
# (from chain_of()), which its checkpoints extend.
# `sums`: for a continued gibbs run, each chain's averaged conditionals so
# far. `chain_ids`, `remaining` and a vector of `first_iteration`s run some
# chains of a run each from its own point (a resumed checkpoint), the i-th
# of each list being chain chain_ids[i]'s.
run_chains <- function(t1, t2, links, starts, settings, first_iteration, seeds, quiet,
                       checkpoint = NULL, keys = NULL, before = NULL, sums = NULL,
                       chain_ids = seq_len(settings$chains), remaining = settings$n_iter) {
  shares <- plan_shares_memory()
  w1 <- tables_for_workers(t1, shares, settings$threads)
  w2 <- tables_for_workers(t2, shares, settings$threads)
  firsts <- rep_len(first_iteration, length(chain_ids))
  remaining <- rep_len(as.integer(remaining), length(chain_ids))
  jobs <- lapply(seq_along(chain_ids), function(i) {
    list(chain = chain_ids[i], start1 = starts[[1L]][[i]], start2 = starts[[2L]][[i]],
         key = keys[[i]], before = before[[i]], sums = sums[[i]],
         first_iteration = firsts[i], n_iter = remaining[i])
  })
  warn_oversubscribed(settings$chains, settings$threads)
  # In an environment: future cannot look for globals inside a pointer.
  prepared <- new.env(parent = emptyenv())
  if (shares) prepared$handle <- gibbs_prepared(t1, t2, settings)
  run_jobs(jobs, run_one_chain, tables1 = w1, tables2 = w2, links = links,
           settings = settings, first_iteration = first_iteration, checkpoint = checkpoint,
           prepared = prepared, seeds = if (is.null(seeds)) TRUE else seeds,
           steps = sum(remaining), quiet = quiet)
}

# future_lapply(jobs, worker, ...) on the current plan, each job with its
# seed of `seeds`, reporting progress (`steps` in all) unless quiet. The
# worker takes `progress` and `cancel`: chains on workers stop at their next
# chunk once the `cancel` file exists, which an interrupt here creates, so
# that the workers are free for the next call.
run_jobs <- function(jobs, worker, ..., seeds, steps, quiet) {
  cancel <- if (!plan_is_sequential()) tempfile("orvanel-cancel-")
  run <- function(progress) {
    future.apply::future_lapply(jobs, worker, ..., progress = progress, cancel = cancel,
                                future.seed = seeds, future.packages = "Orvanel")
  }
  on_interrupt <- function(cond) if (!is.null(cancel)) cancel_chains(cancel)
  withCallingHandlers(
    if (quiet) {
      run(NULL)
    } else {
      progressr::with_progress(run(progressr::progressor(steps = steps)))
    },
    interrupt = on_interrupt)
}

# After an interrupt: tells the abandoned chains to stop at the end of
# their chunk (about a second away), so that the next call finds its workers
# free. future (1.31) itself offers nothing that stops them: plan(plan())
# restarts cluster workers only once they are idle, and resetWorkers() on
# forked ones only collects those already done. The flag stays in this
# session's temporary folder, where a chain still busy can see it.
cancel_chains <- function(cancel) {
  file.create(cancel)
  invisible()
}

# One chain, on whatever worker the plan chose. R's generator holds the
# chain's own stream on entry; its state on exit is kept for continuing.
# `averaged = FALSE`: no averaged conditionals (chains that only trace their
# path counts).
run_one_chain <- function(job, tables1, tables2, links, settings, first_iteration, progress,
                          checkpoint = NULL, cancel = NULL, prepared = NULL, averaged = TRUE) {
  prepared <- if (is.environment(prepared)) prepared$handle
  if (!is.null(job$first_iteration)) first_iteration <- job$first_iteration
  t1 <- worker_tables(tables1, settings$threads)
  t2 <- worker_tables(tables2, settings$threads)
  start1 <- chain_start(job$start1, t1)
  start2 <- chain_start(job$start2, t2)
  seed_start <- get(".Random.seed", envir = globalenv())
  handle <- threaded(.Call(C_gibbs_chain_new, sampled_no_parent(t1), t1$parent, t1$forbidden,
                  links$links1, start1, sampled_no_parent(t2), t2$parent, t2$forbidden,
                  links$links2, start2,
                  settings$n_obs, settings$burn_in, first_iteration, settings$method,
                  settings$coupling, settings$threads, prepared))
  key <- if (settings$method == "gibbs") gibbs_key(handle, job$key)
  # A continued chain adds to the sums it had, as one long run would.
  if (settings$method == "gibbs" && (!averaged || !is.null(job$sums))) {
    .Call(C_chain_set_sums, handle, if (averaged) job$sums$sums1, if (averaged) job$sums$sums2)
  }
  n_iter <- if (is.null(job$n_iter)) settings$n_iter else job$n_iter
  # Chunks of about a second (at most a hundredth of the run, unless the
  # settings allow more: the evidence's short runs): the pauses in which
  # progress is reported, checkpoints are written and a cancelled chain stops.
  largest <- max(1L, n_iter %/% 100L, settings$largest_chunk)
  chunk <- min(largest, 10L)
  seconds <- if (is.null(checkpoint)) c(0.25, 1) else c(1, 4)
  done <- 0L
  pieces <- list()
  # The chain at the end of the last chunk: its tallies, traces and generator.
  snapshot <- function() {
    list(tallies = .Call(C_chain_tallies, handle), pieces = length(pieces), done = done,
         seed = get(".Random.seed", envir = globalenv()))
  }
  result_at <- function(snap) {
    mass <- if (!is.null(snap$tallies$sums1)) {
      .Call(C_chain_edge_mass, handle, snap$tallies$sums1, snap$tallies$sums2)
    }
    chain_result(job$chain, snap$tallies, pieces[seq_len(snap$pieces)], snap$done, start1,
                 start2, seed_start, snap$seed, settings, first_iteration, key, mass)
  }
  saver <- if (!is.null(checkpoint)) {
    checkpoint_saver(checkpoint, job$chain, t1, t2, settings, result_at, first_iteration,
                     job$before)
  }
  sample_chunks <- function() {
    while (done < n_iter) {
      if (!is.null(cancel) && file.exists(cancel)) return(invisible())
      k <- min(chunk, n_iter - done)
      began <- proc.time()[["elapsed"]]
      pieces[[length(pieces) + 1L]] <<- threaded(.Call(C_chain_run, handle, k, settings$thin,
                                                       settings$keep_states))
      took <- proc.time()[["elapsed"]] - began
      done <<- done + k
      if (took < seconds[1L]) chunk <<- min(largest, 2L * chunk)
      if (took > seconds[2L]) chunk <<- max(1L, chunk %/% 2L)
      if (!is.null(saver)) saver$reached(snapshot(), done == n_iter)
      if (!is.null(progress)) progress(amount = k)
    }
  }
  if (is.null(saver)) {
    sample_chunks()
  } else {
    # The last state reached at a chunk's end is written before an interrupt
    # unwinds this call (the state within a chunk is not one a run passes
    # through at an iteration's end, so it cannot be continued).
    withCallingHandlers(sample_chunks(), interrupt = function(cond) saver$flush())
  }
  result_at(snapshot())
}

# The chain after `done` of its iterations, as run_one_chain returns it.
# `mass`: for gibbs, the averaged conditionals as chain_edge_mass() gives them.
chain_result <- function(chain, tallies, pieces, done, start1, start2, seed_start, seed,
                         settings, first_iteration, key = NULL, mass = NULL) {
  field <- function(name) unlist(lapply(pieces, `[[`, name), use.names = FALSE)
  states <- function(name) do.call(rbind, lapply(pieces, `[[`, name))
  list(
    chain = chain,
    tally1 = tallies$tally1, tally2 = tallies$tally2,
    mass1 = mass$mass1, mass2 = mass$mass2,
    sums = if (!is.null(mass)) list(sums1 = tallies$sums1, sums2 = tallies$sums2),
    final1 = tallies$state1, final2 = tallies$state2,
    start1 = start1, start2 = start2,
    traces = data.frame(
      chain = rep(chain, length(field("iterations"))),
      iteration = field("iterations"),
      score1 = field("score1"), score2 = field("score2"),
      exp1 = field("exp1"), exp2 = field("exp2"),
      committed1 = as.logical(field("committed1")), committed2 = as.logical(field("committed2")),
      moves1 = field("moves1"), moves2 = field("moves2"), paths = field("paths")),
    seed_start = seed_start, key = key,
    thinned = if (settings$keep_states) {
      list(iteration = field("iterations"), states1 = states("states1"),
           states2 = states("states2"))
    },
    seed = seed
  )
}

# The no-parent scores as the sampler reads them: shifted by the set-size
# prior (R/parent_prior.R), and infinite for a child with a required parent,
# which never goes without one (an infinite score has no weight).
sampled_no_parent <- function(t) {
  if (!length(t$required) && is.null(t$prior_shift)) return(t$no_parent)
  np <- as.double(t$no_parent)
  if (!is.null(t$prior_shift)) np <- np + t$prior_shift
  np[t$required] <- Inf
  np
}

# The gibbs conditionals of both layers, prepared once in this process for
# chains that run in it or in forks of it (which read them where they are):
# the chains then do not each prepare the same thing, and the preparation
# runs on every thread, which a forked worker could not use. NULL for red.
gibbs_prepared <- function(t1, t2, settings) {
  if (settings$method != "gibbs") return(NULL)
  threaded(.Call(C_gibbs_prepare, sampled_no_parent(t1), t1$parent, t1$forbidden,
                 sampled_no_parent(t2), t2$parent, t2$forbidden, settings$coupling,
                 settings$threads))
}

# The key of a gibbs chain's counter-based draws: drawn from the chain's own
# stream when it starts (four 32-bit words), the one it had when it goes on.
gibbs_key <- function(handle, key = NULL) {
  if (is.null(key)) key <- floor(stats::runif(4L) * 2^32)
  .Call(C_chain_set_key, handle, key)
  key
}

worker_tables <- function(t, threads) {
  if (is.null(t$recipe)) return(t)
  rebuilt <- rebuild_scores(t$recipe, threads)
  t$parent <- rebuilt$parent
  t$no_parent <- rebuilt$no_parent
  t
}

chain_start <- function(start, t) {
  if (start$kind == "given") return(start$ids)
  .Call(C_random_start, t$no_parent, t$parent, t$forbidden, !is.na(t$best))
}

# ---- results ----

new_sample <- function(runs, t1, t2, settings, first_iteration, inputs) {
  sparse <- function(tr, t) {
    Matrix::sparseMatrix(i = tr$i, j = tr$j, x = tr$x, dims = c(t$n, t$n),
                         dimnames = list(child = t$nodes, parent = t$nodes))
  }
  as_names <- function(ids, t) stats::setNames(t$nodes[ids], t$nodes)
  chains <- lapply(runs, function(r) {
    ch <- list(freq1 = sparse(r$tally1, t1), freq2 = sparse(r$tally2, t2),
               start1 = as_names(r$start1, t1), start2 = as_names(r$start2, t2),
               final1 = as_names(r$final1, t1), final2 = as_names(r$final2, t2),
               seed_start = r$seed_start, seed = r$seed, key = r$key)
    # Gibbs: the averaged conditionals (edge_mass()) and the sums they come
    # from, which a continuation goes on adding to.
    if (!is.null(r$sums)) {
      ch$mass1 <- sparse(r$mass1, t1)
      ch$mass2 <- sparse(r$mass2, t2)
      ch$sums <- r$sums
    }
    ch$seal <- chain_seal(ch)
    if (!is.null(r$thinned)) {
      name_states <- function(m, t) {
        dimnames(m) <- list(iteration = r$thinned$iteration, node = t$nodes)
        m
      }
      ch$thinned <- list(iteration = r$thinned$iteration,
                         states1 = name_states(r$thinned$states1, t1),
                         states2 = name_states(r$thinned$states2, t2))
    }
    ch
  })
  traces <- do.call(rbind, lapply(runs, `[[`, "traces"))
  rownames(traces) <- NULL
  structure(list(
    freq1 = Reduce(`+`, lapply(chains, `[[`, "freq1")),
    freq2 = Reduce(`+`, lapply(chains, `[[`, "freq2")),
    # A double, as every count of tallied iterations: their products and sums
    # over chains pass 2^31 - 1 where integers would overflow.
    n_tallied = as.double(max(0, settings$n_iter - max(0, settings$burn_in - first_iteration))),
    traces = traces,
    chains = chains,
    nodes1 = t1$nodes, nodes2 = t2$nodes,
    settings = fit_settings(settings),
    inputs = inputs,
    format_version = fit_version
  ), class = "orvanel_sample")
}

fit_settings <- function(settings) {
  settings[c("n_iter", "burn_in", "n_obs", "chains", "start", "thin", "keep_states", "method",
             "coupling", "coupling_chosen", "threads", "parent_prior", "layer_names")]
}

# Chain k of a fit as a fit of that one chain, without the inputs (a
# checkpoint keeps its own).
chain_of <- function(fit, k) {
  one <- fit
  ch <- fit$chains[[k]]
  one$chains <- list(ch)
  one$freq1 <- ch$freq1
  one$freq2 <- ch$freq2
  traces <- fit$traces[fit$traces$chain == k, , drop = FALSE]
  traces$chain <- rep(1L, nrow(traces))
  rownames(traces) <- NULL
  one$traces <- traces
  one$settings$chains <- 1L
  one$inputs <- NULL
  one
}

# A run followed by its continuation, as one run.
merge_samples <- function(first, more) {
  chains <- Map(function(a, b) {
    out <- b
    out$freq1 <- a$freq1 + b$freq1
    out$freq2 <- a$freq2 + b$freq2
    # The continuation started from a's sums, so b's cover the whole chain;
    # a chain saved without them (0.2.0) is left with its visit shares.
    if (is.null(a$sums)) out$mass1 <- out$mass2 <- out$sums <- NULL
    out$start1 <- a$start1
    out$start2 <- a$start2
    out$seed_start <- a$seed_start
    if (!is.null(a$thinned)) {
      stack <- function(x, y) {
        m <- rbind(x, y)
        names(dimnames(m)) <- names(dimnames(x))
        m
      }
      out$thinned <- list(iteration = c(a$thinned$iteration, b$thinned$iteration),
                          states1 = stack(a$thinned$states1, b$thinned$states1),
                          states2 = stack(a$thinned$states2, b$thinned$states2))
    }
    out
  }, first$chains, more$chains)
  # Fits from before the path count was traced have no `paths` column.
  if (is.null(first$traces$paths)) first$traces$paths <- rep(NA_real_, nrow(first$traces))
  traces <- rbind(first$traces, more$traces)
  traces <- traces[order(traces$chain, traces$iteration), , drop = FALSE]
  rownames(traces) <- NULL
  out <- more
  out$chains <- chains
  out$freq1 <- first$freq1 + more$freq1
  out$freq2 <- first$freq2 + more$freq2
  out$n_tallied <- first$n_tallied + more$n_tallied
  out$traces <- traces
  out$settings$n_iter <- first$settings$n_iter + more$settings$n_iter
  out
}

warn_frozen <- function(fit) {
  tallied <- fit$traces[fit$traces$iteration > fit$settings$burn_in, , drop = FALSE]
  for (k in seq_len(fit$settings$chains)) {
    rows <- tallied[tallied$chain == k, , drop = FALSE]
    if (nrow(rows) < 2L) next
    for (layer in 1:2) {
      # A one-node layer has a single state (no parent): nothing can move.
      if (length(fit[[paste0("nodes", layer)]]) < 2L) next
      score <- rows[[paste0("score", layer)]]
      if (all(score == score[1L]) && !all(is.na(score))) {
        warning(sprintf(paste0("chain %d, layer %d: the summed score never changed after the ",
                               "burn-in (a frozen chain): its edge frequencies are those of ",
                               "one state; compare chains from other starts"),
                        k, layer), call. = FALSE)
      }
    }
  }
}
