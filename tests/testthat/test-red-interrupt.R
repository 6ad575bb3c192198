# Long runs stop on a user interrupt, leaving the session usable and R's
# generator exactly where drawing one value at a time would have left it.

# Runs `lines` in a fresh R process, sends it SIGINT a second after it
# reports "started", and returns the lines it wrote to its report file.
interrupted_run <- function(lines) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  started <- file.path(dir, "started")
  report <- file.path(dir, "report")
  script <- file.path(dir, "run.R")
  writeLines(c(sprintf("started <- '%s'", started), sprintf("report <- '%s'", report), lines),
             script)
  pid <- start_rscript(script)
  wait_for_file(started)
  interrupt_and_read(pid, report, after = 1)
}

# The script's common part: a large instance, and a search for the number of
# single Mersenne-Twister draws that lead from one generator state to
# another (NA when none up to `most` does): the state words change once per
# 624 draws, so whole rounds are skipped until they match.
instance_lines <- c(
  "library(Orvanel)",
  "set.seed(1)",
  "n <- 3000L",
  "links <- cbind(matrix(sample(n, 5 * n, TRUE), n, 5), 5L)",
  "s1 <- matrix(rnorm(n * n), n, n); s2 <- matrix(rnorm(n * n), n, n)",
  "np1 <- rnorm(n); np2 <- rnorm(n)",
  "start <- c(2:n, 1L)",
  "draws_between <- function(from, to, most = 1e9) {",
  "  assign('.Random.seed', from, envir = globalenv())",
  "  for (round in 0:(most %/% 624)) {",
  "    here <- .Random.seed",
  "    ahead <- (to[2] - here[2]) %% 624",
  "    if (ahead > 0) invisible(runif(ahead))",
  "    if (identical(.Random.seed, to)) return(round * 624 + ahead)",
  "    assign('.Random.seed', here, envir = globalenv())",
  "    invisible(runif(624))",
  "  }",
  "  NA",
  "}"
)

test_that("an interrupted run of Red stops with an error naming the iteration", {
  skip_on_cran()
  skip_on_os("windows")
  lines <- interrupted_run(c(
    instance_lines,
    "before <- .Random.seed",
    "file.create(started)",
    "msg <- tryCatch({",
    "  .C('Red', start, n, start, n, links, n, 6L, links, n, 6L,",
    "     0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, 10L, 1000000L, 0L,",
    "     integer(n * n), integer(n * n), double(1e6), double(1e6), double(1e6), double(1e6),",
    "     np2, s2, np1, s1, PACKAGE = 'Orvanel')",
    "  'finished'",
    "}, error = function(e) conditionMessage(e))",
    "after <- .Random.seed",
    "k <- draws_between(before, after)",
    "writeLines(c(msg, k > 0, sum(1:10)), report)"
  ))
  expect_length(lines, 3)
  expect_match(lines[1], "^Red: interrupted by the user in iteration [0-9]+ of 1000000$")
  # The generator stands after the values the run used, one at a time: not
  # after a block drawn ahead.
  expect_equal(lines[2], "TRUE")
  expect_equal(lines[3], "55")    # and the session goes on
})

test_that("an interrupted run of the R interface's chain is a real interrupt", {
  skip_on_cran()
  skip_on_os("windows")
  lines <- interrupted_run(c(
    instance_lines,
    "handle <- .Call(Orvanel:::C_chain_new, np1, s1, list(integer(0), integer(0)), links,",
    "                start, np2, s2, list(integer(0), integer(0)), links, start,",
    "                10L, 0, 0, 'red', 1, 2L)",
    "before <- .Random.seed",
    "file.create(started)",
    "seen <- tryCatch({",
    "  .Call(Orvanel:::C_chain_run, handle, 1000000L, 1L, FALSE)",
    "  'finished'",
    "}, interrupt = function(e) 'interrupt', error = function(e) conditionMessage(e))",
    "after <- .Random.seed",
    "k <- draws_between(before, after)",
    "more <- .Call(Orvanel:::C_chain_run, handle, 1L, 1L, FALSE)",
    "writeLines(c(seen, k > 0, length(more$score1)), report)"
  ))
  expect_length(lines, 3)
  expect_equal(lines[1], "interrupt")
  expect_equal(lines[2], "TRUE")
  expect_equal(lines[3], "1")
})
