#' Exact parent-set posterior of one layer, uncoupled
#'
#' With the coupling at 0 the nodes of a layer are independent, and each
#' node's posterior over its parent sets is known exactly, with no chain:
#' \deqn{P(S_j = S) \propto \mathrm{prior}(S)\, \exp(-s(j, S) / 2),}{P(S_j =
#'   S) ~ prior(S) exp(-s(j, S) / 2),}
#' over no parent, every possible single parent and, with scores of parent
#' sets ([bic_scores()] with `max_parents = 2` or `3`), every set of 2 to
#' `max_parents` of the node's candidates. The probability of edge k -> j is
#' the posterior mass of the sets that hold k. This is the model of
#' [sample_networks()] at `coupling = 0` (see "The prior over parents"
#' there) with several parents per node: use it to rank the edges of a
#' layer whose nodes have several regulators, or whose links add nothing
#' (a coupling chosen as 0).
#'
#' Sets of one parent range over every other node with a finite score, less
#' the forbidden ones ([forbid()]); sets of two or more over the node's
#' candidates, which truncates the sum over sets but not the prior: each
#' set of size m weighs \eqn{w_m / \binom{c_j}{m}}{w_m / choose(c_j, m)},
#' \eqn{c_j} counting all of the node's possible parents. [prefer()] adds
#' its log odds once per preferred member; a node with a required parent
#' ([require_parents()]) keeps only the sets that hold it.
#'
#' @param scores Score tables of one layer from [bic_scores()], with or
#'   without parent sets.
#' @param parent_prior As in [sample_networks()]: `"auto"` (the size weights
#'   that maximise the marginal likelihood, by EM over the nodes' sums; nodes
#'   with a required parent or no possible parent are left out of the fit),
#'   `"sizes"` (equal), `"uniform"` (every set alike), or a numeric vector of
#'   weights, one per set size from 0 to `max_parents`.
#' @param max_parents The largest set size: at most what `scores` hold
#'   (`scores$max_parents`, 1 for scores of single parents).
#' @param floor Edge probabilities below it are left out of the sparse result.
#' @return An object of class `orvanel_uncoupled`, a list with `edges` (a
#'   sparse child x parent matrix of edge probabilities, `Matrix::dgCMatrix`),
#'   `sizes` (nodes x set sizes: each node's posterior probability of each
#'   set size), `weights` (the size weights used; `NULL` for `"uniform"`),
#'   `parent_prior` and `floor`. `as.data.frame()` lists the edges from the
#'   most probable.
#' @examples
#' sim <- simulate_layers(n1 = 12, n2 = 4, n_obs = 60, seed = 2)
#' s <- bic_scores(sim$data1, lag = 1, max_parents = 2, candidates = 5)
#' post <- uncoupled_posterior(s)
#' post
#' head(as.data.frame(post))
#' @export
uncoupled_posterior <- function(scores, parent_prior = c("auto", "sizes", "uniform"),
                                max_parents = NULL, floor = 1e-6) {
  check_score_list(scores, "scores")
  held <- if (is.null(scores$max_parents)) 1L else as.integer(scores$max_parents)
  if (is.null(max_parents)) max_parents <- held
  max_parents <- check_count(max_parents, "max_parents", lower = 1, upper = held)
  if (!is.numeric(floor) || length(floor) != 1L || !is.finite(floor) || floor < 0 || floor >= 1) {
    stop_arg("floor", "must be a single number in [0, 1)")
  }
  prior <- check_parent_prior(parent_prior, "gibbs", max_parents)
  t <- sampler_tables(scores, "scores", 1L)
  t$user_forbidden <- stored_forbidden(scores, t$n, "scores$forbidden")
  t$preferred_pairs <- stored_preferred(scores, t$n, "scores$preferred")
  required <- stored_required(scores, t$n, "scores$required")
  t$required_parent <- rep(NA_integer_, t$n)
  t$required_parent[required[, 1L]] <- required[, 2L]
  options <- lapply(seq_len(t$n), node_set_options, t = t, scores = scores,
                    max_parents = max_parents)
  log_l <- t(vapply(options, `[[`, numeric(max_parents + 1L), "log_l"))
  if (prior$kind == "auto") {
    informative <- !vapply(options, `[[`, logical(1), "fixed")
    prior$weights <- fit_size_weights(log_l[informative, , drop = FALSE])$weights
  }
  log_w <- if (is.null(prior$weights)) NULL else log(prior$weights)
  triplets <- lapply(seq_len(t$n), function(j) node_posterior(options[[j]], log_w, floor))
  sizes <- t(vapply(triplets, `[[`, numeric(max_parents + 1L), "sizes"))
  dimnames(sizes) <- list(t$nodes, as.character(seq.int(0L, max_parents)))
  parents <- lapply(triplets, `[[`, "parent")
  edges <- Matrix::sparseMatrix(
    i = rep(seq_len(t$n), lengths(parents)), j = unlist(parents, use.names = FALSE),
    x = unlist(lapply(triplets, `[[`, "probability"), use.names = FALSE),
    dims = c(t$n, t$n), dimnames = list(t$nodes, t$nodes))
  structure(list(edges = edges, sizes = sizes, weights = prior$weights, parent_prior = prior,
                 floor = floor),
            class = "orvanel_uncoupled")
}

# Node j's options, by set size: the members of each set and its relative
# log weight -s(j, S) / 2 (log odds of preferred members added), the log of
# each size's mean weight (log L_j(m), the prior's share left out), and
# whether the node's set is fixed whatever the prior (a required parent
# with nothing to add to it, or no possible parent).
node_set_options <- function(j, t, scores, max_parents) {
  n <- t$n
  row <- t$parent[j, ]
  allowed <- is.finite(row)
  allowed[j] <- FALSE
  forbidden <- t$user_forbidden
  allowed[forbidden[forbidden[, 1L] == j, 2L]] <- FALSE
  possible <- sum(allowed)
  bonus <- numeric(n)
  pref <- t$preferred_pairs
  mine <- pref$child == j
  bonus[pref$parent[mine]] <- pref$log_odds[mine]
  required <- t$required_parent[j]
  size_sets <- list()
  # Size 0 and size 1.
  size_sets[[1L]] <- list(members = matrix(integer(0), 1L, 0L),
                          log_weight = if (is.na(required)) -t$no_parent[[j]] / 2 else -Inf)
  singles <- which(allowed)
  if (!is.na(required)) singles <- intersect(singles, required)
  size_sets[[2L]] <- list(members = matrix(singles, ncol = 1L),
                          log_weight = -row[singles] / 2 + bonus[singles])
  for (m in seq_len(max_parents)[-1L]) {
    size_sets[[m + 1L]] <- candidate_sets(scores, j, m, bonus, required)
  }
  log_l <- vapply(seq_along(size_sets), function(i) {
    m <- i - 1L
    lse(size_sets[[i]]$log_weight) - if (m > 0L) lchoose(possible, m) else 0
  }, numeric(1))
  log_l[!is.finite(log_l)] <- -Inf
  list(sets = size_sets, log_l = log_l, possible = possible,
       fixed = !is.na(required) || possible == 0L)
}

# The node's sets of m candidates that the scores hold, in their colex
# order, with their relative log weights; only those holding `required`
# when given.
candidate_sets <- function(scores, j, m, bonus, required) {
  none <- list(members = matrix(integer(0), 0L, m), log_weight = numeric(0))
  cand <- scores$candidates[, j]
  cand <- cand[!is.na(cand)]
  if (length(cand) < m) return(none)
  count <- choose(length(cand), m)
  set_score <- scores$set_scores[[as.character(m)]][seq_len(count), j]
  positions <- colex_sets(length(cand), m)
  members <- matrix(cand[positions], ncol = m)
  keep <- is.finite(set_score)
  if (!is.na(required)) keep <- keep & rowSums(members == required) > 0
  members <- members[keep, , drop = FALSE]
  list(members = members,
       log_weight = -set_score[keep] / 2 + rowSums(matrix(bonus[members], ncol = m)))
}

# All sets of m of 1..count as rows, in colex order (row i is set i).
colex_sets <- function(count, m) {
  combos <- t(utils::combn(count, m))
  at <- vapply(seq_len(nrow(combos)), function(r) set_index(combos[r, ]), numeric(1))
  combos[order(at), , drop = FALSE]
}

lse <- function(x) {
  if (!length(x)) return(-Inf)
  top <- max(x)
  if (top == -Inf) return(-Inf)
  top + log(sum(exp(x - top)))
}

# Node j's posterior: each size's probability and the sparse (parent,
# probability) pairs at or above `floor`. log_w: the size weights' logs, or
# NULL for the uniform prior (every set alike).
node_posterior <- function(options, log_w, floor) {
  sets <- options$sets
  size_term <- function(i) {
    m <- i - 1L
    if (is.null(log_w)) return(0)
    log_w[i] - if (m > 0L) lchoose(options$possible, m) else 0
  }
  log_sets <- lapply(seq_along(sets), function(i) sets[[i]]$log_weight + size_term(i))
  z <- lse(unlist(log_sets, use.names = FALSE))
  sizes <- vapply(log_sets, function(x) if (length(x)) sum(exp(x - z)) else 0, numeric(1))
  parent <- unlist(lapply(sets[-1L], function(x) as.vector(x$members)), use.names = FALSE)
  p <- unlist(lapply(seq_along(sets)[-1L], function(i) {
    rep(exp(log_sets[[i]] - z), ncol(sets[[i]]$members))
  }), use.names = FALSE)
  mass <- if (length(p)) tapply(p, parent, sum) else numeric(0)
  mass <- mass[mass >= floor & mass > 0]
  list(sizes = sizes, parent = as.integer(names(mass)), probability = unname(mass))
}

#' @export
print.orvanel_uncoupled <- function(x, ...) {
  cat(sprintf("Exact uncoupled parent-set posterior of %d nodes (sets of up to %d parents)\n",
              nrow(x$sizes), ncol(x$sizes) - 1L))
  cat("  prior over parents: ", describe_parent_prior(x$parent_prior), "\n", sep = "")
  cat(sprintf("  mean number of parents per node: %.2f\n",
              mean(x$sizes %*% (seq_len(ncol(x$sizes)) - 1))))
  cat(sprintf("  edges of probability at least 0.5: %d\n", sum(x$edges@x >= 0.5)))
  invisible(x)
}

#' @export
as.data.frame.orvanel_uncoupled <- function(x, row.names = NULL, optional = FALSE, ...) {
  t <- Matrix::summary(x$edges)
  nodes <- rownames(x$edges)
  out <- data.frame(from = nodes[t$j], to = nodes[t$i], probability = t$x,
                    stringsAsFactors = FALSE)
  out <- out[order(-out$probability, t$i, t$j), , drop = FALSE]
  rownames(out) <- NULL
  out
}
