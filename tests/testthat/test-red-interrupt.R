# A long run of Red stops on a user interrupt with an R error, leaving the
# session usable and the generator state saved.

test_that("an interrupted run stops with an error naming the iteration", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("red-interrupt")
  dir.create(dir)
  started <- file.path(dir, "started")
  report <- file.path(dir, "report")
  script <- file.path(dir, "run.R")
  writeLines(c(
    "library(Orvanel)",
    "set.seed(1)",
    "n <- 3000L",
    "links <- cbind(matrix(sample(n, 5 * n, TRUE), n, 5), 5L)",
    "s1 <- rnorm(n * n); s2 <- rnorm(n * n)",
    "before <- .Random.seed",
    sprintf("file.create('%s')", started),
    "msg <- tryCatch({",
    "  .C('Red', rep(1L, n), n, rep(1L, n), n, links, n, 6L, links, n, 6L,",
    "     0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, 10L, 1000000L, 0L,",
    "     integer(n * n), integer(n * n), double(1e6), double(1e6), double(1e6), double(1e6),",
    "     rnorm(n), s2, rnorm(n), s1, PACKAGE = 'Orvanel')",
    "  'finished'",
    "}, error = function(e) conditionMessage(e))",
    "after <- .Random.seed",
    "x <- sum(1:10)",
    sprintf("writeLines(c(msg, !identical(before, after), x), '%s')", report)
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- sprintf("R_LIBS=%s", shQuote(paste(.libPaths(), collapse = ":")))
  pid <- as.integer(system(sprintf("%s %s --vanilla %s >/dev/null 2>&1 & echo $!",
                                   env, shQuote(rscript), shQuote(script)), intern = TRUE))
  waited <- 0
  while (!file.exists(started) && waited < 60) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  expect_true(file.exists(started))
  Sys.sleep(1)
  tools::pskill(pid, tools::SIGINT)
  waited <- 0
  while (!file.exists(report) && waited < 60) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  if (!file.exists(report)) tools::pskill(pid, tools::SIGKILL)
  expect_true(file.exists(report))
  lines <- readLines(report)
  expect_match(lines[1], "^Red: interrupted by the user in iteration [0-9]+ of 1000000$")
  expect_equal(lines[2], "TRUE")  # the draws made before the stop were saved
  expect_equal(lines[3], "55")    # and the session goes on
})
