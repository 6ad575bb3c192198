# Results of long runs and of many chains: counts past the integer range,
# the across-chain figures without a pair per pair of chains, and runs whose
# kept traces could not fit in memory.

small_fit <- function(chains = 2, ...) {
  sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 40, seed = 4, strength = 0.5, noise = 1)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2, lag = 1)
  links <- make_links(sim$links, s1, s2)
  set.seed(5)
  fit <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 400, burn_in = 100,
                                          chains = chains, quiet = TRUE, ...))
  list(fit = fit, s1 = s1, s2 = s2, links = links, sim = sim)
}

# The same fit as if every chain had run `factor` times as long, visiting
# every edge as often relative to its length.
stretched <- function(fit, factor, as_integer = FALSE) {
  for (l in c("freq1", "freq2")) {
    fit[[l]] <- fit[[l]] * factor
    for (k in seq_along(fit$chains)) fit$chains[[k]][[l]] <- fit$chains[[k]][[l]] * factor
  }
  fit$n_tallied <- fit$n_tallied * factor
  if (as_integer) fit$n_tallied <- as.integer(fit$n_tallied)
  fit
}

test_that("probabilities stay the same past 2^31 - 1 tallied iterations", {
  fit <- small_fit()$fit
  results <- function(x) {
    list(p1 = edge_probabilities(x, 1), p2 = edge_probabilities(x, 2, chain = 2),
         edges = as.data.frame(x)[, c("layer", "from", "to", "probability", "sd")],
         top = top_parents(x)[, c("layer", "child", "parent", "probability")],
         ranking = edge_ranking(x)[, c("layer", "child", "parent", "probability")],
         with_parent = summary(x)$layers$with_parent,
         conv = convergence(x)[, c("max_prob_diff", "mean_prob_diff", "top_parent_differs")])
  }
  before <- results(fit)
  # 300 tallied iterations of 2 chains become 3e9 per chain (a double), or
  # 1.5e9 as an older fit stored it (an integer whose product with the
  # number of chains overflows).
  for (case in list(list(factor = 1e7, as_integer = FALSE),
                    list(factor = 5e6, as_integer = TRUE))) {
    long <- stretched(fit, case$factor, case$as_integer)
    after <- expect_no_warning(results(long))
    expect_equal(after, before)
    expect_equal(top_parents(long)$count, top_parents(fit)$count * case$factor)
    shown <- capture.output(print(long))
    expect_match(shown[3], sprintf("2 chains of 400 iterations, %s tallied",
                                   format(300 * case$factor, scientific = FALSE)))
    expect_false(any(grepl("NA", shown)))
  }
})

test_that("the mean difference over all pairs of chains needs no list of the pairs", {
  set.seed(3)
  brute <- function(p) {
    pairs <- utils::combn(ncol(p), 2)
    rowMeans(matrix(apply(pairs, 2, function(q) abs(p[, q[1]] - p[, q[2]])), nrow(p)))
  }
  cases <- list(matrix(runif(5 * 7), 5),                       # several rows and chains
                matrix(c(0.2, 0.9, 0.2, 0.5), 1),               # one row, a tie
                matrix(c(0, 0, 1, 1, 0.5, 0.5), 2),             # two chains agree on a row
                matrix(round(runif(3 * 40), 1), 3))             # many chains, many ties
  for (p in cases) {
    expect_equal(Orvanel:::mean_pair_difference(p), brute(p))
  }
})

test_that("a run whose kept traces cannot fit in memory is refused before it starts", {
  run <- small_fit(chains = 1)
  fit <- run$fit
  # The estimate before the run matches what a run keeps.
  kept <- as.numeric(object.size(fit$traces))
  estimate <- Orvanel:::kept_bytes(c(6, 5), 400, 1, 1, FALSE) / Orvanel:::assembly_factor
  expect_gt(estimate, 0.8 * kept)
  expect_lt(estimate, 1.5 * kept)
  with_states <- small_fit(chains = 1, keep_states = TRUE)$fit
  kept <- kept + as.numeric(object.size(with_states$chains[[1]]$thinned))
  estimate <- Orvanel:::kept_bytes(c(6, 5), 400, 1, 1, TRUE) / Orvanel:::assembly_factor
  expect_gt(estimate, 0.8 * kept)
  expect_lt(estimate, 1.5 * kept)

  old <- options(orvanel.memory_limit = 2e5)
  on.exit(options(old))
  expect_error(sample_networks(run$s1, run$s2, run$links, n_iter = 4000, chains = 2,
                               keep_states = TRUE, quiet = TRUE),
               paste0("'thin' = 1 keeps traces and states of 4,000 iterations of 2 chains: ",
                      "about 3.97 MB, more than the 200 kB this machine can hold \\(option ",
                      "orvanel.memory_limit\\); keep every 40-th iteration with thin = 40 ",
                      "\\(about 99.2 kB\\), or keep_states = FALSE"))
  thinned <- suppressWarnings(sample_networks(run$s1, run$s2, run$links, n_iter = 4000,
                                              chains = 2, thin = 40, keep_states = TRUE,
                                              quiet = TRUE))
  expect_identical(nrow(thinned$traces), 200L)
  # A continuation counts what the fit already keeps: 6,000 more iterations
  # alone would fit.
  expect_error(continue_sampling(thinned, 6000, quiet = TRUE),
               "'thin' = 40 keeps traces and states of 6,000 iterations of 2 chains")
  expect_error(sample_networks(run$s1, run$s2, run$links, n_iter = 10, quiet = TRUE,
                               chains = 1e5),
               "more than the 200 kB this machine can hold .*fewer chains")
})
