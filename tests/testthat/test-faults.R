# Hostile inputs, thread counts and resource limits that once ended the R
# process or misled: each runs in a fresh R process (under the limits given),
# which must stay alive and say what its case expects.

# Runs `code` after a small fixture in a new Rscript under the shell
# commands `limits`, with a timeout so that a hang fails instead of blocking.
run_fresh <- function(code, limits = "") {
  dir <- tempfile("fresh")
  dir.create(dir)
  script <- file.path(dir, "case.R")
  writeLines(c(
    "suppressMessages(library(Orvanel))",
    "sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 60, seed = 2)",
    "s1 <- bic_scores(sim$data1, lag = 1, threads = 1)",
    "s2 <- bic_scores(sim$data2, lag = 1, threads = 1)",
    "links <- make_links(sim$links, s1, s2)",
    "said <- function(expr) tryCatch({ force(expr); cat('ok\\n') },",
    "  error = function(e) cat('error:', conditionMessage(e), '\\n'))",
    code,
    "cat('alive\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("%s R_LIBS=%s timeout 120 %s --vanilla %s 2>&1", limits,
                 shQuote(paste(.libPaths(), collapse = ":")), shQuote(rscript), shQuote(script))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE))
  list(status = attr(out, "status") %||% 0L, output = paste(out, collapse = "\n"))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("thread counts and limits that ended the process now leave it running", {
  skip_on_cran()
  skip_on_os("windows")
  tight_stack <- "ulimit -s 2000000; ulimit -v 1500000; export OMP_STACKSIZE=1M;"
  cases <- list(
    list(limits = "ulimit -v 2000000;",
         code = "x <- matrix(rnorm(400), 40); said(bic_scores(x, threads = 300))",
         says = "using [0-9]+ threads.*ok"),
    list(limits = "ulimit -v 2000000;",
         code = "said(sample_networks(s1, s2, links, n_iter = 30, threads = 300, method = 'gibbs', quiet = TRUE))",
         says = "ok"),
    list(limits = "",
         code = "said(sample_networks(s1, s2, links, n_iter = 30, threads = 1e6, method = 'gibbs', quiet = TRUE))",
         says = "'threads' is 1000000 but .*ok"),
    list(limits = tight_stack,
         code = "said(suppressWarnings(sample_networks(s1, s2, links, n_iter = 30, threads = 2, method = 'red', quiet = TRUE)))",
         says = "ok"),
    list(limits = tight_stack,
         code = "said(sample_networks(s1, s2, links, n_iter = 30, threads = 2, method = 'gibbs', quiet = TRUE))",
         says = "ok"),
    list(limits = tight_stack, code = "said(bic_scores(sim$data1, threads = 2))", says = "ok"),
    list(limits = "",
         code = paste("p <- matrix(c(-50, 0, 0, -50), 2)",
                      "said(.C('Red', c(1L, 2L), 2L, c(2L, 1L), 2L, integer(4), 2L, 2L,",
                      "integer(4), 2L, 2L, 0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, 10L, 20L, 0L,",
                      "integer(4), integer(4), double(20), double(20), double(20), double(20),",
                      "p, c(-1, -1), p, c(-1, -1), PACKAGE = 'Orvanel'))", sep = "\n"),
         says = "error: Red: 'parents1'\\[1\\] starts node 1 at itself"),
    list(limits = "",
         code = paste("said(.Call(getNativeSymbolInfo('rank_unvisited', 'Orvanel'), c(4, 4),",
                      "matrix(c(Inf, 3, 2, Inf), 2), c(0L, 1010L, 1000L), integer(1000), 10))"),
         says = "'skip_p'\\[2\\] is 1010, past the length of 'skip_i' \\(1000\\)"),
    list(limits = "",
         code = paste("cat(.Call(getNativeSymbolInfo('random_start', 'Orvanel'), 1,",
                      "matrix(Inf, 1, 1), list(integer(), integer()), TRUE), '\\n')"),
         says = "^NA")
  )
  # AddressSanitizer reserves its shadow memory at start, which no memory
  # limit allows: under it (make sanitize) the limited cases cannot start.
  sanitized <- grepl("asan", Sys.getenv("LD_PRELOAD"))
  for (case in cases) {
    if (sanitized && nzchar(case$limits)) next
    got <- run_fresh(case$code, case$limits)
    expect_identical(got$status, 0L, label = case$code)
    expect_match(got$output, case$says, label = case$code)
    expect_match(got$output, "alive$", label = case$code)
  }
})

test_that("forked chains on two threads each, after threaded work here, finish as sequential ones", {
  skip_on_cran()
  skip_on_os("windows")
  # A hang fails the case through the child's timeout instead of blocking.
  got <- run_fresh(paste(
    "x <- bic_scores(sim$data1, threads = 2)",
    "set.seed(4)",
    "a <- sample_networks(s1, s2, links, n_iter = 200, chains = 2, threads = 2, method = 'gibbs', quiet = TRUE)",
    "future::plan(future::multicore, workers = 2)",
    "set.seed(4)",
    "b <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 200, chains = 2, threads = 2, method = 'gibbs', quiet = TRUE))",
    "cat(identical(a$freq1, b$freq1), identical(a$traces, b$traces), '\\n')", sep = "\n"))
  expect_identical(got$status, 0L)
  expect_match(got$output, "TRUE TRUE")
})

test_that("misleading messages say what is wrong", {
  f <- run_fresh("")  # the fixture builds
  expect_match(f$output, "alive")
  sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 60, seed = 2)
  s1 <- bic_scores(sim$data1, lag = 1, threads = 1)
  s2 <- bic_scores(sim$data2, lag = 1, threads = 1)
  links <- make_links(sim$links, s1, s2)
  big <- links
  big$links1[1L, ncol(big$links1)] <- 1e10
  short <- links
  short$nodes1 <- short$nodes1[1:3]
  cases <- list(
    list(run = function() sample_networks(s1, s2, big, n_iter = 5, quiet = TRUE),
         msg = "'links\\$links1' row 1 has count 10000000000, outside"),
    list(run = function() sample_networks(s1, s2, short, n_iter = 5, quiet = TRUE),
         msg = "'links\\$nodes1' has 3 names but layer 1 has 12 nodes"),
    list(run = function() sample_networks(s2, s1, links, n_iter = 5, quiet = TRUE),
         msg = "'scores1' and 'scores2' look swapped"),
    list(run = function() sample_networks(s1, s1, links, n_iter = 5, quiet = TRUE),
         msg = "'scores2' has 12 nodes, as many as the links' layer 1, but their layer 2 has 10"),
    list(run = function() sample_networks(s1, s2, links, n_iter = matrix(1, 24, 32)),
         msg = "'n_iter' must be a single number, not a double 24 x 32 matrix")
  )
  for (case in cases) expect_warning(expect_error(case$run(), case$msg), NA)
  fit <- sample_networks(s1, s2, links, n_iter = 20, method = "gibbs", quiet = TRUE)
  fit$settings$n_iter <- .Machine$integer.max - 5L
  expect_error(continue_sampling(fit, 10, quiet = TRUE), "would take the run past")
})

test_that("chains on parallel workers warn when their threads exceed the cores", {
  skip_on_os("windows")
  sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 40, seed = 3)
  s1 <- bic_scores(sim$data1, lag = 1, threads = 1)
  s2 <- bic_scores(sim$data2, lag = 1, threads = 1)
  links <- make_links(sim$links, s1, s2)
  cores <- as.integer(parallelly::availableCores())
  old <- future::plan(future::multicore, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  run <- function(threads) {
    sample_networks(s1, s2, links, n_iter = 20, chains = 2, threads = threads,
                    method = "gibbs", coupling = 1, quiet = TRUE)
  }
  if (cores >= 2L) expect_warning(run(cores), "'threads' is per chain")
  expect_warning(run(1), NA)
  future::plan(future::sequential)
  expect_warning(run(cores), NA)
})
