#' Edges of a sampled pair of networks as a table
#'
#' One row per edge of positive probability (see [edge_probabilities()]:
#' with `method = "gibbs"` every pair of probability at least 1e-6, up to a
#' node's 256 most probable parents, with
#' `method = "red"` every pair some chain held in a tallied iteration), in
#' the orientation graph packages use: `from` is the parent, `to` the child.
#' (The matrices of [edge_probabilities()] are child x parent, the transpose
#' of the adjacency matrices of igraph, bnlearn or BiDAG; this table and
#' [as_igraph()] need no such care.)
#'
#' @param x A result of [sample_networks()].
#' @param row.names,optional Unused (part of the generic).
#' @param ... Unused.
#' @param min_probability Keep only edges of at least this probability; `0`
#'   keeps every edge of positive probability (see [edge_ranking()] for the
#'   others).
#' @param layer `1`, `2` or `c(1, 2)`, or the layers' names.
#' @return A data frame with columns `layer` (the layer's number, 1 or 2),
#'   `layer_name` (its name, see `layer_names` in [sample_networks()]; join
#'   on it, or on `layer`, with other tables), `from` (the parent's name),
#'   `to` (the child's name), `probability` (pooled over the chains),
#'   `count` (tallied iterations of all chains in which the child held that
#'   parent) and `sd` (the standard deviation of the edge's probability
#'   across chains; `NA` with one chain), sorted by decreasing probability
#'   (ties by layer, child and parent in node order).
#' @seealso [as_igraph()] for a graph; [top_parents()] and [edge_ranking()],
#'   whose `child` and `parent` columns are `to` and `from` here.
#' @example inst/examples/fit.R
#' @examples
#' edges <- as.data.frame(fit, min_probability = 0.5)
#' head(edges)
#' @export
as.data.frame.orvanel_sample <- function(x, row.names = NULL, optional = FALSE, ...,
                                         min_probability = 0, layer = c(1, 2)) {
  check_sample(x)
  names <- fit_layer_names(x)
  layer <- check_layers(layer, names)
  check_threshold(min_probability, "min_probability")
  chains <- x$settings$chains
  rows <- lapply(layer, function(l) {
    t <- Matrix::summary(edge_mass(x, l))
    t <- t[t$x > 0 & t$x >= min_probability, , drop = FALSE]
    nodes <- x[[paste0("nodes", l)]]
    at <- cbind(t$i, t$j)
    sd <- if (chains > 1L && nrow(t)) chain_sd(x, l, at) else rep(NA_real_, nrow(t))
    data.frame(layer = rep(l, nrow(t)), layer_name = rep(names[l], nrow(t)),
               from = nodes[t$j], to = nodes[t$i], probability = t$x,
               count = as.double(visit_counts(x, l, at)), sd = sd, child_id = t$i,
               parent_id = t$j, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  out <- out[order(-out$probability, out$layer, out$child_id, out$parent_id), , drop = FALSE]
  out$child_id <- out$parent_id <- NULL
  rownames(out) <- NULL
  out
}

# The standard deviation across chains of the edge probabilities of the
# cells `at` (child, parent): one pass over the chains for the mean and one
# for the squared deviations.
chain_sd <- function(x, layer, at) {
  per_chain <- lapply(seq_along(x$chains), function(k) edge_mass(x, layer, k)[at])
  mean <- Reduce(`+`, per_chain) / length(per_chain)
  squares <- Reduce(`+`, lapply(per_chain, function(p) (p - mean)^2))
  sqrt(squares / (length(per_chain) - 1))
}

#' A sampled pair of networks as an igraph graph
#'
#' One directed graph holding the nodes of both layers, with an edge
#' parent -> child for every edge held with at least `min_probability`.
#'
#' Every vertex is named `<layer name>:<node>` (`"1:TP53"`, `"2:TP53"`; with
#' `layer_names = c("gene", "protein")` in [sample_networks()],
#' `"gene:TP53"`), so that the names are unique across the layers and join
#' the same way for every node. Every vertex has the attributes `layer` (the
#' layer's name, a character string) and `node` (its own name).
#' Edges have the attributes `type` (`"edge"`, or `"link"`), `layer` (the
#' layer's name, or `"link"`), `probability`, `count` and `sd`, as in
#' [as.data.frame.orvanel_sample()]. With `links = TRUE` every link pair
#' adds an edge of type `"link"` from its layer-1 node to its layer-2 node
#' (`probability`, `count` and `sd` are `NA` there).
#'
#' Cytoscape reads the graph written as GraphML:
#' `igraph::write_graph(g, "net.graphml", "graphml")`; the attributes keep
#' their types there (`layer` a string, `probability` a number).
#'
#' @param fit A result of [sample_networks()].
#' @param min_probability Smallest edge probability drawn as an edge, in
#'   `[0, 1]`; `0` keeps every edge of positive probability.
#' @param links `TRUE` to add the links between the layers, from
#'   `fit$inputs$links`.
#' @return An `igraph` graph. The igraph package (a suggested package) must be
#'   installed.
#' @example inst/examples/fit.R
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- as_igraph(fit, min_probability = 0.5, links = TRUE)
#'   g
#'   # for Cytoscape:
#'   path <- tempfile(fileext = ".graphml")
#'   igraph::write_graph(g, path, "graphml")
#' }
#' @export
as_igraph <- function(fit, min_probability = 0.5, links = FALSE) {
  check_sample(fit, "fit")
  check_threshold(min_probability, "min_probability")
  check_flag(links, "links")
  need_igraph("as_igraph()")
  names <- fit_layer_names(fit)
  vertices <- graph_vertices(fit)
  edges <- as.data.frame(fit, min_probability = min_probability)
  out <- data.frame(from = vertex_name(names[edges$layer], edges$from),
                    to = vertex_name(names[edges$layer], edges$to),
                    type = rep("edge", nrow(edges)), layer = edges$layer_name,
                    probability = edges$probability, count = edges$count, sd = edges$sd,
                    stringsAsFactors = FALSE)
  if (links) {
    pairs <- links_table(links_of(fit))
    out <- rbind(out, data.frame(from = vertex_name(names[1L], pairs$layer1),
                                 to = vertex_name(names[2L], pairs$layer2),
                                 type = rep("link", nrow(pairs)),
                                 layer = rep("link", nrow(pairs)),
                                 probability = NA_real_, count = NA_real_, sd = NA_real_,
                                 stringsAsFactors = FALSE))
  }
  igraph::graph_from_data_frame(out, directed = TRUE, vertices = vertices)
}

# Layer names hold no ":", so the part before the first ":" is the layer and
# the names are unique across the layers.
vertex_name <- function(layer_name, node) paste0(layer_name, ":", node)

# Both layers' nodes as graph vertices.
graph_vertices <- function(fit) {
  names <- fit_layer_names(fit)
  sizes <- c(length(fit$nodes1), length(fit$nodes2))
  layer <- rep(names, sizes)
  node <- c(fit$nodes1, fit$nodes2)
  data.frame(name = vertex_name(layer, node), layer = layer, node = node,
             stringsAsFactors = FALSE)
}

links_of <- function(fit) {
  links <- fit$inputs$links
  if (is.null(links)) {
    stop_arg("fit", "no longer holds the links it was sampled from (fit$inputs$links)")
  }
  if (is.null(links$nodes1)) links$nodes1 <- fit$nodes1
  if (is.null(links$nodes2)) links$nodes2 <- fit$nodes2
  links
}

need_igraph <- function(what) {
  if (!igraph_installed()) {
    stop(what, " needs the igraph package, which is not installed: install it ",
         "(install.packages(\"igraph\"), or Debian's r-cran-igraph), or use ",
         "as.data.frame() on the result for a table of edges", call. = FALSE)
  }
}

igraph_installed <- function() requireNamespace("igraph", quietly = TRUE)

check_threshold <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0 || x > 1) {
    stop_arg(arg, "must be a single number in [0, 1]")
  }
}

#' Links as a table of pairs
#'
#' The (layer-1 node, layer-2 node) pairs of links made by [make_links()],
#' by name: `make_links(as.data.frame(links), links$nodes1, links$nodes2)`
#' gives the links back.
#'
#' @param x Links from [make_links()].
#' @param row.names,optional,... Unused (part of the generic).
#' @return A data frame with columns `layer1` and `layer2`, one row per link,
#'   sorted by layer-1 node and then layer-2 node (in node order).
#' @examples
#' pairs <- data.frame(gene = c("a", "a", "b"), protein = c("P", "Q", "Q"))
#' links <- make_links(pairs, nodes1 = c("a", "b", "c"), nodes2 = c("P", "Q", "R"))
#' as.data.frame(links)
#' links
#' @export
as.data.frame.orvanel_links <- function(x, row.names = NULL, optional = FALSE, ...) {
  links_table(x)
}

links_table <- function(links) {
  p <- link_pairs(links$links1)
  p <- p[order(p$from), , drop = FALSE]  # node by node, each in its list's order
  data.frame(layer1 = links$nodes1[p$from], layer2 = links$nodes2[p$to],
             stringsAsFactors = FALSE)
}
