#' Choose the coupling from the data: the evidence for each coupling strength
#'
#' Estimates, over a grid of couplings \eqn{\gamma}, how well each explains
#' the data, and chooses the best: empirical Bayes over the coupling of the
#' gibbs model (see "The gibbs method" in [sample_networks()]).
#'
#' @section What the evidence is:
#' The gibbs target reads as a prior over pairs of networks,
#' \eqn{p(G \mid \gamma) = e^{\gamma C(G)} / Z(\gamma)}, times the likelihood
#' \eqn{\exp(-\frac12 \sum s)} of the scores. The evidence \eqn{p(\mathrm{data}
#' \mid \gamma)} is the likelihood averaged over that prior, and its slope is
#' \deqn{\frac{d}{d\gamma} \log p(\mathrm{data} \mid \gamma) =
#'   E_{\mathrm{post}, \gamma}[C] - E_{\mathrm{prior}, \gamma}[C],}{d/dgamma
#'   log p(data | gamma) = E_post,gamma[C] - E_prior,gamma[C],}
#' how many more linked walks the data support than the prior expects at
#' that coupling. Both expectations come from gibbs chains: the posterior's
#' on the score tables, the prior's on the same support with every score zero
#' (forbidden parents and parents with infinite scores stay forbidden). The
#' slope is integrated over the grid (the trapezoid rule corrected by the
#' slopes' derivatives, the variances of \eqn{C}, which the same chains
#' give), so `log_evidence` is \eqn{\log p(\mathrm{data} \mid \gamma) - \log
#' p(\mathrm{data} \mid 0)} in nats.
#'
#' @section How the grid is walked:
#' The chains go up the grid in order, each value's chains starting from the
#' final states of the value before (the first value's from dispersed
#' starts: the best parents and random ones), so that after the first value
#' a quarter of `n_iter` (at most `burn_in`) is burn-in. The walk stops a
#' step past the maximum, once the slope is negative by two standard errors
#' and the evidence a nat below its best; it goes on above the grid's top,
#' in steps of the last one (at least 1, up to `max_coupling`), while the
#' evidence still rises there. Then values are added one at a time between
#' the maximum and its neighbour on the side its slope points to, on a
#' resolution of 0.25, where the cubic through both ends' evidence and
#' slopes is largest, until that cubic's gain over the maximum is within the
#' interval's noise: the choice is then settled. A value added starts from
#' the nearest value's states.
#'
#' @section The choice and when to trust it:
#' The chosen coupling is the grid value of largest evidence, unless its gain
#' over 0 is under 2 nats or under two standard errors: then 0, which says
#' that the links add nothing the data can see (on independent layers the
#' gain stays under 2 nats). Without links \eqn{C} is 0 in every state: 0 is
#' chosen at once, with no chain run. Trust the choice when the warnings are
#' silent: a maximum at the grid's top with a rising slope means the evidence
#' may still rise beyond it, and a psrf of \eqn{C} above 1.1 near the chosen
#' coupling means the chains there disagree (large couplings make the
#' prior's chains mix slowly; where they disagree they go on, up to nine
#' times `n_iter` in all, each time leaving out as burn-in the first half of
#' what they had, before it is said). The curve is flat near its maximum,
#' so couplings within a nat or two of it are about as good; the
#' standard errors (from batch means of every chain) show that spread.
#'
#' @section The prior runs and what the evidence costs:
#' The prior's chains depend only on the links, the forbidden parents, the
#' pattern of infinite scores, the required parents and the prior over
#' parents (whose weights `parent_prior = "auto"` learns from the data), not
#' otherwise on the data: their results are kept for the session, per
#' links, settings and the values their chains went through, and a second
#' call (another data set on the same links, or `coupling = "auto"` after
#' this function) reuses them. They read no score table: every allowed parent weighs 1 and no parent 1
#' (or, under a set-size `parent_prior`, its prior weight against one
#' parent), so the prior adds no N x N memory. At coupling 0 the prior is
#' known exactly (each node's parent drawn independently with those
#' weights); the chains are checked against it and the exact value is
#' used. One call costs `2 * chains * n_iter` gibbs iterations per grid
#' value (half of it when the prior is cached), at 5 to 10 values.
#' `coupling = "auto"` in [sample_networks()] runs it with two chains of an
#' eightieth of the run's iterations over all its chains (at least 100) per
#' value, and the run's chains start from the evidence's final states at the
#' chosen coupling; see `bench/README.md` for what it costs.
#'
#' The chains run through `future.apply` as in [sample_networks()], every
#' chain of a grid value at once, with the same reproducibility: the
#' posterior's chains draw their streams from the caller's generator
#' ([set.seed()]), and the prior's from streams fixed by the grid value, so
#' that a cached prior and a fresh one agree.
#'
#' @inheritParams sample_networks
#' @param coupling The starting grid of couplings (`>= 0`; 0 is added when
#'   missing).
#' @param n_iter Iterations per chain at each grid value.
#' @param chains Chains per grid value, at least 2 (the psrf needs two).
#' @param burn_in Iterations per chain left out of the expectations at the
#'   first grid value; at the others, whose chains start warm, a quarter of
#'   `n_iter` at most.
#' @param refine `FALSE` to run the grid as given: every value, no
#'   refinement, no extension.
#' @param max_coupling The largest coupling the grid is extended to.
#' @param parent_prior The prior over parent sets, as in [sample_networks()]
#'   (see "The prior over parents" there); the prior's chains carry it too.
#' @param max_parents The largest parent set, as in [sample_networks()]. With
#'   sets the prior's mean of \eqn{C} at coupling 0 has no closed form: its
#'   chains estimate it there too (`prior_check` then has `exact = NA`).
#' @return A data frame of class `orvanel_coupling_evidence`, one row per grid
#'   value: `coupling`, `log_evidence` and its `se`, `post_paths` and
#'   `prior_paths` (the two expectations of \eqn{C}), `post_psrf` and
#'   `prior_psrf` (of \eqn{C} across chains), `prior_iter` and `post_iter`
#'   (iterations per prior and per posterior chain: on layers of 10,000
#'   nodes or more, at a warm value, half of `n_iter` when the slope there
#'   was already known to a hundredth of itself; the prior's chains run
#'   longer while they disagree). Attributes: `chosen` (the
#'   coupling to use), `maximiser`, `gain` and `gain_se` (its log evidence),
#'   `reason` (why `chosen`),
#'   `prior_check` (exact and estimated \eqn{E_{\mathrm{prior}, 0}[C]}),
#'   `settings`, and `start_states` (the posterior chains' final states,
#'   pairs of parent-index vectors with `NA` for none, at the chosen coupling
#'   first and then at the values nearest it). `print()` shows the table and the choice, `plot()` the curve
#'   with error bars of two standard errors.
#' @examples
#' sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 80, seed = 2)
#' s1 <- bic_scores(sim$data1, lag = 1)
#' s2 <- bic_scores(sim$data2, lag = 1)
#' links <- make_links(sim$links, s1, s2)
#' set.seed(3)
#' ev <- coupling_evidence(s1, s2, links, n_iter = 300, quiet = TRUE)
#' ev
#' plot(ev)
#' fit <- sample_networks(s1, s2, links, n_iter = 500, chains = 2, method = "gibbs",
#'                        coupling = ev, quiet = TRUE)
#' fit$settings$coupling
#' @export
coupling_evidence <- function(scores1, scores2, links, coupling = c(0, 1, 2, 3, 4),
                              n_iter = 1000, chains = 2, quiet = FALSE,
                              burn_in = n_iter %/% 2, n_obs = NULL, threads = NULL,
                              refine = TRUE, max_coupling = 16,
                              parent_prior = c("auto", "sizes", "uniform"), max_parents = NULL) {
  evidence_run(scores1, scores2, links, coupling, n_iter, chains, quiet, burn_in, n_obs,
               threads, refine, max_coupling, parent_prior, max_parents)$evidence
}

# coupling_evidence(), and the preparation of the data's gibbs conditionals
# its chains shared (an environment, whose `handle` is NULL when the plan
# shares no memory): chains at the chosen coupling on the same tables can
# share it too. `tables`: the sampler's tables of both layers with their
# sets and the prior applied, and that prior (list(t1, t2, prior)), when
# the caller has them already; else made here from the scores.
evidence_run <- function(scores1, scores2, links, coupling, n_iter, chains, quiet, burn_in,
                         n_obs, threads, refine, max_coupling, parent_prior, max_parents,
                         tables = NULL) {
  grid <- check_grid(coupling)
  n_iter <- check_count(n_iter, "n_iter", lower = 20, upper = .Machine$integer.max %/% 4L)
  burn_in <- check_count(burn_in, "burn_in", lower = 0, upper = n_iter - 20)
  chains <- check_count(chains, "chains", lower = 2, upper = 1e4)
  check_flag(quiet, "quiet")
  check_flag(refine, "refine")
  if (!is.numeric(max_coupling) || length(max_coupling) != 1L || !is.finite(max_coupling) ||
      max_coupling < max(grid)) {
    stop_arg("max_coupling", "must be a single finite number at least the grid's largest value")
  }
  threads <- resolve_threads(threads, larger_layer(scores1, scores2))
  t1 <- if (is.null(tables)) sampler_tables(scores1, "scores1", threads) else tables$t1
  t2 <- if (is.null(tables)) sampler_tables(scores2, "scores2", threads) else tables$t2
  max_parents <- resolve_max_parents(max_parents, scores1, scores2, "gibbs")
  if (is.null(tables)) {
    t1$sets <- sampler_sets(t1, max_parents)
    t2$sets <- sampler_sets(t2, max_parents)
  }
  n_obs <- resolve_n_obs(n_obs, scores1, scores2)
  links <- check_links(links, t1$nodes, t2$nodes)
  check_transposed_links(links)
  if (is.null(tables)) {
    applied <- apply_parent_prior(check_parent_prior(parent_prior, "gibbs", max_parents), t1, t2,
                                  threads)
    tables <- list(t1 = applied$t1, t2 = applied$t2, prior = applied$prior)
  }
  t1 <- tables$t1
  t2 <- tables$t2
  settings <- list(n_iter = n_iter, burn_in = burn_in, n_obs = n_obs, chains = chains,
                   start = "dispersed", thin = 1L, keep_states = FALSE, method = "gibbs",
                   coupling = 0, threads = threads, parent_prior = tables$prior,
                   max_parents = max_parents)
  if (!nrow(link_pairs(links$links1))) {
    return(list(evidence = unlinked_evidence(settings, max_coupling), prepared = NULL))
  }
  blocked <- list(blocked_pairs(t1), blocked_pairs(t2))
  key <- prior_key(links, t1, t2, blocked, settings)
  # The exact prior mean at 0 is known in closed form for single parents;
  # with sets its chains estimate it as at every other value.
  exact0 <- if (max_parents == 1L) exact_prior_paths(links, t1, t2, blocked)
  # The run's inputs; the prior's tables (no N x N table: every allowed
  # score is 0) join them when first needed.
  env <- list2env(list(t1 = t1, t2 = t2, links = links, settings = settings, key = key,
                       quiet = quiet, blocked = blocked, prior = NULL, runs = list(),
                       prepared = list()),
                  parent = emptyenv())
  finish <- function() {
    rows <- evidence_table(env$runs)
    at0 <- rows$coupling == 0
    prior_check <- c(exact = if (is.null(exact0)) NA_real_ else exact0,
                     estimate = rows$prior_paths[at0], se = rows$prior_se[at0])
    if (!is.null(exact0)) {
      rows$prior_paths[at0] <- exact0
      rows$prior_se[at0] <- 0
    }
    list(rows = integrate_evidence(rows), prior_check = prior_check)
  }

  # Up the grid, each value's chains starting where the last value's ended:
  # as far as the evidence rises, and a step past its maximum.
  ladder <- grid
  i <- 0L
  while (i < length(ladder)) {
    i <- i + 1L
    evidence_step(ladder[i], ladder[seq_len(i - 1L)], env)
    rows <- finish()$rows
    if (refine && i >= 2L && evidence_fell(rows)) break
    if (i == length(ladder) && refine) ladder <- c(ladder, grid_extension(rows, max_coupling))
  }
  # Then between the values beside the maximum, one value at a time, while
  # the maximum's place could still move by more than the grid's resolution;
  # each from the nearest value of the walk up, whose states are the closest
  # to home there.
  for (round in seq_len(if (refine) 6L else 0L)) {
    rows <- finish()$rows
    g <- refinement(rows)
    if (is.null(g)) break
    evidence_step(g, nearest_run(g, ladder[ladder %in% rows$coupling]), env)
  }
  done <- finish()
  out <- choose_coupling(done$rows, done$prior_check, settings, max_coupling)
  attr(out, "start_states") <- start_states(env$runs, attr(out, "chosen"))
  list(evidence = out, prepared = env$prepared$post)
}

# The values of the walk up to the one of `run` nearest g (the lower of two
# as near), which a chain at g continues from.
nearest_run <- function(g, run) {
  run[seq_len(which.min(abs(run - g) + 1e-9 * (run > g)))]
}

check_grid <- function(coupling) {
  if (!is.numeric(coupling) || !length(coupling) || anyNA(coupling) ||
      any(!is.finite(coupling)) || any(coupling < 0)) {
    stop_arg("coupling", "must be a grid of finite couplings >= 0")
  }
  sort(unique(c(0, as.double(coupling))))
}

# Without links C is 0 in every state: the coupling changes nothing, and 0
# is chosen without any chain.
unlinked_evidence <- function(settings, max_coupling) {
  rows <- data.frame(coupling = 0, log_evidence = 0, se = 0, post_paths = 0, prior_paths = 0,
                     post_psrf = NA_real_, prior_psrf = NA_real_, prior_iter = 0L,
                     post_iter = 0L)
  structure(rows,
            class = c("orvanel_coupling_evidence", "data.frame"), chosen = 0, maximiser = 0,
            gain = 0, gain_se = 0,
            reason = "there are no links: no state has a linked walk, so no coupling changes the model",
            prior_check = c(exact = 0, estimate = 0, se = 0),
            settings = c(settings[c("n_iter", "burn_in", "chains", "n_obs", "parent_prior")],
                         list(max_coupling = max_coupling)))
}

# ---- the runs ----

# The prior's tables: no parent table at all (the sampler scores every
# allowed parent 0), the forbidden pairs joined by those whose score is not
# finite, and no-parent scores of 0, to which sampled_no_parent() adds the
# prior over parents (prior_no_parent()) as for the data's. The best
# parents are kept (they only say which nodes have an allowed parent: the
# prior's chains start at random).
prior_tables <- function(t, blocked) {
  t$parent <- NULL
  t$source <- NULL
  t$no_parent <- stats::setNames(numeric(t$n), names(t$no_parent))
  # The sets the data's scores hold score 0; sizes they do not hold keep no
  # sets.
  if (!is.null(t$sets$scores)) {
    scores <- t$sets$scores
    t$sets$scores <- vector("list", length(scores))
    for (i in seq_along(scores)) {
      if (i + 1L > t$sets$size) t$sets$scores[i] <- list(scores[[i]])
    }
  }
  t$forbidden[[1L]] <- c(as.integer(t$forbidden[[1L]]), as.integer(blocked[, 1L]))
  t$forbidden[[2L]] <- c(as.integer(t$forbidden[[2L]]), as.integer(blocked[, 2L]))
  t$prior <- TRUE
  t
}

# The prior's score of "no parent" per node, s0: its base weighs no parent
# exp(-s0 / 2) against 1 for each allowed parent. The set-size prior's
# no-parent shift (R/parent_prior.R), which sampled_no_parent() adds to the
# prior's zero scores as to the data's; 0 under the uniform prior, where no
# parent is one option among the others.
prior_no_parent <- function(t) if (is.null(t$prior_shift)) numeric(t$n) else t$prior_shift

# Off-diagonal pairs whose score is not finite, as (child, parent) columns.
# The table's scan counted them with the listed forbidden pairs: with none
# of either there is nothing to look for.
blocked_pairs <- function(t) {
  if (identical(t$n_forbidden, 0)) return(cbind(integer(0), integer(0)))
  p <- .Call(C_prior_table, t$parent, FALSE)
  cbind(p$child, p$parent)
}

# The key of the prior's results: what they depend on, hashed.
prior_key <- function(links, t1, t2, blocked, settings) {
  what <- list(links$links1, links$links2, t1$n, t2$n, t1$forbidden, t2$forbidden, blocked,
               prior_no_parent(t1), prior_no_parent(t2), t1$required, t2$required,
               t1$sets[c("candidates", "shift", "size")], t2$sets[c("candidates", "shift", "size")],
               settings[c("n_iter", "burn_in", "chains")])
  file <- tempfile("orvanel-key")
  on.exit(unlink(file))
  con <- file(file, "wb")
  serialize(what, con, version = 2L)
  close(con)
  unname(tools::md5sum(file))
}

prior_cache <- new.env(parent = emptyenv())

# Where the prior's result at g after `iterations` is kept: its chains went
# up `path` (the run_tokens() of the values below g they continued from)
# before g, so the path is part of it.
prior_entry <- function(key, path, g, iterations, n_iter) {
  paste(key, paste(c(path, run_token(g, iterations, n_iter)), collapse = ","))
}

# A value's run as a prior chain's path records it: the value, and the
# iterations it stopped at when that was before n_iter (the next value's
# start depends on them).
run_token <- function(g, iterations, n_iter) {
  value <- format(g, digits = 15)
  if (iterations < n_iter) paste0(value, "/", iterations) else value
}

# The value of `expr`, with the caller's generator left as it was.
keeping_caller_rng <- function(expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old_seed <- if (had) get(".Random.seed", envir = globalenv())
  old_kind <- RNGkind()
  on.exit({
    do.call(RNGkind, as.list(old_kind))
    if (had) assign(".Random.seed", old_seed, envir = globalenv()) else
      rm(".Random.seed", envir = globalenv())
  })
  expr
}

# `count` L'Ecuyer streams from the seed `base`, the caller's generator left
# as it was.
lecuyer_streams <- function(base, count) {
  keeping_caller_rng({
    set.seed(base, kind = "L'Ecuyer-CMRG")
    seed <- get(".Random.seed", envir = globalenv())
    lapply(seq_len(count), function(k) {
      seed <<- parallel::nextRNGStream(seed)
      seed
    })
  })
}

# The prior's chains at coupling g start from the same fixed streams in
# every call, so that a cached result is the one a fresh run would give.
prior_seeds <- function(g, chains) {
  lecuyer_streams(7919L + as.integer(round(g * 1e4)) %% 1000003L, chains)
}

# The posterior's streams: from the caller's generator, which advances by
# one draw, so that set.seed() decides them on any plan.
posterior_seeds <- function(chains) {
  lecuyer_streams(sample.int(.Machine$integer.max, 1L), chains)
}

# The chains at coupling g, posterior's and (unless cached) prior's in one
# set of jobs. Their starts: the final states at the last value of `below`
# (values of the walk up, in the order run), or dispersed for the first
# value. On large layers a warm value's chains run half their iterations
# first, and the rest only if the slope is not settled by then
# (slope_settled()); on smaller ones the second round of jobs would cost
# more than the half it may save. Prior chains of the whole length whose C
# disagrees go on (agreeing_prior()) before their result is kept. The
# prior's results depend on its own runs and on where its path stopped at
# half, both part of its cache entry: a cached one is the one a fresh run
# would give.
evidence_step <- function(g, below, env) {
  s <- env$settings
  chains <- s$chains
  from <- if (length(below)) env$runs[[format(below[length(below)], digits = 15)]]
  path <- if (length(below)) from$path_prior
  # Warm chains need a short burn-in; the first value's start dispersed.
  burn <- if (is.null(from)) s$burn_in else min(s$burn_in, s$n_iter %/% 4L)
  large <- max(env$t1$n, env$t2$n) >= settled_halves_nodes
  half <- if (is.null(from) || !large) s$n_iter else max(burn + 10L, s$n_iter %/% 2L)
  whole_entry <- prior_entry(env$key, path, g, s$n_iter, s$n_iter)
  entry <- prior_entry(env$key, path, g, half, s$n_iter)
  prior <- prior_cache[[entry]]
  dispersed <- function(side) {
    lapply(seq_len(chains), function(k) {
      if (side == "post" && k == 1L) list(env$t1$best, env$t2$best) else NULL
    })
  }
  starts <- function(side) {
    if (is.null(from)) dispersed(side) else from[[paste0(side, "_states")]]
  }
  # The caller's generator is left as it was, here as around the jobs: the
  # posterior's chains get the same streams at every value.
  seeds <- list(post = keeping_caller_rng(posterior_seeds(chains)),
                prior = prior_seeds(g, chains))
  sides <- c("post", if (is.null(prior)) "prior")
  out <- evidence_segment(g, sides, lapply(stats::setNames(sides, sides), starts), burn,
                          seeds[sides], env, lengths = c(post = half, prior = half))
  post <- out$post
  if (is.null(prior)) {
    prior <- c(out$prior, list(n_iter = half))
    if (half == s$n_iter) prior <- agreeing_prior(prior, g, env)
    prior_cache[[entry]] <- prior
  }
  post_summary <- paths_summary(post$paths)
  prior_summary <- paths_summary(prior$paths)
  ran <- half
  if (half < s$n_iter && !slope_settled(post_summary, prior_summary)) {
    whole <- rest_of_run(g, post, prior, half, whole_entry, seeds, env)
    post <- whole$post
    prior <- whole$prior
    post_summary <- paths_summary(post$paths)
    prior_summary <- paths_summary(prior$paths)
    ran <- s$n_iter
  }
  env$runs[[format(g, digits = 15)]] <- list(
    coupling = g, post = post_summary, prior = prior_summary,
    prior_iter = prior$n_iter, post_iter = ran,
    post_states = post$states, prior_states = prior$states,
    path_prior = c(path, run_token(g, ran, s$n_iter)))
  invisible()
}

# The chains at g that stopped at `half`, on from where they stopped under
# the same keys: the run is the one of all n_iter iterations at once. The
# prior's whole run comes from the cache when it is there.
rest_of_run <- function(g, post, prior, half, whole_entry, seeds, env) {
  rest <- env$settings$n_iter - half
  whole <- prior_cache[[whole_entry]]
  sides <- c("post", if (is.null(whole)) "prior")
  more <- evidence_segment(g, sides, list(post = post$states, prior = prior$states)[sides], 0L,
                           seeds[sides], env, lengths = c(post = rest, prior = rest),
                           keys = list(post = post$keys, prior = prior$keys)[sides],
                           first = half)
  if (is.null(whole)) {
    whole <- agreeing_prior(c(went_on(prior, more$prior), list(n_iter = env$settings$n_iter)),
                            g, env)
    prior_cache[[whole_entry]] <- whole
  }
  list(post = went_on(post, more$post), prior = whole)
}

# Chains that went on: the C of both runs, the states and keys of the second.
went_on <- function(first, more) {
  list(paths = Map(c, first$paths, more$paths), states = more$states, keys = more$keys)
}

# The prior's chains at g once their C agrees: chains whose psrf is above
# 1.1 go on, up to eight times as long again, from fixed streams of their
# own. The first half of what came before joins the burn-in: chains that
# disagreed were often still on their way.
agreeing_prior <- function(prior, g, env) {
  s <- env$settings
  for (attempt in 1:4) {
    if (!isTRUE(paths_summary(prior$paths)$psrf > 1.1)) break
    longer <- s
    longer$n_iter <- s$n_iter * c(1L, 1L, 2L, 4L)[attempt]
    more <- evidence_segment(g, "prior", list(prior = prior$states), 0L,
                             list(prior = prior_seeds(g + attempt / 7, s$chains)), env,
                             longer)$prior
    kept <- function(a, b) c(a[-seq_len(length(a) %/% 2L)], b)
    prior <- list(paths = Map(kept, prior$paths, more$paths), states = more$states,
                  keys = more$keys, n_iter = prior$n_iter + longer$n_iter)
  }
  prior
}

# Whether a value's slope E_post[C] - E_prior[C] is known well enough from
# the chains' first half: its standard error within a hundredth of itself,
# and the chains of each side agreeing (a psrf of at most 1.1) or apart by
# less than that hundredth. The choice rests on where the slope turns
# negative; a slope that large relative to its error is nowhere near that,
# while values near the turn, whose slope is small, run in full. Halves are
# short for a psrf: at 20,000 nodes two prior chains of 25 kept iterations
# at coupling 1 gave 1.13, their means a few paths apart, the slope 15,946
# known to within 2.
slope_settled <- function(post, prior) {
  margin <- settled_slope_error * abs(post$mean - prior$mean)
  side_agrees <- function(x) {
    isTRUE(x$psrf <= 1.1) || isTRUE(diff(range(x$chain_means)) <= margin)
  }
  side_agrees(post) && side_agrees(prior) &&
    isTRUE(sqrt(post$se^2 + prior$se^2) <= margin)
}

settled_slope_error <- 0.01

# Nodes in the larger layer from which an iteration costs enough (about a
# millisecond on 15 threads at 10,000 nodes) for halves to pay.
settled_halves_nodes <- 10000L

# One run of `s$n_iter` iterations (the evidence's settings unless given;
# lengths[[side]] per side when given) of the chains of each side at
# coupling g, chain k of a side starting from starts[[side]][[k]] (a pair of
# parent vectors; NULL for random), with streams seeds[[side]]. A run that
# goes on from iteration `first` of chains whose keys are keys[[side]] is
# the rest of theirs. Per side, each chain's C after `burn` iterations (of
# the whole run), its final states and its key.
evidence_segment <- function(g, sides, starts, burn, seeds, env, s = env$settings,
                             lengths = NULL, keys = NULL, first = 0L) {
  settings <- s
  settings$coupling <- g
  # Chunks of a hundredth of these short runs would cost more than their
  # iterations: chunks as long as about a second allows.
  settings$largest_chunk <- s$n_iter
  given <- function(ids) if (is.null(ids)) list(kind = "random") else list(kind = "given", ids = ids)
  jobs <- unlist(lapply(sides, function(side) {
    lapply(seq_along(starts[[side]]), function(k) {
      st <- starts[[side]][[k]]
      list(chain = k, side = side, burn_in = burn, start1 = given(st[[1L]]),
           start2 = given(st[[2L]]), key = keys[[side]][[k]],
           n_iter = if (!is.null(lengths)) lengths[[side]],
           first_iteration = if (first > 0L) first)
    })
  }), recursive = FALSE)
  if ("prior" %in% sides && is.null(env$prior)) {
    env$prior <- list(prior_tables(env$t1, env$blocked[[1L]]),
                      prior_tables(env$t2, env$blocked[[2L]]))
  }
  shares <- plan_shares_memory()
  layers <- list(post = list(env$t1, env$t2), prior = env$prior)[sides]
  tables <- lapply(layers, function(p) {
    list(tables_for_workers(p[[1L]], shares, s$threads),
         tables_for_workers(p[[2L]], shares, s$threads))
  })
  # One preparation per side for all its chains, here or in forks, at every
  # coupling: made by the first value's run and kept for the others.
  prepared <- lapply(stats::setNames(sides, sides), function(side) {
    if (is.null(env$prepared[[side]])) {
      env$prepared[[side]] <- shared_preparation(layers[[side]][[1L]], layers[[side]][[2L]],
                                                 settings, shares)
    }
    env$prepared[[side]]
  })
  # Every stream is given, and future moves the caller's generator: kept
  # as it was, whether the prior ran or came from the cache.
  length_of <- function(job) if (is.null(job$n_iter)) s$n_iter else job$n_iter
  steps <- sum(vapply(jobs, length_of, numeric(1)))
  runs <- keeping_caller_rng(
    run_jobs(jobs, evidence_chain, tables = tables, links = env$links, settings = settings,
             prepared = prepared, seeds = unlist(unname(seeds[sides]), recursive = FALSE),
             steps = steps, quiet = env$quiet))
  side_of <- vapply(jobs, `[[`, character(1), "side")
  lapply(stats::setNames(sides, sides), function(side) {
    mine <- runs[side_of == side]
    list(paths = lapply(mine, `[[`, "paths"), states = lapply(mine, `[[`, "states"),
         keys = lapply(mine, `[[`, "key"))
  })
}

# One chain of the evidence: its C after its burn-in, and its final states.
evidence_chain <- function(job, tables, links, settings, prepared, progress, cancel = NULL) {
  # Only the trace of C is needed: nothing is tallied.
  settings$burn_in <- (if (is.null(job$first_iteration)) 0L else job$first_iteration) +
    (if (is.null(job$n_iter)) settings$n_iter else job$n_iter)
  side <- tables[[job$side]]
  r <- run_one_chain(job, side[[1L]], side[[2L]], links, settings, first_iteration = 0,
                     progress = progress, cancel = cancel, prepared = prepared[[job$side]],
                     averaged = FALSE)
  # run_one_chain() freed the chain's native memory as it ended.
  list(paths = r$traces$paths[r$traces$iteration > job$burn_in],
       states = list(r$final1, r$final2), key = r$key)
}

# The evidence rows of every value run, in increasing coupling.
evidence_table <- function(runs) {
  runs <- runs[order(vapply(runs, `[[`, numeric(1), "coupling"))]
  post <- lapply(runs, `[[`, "post")
  prior <- lapply(runs, `[[`, "prior")
  col <- function(x, what) vapply(x, `[[`, numeric(1), what)
  data.frame(
    coupling = vapply(runs, `[[`, numeric(1), "coupling"),
    post_paths = col(post, "mean"), post_se = col(post, "se"),
    post_var = col(post, "var"), post_var_se = col(post, "var_se"),
    post_psrf = col(post, "psrf"),
    prior_paths = col(prior, "mean"), prior_se = col(prior, "se"),
    prior_var = col(prior, "var"), prior_var_se = col(prior, "var_se"),
    prior_psrf = col(prior, "psrf"),
    prior_iter = vapply(runs, `[[`, numeric(1), "prior_iter"),
    post_iter = vapply(runs, `[[`, numeric(1), "post_iter"),
    row.names = NULL)
}

# Mean and variance of C over all chains, their standard errors from batch
# means (ten batches per chain), and the psrf of C across chains.
paths_summary <- function(per_chain) {
  all <- unlist(per_chain, use.names = FALSE)
  m <- mean(all)
  batches <- unlist(lapply(per_chain, function(x) {
    b <- cut(seq_along(x), 10L, labels = FALSE)
    rbind(tapply(x, b, mean), tapply((x - m)^2, b, mean))
  }), use.names = FALSE)
  b_mean <- batches[c(TRUE, FALSE)]
  b_sq <- batches[c(FALSE, TRUE)]
  p <- score_psrf(lapply(per_chain, as.numeric))
  psrf <- if (isTRUE(p$same_constant)) 1 else p$point
  list(mean = m, se = stats::sd(b_mean) / sqrt(length(b_mean)), var = mean((all - m)^2),
       var_se = stats::sd(b_sq) / sqrt(length(b_sq)), psrf = psrf,
       chain_means = vapply(per_chain, mean, numeric(1)))
}

# The posterior's final states at the chosen coupling, then at its
# neighbours on the grid: starts for the sampling's chains, already at home
# at that coupling.
start_states <- function(runs, chosen) {
  g <- vapply(runs, `[[`, numeric(1), "coupling")
  near <- order(abs(g - chosen), g)
  unlist(lapply(runs[near], `[[`, "post_states"), recursive = FALSE)
}

# ---- the integral and the grid ----

# log p(data | g) - log p(data | 0) at every grid value: per interval the
# trapezoid rule plus the end-point correction h^2 / 12 (f'(a) - f'(b)), the
# slope's derivative being Var_post[C] - Var_prior[C]. Each side's
# correction is taken only where its ends bear it out (see
# plausible_correction()).
integrate_evidence <- function(rows) {
  g <- rows$coupling
  f <- rows$post_paths - rows$prior_paths
  sf2 <- rows$post_se^2 + rows$prior_se^2
  n <- length(g)
  # Weights of the slopes and of each side's variances.
  wf <- wp <- wq <- numeric(n)
  le <- se <- numeric(n)
  for (i in seq_len(n - 1L)) {
    h <- g[i + 1L] - g[i]
    k <- i:(i + 1L)
    wf[k] <- wf[k] + h / 2
    step <- c(h^2 / 12, -h^2 / 12)
    if (plausible_correction(rows$post_paths[k], rows$post_var[k], h)) wp[k] <- wp[k] + step
    if (plausible_correction(rows$prior_paths[k], rows$prior_var[k], h)) wq[k] <- wq[k] + step
    le[i + 1L] <- sum(wf * f + wp * rows$post_var - wq * rows$prior_var)
    se[i + 1L] <- sqrt(sum(wf^2 * sf2 + wp^2 * rows$post_var_se^2 + wq^2 * rows$prior_var_se^2))
  }
  rows$log_evidence <- le
  rows$se <- se
  rows$slope <- f
  rows$slope_se <- sqrt(sf2)
  rows
}

# Whether one side's end-point correction over an interval of width h can
# hold: E[C] never falls as the coupling rises (its derivative is Var[C]),
# so its integral over the interval lies between h times its values at the
# ends, within h / 2 times their difference of the trapezoid. A correction
# that moves the trapezoid further comes from variances the interval's ends
# do not bear out: a chain that met a sudden rise of C at one end (the
# prior's at large couplings), whose variance there says nothing of the
# interval. Unknown values keep the correction.
plausible_correction <- function(mean, var, h) {
  !isFALSE(abs(h^2 / 12 * (var[1L] - var[2L])) <= h / 2 * abs(mean[2L] - mean[1L]))
}

# Whether the walk up the grid can stop at its last value: the slope there
# is clearly negative and the evidence already a nat below its maximum, so
# that the maximum lies behind.
evidence_fell <- function(rows) {
  n <- nrow(rows)
  rows$slope[n] + 2 * rows$slope_se[n] < 0 &&
    rows$log_evidence[n] < max(rows$log_evidence) - 1 - 2 * rows$se[n]
}

# The next value above the grid's top while the evidence is largest there and
# still rises by more than a tenth of a nat per step: the top plus the last
# step (at least 1), up to max_coupling.
grid_extension <- function(rows, max_coupling) {
  n <- nrow(rows)
  g <- rows$coupling
  if (n < 2L || which.max(rows$log_evidence) != n || g[n] >= max_coupling) return(NULL)
  step <- max(1, g[n] - g[n - 1L])
  slope <- rows$slope[n]
  if (slope <= 2 * rows$slope_se[n] || slope * step <= 0.1) return(NULL)
  min(max_coupling, g[n] + step)
}

# Grid values nearer than this are not told apart.
grid_resolution <- 0.25

# The one value worth adding: between the maximum and the neighbour on the
# side its slope points to, the value on the grid's resolution where the
# cubic through both ends' evidence and slopes is largest. None when the
# maximum is at 0 with a falling slope or at the top with a rising one,
# when the interval is already at the resolution, or when the cubic's gain
# there over the maximum is within the interval's noise (and cannot bring a
# maximum under 2 nats to 2): the choice is then settled.
refinement <- function(rows) {
  n <- nrow(rows)
  m <- which.max(rows$log_evidence)
  side <- if (rows$slope[m] > 0) m + 1L else m - 1L
  if (side < 1L || side > n) return(NULL)
  a <- min(m, side)
  b <- max(m, side)
  g <- rows$coupling
  h <- g[b] - g[a]
  if (h <= grid_resolution + 1e-9) return(NULL)
  inside <- seq(g[a] + grid_resolution, g[b] - grid_resolution / 2, by = grid_resolution)
  t <- (inside - g[a]) / h
  le <- rows$log_evidence
  cubic <- (2 * t^3 - 3 * t^2 + 1) * le[a] + (t^3 - 2 * t^2 + t) * h * rows$slope[a] +
    (-2 * t^3 + 3 * t^2) * le[b] + (t^3 - t^2) * h * rows$slope[b]
  best <- which.max(cubic)
  gain <- le[m]
  # The values compared share the integral up to a: only the interval's own
  # noise tells them apart.
  noise <- h / 2 * sqrt(rows$slope_se[a]^2 + rows$slope_se[b]^2)
  if (cubic[best] - gain < noise && (gain >= 2 || cubic[best] < 2)) return(NULL)
  inside[best]
}

choose_coupling <- function(rows, prior_check, settings, max_coupling) {
  m <- which.max(rows$log_evidence)
  gain <- rows$log_evidence[m]
  gain_se <- rows$se[m]
  maximiser <- rows$coupling[m]
  reason <- if (m == 1L) {
    "no coupling above 0 has more evidence than 0"
  } else if (gain < 2) {
    sprintf("the best coupling, %s, gains %.2f nats over 0: under 2", format(maximiser), gain)
  } else if (gain < 2 * gain_se) {
    sprintf("the best coupling, %s, gains %.2f nats over 0, within 2 standard errors (%.2f)",
            format(maximiser), gain, gain_se)
  } else {
    sprintf("the largest evidence, %.2f nats over 0 (se %.2f)", gain, gain_se)
  }
  chosen <- if (m > 1L && gain >= 2 && gain >= 2 * gain_se) maximiser else 0
  off <- abs(prior_check[["estimate"]] - prior_check[["exact"]])
  if (!is.na(off) && off > 4 * prior_check[["se"]] + 1e-3 * max(1, prior_check[["exact"]])) {
    warning(sprintf(paste0("the prior's chains at coupling 0 give E[C] = %.4g (se %.2g), not ",
                           "the exact %.4g: their runs may be too short"),
                    prior_check[["estimate"]], prior_check[["se"]], prior_check[["exact"]]),
            call. = FALSE)
  }
  n <- nrow(rows)
  if (m == n && chosen > 0 && rows$post_paths[n] > rows$prior_paths[n]) {
    warning(sprintf(paste0("the evidence is largest at the grid's top (coupling %s): it may ",
                           "rise further; raise max_coupling or give a wider grid"),
                    format(maximiser)), call. = FALSE)
  }
  # The chains that matter are those around the coupling the choice rests
  # on: the maximiser's, or 0's when the gain was too small to count.
  at <- if (chosen > 0) m else 1L
  near <- max(1L, at - 1L):min(n, at + 1L)
  # A value whose chains stopped at half had its slope settled: chains
  # apart there were apart by too little to move it (slope_settled()).
  near <- near[!(rows$post_iter[near] < settings$n_iter)]
  psrf <- pmax(rows$post_psrf[near], rows$prior_psrf[near], na.rm = TRUE)
  if (any(psrf > 1.1, na.rm = TRUE)) {
    warning(sprintf(paste0("the chains disagree near the chosen coupling (psrf of C up to %.2f ",
                           "at coupling %s): run them longer (n_iter) before trusting the choice"),
                    max(psrf, na.rm = TRUE), format(rows$coupling[near][which.max(psrf)])),
            call. = FALSE)
  }
  out <- data.frame(coupling = rows$coupling, log_evidence = rows$log_evidence, se = rows$se,
                    post_paths = rows$post_paths, prior_paths = rows$prior_paths,
                    post_psrf = rows$post_psrf, prior_psrf = rows$prior_psrf,
                    prior_iter = as.integer(rows$prior_iter),
                    post_iter = as.integer(rows$post_iter))
  structure(out, class = c("orvanel_coupling_evidence", "data.frame"), chosen = chosen,
            maximiser = maximiser, gain = gain, gain_se = gain_se, reason = reason,
            prior_check = prior_check,
            settings = c(settings[c("n_iter", "burn_in", "chains", "n_obs", "parent_prior")],
                         list(max_coupling = max_coupling)))
}

# ---- for sample_networks(coupling = "auto") ----

# Iterations per chain and grid value of the evidence behind "auto": about
# an eightieth of the sampling's iterations over all its chains, so that the
# evidence's walk up the grid (two chains each of the posterior and the
# prior, at 8 to 12 values) costs less than the sampling itself.
auto_evidence_iterations <- function(n_iter, chains) {
  as.integer(max(100, ceiling(as.double(n_iter) * chains / 80)))
}

# The sampling's starts from the evidence's final states (start_states()):
# chain k the k-th of them, taken again from the first when there are more
# chains than states.
evidence_starts <- function(states, chains) {
  pick <- (seq_len(chains) - 1L) %% length(states) + 1L
  lapply(1:2, function(l) {
    lapply(pick, function(i) list(kind = "given", ids = states[[i]][[l]]))
  })
}

# ---- the exact prior at coupling 0 ----

# E_prior,0[C] with every node's parent drawn independently, each allowed
# parent weighing 1 and no parent exp(-s0 / 2) (prior_no_parent()): over
# the links (j, a), the link pairs (k, b) with k allowed for j and b allowed
# for a, each weighed by the chance of both parents. Counted by
# complement over the disallowed pairs D (forbidden, infinite, or the node
# itself), which are few, so nothing N x N is formed.
exact_prior_paths <- function(links, t1, t2, blocked) {
  e <- as.matrix(link_pairs(links$links1))
  if (!nrow(e)) return(0)
  a <- Matrix::sparseMatrix(i = e[, 1L], j = e[, 2L], x = 1, dims = c(t1$n, t2$n))
  disallowed <- function(t, b) {
    d <- Matrix::sparseMatrix(i = c(seq_len(t$n), t$forbidden[[1L]], b[, 1L]),
                              j = c(seq_len(t$n), t$forbidden[[2L]], b[, 2L]),
                              x = 1, dims = c(t$n, t$n))
    (d > 0) * 1
  }
  d1 <- disallowed(t1, blocked[[1L]])
  d2 <- disallowed(t2, blocked[[2L]])
  # The weight of no parent: exp(-s0 / 2), none for a required parent.
  none <- function(t) {
    w <- exp(-prior_no_parent(t) / 2)
    w[t$required] <- 0
    w
  }
  r1 <- 1 / (t1$n - Matrix::rowSums(d1) + none(t1))
  r2 <- 1 / (t2$n - Matrix::rowSums(d2) + none(t2))
  deg1 <- Matrix::rowSums(a)
  deg2 <- Matrix::colSums(a)
  both <- d1 %*% a %*% Matrix::t(d2)
  count <- nrow(e) - as.vector(d1 %*% deg1)[e[, 1L]] - as.vector(d2 %*% deg2)[e[, 2L]] +
    both[e]
  sum(r1[e[, 1L]] * r2[e[, 2L]] * count)
}

# ---- printing and plotting ----

#' @export
print.orvanel_coupling_evidence <- function(x, ...) {
  s <- attr(x, "settings")
  # Rows taken out of the table lose the attributes: print them as a table.
  if (is.null(s) || is.null(attr(x, "chosen"))) return(print(as.data.frame(unclass(x)), ...))
  cat(sprintf("Evidence for the coupling (%d chains of %d iterations per value, burn-in %d)\n",
              s$chains, s$n_iter, s$burn_in))
  halved <- x$post_iter > 0L & x$post_iter < s$n_iter
  if (isTRUE(any(halved))) {
    cat(sprintf("  the chains at %s ran %d iterations: the slope was settled\n",
                paste(format(x$coupling[halved]), collapse = ", "), x$post_iter[halved][1L]))
  }
  shown <- as.data.frame(unclass(x))[, c("coupling", "log_evidence", "se", "post_paths",
                                         "prior_paths", "post_psrf", "prior_psrf")]
  print(shown, row.names = FALSE, digits = 3)
  cat(sprintf("Chosen coupling: %s (%s)\n", format(attr(x, "chosen")), attr(x, "reason")))
  invisible(x)
}

#' @export
plot.orvanel_coupling_evidence <- function(x, ...) {
  d <- as.data.frame(unclass(x))
  lo <- d$log_evidence - 2 * d$se
  hi <- d$log_evidence + 2 * d$se
  args <- utils::modifyList(list(xlab = "coupling", ylab = "log evidence over coupling 0 (nats)",
                                 main = "Evidence for the coupling"), list(...))
  do.call(graphics::plot, c(list(x = d$coupling, y = d$log_evidence, type = "b", pch = 19,
                                 ylim = range(lo, hi, 0)), args))
  bars <- d$se > 0
  if (any(bars)) {
    graphics::arrows(d$coupling[bars], lo[bars], d$coupling[bars], hi[bars], angle = 90,
                     code = 3, length = 0.03)
  }
  graphics::abline(h = c(0, 2), lty = c(3, 2), col = "grey50")
  graphics::abline(v = attr(x, "chosen"), col = "red", lty = 2)
  graphics::legend("topleft", bty = "n", lty = c(2, 2), col = c("red", "grey50"),
                   legend = c(sprintf("chosen: %s", format(attr(x, "chosen"))), "2 nats"))
  invisible(x)
}

# How a fit's coupling was set, for print(fit).
coupling_line <- function(x) {
  s <- x$settings
  if (!identical(s$method, "gibbs")) return(NULL)
  how <- switch(if (is.null(s$coupling_chosen)) "given" else s$coupling_chosen,
                given = "as given (coupling = \"auto\" chooses it from the data)",
                auto = "chosen from the data (coupling = \"auto\": coupling_evidence())",
                evidence = "chosen by the coupling_evidence() result given")
  line <- sprintf("coupling %s, %s", format(s$coupling), how)
  ev <- x$coupling_evidence
  if (!is.null(ev)) line <- paste0(line, ": ", attr(ev, "reason"))
  line
}
