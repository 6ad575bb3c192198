# Checkpoints: a run killed mid-way resumes when the same call runs again,
# files of another call or of another kind are refused, and the saved fits
# continue exactly.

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
  # The averaged conditionals, continued from the sums the file kept.
  expect_identical(a$chains[[1L]]$sums, b$chains[[1L]]$sums)
  expect_identical(edge_probabilities(a, 1), edge_probabilities(b, 1))
}

# What a resumed run must share with the uninterrupted one: every tally,
# trace and state of every chain.
same_run <- function(a, b) {
  for (part in c("freq1", "freq2", "n_tallied", "traces", "chains")) {
    expect_identical(a[[part]], b[[part]], label = part)
  }
  expect_identical(a$settings[names(a$settings) != "threads"],
                   b$settings[names(b$settings) != "threads"])
}

# Every reader of a fit runs on `fit` without an error.
readers_work <- function(fit) {
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(capture.output(print(fit), print(summary(fit)), plot(fit)))
  expect_s3_class(as.data.frame(fit), "data.frame")
  expect_gt(nrow(edge_ranking(fit, n = 5)), 0L)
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
    sprintf("sample_networks(s1, s2, links, n_iter = %d, burn_in = 100, method = 'gibbs', coupling = 1, threads = 1, quiet = TRUE, checkpoint = '%s', checkpoint_every = 0, chains = 1)",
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
  # Beside the checkpoint, the script and the killed run's lock, at most the
  # one temporary file being written then.
  expect_lte(length(setdiff(list.files(dir, all.files = TRUE, no.. = TRUE),
                            c("run.rds", "run.R", "run.rds.lock"))), 1L)

  f <- checkpoint_fixture()
  more <- 300L
  set.seed(7)
  whole <- sample_networks(f$s1, f$s2, f$links, n_iter = done + more, burn_in = 100,
                           method = "gibbs", coupling = 1, threads = 1, quiet = TRUE, chains = 1)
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

test_that("a run killed mid-way resumes when the same call runs again, as one uninterrupted run", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("checkpoint")
  dir.create(dir)
  ck <- file.path(dir, "run.rds")
  files <- checkpoint_files(ck, 3)
  script <- file.path(dir, "run.R")
  call <- sprintf(paste0("sample_networks(s1, s2, links, n_iter = 20000, burn_in = 15000, chains = 3, ",
                         "threads = 1, quiet = TRUE, checkpoint = '%s', checkpoint_every = %s)"),
                  ck, c(0, 3600))
  writeLines(c(fixture_lines, call[1L]), script)
  pid <- start_rscript(script)
  expect_true(wait_for_file(files[2L]))
  Sys.sleep(0.3)
  tools::pskill(pid, tools::SIGKILL)
  Sys.sleep(0.2)
  # Chain 1 finished, chain 2 part-way (in its burn-in), chain 3 not begun;
  # the killed process's lock stays behind.
  expect_identical(file.exists(files), c(TRUE, TRUE, FALSE))
  expect_true(file.exists(paste0(ck, ".lock")))
  part <- readRDS(files[2L])
  expect_lt(part$settings$n_iter, 15000L)
  readers_work(part)

  # The run so far, as one fit.
  so_far <- read_checkpoint(ck)
  expect_identical(so_far$checkpoint$saved, 1:2)
  expect_identical(so_far$settings$n_iter, c(20000L, part$settings$n_iter))
  expect_identical(so_far$n_tallied, c(5000, 0))
  # Chain 2 has tallied nothing yet: the pool is chain 1's.
  expect_equal(edge_probabilities(so_far, 1), edge_probabilities(so_far, 1, chain = 1))
  expect_match(capture.output(print(so_far)), "chains 1 and 2 of 3 saved, 3 not started",
               all = FALSE, fixed = TRUE)
  readers_work(so_far)
  expect_error(continue_sampling(so_far, 10, quiet = TRUE), "running the call that wrote the checkpoint again")

  # A temporary file left by a kill goes with the next save.
  left <- file.path(dir, ".run-chain2.rds-leftover")
  file.create(left)
  f <- checkpoint_fixture()
  s1 <- f$s1
  s2 <- f$s2
  links <- f$links
  set.seed(7)
  resumed <- eval(parse(text = call[2L]))
  seed_resumed <- .Random.seed
  set.seed(7)
  whole <- sample_networks(f$s1, f$s2, f$links, n_iter = 20000, burn_in = 15000, chains = 3,
                           threads = 1, quiet = TRUE)
  same_run(resumed, whole)
  expect_identical(seed_resumed, .Random.seed)
  expect_false(file.exists(left))
  expect_false(file.exists(paste0(ck, ".lock")))
  expect_identical(readRDS(files[3L])$chains[[1L]], whole$chains[[3L]])
})

test_that("a checkpoint of another call is refused by its first difference, and overwrite starts afresh", {
  f <- checkpoint_fixture()
  other <- simulate_layers(n1 = 12, n2 = 10, n_obs = 60, seed = 5)
  other1 <- bic_scores(other$data1, lag = 1, threads = 1)
  expect_identical(colnames(other1$parent), colnames(f$s1$parent))
  ck <- tempfile(fileext = ".rds")
  run <- function(..., seed = 3, s1 = f$s1, links = f$links, coupling = 1) {
    set.seed(seed)
    sample_networks(s1, f$s2, links, chains = 2, threads = 1, quiet = TRUE,
                    checkpoint = ck, checkpoint_every = 3600, coupling = coupling, ...)
  }
  first <- run(n_iter = 120, burn_in = 20)
  after_first <- .Random.seed
  # The same call reads the finished run back, and leaves the generator
  # where the run did.
  same_run(run(n_iter = 120, burn_in = 20), first)
  expect_identical(.Random.seed, after_first)
  fewer_links <- f$links
  fewer_links$links1[1L, ncol(fewer_links$links1)] <- 0L
  refused <- list(
    list(args = list(n_iter = 150, burn_in = 20), says = "n_iter was 120 there, 150 here"),
    list(args = list(n_iter = 120, burn_in = 30), says = "burn_in was 20 there, 30 here"),
    list(args = list(n_iter = 120, burn_in = 20, coupling = 2), says = "coupling was 1 there, 2 here"),
    list(args = list(n_iter = 120, burn_in = 20, start = "random"), says = "start was dispersed there, random here"),
    list(args = list(n_iter = 120, burn_in = 20, seed = 4), says = "the generator state the run started from"),
    list(args = list(n_iter = 120, burn_in = 20, s1 = other1), says = "the scores of scores1: not the same"),
    list(args = list(n_iter = 120, burn_in = 20, s1 = forbid(f$s1, cbind(1L, 2L))),
         says = "the forbidden, preferred or required pairs of scores1")
  )
  for (case in refused) {
    expect_error(do.call(run, case$args), case$says, fixed = TRUE)
  }
  expect_error(run(n_iter = 120, burn_in = 20, parent_prior = "sizes"),
               paste0("belongs to another call \\(parent_prior was set-size weights .*, learnt from ",
                      "the data there, set-size weights 0.333 \\(no parent\\), 0.333 \\(one parent\\), ",
                      "0.333 \\(two parents\\), equal here\\). To go on, run the call that wrote it"))
  expect_identical(readRDS(checkpoint_files(ck, 2)[2L])$chains[[1L]], first$chains[[2L]])
  # Refusals leave no lock behind.
  expect_false(file.exists(paste0(ck, ".lock")))
  # A chain file whose generator state was edited is not resumed.
  edited <- readRDS(checkpoint_files(ck, 2)[2L])
  edited$chains[[1L]]$seed[4L] <- edited$chains[[1L]]$seed[4L] + 1L
  saveRDS(edited, checkpoint_files(ck, 2)[2L])
  expect_error(run(n_iter = 120, burn_in = 20),
               "holds chain 2 with a generator state, key or final state changed after it was saved",
               fixed = TRUE)

  fresh <- run(n_iter = 150, burn_in = 20, overwrite = TRUE)
  set.seed(3)
  plain <- sample_networks(f$s1, f$s2, f$links, n_iter = 150, burn_in = 20, chains = 2,
                           threads = 1, coupling = 1, quiet = TRUE)
  same_run(fresh, plain)
  same_run(read_checkpoint(ck)[c("freq1", "freq2", "n_tallied", "traces", "chains", "settings")],
           plain[c("freq1", "freq2", "n_tallied", "traces", "chains", "settings")])
})

test_that("a run with the coupling chosen from the data resumes with the choice its files hold", {
  f <- checkpoint_fixture()
  ck <- tempfile(fileext = ".rds")
  run <- function() {
    set.seed(12)
    suppressWarnings(sample_networks(f$s1, f$s2, f$links, n_iter = 300, chains = 2, threads = 1,
                                     coupling = "auto", quiet = TRUE, checkpoint = ck))
  }
  first <- run()
  after_first <- .Random.seed
  trace("coupling_evidence", quote(stop("the evidence ran again")), print = FALSE,
        where = asNamespace("Orvanel"))
  on.exit(untrace("coupling_evidence", where = asNamespace("Orvanel")))
  again <- run()
  same_run(again, first)
  expect_identical(again$coupling_evidence, first$coupling_evidence)
  expect_identical(.Random.seed, after_first)
})

test_that("a checkpoint path that cannot be written fails before sampling; other files are left alone", {
  f <- checkpoint_fixture()
  run <- function(ck, ...) {
    sample_networks(f$s1, f$s2, f$links, n_iter = 50, threads = 1, quiet = TRUE,
                    checkpoint = ck, ...)
  }
  expect_error(run(file.path(tempfile(), "x.rds")), "'checkpoint' is in .*, which does not exist")
  expect_error(run(tempdir()), "is a folder: give the name of a file in it")
  if (dir.exists("/proc/self")) {
    expect_error(run("/proc/orvanel-run.rds"), "cannot be written in '/proc'")
  }
  for (overwrite in c(FALSE, TRUE)) {
    notes <- tempfile(fileext = ".rds")
    writeLines("my notes", notes)
    expect_error(run(notes, overwrite = overwrite), "is not a checkpoint of Orvanel: it is left as it is")
    expect_identical(readLines(notes), "my notes")
    expect_error(read_checkpoint(notes), "is not a checkpoint of Orvanel")
  }
  expect_error(read_checkpoint(tempfile()), "no checkpoint of a run there")
})

test_that("one run writes a checkpoint at a time; a lock of a process that has ended is taken over", {
  f <- checkpoint_fixture()
  ck <- tempfile(fileext = ".rds")
  lock <- paste0(ck, ".lock")
  host <- Sys.info()[["nodename"]]
  ended <- as.integer(system("sh -c 'echo $$'", intern = TRUE))
  run <- function() {
    set.seed(1)
    sample_networks(f$s1, f$s2, f$links, n_iter = 50, threads = 1, quiet = TRUE, checkpoint = ck)
  }
  cases <- list(
    list(holder = sprintf("1 %s", host), refused = "being written by process 1 on host"),
    list(holder = sprintf("%d elsewhere.example", Sys.getpid()), refused = "on host elsewhere.example"),
    list(holder = sprintf("%d %s", ended, host), refused = NA)
  )
  for (case in cases) {
    writeLines(case$holder, lock)
    if (is.na(case$refused)) {
      expect_s3_class(run(), "orvanel_sample")
      expect_false(file.exists(lock))
    } else {
      expect_error(run(), case$refused, fixed = TRUE)
      expect_identical(readLines(lock), case$holder)
    }
    unlink(c(lock, ck))
  }
})

test_that("a save beyond the file-size limit warns and sampling goes on", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("checkpoint-limit")
  dir.create(dir)
  ck <- file.path(dir, "run.rds")
  report <- file.path(dir, "report.rds")
  script <- file.path(dir, "run.R")
  writeLines(c(
    fixture_lines,
    sprintf("w <- NULL; fit <- withCallingHandlers(sample_networks(s1, s2, links, n_iter = 3000, chains = 1, threads = 1, quiet = TRUE, checkpoint = '%s', checkpoint_every = 0), warning = function(cond) { w <<- c(w, conditionMessage(cond)); invokeRestart('muffleWarning') })", ck),
    sprintf("saveRDS(list(warnings = w, n_iter = fit$settings$n_iter, limit = .Call(Orvanel:::C_file_size_limit)), '%s')", report)
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  # 40 blocks: the probe and the small report fit, a checkpoint does not.
  status <- system(sprintf("ulimit -f 40 && R_LIBS=%s %s --vanilla %s >/dev/null 2>&1",
                           shQuote(paste(.libPaths(), collapse = ":")), shQuote(rscript),
                           shQuote(script)))
  expect_identical(status, 0L)
  out <- readRDS(report)
  expect_true(is.finite(out$limit))
  expect_identical(out$n_iter, 3000L)
  expect_length(out$warnings, 1L)
  expect_match(out$warnings, "chain 1: the checkpoint .* could not be saved: it would take about .* bytes, above this process's file-size limit")
  # The last file that fitted stays, from before the run grew too large.
  expect_lt(readRDS(ck)$settings$n_iter, 3000L)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                   c("report.rds", "run.R", "run.rds"))
})

test_that("a continued run checkpoints each whole chain, which continues as that chain", {
  f <- checkpoint_fixture()
  ck <- tempfile(fileext = ".rds")
  set.seed(5)
  fit <- sample_networks(f$s1, f$s2, f$links, n_iter = 120, burn_in = 100, chains = 2,
                         method = "gibbs", quiet = TRUE)
  longer <- continue_sampling(fit, 100, quiet = TRUE, checkpoint = ck, checkpoint_every = 0)
  same_run(longer, continue_sampling(fit, 100, quiet = TRUE))
  files <- checkpoint_files(ck, 2)
  expect_true(all(file.exists(files)))
  second <- readRDS(files[2L])
  expect_s3_class(second$inputs$scores1, "orvanel_score_recipe")
  # The file is chain 2 of the continued run, from its first iteration on.
  expect_identical(second$settings$n_iter, 220L)
  expect_identical(second$n_tallied, 120)
  expect_identical(second$freq1, longer$chains[[2L]]$freq1)
  expect_identical(second$chains[[1L]]$start1, longer$chains[[2L]]$start1)
  chain2 <- longer$traces[longer$traces$chain == 2L, names(longer$traces) != "chain"]
  rownames(chain2) <- NULL
  expect_identical(second$traces[names(second$traces) != "chain"], chain2)
  expect_identical(read_checkpoint(ck)$chains, longer$chains)
  # Continued further, it goes on exactly as chain 2 of the run in memory.
  on <- continue_sampling(second, 40, quiet = TRUE)
  both <- continue_sampling(longer, 40, quiet = TRUE)
  expect_identical(on$freq2, both$chains[[2L]]$freq2)
  expect_identical(on$chains[[1L]]$mass2, both$chains[[2L]]$mass2)
  expect_identical(unname(on$traces$score1), unname(both$traces$score1[both$traces$chain == 2L]))
  expect_identical(on$chains[[1L]]$seed, both$chains[[2L]]$seed)
  # The files now hold a longer run than the first call's, which refuses them.
  set.seed(5)
  expect_error(sample_networks(f$s1, f$s2, f$links, n_iter = 120, burn_in = 100, chains = 2,
                               quiet = TRUE, checkpoint = ck),
               "n_iter was 220 there, 120 here", fixed = TRUE)
})

test_that("a continuation killed mid-way resumes when the same continue_sampling() call runs again", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("checkpoint-continued")
  dir.create(dir)
  ck <- file.path(dir, "more.rds")
  files <- checkpoint_files(ck, 2)
  script <- file.path(dir, "run.R")
  first <- "fit <- sample_networks(s1, s2, links, n_iter = 200, burn_in = 100, chains = 2, threads = 1, quiet = TRUE)"
  writeLines(c(fixture_lines, first,
               sprintf("continue_sampling(fit, 20000, quiet = TRUE, checkpoint = '%s', checkpoint_every = 0)", ck)),
             script)
  pid <- start_rscript(script)
  expect_true(wait_for_file(files[2L]))
  Sys.sleep(0.3)
  tools::pskill(pid, tools::SIGKILL)
  Sys.sleep(0.2)
  expect_lt(readRDS(files[2L])$settings$n_iter, 20200L)
  expect_error(continue_sampling(read_checkpoint(ck), 10, quiet = TRUE),
               "running the call that wrote the checkpoint again")

  f <- checkpoint_fixture()
  set.seed(7)
  fit <- sample_networks(f$s1, f$s2, f$links, n_iter = 200, burn_in = 100, chains = 2,
                         threads = 1, quiet = TRUE)
  resumed <- continue_sampling(fit, 20000, quiet = TRUE, checkpoint = ck, checkpoint_every = 3600)
  same_run(resumed, continue_sampling(fit, 20000, quiet = TRUE))
  expect_false(file.exists(paste0(ck, ".lock")))
})

test_that("a fit continues only with its own inputs and its chains as they were saved", {
  f <- checkpoint_fixture()
  set.seed(6)
  fit <- sample_networks(f$s1, f$s2, f$links, n_iter = 60, burn_in = 10, chains = 2,
                         threads = 1, quiet = TRUE)
  other <- simulate_layers(n1 = 12, n2 = 10, n_obs = 60, seed = 9)
  swapped <- fit
  swapped$inputs$scores2 <- bic_scores(other$data2, lag = 1, threads = 1)
  seed_edited <- fit
  seed_edited$chains[[2L]]$seed[3L] <- seed_edited$chains[[2L]]$seed[3L] + 1L
  key_edited <- fit
  key_edited$chains[[1L]]$key[1L] <- key_edited$chains[[1L]]$key[1L] + 1
  cases <- list(
    list(fit = swapped, says = "'fit$inputs' are not the inputs the fit was sampled from (the scores of scores2: not the same)"),
    list(fit = seed_edited, says = "'fit$chains[[2]]' has a generator state (seed), key or final state that was changed"),
    list(fit = key_edited, says = "'fit$chains[[1]]' has a generator state (seed), key or final state that was changed")
  )
  for (case in cases) {
    expect_error(continue_sampling(case$fit, 10, quiet = TRUE), case$says, fixed = TRUE)
  }
  expect_s3_class(continue_sampling(fit, 10, quiet = TRUE), "orvanel_sample")
})

test_that("fits and checkpoints saved by 0.2.0 read and continue as the chains they were", {
  fixture_path <- function(name) test_path("fixtures", name)
  # The same chains; the exp traces of 0.2.0 were summed in another order,
  # so they agree to rounding.
  same_traces <- function(a, b) {
    exp_columns <- c("exp1", "exp2")
    expect_identical(a[setdiff(names(a), exp_columns)], b[setdiff(names(b), exp_columns)])
    expect_equal(a[exp_columns], b[exp_columns], tolerance = 1e-12)
  }
  sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 40, seed = 4)
  # The model of 0.2.0: single parents, no own lag, the uniform prior.
  s1 <- bic_scores(sim$data1, lag = 1, own_lag = FALSE, max_parents = 1, threads = 1)
  s2 <- bic_scores(sim$data2, lag = 1, own_lag = FALSE, max_parents = 1, threads = 1)
  links <- make_links(sim$links, s1, s2)
  set.seed(11)
  whole <- sample_networks(s1, s2, links, n_iter = 100, burn_in = 20, chains = 2, quiet = TRUE,
                           threads = 1, parent_prior = "uniform", coupling = 1)
  old <- readRDS(fixture_path("fit-0.2.0.rds"))
  expect_null(old$format_version)
  # Its inputs' hash, made from a file then, is the one made in memory now.
  s <- old$inputs$scores1
  expect_identical(inputs_fingerprint(s$data, s$no_parent, s$lag, s$series$rows),
                   s$inputs_fingerprint)
  more <- continue_sampling(old, 40, quiet = TRUE)
  expect_identical(more$format_version, 1L)
  same_traces(more$traces, whole$traces)
  expect_identical(more$freq1, whole$freq1)
  expect_identical(lapply(more$chains, `[[`, "final2"), lapply(whole$chains, `[[`, "final2"))
  # An inputs hash that does not match (made where R serialises otherwise)
  # only costs the recipe: the table is checkpointed whole, and the chain
  # continues the same.
  foreign <- old
  foreign$inputs$scores1$inputs_fingerprint <- "00000000000000000000000000000000"
  ck_foreign <- tempfile(fileext = ".rds")
  again <- continue_sampling(foreign, 40, quiet = TRUE, checkpoint = ck_foreign)
  same_traces(again$traces, whole$traces)
  kept <- readRDS(checkpoint_files(ck_foreign, 2)[1L])$inputs
  expect_true(is.matrix(kept$scores1$parent))
  expect_s3_class(kept$scores2, "orvanel_score_recipe")

  dir <- tempfile("old-checkpoint")
  dir.create(dir)
  ck <- file.path(dir, "run.rds")
  file.copy(fixture_path("checkpoint-0.2.0.rds"), ck)
  read <- read_checkpoint(ck)
  readers_work(read)
  on <- continue_sampling(read, 40, quiet = TRUE)
  expect_identical(unname(on$traces$score1), unname(whole$traces$score1[whole$traces$chain == 1L]))
  set.seed(11)
  expect_error(sample_networks(s1, s2, links, n_iter = 60, burn_in = 20, quiet = TRUE,
                               checkpoint = ck),
               "was written by Orvanel 0.2.0, which kept no record of its call")

  # Two chains of 0.2.0 left their files only, no record of the run.
  two <- read_checkpoint(file.path(fixture_path("run-0.2.0"), "run.rds"))
  expect_identical(two$checkpoint$saved, 1:2)
  both <- continue_sampling(two, 40, quiet = TRUE)
  same_traces(both$traces, whole$traces)
  expect_identical(both$freq2, whole$freq2)
})

test_that("an interrupt writes the last state reached before it goes on, and releases the lock", {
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
    sprintf("r <- tryCatch(sample_networks(s1, s2, links, n_iter = 2e6, burn_in = 100, coupling = 1, threads = 1, quiet = TRUE, checkpoint = '%s', checkpoint_every = 3600, chains = 1), interrupt = function(e) 'interrupt')", ck),
    sprintf("writeLines(as.character(r), '%s')", report)
  ), script)
  pid <- start_rscript(script)
  wait_for_file(file.path(dir, "started"))
  expect_identical(interrupt_and_read(pid, report, after = 1.5), "interrupt")
  # The hour between saves had not gone by: the file is the interrupt's.
  expect_true(file.exists(ck))
  expect_false(file.exists(paste0(ck, ".lock")))
  saved <- readRDS(ck)
  expect_gt(saved$settings$n_iter, 0L)
  expect_identical(nrow(saved$traces), as.integer(saved$settings$n_iter))
})
