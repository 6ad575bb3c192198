# A fit saved with saveRDS() works in a new R session from the first call:
# the sparse tallies are Matrix objects, whose methods must come with the
# package, not with whatever the session happened to load before.

test_that("a fit read back in a fresh R process prints, summarises and continues", {
  sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 40, seed = 8)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2, lag = 1)
  set.seed(9)
  fit <- suppressWarnings(sample_networks(s1, s2, make_links(sim$links, s1, s2), n_iter = 300,
                                          chains = 2, quiet = TRUE))
  path <- tempfile(fileext = ".rds")
  answer <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(path, answer, script)))
  saveRDS(fit, path)
  here <- list(print = capture.output(print(fit)), summary = capture.output(summary(fit)),
               top = top_parents(fit), prob = edge_probabilities(fit, layer = 2),
               more = suppressWarnings(continue_sampling(fit, 100, quiet = TRUE))$freq1)

  # A plain Rscript, as the other process tests use: a process library such
  # as callr would take over this session's child-process handling, which
  # the forked workers of other tests rely on.
  writeLines(c(
    "library(Orvanel)",
    sprintf("fit <- readRDS('%s')", path),
    "saveRDS(list(print = utils::capture.output(print(fit)),",
    "             summary = utils::capture.output(summary(fit)),",
    "             top = top_parents(fit), prob = edge_probabilities(fit, layer = 2),",
    "             more = suppressWarnings(continue_sampling(fit, 100, quiet = TRUE))$freq1),",
    sprintf("        '%s')", answer)
  ), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    env = sprintf("R_LIBS=%s", shQuote(paste(.libPaths(), collapse = ":"))),
                    stdout = FALSE, stderr = FALSE)
  expect_equal(status, 0L)
  expect_identical(readRDS(answer), here)
})
