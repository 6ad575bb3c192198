# The exact uncoupled posterior over parent sets against a brute-force
# computation from lm() fits of every model, and its learnt size weights
# against a direct maximisation.

# BIC of node j's model with parents `parents` (and its own lag), from lm().
lm_bic <- function(x, j, parents) {
  y <- x[-1L, j]
  lagged <- x[-nrow(x), c(j, parents), drop = FALSE]
  fit <- stats::lm(y ~ lagged)
  n <- length(y)
  n * log(sum(stats::residuals(fit)^2) / n) + (ncol(lagged) + 1) * log(n)
}

# Every set of up to two parents of node j with its log prior weight and
# log posterior weight: no parent, each allowed parent, each allowed pair.
brute_force <- function(x, j, weights, forbidden = integer(0)) {
  n <- ncol(x)
  allowed <- setdiff(seq_len(n), c(j, forbidden))
  c_j <- length(allowed)
  sets <- c(list(integer(0)), as.list(allowed), lapply(utils::combn(allowed, 2, simplify = FALSE), sort))
  log_w <- vapply(sets, function(S) {
    m <- length(S)
    log(weights[m + 1]) - lchoose(c_j, m) - lm_bic(x, j, S) / 2
  }, numeric(1))
  p <- exp(log_w - max(log_w))
  p <- p / sum(p)
  edge <- numeric(n)
  for (i in seq_along(sets)) edge[sets[[i]]] <- edge[sets[[i]]] + p[i]
  list(edge = edge, sizes = tapply(p, lengths(sets), sum))
}

test_that("the uncoupled posterior over sets is the brute-force one of the same model", {
  sim <- simulate_layers(n1 = 5, n2 = 3, n_obs = 60, seed = 8)
  x <- sim$data1
  s <- suppressWarnings(bic_scores(x, lag = 1, max_parents = 2, candidates = 4))
  s <- suppressWarnings(forbid(s, cbind("A02", "A05")))
  weights <- c(0.5, 0.3, 0.2)
  post <- uncoupled_posterior(s, parent_prior = weights, floor = 0)
  for (j in 1:5) {
    expected <- brute_force(x, j, weights, forbidden = if (j == 2) 5L else integer(0))
    expect_equal(unname(post$edges[j, ]), expected$edge, tolerance = 1e-8, info = j)
    expect_equal(unname(post$sizes[j, ]), unname(as.vector(expected$sizes)), tolerance = 1e-8,
                 info = j)
  }
  # A required parent keeps only the sets that hold it.
  r <- uncoupled_posterior(suppressWarnings(require_parents(s, cbind("A03", "A01"))),
                           parent_prior = weights, floor = 0)
  expect_equal(r$edges["A03", "A01"], 1)
  expect_equal(unname(r$sizes["A03", "0"]), 0)
  expect_gt(unname(r$sizes["A03", "2"]), 0)
})

test_that("auto size weights maximise the marginal likelihood of the sets", {
  sim <- simulate_layers(n1 = 8, n2 = 3, n_obs = 40, seed = 9)
  s <- suppressWarnings(bic_scores(sim$data1, lag = 1, max_parents = 2, candidates = 7))
  post <- uncoupled_posterior(s)
  # The marginal likelihood over the simplex, from the same per-node sums.
  t <- Orvanel:::sampler_tables(s, "s", 1L)
  t$user_forbidden <- Orvanel:::stored_forbidden(s, t$n, "s")
  t$preferred_pairs <- Orvanel:::stored_preferred(s, t$n, "s")
  t$required_parent <- rep(NA_integer_, t$n)
  log_l <- t(vapply(seq_len(t$n), function(j) {
    Orvanel:::node_set_options(j, t, s, 2L)$log_l
  }, numeric(3)))
  objective <- function(v) {
    w <- exp(c(0, v)) / sum(exp(c(0, v)))
    -sum(log(exp(log_l - apply(log_l, 1, max)) %*% w) + apply(log_l, 1, max))
  }
  best <- stats::optim(c(0, 0), objective, method = "BFGS", control = list(reltol = 1e-14))
  expect_lte(objective(log(post$weights[-1] / post$weights[1])), best$value + 1e-6)
  expect_equal(sum(post$weights), 1)
  expect_output(print(post), "set-size weights .* learnt from the data")
  edges <- as.data.frame(post)
  expect_named(edges, c("from", "to", "probability"))
  expect_false(is.unsorted(-edges$probability))
})

test_that("uncoupled_posterior refuses what it cannot use", {
  sim <- simulate_layers(n1 = 4, n2 = 3, n_obs = 40, seed = 1)
  s <- suppressWarnings(bic_scores(sim$data1, lag = 1))
  cases <- list(
    list(args = list(s, max_parents = 2), error = "'max_parents' must be"),
    list(args = list(s, floor = 1), error = "'floor' must be a single number in [0, 1)"),
    list(args = list(s, parent_prior = c(1, 1, 1)), error = "one per set size 0..1")
  )
  for (case in cases) {
    expect_error(do.call(uncoupled_posterior, case$args), case$error, fixed = TRUE)
  }
})
