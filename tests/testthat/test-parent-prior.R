# The set-size prior over parents: its weights learnt from the data, the
# per-node sums they are learnt from, and the choices refused.

test_that("auto weights maximise the marginal likelihood at coupling 0", {
  # Forbidden pairs, an infinite score, a preferred pair and a node with a
  # required parent, each of which changes a node's sum or count.
  set.seed(11)
  n <- 6
  nodes <- paste0("g", seq_len(n))
  ps <- matrix(rnorm(n * n, 2, 3), n, n, dimnames = list(nodes, nodes))
  diag(ps) <- Inf
  ps[2, 5] <- Inf
  s <- list(no_parent = setNames(rnorm(n, 1, 2), nodes), parent = ps, n_obs = 30L)
  s <- forbid(s, cbind(c("g1", "g3"), c("g2", "g4")))
  s <- prefer(s, cbind("g4", "g6"), log_odds = 1.5)
  s <- require_parents(s, cbind("g6", "g1"))

  # Each node's log L(0) and log L(1) straight from the definitions.
  p <- ps
  p["g1", "g2"] <- p["g3", "g4"] <- Inf
  p["g4", "g6"] <- p["g4", "g6"] - 2 * 1.5
  free <- setdiff(nodes, "g6")
  log_l <- t(sapply(free, function(j) {
    allowed <- p[j, is.finite(p[j, ])]
    c(-s$no_parent[[j]] / 2, log(mean(exp(-allowed / 2))))
  }))
  objective <- function(w1) sum(log((1 - w1) * exp(log_l[, 1]) + w1 * exp(log_l[, 2])))
  best <- optimize(objective, c(0, 1), maximum = TRUE, tol = 1e-12)$maximum

  t <- Orvanel:::sampler_tables(s, "s", 1L)
  sums <- Orvanel:::parent_log_sums(t)
  expect_equal(sums$count, c(4, 4, 4, 5, 5, 1))
  got <- Orvanel:::size_log_likelihoods(t, sums)
  expect_equal(unname(got[, 2] - got[, 1]), unname(log_l[, 2] - log_l[, 1]))
  w <- Orvanel:::fit_size_weights(got)$weights
  expect_equal(w, c(1 - best, best), tolerance = 1e-6)

  sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 60, seed = 3)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2, lag = 1)
  links <- make_links(sim$links, s1, s2)
  set.seed(4)
  fit <- sample_networks(s1, s2, links, n_iter = 200, quiet = TRUE, coupling = 1)
  prior <- fit$settings$parent_prior
  expect_identical(prior$kind, "auto")
  expect_equal(sum(prior$weights), 1)
  expect_output(print(fit), "prior over parents: set-size weights [0-9.]+ \\(no parent\\)")
  # A continuation keeps the weights it was sampled under.
  more <- continue_sampling(fit, 50, quiet = TRUE)
  expect_identical(more$settings$parent_prior, prior)
})

test_that("a set size the data never support keeps a tiny weight, and the chains run", {
  # Sizes whose likelihood is nil, or so far below that EM shrinks their
  # weight to nothing while the others still move.
  set.seed(12)
  cases <- list(
    nil = cbind(0, rnorm(50, 3), -Inf),
    far_below = cbind(rnorm(60, 0, 0.1), rnorm(60, 0.2, 0.1), rnorm(60, -40, 1))
  )
  for (name in names(cases)) {
    w <- Orvanel:::fit_size_weights(cases[[name]])$weights
    expect_true(all(w > 0), info = name)
    expect_equal(sum(w), 1, info = name)
    expect_lt(w[3], 1e-100, label = name)
    shift <- Orvanel:::set_prior_shift(c(1, 5, 29), w)
    expect_true(all(is.finite(shift)), info = name)
  }
  # Data with one true parent per node: sets of two win nowhere, and the
  # fitted weight of two parents used to underflow to 0, whose infinite set
  # shifts the chains refused.
  sim <- simulate_layers(n1 = 300, n2 = 300, n_obs = 200, lag = 1, extra_links = 4, seed = 1)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2, lag = 1)
  links <- make_links(sim$links, s1, s2)
  set.seed(1)
  fit <- sample_networks(s1, s2, links, n_iter = 50, chains = 1, coupling = 1, quiet = TRUE,
                         threads = 2)
  w <- fit$settings$parent_prior$weights
  expect_true(all(w > 0))
  expect_lt(w[3], 1e-100)
})

test_that("parent_prior choices that cannot be used are refused", {
  sim <- simulate_layers(n1 = 5, n2 = 4, n_obs = 40, seed = 2)
  # Single parents without the own lag, so that red can run on them too.
  s1 <- bic_scores(sim$data1, lag = 1, own_lag = FALSE, max_parents = 1)
  s2 <- bic_scores(sim$data2, lag = 1, own_lag = FALSE, max_parents = 1)
  links <- make_links(sim$links, s1, s2)
  run <- function(..., n_iter = 20) sample_networks(s1, s2, links, n_iter = n_iter, quiet = TRUE, ...)
  cases <- list(
    list(args = list(parent_prior = "Sizes"), error = "must be \"auto\", \"sizes\""),
    list(args = list(parent_prior = c(1, 0)), error = "2 positive finite numbers"),
    list(args = list(parent_prior = c(1, 1, 1)), error = "one per set size 0..1"),
    list(args = list(parent_prior = "sizes", method = "red"), error = "applies to method = \"gibbs\""),
    list(args = list(parent_prior = c(1, 2), method = "red"), error = "applies to method = \"gibbs\"")
  )
  for (case in cases) {
    expect_error(do.call(run, case$args), case$error, fixed = TRUE,
                 info = paste(deparse(case$args), collapse = ""))
  }
  # red samples under the uniform prior, which "auto" means there.
  set.seed(1)
  red <- suppressWarnings(run(method = "red", coupling = 1))
  expect_identical(red$settings$parent_prior$kind, "uniform")
})

test_that("the parent sums are the same on any number of threads, skips at the row runs' edges", {
  # Rows in runs of 512 per thread: forbidden rows on both sides of the
  # runs' edges, an infinite score, and a node with no possible parent.
  set.seed(12)
  n <- 1100L
  scores <- matrix(rnorm(n * n, 50, 10), n, n)
  no_parent <- rnorm(n, 55, 5)
  scores[700, 3] <- Inf
  scores[5, ] <- Inf
  child <- c(511L, 512L, 513L, 1024L, 1025L, 1L, 2L)
  parent <- c(9L, 9L, 9L, 9L, 40L, 1100L, 1100L)
  skip <- Orvanel:::skip_pattern(child, parent, n)
  sums <- lapply(c(1L, 3L, 8L), function(threads) {
    .Call(Orvanel:::C_parent_log_sums, no_parent, scores, skip$p, skip$i, threads)
  })
  expect_identical(sums[[2]], sums[[1]])
  expect_identical(sums[[3]], sums[[1]])
  allowed <- is.finite(scores)
  diag(allowed) <- FALSE
  allowed[cbind(child, parent)] <- FALSE
  gain <- ifelse(allowed, (no_parent - scores) / 2, -Inf)
  top <- apply(gain, 1, max)
  expect_equal(sums[[1]]$count, rowSums(allowed))
  expect_equal(sums[[1]]$log_sum, ifelse(rowSums(allowed) > 0,
                                         top + log(rowSums(exp(gain - top))), -Inf))
})
