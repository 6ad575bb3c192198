#' Plot the score traces
#'
#' Draws the summed score of each layer per iteration, one panel per layer,
#' every chain in its own colour, with the end of the burn-in marked by a
#' dashed line.
#'
#' @param x A result of [sample_networks()].
#' @param ... Further graphical arguments passed to [graphics::plot()];
#'   `main`, `xlab` and `ylab` replace the defaults (`main` may give one title
#'   per layer).
#' @return `x`, invisibly.
#' @example inst/examples/fit.R
#' @examples
#' plot(fit)
#' @export
plot.orvanel_sample <- function(x, ...) {
  check_sample(x)
  args <- list(...)
  main <- if (is.null(args$main)) sprintf("Layer %d", 1:2) else rep_len(args$main, 2L)
  xlab <- if (is.null(args$xlab)) "iteration" else args$xlab
  ylab <- if (is.null(args$ylab)) "summed score" else args$ylab
  args$main <- args$xlab <- args$ylab <- NULL
  chains <- x$settings$chains
  colours <- grDevices::hcl.colors(max(chains, 2L), "Dark 3")[seq_len(chains)]
  old <- graphics::par(mfrow = c(2, 1), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  for (layer in 1:2) {
    column <- paste0("score", layer)
    range_y <- range(x$traces[[column]], finite = TRUE)
    do.call(graphics::plot, c(list(x = range(x$traces$iteration), y = range_y, type = "n",
                                   xlab = xlab, ylab = ylab, main = main[layer]), args))
    for (k in seq_len(chains)) {
      rows <- x$traces$chain == k
      graphics::lines(x$traces$iteration[rows], x$traces[[column]][rows], col = colours[k])
    }
    graphics::abline(v = x$settings$burn_in + 0.5, lty = 2, col = "grey40")
    if (chains > 1L && layer == 1L) {
      graphics::legend("topright", legend = paste("chain", seq_len(chains)), col = colours,
                       lty = 1, bty = "n", cex = 0.8)
    }
  }
  invisible(x)
}
