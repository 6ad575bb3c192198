# bic_scores() in other processes: a user interrupt stops a long build with a
# real interrupt once every thread has finished its chunk, leaving the session
# usable; a forked child of a process that ran threaded builds still builds
# (its parent's threads do not survive the fork: it uses one thread).

test_that("an interrupted build stops with an interrupt and the session goes on", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("scores-interrupt")
  dir.create(dir)
  started <- file.path(dir, "started")
  report <- file.path(dir, "report")
  script <- file.path(dir, "run.R")
  # 6000 nodes x 800 observations: some seconds of work on any machine.
  writeLines(c(
    "library(Orvanel)",
    "set.seed(1)",
    "x <- matrix(rnorm(800 * 6000), 800, 6000)",
    sprintf("file.create('%s')", started),
    "msg <- tryCatch({ bic_scores(x, threads = 2); 'finished' },",
    "                interrupt = function(e) 'interrupt',",
    "                error = function(e) conditionMessage(e))",
    "x <- sum(1:10)",
    sprintf("writeLines(c(msg, x), '%s')", report)
  ), script)
  pid <- start_rscript(script)
  expect_true(wait_for_file(started))
  lines <- interrupt_and_read(pid, report, after = 0.5)
  expect_true(file.exists(report))
  if (file.exists(report)) {
    expect_identical(lines, c("interrupt", "55"))
  }
})

test_that("a forked child builds the same tables after threaded builds in its parent", {
  skip_on_os("windows")
  set.seed(2)
  data <- matrix(rnorm(30 * 500), 30, 500)
  here <- bic_scores(data, threads = 2)
  job <- parallel::mcparallel(bic_scores(data, threads = 2))
  got <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(got)) tools::pskill(job$pid, tools::SIGKILL)
  expect_false(is.null(got))
  expect_identical(got[[1L]], here)
})
