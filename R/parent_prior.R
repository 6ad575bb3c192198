# The prior over each node's parent set. Each set size k gets a weight w_k
# (the weights sum to 1), shared evenly among the node's sets of that size:
#   prior(S) = w_|S| / choose(c_j, |S|),
# c_j being the node's possible parents (the other nodes with a finite score,
# less the forbidden ones). Under the uniform prior every set weighs the
# same, so "no parent" gets only 1 / (c_j + 1) of the mass and thin data
# look certain; the size weights give it its own share.
#
# With single parents the prior only changes the weight of "no parent"
# against the parents, by the same factor for every parent of a node: the
# samplers read it as a shift of the node's no-parent score,
#   s0_j - 2 log(w_0 c_j / w_1),
# and need nothing else.

parent_prior_kinds <- c("auto", "sizes", "uniform")

# The user's parent_prior as list(kind, weights): weights given as a number
# per set size, or NULL until they are resolved from the tables.
check_parent_prior <- function(parent_prior, method, max_parents = 1L) {
  if (is.character(parent_prior) && length(parent_prior) == length(parent_prior_kinds) &&
      identical(parent_prior, parent_prior_kinds)) {
    parent_prior <- parent_prior_kinds[1L]
  }
  if (is.character(parent_prior)) {
    if (length(parent_prior) != 1L || is.na(parent_prior) ||
        !parent_prior %in% parent_prior_kinds) {
      stop_arg("parent_prior", "must be \"auto\", \"sizes\", \"uniform\" or a numeric vector ",
               "of set-size weights, not ", describe(parent_prior))
    }
    if (method == "red") {
      if (parent_prior == "sizes") {
        stop_arg("parent_prior", "applies to method = \"gibbs\"; method = \"red\" samples ",
                 "under the uniform prior (parent_prior = \"uniform\")")
      }
      return(list(kind = "uniform", weights = NULL))
    }
    weights <- if (parent_prior == "sizes") rep(1 / (max_parents + 1), max_parents + 1L)
    return(list(kind = parent_prior, weights = weights))
  }
  if (!is.numeric(parent_prior) || length(parent_prior) != max_parents + 1L ||
      anyNA(parent_prior) || any(!is.finite(parent_prior)) || any(parent_prior <= 0)) {
    stop_arg("parent_prior", sprintf(paste0(
      "given as weights must be %d positive finite numbers, one per set size 0..%d ",
      "(a size that must never occur is forbid() or require_parents()), not %s"),
      max_parents + 1L, max_parents, describe(parent_prior)))
  }
  if (method == "red") {
    stop_arg("parent_prior", "applies to method = \"gibbs\"; method = \"red\" samples under ",
             "the uniform prior (parent_prior = \"uniform\")")
  }
  list(kind = "given", weights = as.double(parent_prior) / sum(parent_prior))
}

# Both layers' tables with the prior applied (their no-parent shifts), and
# the prior with its weights: "auto" learns them here, at the cost of one
# pass over each table (on `threads` threads), unless a previous run already
# did.
apply_parent_prior <- function(prior, t1, t2, threads = 1L) {
  if (prior$kind == "uniform") return(list(prior = prior, t1 = t1, t2 = t2))
  sums1 <- parent_log_sums(t1, threads)
  sums2 <- parent_log_sums(t2, threads)
  if (is.null(prior$weights)) {
    fitted <- fit_size_weights(rbind(size_log_likelihoods(t1, sums1),
                                     size_log_likelihoods(t2, sums2)))
    prior$weights <- fitted$weights
    prior$em_steps <- fitted$steps
  }
  t1$prior_shift <- prior_shift(sums1$count, prior$weights)
  t2$prior_shift <- prior_shift(sums2$count, prior$weights)
  if (!is.null(t1$sets)) {
    t1$sets$shift <- set_prior_shift(prior_counts(t1, sums1$count), prior$weights)
  }
  if (!is.null(t2$sets)) {
    t2$sets$shift <- set_prior_shift(prior_counts(t2, sums2$count), prior$weights)
  }
  list(prior = prior, t1 = t1, t2 = t2)
}

# Per node (rows) and set size (columns 0 and 1), log of
#   sum over the node's sets S of that size of exp(-s(j, S) / 2) / choose(c_j, |S|),
# up to a constant per node (the no-parent score's half): the marginal
# likelihood of each size at coupling 0. Preferred pairs count with their
# shifted scores. Nodes whose set cannot vary (a required parent, or no
# possible parent) tell nothing about the sizes and are left out.
size_log_likelihoods <- function(t, sums) {
  keep <- sums$count > 0
  keep[t$required] <- FALSE
  cbind(0, sums$log_sum - log(sums$count),
        set_size_log_likelihoods(t, sums$count))[keep, , drop = FALSE]
}

# Each node's number of possible parents and log sum of exp(gain / 2) over
# them (gain: no-parent score less the parent's), -Inf with none; the same
# for any number of `threads`.
parent_log_sums <- function(t, threads = 1L) {
  s <- t$source
  forbidden <- effective_forbidden(s, t$n, t$arg)
  preferred <- stored_preferred(s, t$n, paste0(t$arg, "$preferred"))
  skip <- skip_pattern(c(forbidden[, 1L], preferred$child), c(forbidden[, 2L], preferred$parent),
                       t$n)
  sums <- threaded(.Call(C_parent_log_sums, as.double(t$no_parent), t$parent, skip$p, skip$i,
                         as.integer(threads)))
  if (nrow(preferred)) {
    blocked <- pair_key(forbidden[, 1L], forbidden[, 2L], t$n)
    p <- preferred[!pair_key(preferred$child, preferred$parent, t$n) %in% blocked, ,
                   drop = FALSE]
    score <- t$parent[cbind(p$child, p$parent)] - 2 * p$log_odds
    usable <- is.finite(score)
    p <- p[usable, , drop = FALSE]
    gain <- t$no_parent[p$child] - score[usable]
    for (i in seq_len(nrow(p))) {
      j <- p$child[i]
      sums$log_sum[j] <- lse(c(sums$log_sum[j], gain[i] / 2))
      sums$count[j] <- sums$count[j] + 1
    }
  }
  sums
}

# The size weights that maximise sum over nodes of log sum over sizes k of
# w_k L_j(k), given log L (nodes x sizes): EM on the sizes' shares of each
# node's marginal likelihood, which raises the objective at every step.
fit_size_weights <- function(log_l, tolerance = 1e-10, max_steps = 10000L) {
  sizes <- ncol(log_l)
  w <- rep(1 / sizes, sizes)
  if (!nrow(log_l)) return(list(weights = w, steps = 0L))
  top <- apply(log_l, 1L, max)
  l <- exp(log_l - top)
  for (step in seq_len(max_steps)) {
    joint <- l * rep(w, each = nrow(l))
    share <- joint / rowSums(joint)
    updated <- colMeans(share)
    converged <- max(abs(updated - w)) < tolerance
    w <- updated
    if (converged) break
  }
  list(weights = pmax(w, smallest_size_weight), steps = step)
}

# A size the data never support has its weight shrink at every EM step, down
# to 0 once it underflows: its score shift, a log of the weight, would be
# infinite. It keeps this weight instead, under which that size still never
# wins (its shift is about 1,400).
smallest_size_weight <- 1e-300

# The no-parent score shift that carries the prior into the samplers, per
# node of `count` possible parents: 2 log(w_1 / (w_0 c_j)); 0 where the node
# has none.
prior_shift <- function(count, weights) {
  ifelse(count > 0, 2 * (log(weights[2L]) - log(weights[1L]) - log(pmax(count, 1))), 0)
}

# "set-size weights 0.71 (no parent), 0.29 (one parent), learnt from the data"
describe_parent_prior <- function(prior) {
  if (is.null(prior) || prior$kind == "uniform") return("uniform over each node's parents")
  w <- prior$weights
  size_names <- c("no parent", "one parent", "two parents", "three parents")
  shown <- paste(sprintf("%.3g (%s)", w, size_names[seq_along(w)]), collapse = ", ")
  how <- switch(prior$kind, auto = "learnt from the data", sizes = "equal",
                given = "given")
  sprintf("set-size weights %s, %s", shown, how)
}
