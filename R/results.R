#' Edge probabilities of a sampled pair of networks
#'
#' The share of tallied iterations in which each node held each parent,
#' pooled over the chains or of one chain. With `method = "red"` these are
#' visit frequencies that rank edges, not posterior probabilities (see
#' [sample_networks()]).
#'
#' @param x A result of [sample_networks()].
#' @param layer `1` or `2`.
#' @param chain `NULL` (the default) to pool all chains, or the number of one
#'   chain.
#' @return A sparse child x parent matrix (`Matrix::dgCMatrix`) of
#'   probabilities; each row sums to the probability that the node had a
#'   parent at all.
#' @example inst/examples/fit.R
#' @examples
#' round(as.matrix(edge_probabilities(fit, 1)), 2)
#' @export
edge_probabilities <- function(x, layer = 1, chain = NULL) {
  check_sample(x)
  element <- layer_element(layer)
  if (is.null(chain)) return(x[[element]] / (x$n_tallied * x$settings$chains))
  k <- check_count(chain, "chain", lower = 1, upper = x$settings$chains)
  x$chains[[k]][[element]] / x$n_tallied
}

#' Most probable parents
#'
#' One row per node that held a parent in any tallied iteration: its most
#' frequent parent (the first in node order among ties), how often it held
#' it and the share of tallied iterations.
#'
#' @param x A result of [sample_networks()].
#' @param layer `1`, `2`, or `c(1, 2)` for both.
#' @param min_probability Keep only rows with at least this probability.
#' @param chain `NULL` to pool all chains, or the number of one chain.
#' @return A data frame with columns `layer`, `child`, `parent`, `count` and
#'   `probability`, sorted by decreasing probability.
#' @example inst/examples/fit.R
#' @examples
#' top_parents(fit, min_probability = 0.5)
#' @export
top_parents <- function(x, layer = c(1, 2), min_probability = 0, chain = NULL) {
  check_sample(x)
  layer <- check_layers(layer)
  if (!is.numeric(min_probability) || length(min_probability) != 1L ||
      is.na(min_probability)) {
    stop_arg("min_probability", "must be a single number")
  }
  rows <- lapply(layer, function(l) {
    prob <- edge_probabilities(x, l, chain)
    tallied <- if (is.null(chain)) x$n_tallied * x$settings$chains else x$n_tallied
    best <- best_entries(prob)
    nodes <- rownames(prob)
    data.frame(layer = rep(as.integer(l), nrow(best)), child = nodes[best$i],
               parent = nodes[best$j], count = round(best$x * tallied),
               probability = best$x, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  out <- out[out$probability >= min_probability, , drop = FALSE]
  out <- out[order(-out$probability, out$layer), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The largest entry of every row that has one, the first column among ties:
# (i, j, x) in increasing row order.
best_entries <- function(m) {
  t <- Matrix::summary(m)
  t <- t[t$x > 0, , drop = FALSE]
  t <- t[order(t$i, -t$x, t$j), , drop = FALSE]
  t[!duplicated(t$i), c("i", "j", "x"), drop = FALSE]
}

#' How well known parents are recovered
#'
#' Compares the edges held with probability at least `threshold` against a
#' known structure, and measures the whole ranking of [edge_ranking()] by
#' the area under its precision-recall curve.
#'
#' `auprc` is the area under the step precision-recall curve of the ranking
#' of all pairs (the average precision): the mean, over the true edges, of
#' the precision among the pairs ranked up to and including that edge. A true
#' edge that is not in the ranking (a forbidden pair) counts as never found.
#' It is 1 when every true edge ranks above every other pair, and about the
#' share of true edges among all pairs for a random ranking. The per-layer
#' rows rank that layer's pairs; the `both` row ranks the pairs of both
#' layers together, as `edge_ranking(x)` does. It is computed from the rank
#' of every true edge, without listing the pairs, so it works at any size; a
#' true edge that no chain visited takes one native pass over the score
#' tables (`x$inputs`). Without them `auprc` is `NA`.
#'
#' @param x A result of [sample_networks()].
#' @param truth1,truth2 The true parent of every node of each layer, as node
#'   names, `NA` for a node without a parent (as in [simulate_layers()]).
#'   When the vector has names, they are matched to the nodes.
#' @param threshold Probability from which an edge counts as found, in
#'   `(0, 1]`.
#' @return A data frame with one row per layer and one for both: the numbers
#'   of true, found and correctly found edges, `precision` (correct / found),
#'   `recall` (correct / true) and `auprc`.
#' @example inst/examples/fit.R
#' @examples
#' parent_recovery(fit, sim$parents1, sim$parents2)
#' @export
parent_recovery <- function(x, truth1, truth2, threshold = 0.5) {
  check_sample(x)
  check_probability(threshold, "threshold")
  counts <- rbind(recovery_counts(edge_probabilities(x, 1), truth1, "truth1", threshold),
                  recovery_counts(edge_probabilities(x, 2), truth2, "truth2", threshold))
  counts <- rbind(counts, colSums(counts))
  auprc <- if (is.null(x$inputs)) {
    rep(NA_real_, 3L)
  } else {
    ranking_auprc(x, list(truth_ids(truth1, x$nodes1, "truth1"),
                          truth_ids(truth2, x$nodes2, "truth2")))
  }
  data.frame(layer = c("1", "2", "both"), true = counts[, 1], found = counts[, 2],
             correct = counts[, 3], precision = counts[, 3] / counts[, 2],
             recall = counts[, 3] / counts[, 1], auprc = auprc)
}

# The true parent ids of every node, NA for none; names matched when given.
truth_ids <- function(truth, nodes, arg) {
  if (length(truth) != length(nodes) || !(is.character(truth) || all(is.na(truth)))) {
    stop_arg(arg, sprintf("must give the true parent name (or NA) of each of the %d nodes",
                          length(nodes)))
  }
  if (!is.null(names(truth))) {
    at <- match(nodes, names(truth))
    if (anyNA(at)) {
      stop_arg(arg, sprintf("has names but none for node '%s'", nodes[which(is.na(at))[1L]]))
    }
    truth <- truth[at]
  }
  unknown <- !is.na(truth) & !truth %in% nodes
  if (any(unknown)) stop_arg(arg, sprintf("names unknown node '%s'", truth[unknown][1L]))
  match(truth, nodes)
}

recovery_counts <- function(prob, truth, arg, threshold) {
  ids <- truth_ids(truth, rownames(prob), arg)
  t <- Matrix::summary(prob)
  found <- t$x >= threshold
  has <- which(!is.na(ids))
  correct <- sum(prob[cbind(has, ids[has])] >= threshold)
  c(length(has), sum(found), correct)
}

#' @export
print.orvanel_sample <- function(x, ...) {
  s <- x$settings
  cat(sprintf("Sampled networks of %d layer-1 and %d layer-2 nodes\n",
              length(x$nodes1), length(x$nodes2)))
  cat(sprintf("  %d chain%s of %d iterations, %d tallied after a burn-in of %d\n",
              s$chains, if (s$chains == 1L) "" else "s", s$n_iter, x$n_tallied, s$burn_in))
  top <- top_parents(x, min_probability = 0.5)
  coupling <- coupling_line(x)
  if (!is.null(coupling)) cat("  ", coupling, "\n", sep = "")
  cat(sprintf("  edges held in at least half of the tallied iterations: %d in layer 1, %d in layer 2\n",
              sum(top$layer == 1L), sum(top$layer == 2L)))
  cat(paste0("  ", verdict_lines(convergence(x), s$chains), "\n"), sep = "")
  invisible(x)
}

#' Summary of a sampled pair of networks
#'
#' @param object A result of [sample_networks()].
#' @param n Number of most probable edges to show.
#' @param ... Unused.
#' @return An object of class `summary.orvanel_sample`: the settings, the
#'   `n` most probable edges, per layer the share of nodes with a parent and
#'   the mean summed score after burn-in, and the table of [convergence()]
#'   with its verdict per layer (or, for one chain, the note that agreement
#'   cannot be judged from one chain).
#' @example inst/examples/fit.R
#' @examples
#' summary(fit)
#' @export
summary.orvanel_sample <- function(object, n = 10, ...) {
  check_sample(object)
  n <- check_count(n, "n", lower = 0)
  tallied <- object$traces$iteration > object$settings$burn_in
  sizes <- c(length(object$nodes1), length(object$nodes2))
  layer_stats <- data.frame(
    layer = 1:2,
    nodes = sizes,
    with_parent = c(sum(object$freq1), sum(object$freq2)) /
      (object$n_tallied * object$settings$chains * sizes),
    mean_score = c(mean(object$traces$score1[tallied]), mean(object$traces$score2[tallied]))
  )
  structure(list(settings = object$settings[c("n_iter", "burn_in", "n_obs", "chains")],
                 n_tallied = object$n_tallied, layers = layer_stats,
                 top = utils::head(top_parents(object), n),
                 convergence = convergence(object)),
            class = "summary.orvanel_sample")
}

#' @export
print.summary.orvanel_sample <- function(x, ...) {
  s <- x$settings
  cat(sprintf("%d chain%s of %d iterations, burn-in %d, %d tallied; scores from %d observations\n\n",
              s$chains, if (s$chains == 1L) "" else "s", s$n_iter, s$burn_in, x$n_tallied,
              s$n_obs))
  cat("Layers (share of node-iterations with a parent, mean summed score after burn-in):\n")
  print(x$layers, row.names = FALSE, digits = 4)
  cat("\nMost probable parents:\n")
  if (nrow(x$top) == 0L) {
    cat("  none: no node held a parent in a tallied iteration\n")
  } else {
    print(x$top, row.names = FALSE, digits = 3)
  }
  cat("\nAgreement of the chains (see ?convergence):\n")
  if (s$chains > 1L) {
    shown <- x$convergence[, c("layer", "psrf", "psrf_upper", "ess", "max_prob_diff",
                               "mean_prob_diff", "top_parent_differs", "committed")]
    print(shown, row.names = FALSE, digits = 3)
    notes <- x$convergence$note[!is.na(x$convergence$note)]
    layers <- x$convergence$layer[!is.na(x$convergence$note)]
    if (length(notes)) cat(sprintf("  layer %d PSRF: %s\n", layers, notes), sep = "")
  } else {
    cat(sprintf("  effective sample size of the summed score: %s in layer 1, %s in layer 2\n",
                format(x$convergence$ess[1L], digits = 3), format(x$convergence$ess[2L], digits = 3)))
  }
  cat(paste0("  ", verdict_lines(x$convergence, s$chains), "\n"), sep = "")
  invisible(x)
}

#' Traces as coda objects
#'
#' Converts the four per-iteration traces to `coda` objects, for the
#' convergence diagnostics of the coda package: `as.mcmc()` for a result of
#' one chain, `as.mcmc.list()` for all chains.
#'
#' @param x A result of [sample_networks()].
#' @param burn_in `TRUE` to keep the burn-in iterations, `FALSE` (the
#'   default) for the tallied iterations only.
#' @param ... Unused.
#' @return A `coda::mcmc` object (one chain) or `coda::mcmc.list` (one
#'   element per chain) with columns `score1`, `score2`, `exp1` and `exp2`.
#' @example inst/examples/fit.R
#' @examples
#' coda::effectiveSize(coda::as.mcmc.list(fit))
#' @name as.mcmc.orvanel_sample
#' @exportS3Method coda::as.mcmc
as.mcmc.orvanel_sample <- function(x, burn_in = FALSE, ...) {
  check_sample(x)
  if (x$settings$chains > 1L) {
    stop_arg("x", sprintf("holds %d chains: use coda::as.mcmc.list()", x$settings$chains))
  }
  chain_mcmc(x, 1L, burn_in)
}

#' @rdname as.mcmc.orvanel_sample
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.orvanel_sample <- function(x, burn_in = FALSE, ...) {
  check_sample(x)
  coda::mcmc.list(lapply(seq_len(x$settings$chains), function(k) chain_mcmc(x, k, burn_in)))
}

chain_mcmc <- function(x, k, burn_in) {
  check_flag(burn_in, "burn_in")
  rows <- x$traces[x$traces$chain == k, , drop = FALSE]
  keep <- burn_in | rows$iteration > x$settings$burn_in
  traces <- as.matrix(rows[keep, c("score1", "score2", "exp1", "exp2")])
  rownames(traces) <- NULL
  thin <- if (is.null(x$settings$keep_states)) 1L else x$settings$thin
  coda::mcmc(traces, start = rows$iteration[keep][1L], thin = thin)
}

check_sample <- function(x, arg = "x") {
  if (!inherits(x, "orvanel_sample")) {
    stop_arg(arg, "must be a result of sample_networks(), not ", describe(x))
  }
}

layer_element <- function(layer) {
  if (!is.numeric(layer) || length(layer) != 1L || !layer %in% 1:2) {
    stop_arg("layer", "must be 1 or 2")
  }
  paste0("freq", layer)
}

check_layers <- function(layer) {
  if (!is.numeric(layer) || length(layer) < 1L || length(layer) > 2L ||
      anyNA(layer) || !all(layer %in% 1:2) || anyDuplicated(layer)) {
    stop_arg("layer", "must be 1, 2 or c(1, 2)")
  }
  as.integer(layer)
}

check_probability <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0 || x > 1) {
    stop_arg(arg, "must be a single number in (0, 1]")
  }
}
