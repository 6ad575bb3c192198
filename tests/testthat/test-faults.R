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
    "s1 <- bic_scores(sim$data1, lag = 1, own_lag = FALSE, threads = 1)",
    "s2 <- bic_scores(sim$data2, lag = 1, own_lag = FALSE, threads = 1)",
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
  tight_stack <- "ulimit -s 2000000; ulimit -v 1500000;"
  cases <- list(
    list(limits = "ulimit -v 2000000;",
         code = "x <- matrix(rnorm(400), 40); said(bic_scores(x, threads = 300))",
         says = "using [0-9]+ threads.*ok"),
    list(limits = "ulimit -v 2000000;",
         code = "said(sample_networks(s1, s2, links, n_iter = 30, threads = 300, method = 'gibbs', quiet = TRUE, chains = 1))",
         says = "ok"),
    list(limits = "",
         code = "said(sample_networks(s1, s2, links, n_iter = 30, threads = 1e6, method = 'gibbs', quiet = TRUE, chains = 1))",
         says = "'threads' is 1000000 but .*ok"),
    list(limits = tight_stack,
         code = "said(suppressWarnings(sample_networks(s1, s2, links, n_iter = 30, threads = 2, method = 'red', quiet = TRUE, chains = 1)))",
         says = "ok"),
    list(limits = tight_stack,
         code = "said(sample_networks(s1, s2, links, n_iter = 30, threads = 2, method = 'gibbs', quiet = TRUE, chains = 1))",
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

test_that("under a process limit below 'threads' the work runs on the threads it got, and says so", {
  skip_on_cran()
  skip_on_os("windows")
  threads <- min(12L, as.integer(parallelly::availableCores()))
  skip_if(threads < 6L, "too few cores to ask for more threads than the limit allows")
  # Root passes the limit on processes, so as root the case runs as nobody,
  # from a folder that user can read.
  as_user <- ""
  if (identical(Sys.info()[["effective_user"]], "root")) {
    skip_if(!nzchar(Sys.which("setpriv")), "setpriv is not available to drop root")
    as_user <- "setpriv --reuid=65534 --regid=65534 --clear-groups"
  }
  dir <- tempfile("nproc", tmpdir = "/tmp")
  dir.create(dir, mode = "0755")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "case.R")
  writeLines(c(
    "suppressMessages(library(Orvanel))",
    "said <- function(expr) withCallingHandlers(force(expr), warning = function(w) {",
    "  cat('warning:', conditionMessage(w), '\\n'); invokeRestart('muffleWarning') })",
    "set.seed(1)",
    "x <- matrix(rnorm(120 * 300), 120)",
    sprintf("cat('same tables', identical(said(bic_scores(x, threads = %d)), bic_scores(x, threads = 1)), '\\n')", threads),
    "sim <- simulate_layers(n1 = 300, n2 = 250, n_obs = 40, seed = 2)",
    "s1 <- bic_scores(sim$data1, lag = 1, threads = 1)",
    "s2 <- bic_scores(sim$data2, lag = 1, threads = 1)",
    "links <- make_links(sim$links, s1, s2)",
    "run <- function(threads) { set.seed(3); sample_networks(s1, s2, links, n_iter = 20,",
    "  method = 'gibbs', threads = threads, quiet = TRUE)$traces }",
    sprintf("cat('same chain', identical(said(run(%d)), run(1)), '\\n')", threads),
    "cat('alive\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  # A few processes for R's start-up scripts, too few for the threads asked.
  cmd <- sprintf("%s bash -c %s 2>&1", as_user,
                 shQuote(sprintf("ulimit -u 6; R_LIBS=%s timeout 120 %s --vanilla %s",
                                 shQuote(paste(normalizePath(.libPaths()), collapse = ":")),
                                 shQuote(rscript), shQuote(script))))
  out <- paste(suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE)),
               collapse = "\n")
  warned <- sprintf("warning: started [0-9]+ of %d threads: the process limit allows no more", threads)
  expect_match(out, paste0(warned, ".*\nsame tables TRUE"))
  expect_match(out, paste0(warned, ".*\nsame chain TRUE"))
  expect_match(out, "alive$")
})

test_that("forked chains and tables on two threads each, after threaded work here, finish as sequential ones", {
  skip_on_cran()
  skip_on_os("windows")
  # A hang fails the case through the child's timeout instead of blocking.
  got <- run_fresh(paste(
    "x <- bic_scores(sim$data1, threads = 2)",
    "each <- parallel::mclapply(1:2, function(i) bic_scores(sim$data1, threads = 2), mc.cores = 2)",
    "cat('tables', vapply(each, identical, TRUE, x), '\\n')",
    "set.seed(4)",
    "a <- sample_networks(s1, s2, links, n_iter = 200, chains = 2, threads = 2, method = 'gibbs', quiet = TRUE)",
    "future::plan(future::multicore, workers = 2)",
    "set.seed(4)",
    "b <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 200, chains = 2, threads = 2, method = 'gibbs', quiet = TRUE))",
    "cat(identical(a$freq1, b$freq1), identical(a$traces, b$traces), '\\n')", sep = "\n"))
  expect_identical(got$status, 0L)
  expect_match(got$output, "tables TRUE TRUE")
  expect_match(got$output, "\nTRUE TRUE")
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
  fit <- sample_networks(s1, s2, links, n_iter = 20, method = "gibbs", quiet = TRUE, chains = 1)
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

test_that("pair tables with other column names are read as (child, parent), with a warning", {
  sim <- simulate_layers(n1 = 4, n2 = 3, n_obs = 40, seed = 5)
  s <- bic_scores(sim$data1, lag = 1, threads = 1)
  edits <- list(forbid = function(p) forbid(s, p)$forbidden,
                prefer = function(p) prefer(s, p, 1)$preferred,
                require_parents = function(p) require_parents(s, p)$required)
  for (name in names(edits)) {
    edit <- edits[[name]]
    reversed_risk <- data.frame(regulator = "A01", target = "A02")
    expect_warning(got <- edit(reversed_risk),
                   paste0("'pairs' has columns 'regulator' and 'target', read as child = 'regulator' ",
                          "\\(first column\\) and parent = 'target'.*name the columns 'child' and 'parent', ",
                          "or 'from' \\(the parent\\) and 'to' \\(the child\\)"), info = name)
    unnamed <- expect_silent(edit(cbind("A01", "A02")))
    expect_silent(expect_identical(edit(as.data.frame(cbind("A01", "A02"))), unnamed))
    expect_identical(got, unnamed, info = name)
    expect_identical(got[[1L]], 1L, info = name)
    expect_silent(expect_identical(edit(data.frame(from = "A02", to = "A01")), unnamed))
    expect_silent(expect_identical(edit(data.frame(child = "A01", parent = "A02")), unnamed))
  }
})

test_that("a one-node layer, which has a single state, is not reported as a frozen chain", {
  sim <- simulate_layers(n1 = 4, n2 = 4, n_obs = 40, seed = 3)
  # Without the own lag, which red does not model.
  s2 <- bic_scores(sim$data2, lag = 1, own_lag = FALSE, threads = 1)
  one <- list(no_parent = c(g = 5), parent = matrix(Inf, 1, 1, dimnames = list("g", "g")),
              n_obs = 39L)
  links <- make_links(cbind(1, 1:4), "g", s2)
  for (method in c("red", "gibbs")) {
    said <- character(0)
    fit <- withCallingHandlers(
      sample_networks(one, s2, links, n_iter = 60, chains = 2, method = method, quiet = TRUE),
      warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_true(all(fit$traces$score1 == 5))
    expect_false(any(grepl("layer 1", said)), info = method)
  }
})

test_that("finite scores so large that their sum over a layer overflows are refused, naming the entry", {
  sim <- simulate_layers(n1 = 5, n2 = 4, n_obs = 40, seed = 3)
  s1 <- bic_scores(sim$data1, lag = 1, threads = 1)
  s2 <- bic_scores(sim$data2, lag = 1, threads = 1)
  links <- make_links(sim$links, s1, s2)
  with_entries <- function(s, parent = NULL, no_parent = NULL) {
    for (e in parent) s$parent[e[1L], e[2L]] <- e[3L]
    for (e in no_parent) s$no_parent[e[1L]] <- e[2L]
    s
  }
  too_large <- "scores this large sum past the range of doubles over the layer's nodes"
  refused <- list(
    list(s = with_entries(s1, parent = list(c(3, 1, -1e308), c(2, 4, -1e308))),
         msg = "'scores1\\$parent\\['A02', 'A04'\\]' is -1e\\+308: "),
    list(s = with_entries(s1, no_parent = list(c(2, 1e308), c(5, 1e308))),
         msg = "'scores1\\$no_parent\\['A02'\\]' is 1e\\+308: "),
    list(s = with_entries(s1, parent = list(c(4, 1, 1.5e308)), no_parent = list(c(2, -1e308))),
         msg = "'scores1\\$parent\\['A04', 'A01'\\]' is 1.5e\\+308: ")
  )
  for (case in refused) {
    for (method in c("red", "gibbs")) {
      expect_error(sample_networks(case$s, s2, links, n_iter = 20, method = method, quiet = TRUE),
                   paste0(case$msg, too_large), info = case$msg)
    }
  }
  # A preferred shift that takes a huge score out of range, and log-odds
  # whose shift is itself out of range.
  huge <- with_entries(s1, parent = list(c(3, 1, -1e308)))
  shifted <- prefer(huge, cbind("A03", "A01"), 5e307)
  expect_error(sample_networks(shifted, s2, links, n_iter = 20, quiet = TRUE),
               paste0("'scores1\\$preferred' shifts the score of parent 'A01' of node 'A03', -1e\\+308, ",
                      "by -1e\\+308 \\(-2 \\* log_odds\\) past the range of doubles"))
  expect_error(prefer(s1, cbind("A03", "A01"), 1e308),
               "'log_odds' must be one finite number or one per pair \\(1\\), of magnitude below 8e307")
  edited <- prefer(s1, cbind("A03", "A01"), 1)
  edited$preferred$log_odds <- 1e308
  expect_error(sample_networks(edited, s2, links, n_iter = 20, quiet = TRUE),
               "'scores1\\$preferred' must hold finite log_odds, of magnitude below 8e307")
  # Sums that stay within range, and huge entries that are forbidden, are fine.
  accepted <- list(with_entries(s1, parent = list(c(3, 1, -1e307), c(2, 4, -1e307))),
                   forbid(with_entries(s1, parent = list(c(3, 1, -1e308), c(2, 4, -1e308))),
                          cbind(c(3, 2), c(1, 4))),
                   prefer(forbid(huge, cbind(3, 1)), cbind("A03", "A01"), 5e307))
  for (s in accepted) {
    # Beside -1e307 the other scores are lost to rounding: the summed score
    # stays put and the chain is rightly called frozen.
    fit <- suppressWarnings(sample_networks(s, s2, links, n_iter = 20, method = "gibbs", quiet = TRUE))
    expect_true(all(is.finite(fit$traces$score1)))
  }
})
