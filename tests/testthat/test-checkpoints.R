# Checkpoints: a run killed mid-way leaves a fit that continues exactly.

checkpoint_fixture <- function() {
  sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 60, seed = 2)
  s1 <- bic_scores(sim$data1, lag = 1, threads = 1)
  s2 <- bic_scores(sim$data2, lag = 1, threads = 1)
  list(s1 = s1, s2 = s2, links = make_links(sim$links, s1, s2))
}

# checkpoint_fixture() in a script for another process, then set.seed(7).
fixture_lines <- c(
  "library(Orvanel)",
  "sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 60, seed = 2)",
  "s1 <- bic_scores(sim$data1, lag = 1, threads = 1)",
  "s2 <- bic_scores(sim$data2, lag = 1, threads = 1)",
  "links <- make_links(sim$links, s1, s2)",
  "set.seed(7)"
)

# What a continued checkpoint must share with the uninterrupted run.
same_chain <- function(a, b) {
  expect_identical(a$traces, b$traces)
  expect_identical(a$freq1, b$freq1)
  expect_identical(a$freq2, b$freq2)
  expect_identical(a$n_tallied, b$n_tallied)
  expect_identical(a$chains[[1L]]$final1, b$chains[[1L]]$final1)
  expect_identical(a$chains[[1L]]$seed, b$chains[[1L]]$seed)
}

test_that("a run killed mid-way continues from its checkpoint as one run", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("checkpoint")
  dir.create(dir)
  ck <- file.path(dir, "run.rds")
  script <- file.path(dir, "run.R")
  n_iter <- 200000L
  writeLines(c(
    fixture_lines,
    sprintf("sample_networks(s1, s2, links, n_iter = %d, burn_in = 100, method = 'gibbs', coupling = 1, threads = 1, quiet = TRUE, checkpoint = '%s', checkpoint_every = 0)",
            n_iter, ck)
  ), script)
  pid <- start_rscript(script)
  wait_for_file(ck)
  Sys.sleep(0.3)
  tools::pskill(pid, tools::SIGKILL)
  expect_true(file.exists(ck))
  saved <- readRDS(ck)
  done <- saved$settings$n_iter
  expect_lt(done, n_iter)
  # No temporary file is left next to the checkpoint, even after the kill
  # (at most one being written then).
  expect_lte(length(list.files(dir, all.files = TRUE, no.. = TRUE)), 3L)

  f <- checkpoint_fixture()
  more <- 300L
  set.seed(7)
  whole <- sample_networks(f$s1, f$s2, f$links, n_iter = done + more, burn_in = 100,
                           method = "gibbs", coupling = 1, threads = 1, quiet = TRUE)
  continued <- continue_sampling(saved, more, quiet = TRUE)
  same_chain(continued, whole)
})

test_that("every chain writes its own checkpoint, which continues that chain", {
  f <- checkpoint_fixture()
  ck <- tempfile(fileext = ".rds")
  set.seed(3)
  fit <- sample_networks(f$s1, f$s2, f$links, n_iter = 120, burn_in = 20, chains = 2,
                         method = "gibbs", quiet = TRUE, checkpoint = ck,
                         checkpoint_every = 3600)
  files <- checkpoint_files(ck, 2)
  expect_true(all(file.exists(files)))
  second <- readRDS(files[2L])
  expect_s3_class(second, "orvanel_sample")
  expect_identical(second$settings$n_iter, 120L)
  expect_identical(second$chains[[1L]]$final1, fit$chains[[2L]]$final1)
  expect_identical(second$chains[[1L]]$seed, fit$chains[[2L]]$seed)
  expect_identical(unname(second$traces$score1),
                   unname(fit$traces$score1[fit$traces$chain == 2L]))
  expect_identical(checkpoint_files("a/run.rds", 3),
                   c("a/run-chain1.rds", "a/run-chain2.rds", "a/run-chain3.rds"))
  expect_error(sample_networks(f$s1, f$s2, f$links, n_iter = 10, quiet = TRUE,
                               checkpoint = file.path(tempfile(), "x.rds")),
               "'checkpoint' is in .*, which does not exist")
})

test_that("a continued run checkpoints each whole chain, which continues as that chain", {
  f <- checkpoint_fixture()
  ck <- tempfile(fileext = ".rds")
  set.seed(5)
  fit <- sample_networks(f$s1, f$s2, f$links, n_iter = 120, burn_in = 100, chains = 2,
                         method = "gibbs", quiet = TRUE)
  longer <- continue_sampling(fit, 100, quiet = TRUE, checkpoint = ck, checkpoint_every = 0)
  files <- checkpoint_files(ck, 2)
  expect_true(all(file.exists(files)))
  second <- readRDS(files[2L])
  expect_s3_class(second$inputs$scores1, "orvanel_score_recipe")
  # The file is chain 2 of the continued run, from its first iteration on.
  expect_identical(second$settings$n_iter, 220L)
  expect_identical(second$n_tallied, 120L)
  expect_identical(second$freq1, longer$chains[[2L]]$freq1)
  expect_identical(second$chains[[1L]]$start1, longer$chains[[2L]]$start1)
  chain2 <- longer$traces[longer$traces$chain == 2L, names(longer$traces) != "chain"]
  rownames(chain2) <- NULL
  expect_identical(second$traces[names(second$traces) != "chain"], chain2)
  # Continued further, it goes on exactly as chain 2 of the run in memory.
  on <- continue_sampling(second, 40, quiet = TRUE)
  both <- continue_sampling(longer, 40, quiet = TRUE)
  expect_identical(on$freq2, both$chains[[2L]]$freq2)
  expect_identical(unname(on$traces$score1), unname(both$traces$score1[both$traces$chain == 2L]))
  expect_identical(on$chains[[1L]]$seed, both$chains[[2L]]$seed)
})

test_that("an interrupt writes the last state reached before it goes on", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("checkpoint-interrupt")
  dir.create(dir)
  ck <- file.path(dir, "run.rds")
  report <- file.path(dir, "report")
  script <- file.path(dir, "run.R")
  writeLines(c(
    fixture_lines,
    sprintf("file.create('%s')", file.path(dir, "started")),
    sprintf("r <- tryCatch(sample_networks(s1, s2, links, n_iter = 2e6, burn_in = 100, coupling = 1, threads = 1, quiet = TRUE, checkpoint = '%s', checkpoint_every = 3600), interrupt = function(e) 'interrupt')", ck),
    sprintf("writeLines(as.character(r), '%s')", report)
  ), script)
  pid <- start_rscript(script)
  wait_for_file(file.path(dir, "started"))
  expect_identical(interrupt_and_read(pid, report, after = 1.5), "interrupt")
  # The hour between saves had not gone by: the file is the interrupt's.
  expect_true(file.exists(ck))
  saved <- readRDS(ck)
  expect_gt(saved$settings$n_iter, 0L)
  expect_identical(nrow(saved$traces), as.integer(saved$settings$n_iter))
})
