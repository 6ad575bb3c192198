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
#' p(\mathrm{data} \mid 0)} in nats. The grid is refined where that
#' correction is large and around the maximum, and extended while the
#' evidence still rises at its top.
#'
#' @section The choice and when to trust it:
#' The chosen coupling is the grid value of largest evidence, unless its gain
#' over 0 is under 2 nats or under two standard errors: then 0, which says
#' that the links add nothing the data can see (on independent layers the
#' gain stays under 2 nats). Trust the choice when the warnings are silent:
#' a maximum at the grid's top means the evidence may still rise beyond it,
#' and a psrf of \eqn{C} above 1.1 near the chosen coupling means the chains there
#' disagree (large couplings make the prior's chains mix slowly; its runs are
#' lengthened up to four times before it is said). The curve is flat near its
#' maximum, so couplings within a nat or two of it are about as good; the
#' standard errors (from batch means of every chain) show that spread.
#'
#' @section The prior runs and what the evidence costs:
#' The prior's chains depend only on the links, the forbidden parents and
#' the pattern of infinite scores, not on the data: their results are kept
#' for the session, per links and settings, and a second call (another data
#' set on the same links, or `coupling = "auto"` after this function) reuses
#' them. At coupling 0 the prior is known exactly (every allowed parent and
#' no parent equally likely, independently); the chains are checked against
#' it and the exact value is used. One call costs about `2 * chains *
#' n_iter` gibbs iterations per grid value (half of it when the prior is
#' cached), and the grid grows to about 10 values on small layers and 17 to
#' 19 on large ones, whose evidence peaks at larger couplings. While the
#' prior runs, it holds a second N x N table (one per layer when the layers
#' differ in size or a score is infinite). Measured with
#' `coupling = "auto"` (a fifth of the run's iterations, two chains) against
#' the same run with a fixed coupling, two chains: at 2,000 nodes per layer
#' 9 times the run's time with the prior cold and 3.7 times cached; at
#' 10,000 nodes 13 and 6 times; at 20,000 nodes 15 and 7 times (two chains
#' of 500 iterations: 39 s, and 9.4 or 3.9 minutes more), with a peak memory
#' of 10.1 GB against 7.0 GB (`bench/coupling/coupling_cost.R`, 4 threads).
#' Most of it is the grid: about 20 values, each with its own chains, whose
#' preparation grows with the table.
#'
#' The chains run through `future.apply` as in [sample_networks()], all grid
#' values at once, with the same reproducibility: the posterior's chains
#' draw their streams from the caller's generator ([set.seed()]), and the
#' prior's from streams fixed by the grid value, so that a cached prior and
#' a fresh one agree.
#'
#' @inheritParams sample_networks
#' @param coupling The starting grid of couplings (`>= 0`; 0 is added when
#'   missing).
#' @param n_iter Iterations per chain at each grid value.
#' @param chains Chains per grid value, at least 2 (the psrf needs two).
#' @param burn_in Iterations per chain left out of the expectations.
#' @param refine `FALSE` to keep the grid as given: no refinement, no
#'   extension.
#' @param max_coupling The largest coupling the grid is extended to.
#' @param parent_prior The prior over parent sets, as in [sample_networks()]
#'   (see "The prior over parents" there); the prior's chains carry it too.
#' @return A data frame of class `orvanel_coupling_evidence`, one row per grid
#'   value: `coupling`, `log_evidence` and its `se`, `post_paths` and
#'   `prior_paths` (the two expectations of \eqn{C}), `post_psrf` and
#'   `prior_psrf` (of \eqn{C} across chains), and `prior_iter` (iterations
#'   per prior chain). Attributes: `chosen` (the coupling to use), `maximiser`,
#'   `gain` and `gain_se` (its log evidence), `reason` (why `chosen`),
#'   `prior_check` (exact and estimated \eqn{E_{\mathrm{prior}, 0}[C]}) and
#'   `settings`. `print()` shows the table and the choice, `plot()` the curve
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
coupling_evidence <- function(scores1, scores2, links, coupling = c(0, 0.5, 1, 1.5, 2, 3, 4),
                              n_iter = 1000, chains = 2, quiet = FALSE,
                              burn_in = n_iter %/% 2, n_obs = NULL, threads = NULL,
                              refine = TRUE, max_coupling = 16,
                              parent_prior = c("auto", "sizes", "uniform")) {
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
  t1 <- sampler_tables(scores1, "scores1", threads)
  t2 <- sampler_tables(scores2, "scores2", threads)
  n_obs <- resolve_n_obs(n_obs, scores1, scores2)
  links <- check_links(links, t1$nodes, t2$nodes)
  check_transposed_links(links)
  # sample_networks() hands over the prior it has already resolved.
  if (!is.list(parent_prior)) parent_prior <- check_parent_prior(parent_prior, "gibbs")
  applied <- apply_parent_prior(parent_prior, t1, t2)
  t1 <- applied$t1
  t2 <- applied$t2
  settings <- list(n_iter = n_iter, burn_in = burn_in, n_obs = n_obs, chains = chains,
                   start = "dispersed", thin = 1L, keep_states = FALSE, method = "gibbs",
                   coupling = 0, threads = threads, parent_prior = applied$prior)
  blocked <- list(blocked_pairs(t1), blocked_pairs(t2))
  key <- prior_key(links, t1, t2, blocked, settings)
  exact0 <- exact_prior_paths(links, t1, t2, blocked)
  # The run's inputs; the prior's tables join them when first needed and
  # go with them when this call returns.
  env <- list2env(list(t1 = t1, t2 = t2, links = links, settings = settings, key = key,
                       quiet = quiet, blocked = blocked, prior = NULL), parent = emptyenv())

  raw <- NULL
  for (round in 1:8) {
    raw <- rbind(raw, evidence_rows(setdiff(grid, raw$coupling), env))
    rows <- raw[order(raw$coupling), , drop = FALSE]
    at0 <- rows$coupling == 0
    prior_check <- c(exact = exact0, estimate = rows$prior_paths[at0], se = rows$prior_se[at0])
    rows$prior_paths[at0] <- exact0
    rows$prior_se[at0] <- 0
    rows <- integrate_evidence(rows)
    if (!refine) break
    more <- grid_additions(rows, max_coupling)
    if (!length(more)) break
    grid <- sort(c(rows$coupling, more))
  }
  choose_coupling(rows, prior_check, settings, max_coupling)
}

check_grid <- function(coupling) {
  if (!is.numeric(coupling) || !length(coupling) || anyNA(coupling) ||
      any(!is.finite(coupling)) || any(coupling < 0)) {
    stop_arg("coupling", "must be a grid of finite couplings >= 0")
  }
  sort(unique(c(0, as.double(coupling))))
}

# ---- the runs ----

# The prior's tables: every finite score 0, the infinite ones kept, as are
# the forbidden pairs and the best parents (which the prior does not use:
# its chains start at random).
prior_tables <- function(t, table = NULL) {
  t$parent <- if (is.null(table)) .Call(C_prior_table, t$parent, TRUE)$table else table
  t$no_parent <- stats::setNames(numeric(t$n), names(t$no_parent))
  t$prior <- TRUE
  t
}

# The prior's tables of both layers. A layer whose scores are all finite
# has the all-zero table, and layers of one size share it: the tables are
# read, never written, and at genome scale each is gigabytes.
prior_pair <- function(t1, t2, blocked) {
  zero <- NULL
  one <- function(t, b) {
    if (nrow(b)) return(prior_tables(t))
    if (is.null(zero) || nrow(zero) != t$n) zero <<- matrix(0, t$n, t$n)
    prior_tables(t, zero)
  }
  list(one(t1, blocked[[1L]]), one(t2, blocked[[2L]]))
}

# Off-diagonal pairs whose score is not finite, as (child, parent) columns.
blocked_pairs <- function(t) {
  p <- .Call(C_prior_table, t$parent, FALSE)
  cbind(p$child, p$parent)
}

# The key of the prior's results: what they depend on, hashed.
prior_key <- function(links, t1, t2, blocked, settings) {
  what <- list(links$links1, links$links2, t1$n, t2$n, t1$forbidden, t2$forbidden, blocked,
               settings[c("n_iter", "burn_in", "chains")], t1$prior_shift, t2$prior_shift)
  file <- tempfile("orvanel-key")
  on.exit(unlink(file))
  con <- file(file, "wb")
  serialize(what, con, version = 2L)
  close(con)
  unname(tools::md5sum(file))
}

prior_cache <- new.env(parent = emptyenv())

# The prior's chains at coupling g start from the same fixed streams in
# every call, so that a cached result is the one a fresh run would give.
# The caller's generator is left as it was.
prior_seeds <- function(g, chains) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old_seed <- if (had) get(".Random.seed", envir = globalenv())
  old_kind <- RNGkind()
  on.exit({
    do.call(RNGkind, as.list(old_kind))
    if (had) assign(".Random.seed", old_seed, envir = globalenv()) else
      rm(".Random.seed", envir = globalenv())
  })
  set.seed(7919L + as.integer(round(g * 1e4)) %% 1000003L, kind = "L'Ecuyer-CMRG")
  seed <- get(".Random.seed", envir = globalenv())
  lapply(seq_len(chains), function(k) {
    seed <<- parallel::nextRNGStream(seed)
    seed
  })
}

# The posterior's rows at the couplings `values`, with the prior's from the
# cache or from new runs (lengthened while their psrf of C exceeds 1.1).
evidence_rows <- function(values, env) {
  if (!length(values)) return(NULL)
  s <- env$settings
  post <- run_evidence(env$t1, env$t2, values, s, prior = FALSE, env)
  prior <- lapply(values, function(g) prior_cache[[paste(env$key, format(g, digits = 15))]])
  todo <- which(vapply(prior, is.null, logical(1)))
  if (length(todo)) {
    if (is.null(env$prior)) env$prior <- prior_pair(env$t1, env$t2, env$blocked)
    p1 <- env$prior[[1L]]
    p2 <- env$prior[[2L]]
    longer <- s
    pending <- todo
    for (attempt in 1:3) {
      runs <- run_evidence(p1, p2, values[pending], longer, prior = TRUE, env)
      for (i in seq_along(pending)) prior[[pending[i]]] <- runs[[i]]
      slow <- pending[vapply(runs, function(r) isTRUE(r$psrf > 1.1), logical(1))]
      if (!length(slow) || attempt == 3L) break
      pending <- slow
      longer$n_iter <- longer$n_iter * 2L
      longer$burn_in <- longer$burn_in * 2L
    }
    for (i in todo) prior_cache[[paste(env$key, format(values[i], digits = 15))]] <- prior[[i]]
  }
  data.frame(
    coupling = values,
    post_paths = vapply(post, `[[`, numeric(1), "mean"),
    post_se = vapply(post, `[[`, numeric(1), "se"),
    post_var = vapply(post, `[[`, numeric(1), "var"),
    post_var_se = vapply(post, `[[`, numeric(1), "var_se"),
    post_psrf = vapply(post, `[[`, numeric(1), "psrf"),
    prior_paths = vapply(prior, `[[`, numeric(1), "mean"),
    prior_se = vapply(prior, `[[`, numeric(1), "se"),
    prior_var = vapply(prior, `[[`, numeric(1), "var"),
    prior_var_se = vapply(prior, `[[`, numeric(1), "var_se"),
    prior_psrf = vapply(prior, `[[`, numeric(1), "psrf"),
    prior_iter = vapply(prior, `[[`, numeric(1), "n_iter"))
}

# Every chain at every coupling of `values` in one future_lapply; per
# coupling the summary of C after the burn-in.
run_evidence <- function(t1, t2, values, settings, prior, env) {
  shares <- plan_shares_memory()
  w1 <- tables_for_workers(t1, shares, settings$threads)
  w2 <- tables_for_workers(t2, shares, settings$threads)
  chains <- settings$chains
  best <- list(list(kind = "given", ids = t1$best), list(kind = "given", ids = t2$best))
  random <- list(kind = "random")
  jobs <- unlist(lapply(values, function(g) lapply(seq_len(chains), function(k) {
    first <- !prior && k == 1L
    list(chain = k, coupling = g, start1 = if (first) best[[1L]] else random,
         start2 = if (first) best[[2L]] else random)
  })), recursive = FALSE)
  seeds <- if (prior) unlist(lapply(values, prior_seeds, chains = chains), recursive = FALSE) else
    TRUE
  paths <- run_jobs(jobs, evidence_chain, tables1 = w1, tables2 = w2, links = env$links,
                    settings = settings, seeds = seeds, steps = length(jobs) * settings$n_iter,
                    quiet = env$quiet)
  lapply(seq_along(values), function(i) {
    out <- paths_summary(paths[(i - 1L) * chains + seq_len(chains)])
    out$n_iter <- settings$n_iter
    out
  })
}

evidence_chain <- function(job, tables1, tables2, links, settings, progress, cancel = NULL) {
  settings$coupling <- job$coupling
  r <- run_one_chain(job, tables1, tables2, links, settings, first_iteration = 0,
                     progress = progress, cancel = cancel, averaged = FALSE)
  paths <- r$traces$paths[r$traces$iteration > settings$burn_in]
  # A chain's native memory (a few percent of its tables) is invisible to R's
  # collector, which would let dozens of finished chains pile up before it
  # ran: on large layers, collect each one as it ends.
  rm(r)
  if (tables1$n + tables2$n >= 2000L) gc(verbose = FALSE)
  paths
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
       var_se = stats::sd(b_sq) / sqrt(length(b_sq)), psrf = psrf)
}

# ---- the integral and the grid ----

# log p(data | g) - log p(data | 0) at every grid value: per interval the
# trapezoid rule plus the end-point correction h^2 / 12 (f'(a) - f'(b)), the
# slope's derivative being Var_post[C] - Var_prior[C].
integrate_evidence <- function(rows) {
  g <- rows$coupling
  f <- rows$post_paths - rows$prior_paths
  d <- rows$post_var - rows$prior_var
  sf2 <- rows$post_se^2 + rows$prior_se^2
  sd2 <- rows$post_var_se^2 + rows$prior_var_se^2
  n <- length(g)
  wf <- wd <- numeric(n)
  le <- se <- correction <- noise <- numeric(n)
  for (i in seq_len(n - 1L)) {
    h <- g[i + 1L] - g[i]
    wf[i:(i + 1L)] <- wf[i:(i + 1L)] + h / 2
    wd[i] <- wd[i] + h^2 / 12
    wd[i + 1L] <- wd[i + 1L] - h^2 / 12
    le[i + 1L] <- sum(wf * f + wd * d)
    se[i + 1L] <- sqrt(sum(wf^2 * sf2 + wd^2 * sd2))
    correction[i] <- h^2 / 12 * (d[i] - d[i + 1L])
    noise[i] <- h / 2 * sqrt(sf2[i] + sf2[i + 1L])
  }
  rows$log_evidence <- le
  rows$se <- se
  rows$correction <- correction
  rows$noise <- noise
  rows
}

# New grid values: midpoints of intervals whose slope bends much (the
# correction is large against 0.05 nats, against the interval's own noise
# and against a hundredth of the largest gain, below which no choice turns
# on it; halving the interval cuts what the correction misses sixteenfold),
# of the intervals beside the maximum, and values
# above the top while the evidence still rises there by more than a tenth
# of a nat per step.
grid_additions <- function(rows, max_coupling) {
  g <- rows$coupling
  n <- length(g)
  h <- diff(g)
  mid <- (g[-1L] + g[-n]) / 2
  wide <- h > 0.25 + 1e-9
  m <- which.max(rows$log_evidence)
  tolerance <- pmax(0.05, rows$noise[-n], 0.01 * abs(rows$log_evidence[m]))
  bent <- which(abs(rows$correction[-n]) > tolerance & wide)
  beside <- intersect(c(m - 1L, m), which(h > 0.25 + 1e-9))
  more <- mid[union(bent, beside)]
  slope <- rows$post_paths[n] - rows$prior_paths[n]
  slope_se <- sqrt(rows$post_se[n]^2 + rows$prior_se[n]^2)
  step <- max(1, h[n - 1L])
  if (m == n && slope > 2 * slope_se && slope * step > 0.1 && g[n] < max_coupling) {
    more <- c(more, pmin(max_coupling, g[n] + step * 1:2))
  }
  sort(setdiff(unique(more), g))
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
  if (off > 4 * prior_check[["se"]] + 1e-3 * max(1, prior_check[["exact"]])) {
    warning(sprintf(paste0("the prior's chains at coupling 0 give E[C] = %.4g (se %.2g), not ",
                           "the exact %.4g: their runs may be too short"),
                    prior_check[["estimate"]], prior_check[["se"]], prior_check[["exact"]]),
            call. = FALSE)
  }
  n <- nrow(rows)
  if (m == n && chosen > 0) {
    warning(sprintf(paste0("the evidence is largest at the grid's top (coupling %s): it may ",
                           "rise further; raise max_coupling or give a wider grid"),
                    format(maximiser)), call. = FALSE)
  }
  # The chains that matter are those around the coupling the choice rests
  # on: the maximiser's, or 0's when the gain was too small to count.
  at <- if (chosen > 0) m else 1L
  near <- max(1L, at - 1L):min(n, at + 1L)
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
                    prior_iter = as.integer(rows$prior_iter))
  structure(out, class = c("orvanel_coupling_evidence", "data.frame"), chosen = chosen,
            maximiser = maximiser, gain = gain, gain_se = gain_se, reason = reason,
            prior_check = prior_check,
            settings = c(settings[c("n_iter", "burn_in", "chains", "n_obs", "parent_prior")],
                         list(max_coupling = max_coupling)))
}

# ---- the exact prior at coupling 0 ----

# E_prior,0[C] with every node's parent uniform over no parent and its
# allowed parents, independently: over the links (j, a), the share of the
# link pairs (k, b) with k allowed for j and b allowed for a. Counted by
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
  # Each allowed parent's prior probability: 1 against the no-parent weight,
  # exp(-shift / 2) under the set-size prior, 1 under the uniform one.
  none_weight <- function(t) if (is.null(t$prior_shift)) 1 else exp(-t$prior_shift / 2)
  r1 <- 1 / (t1$n - Matrix::rowSums(d1) + none_weight(t1))
  r2 <- 1 / (t2$n - Matrix::rowSums(d2) + none_weight(t2))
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
