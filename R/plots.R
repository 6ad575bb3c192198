#' Plot the score traces or the edge probabilities
#'
#' `type = "traces"` (the default) draws the summed score of each layer per
#' iteration, one panel per layer, every chain in its own colour, with the
#' end of the burn-in marked by a dashed line. Chains that agree overlap;
#' a chain whose trace stays apart has not reached the others' region.
#'
#' `type = "edges"` draws a heatmap of the pooled edge probabilities of each
#' layer, children as rows (top to bottom in node order) and parents as
#' columns, from white (never held) to dark blue (held throughout). A large
#' layer shows only its `max_nodes` top nodes: those with the largest edge
#' probability as a child or as a parent, the same nodes as rows and
#' columns. Only those cells are taken from the sparse probabilities.
#'
#' @param x A result of [sample_networks()].
#' @param type `"traces"` or `"edges"`.
#' @param layer `1`, `2` or `c(1, 2)`: the layers to draw, one panel each.
#' @param max_nodes For `type = "edges"`, the largest number of nodes shown
#'   per layer.
#' @param ... Further graphical arguments passed to [graphics::plot()]
#'   (traces) or [graphics::image()] (edges); `main`, `xlab` and `ylab`
#'   replace the defaults (`main` may give one title per layer).
#' @return `x`, invisibly.
#' @example inst/examples/fit.R
#' @examples
#' plot(fit)
#' plot(fit, type = "edges")
#' plot(fit, type = "edges", layer = 2, main = "Layer 2")
#' @export
plot.orvanel_sample <- function(x, type = c("traces", "edges"), layer = c(1, 2), max_nodes = 50,
                                ...) {
  check_sample(x)
  if (!is.character(type) || !length(type) || !type[1L] %in% c("traces", "edges")) {
    stop_arg("type", "must be \"traces\" or \"edges\"")
  }
  type <- type[1L]
  layer <- check_layers(layer)
  max_nodes <- check_count(max_nodes, "max_nodes", lower = 1)
  args <- list(...)
  labels <- if (type == "traces") {
    list(main = sprintf("Layer %d", layer), xlab = "iteration", ylab = "summed score")
  } else {
    list(main = sprintf("Layer %d edge probabilities", layer), xlab = "parent", ylab = "child")
  }
  for (what in names(labels)) if (!is.null(args[[what]])) labels[[what]] <- args[[what]]
  labels$main <- rep_len(labels$main, length(layer))
  args$main <- args$xlab <- args$ylab <- NULL
  if (type == "traces") {
    old <- graphics::par(mfrow = c(length(layer), 1), mar = c(4, 4, 2, 1))
    on.exit(graphics::par(old))
    plot_traces(x, layer, labels, args)
  } else {
    old <- graphics::par(mfrow = c(1, length(layer)), mar = graphics::par("mar"))
    on.exit(graphics::par(old))
    plot_edges(x, layer, max_nodes, labels, args)
  }
  invisible(x)
}

plot_traces <- function(x, layers, labels, args) {
  chains <- x$settings$chains
  colours <- grDevices::hcl.colors(max(chains, 2L), "Dark 3")[seq_len(chains)]
  for (p in seq_along(layers)) {
    column <- paste0("score", layers[p])
    range_y <- range(x$traces[[column]], finite = TRUE)
    do.call(graphics::plot, c(list(x = range(x$traces$iteration), y = range_y, type = "n",
                                   xlab = labels$xlab, ylab = labels$ylab,
                                   main = labels$main[p]), args))
    for (k in seq_len(chains)) {
      rows <- x$traces$chain == k
      graphics::lines(x$traces$iteration[rows], x$traces[[column]][rows], col = colours[k])
    }
    graphics::abline(v = x$settings$burn_in + 0.5, lty = 2, col = "grey40")
    if (chains > 1L && p == 1L) {
      graphics::legend("topright", legend = paste("chain", seq_len(chains)), col = colours,
                       lty = 1, bty = "n", cex = 0.8)
    }
  }
}

plot_edges <- function(x, layers, max_nodes, labels, args) {
  for (p in seq_along(layers)) {
    prob <- edge_probabilities(x, layers[p])
    shown <- heatmap_nodes(prob, max_nodes)
    cells <- as.matrix(prob[shown, shown, drop = FALSE])
    k <- length(shown)
    size <- min(0.8, 25 / k)
    # Room for the node names turned along the axes.
    name_lines <- 1 + 0.6 * size * max(nchar(c(rownames(cells), "")))
    graphics::par(mar = c(name_lines + 2, name_lines + 2, 3, 1))
    # image() puts the first row of z at the left and its first column at the
    # bottom: transpose, and reverse the children so the first is on top.
    defaults <- list(x = seq_len(k), y = seq_len(k), z = t(cells[rev(seq_len(k)), , drop = FALSE]),
                     zlim = c(0, 1), col = grDevices::hcl.colors(64, "Blues 3", rev = TRUE),
                     axes = FALSE, xlab = labels$xlab, ylab = labels$ylab, main = labels$main[p])
    do.call(graphics::image, utils::modifyList(defaults, args))
    graphics::axis(1, at = seq_len(k), labels = colnames(cells), las = 2, cex.axis = size,
                   tick = FALSE)
    graphics::axis(2, at = seq_len(k), labels = rev(rownames(cells)), las = 1, cex.axis = size,
                   tick = FALSE)
    graphics::box()
  }
}

# Up to `max_nodes` nodes with the largest edge probability as child or as
# parent (the first in node order among ties), in node order.
heatmap_nodes <- function(prob, max_nodes) {
  n <- nrow(prob)
  if (n <= max_nodes) return(seq_len(n))
  t <- Matrix::summary(prob)
  strength <- numeric(n)
  if (nrow(t)) {
    strength <- pmax(vapply(split(t$x, factor(t$i, seq_len(n))), max_or_zero, numeric(1)),
                     vapply(split(t$x, factor(t$j, seq_len(n))), max_or_zero, numeric(1)))
  }
  sort(order(-strength, seq_len(n))[seq_len(max_nodes)])
}

max_or_zero <- function(v) if (length(v)) max(v) else 0
