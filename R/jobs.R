# The job runner every set of chains goes through (sampling and the coupling
# evidence alike): futures with their seeds, the progress report, the cancel
# file an interrupt creates, and the tables each worker reads.

# Whether the current plan evaluates futures in this process or in forks of
# it, which see the caller's tables without a copy.
plan_shares_memory <- function() {
  strategy <- future::plan("next")
  inherits(strategy, "uniprocess") ||
    (inherits(strategy, "multicore") && future::supportsMulticore())
}

# What a worker needs of a layer's tables. In this process or its forks,
# the tables themselves; in other processes, their recipe when they can be
# rebuilt from it.
tables_for_workers <- function(t, shares_memory, threads) {
  # The prior's tables hold no N x N table: they go whole.
  if (shares_memory || isTRUE(t$prior)) return(t)
  recipe <- score_recipe(t$source, threads)
  if (is.null(recipe)) {
    message(sprintf("%s: the score table cannot be rebuilt from data (edited by hand, or not from bic_scores()); it is sent whole to every worker",
                    t$arg))
    return(t)
  }
  t$parent <- NULL
  t$source <- NULL
  t$recipe <- recipe
  t
}

# future_lapply(jobs, worker, ...) on the current plan, each job with its
# seed of `seeds`, reporting progress (`steps` in all) unless quiet. The
# worker takes `progress` and `cancel`: chains on workers stop at their next
# chunk once the `cancel` file exists, which an interrupt here creates, so
# that the workers are free for the next call.
run_jobs <- function(jobs, worker, ..., seeds, steps, quiet) {
  cancel <- if (!plan_is_sequential()) tempfile("orvanel-cancel-")
  run <- function(progress) {
    future.apply::future_lapply(jobs, worker, ..., progress = progress, cancel = cancel,
                                future.seed = seeds, future.packages = "Orvanel")
  }
  on_interrupt <- function(cond) if (!is.null(cancel)) cancel_chains(cancel)
  withCallingHandlers(
    if (quiet) {
      run(NULL)
    } else {
      progressr::with_progress(run(progressr::progressor(steps = steps)))
    },
    interrupt = on_interrupt)
}

# After an interrupt: tells the abandoned chains to stop at the end of
# their chunk (about a second away), so that the next call finds its workers
# free. future (1.31) itself offers nothing that stops them: plan(plan())
# restarts cluster workers only once they are idle, and resetWorkers() on
# forked ones only collects those already done. The flag stays in this
# session's temporary folder, where a chain still busy can see it.
cancel_chains <- function(cancel) {
  file.create(cancel)
  invisible()
}

worker_tables <- function(t, threads) {
  if (is.null(t$recipe)) return(t)
  rebuilt <- rebuild_scores(t$recipe, threads)
  t$parent <- rebuilt$parent
  t$no_parent <- rebuilt$no_parent
  t
}
