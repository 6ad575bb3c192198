# Largest number of rows edge_ranking() returns in one call.
ranking_row_limit <- 1e7

#' Every edge ranked by its probability
#'
#' Ranks every (child, parent) pair of the layers by its pooled edge
#' probability, so that precision-recall curves can be drawn over the whole
#' ranking, never-visited pairs included.
#'
#' Pairs are ordered by decreasing probability (pooled over the chains, see
#' [edge_probabilities()]). Ties, which include every pair whose probability
#' is below 1e-6 or beyond a node's 256 most probable parents (with
#' `method = "gibbs"`) or that no chain ever visited (with
#' `method = "red"`), are broken by the score gain of the parent over no parent (the node's no-parent score minus
#' its score with that parent, from the score tables the fit was sampled from,
#' `fit$inputs`): the larger gain first. Pairs still tied come in the order
#' of layer, child and parent. A node is never its own parent and a forbidden
#' pair (an infinite score, or a pair of the tables' `forbidden` list) is
#' never visited, so neither appears in the ranking.
#'
#' The ranking of all pairs has about N1^2 + N2^2 rows: 8e8 for two layers of
#' 20,000 nodes. At most `1e7` rows are returned in one call: `n = NULL`
#' (the full ranking) is refused when the layers have more ordered pairs of
#' distinct nodes than that (about 2,200 nodes in each of two layers), and
#' `n` may be at most `1e7`. The pairs of positive probability are ranked
#' from the sparse probabilities; the others that `n` reaches into are found
#' by one native pass over each score table, which reads the table in place.
#'
#' @param fit A result of [sample_networks()].
#' @param n Number of top rows to return, or `NULL` for the full ranking (see
#'   Details for the limits).
#' @param layer `1`, `2`, or `c(1, 2)` for one ranking of both layers; or the
#'   layers' names.
#' @return A data frame in ranking order with columns `rank`, `layer` (the
#'   layer's number),
#'   `child`, `parent`, `count` (tallied iterations, all chains), `probability`
#'   and `gain`. The edge runs from `parent` to `child` (`from` and `to` in
#'   graph packages and in [as.data.frame.orvanel_sample()]).
#' @seealso [parent_recovery()] for the area under the precision-recall
#'   curve of this ranking; [best_parents()] for the ranking by score alone.
#' @example inst/examples/fit.R
#' @examples
#' ranking <- edge_ranking(fit)
#' head(ranking)
#' # precision and recall down the ranking of layer 1
#' r1 <- edge_ranking(fit, layer = 1)
#' hit <- r1$parent == sim$parents1[r1$child] & !is.na(sim$parents1[r1$child])
#' recall <- cumsum(hit) / sum(!is.na(sim$parents1))
#' precision <- cumsum(hit) / seq_along(hit)
#' plot(recall, precision, type = "s")
#' @export
edge_ranking <- function(fit, n = NULL, layer = c(1, 2)) {
  check_sample(fit, "fit")
  layer <- check_layers(layer, fit_layer_names(fit))
  sizes <- lengths(fit[paste0("nodes", layer)])
  pairs <- sum(as.double(sizes) * (sizes - 1))
  if (is.null(n)) {
    if (pairs > ranking_row_limit) {
      stop_arg("n", sprintf(paste0("is needed: the full ranking would have up to %s pairs, more ",
                                   "than the %s rows returned at once; ask for the top rows, ",
                                   "e.g. n = 100000"),
                            format_count(pairs), format_count(ranking_row_limit)))
    }
    n <- pairs
  } else {
    n <- check_count(n, "n", lower = 0, upper = ranking_row_limit)
  }
  tables <- lapply(layer, function(l) ranking_table(fit, l))
  visited <- ranked_visited(tables)
  rows <- take_rows(visited, seq_len(min(n, length(visited$gain))))
  if (n > length(visited$gain)) {
    rows <- bind_rows(list(rows, ranked_unvisited(tables, n - length(visited$gain))))
  }
  # Node names of both layers in one vector, layer 2's after layer 1's.
  names_all <- unlist(lapply(tables, `[[`, "nodes"), use.names = FALSE)
  offset <- c(0L, cumsum(vapply(tables, `[[`, integer(1), "n")))[match(rows$layer, layer)]
  data.frame(rank = seq_along(rows$gain), layer = rows$layer,
             child = names_all[offset + rows$child], parent = names_all[offset + rows$parent],
             count = rows$count, probability = rows$probability, gain = rows$gain,
             stringsAsFactors = FALSE)
}

format_count <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

# One layer's tables as the ranking reads them: the no-parent scores and the
# table (doubles, in place), the extra forbidden pairs, the allowed pairs of
# positive probability (`visited`) with their probabilities, visit counts
# and gains, the visit counts of every pair, and the pattern of pairs a
# native pass skips (those of positive probability or forbidden) as 0-based
# compressed columns.
ranking_table <- function(fit, layer) {
  if (is.null(fit$inputs)) {
    stop_arg("fit", "no longer holds the score tables it was sampled from (fit$inputs): ",
             "pairs cannot be ranked by their score gain")
  }
  arg <- sprintf("fit$inputs$scores%d", layer)
  s <- fit$inputs[[paste0("scores", layer)]]
  # A fit read from a checkpoint keeps the recipe of tables built from data.
  if (inherits(s, "orvanel_score_recipe")) s <- rebuild_scores(s, fit$settings$threads)
  nodes <- fit[[paste0("nodes", layer)]]
  n <- length(nodes)
  np <- s$no_parent
  ps <- s$parent
  if (!is.numeric(np) || length(np) != n) {
    stop_arg(paste0(arg, "$no_parent"), sprintf("must hold the scores of the layer's %d nodes", n))
  }
  if (!is.matrix(ps) || !is.numeric(ps) || nrow(ps) != n || ncol(ps) != n) {
    stop_arg(paste0(arg, "$parent"), sprintf("must be a %d x %d numeric matrix", n, n))
  }
  if (!is.double(np)) np <- as.double(np)
  # A converted copy would be as large as the table: ask for doubles instead.
  if (!is.double(ps)) {
    stop_arg(paste0(arg, "$parent"), "must hold doubles, as bic_scores() makes it, not ",
             typeof(ps), "s; convert it with storage.mode(x) <- \"double\"")
  }
  forbidden <- effective_forbidden(s, n, arg)
  mass <- Matrix::summary(edge_mass(fit, layer))
  mass <- mass[mass$x > 0, , drop = FALSE]
  gain <- np[mass$i] - ps[cbind(mass$i, mass$j)]
  allowed <- mass$i != mass$j & is.finite(gain) &
    !pair_key(mass$i, mass$j, n) %in% pair_key(forbidden[, 1L], forbidden[, 2L], n)
  skip <- skip_pattern(c(mass$i, forbidden[, 1L]), c(mass$j, forbidden[, 2L]), n)
  tally <- Matrix::summary(fit[[paste0("freq", layer)]])
  tally <- tally[tally$x > 0, , drop = FALSE]
  visits <- list(key = pair_key(tally$i, tally$j, n), count = tally$x)
  list(layer = as.integer(layer), nodes = nodes, n = n, no_parent = np, parent = ps,
       forbidden = forbidden, skip_p = skip$p, skip_i = skip$i, visits = visits,
       visited = list(layer = rep(as.integer(layer), sum(allowed)), child = mass$i[allowed],
                      parent = mass$j[allowed],
                      count = pair_visits(visits, mass$i[allowed], mass$j[allowed], n),
                      probability = mass$x[allowed], gain = gain[allowed]))
}

# The tallied visits of pairs (child, parent) of a layer of n nodes.
pair_visits <- function(visits, child, parent, n) {
  at <- match(pair_key(child, parent, n), visits$key)
  ifelse(is.na(at), 0, visits$count[at])
}

# Ranked pairs are kept as a list of equally long columns (layer, child,
# parent, count, gain): millions of rows bind and subset far faster that way
# than as data frames.
take_rows <- function(rows, at) lapply(rows, `[`, at)

bind_rows <- function(parts) {
  columns <- names(parts[[1L]])
  stats::setNames(lapply(columns, function(col) unlist(lapply(parts, `[[`, col), use.names = FALSE)),
                  columns)
}

pair_key <- function(child, parent, n) (as.double(child) - 1) * n + parent

# Pairs as compressed sparse columns (parents are columns): column pointers
# and 0-based rows, increasing within each column, duplicates dropped.
skip_pattern <- function(child, parent, n) {
  keys <- sort(unique((as.double(parent) - 1) * n + (child - 1)))
  column <- as.integer(keys %/% n) + 1L
  list(p = c(0L, cumsum(tabulate(column, n))), i = as.integer(keys %% n))
}

ranked_visited <- function(tables) {
  v <- bind_rows(lapply(tables, `[[`, "visited"))
  take_rows(v, order(-v$probability, -v$gain, v$layer, v$child, v$parent))
}

# The `k` first unvisited pairs of the tables, in ranking order. Each table's
# come sorted; a stable sort by gain and layer merges them.
ranked_unvisited <- function(tables, k) {
  parts <- lapply(tables, function(t) {
    keep <- min(k, t$n * (t$n - 1) - length(t$visited$gain))
    r <- .Call(C_rank_unvisited, t$no_parent, t$parent, t$skip_p, t$skip_i, as.double(keep))
    used <- seq_len(r$found)
    list(layer = rep(t$layer, r$found), child = r$child[used], parent = r$parent[used],
         count = pair_visits(t$visits, r$child[used], r$parent[used], t$n),
         probability = numeric(r$found), gain = r$gain[used])
  })
  u <- bind_rows(parts)
  if (length(parts) > 1L) u <- take_rows(u, order(-u$gain, u$layer, method = "radix"))
  take_rows(u, seq_len(min(k, length(u$gain))))
}

# Area under the precision-recall curve of edge_ranking(), per layer and of
# the ranking of both layers, without listing the pairs: the rank of every
# true edge is one plus the number of pairs ranked above it, and the area is
# the average precision sum_i (i / rank_i) / (number of true edges), the
# i-th true edge in ranking order at rank_i. A true edge outside the ranking
# (forbidden) is never found and adds nothing.
ranking_auprc <- function(fit, truth) {
  tables <- lapply(1:2, function(l) ranking_table(fit, l))
  edges <- lapply(1:2, function(l) true_edges(tables[[l]], truth[[l]]))
  n_max <- max(tables[[1]]$n, tables[[2]]$n)
  both <- ranked_visited(tables)
  both_keys <- edge_key(both$layer, both$child, both$parent, n_max)
  # Unvisited true edges of both layers are thresholds for one native pass
  # over each table, which counts the unvisited pairs of that layer ranked
  # above each of them.
  unvisited <- do.call(rbind, lapply(edges, function(e) e[e$ranked & is.na(e$in_layer), ]))
  above <- matrix(0, nrow(unvisited), 2L)
  if (nrow(unvisited)) {
    ord <- order(unvisited$gain, -unvisited$layer, -unvisited$child, -unvisited$parent)
    u <- unvisited[ord, , drop = FALSE]
    for (l in 1:2) {
      t <- tables[[l]]
      above[ord, l] <- .Call(C_count_above, t$no_parent, t$parent, t$skip_p, t$skip_i, l,
                             u$gain, u$layer, u$child, u$parent)
    }
  }
  n_visited <- vapply(tables, function(t) length(t$visited$gain), numeric(1))
  layer_ranks <- both_ranks <- vector("list", 2L)
  for (l in 1:2) {
    e <- edges[[l]][edges[[l]]$ranked, , drop = FALSE]
    seen <- !is.na(e$in_layer)
    rows <- which(unvisited$layer == l)
    layer_ranks[[l]] <- c(e$in_layer[seen], n_visited[l] + 1 + above[rows, l])
    both_ranks[[l]] <- c(match(edge_key(l, e$child[seen], e$parent[seen], n_max), both_keys),
                         sum(n_visited) + 1 + above[rows, 1L] + above[rows, 2L])
  }
  n_true <- vapply(edges, nrow, integer(1))
  c(average_precision(layer_ranks[[1]], n_true[1]),
    average_precision(layer_ranks[[2]], n_true[2]),
    average_precision(unlist(both_ranks), sum(n_true)))
}

edge_key <- function(layer, child, parent, n) {
  ((as.double(layer) - 1) * n + (child - 1)) * n + parent
}

# One layer's true edges: whether each is in the ranking (allowed), its gain
# and, when visited, its rank among the layer's visited pairs.
true_edges <- function(t, truth) {
  has <- which(!is.na(truth))
  child <- has
  parent <- truth[has]
  gain <- t$no_parent[child] - t$parent[cbind(child, parent)]
  ranked <- child != parent & is.finite(gain) &
    !pair_key(child, parent, t$n) %in% pair_key(t$forbidden[, 1L], t$forbidden[, 2L], t$n)
  order_v <- ranked_visited(list(t))
  in_layer <- match(pair_key(child, parent, t$n), pair_key(order_v$child, order_v$parent, t$n))
  data.frame(layer = rep(t$layer, length(has)), child = child, parent = parent, gain = gain,
             ranked = ranked, in_layer = in_layer)
}

average_precision <- function(ranks, n_true) {
  if (n_true == 0L) return(NA_real_)
  sum(seq_along(ranks) / sort(ranks)) / n_true
}
