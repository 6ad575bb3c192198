# The whole workflow on simulated layers, and the result methods.

strong_fit <- function(lag = 1, seed = 8) {
  sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 150, lag = lag, strength = 0.9,
                         noise = 0.4, seed = seed)
  s1 <- bic_scores(sim$data1, lag = lag, own_lag = FALSE)
  s2 <- bic_scores(sim$data2, lag = lag, own_lag = FALSE)
  links <- make_links(sim$links, s1, s2)
  set.seed(seed)
  # Strong signal: once at the true parents a layer takes no other state, and
  # the sampler says so (a frozen chain); expected here.
  fit <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 1500, burn_in = 300,
                                          quiet = TRUE, method = "red", chains = 1))
  list(sim = sim, fit = fit)
}

test_that("the true parents of a strongly simulated lagged example come out on top", {
  run <- strong_fit()
  sim <- run$sim
  top <- top_parents(run$fit)
  for (layer in 1:2) {
    truth <- sim[[paste0("parents", layer)]]
    rows <- top[top$layer == layer, ]
    has_true <- !is.na(truth)
    expect_setequal(rows$child[rows$probability > 0.5], names(truth)[has_true])
    expect_identical(rows$parent[match(names(truth)[has_true], rows$child)], unname(truth[has_true]))
  }
  rec <- parent_recovery(run$fit, sim$parents1, sim$parents2)
  expect_equal(rec$precision, c(1, 1, 1))
  expect_equal(rec$recall, c(1, 1, 1))
  expect_equal(rec$true, c(sum(!is.na(sim$parents1)), sum(!is.na(sim$parents2)),
                           sum(!is.na(c(sim$parents1, sim$parents2)))))
})

test_that("probabilities, top parents and summaries agree with the tallies", {
  fit <- strong_fit()$fit
  p1 <- edge_probabilities(fit, 1)
  expect_s4_class(p1, "dgCMatrix")
  expect_equal(p1, fit$freq1 / 1200)
  expect_true(all(Matrix::rowSums(p1) <= 1 + 1e-12))
  top <- top_parents(fit, layer = 2)
  expect_named(top, c("layer", "child", "parent", "count", "probability"))
  expect_true(all(top$layer == 2L))
  expect_false(is.unsorted(rev(top$probability)))
  dense2 <- as.matrix(fit$freq2)
  expect_equal(top$count, dense2[cbind(top$child, top$parent)])
  expect_equal(top$count, apply(dense2[top$child, , drop = FALSE], 1, max), ignore_attr = TRUE)
  expect_true(all(top_parents(fit, min_probability = 0.9)$probability >= 0.9))

  sm <- summary(fit, n = 3)
  expect_equal(nrow(sm$top), 3)
  expect_equal(sm$layers$mean_score[1], mean(fit$traces$score1[301:1500]))
  expect_output(print(sm), "1500 iterations, burn-in 300, 1200 tallied")
  expect_output(print(fit), "Sampled networks of 12 nodes in layer 1 and 10 in layer 2")
  expect_error(edge_probabilities(fit, 3), "'layer' must be 1 or 2")
  expect_error(top_parents(list()), "'x' must be a result of sample_networks\\(\\)")
  expect_error(parent_recovery(fit, c("A01", "A02"), NA), "'truth1' must give the true parent")
})

test_that("result functions check their arguments and take what users give", {
  run <- strong_fit()
  fit <- run$fit
  sim <- run$sim
  # A named truth in another order is matched by name.
  shuffled <- rev(sim$parents1)
  expect_identical(parent_recovery(fit, shuffled, sim$parents2),
                   parent_recovery(fit, sim$parents1, sim$parents2))
  renamed <- sim$parents1
  names(renamed)[1] <- "x"
  expect_error(parent_recovery(fit, renamed, sim$parents2),
               "'truth1' has names but none for node 'A01'")
  for (bad in list(NA, 0, 1.5, c(0.5, 0.6), "0.5")) {
    expect_error(parent_recovery(fit, sim$parents1, sim$parents2, threshold = bad),
                 "'threshold' must be a single number in \\(0, 1\\]")
  }
  expect_error(top_parents(fit, layer = c(1, 1)), "'layer' must be 1, 2 or c\\(1, 2\\)")
  expect_error(edge_probabilities(fit, 1, chain = 2), "'chain' must be between 1 and 1")
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_silent(plot(fit, main = "my title", xlab = "step", ylab = "score", col.axis = "grey"))
  grDevices::dev.off()
  # A fit in which no node ever held a parent summarises in words.
  empty <- fit
  empty$freq1 <- empty$freq1 * 0
  empty$freq2 <- empty$freq2 * 0
  expect_output(print(summary(empty)), "none: no node held a parent in a tallied iteration")
})

test_that("the trace plot draws and the traces convert to coda", {
  fit <- strong_fit()$fit
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_identical(plot(fit), fit)
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
  skip_if_not_installed("coda")
  chain <- coda::as.mcmc(fit)
  expect_s3_class(chain, "mcmc")
  expect_equal(dim(chain), c(1200L, 4L))
  expect_equal(coda::niter(chain), 1200)
  expect_equal(start(chain), 301)
  expect_equal(as.numeric(chain[, "score2"]), fit$traces$score2[301:1500])
  expect_equal(nrow(coda::as.mcmc(fit, burn_in = TRUE)), 1500)
})

test_that("simulated layers have the documented structure and keep the caller's generator", {
  set.seed(123)
  before <- .Random.seed
  sim <- simulate_layers(n1 = 8, n2 = 5, n_obs = 40, lag = 0, seed = 1)
  expect_identical(.Random.seed, before)
  expect_identical(simulate_layers(n1 = 8, n2 = 5, n_obs = 40, lag = 0, seed = 1), sim)
  expect_equal(dim(sim$data1), c(40L, 8L))
  expect_equal(colnames(sim$data2), sprintf("B%02d", 1:5))
  # Layer 2 mirrors layer 1 through the counterpart links.
  links <- make_links(sim$links, colnames(sim$data1), colnames(sim$data2))
  expect_true(all(links$links2[, ncol(links$links2)] >= 1))
  expect_true(all(is.na(sim$parents1) | sim$parents1 %in% names(sim$parents1)))
  expect_error(simulate_layers(n1 = 3, n2 = 4), "'n2' must be between 1 and 3")
  expect_error(simulate_layers(noise = 0), "'noise' must be positive")
})
