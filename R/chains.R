# One chain's run on whatever worker the plan chose: its native handle, its
# chunks of iterations, its checkpoints and what it hands back.

# `before`: with a checkpoint of a continued run, each chain's fit so far
# (from chain_of()), which its checkpoints extend.
# `sums`: for a continued gibbs run, each chain's averaged conditionals so
# far. `prepared`: a preparation made for other chains (shared_preparation()),
# used if it serves these tables. `chain_ids`, `remaining` and a vector of
# `first_iteration`s run some chains of a run each from its own point (a
# resumed checkpoint), the i-th of each list being chain chain_ids[i]'s.
run_chains <- function(t1, t2, links, starts, settings, first_iteration, seeds, quiet,
                       checkpoint = NULL, keys = NULL, before = NULL, sums = NULL,
                       chain_ids = seq_len(settings$chains), remaining = settings$n_iter,
                       prepared = NULL) {
  shares <- plan_shares_memory()
  w1 <- tables_for_workers(t1, shares, settings$threads)
  w2 <- tables_for_workers(t2, shares, settings$threads)
  firsts <- rep_len(first_iteration, length(chain_ids))
  remaining <- rep_len(as.integer(remaining), length(chain_ids))
  jobs <- lapply(seq_along(chain_ids), function(i) {
    list(chain = chain_ids[i], start1 = starts[[1L]][[i]], start2 = starts[[2L]][[i]],
         key = keys[[i]], before = before[[i]], sums = sums[[i]],
         first_iteration = firsts[i], n_iter = remaining[i])
  })
  warn_oversubscribed(settings$chains, settings$threads)
  # The limit on the sums a chain copies out, as chain_tallies() takes it
  # (NULL: none); read here, where the user set it: a worker of another
  # process would not see the option.
  kept <- kept_sums_limit()
  settings$sums_limit <- if (is.finite(kept)) max(0, floor(kept))
  # A preparation made for other chains (`prepared`, as evidence_run() gives
  # it) serves these if it was made on these very tables.
  if (!shares || !prepared_serves(prepared, t1, t2)) {
    prepared <- shared_preparation(t1, t2, settings, shares)
  }
  run_jobs(jobs, run_one_chain, tables1 = w1, tables2 = w2, links = links,
           settings = settings, first_iteration = first_iteration, checkpoint = checkpoint,
           prepared = prepared, seeds = if (is.null(seeds)) TRUE else seeds,
           steps = sum(remaining), quiet = quiet)
}

# One chain, on whatever worker the plan chose. R's generator holds the
# chain's own stream on entry; its state on exit is kept for continuing.
# `averaged = FALSE`: no averaged conditionals (chains that only trace their
# path counts).
run_one_chain <- function(job, tables1, tables2, links, settings, first_iteration, progress,
                          checkpoint = NULL, cancel = NULL, prepared = NULL, averaged = TRUE) {
  prepared <- if (is.environment(prepared)) prepared$handle
  if (!is.null(job$first_iteration)) first_iteration <- job$first_iteration
  t1 <- worker_tables(tables1, settings$threads)
  t2 <- worker_tables(tables2, settings$threads)
  start1 <- chain_start(job$start1, t1)
  start2 <- chain_start(job$start2, t2)
  seed_start <- get(".Random.seed", envir = globalenv())
  handle <- if (!is.null(t1$sets)) {
    threaded(.Call(C_set_chain_new, sampled_no_parent(t1), t1$parent, t1$forbidden,
                   links$links1, first_parents(start1), native_sets(t1$sets, start1),
                   sampled_no_parent(t2), t2$parent, t2$forbidden, links$links2,
                   first_parents(start2), native_sets(t2$sets, start2),
                   settings$n_obs, settings$burn_in, first_iteration, settings$coupling,
                   settings$threads, prepared))
  } else {
    threaded(.Call(C_gibbs_chain_new, sampled_no_parent(t1), t1$parent, t1$forbidden,
                   links$links1, start1, sampled_no_parent(t2), t2$parent, t2$forbidden,
                   links$links2, start2,
                   settings$n_obs, settings$burn_in, first_iteration, settings$method,
                   settings$coupling, settings$threads, prepared))
  }
  key <- if (settings$method == "gibbs") gibbs_key(handle, job$key)
  # A continued chain adds to the sums it had, as one long run would.
  if (settings$method == "gibbs" && (!averaged || !is.null(job$sums))) {
    .Call(C_chain_set_sums, handle, if (averaged) job$sums$sums1, if (averaged) job$sums$sums2)
  }
  n_iter <- if (is.null(job$n_iter)) settings$n_iter else job$n_iter
  # Chunks of about a second (at most a hundredth of the run, unless the
  # settings allow more: the evidence's short runs): the pauses in which
  # progress is reported, checkpoints are written and a cancelled chain stops.
  largest <- max(1L, n_iter %/% 100L, settings$largest_chunk)
  chunk <- min(largest, 10L)
  seconds <- if (is.null(checkpoint)) c(0.25, 1) else c(1, 4)
  done <- 0L
  pieces <- list()
  # The chain at the end of the last chunk: its tallies, traces and generator.
  # `sums_limit`: its averaged conditionals' sums only if they have at most
  # this many entries (NULL: always).
  snapshot <- function(sums_limit = NULL) {
    list(tallies = .Call(C_chain_tallies, handle, sums_limit), pieces = length(pieces),
         done = done, seed = get(".Random.seed", envir = globalenv()))
  }
  # `current`: the snapshot is of the chain as it stands, whose own sums
  # then give the probabilities without a copy loaded from the snapshot's.
  result_at <- function(snap, current = FALSE) {
    mass <- if (isTRUE(snap$tallies$averaged)) {
      if (current) {
        .Call(C_chain_edge_mass, handle, NULL, NULL)
      } else {
        .Call(C_chain_edge_mass, handle, snap$tallies$sums1, snap$tallies$sums2)
      }
    }
    chain_result(job$chain, snap$tallies, pieces[seq_len(snap$pieces)], snap$done, start1,
                 start2, seed_start, snap$seed, settings, first_iteration, key, mass)
  }
  saver <- if (!is.null(checkpoint)) {
    checkpoint_saver(checkpoint, job$chain, t1, t2, settings, result_at, first_iteration,
                     job$before)
  }
  sample_chunks <- function() {
    while (done < n_iter) {
      if (!is.null(cancel) && file.exists(cancel)) return(invisible())
      k <- min(chunk, n_iter - done)
      began <- proc.time()[["elapsed"]]
      pieces[[length(pieces) + 1L]] <<- threaded(.Call(C_chain_run, handle, k, settings$thin,
                                                       settings$keep_states))
      took <- proc.time()[["elapsed"]] - began
      done <<- done + k
      if (took < seconds[1L]) chunk <<- min(largest, 2L * chunk)
      if (took > seconds[2L]) chunk <<- max(1L, chunk %/% 2L)
      if (!is.null(saver)) saver$reached(snapshot(), done == n_iter)
      if (!is.null(progress)) progress(amount = k)
    }
  }
  if (is.null(saver)) {
    sample_chunks()
  } else {
    # The last state reached at a chunk's end is written before an interrupt
    # unwinds this call (the state within a chunk is not one a run passes
    # through at an iteration's end, so it cannot be continued).
    withCallingHandlers(sample_chunks(), interrupt = function(cond) saver$flush())
  }
  # The fit keeps the sums only up to the limit (new_sample()): larger ones
  # are not copied out at all.
  out <- result_at(snapshot(sums_limit = settings$sums_limit), current = TRUE)
  # The chain's native memory (its conditionals' sums above all: gigabytes on
  # large layers) is invisible to R's collector, which would keep the chains
  # of a sequential plan alive side by side: freed before the next starts.
  .Call(C_chain_release, handle)
  out
}

# The chain after `done` of its iterations, as run_one_chain returns it.
# `mass`: for gibbs, the averaged conditionals as chain_edge_mass() gives them.
chain_result <- function(chain, tallies, pieces, done, start1, start2, seed_start, seed,
                         settings, first_iteration, key = NULL, mass = NULL) {
  field <- function(name) unlist(lapply(pieces, `[[`, name), use.names = FALSE)
  states <- function(name) do.call(rbind, lapply(pieces, `[[`, name))
  list(
    chain = chain,
    tally1 = tallies$tally1, tally2 = tallies$tally2,
    mass1 = mass$mass1, mass2 = mass$mass2,
    sums = if (!is.null(mass) && !is.null(tallies$sums1)) {
      list(sums1 = tallies$sums1, sums2 = tallies$sums2)
    },
    final1 = tallies$state1, final2 = tallies$state2,
    start1 = start1, start2 = start2,
    traces = data.frame(
      chain = rep(chain, length(field("iterations"))),
      iteration = field("iterations"),
      score1 = field("score1"), score2 = field("score2"),
      exp1 = field("exp1"), exp2 = field("exp2"),
      committed1 = as.logical(field("committed1")), committed2 = as.logical(field("committed2")),
      moves1 = field("moves1"), moves2 = field("moves2"), paths = field("paths")),
    seed_start = seed_start, key = key,
    thinned = if (settings$keep_states) {
      list(iteration = field("iterations"), states1 = states("states1"),
           states2 = states("states2"))
    },
    seed = seed
  )
}

# The no-parent scores as the sampler reads them: shifted by the set-size
# prior (R/parent_prior.R), and infinite for a child with a required parent,
# which never goes without one (an infinite score has no weight).
sampled_no_parent <- function(t) {
  if (!length(t$required) && is.null(t$prior_shift)) return(t$no_parent)
  np <- as.double(t$no_parent)
  if (!is.null(t$prior_shift)) np <- np + t$prior_shift
  np[t$required] <- Inf
  np
}

# The preparation for chains on a plan that shares memory (`shares`), in an
# environment (future cannot look for globals inside a pointer): `handle`
# (NULL when the plan shares nothing), and what it was made from.
shared_preparation <- function(t1, t2, settings, shares) {
  e <- new.env(parent = emptyenv())
  if (shares) {
    e$handle <- gibbs_prepared(t1, t2, settings)
    e$made_from <- preparation_inputs(t1, t2)
  }
  e
}

preparation_inputs <- function(t1, t2) {
  lapply(list(t1, t2), function(t) list(sampled_no_parent(t), t$parent, t$forbidden))
}

# Whether `prepared` (from shared_preparation()) holds the conditionals of
# t1 and t2: made from the same tables (the same objects, which identical()
# sees at once), the same no-parent scores and forbidden pairs.
prepared_serves <- function(prepared, t1, t2) {
  is.environment(prepared) && !is.null(prepared$handle) &&
    identical(prepared$made_from, preparation_inputs(t1, t2))
}

# The gibbs conditionals of both layers, prepared once in this process for
# chains that run in it or in forks of it (which read them where they are):
# the chains then do not each prepare the same thing, and the preparation
# runs on every thread, which a forked worker could not use. NULL for red.
gibbs_prepared <- function(t1, t2, settings) {
  if (settings$method != "gibbs") return(NULL)
  threaded(.Call(C_gibbs_prepare, sampled_no_parent(t1), t1$parent, t1$forbidden,
                 sampled_no_parent(t2), t2$parent, t2$forbidden, settings$threads))
}

# The key of a gibbs chain's counter-based draws: drawn from the chain's own
# stream when it starts (four 32-bit words), the one it had when it goes on.
gibbs_key <- function(handle, key = NULL) {
  if (is.null(key)) key <- floor(stats::runif(4L) * 2^32)
  .Call(C_chain_set_key, handle, key)
  key
}
