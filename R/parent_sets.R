# Chains over parent sets: the largest set size a run samples, each layer's
# sets as the native chain reads them, the prior's shift of each set size,
# and states that hold a set per node (a nodes x max_parents matrix).

# The largest set size the scores of a layer hold (1 without set scores).
held_max_parents <- function(scores) {
  # Scores that are no list are refused by the table checks that follow.
  if (!is.list(scores) || is.null(scores$set_scores) || is.null(scores$max_parents)) 1L else
    as.integer(scores$max_parents)
}

# The run's largest set size: by default what the scores hold (the larger
# of the two layers'); a layer whose scores hold fewer samples what it holds.
resolve_max_parents <- function(max_parents, scores1, scores2, method) {
  held <- max(held_max_parents(scores1), held_max_parents(scores2))
  if (is.null(max_parents)) {
    max_parents <- if (method == "red") 1L else held
  }
  max_parents <- check_count(max_parents, "max_parents", lower = 1, upper = 3)
  if (max_parents > held) {
    stop_arg("max_parents", sprintf(paste0(
      "is %d, but the scores hold sets of at most %d parent%s: compute them with ",
      "bic_scores(max_parents = %d)"), max_parents, held, if (held == 1L) "" else "s",
      max_parents))
  }
  if (method == "red" && max_parents > 1L) {
    stop_arg("max_parents", sprintf(paste0(
      "is %d, but method = \"red\" samples single parents: use max_parents = 1, or ",
      "method = \"gibbs\""), max_parents))
  }
  as.integer(max_parents)
}

# A layer's sets for a run of sets of up to max_parents: list(max_parents,
# candidates, scores) as the native chain reads them, the prior's shift
# added by apply_parent_prior(). NULL for single parents.
sampler_sets <- function(t, max_parents) {
  if (max_parents < 2L) return(NULL)
  s <- t$source
  k <- min(max_parents, held_max_parents(s))
  # A layer of one or two nodes has no sets of two.
  if (k >= 2L && (!NROW(s$candidates) || choose(NROW(s$candidates), 2) < 1)) k <- 1L
  if (k < 2L) {
    return(list(max_parents = max_parents, candidates = matrix(NA_integer_, 1L, t$n),
                scores = NULL, size = 1L))
  }
  scores <- lapply(seq.int(2L, max_parents), function(m) {
    if (m <= k) return(s$set_scores[[as.character(m)]])
    matrix(NA_real_, choose(nrow(s$candidates), m), t$n)
  })
  list(max_parents = max_parents, candidates = s$candidates, scores = scores, size = k,
       required = required_parents(t))
}

# Per node and set size m = 2..K, log of the sum of exp(-s(j, S) / 2) over
# the node's candidates' sets of that size, less the no-parent score's half
# and log choose(c_j, m): the marginal likelihood of each size beside
# size_log_likelihoods()'s sizes 0 and 1. -Inf where the node has no such set.
set_size_log_likelihoods <- function(t, count) {
  sets <- t$sets
  if (is.null(sets)) return(NULL)
  K <- sets$max_parents
  out <- matrix(-Inf, t$n, K - 1L)
  if (sets$size >= 2L) {
    # Sizes 0 and 1 come from parent_log_sums(): no second pass over the table.
    sums <- set_size_log_sums(t$source, threads = 1L, singles = FALSE)
    for (m in seq.int(2L, sets$size)) {
      out[, m - 1L] <- sums[, m + 1L] - sums[, 1L] - lchoose(pmax(count, m), m)
    }
  }
  out[!is.finite(out)] <- -Inf
  out
}

# The shift of each set size's scores that carries the prior over sizes
# into the chain, per node: sets of m parents weigh w_m / choose(c_j, m)
# against w_1 / c_j for one parent, so
#   shift_m = 2 (log(w_1 / c_j) - log(w_m / choose(c_j, m))).
# A (K - 1) x N matrix; 0 where the node has fewer possible parents than m
# (it has no such sets).
set_prior_shift <- function(count, weights) {
  K <- length(weights) - 1L
  out <- vapply(seq.int(2L, K), function(m) {
    ifelse(count >= m, 2 * (log(weights[2L]) - log(pmax(count, 1)) -
                              log(weights[m + 1L]) + lchoose(pmax(count, m), m)), 0)
  }, numeric(length(count)))
  t(matrix(out, ncol = K - 1L))
}

# The native chain's list for a layer's sets, with its start sets (a nodes x
# max_parents matrix, or NULL).
native_sets <- function(sets, start) {
  # A set start comes from a chain of the same run: nodes x max_parents.
  start_sets <- if (is.matrix(start)) {
    storage.mode(start) <- "integer"
    start
  }
  list(sets$max_parents, sets$candidates, sets$scores, sets$shift, start_sets, sets$required)
}

# Per node its required parent, 0 for none; NULL when no node has one.
required_parents <- function(t) {
  r <- stored_required(t$source, t$n, paste0(t$arg, "$required"))
  if (!nrow(r)) return(NULL)
  out <- integer(t$n)
  out[r[, 1L]] <- as.integer(r[, 2L])
  out
}

# The possible parents of each node as the prior counts them: the other
# nodes with a finite score, less the forbidden ones. A required parent
# forbids the node's others to the samplers, not to its prior: its sets of
# several parents weigh w_m / choose(c_j, m) with its count without them.
prior_counts <- function(t, count) {
  r <- stored_required(t$source, t$n, paste0(t$arg, "$required"))
  if (!nrow(r)) return(count)
  f <- stored_forbidden(t$source, t$n, paste0(t$arg, "$forbidden"))
  for (j in unique(r[, 1L])) {
    allowed <- is.finite(t$parent[j, ])
    allowed[j] <- FALSE
    allowed[f[f[, 1L] == j, 2L]] <- FALSE
    count[j] <- sum(allowed)
  }
  count
}

# A start or final state's first parent per node: the single-parent start
# the chain also takes.
first_parents <- function(state) if (is.matrix(state)) state[, 1L] else state

# A state as node names, a matrix of them for sets (rows named by node).
state_names <- function(ids, t) {
  if (is.matrix(ids)) {
    return(matrix(t$nodes[ids], nrow(ids), ncol(ids), dimnames = list(t$nodes, NULL)))
  }
  stats::setNames(t$nodes[ids], t$nodes)
}

# A state given by names back as ids, keeping a set state's matrix.
state_ids <- function(state, t) {
  ids <- match(state, t$nodes)
  if (is.matrix(state)) dim(ids) <- dim(state)
  ids
}

# The mean number of parents per node of a layer: its summed edge
# probabilities over its nodes.
mean_set_size <- function(mass, n) if (n > 0) sum(mass) / n else 0
