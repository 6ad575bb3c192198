#' Edge probabilities of a sampled pair of networks
#'
#' The share of tallied iterations in which each node held each parent.
#'
#' @param x A result of [sample_networks()].
#' @param layer `1` or `2`.
#' @return A child x parent matrix of probabilities; each row sums to the
#'   probability that the node had a parent at all.
#' @example inst/examples/fit.R
#' @examples
#' round(edge_probabilities(fit, 1), 2)
#' @export
edge_probabilities <- function(x, layer = 1) {
  check_sample(x)
  x[[layer_element(layer)]] / x$n_tallied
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
#' @return A data frame with columns `layer`, `child`, `parent`, `count` and
#'   `probability`, sorted by decreasing probability.
#' @example inst/examples/fit.R
#' @examples
#' top_parents(fit, min_probability = 0.5)
#' @export
top_parents <- function(x, layer = c(1, 2), min_probability = 0) {
  check_sample(x)
  if (!is.numeric(min_probability) || length(min_probability) != 1L || is.na(min_probability)) {
    stop_arg("min_probability", "must be a single number")
  }
  rows <- lapply(layer, function(l) {
    freq <- x[[layer_element(l)]]
    held <- rowSums(freq) > 0
    best <- max.col(freq, ties.method = "first")
    count <- freq[cbind(seq_len(nrow(freq)), best)]
    data.frame(layer = rep(as.integer(l), sum(held)),
               child = rownames(freq)[held], parent = colnames(freq)[best[held]],
               count = count[held], probability = count[held] / x$n_tallied,
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  out <- out[out$probability >= min_probability, , drop = FALSE]
  out <- out[order(-out$probability, out$layer), , drop = FALSE]
  rownames(out) <- NULL
  out
}

#' How well known parents are recovered
#'
#' Compares the edges held with probability at least `threshold` against a
#' known structure.
#'
#' @param x A result of [sample_networks()].
#' @param truth1,truth2 The true parent of every node of each layer, as node
#'   names, `NA` for a node without a parent (as in [simulate_layers()]).
#' @param threshold Probability from which an edge counts as found.
#' @return A data frame with one row per layer and one for both: the numbers
#'   of true, found and correctly found edges, `precision` (correct / found)
#'   and `recall` (correct / true).
#' @example inst/examples/fit.R
#' @examples
#' parent_recovery(fit, sim$parents1, sim$parents2)
#' @export
parent_recovery <- function(x, truth1, truth2, threshold = 0.5) {
  check_sample(x)
  counts <- rbind(recovery_counts(edge_probabilities(x, 1), truth1, "truth1", threshold),
                  recovery_counts(edge_probabilities(x, 2), truth2, "truth2", threshold))
  counts <- rbind(counts, colSums(counts))
  data.frame(layer = c("1", "2", "both"), true = counts[, 1], found = counts[, 2],
             correct = counts[, 3], precision = counts[, 3] / counts[, 2],
             recall = counts[, 3] / counts[, 1])
}

recovery_counts <- function(prob, truth, arg, threshold) {
  nodes <- rownames(prob)
  if (length(truth) != length(nodes) || !(is.character(truth) || all(is.na(truth)))) {
    stop_arg(arg, sprintf("must give the true parent name (or NA) of each of the %d nodes",
                          length(nodes)))
  }
  unknown <- !is.na(truth) & !truth %in% nodes
  if (any(unknown)) stop_arg(arg, sprintf("names unknown node '%s'", truth[unknown][1L]))
  found <- which(prob >= threshold, arr.ind = TRUE)
  true_ids <- cbind(which(!is.na(truth)), match(truth[!is.na(truth)], nodes))
  correct <- sum(prob[true_ids] >= threshold)
  c(nrow(true_ids), nrow(found), correct)
}

#' @export
print.orvanel_sample <- function(x, ...) {
  s <- x$settings
  cat(sprintf("Sampled networks of %d layer-1 and %d layer-2 nodes\n",
              nrow(x$freq1), nrow(x$freq2)))
  cat(sprintf("  %d iterations, %d tallied after a burn-in of %d\n",
              s$n_iter, x$n_tallied, s$burn_in))
  top <- top_parents(x, min_probability = 0.5)
  cat(sprintf("  edges held in at least half of the tallied iterations: %d in layer 1, %d in layer 2\n",
              sum(top$layer == 1L), sum(top$layer == 2L)))
  invisible(x)
}

#' Summary of a sampled pair of networks
#'
#' @param object A result of [sample_networks()].
#' @param n Number of most probable edges to show.
#' @param ... Unused.
#' @return An object of class `summary.orvanel_sample`: the settings, the
#'   `n` most probable edges, per layer the share of nodes with a parent and
#'   the mean summed score after burn-in.
#' @example inst/examples/fit.R
#' @examples
#' summary(fit)
#' @export
summary.orvanel_sample <- function(object, n = 10, ...) {
  check_sample(object)
  tallied <- object$traces$iteration > object$settings$burn_in
  layer_stats <- data.frame(
    layer = 1:2,
    nodes = c(nrow(object$freq1), nrow(object$freq2)),
    with_parent = c(sum(object$freq1), sum(object$freq2)) /
      (object$n_tallied * c(nrow(object$freq1), nrow(object$freq2))),
    mean_score = c(mean(object$traces$score1[tallied]), mean(object$traces$score2[tallied]))
  )
  structure(list(settings = object$settings[c("n_iter", "burn_in", "n_obs")],
                 n_tallied = object$n_tallied, layers = layer_stats,
                 top = utils::head(top_parents(object), n)),
            class = "summary.orvanel_sample")
}

#' @export
print.summary.orvanel_sample <- function(x, ...) {
  s <- x$settings
  cat(sprintf("%d iterations, burn-in %d, %d tallied; scores from %d observations\n\n",
              s$n_iter, s$burn_in, x$n_tallied, s$n_obs))
  cat("Layers (share of node-iterations with a parent, mean summed score after burn-in):\n")
  print(x$layers, row.names = FALSE, digits = 4)
  cat("\nMost probable parents:\n")
  print(x$top, row.names = FALSE, digits = 3)
  invisible(x)
}

#' Plot the score traces
#'
#' Draws the summed score of each layer per iteration, one panel per layer,
#' with the end of the burn-in marked by a dashed line.
#'
#' @param x A result of [sample_networks()].
#' @param ... Further graphical arguments passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @example inst/examples/fit.R
#' @examples
#' plot(fit)
#' @export
plot.orvanel_sample <- function(x, ...) {
  check_sample(x)
  old <- graphics::par(mfrow = c(2, 1), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  for (layer in 1:2) {
    trace <- x$traces[[paste0("score", layer)]]
    graphics::plot(x$traces$iteration, trace, type = "l", xlab = "iteration",
                   ylab = "summed score", main = sprintf("Layer %d", layer), ...)
    graphics::abline(v = x$settings$burn_in + 0.5, lty = 2, col = "red")
  }
  invisible(x)
}

#' Traces as a coda object
#'
#' Converts the four per-iteration traces to a `coda::mcmc` object, for the
#' convergence diagnostics of the coda package (which must be installed).
#'
#' @param x A result of [sample_networks()].
#' @param burn_in `TRUE` to keep the burn-in iterations, `FALSE` (the
#'   default) for the tallied iterations only.
#' @param ... Unused.
#' @return A `coda::mcmc` object with columns `score1`, `score2`, `exp1` and
#'   `exp2`.
#' @example inst/examples/fit.R
#' @examplesIf requireNamespace("coda", quietly = TRUE)
#' chain <- coda::as.mcmc(fit)
#' coda::effectiveSize(chain)
#' @exportS3Method coda::as.mcmc
as.mcmc.orvanel_sample <- function(x, burn_in = FALSE, ...) {
  check_sample(x)
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop("the coda package is needed for as.mcmc(); install it first", call. = FALSE)
  }
  check_flag(burn_in, "burn_in")
  keep <- burn_in | x$traces$iteration > x$settings$burn_in
  traces <- as.matrix(x$traces[keep, c("score1", "score2", "exp1", "exp2")])
  rownames(traces) <- NULL
  coda::mcmc(traces, start = x$traces$iteration[keep][1L])
}

check_sample <- function(x) {
  if (!inherits(x, "orvanel_sample")) {
    stop_arg("x", "must be a result of sample_networks(), not ", describe(x))
  }
}

layer_element <- function(layer) {
  if (!is.numeric(layer) || length(layer) != 1L || !layer %in% 1:2) {
    stop_arg("layer", "must be 1 or 2")
  }
  paste0("freq", layer)
}
