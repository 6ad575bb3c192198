#' Links between the two layers
#'
#' Builds the two link lists the sampler walks: for every layer-1 node the
#' layer-2 nodes linked to it, and for every layer-2 node the layer-1 nodes
#' linked to it. Both come from the same set of links.
#'
#' Each distinct pair is one link; a pair given twice is kept once.
#'
#' @param x The links, either
#'   * a two-column matrix or data frame of pairs, one row per link: the
#'     layer-1 node in the first column, the layer-2 node in the second,
#'     each given by index (1..N) or by node name; or
#'   * an N1 x N2 incidence matrix of 0/1 (or `TRUE`/`FALSE`), rows layer-1
#'     nodes, columns layer-2 nodes; its dimnames, when present, must be the
#'     node names.
#' @param nodes1,nodes2 The nodes of each layer: their number, their names, or
#'   the layer's score tables from [bic_scores()] (whose names are used).
#' @param type `"pairs"` or `"incidence"`. By default a data frame, a
#'   character matrix and a two-column matrix are pairs and a logical matrix
#'   or one of N1 x N2 is an incidence matrix; when both readings fit, give
#'   `type`.
#' @param unknown What to do with pairs that name a node not in its layer
#'   (names only; an index outside 1..N is always an error): `"fail"` (the
#'   default) stops with one error that names the unknown names of both
#'   columns, the first few of each and their counts; `"drop"` leaves those
#'   pairs out, with a message giving the counts, and stops when that would
#'   leave no link at all. Link tables from databases usually hold names not
#'   measured in the data: check the counts before dropping. The error and the
#'   message point out unknown names that match a node when case is ignored.
#' @return An object of class `orvanel_links`, a list with `links1` (N1 rows)
#'   and `links2` (N2 rows): integer list matrices whose row `i` holds the ids
#'   of the linked nodes of the other layer in its first columns and their
#'   count in its last column; and `nodes1`, `nodes2`, the node names.
#' @examples
#' pairs <- data.frame(gene = c("a", "a", "b", "c"), protein = c("P", "Q", "Q", "R"))
#' links <- make_links(pairs, nodes1 = c("a", "b", "c"), nodes2 = c("P", "Q", "R"))
#' links$links1
#' links$links2
#'
#' incidence <- matrix(c(1, 0, 0, 1, 1, 0, 0, 0, 1), 3, 3,
#'                     dimnames = list(c("a", "b", "c"), c("P", "Q", "R")))
#' identical(make_links(incidence, c("a", "b", "c"), c("P", "Q", "R")), links)
#'
#' # A link table naming nodes that are not in the data
#' more <- rbind(pairs, data.frame(gene = "x", protein = "P"))
#' make_links(more, c("a", "b", "c"), c("P", "Q", "R"), unknown = "drop")
#' @export
make_links <- function(x, nodes1, nodes2, type = NULL, unknown = c("fail", "drop")) {
  layer1 <- resolve_nodes(nodes1, "nodes1")
  layer2 <- resolve_nodes(nodes2, "nodes2")
  unknown <- check_unknown(unknown)
  type <- links_type(x, type, length(layer1), length(layer2))
  pairs <- if (type == "pairs") {
    pairs_from_table(x, layer1, layer2, unknown)
  } else {
    pairs_from_incidence(x, layer1, layer2)
  }
  pairs <- unique(pairs)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  structure(list(
    links1 = list_matrix(split(pairs[, 2L], factor(pairs[, 1L], seq_along(layer1)))),
    links2 = list_matrix(split(pairs[, 1L], factor(pairs[, 2L], seq_along(layer2)))),
    nodes1 = layer1, nodes2 = layer2
  ), class = "orvanel_links")
}

#' @export
print.orvanel_links <- function(x, ...) {
  n_links <- sum(x$links1[, ncol(x$links1)])
  cat(sprintf("%d links between %d layer-1 and %d layer-2 nodes\n",
              n_links, length(x$nodes1), length(x$nodes2)))
  for (layer in 1:2) {
    m <- x[[paste0("links", layer)]]
    unlinked <- m[, ncol(m)] == 0L
    named <- if (any(unlinked)) sprintf(" (%s)", first_positions(unlinked, x[[paste0("nodes", layer)]])) else ""
    cat(sprintf("  unlinked in layer %d: %d node%s%s\n", layer, sum(unlinked),
                if (sum(unlinked) == 1L) "" else "s", named))
  }
  cat("  as.data.frame() lists the pairs\n")
  invisible(x)
}

# Node names from a count, a name vector or score tables (named as every
# function taking scores names their nodes).
resolve_nodes <- function(nodes, arg) {
  if (inherits(nodes, "orvanel_scores") || (is.list(nodes) && !is.null(nodes$no_parent))) {
    return(score_nodes(nodes))
  }
  if (is.numeric(nodes) && length(nodes) == 1L) {
    n <- check_count(nodes, arg, lower = 1)
    return(paste0("node", seq_len(n)))
  }
  if (is.factor(nodes)) nodes <- as.character(nodes)
  if (!is.character(nodes)) {
    stop_arg(arg, "must be a number of nodes, a vector of node names or score tables, not ",
             describe(nodes))
  }
  if (length(nodes) == 0L) stop_arg(arg, "holds no node names")
  if (anyNA(nodes)) stop_arg(arg, "holds a missing name (NA)")
  if (anyDuplicated(nodes)) stop_arg(arg, "has duplicated name '", nodes[anyDuplicated(nodes)], "'")
  nodes
}

links_type <- function(x, type, n1, n2) {
  if (!is.null(type)) {
    if (!is.character(type) || length(type) != 1L || !type %in% c("pairs", "incidence")) {
      stop_arg("type", "must be \"pairs\" or \"incidence\"")
    }
    return(type)
  }
  if (is.data.frame(x) || is.character(x)) return("pairs")
  if (!is.matrix(x)) {
    stop_arg("x", "must be a two-column table of pairs or an incidence matrix, not ",
             describe(x))
  }
  if (is.logical(x)) return("incidence")
  incidence_shape <- nrow(x) == n1 && ncol(x) == n2
  if (ncol(x) == 2L && incidence_shape) {
    stop_arg("x", "could be a table of pairs or an incidence matrix: give 'type'")
  }
  if (ncol(x) == 2L) "pairs" else "incidence"
}

check_unknown <- function(unknown) {
  if (identical(unknown, c("fail", "drop"))) return("fail")
  if (!is.character(unknown) || length(unknown) != 1L || !unknown %in% c("fail", "drop")) {
    stop_arg("unknown", "must be \"fail\" or \"drop\"")
  }
  unknown
}

# Pairs as an integer matrix of (layer-1 id, layer-2 id). Names not among
# the nodes are reported for both columns at once, or their pairs dropped
# (unless that would drop every pair).
pairs_from_table <- function(x, layer1, layer2, unknown = "fail") {
  if (!(is.data.frame(x) || is.matrix(x)) || ncol(x) != 2L) {
    stop_arg("x", "as a table of pairs must have two columns (layer-1 node, layer-2 node), not ",
             describe(x))
  }
  x <- as.data.frame(x, stringsAsFactors = FALSE)
  what <- c("first column (layer-1 nodes)", "second column (layer-2 nodes)")
  ids <- list(node_ids(x[[1L]], layer1, "x", what[1L], allow_unknown = TRUE),
              node_ids(x[[2L]], layer2, "x", what[2L], allow_unknown = TRUE))
  missing_id <- lapply(ids, is.na)
  if (any(missing_id[[1L]] | missing_id[[2L]])) {
    names_of <- lapply(1:2, function(k) {
      v <- x[[k]]
      unique(as.character(v[missing_id[[k]]]))
    })
    report <- vapply(1:2, function(k) {
      u <- names_of[[k]]
      if (!length(u)) return(NA_character_)
      sprintf("%s: %d unknown (%s)", what[k], length(u), first_positions(rep(TRUE, length(u)), u))
    }, character(1))
    report <- report[!is.na(report)]
    hint <- case_hint(names_of, list(layer1, layer2))
    drop <- missing_id[[1L]] | missing_id[[2L]]
    if (unknown == "fail") {
      stop_arg("x", "names nodes that are not in the layers; ", paste(report, collapse = "; "),
               ".", hint, " Correct the names, or give unknown = \"drop\" to leave those pairs out")
    }
    if (all(drop)) {
      stop_arg("x", sprintf(paste0("names an unknown node in every one of its %d pairs, so ",
                                   "dropping them would leave no link; "), length(drop)),
               paste(report, collapse = "; "), ".", hint, " Correct the names or the node sets")
    }
    message(sprintf("make_links: %d of %d pairs left out, naming %d unknown layer-1 and %d unknown layer-2 nodes.%s",
                    sum(drop), length(drop), length(names_of[[1L]]), length(names_of[[2L]]), hint))
    ids <- lapply(ids, function(v) v[!drop])
  }
  cbind(ids[[1L]], ids[[2L]])
}

# A sentence for unknown names that differ from node names only in case
# (gene symbols in one source, lower case in another), or "" when none does.
case_hint <- function(unknown_names, layers) {
  found <- unlist(Map(function(u, nodes) {
    at <- match(tolower(u), tolower(nodes))
    sprintf("'%s' for '%s'", u[!is.na(at)], nodes[at[!is.na(at)]])
  }, unknown_names, layers))
  if (!length(found)) return("")
  sprintf(" %d of them match a node when case is ignored (%s%s): the names differ in case.",
          length(found), paste(utils::head(found, 3L), collapse = ", "),
          if (length(found) > 3L) sprintf(" and %d more", length(found) - 3L) else "")
}

# Node ids of a column of names or indices; NA for an unknown name when
# `allow_unknown`.
node_ids <- function(v, nodes, arg, what, allow_unknown = FALSE) {
  if (is.factor(v)) v <- as.character(v)
  if (anyNA(v)) stop_arg(arg, sprintf("%s holds a missing value in row %d", what, which(is.na(v))[1L]))
  if (is.character(v)) {
    ids <- match(v, nodes)
    if (anyNA(ids) && !allow_unknown) {
      unknown <- unique(v[is.na(ids)])
      stop_arg(arg, sprintf("%s names unknown node %s", what,
                            first_positions(rep(TRUE, length(unknown)), unknown)))
    }
    return(ids)
  }
  if (!is.numeric(v) || any(v != round(v))) {
    stop_arg(arg, sprintf("%s must hold node names or whole-number indices", what))
  }
  out <- v < 1 | v > length(nodes)
  if (any(out)) {
    stop_arg(arg, sprintf("%s holds index %s in row %d, outside 1..%d", what,
                          format(v[out][1L]), which(out)[1L], length(nodes)))
  }
  as.integer(v)
}

pairs_from_incidence <- function(x, layer1, layer2) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop_arg("x", "as an incidence matrix must be a numeric or logical matrix, not ", describe(x))
  }
  if (nrow(x) != length(layer1) || ncol(x) != length(layer2)) {
    stop_arg("x", sprintf("as an incidence matrix must be %d x %d (layer-1 x layer-2 nodes), not %d x %d",
                          length(layer1), length(layer2), nrow(x), ncol(x)))
  }
  if (anyNA(x)) stop_arg("x", "holds missing values (NA)")
  if (!all(x == 0 | x == 1)) stop_arg("x", "as an incidence matrix must hold only 0 and 1")
  check_dimnames(rownames(x), layer1, "row names")
  check_dimnames(colnames(x), layer2, "column names")
  which(x == 1, arr.ind = TRUE, useNames = FALSE)
}

check_dimnames <- function(given, nodes, what) {
  if (!is.null(given) && !identical(as.character(given), nodes)) {
    stop_arg("x", sprintf("%s do not match the node names (first difference: '%s' for '%s')",
                          what, given[given != nodes][1L], nodes[given != nodes][1L]))
  }
}

# List matrix from a list of id vectors: ids in the first columns, the count in
# the last.
list_matrix <- function(rows) {
  rows <- lapply(rows, as.integer)
  width <- max(c(0L, lengths(rows)))
  m <- matrix(0L, nrow = length(rows), ncol = width + 1L)
  for (r in seq_along(rows)) {
    ids <- rows[[r]]
    if (length(ids)) m[r, seq_along(ids)] <- ids
    m[r, width + 1L] <- length(ids)
  }
  m
}
