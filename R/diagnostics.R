# Upper bound of the potential scale reduction factor and largest difference
# of an edge probability between two chains up to which chains agree.
agreement_psrf <- 1.1
agreement_difference <- 0.2
# Largest across-chain standard deviation of an edge probability at which a
# run counts as long enough (print() says whether it is reached).
agreement_sd <- 0.05

verdict_agree <- "chains agree"
verdict_disagree <- "chains disagree: run longer or check the start"

#' Do the chains agree?
#'
#' Compares the chains of a run, layer by layer: whether their summed scores
#' mix (the potential scale reduction factor of Gelman and Rubin), how much
#' information the score traces hold (their effective sample size), and
#' whether the chains found the same edges.
#'
#' All figures are over the tallied iterations (after the burn-in).
#'
#' * `psrf`, `psrf_upper`: the potential scale reduction factor of the
#'   layer's summed score across chains, point estimate and upper confidence
#'   bound (97.5%), as from [coda::gelman.diag()] (no further burn-in, no
#'   transformation). Near 1 when the chains move within the same range of
#'   scores; well above 1 when one chain sits at scores the others do not
#'   reach. It is `NA` when it cannot be computed; `note` says why: with one
#'   chain, with fewer than two tallied iterations, or when the score of
#'   every chain is constant (then the chains either hold states of the same
#'   score, or are stuck in states of different scores).
#' * `ess`: the effective sample size of the summed score, summed over the
#'   chains ([coda::effectiveSize()] on all chains); `0` for constant traces.
#' * `max_prob_diff`, `mean_prob_diff`: the largest and the mean absolute
#'   difference of an edge probability ([edge_probabilities()]) between two
#'   chains. The mean runs over every pair of chains and over the (child,
#'   parent) cells of positive probability in at least one chain: the other
#'   cells are zero in every chain, so they cannot differ, and counting them
#'   would only shrink the mean by the size of the layer (N^2 cells). The same cells
#'   serve every pair of chains, so the mean is comparable across pairs and
#'   runs of the same layers.
#' * `top_parent_differs`: the share of the layer's nodes whose most
#'   probable parent differs between chains, counting "no parent" as one of
#'   the choices (it wins a tie, and among parents the first in node order
#'   wins).
#' * `committed`: the share of tallied iterations, all chains pooled, in
#'   which the layer took its nodes' proposals.
#' * `verdict`: `"chains agree"` when the upper bound of the PSRF is at most
#'   1.1 (or the score of every chain is constant at the same value) and no
#'   edge probability differs by more than 0.2 between two chains;
#'   otherwise `"chains disagree: run longer or check the start"`. `NA` with
#'   one chain.
#'
#' With one chain the between-chain columns are `NA`: agreement cannot be
#' judged from one chain. Run several chains from dispersed starts
#' (`chains = 4`, which starts one chain at the best parents and the others
#' at random ones).
#'
#' @section Reading the table:
#' Rely on the ranking of the edges when the verdict is "chains agree" in
#' both layers. A large PSRF or a large edge-probability difference means a
#' chain has not left the region it started in: look at `plot(fit)` for a
#' chain whose trace stays apart. If the traces are still drifting towards
#' each other, run longer (see [continue_sampling()]) and compare again; a
#' trace that stays flat at a worse score than the others is trapped, and
#' its edges should not be pooled with theirs. `top_parent_differs` says how
#' many nodes such a disagreement touches. A small `ess` (say below 100)
#' means the score traces are strongly autocorrelated and the probabilities
#' rest on few independent visits. A `committed` share near 0 means the
#' layer rarely changes at all; near 1, that its proposals are nearly always
#' taken.
#'
#' @param fit A result of [sample_networks()].
#' @return A data frame with one row per layer and the columns `layer`,
#'   `psrf`, `psrf_upper`, `ess`, `max_prob_diff`, `mean_prob_diff`,
#'   `top_parent_differs`, `committed`, `verdict` and `note` (`NA`, or why
#'   the PSRF is missing).
#' @example inst/examples/fit.R
#' @examples
#' set.seed(4)
#' fit4 <- sample_networks(s1, s2, links, n_iter = 1000, burn_in = 200, chains = 4,
#'                         quiet = TRUE)
#' convergence(fit4)
#' @export
convergence <- function(fit) {
  check_sample(fit, "fit")
  rows <- lapply(1:2, function(layer) convergence_row(fit, layer))
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

convergence_row <- function(fit, layer) {
  chains <- fit$settings$chains
  traces <- fit$traces[fit$traces$iteration > fit$settings$burn_in, , drop = FALSE]
  score <- split(traces[[paste0("score", layer)]], factor(traces$chain, seq_len(chains)))
  # Chains read from a checkpoint part-way may differ in length: they are
  # compared over the iterations all of them have.
  score <- lapply(score, utils::head, min(lengths(score)))
  psrf <- score_psrf(score)
  between <- if (chains > 1L) {
    c(probability_differences(fit, layer), top_parent_differs = top_parent_disagreement(fit, layer))
  } else {
    c(max = NA_real_, mean = NA_real_, top_parent_differs = NA_real_)
  }
  row <- data.frame(layer = as.integer(layer), psrf = psrf$point, psrf_upper = psrf$upper,
                    ess = score_ess(score), max_prob_diff = between[["max"]],
                    mean_prob_diff = between[["mean"]],
                    top_parent_differs = between[["top_parent_differs"]],
                    committed = mean(traces[[paste0("committed", layer)]]),
                    verdict = NA_character_, note = psrf$note, stringsAsFactors = FALSE)
  if (chains > 1L) row$verdict <- verdict_of(row, psrf$same_constant)
  row
}

verdict_of <- function(row, same_constant) {
  scores_mix <- same_constant || (!is.na(row$psrf_upper) && row$psrf_upper <= agreement_psrf)
  if (scores_mix && row$max_prob_diff <= agreement_difference) verdict_agree else verdict_disagree
}

# The PSRF of one layer's summed score from its per-chain traces, NA with a
# note where coda's would be NaN, infinite or an error.
score_psrf <- function(score) {
  none <- function(note, same_constant = FALSE) {
    list(point = NA_real_, upper = NA_real_, note = note, same_constant = same_constant)
  }
  if (length(score) < 2L) return(none("one chain: agreement cannot be judged"))
  if (min(lengths(score)) < 2L) return(none("fewer than two tallied iterations per chain"))
  if (all(vapply(score, function(s) all(s == s[1L]), logical(1)))) {
    firsts <- vapply(score, `[`, numeric(1), 1L)
    if (all(firsts == firsts[1L])) {
      return(none("score constant and equal in every chain: no spread to compare",
                  same_constant = TRUE))
    }
    return(none("score constant within every chain, at different values: chains stuck apart"))
  }
  chains <- coda::mcmc.list(lapply(score, coda::mcmc))
  psrf <- tryCatch(coda::gelman.diag(chains, autoburnin = FALSE, multivariate = FALSE,
                                     transform = FALSE)$psrf,
                   error = function(e) NULL)
  if (is.null(psrf) || !all(is.finite(psrf[1L, 1:2]))) return(none("not computable from the traces"))
  list(point = psrf[1L, 1L], upper = psrf[1L, 2L], note = NA_character_, same_constant = FALSE)
}

score_ess <- function(score) {
  chains <- if (length(score) > 1L) coda::mcmc.list(lapply(score, coda::mcmc)) else coda::mcmc(score[[1L]])
  ess <- tryCatch(unname(coda::effectiveSize(chains)), error = function(e) NA_real_)
  if (length(ess) != 1L || !is.finite(ess)) NA_real_ else ess
}

# Largest and mean absolute difference of an edge probability between two
# chains, over the cells some chain visited (see convergence()).
probability_differences <- function(fit, layer) {
  n <- length(fit[[paste0("nodes", layer)]])
  cells <- lapply(seq_along(fit$chains), function(k) {
    t <- Matrix::summary(edge_mass(fit, layer, k))
    t <- t[t$x > 0, , drop = FALSE]
    list(key = pair_key(t$i, t$j, n), p = t$x)
  })
  union <- sort(unique(unlist(lapply(cells, `[[`, "key"))))
  if (!length(union)) return(c(max = 0, mean = 0))
  p <- matrix(0, length(union), length(cells))
  for (k in seq_along(cells)) p[match(cells[[k]]$key, union), k] <- cells[[k]]$p
  # Row ranges column by column: a layer's cells of positive probability run
  # into the millions, where apply() over rows takes seconds.
  columns <- lapply(seq_len(ncol(p)), function(k) p[, k])
  c(max = max(do.call(pmax, columns) - do.call(pmin, columns)), mean = mean(mean_pair_difference(p)))
}

# Mean absolute difference over all pairs of columns, for every row of `p`.
# For a few chains pair by pair, column against column; for many without
# listing the pairs (C chains have C(C - 1) / 2 of them): with a row sorted,
# its k-th smallest value is above k - 1 values and below C - k, so the sum
# over pairs of |p_a - p_b| is sum_k (2k - C - 1) p_(k).
mean_pair_difference <- function(p) {
  chains <- ncol(p)
  if (chains <= 16L) {
    pairs <- utils::combn(chains, 2L)
    total <- numeric(nrow(p))
    for (q in seq_len(ncol(pairs))) total <- total + abs(p[, pairs[1L, q]] - p[, pairs[2L, q]])
    return(total / ncol(pairs))
  }
  sorted <- if (nrow(p) == 1L) matrix(sort(p), 1L) else t(apply(p, 1L, sort))
  weights <- 2 * seq_len(chains) - chains - 1
  drop(sorted %*% weights) / (chains * (chains - 1) / 2)
}

# Share of nodes whose most probable parent (0 for none) is not the same in
# every chain.
top_parent_disagreement <- function(fit, layer) {
  n <- length(fit[[paste0("nodes", layer)]])
  modes <- vapply(seq_along(fit$chains), function(k) {
    prob <- edge_mass(fit, layer, k)
    best <- best_entries(prob)
    mode <- integer(n)
    none <- 1 - Matrix::rowSums(prob)
    beats_none <- best$x > none[best$i]
    mode[best$i[beats_none]] <- best$j[beats_none]
    mode
  }, integer(n))
  modes <- matrix(modes, n)
  mean(rowSums(modes != modes[, 1L]) > 0)
}

# The verdict lines of print() and summary().
verdict_lines <- function(conv, chains, names = c("1", "2")) {
  if (chains < 2L) {
    return(paste0("agreement between chains cannot be judged from one chain: ",
                  "run several, e.g. sample_networks(..., chains = 4)"))
  }
  sprintf("%s: %s", layer_label(names, conv$layer), conv$verdict)
}

#' How well the links fit the best parents
#'
#' The sampler draws a node's candidate parents from walks through the other
#' layer: node -> linked node of the other layer -> that node's parent -> its
#' links back to this layer. That helps when a node's true parent is linked,
#' through the other layer's parents, back to the node. This checks it on the
#' score tables alone: with every node of the other layer at its best-scoring
#' allowed parent, is a node's own best-scoring allowed parent among the end
#' points of its walks?
#'
#' A share well above what chance gives says the coupling fits the data and
#' the walks propose good parents; a share near chance says the links carry
#' little about the parents, and the search rests on its uniform draws.
#' Chance is about the number of walk end points per node over the number of
#' nodes: a few percent for layers of a hundred nodes or more with a handful
#' of links per node, more for small layers.
#'
#' On data simulated by [simulate_layers()], whose layers mirror each other,
#' the share is about 0.75 to 0.85 with a strong signal (100 to 1,000 nodes
#' per layer, the default `strength` and `noise`; nodes without a true parent
#' have a best parent all the same and count as unsupported) and about 0.3
#' to 0.5 with a weak one (40 and 30 nodes, `strength = 0.3`, `noise = 1`).
#' With layer 2's columns shuffled, so that its parents no longer mirror
#' layer 1's, it falls to 0.01 to 0.05 at 100 to 200 nodes and below 0.01
#' at 1,000 (0.1 to 0.4 for layers of 10 to 40 nodes, where chance is high).
#'
#' Best parents are each node's best-scoring allowed parent whether or not
#' it beats having no parent (as [sample_networks()] starts with
#' `start = "best"`).
#'
#' @param scores1,scores2 Score tables of layer 1 and layer 2, as from
#'   [bic_scores()].
#' @param links The links between the layers, from [make_links()].
#' @return A data frame with one row per layer: `layer`, `nodes`,
#'   `with_parent` (nodes that have an allowed parent), `supported` (of
#'   those, nodes whose best parent is reached by the walks) and `share`
#'   (`supported / with_parent`; `NA` when no node has an allowed parent).
#' @examples
#' sim <- simulate_layers(n1 = 100, n2 = 100, n_obs = 200, seed = 2)
#' s1 <- bic_scores(sim$data1, lag = 1)
#' s2 <- bic_scores(sim$data2, lag = 1)
#' coupling_support(s1, s2, make_links(sim$links, s1, s2))
#' # layer 2 no longer mirrors layer 1
#' set.seed(1)
#' shuffled <- sim$data2[, sample(ncol(sim$data2))]
#' colnames(shuffled) <- colnames(sim$data2)
#' s2x <- bic_scores(shuffled, lag = 1)
#' coupling_support(s1, s2x, make_links(sim$links, s1, s2x))
#' @export
coupling_support <- function(scores1, scores2, links) {
  scan1 <- scan_scores(scores1, "scores1")
  scan2 <- scan_scores(scores2, "scores2")
  links <- check_links(links, scan1$nodes, scan2$nodes)
  out <- rbind(layer_support(1L, scan1$best, scan2$best, links$links1, links$links2),
               layer_support(2L, scan2$best, scan1$best, links$links2, links$links1))
  rownames(out) <- NULL
  out
}

layer_support <- function(layer, best_own, best_other, out_links, back_links) {
  n_own <- length(best_own)
  walk <- link_pairs(out_links)
  walk$via <- best_other[walk$to]
  walk <- walk[!is.na(walk$via) & !is.na(best_own[walk$from]), , drop = FALSE]
  back <- link_pairs(back_links)
  back_keys <- pair_key(back$from, back$to, n_own)
  reached <- pair_key(walk$via, best_own[walk$from], n_own) %in% back_keys
  supported <- length(unique(walk$from[reached]))
  with_parent <- sum(!is.na(best_own))
  data.frame(layer = layer, nodes = n_own, with_parent = with_parent, supported = supported,
             share = if (with_parent > 0L) supported / with_parent else NA_real_)
}

# The links of a list matrix as (from, to) pairs.
link_pairs <- function(m) {
  counts <- m[, ncol(m)]
  if (ncol(m) == 1L) return(data.frame(from = integer(0), to = integer(0)))
  ids <- m[, -ncol(m), drop = FALSE]
  used <- which(col(ids) <= counts)
  data.frame(from = row(ids)[used], to = ids[used])
}

#' Best single parent of every node, by score alone
#'
#' The plain baseline the sampler should beat or confirm: every node's
#' best-scoring allowed parent, kept only where it scores better than no
#' parent at all. Compare it with [top_parents()], or rank its edges by
#' `gain` against known parents.
#'
#' @param scores Score tables of one layer, as from [bic_scores()].
#' @param layer The layer number written in the `layer` column, so that the
#'   result binds with [top_parents()]; `NA` (the default) when the tables
#'   stand alone.
#' @return A data frame with columns `layer`, `child`, `parent`, `score` (of
#'   the child with that parent) and `gain` (the child's no-parent score minus
#'   `score`, positive), one row per node whose best parent beats no parent,
#'   sorted by decreasing gain.
#' @examples
#' sim <- simulate_layers(n1 = 8, n2 = 6, n_obs = 100, seed = 2)
#' best_parents(bic_scores(sim$data1, lag = 1), layer = 1)
#' @export
best_parents <- function(scores, layer = NA) {
  if (!(length(layer) == 1L && (is.na(layer) || layer %in% 1:2))) {
    stop_arg("layer", "must be 1, 2 or NA")
  }
  scan <- scan_scores(scores, "scores")
  gain <- as.double(scores$no_parent) - scan$best_score
  keep <- which(!is.na(scan$best) & gain > 0)
  keep <- keep[order(-gain[keep], keep)]
  data.frame(layer = rep(as.integer(layer), length(keep)), child = scan$nodes[keep],
             parent = scan$nodes[scan$best[keep]], score = scan$best_score[keep],
             gain = gain[keep], stringsAsFactors = FALSE)
}
