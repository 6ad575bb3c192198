#' Edge probabilities of a sampled pair of networks
#'
#' The posterior probability of every edge, pooled over the chains (their
#' mean) or of one chain.
#'
#' With `method = "gibbs"` the probability of parent k for node j is the
#' average, over the tallied iterations, of the exact conditional
#' probability of k given the other layer's state in that iteration (a
#' Rao-Blackwellised estimate). It reaches every possible parent, visited or
#' not, so that pairs no chain visited still rank by how likely they are;
#' probabilities below 1e-6 are left out of the sparse matrix (they read as
#' 0), and each chain keeps at most a node's 256 most probable parents (a
#' node with no strong parent would otherwise keep thousands of tiny ones in
#' a large layer). With `method = "red"`, and for fits saved by Orvanel 0.2.0, they are
#' the shares of tallied iterations in which the node held the parent: visit
#' frequencies (with `"red"` they rank edges but are not posterior
#' probabilities, see [sample_networks()]).
#'
#' @param x A result of [sample_networks()].
#' @param layer `1` or `2`, or a layer's name (see `layer_names` in
#'   [sample_networks()]).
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
  edge_mass(x, layer, chain)
}

# The edge probabilities every result reads: the chains' averaged
# conditionals where each chain has them, else visit shares. `chain`: NULL
# for the mean over the chains.
edge_mass <- function(x, layer, chain = NULL) {
  layer <- layer_number(layer, fit_layer_names(x))
  element <- paste0("freq", layer)
  chains <- if (is.null(chain)) {
    seq_along(x$chains)
  } else {
    check_count(chain, "chain", lower = 1, upper = length(x$chains))
  }
  mass <- paste0("mass", layer)
  if (all(vapply(x$chains[chains], function(ch) !is.null(ch[[mass]]), logical(1)))) {
    return(mean_of_chains(lapply(x$chains[chains], `[[`, mass), chain_tallied(x)[chains]))
  }
  if (is.null(chain)) return(share_of(x[[element]], sum(chain_tallied(x))))
  share_of(x$chains[[chain]][[element]], chain_tallied(x)[chain])
}

# The chains' edge masses pooled: their mean, each chain weighted by its
# tallied iterations when they differ (a run read from its checkpoint
# part-way), so that the pool is what one long chain would give.
mean_of_chains <- function(masses, tallied) {
  if (length(masses) == 1L || all(tallied == tallied[1L])) {
    return(Reduce(`+`, masses) / length(masses))
  }
  if (sum(tallied) == 0) return(masses[[1L]] * 0)
  Reduce(`+`, Map(`*`, masses, tallied)) / sum(tallied)
}

# Tallied iterations (visits) of the cells `at` (a two-column matrix of
# child, parent), of all chains or of one.
visit_counts <- function(x, layer, at, chain = NULL) {
  element <- layer_element(layer)
  counts <- if (is.null(chain)) x[[element]] else x$chains[[chain]][[element]]
  if (!nrow(at)) return(numeric())
  counts[at]
}

# Counts as shares of `tallied` iterations; before any iteration is tallied
# (a run read during its burn-in) the counts are all 0, and so are the shares.
share_of <- function(counts, tallied) if (tallied > 0) counts / tallied else counts

# Tallied iterations of each chain: one number for every chain of a run, one
# per chain in a run read from its checkpoint part-way.
chain_tallied <- function(x) rep_len(as.double(x$n_tallied), length(x$chains))

# "2 chains of 100 iterations" or, for chains of different lengths, "3
# chains of 100, 100 and 40 iterations".
chains_text <- function(chains, n_iter) {
  sprintf("%d chain%s of %s iterations", chains, if (chains == 1L) "" else "s",
          and_list(unique_or_all(n_iter)))
}

unique_or_all <- function(v) if (all(v == v[1L])) v[1L] else v

and_list <- function(v) {
  v <- format(v, scientific = FALSE, trim = TRUE)
  if (length(v) == 1L) return(v)
  paste(paste(v[-length(v)], collapse = ", "), "and", v[length(v)])
}

#' Most probable parents
#'
#' One row per node with a parent of positive probability (see
#' [edge_probabilities()]): its most probable parent (the first in node order
#' among ties), its probability and how often the node held it.
#'
#' @param x A result of [sample_networks()].
#' @param layer `1`, `2`, or `c(1, 2)` for both; or the layers' names.
#' @param min_probability Keep only rows with at least this probability.
#' @param chain `NULL` to pool all chains, or the number of one chain.
#' @return A data frame with columns `layer` (the layer's number), `child`,
#'   `parent`, `count` and `probability`, sorted by decreasing probability. `child` is the edge's
#'   head and `parent` its tail: `to` and `from` in [as.data.frame.orvanel_sample()] of the
#'   result and in [as_igraph()].
#' @example inst/examples/fit.R
#' @examples
#' top_parents(fit, min_probability = 0.5)
#' @export
top_parents <- function(x, layer = c(1, 2), min_probability = 0, chain = NULL) {
  check_sample(x)
  layer <- check_layers(layer, fit_layer_names(x))
  if (!is.numeric(min_probability) || length(min_probability) != 1L ||
      is.na(min_probability)) {
    stop_arg("min_probability", "must be a single number")
  }
  rows <- lapply(layer, function(l) {
    prob <- edge_probabilities(x, l, chain)
    best <- best_entries(prob)
    nodes <- rownames(prob)
    count <- visit_counts(x, l, cbind(best$i, best$j), chain)
    data.frame(layer = rep(as.integer(l), nrow(best)), child = nodes[best$i],
               parent = nodes[best$j], count = count,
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
#' Compares the edges held with probability at least `threshold` against
#' known parents, and measures the whole ranking of [edge_ranking()] by the
#' area under its precision-recall curve.
#'
#' The known parents of a layer come in one of two forms:
#' * **the whole truth**: the true parent (or `NA`, none) of every node, as
#'   [simulate_layers()] gives it. Every found edge is judged: precision is
#'   over all found edges of the layer, recall over all true edges.
#' * **known edges**: a table of a few (child, parent) edges that are known to
#'   be true, and nothing known of the other nodes. Recall is over those
#'   edges; precision is over the found edges *of the children the table
#'   names* (an edge found for another child can be neither right nor wrong).
#'   The ranking is judged the same way: `auprc` ranks the pairs of the named
#'   children only.
#'
#' Either layer may be left out (`NULL`, the default): the result then has one
#' row, for the other layer.
#'
#' `auprc` is the area under the step precision-recall curve of the ranking
#' (the average precision): the mean, over the true edges, of the precision
#' among the pairs ranked up to and including that edge. A true edge that is
#' not in the ranking (a forbidden pair) counts as never found. It is 1 when
#' every true edge ranks above every other pair, and about the share of true
#' edges among the pairs for a random ranking. The per-layer rows rank that
#' layer's pairs; the `both` row ranks the pairs of both layers together, as
#' `edge_ranking(x)` does. With the whole truth of both layers it is computed
#' from the rank of every true edge, without listing the pairs, so it works at
#' any size; a true edge that no chain visited takes one native pass over the
#' score tables (`x$inputs`). With known edges the pairs of the named children
#' are listed, up to 1e7 of them (`auprc` is `NA` beyond). Without the score
#' tables `auprc` is `NA`.
#'
#' @param x A result of [sample_networks()].
#' @param truth1,truth2 The known parents of each layer: the true parent of
#'   every node as a vector of node names (`NA` for a node without a parent;
#'   matched to the nodes by name when the vector has names); or a table of
#'   known edges, read as by [forbid()]: a two-column matrix or data frame of
#'   (child, parent) by name or index, or columns named `child` and `parent`,
#'   or `from` (the parent) and `to` (the child); or `NULL` to leave the layer
#'   out.
#' @param threshold Probability from which an edge counts as found, in
#'   `(0, 1]`.
#' @return A data frame with one row per judged layer and, when both are
#'   judged, one for both: the numbers of true (known), found (of the judged
#'   children) and correctly found edges, `precision` (correct / found),
#'   `recall` (correct / true) and `auprc`. Its `layer` column holds the
#'   layers' names (`"1"` and `"2"` unless `sample_networks()` was given
#'   `layer_names`) and `"both"`.
#' @example inst/examples/fit.R
#' @examples
#' parent_recovery(fit, sim$parents1, sim$parents2)
#' # Two known edges of layer 1, nothing known of layer 2:
#' has <- !is.na(sim$parents1)
#' known <- data.frame(child = names(sim$parents1)[has][1:2], parent = sim$parents1[has][1:2])
#' parent_recovery(fit, known)
#' @export
parent_recovery <- function(x, truth1 = NULL, truth2 = NULL, threshold = 0.5) {
  check_sample(x)
  check_probability(threshold, "threshold")
  given <- list(truth1, truth2)
  judged <- which(!vapply(given, is.null, logical(1)))
  if (!length(judged)) stop_arg("truth1", "and 'truth2' are both NULL: nothing to judge")
  truths <- lapply(1:2, function(l) {
    known_parents(given[[l]], x[[paste0("nodes", l)]], paste0("truth", l))
  })
  counts <- do.call(rbind, lapply(judged, function(l) {
    recovery_counts(edge_probabilities(x, l), truths[[l]], threshold)
  }))
  labels <- fit_layer_names(x)[judged]
  if (length(judged) == 2L) {
    counts <- rbind(counts, colSums(counts))
    labels <- c(labels, "both")
  }
  auprc <- recovery_auprc(x, truths, judged)
  data.frame(layer = labels, true = counts[, 1], found = counts[, 2],
             correct = counts[, 3], precision = counts[, 3] / counts[, 2],
             recall = counts[, 3] / counts[, 1], auprc = auprc)
}

# Known parents of one layer: list(whole, children, edges). `whole` is TRUE
# for the truth of every node; `children` are the judged children, `edges`
# the known (child, parent) edges as an integer matrix of node indices. NULL
# gives no children and no edges.
known_parents <- function(truth, nodes, arg) {
  if (is.null(truth)) {
    return(list(whole = FALSE, children = integer(),
                edges = cbind(child = integer(), parent = integer())))
  }
  if (is.matrix(truth) || is.data.frame(truth)) {
    edges <- read_pairs(truth, nodes, arg)
    refuse_self_pairs(edges, nodes, arg)
    edges <- unique(edges)
    return(list(whole = FALSE, children = sort(unique(edges[, 1L])), edges = edges))
  }
  ids <- truth_ids(truth, nodes, arg)
  has <- which(!is.na(ids))
  list(whole = TRUE, ids = ids, children = seq_along(nodes),
       edges = cbind(child = has, parent = ids[has]))
}

# The true parent ids of every node, NA for none; names matched when given.
truth_ids <- function(truth, nodes, arg) {
  if (length(truth) != length(nodes) || !(is.character(truth) || all(is.na(truth)))) {
    stop_arg(arg, sprintf(paste0("must give the true parent name (or NA) of each of the %d nodes, ",
                                 "or be a table of known (child, parent) edges"),
                          length(nodes)))
  }
  truth <- align_to_nodes(truth, nodes, arg)
  unknown <- !is.na(truth) & !truth %in% nodes
  if (any(unknown)) stop_arg(arg, sprintf("names unknown node '%s'", truth[unknown][1L]))
  match(truth, nodes)
}

# Known, found (among the judged children) and correctly found edges.
recovery_counts <- function(prob, known, threshold) {
  t <- Matrix::summary(prob)
  found <- t$x >= threshold & t$i %in% known$children
  correct <- sum(prob[known$edges] >= threshold)
  c(nrow(known$edges), sum(found), correct)
}

# auprc of the judged layers and, with both judged, of both: from the ranks of
# the true edges in the whole ranking when the whole truth of every judged
# layer is known, else over the listed pairs of the judged children.
recovery_auprc <- function(x, truths, judged) {
  rows <- length(judged) + (length(judged) == 2L)
  if (is.null(x$inputs)) return(rep(NA_real_, rows))
  whole <- vapply(truths[judged], `[[`, logical(1), "whole")
  if (all(whole)) {
    ids <- lapply(1:2, function(l) {
      if (truths[[l]]$whole) truths[[l]]$ids else rep(NA_integer_, length(x[[paste0("nodes", l)]]))
    })
    return(ranking_auprc(x, ids)[if (length(judged) == 2L) 1:3 else judged])
  }
  sizes <- lengths(x[paste0("nodes", judged)])
  pairs <- sum(vapply(judged, function(l) length(truths[[l]]$children), numeric(1)) * sizes)
  if (pairs > ranking_row_limit) return(rep(NA_real_, rows))
  listed <- lapply(judged, function(l) judged_pairs(x, l, truths[[l]]))
  n_true <- vapply(truths[judged], function(k) nrow(k$edges), integer(1))
  ap <- function(p, n_true) {
    p <- take_rows(p, order(-p$probability, -p$gain, p$layer, p$child, p$parent))
    average_precision(which(p$true), n_true)
  }
  out <- mapply(ap, listed, n_true)
  if (length(judged) == 2L) out <- c(out, ap(bind_rows(listed), sum(n_true)))
  out
}

# Every allowed pair of the judged children of a layer, with its probability,
# score gain and whether it is a known edge.
judged_pairs <- function(x, layer, known) {
  t <- ranking_table(x, layer)
  n <- t$n
  child <- rep(known$children, each = n)
  parent <- rep(seq_len(n), times = length(known$children))
  gain <- t$no_parent[child] - t$parent[cbind(child, parent)]
  key <- pair_key(child, parent, n)
  allowed <- child != parent & is.finite(gain) &
    !key %in% pair_key(t$forbidden[, 1L], t$forbidden[, 2L], n)
  key <- key[allowed]
  at <- match(key, pair_key(t$visited$child, t$visited$parent, n))
  probability <- ifelse(is.na(at), 0, t$visited$probability[at])
  list(layer = rep(as.integer(layer), length(key)), child = child[allowed],
       parent = parent[allowed], probability = probability, gain = gain[allowed],
       true = key %in% pair_key(known$edges[, 1L], known$edges[, 2L], n))
}

#' @export
print.orvanel_sample <- function(x, ...) {
  s <- x$settings
  names <- fit_layer_names(x)
  cat(sprintf("Sampled networks of %d nodes in %s and %d in %s\n", length(x$nodes1),
              layer_label(names, 1L), length(x$nodes2), layer_label(names, 2L)))
  cat(observations_line(x), "\n", sep = "")
  cat(sprintf("  %s, %s tallied after a burn-in of %s\n", chains_text(s$chains, s$n_iter),
              and_list(unique_or_all(chain_tallied(x))), format_whole(s$burn_in)))
  if (!is.null(x[["checkpoint"]])) cat("  ", checkpoint_line(x[["checkpoint"]]), "\n", sep = "")
  top <- top_parents(x, min_probability = 0.5)
  coupling <- coupling_line(x)
  if (!is.null(coupling)) cat("  ", coupling, "\n", sep = "")
  if (!is.null(s$parent_prior)) cat("  prior over parents: ", describe_parent_prior(s$parent_prior),
                                    "\n", sep = "")
  cat(sprintf("  edges of probability at least 0.5: %d in %s, %d in %s\n",
              sum(top$layer == 1L), layer_label(names, 1L), sum(top$layer == 2L),
              layer_label(names, 2L)))
  sizes <- vapply(1:2, function(l) mean_set_size(edge_mass(x, l), length(x[[paste0("nodes", l)]])),
                  numeric(1))
  most <- if (is.null(s$max_parents)) 1L else s$max_parents
  cat(sprintf("  mean number of parents per node: %.2f in %s, %.2f in %s (sets of up to %d)\n",
              sizes[1L], layer_label(names, 1L), sizes[2L], layer_label(names, 2L), most))
  if (s$chains > 1L) cat(spread_line(x), "\n", sep = "")
  cat(paste0("  ", verdict_lines(convergence(x), s$chains, names), "\n"), sep = "")
  invisible(x)
}

# The observations behind each layer's scores, as the score tables record
# them; the sampler's own n_obs when they do not.
observations_line <- function(x) {
  names <- fit_layer_names(x)
  n_obs <- vapply(1:2, function(l) {
    recorded <- x$inputs[[paste0("scores", l)]]$n_obs
    if (is.numeric(recorded) && length(recorded) == 1L) as.double(recorded) else NA_real_
  }, numeric(1))
  if (anyNA(n_obs)) {
    return(sprintf("  scores from %s observations (n_obs)", format_whole(x$settings$n_obs)))
  }
  sprintf("  scores from %s observations in %s and %s in %s", format_whole(n_obs[1L]),
          layer_label(names, 1L), format_whole(n_obs[2L]), layer_label(names, 2L))
}

# Chains that agree give every edge nearly the same probability: the
# largest spread across chains says whether the run was long enough.
spread_line <- function(x) {
  names <- fit_layer_names(x)
  spread <- vapply(1:2, function(l) largest_chain_sd(x, l), numeric(1))
  sprintf(paste0("  largest across-chain sd of an edge probability: %s in %s, %s in %s",
                 " (%s)"),
          format(spread[1L], digits = 2), layer_label(names, 1L), format(spread[2L], digits = 2),
          layer_label(names, 2L),
          if (max(spread) <= agreement_sd) sprintf("at most %s: settled", format(agreement_sd))
          else sprintf("above %s: run longer", format(agreement_sd)))
}

# The largest standard deviation across chains of one layer's edge
# probabilities; 0 when no chain visited an edge. From the chains' sums of
# probabilities and of their squares, one pass per chain.
largest_chain_sd <- function(x, layer) {
  chains <- length(x$chains)
  masses <- lapply(seq_len(chains), function(k) edge_mass(x, layer, k))
  if (!any(vapply(masses, function(m) length(m@x) > 0, logical(1)))) return(0)
  squares <- Reduce(`+`, lapply(masses, function(m) m^2))
  mean <- Reduce(`+`, masses) / chains
  variance <- (squares - chains * mean^2) / (chains - 1)
  sqrt(max(0, variance@x))
}

#' Summary of a sampled pair of networks
#'
#' @param object A result of [sample_networks()].
#' @param n Number of most probable edges to show.
#' @param ... Unused.
#' @return An object of class `summary.orvanel_sample`: the settings, the
#'   `n` most probable edges, per layer (`layer`, `layer_name`) the share of
#'   nodes with a parent and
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
    layer_name = fit_layer_names(object),
    nodes = sizes,
    with_parent = c(sum(edge_mass(object, 1)), sum(edge_mass(object, 2))) / sizes,
    mean_score = c(mean(object$traces$score1[tallied]), mean(object$traces$score2[tallied]))
  )
  settings <- object$settings[c("n_iter", "burn_in", "n_obs", "chains")]
  settings$layer_names <- fit_layer_names(object)
  structure(list(settings = settings,
                 n_tallied = object$n_tallied, layers = layer_stats,
                 top = utils::head(top_parents(object), n),
                 convergence = convergence(object)),
            class = "summary.orvanel_sample")
}

#' @export
print.summary.orvanel_sample <- function(x, ...) {
  s <- x$settings
  names <- if (is.null(s$layer_names)) c("1", "2") else s$layer_names
  cat(sprintf("%s, burn-in %s, %s tallied; scores from %s observations\n\n",
              chains_text(s$chains, s$n_iter), format_whole(s$burn_in),
              and_list(unique_or_all(rep_len(x$n_tallied, s$chains))), format_whole(s$n_obs)))
  cat("Layers (share of node-iterations with a parent, mean summed score after burn-in):\n")
  print(x$layers, row.names = FALSE, digits = 4)
  cat("\nMost probable parents:\n")
  if (nrow(x$top) == 0L) {
    cat("  none: no node held a parent in a tallied iteration\n")
  } else {
    print(named_layers(x$top, names), row.names = FALSE, digits = 3)
  }
  cat("\nAgreement of the chains (see ?convergence):\n")
  if (s$chains > 1L) {
    shown <- x$convergence[, c("layer", "psrf", "psrf_upper", "ess", "max_prob_diff",
                               "mean_prob_diff", "top_parent_differs", "committed")]
    print(named_layers(shown, names), row.names = FALSE, digits = 3)
    notes <- x$convergence$note[!is.na(x$convergence$note)]
    layers <- x$convergence$layer[!is.na(x$convergence$note)]
    if (length(notes)) cat(sprintf("  %s PSRF: %s\n", layer_label(names, layers), notes), sep = "")
  } else {
    cat(sprintf("  effective sample size of the summed score: %s in %s, %s in %s\n",
                format(x$convergence$ess[1L], digits = 3), layer_label(names, 1L),
                format(x$convergence$ess[2L], digits = 3), layer_label(names, 2L)))
  }
  cat(paste0("  ", verdict_lines(x$convergence, s$chains, names), "\n"), sep = "")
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

# A table as summary() shows it: its layer numbers replaced by the layers'
# names.
named_layers <- function(table, names) {
  table$layer <- names[table$layer]
  table
}

# Tallied iterations of all chains together, as a double: the product of two
# integers overflows (to NA) past 2^31 - 1 iterations.
pooled_tallied <- function(fit) sum(chain_tallied(fit))

# The names of a fit's two layers. Fits made before layers had names read as
# c("1", "2"), the names every fit gets by default.
fit_layer_names <- function(fit) {
  names <- fit$settings$layer_names
  if (is.null(names)) c("1", "2") else names
}

# How print(), summary() and the plots call a layer: "layer 1", "layer genes".
layer_label <- function(names, layer) paste("layer", names[layer])

# The tallies ("freq1" or "freq2") of one layer given by number or by name.
layer_element <- function(layer, names = c("1", "2")) {
  paste0("freq", layer_number(layer, names))
}

layer_number <- function(layer, names = c("1", "2")) {
  at <- layer_positions(layer, names)
  if (length(at) != 1L || anyNA(at)) {
    stop_arg("layer", "must be 1 or 2, or a layer's name (", name_list(names), ")")
  }
  at
}

# One or both layers given by number or by name, as layer numbers.
check_layers <- function(layer, names = c("1", "2")) {
  at <- layer_positions(layer, names)
  if (length(at) < 1L || length(at) > 2L || anyNA(at) || anyDuplicated(at)) {
    stop_arg("layer", "must be 1, 2 or c(1, 2), or the layers' names (", name_list(names), ")")
  }
  at
}

# Positions of layers given as numbers (1, 2) or as names; NA for the rest.
layer_positions <- function(layer, names) {
  if (is.character(layer)) return(match(layer, names))
  if (!is.numeric(layer)) return(NA_integer_)
  match(layer, 1:2)
}

name_list <- function(names) paste0("\"", names, "\"", collapse = ", ")

check_probability <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0 || x > 1) {
    stop_arg(arg, "must be a single number in (0, 1]")
  }
}

check_layer_names <- function(names) {
  if (!is.character(names) || length(names) != 2L || anyNA(names) || any(names == "") ||
      names[1L] == names[2L]) {
    stop_arg("layer_names", "must be two distinct, non-empty names, such as c(\"gene\", ",
             "\"protein\"), not ", describe(names))
  }
  # The graph's vertex names are "<layer name>:<node>": a layer name without
  # ":" keeps them unique.
  if (any(grepl(":", names, fixed = TRUE))) {
    stop_arg("layer_names", "must not contain \":\", which separates the layer from the ",
             "node in vertex names (\"gene:TP53\"): got ", name_list(names))
  }
  unname(names)
}

# Whole numbers as print() and summary() write them: never in scientific
# notation, which counts past 1e5 would otherwise take.
format_whole <- function(x) format(x, scientific = FALSE, trim = TRUE)
