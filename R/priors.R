#' Prefer parents
#'
#' Makes some (child, parent) pairs more (or, with negative `log_odds`, less)
#' likely a priori: the prior odds of each pair are multiplied by
#' `exp(log_odds)`, which is the pair's score lowered by `2 * log_odds`
#' (scores are on the scale of minus twice a log-likelihood, see
#' [bic_scores()]). The table itself is left as it is (no copy of it is
#' made): the pairs are kept beside it, in `scores$preferred`, as [forbid()]
#' keeps its pairs, and the shift is added wherever a sampler reads the
#' table. Workers in other processes rebuild the table from its data and get
#' the pairs with it.
#'
#' Both methods of [sample_networks()] sample exactly what they would sample
#' from the table with those entries edited by hand: with `"gibbs"` the
#' posterior becomes that of the model with these per-edge priors. The
#' summed scores of the traces include the shifts. Preferring a pair again
#' adds the new log-odds to the old. A preferred pair that is forbidden stays
#' forbidden.
#'
#' @param scores Score tables of one layer, as from [bic_scores()].
#' @param pairs The pairs: a two-column matrix or data frame, one row per
#'   pair, the child in the first column and the parent in the second, each by
#'   node name or index (1..N). A data frame with columns named `child` and
#'   `parent`, or `from` (the parent) and `to` (the child) as bnlearn's
#'   white and black lists have them, is read by those names. Other
#'   column names are read as (child, parent) with a warning, since R's edge
#'   lists put the parent first.
#' @param log_odds One number for every pair, or one per pair: the log of the
#'   factor on the pair's prior odds (finite; positive favours the edge).
#' @return `scores`, with the pairs added to `preferred` (a data frame of
#'   `child`, `parent` (node indices) and `log_odds`, one row per pair,
#'   sorted).
#' @seealso [require_parents()] for parents that must be taken, [forbid()]
#'   for parents that must not.
#' @examples
#' sim <- simulate_layers(n1 = 5, n2 = 4, n_obs = 50, seed = 1)
#' s <- bic_scores(sim$data1, lag = 1)
#' s <- prefer(s, data.frame(from = "A01", to = "A02"), log_odds = 2)
#' s
#' @export
prefer <- function(scores, pairs, log_odds) {
  check_score_list(scores, "scores")
  nodes <- score_nodes(scores, "scores")
  added <- read_pairs(pairs, nodes, "pairs")
  # Twice the log-odds is the score shift, which must stay a finite double.
  if (!is.numeric(log_odds) || !(length(log_odds) %in% c(1L, nrow(added))) ||
      any(!is.finite(2 * log_odds))) {
    stop_arg("log_odds", sprintf("must be one finite number or one per pair (%d)", nrow(added)),
             if (is.numeric(log_odds) && any(is.finite(log_odds) & !is.finite(2 * log_odds))) {
               ", of magnitude below 8e307"
             })
  }
  log_odds <- rep_len(as.double(log_odds), nrow(added))
  refuse_self_pairs(added, nodes, "pairs")
  held <- stored_preferred(scores, length(nodes), "scores$preferred")
  scores$preferred <- preferred_pairs(c(held$child, added[, 1L]), c(held$parent, added[, 2L]),
                                      c(held$log_odds, log_odds))
  scores
}

#' Require parents
#'
#' Makes each child of `pairs` always take the given parent: every other
#' parent of the child and having no parent at all are excluded. As with
#' [forbid()] and [prefer()], the table is not touched; the pairs are kept in
#' `scores$required` and applied wherever the table is read, so known edges
#' cost no copy of the table.
#'
#' A required edge has probability 1 in every result. With
#' `method = "gibbs"` the other nodes are sampled exactly from the model
#' given those edges. `method = "red"` refuses tables with required parents
#' (its layer-wide acceptance test compares the summed scores of states that
#' include "no parent", which a required parent rules out): [forbid()] the
#' other parents there instead, which still leaves "no parent" possible.
#'
#' A child can have only one required parent; requiring the same pair again
#' changes nothing. With parent sets the child keeps the sets that hold it
#' (its other members among its candidates). The required parent must be
#' allowed: another node, with a finite score, not forbidden.
#'
#' @inheritParams prefer
#' @param pairs The (child, parent) pairs, read as by [prefer()] (by name or
#'   index; `child`/`parent` or bnlearn's `from`/`to` column names).
#' @return `scores`, with the pairs added to `required` (an integer matrix
#'   with columns `child` and `parent`, sorted by child).
#' @examples
#' sim <- simulate_layers(n1 = 5, n2 = 4, n_obs = 50, seed = 1)
#' s <- bic_scores(sim$data1, lag = 1)
#' s <- require_parents(s, data.frame(child = "A03", parent = "A01"))
#' s
#' @export
require_parents <- function(scores, pairs) {
  check_score_list(scores, "scores")
  nodes <- score_nodes(scores, "scores")
  n <- length(nodes)
  added <- read_pairs(pairs, nodes, "pairs")
  name <- function(i) sprintf("'%s'", nodes[i])
  refuse_self_pairs(added, nodes, "pairs")
  all <- unique(rbind(stored_required(scores, n, "scores$required"), added))
  twice <- duplicated(all[, 1L])
  if (any(twice)) {
    j <- all[which(twice)[1L], 1L]
    stop_arg("pairs", sprintf("requires two parents of node %s (%s): a node has one parent",
                              name(j), paste(name(all[all[, 1L] == j, 2L]), collapse = " and ")))
  }
  ps <- scores$parent
  value <- ps[added]
  bad <- !is.finite(value)
  if (any(bad)) {
    at <- which(bad)[1L]
    stop_arg("pairs", sprintf("requires parent %s of node %s, whose score is %s: a required parent needs a finite score",
                              name(added[at, 2L]), name(added[at, 1L]), format(value[at])))
  }
  forbidden <- stored_forbidden(scores, n, "scores$forbidden")
  listed <- pair_key(added[, 1L], added[, 2L], n) %in% pair_key(forbidden[, 1L], forbidden[, 2L], n)
  if (any(listed)) {
    at <- which(listed)[1L]
    stop_arg("pairs", sprintf("requires parent %s of node %s, which forbid() forbade",
                              name(added[at, 2L]), name(added[at, 1L])))
  }
  all <- all[order(all[, 1L]), , drop = FALSE]
  scores$required <- all
  scores
}

# (child, parent) pairs from a table as 1-based node indices: columns named
# child/parent or from/to (bnlearn's order: parent first), else the first
# two columns as (child, parent).
read_pairs <- function(pairs, nodes, arg) {
  if (!(is.matrix(pairs) || is.data.frame(pairs))) {
    stop_arg(arg, "must be a two-column matrix or data frame (child, parent), not ",
             describe(pairs))
  }
  columns <- colnames(pairs)
  pairs <- as.data.frame(pairs, stringsAsFactors = FALSE)
  what <- c("column 'child'", "column 'parent'")
  if (all(c("child", "parent") %in% columns)) {
    child <- pairs[["child"]]
    parent <- pairs[["parent"]]
  } else if (all(c("from", "to") %in% columns)) {
    child <- pairs[["to"]]
    parent <- pairs[["from"]]
    what <- c("column 'to'", "column 'from'")
  } else if (ncol(pairs) == 2L) {
    warn_unnamed_order(columns, arg)
    child <- pairs[[1L]]
    parent <- pairs[[2L]]
    what <- c("first column", "second column")
  } else {
    stop_arg(arg, "must have two columns (child, parent), or columns named 'child' and ",
             "'parent' or 'from' and 'to', not ", describe(pairs))
  }
  cbind(child = node_ids(child, nodes, arg, paste(what[1L], "(children)")),
        parent = node_ids(parent, nodes, arg, paste(what[2L], "(parents)")))
}

# Named columns other than child/parent or from/to leave the order to a
# guess: R's edge lists (igraph, bnlearn) put the parent first, these
# functions the child, so a table of (regulator, target) read silently would
# come out reversed. Unnamed tables keep the documented (child, parent) order,
# as do the names as.data.frame() gives an unnamed matrix (V1, V2).
warn_unnamed_order <- function(columns, arg) {
  if (is.null(columns) || all(!nzchar(columns)) || identical(columns, c("V1", "V2"))) {
    return(invisible())
  }
  warning(sprintf(paste0("'%s' has columns '%s' and '%s', read as child = '%s' (first column) ",
                         "and parent = '%s' (second column); name the columns 'child' and ",
                         "'parent', or 'from' (the parent) and 'to' (the child), to say which is which"),
                  arg, columns[1L], columns[2L], columns[1L], columns[2L]), call. = FALSE)
}

# Pairs meant as edges, where a node paired with itself is a mistake.
refuse_self_pairs <- function(pairs, nodes, arg) {
  self <- which(pairs[, 1L] == pairs[, 2L])
  if (length(self)) {
    stop_arg(arg, sprintf("row %d makes node '%s' its own parent", self[1L],
                          nodes[pairs[self[1L], 1L]]))
  }
}

# Preferred pairs in their stored form: one row per pair with the summed
# log-odds, sorted by child and then parent.
preferred_pairs <- function(child = integer(), parent = integer(), log_odds = numeric()) {
  if (!length(child)) {
    return(data.frame(child = integer(), parent = integer(), log_odds = numeric()))
  }
  key <- paste(child, parent)
  first <- !duplicated(key)
  total <- as.vector(tapply(log_odds, factor(key, key[first]), sum))
  out <- data.frame(child = as.integer(child[first]), parent = as.integer(parent[first]),
                    log_odds = total)
  out <- out[order(out$child, out$parent), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The preferred pairs a score list carries, checked against its nodes.
stored_preferred <- function(s, n, arg) {
  p <- s$preferred
  if (is.null(p)) return(preferred_pairs())
  if (!is.data.frame(p) || !all(c("child", "parent", "log_odds") %in% names(p))) {
    stop_arg(arg, "must be a data frame with columns child, parent and log_odds, not ",
             describe(p))
  }
  ids <- c(p$child, p$parent)
  if (!is.numeric(ids) || anyNA(ids) || any(ids != round(ids)) || any(ids < 1 | ids > n) ||
      any(p$child == p$parent)) {
    stop_arg(arg, sprintf("must hold pairs of two different node indices in 1..%d", n))
  }
  if (!is.numeric(p$log_odds) || any(!is.finite(2 * p$log_odds))) {
    stop_arg(arg, "must hold finite log_odds, of magnitude below 8e307")
  }
  p
}

# The required pairs a score list carries: integer matrix (child, parent),
# one row per child.
stored_required <- function(s, n, arg) {
  r <- s$required
  if (is.null(r)) return(cbind(child = integer(), parent = integer()))
  if (!is.matrix(r) || !is.numeric(r) || ncol(r) != 2L || anyNA(r) || any(r != round(r)) ||
      any(r < 1 | r > n) || any(r[, 1L] == r[, 2L]) || anyDuplicated(r[, 1L])) {
    stop_arg(arg, sprintf("must be a two-column matrix of (child, parent) node indices in 1..%d, one row per child",
                          n))
  }
  storage.mode(r) <- "integer"
  r
}

# The pairs a sampler must never use: the forbidden ones and, for every
# child with a required parent, all its other parents.
effective_forbidden <- function(s, n, arg) {
  f <- stored_forbidden(s, n, paste0(arg, "$forbidden"))
  r <- stored_required(s, n, paste0(arg, "$required"))
  if (!nrow(r)) return(f)
  clash <- pair_key(r[, 1L], r[, 2L], n) %in% pair_key(f[, 1L], f[, 2L], n)
  if (any(clash)) {
    nodes <- score_nodes(s, arg)
    at <- which(clash)[1L]
    stop_arg(arg, sprintf("requires parent '%s' of node '%s' and also forbids it",
                          nodes[r[at, 2L]], nodes[r[at, 1L]]))
  }
  # By keys (child - 1) * n + parent - 1: a few required children of a large
  # layer add millions of pairs, which sort far faster as numbers.
  others <- (rep(r[, 1L], each = n) - 1) * n + (seq_len(n) - 1)
  own <- rep(r[, 1L], each = n) == rep(seq_len(n), nrow(r)) |
    rep(r[, 2L], each = n) == rep(seq_len(n), nrow(r))
  keys <- sort(unique(c((as.double(f[, 1L]) - 1) * n + (f[, 2L] - 1), others[!own])))
  cbind(child = as.integer(keys %/% n) + 1L, parent = as.integer(keys %% n) + 1L)
}

# Each listed child's best allowed parent under the preferred shifts, in
# place of the scan's best (the first in node order among ties, as the scan
# takes it).
preferred_best <- function(best, parent, forbidden, preferred) {
  children <- unique(preferred$child)
  listed <- forbidden[, 1L] %in% children
  forbidden_of <- split(forbidden[listed, 2L], factor(forbidden[listed, 1L], children))
  preferred_of <- split(seq_len(nrow(preferred)), factor(preferred$child, children))
  for (c in seq_along(children)) {
    j <- children[c]
    row <- parent[j, ]
    row[j] <- Inf
    row[forbidden_of[[c]]] <- Inf
    mine <- preferred_of[[c]]
    k <- preferred$parent[mine]
    row[k] <- row[k] - 2 * preferred$log_odds[mine]
    best[j] <- if (any(row < Inf)) which.min(row) else NA_integer_
  }
  best
}
