#' Plot the score traces, the edge probabilities or the networks
#'
#' `type = "traces"` (the default) draws the summed score of each layer per
#' iteration, one panel per layer, every chain in its own colour (a legend
#' names them up to 12 chains), with the
#' end of the burn-in marked by a dashed line. Scores are lower for better
#' networks, so a chain that finds better networks goes down. Chains that
#' agree overlap; a chain whose trace stays apart has not reached the
#' others' region.
#'
#' `type = "edges"` draws a heatmap of the pooled edge probabilities of each
#' layer, children as rows and parents as columns, from white (never held)
#' to dark blue (held throughout), with a colour legend. A layer of at most
#' `max_nodes` nodes shows all of them in node order, the same nodes as rows
#' and columns. A larger layer shows the most probable edges: the children of
#' its most probable edges as rows (up to `max_nodes`, the child of the most
#' probable edge on top) and the parents of those children's most probable
#' edges as columns (up to `max_nodes`, in the order their edges come), so
#' that the strongest cells run down the diagonal. Only those cells are taken
#' from the sparse probabilities.
#'
#' `type = "network"` draws both layers side by side, each on its own ring,
#' with an arrow parent -> child for every edge held with at least
#' `min_probability`, coloured by its probability (legend on the right), and
#' the links between the layers as light grey lines. Each ring's nodes are
#' ordered along the edges (a depth-first walk), so that most edges join
#' neighbours; a layer of more than 100 nodes is drawn as trees radiating
#' from its inner ring instead. Node names are written around the outside of
#' each ring, past the dots: every name for layers of up to 100 nodes (level
#' up to 30, else turned along the radius); for larger layers the names of
#' the 100 nodes with the most edges drawn, spread evenly around the ring
#' and joined to their nodes (ringed) by dotted lines in the layer's colour.
#' `vertex.label` (one name per vertex, both layers' in order),
#' `vertex.label.cex`, `vertex.label.color`, `vertex.label.family` and
#' `vertex.label.font` apply to these names. Each ring is titled with its
#' layer's name. It draws through the igraph package (a suggested package)
#' and stops with a message saying so when igraph is not installed;
#' [as_igraph()] gives the graph itself.
#'
#' @param x A result of [sample_networks()].
#' @param type `"traces"`, `"edges"` or `"network"`.
#' @param layer `1`, `2` or `c(1, 2)`, or the layers' names: the layers to
#'   draw (one panel or ring each), titled by their names.
#' @param max_nodes For `type = "edges"`, the largest number of rows and of
#'   columns shown per layer.
#' @param min_probability For `type = "network"`, the smallest probability of
#'   an edge drawn, in `[0, 1]`.
#' @param ... Further graphical arguments passed to [graphics::plot()]
#'   (traces), [graphics::image()] (edges) or igraph's `plot()` (network);
#'   `main`, `xlab` and `ylab` replace the defaults (`main` may give one title
#'   per layer, except for the network, which has one).
#' @return `x`, invisibly.
#' @example inst/examples/fit.R
#' @examples
#' plot(fit)
#' plot(fit, type = "edges")
#' plot(fit, type = "edges", layer = 2, main = "Layer 2")
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   plot(fit, type = "network", min_probability = 0.5)
#' }
#' @export
plot.orvanel_sample <- function(x, type = c("traces", "edges", "network"), layer = c(1, 2),
                                max_nodes = 50, min_probability = 0.5, ...) {
  check_sample(x)
  types <- c("traces", "edges", "network")
  if (!is.character(type) || !length(type) || !type[1L] %in% types) {
    stop_arg("type", "must be \"traces\", \"edges\" or \"network\"")
  }
  type <- type[1L]
  names <- fit_layer_names(x)
  layer <- check_layers(layer, names)
  max_nodes <- check_count(max_nodes, "max_nodes", lower = 1)
  check_threshold(min_probability, "min_probability")
  args <- list(...)
  labels <- switch(type,
    traces = list(main = sprintf("Layer %s", names[layer]), xlab = "iteration",
                  ylab = "summed score (lower is better)"),
    edges = list(main = sprintf("Layer %s edge probabilities", names[layer]), xlab = "parent",
                 ylab = "child"),
    network = list(main = sprintf("Edges with probability >= %s", format(min_probability)),
                   xlab = "", ylab = ""))
  for (what in names(labels)) if (!is.null(args[[what]])) labels[[what]] <- args[[what]]
  labels$main <- rep_len(labels$main, length(layer))
  args$main <- args$xlab <- args$ylab <- NULL
  if (type == "traces") {
    old <- graphics::par(mfrow = c(length(layer), 1), mar = c(4, 4, 2, 1))
    on.exit(graphics::par(old))
    plot_traces(x, layer, labels, args)
  } else if (type == "edges") {
    old <- graphics::par(mfrow = c(1, length(layer)), mar = graphics::par("mar"))
    on.exit(graphics::par(old))
    plot_edges(x, layer, max_nodes, labels, args)
  } else {
    need_igraph("plot(type = \"network\")")
    old <- graphics::par(mar = c(0.5, 0.5, 2.5, 4.5))
    on.exit(graphics::par(old))
    plot_network(x, layer, min_probability, labels, args)
  }
  invisible(x)
}

legend_chains <- 12L

plot_traces <- function(x, layers, labels, args) {
  chains <- x$settings$chains
  colours <- grDevices::hcl.colors(max(chains, 2L), "Dark 3")[seq_len(chains)]
  # Each chain's rows found once: a scan of all rows per chain would take
  # time in the square of the chains.
  rows_of <- split(seq_len(nrow(x$traces)), factor(x$traces$chain, seq_len(chains)))
  for (p in seq_along(layers)) {
    column <- paste0("score", layers[p])
    range_y <- range(x$traces[[column]], finite = TRUE)
    do.call(graphics::plot, c(list(x = range(x$traces$iteration), y = range_y, type = "n",
                                   xlab = labels$xlab, ylab = labels$ylab,
                                   main = labels$main[p]), args))
    for (k in seq_len(chains)) {
      rows <- rows_of[[k]]
      graphics::lines(x$traces$iteration[rows], x$traces[[column]][rows], col = colours[k])
    }
    graphics::abline(v = x$settings$burn_in + 0.5, lty = 2, col = "grey40")
    # A legend of more chains than this would cover the traces.
    if (chains > 1L && chains <= legend_chains && p == 1L) {
      graphics::legend("topright", legend = paste("chain", seq_len(chains)), col = colours,
                       lty = 1, bg = grDevices::adjustcolor("white", 0.8), box.col = NA,
                       cex = 0.8)
    } else if (chains > legend_chains && p == 1L) {
      graphics::legend("topright", legend = sprintf("%s chains, a colour each",
                                                    format_count(chains)),
                       bg = grDevices::adjustcolor("white", 0.8), box.col = NA, cex = 0.8)
    }
  }
}

plot_edges <- function(x, layers, max_nodes, labels, args) {
  for (p in seq_along(layers)) {
    prob <- edge_probabilities(x, layers[p])
    shown <- heatmap_nodes(prob, max_nodes)
    cells <- as.matrix(prob[shown$rows, shown$cols, drop = FALSE])
    k_row <- length(shown$rows)
    k_col <- length(shown$cols)
    size <- min(0.8, 25 / max(k_row, k_col))
    # Room for the node names turned along the axes, and the legend.
    name_lines <- 1 + 0.6 * size * max(nchar(c(rownames(cells), colnames(cells), "")))
    graphics::par(mar = c(name_lines + 2, name_lines + 2, 3, 5))
    palette <- grDevices::hcl.colors(64, "Blues 3", rev = TRUE)
    # image() puts the first row of z at the left and its first column at the
    # bottom: transpose, and reverse the children so the first is on top.
    defaults <- list(x = seq_len(k_col), y = seq_len(k_row),
                     z = t(cells[rev(seq_len(k_row)), , drop = FALSE]),
                     zlim = c(0, 1), col = palette, axes = FALSE, xlab = labels$xlab,
                     ylab = labels$ylab, main = labels$main[p])
    drawn <- utils::modifyList(defaults, args)
    do.call(graphics::image, drawn)
    graphics::axis(1, at = seq_len(k_col), labels = colnames(cells), las = 2, cex.axis = size,
                   tick = FALSE)
    graphics::axis(2, at = seq_len(k_row), labels = rev(rownames(cells)), las = 1,
                   cex.axis = size, tick = FALSE)
    graphics::box()
    colour_bar(drawn$col, drawn$zlim, "probability")
  }
}

# A vertical colour bar in the right margin of the current plot, from zlim[1]
# (bottom) to zlim[2] (top).
colour_bar <- function(colours, zlim, title) {
  usr <- graphics::par("usr")
  per_inch <- diff(usr[1:2]) / graphics::par("pin")[1L]
  x0 <- usr[2L] + 0.15 * per_inch
  x1 <- x0 + 0.18 * per_inch
  height <- diff(usr[3:4])
  y <- usr[3L] + 0.1 * height + 0.8 * height * (0:length(colours)) / length(colours)
  graphics::rect(x0, utils::head(y, -1L), x1, y[-1L], col = colours, border = NA, xpd = NA)
  graphics::rect(x0, y[1L], x1, y[length(y)], border = "grey30", xpd = NA)
  ticks <- pretty(zlim, n = 4)
  ticks <- ticks[ticks >= zlim[1L] & ticks <= zlim[2L]]
  at <- y[1L] + (ticks - zlim[1L]) / diff(zlim) * (y[length(y)] - y[1L])
  graphics::segments(x1, at, x1 + 0.05 * per_inch, at, xpd = NA, col = "grey30")
  graphics::text(x1 + 0.08 * per_inch, at, format(ticks), adj = c(0, 0.5), cex = 0.7, xpd = NA)
  graphics::text((x0 + x1) / 2, y[length(y)] + 0.04 * height, title, adj = c(0.5, 0),
                 cex = 0.7, xpd = NA)
}

# The rows and columns a heatmap shows: every node in node order when the
# layer is small; else the children of the most probable edges (up to
# `max_nodes`, the child of the most probable edge first) and the parents of
# their most probable edges (up to `max_nodes`, in the order of those edges).
heatmap_nodes <- function(prob, max_nodes) {
  n <- nrow(prob)
  if (n <= max_nodes) return(list(rows = seq_len(n), cols = seq_len(n)))
  t <- Matrix::summary(prob)
  t <- t[t$x > 0, , drop = FALSE]
  t <- t[order(-t$x, t$i, t$j), , drop = FALSE]
  rows <- utils::head(unique(t$i), max_nodes)
  # Fill up with nodes in node order when fewer children held a parent.
  rows <- c(rows, utils::head(setdiff(seq_len(n), rows), max_nodes - length(rows)))
  parents <- t$j[t$i %in% rows]
  cols <- utils::head(unique(parents), max_nodes)
  cols <- c(cols, utils::head(setdiff(seq_len(n), cols), max_nodes - length(cols)))
  list(rows = rows, cols = cols)
}

# Both layers, each on a ring (side by side), edges coloured by probability
# over the links in light grey, node names around the outside of each ring.
plot_network <- function(x, layers, min_probability, labels, args) {
  names <- fit_layer_names(x)
  both <- length(layers) == 2L
  g <- as_igraph(x, min_probability, links = both && !is.null(x$inputs$links))
  vertices <- igraph::as_data_frame(g, "vertices")
  g <- igraph::induced_subgraph(g, which(vertices$layer %in% names[layers]))
  vertices <- igraph::as_data_frame(g, "vertices")
  edges <- igraph::as_data_frame(g, "edges")
  vertex_layer <- match(vertices$layer, names)
  centres <- if (both) c(-network_centre, network_centre) else c(0, 0)
  centre_of <- centres[if (both) vertex_layer else rep(1L, nrow(vertices))]
  coords <- matrix(0, nrow(vertices), 2L)
  dot <- numeric(nrow(vertices))
  for (l in layers) {
    mine <- which(vertex_layer == l)
    own <- edges$type == "edge" & edges$layer == names[l]
    from <- match(edges$from[own], vertices$name[mine])
    to <- match(edges$to[own], vertices$name[mine])
    at <- if (length(mine) <= ring_nodes) {
      ring_positions(length(mine), from, to)
    } else {
      radial_positions(length(mine), from, to)
    }
    coords[mine, ] <- cbind(centre_of[mine] + at[, 1L], at[, 2L])
    # A dot about a third of the room each node has on a ring of its layer.
    dot[mine] <- max(0.004, min(0.035, 0.35 * pi / length(mine)))
  }
  palette <- grDevices::hcl.colors(64, "Blues 3", rev = TRUE)
  is_link <- edges$type == "link"
  shade <- palette[pmax(1L, ceiling(edges$probability * length(palette)))]
  # Many links would hide the edges: the more there are, the fainter.
  link_colour <- grDevices::adjustcolor("grey70", alpha.f = min(1, 200 / max(1, sum(is_link))))
  edge_colour <- ifelse(is_link, link_colour, shade)
  # Links first, so that the edges are drawn over them.
  drawn_order <- order(!is_link, edges$probability, na.last = FALSE)
  g <- igraph::graph_from_data_frame(edges[drawn_order, , drop = FALSE], directed = TRUE,
                                     vertices = vertices)
  edge_colour <- edge_colour[drawn_order]
  is_link <- is_link[drawn_order]
  crowded <- max(table(vertex_layer))
  # The names are written here rather than by igraph, which writes them on
  # the dots; the label arguments a user gives apply to them.
  text_args <- args[intersect(names(args), network_label_args)]
  args[network_label_args] <- NULL
  layer_colours <- c("#D55E00", "#009E73")
  defaults <- list(x = g, layout = coords, rescale = FALSE, asp = 1,
                   xlim = if (both) c(-1, 1) * (network_centre + network_reach) else
                     c(-1, 1) * network_reach,
                   ylim = c(-network_reach - 0.12, network_reach),
                   vertex.size = 200 * dot, vertex.color = layer_colours[vertex_layer],
                   vertex.frame.color = NA, vertex.label = NA,
                   edge.color = edge_colour,
                   edge.width = ifelse(is_link, 0.6, if (crowded <= ring_nodes) 1.4 else 0.7),
                   edge.arrow.size = if (crowded <= 40) 0.35 else if (crowded <= ring_nodes) 0.25 else 0.1,
                   edge.arrow.mode = ifelse(is_link, 0, 2), main = labels$main[1L])
  do.call(igraph::plot.igraph, utils::modifyList(defaults, args))
  node_names(vertices, vertex_layer, coords, centre_of, dot, edge_degree(vertices, edges),
             layer_colours, text_args)
  for (l in layers) {
    graphics::text(centres[l], -network_reach - 0.05, layer_label(names, l),
                   col = layer_colours[l], font = 2, xpd = NA)
  }
  colour_bar(palette, c(0, 1), "edge\nprobability")
  if (both && any(is_link)) {
    graphics::legend("bottomright", legend = "link", col = "grey70", lty = 1, bty = "n",
                     cex = 0.7, inset = c(-0.02, 0), xpd = NA)
  }
}

# Each ring has radius 1; its names reach about this far from its centre,
# and the two rings' centres sit this far left and right of the middle.
network_reach <- 1.45
network_centre <- 1.5

# Arguments of igraph's plot() for vertex labels, which plot_network() draws
# itself.
network_label_args <- c("vertex.label", "vertex.label.cex", "vertex.label.color",
                        "vertex.label.family", "vertex.label.font")

# Names around each ring, turned along its radius. A layer of up to
# `label_nodes` nodes has every name, each beside its node; a larger one has
# the names of its `label_nodes` nodes of highest degree, spread evenly
# around the ring in the order of their nodes' angles, each joined to its
# node by a thin line.
node_names <- function(vertices, vertex_layer, coords, centre_of, dot, degree, layer_colours,
                       text_args) {
  text <- if (is.null(text_args$vertex.label)) vertices$node else
    rep_len(as.character(text_args$vertex.label), nrow(vertices))
  colour <- if (is.null(text_args$vertex.label.color)) "grey15" else text_args$vertex.label.color
  colour <- rep_len(colour, nrow(vertices))
  for (l in unique(vertex_layer)) {
    mine <- which(vertex_layer == l)
    crowded <- length(mine) > label_nodes
    mine <- named_nodes(mine, degree)
    mine <- mine[!is.na(text[mine]) & nzchar(text[mine])]
    if (!length(mine)) next
    dx <- coords[mine, 1L] - centre_of[mine]
    dy <- coords[mine, 2L]
    angle <- atan2(dy, dx)
    radius <- sqrt(dx^2 + dy^2)
    # Past the dots, so that no name sits on one.
    at <- 1 + dot[mine[1L]] + 0.025
    if (crowded || any(abs(radius - 1) > 1e-9)) {
      angle <- spread_angles(angle)
      # Leaders in the layer's colour, unlike the grey links; the named nodes
      # ringed, so that each leader's end is seen.
      leader <- grDevices::adjustcolor(layer_colours[l], alpha.f = 0.6)
      graphics::segments(coords[mine, 1L], coords[mine, 2L], centre_of[mine] + cos(angle) * 1.03,
                         sin(angle) * 1.03, col = leader, lwd = 0.6, lty = 3)
      graphics::points(coords[mine, 1L], coords[mine, 2L], pch = 1, cex = 0.6, lwd = 0.8,
                       col = "grey10")
      at <- 1.04
    }
    gap <- 2 * pi / max(length(mine), 12L)
    cex <- text_args$vertex.label.cex
    if (is.null(cex)) cex <- max(0.3, min(0.8, 0.85 * gap / graphics::par("cxy")[2L]))
    # Few names read best level, each outwards from its node; many, turned
    # along their radius so that they do not overlap.
    level <- length(mine) <= level_names
    left <- cos(angle) < 0
    degrees <- if (level) rep(0, length(angle)) else angle * 180 / pi + ifelse(left, 180, 0)
    family <- if (is.null(text_args$vertex.label.family)) "" else text_args$vertex.label.family
    font <- if (is.null(text_args$vertex.label.font)) 1 else text_args$vertex.label.font
    for (i in seq_along(mine)) {
      adj <- if (level) c((1 - cos(angle[i])) / 2, (1 - sin(angle[i])) / 2) else
        c(if (left[i]) 1 else 0, 0.5)
      graphics::text(centre_of[mine[i]] + cos(angle[i]) * at, sin(angle[i]) * at, text[mine[i]],
                     srt = degrees[i], adj = adj, cex = cex, col = colour[mine[i]], xpd = NA,
                     family = family, font = font)
    }
  }
}

# The vertices `mine` of one layer whose names are written: all of them up
# to `label_nodes`, else the `label_nodes` of highest degree (the first in
# node order among ties), in node order.
named_nodes <- function(mine, degree) {
  if (length(mine) <= label_nodes) return(mine)
  sort(mine[order(-degree[mine], mine)[seq_len(label_nodes)]])
}

# Edges (not links) at each vertex, in or out.
edge_degree <- function(vertices, edges) {
  own <- edges$type == "edge"
  tabulate(match(c(edges$from[own], edges$to[own]), vertices$name), nrow(vertices))
}

# Up to this many names of a layer are written level, more along the radii.
level_names <- 30L

# Layers with more nodes than this show the names of this many of them.
label_nodes <- 100L

# Angles spread evenly around the circle in the order of the given ones,
# turned as a whole to sit as near them as it can (the circular mean of
# their offsets), so that every name has the same room.
spread_angles <- function(angle) {
  m <- length(angle)
  ord <- order(angle)
  even <- 2 * pi * (seq_len(m) - 1) / m
  offset <- angle[ord] - even
  turn <- atan2(mean(sin(offset)), mean(cos(offset)))
  out <- numeric(m)
  out[ord] <- even + turn
  out
}

# Layers up to this size are drawn as one ring of nodes, larger ones as
# radial trees.
ring_nodes <- 100L

# Positions of a layer's nodes on the unit circle, in the order of a
# depth-first walk along the edges (either way), started at nodes in node
# order, so that joined nodes sit near each other.
ring_positions <- function(n, from, to) {
  ug <- igraph::make_empty_graph(n, directed = FALSE)
  keep <- !is.na(from) & !is.na(to)
  if (any(keep)) ug <- igraph::add_edges(ug, rbind(from[keep], to[keep]))
  walk <- as.integer(igraph::dfs(ug, root = 1L, unreachable = TRUE)$order)
  walk <- walk[!is.na(walk)]
  position <- integer(n)
  position[walk] <- seq_along(walk)
  angle <- pi / 2 - 2 * pi * (position - 1) / n
  cbind(cos(angle), sin(angle))
}

# Positions of a layer's nodes in the unit disc: a radial drawing of the
# network as trees. Nodes without a parent (and one node of every cycle) sit
# on the inner ring, each child one ring further out than its parent, and
# each tree takes a wedge as wide as its leaves need, so that parents and
# their children stay together.
radial_positions <- function(n, from, to) {
  keep <- !is.na(from) & !is.na(to)
  g <- igraph::make_empty_graph(n + 1L)
  if (any(keep)) g <- igraph::add_edges(g, rbind(from[keep], to[keep]))
  component <- igraph::components(g, "weak")$membership[seq_len(n)]
  roots <- which(igraph::degree(g, mode = "in")[seq_len(n)] == 0)
  circular <- setdiff(unique(component), component[roots])
  roots <- sort(c(roots, match(circular, component)))
  hub <- n + 1L
  g <- igraph::add_edges(g, rbind(hub, roots))
  xy <- igraph::layout_as_tree(g, root = hub, mode = "out", circular = TRUE)
  xy <- xy[seq_len(n), , drop = FALSE] - rep(xy[hub, ], each = n)
  depth <- sqrt(rowSums(xy^2))
  angle <- atan2(xy[, 2L], xy[, 1L])
  deepest <- max(depth)
  radius <- if (deepest <= 1) rep(1, n) else 0.3 + 0.7 * (depth - 1) / (deepest - 1)
  cbind(radius * cos(angle), radius * sin(angle))
}
