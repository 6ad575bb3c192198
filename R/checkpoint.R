# Checkpoints: each chain saves its fit so far, so that a run killed by a
# batch system's time limit (or anything else) loses at most the work since
# its last save.

# The checkpoint settings as run_chains() hands them on, or NULL for none.
check_checkpoint <- function(checkpoint, every) {
  if (is.null(checkpoint)) return(NULL)
  if (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint) ||
      !nzchar(checkpoint)) {
    stop_arg("checkpoint", "must be a file name (a single string), not ", describe(checkpoint))
  }
  if (!is.numeric(every) || length(every) != 1L || is.na(every) || every < 0) {
    stop_arg("checkpoint_every", "must be a number of seconds >= 0")
  }
  folder <- dirname(checkpoint)
  if (!dir.exists(folder)) stop_arg("checkpoint", sprintf("is in '%s', which does not exist", folder))
  list(path = normalizePath(checkpoint, mustWork = FALSE), every = as.double(every))
}

#' Checkpoint files of a run
#'
#' The files that `sample_networks(checkpoint = )` and
#' `continue_sampling(checkpoint = )` write: with one chain the
#' file `checkpoint` itself, with several one file per chain, `checkpoint`
#' with `-chain<k>` before its extension (`run.rds` gives `run-chain1.rds`,
#' `run-chain2.rds`, ...).
#'
#' Each file holds, as [saveRDS()] writes it, a result of
#' [sample_networks()] for that one chain over the iterations it had done
#' when it was saved (for a continued run, its iterations before the
#' continuation included): read it with [readRDS()] and go on with
#' [continue_sampling()]. A chain saved after `k` iterations and continued by
#' `m` gives exactly the chain of one run of `k + m` iterations from the same
#' seed (chain `k` of several continues as that chain). Score tables that
#' can be rebuilt from their data are kept as their recipe, not as the N x N
#' table, and rebuilt by [continue_sampling()]; a table edited by hand is
#' saved whole.
#'
#' @param checkpoint The `checkpoint` given to [sample_networks()].
#' @param chains The number of chains of the run.
#' @return The file names, one per chain.
#' @examples
#' checkpoint_files("run.rds", chains = 2)
#' @export
checkpoint_files <- function(checkpoint, chains = 1) {
  chains <- check_count(chains, "chains", lower = 1)
  if (chains == 1L) return(checkpoint)
  ext <- regmatches(checkpoint, regexpr("\\.[A-Za-z0-9]+$", checkpoint))
  base <- if (length(ext)) substr(checkpoint, 1L, nchar(checkpoint) - nchar(ext)) else checkpoint
  paste0(base, "-chain", seq_len(chains), if (length(ext)) ext else "")
}

# The inputs a checkpoint keeps: recipes of the tables that can be rebuilt
# from data (a checkpoint is written often; an N x N table is not).
checkpoint_inputs <- function(t1, t2, links, threads) {
  keep <- function(t) {
    recipe <- score_recipe(t$source, threads)
    if (is.null(recipe)) t$source else recipe
  }
  list(scores1 = keep(t1), scores2 = keep(t2), links = links)
}

# Writes `object` to `path` so that a kill at any moment leaves the old file
# or the new one, never part of one: a temporary file in the same folder,
# renamed over the target.
write_atomically <- function(object, path) {
  temp <- tempfile(paste0(".", basename(path), "-"), tmpdir = dirname(path))
  on.exit(if (file.exists(temp)) unlink(temp))
  saveRDS(object, temp)
  if (!file.rename(temp, path)) stop(sprintf("could not write the checkpoint '%s'", path), call. = FALSE)
  invisible(path)
}

# Saves chain `chain` as a one-chain fit whenever `every` seconds have gone
# by at a chunk's end, and at its last; flush() writes the latest state not
# yet saved (on an interrupt). `result_at` makes the chain's result from a
# snapshot taken at a chunk's end. A continued run (from iteration
# `first_iteration`) saves the chain's fit so far, `before`, extended by the
# new iterations, so that the file holds the whole chain.
checkpoint_saver <- function(checkpoint, chain, t1, t2, settings, result_at,
                             first_iteration = 0, before = NULL) {
  path <- checkpoint_files(checkpoint$path, settings$chains)[chain]
  last_saved <- proc.time()[["elapsed"]]
  pending <- NULL
  write <- function() {
    run <- result_at(pending)
    run$chain <- 1L
    run$traces$chain <- rep(1L, nrow(run$traces))
    one <- settings
    one$n_iter <- pending$done
    one$chains <- 1L
    fit <- new_sample(list(run), t1, t2, one, first_iteration = first_iteration,
                      inputs = checkpoint$inputs)
    if (!is.null(before)) {
      fit <- merge_samples(before, fit)
      fit$coupling_evidence <- before$coupling_evidence
    }
    write_atomically(fit, path)
    pending <<- NULL
    last_saved <<- proc.time()[["elapsed"]]
  }
  list(
    reached = function(snap, last) {
      pending <<- snap
      if (last || proc.time()[["elapsed"]] - last_saved >= checkpoint$every) write()
    },
    flush = function() if (!is.null(pending)) write()
  )
}
