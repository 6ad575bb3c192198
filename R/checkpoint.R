# Checkpoints: each chain saves its fit so far, so that a run killed by a
# batch system's time limit (or anything else) loses at most the work since
# its last save, and running the same call again picks the run up where it
# stopped. The files record the call they belong to (its fingerprint), so
# that a different call never mixes its chains with theirs.

# The version of the checkpoint files; files without one come from 0.2.0.
checkpoint_version <- 1L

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
  if (dir.exists(checkpoint)) {
    stop_arg("checkpoint", sprintf("'%s' is a folder: give the name of a file in it, such as '%s'",
                                   checkpoint, file.path(checkpoint, "run.rds")))
  }
  list(path = normalizePath(checkpoint, mustWork = FALSE), every = as.double(every))
}

#' Checkpoint files of a run
#'
#' The files that `sample_networks(checkpoint = )` and
#' `continue_sampling(checkpoint = )` write: with one chain the
#' file `checkpoint` itself, with several one file per chain, `checkpoint`
#' with `-chain<k>` before its extension (`run.rds` gives `run-chain1.rds`,
#' `run-chain2.rds`, ...), and `checkpoint` itself then records the run
#' they belong to. While a run writes them, `checkpoint` with `.lock`
#' added holds the process id and host of its R session.
#'
#' Each chain's file holds, as [saveRDS()] writes it, a result of
#' [sample_networks()] for that one chain over the iterations it had done
#' when it was saved (for a continued run, its iterations before the
#' continuation included), with a record of the call that wrote it. Running
#' the same call of [sample_networks()] again resumes the run: finished
#' chains are read, a chain stopped part-way goes on from its file, and a
#' chain not yet started runs from its own stream, so that the result is
#' the one an uninterrupted run gives. [read_checkpoint()] reads the run so
#' far as one fit, which [continue_sampling()] also takes. A chain saved after
#' `k` iterations and continued by `m` gives exactly the chain of one run of
#' `k + m` iterations from the same seed. Score tables that can be rebuilt
#' from their data are kept as their recipe, not as the N x N table, and
#' rebuilt by [continue_sampling()]; a table edited by hand is saved whole.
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

# ---- fingerprints ----

# An MD5 hash of an R object, without the serialisation header (which names
# the R version), so that the same object hashes alike in every session.
hash_of <- function(x) digest::digest(x, algo = "md5", skip = "auto")

# What a layer's draws depend on: its node names, its scores as the sampler
# reads them, and its forbidden, preferred and required pairs.
layer_fingerprint <- function(t, name, threads) {
  # The scores as given: the prior's shift of them is a setting of its own.
  t$prior_shift <- NULL
  out <- list(t$nodes,
              paste(.Call(C_table_fingerprint, t$parent, threads), hash_of(sampled_no_parent(t))),
              hash_of(list(t$forbidden, t$required)))
  stats::setNames(out, paste0(name, c("_nodes", "_scores", "_pairs")))
}

# The inputs part of a call's fingerprint: both layers' tables and the links.
inputs_fingerprint_of <- function(t1, t2, links, threads) {
  c(layer_fingerprint(t1, "scores1", threads), layer_fingerprint(t2, "scores2", threads),
    list(links = hash_of(list(links$links1, links$links2))))
}

# Everything that decides a run's draws: the inputs, every setting that
# changes them (not `threads`: the chains are the same on any number), the
# starts and the generator state the run started from. `coupling` is the
# number given, "auto", or the hash of a coupling_evidence() result.
call_fingerprint <- function(t1, t2, links, settings, starts, coupling, seed) {
  c(list(format = checkpoint_version),
    inputs_fingerprint_of(t1, t2, links, settings$threads),
    settings[c("method", "chains", "n_iter", "burn_in", "thin", "keep_states", "start", "n_obs")],
    list(parent_prior = describe_parent_prior(settings$parent_prior), coupling = coupling,
         start1 = hash_of(starts[[1L]]), start2 = hash_of(starts[[2L]]),
         seed = hash_of(seed)),
    # Runs of single parents keep the fingerprint they had before sets.
    if (isTRUE(settings$max_parents > 1L)) {
      list(max_parents = settings$max_parents,
           sets = hash_of(list(t1$sets[c("candidates", "scores")], t2$sets[c("candidates", "scores")])))
    })
}

# What each part of a fingerprint is, for messages.
fingerprint_parts <- c(
  format = "the checkpoint format",
  scores1_nodes = "the node names of scores1", scores1_scores = "the scores of scores1",
  scores1_pairs = "the forbidden, preferred or required pairs of scores1",
  scores2_nodes = "the node names of scores2", scores2_scores = "the scores of scores2",
  scores2_pairs = "the forbidden, preferred or required pairs of scores2",
  links = "the links", start1 = "start1", start2 = "start2",
  max_parents = "max_parents", sets = "the parent-set scores",
  seed = "the generator state the run started from (.Random.seed: call the same set.seed() first)"
)

# The first part in which fingerprint `now` differs from `was`, described
# for a message, or NULL when they agree.
fingerprint_difference <- function(was, now) {
  for (part in union(names(now), names(was))) {
    if (identical(was[[part]], now[[part]])) next
    what <- fingerprint_parts[part]
    if (!is.na(what)) return(sprintf("%s: not the same", what))
    shown <- function(v) if (is.null(v)) "not recorded" else paste(format(v), collapse = " ")
    return(sprintf("%s was %s there, %s here", part, shown(was[[part]]), shown(now[[part]])))
  }
  NULL
}

# A chain's generator state, key and final states, sealed by a hash: an edit
# of any of them (which would make a continuation another chain) shows.
chain_seal <- function(ch) hash_of(list(ch$seed, ch$key, ch$final1, ch$final2))

# Refuses a fit whose chains were edited since the run, and inputs that are
# not the ones it was sampled from (another data set with the same node
# names, say). Fits from before fingerprints were kept pass unchecked.
verify_fit <- function(fit, t1, t2, arg = "fit") {
  for (k in seq_along(fit$chains)) {
    ch <- fit$chains[[k]]
    if (!is.null(ch$seal) && !identical(chain_seal(ch), ch$seal)) {
      stop_arg(sprintf("%s$chains[[%d]]", arg, k),
               "has a generator state (seed), key or final state that was changed after the run: ",
               "continued, it would not be the chain of one run. Continue the fit as it was saved, ",
               "or start a new run with sample_networks()")
    }
  }
  if (is.null(fit$fingerprint)) return(invisible())
  now <- inputs_fingerprint_of(t1, t2, fit$inputs$links, fit$settings$threads)
  difference <- fingerprint_difference(fit$fingerprint[names(now)], now)
  if (!is.null(difference)) {
    stop_arg(sprintf("%s$inputs", arg),
             sprintf("are not the inputs the fit was sampled from (%s). ", difference),
             "Continue it with the score tables and links of its run, or sample the new ones ",
             "with sample_networks()")
  }
  invisible()
}

# ---- the fit's format ----

# The version of a fit's layout; fits without one come from 0.2.0.
fit_version <- 1L

# A fit of any earlier version in today's layout, the one place where
# older layouts are read. 0.2.0 fits (no version) may lack what 0.2.0
# itself did not record for older fits (there `thin` kept states only, 0 for
# none, and the coupling was given) and the path-count trace; these are
# filled in whenever missing, which also serves fits pieced together by hand.
upgrade_fit <- function(fit) {
  version <- if (is.null(fit$format_version)) 0L else fit$format_version
  if (version > fit_version) {
    stop(sprintf("this fit was saved by a newer version of Orvanel (format %d; this one reads up to %d): update the package",
                 version, fit_version), call. = FALSE)
  }
  s <- fit$settings
  if (is.null(s$keep_states)) {
    s$keep_states <- s$thin > 0
    s$thin <- max(1L, as.integer(s$thin))
  }
  if (is.null(s$coupling_chosen)) s$coupling_chosen <- "given"
  if (is.null(s$parent_prior)) s$parent_prior <- list(kind = "uniform", weights = NULL)
  if (is.null(s$layer_names)) s$layer_names <- c("1", "2")
  fit$settings <- s
  if (!is.null(fit$traces) && is.null(fit$traces$paths)) {
    fit$traces$paths <- rep(NA_real_, nrow(fit$traces))
  }
  fit$format_version <- fit_version
  fit
}

# ---- writing ----

# Writes `object` to `path` so that a kill at any moment leaves the old file
# or the new one, never part of one: a temporary file in the same folder,
# renamed over the target. Temporary files that earlier kills left there are
# removed first. NULL when written, else why not (the old file then stays).
write_atomically <- function(object, path) {
  remove_stale_temporaries(path)
  too_big <- beyond_size_limit(object)
  if (!is.null(too_big)) return(too_big)
  temp <- tempfile(paste0(".", basename(path), "-"), tmpdir = dirname(path))
  on.exit(if (file.exists(temp)) unlink(temp))
  problem <- tryCatch({
    saveRDS(object, temp)
    NULL
  }, error = conditionMessage, warning = conditionMessage)
  if (is.null(problem) && !file.rename(temp, path)) problem <- "it could not be renamed into place"
  problem
}

remove_stale_temporaries <- function(path) {
  prefix <- paste0("^\\Q.", basename(path), "-\\E")
  left <- list.files(dirname(path), pattern = prefix, all.files = TRUE, full.names = TRUE)
  unlink(left)
}

# Why `object` cannot be saved under this process's file-size limit
# (`ulimit -f`), or NULL when it can. A write past the limit raises SIGXFSZ,
# which ends R at once, so the size is checked before writing: the
# serialised size first (a bound of the compressed file), then, only when
# that is above the limit, the compressed size itself.
beyond_size_limit <- function(object) {
  limit <- .Call(C_file_size_limit)
  if (!is.finite(limit)) return(NULL)
  bytes <- serialize(object, NULL)
  # gzip adds a few bytes of framing to what it compresses.
  margin <- 1024
  if (length(bytes) + margin <= limit) return(NULL)
  size <- length(memCompress(bytes, "gzip")) + margin
  if (size <= limit) return(NULL)
  sprintf("it would take about %s bytes, above this process's file-size limit of %s bytes (ulimit -f)",
          format(size, big.mark = ","), format(limit, big.mark = ",", scientific = FALSE))
}

# Fails before any sampling when the checkpoint cannot be written: a probe
# file beside it is created, written and removed.
check_writable <- function(path) {
  probe <- tempfile(paste0(".", basename(path), "-probe-"), tmpdir = dirname(path))
  problem <- tryCatch({
    con <- file(probe, "wb")
    writeBin(as.raw(seq_len(255L)), con)
    close(con)
    NULL
  }, error = conditionMessage, warning = conditionMessage)
  unlink(probe)
  if (!is.null(problem)) {
    stop_arg("checkpoint", sprintf("cannot be written in '%s' (%s): ", dirname(path), problem),
             "choose a folder you may write to, with free space")
  }
}

# ---- one writer per file ----

lock_path <- function(path) paste0(path, ".lock")

# Takes the lock of checkpoint `path` for this R session: a file beside it
# holding the pid and host, created atomically (a hard link, which fails
# when the file exists). A lock whose process has ended on this host is
# taken over; one held by a live process, or on another host (where this
# session cannot tell), is refused. Returns the lock's path.
take_lock <- function(path) {
  lock <- lock_path(path)
  mine <- lock_holder_line()
  temp <- tempfile(paste0(".", basename(lock), "-"), tmpdir = dirname(path))
  writeLines(mine, temp)
  on.exit(unlink(temp))
  for (attempt in 1:5) {
    if (create_exclusively(temp, lock)) return(lock)
    held <- tryCatch(readLines(lock, warn = FALSE), error = function(e) NULL)
    if (is.null(held)) next
    if (!lock_is_stale(held)) {
      holder <- strsplit(held[1L], " ", fixed = TRUE)[[1L]]
      stop_arg("checkpoint", sprintf("'%s' is being written by process %s on host %s (lock '%s'): ",
                                     path, holder[1L], holder[2L], lock),
               "wait for that run to end or use another file; if no such process runs, ",
               "delete the lock file")
    }
    take_over_stale(lock, held)
  }
  stop_arg("checkpoint", sprintf("could not take the lock '%s' of '%s': ", lock, path),
           "another run keeps taking it; use another file")
}

# Puts `from` at `to` only when `to` does not exist: a hard link, which the
# file system refuses atomically when it does; where hard links are not
# supported, a copy that does not overwrite (atomic enough for runs started
# by hand).
create_exclusively <- function(from, to) {
  if (suppressWarnings(file.link(from, to))) return(TRUE)
  !file.exists(to) && file.copy(from, to, overwrite = FALSE)
}

lock_holder_line <- function() sprintf("%d %s", Sys.getpid(), Sys.info()[["nodename"]])

# A lock is stale when its process has ended (or is this session).
lock_is_stale <- function(held) {
  holder <- strsplit(held[1L], " ", fixed = TRUE)[[1L]]
  pid <- suppressWarnings(as.integer(holder[1L]))
  if (length(holder) < 2L || is.na(pid)) return(TRUE)
  if (holder[2L] != Sys.info()[["nodename"]]) return(FALSE)
  pid == Sys.getpid() || !process_alive(pid)
}

process_alive <- function(pid) {
  stat <- file.path("/proc", pid, "stat")
  if (file.exists(stat)) {
    state <- tryCatch(strsplit(readLines(stat, warn = FALSE)[1L], ") ", fixed = TRUE)[[1L]][2L],
                      error = function(e) NA_character_)
    return(!identical(substr(state, 1L, 1L), "Z"))
  }
  isTRUE(tools::pskill(pid, 0L))
}

# Moves a stale lock aside and removes it; a lock that another run took in
# between is put back.
take_over_stale <- function(lock, held) {
  aside <- tempfile(paste0(".", basename(lock), "-stale-"), tmpdir = dirname(lock))
  if (!file.rename(lock, aside)) return(invisible())
  now <- tryCatch(readLines(aside, warn = FALSE), error = function(e) NULL)
  if (!identical(now, held)) create_exclusively(aside, lock)
  unlink(aside)
  invisible()
}

release_lock <- function(lock) {
  held <- tryCatch(readLines(lock, warn = FALSE), error = function(e) NULL)
  if (identical(held[1L], lock_holder_line())) unlink(lock)
  invisible()
}

# ---- the saved run ----

# What a checkpoint file holds: a chain's fit (with its record of the call
# from this version on, without from 0.2.0), the record of a run of several
# chains, or something else (NULL).
checkpoint_kind <- function(object) {
  if (inherits(object, "orvanel_checkpoint")) return("run")
  if (inherits(object, "orvanel_sample")) return(if (is.null(object$checkpoint_record)) "old" else "chain")
  NULL
}

read_checkpoint_file <- function(path) {
  object <- tryCatch(readRDS(path), error = function(e) NULL)
  if (is.null(checkpoint_kind(object))) {
    stop_arg("checkpoint", sprintf("'%s' exists and is not a checkpoint of Orvanel: ", path),
             "it is left as it is; give another file name, or move the file away")
  }
  object
}

# The record of a run of several chains, kept at `checkpoint` itself.
run_record <- function(meta, files) {
  structure(list(version = checkpoint_version, fingerprint = meta$fingerprint,
                 chains = length(files), files = basename(files)),
            class = "orvanel_checkpoint")
}

# Opens the checkpoint of a sample_networks() call: the path must be
# writable, the lock is taken (released by the caller through `lock`), and
# existing files must be this call's (or are replaced, with `overwrite`).
# Returns the checkpoint settings with `lock` and `saved`, each chain's
# saved fit or NULL.
open_checkpoint <- function(checkpoint, fingerprint, overwrite) {
  path <- checkpoint$path
  check_writable(path)
  checkpoint$lock <- take_lock(path)
  opened <- FALSE
  on.exit(if (!opened) release_lock(checkpoint$lock))
  chains <- fingerprint$chains
  files <- checkpoint_files(path, chains)
  checkpoint$saved <- vector("list", chains)
  present <- unique(c(path, files)[file.exists(c(path, files))])
  way_out <- paste0("run the call that wrote it to resume it, continue it with ",
                    "continue_sampling(read_checkpoint(checkpoint), n_iter), ",
                    "give overwrite = TRUE to start afresh, or use another file")
  for (file in present) {
    object <- read_checkpoint_file(file)
    if (overwrite) next
    record <- if (checkpoint_kind(object) == "run") object else object$checkpoint_record
    if (is.null(record)) {
      stop_arg("checkpoint", sprintf("'%s' was written by Orvanel 0.2.0, which kept no record of its call: ", file),
               "continue it with continue_sampling(read_checkpoint(checkpoint), n_iter), ",
               "or give overwrite = TRUE to start afresh")
    }
    difference <- fingerprint_difference(record$fingerprint, fingerprint)
    if (!is.null(difference)) {
      stop_arg("checkpoint", sprintf("'%s' belongs to another call (%s). To go on, ", file, difference),
               way_out)
    }
    if (checkpoint_kind(object) == "chain") {
      k <- object$checkpoint_record$chain
      if (!identical(chain_seal(object$chains[[1L]]), object$chains[[1L]]$seal)) {
        stop_arg("checkpoint", sprintf("'%s' holds chain %d with a generator state, key or final state ", file, k),
                 "changed after it was saved: it cannot be resumed; give overwrite = TRUE to start afresh")
      }
      checkpoint$saved[[k]] <- object
    }
  }
  if (overwrite) unlink(present)
  opened <- TRUE
  checkpoint
}

# Opens the checkpoint of continue_sampling(): as for a new run, but its
# files record the fit's call with the continued length, so that the call
# of the first part does not take them for its own. Files of this very
# continuation (a killed one, run again) are resumed; other checkpoints
# there (the run's own, typically) are replaced, never another kind of file.
open_continued_checkpoint <- function(checkpoint, fit, n_iter) {
  path <- checkpoint$path
  check_writable(path)
  checkpoint$lock <- take_lock(path)
  opened <- FALSE
  on.exit(if (!opened) release_lock(checkpoint$lock))
  chains <- fit$settings$chains
  files <- checkpoint_files(path, chains)
  fingerprint <- fit$fingerprint
  if (!is.null(fingerprint)) fingerprint$n_iter <- as.integer(n_iter)
  checkpoint$saved <- vector("list", chains)
  for (k in which(file.exists(files))) {
    object <- read_checkpoint_file(files[k])
    record <- object$checkpoint_record
    ours <- checkpoint_kind(object) == "chain" && !is.null(fingerprint) &&
      is.null(fingerprint_difference(record$fingerprint, fingerprint)) &&
      identical(record$chain, k) && identical(chain_seal(object$chains[[1L]]), object$chains[[1L]]$seal)
    if (ours) checkpoint$saved[[k]] <- object
  }
  if (file.exists(path)) read_checkpoint_file(path)
  checkpoint$meta <- list(version = checkpoint_version, fingerprint = fingerprint, run_seed = NULL)
  checkpoint$evidence <- fit$coupling_evidence
  opened <- TRUE
  checkpoint
}

# A saved chain's fit, whose run's evidence table and generator state a
# resumed coupling = "auto" takes; NULL when no chain was saved.
saved_meta <- function(saved) {
  have <- Filter(Negate(is.null), saved)
  if (length(have)) have[[1L]]
}

#' Read a run from its checkpoint
#'
#' Reads the files that `sample_networks(checkpoint = )` and
#' `continue_sampling(checkpoint = )` write (see [checkpoint_files()]) as
#' one result of [sample_networks()]: every chain that has saved, as far as
#' it got. `print()`, `summary()`, `plot()`, `as.data.frame()` and the other
#' readers of a fit work on it, also while the run is still in its burn-in
#' (every edge probability is then 0). Chains saved to different points keep
#' their own lengths (`n_tallied` and `settings$n_iter` then have one value
#' per chain); `checkpoint` in the result says which chains were saved and
#' how far. Run the same [sample_networks()] call again to finish the run,
#' or give a run whose chains are all equally long to [continue_sampling()].
#' Checkpoints written by Orvanel 0.2.0 are read too.
#'
#' @param checkpoint The `checkpoint` given to [sample_networks()].
#' @return A result of [sample_networks()], with `checkpoint`: `chains` (of
#'   the run), `saved` (the chains read) and `done` (their iterations).
#' @examples
#' sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 60, seed = 2)
#' s1 <- bic_scores(sim$data1, lag = 1)
#' s2 <- bic_scores(sim$data2, lag = 1)
#' links <- make_links(sim$links, s1, s2)
#' file <- tempfile(fileext = ".rds")
#' set.seed(3)
#' fit <- sample_networks(s1, s2, links, n_iter = 200, chains = 2, quiet = TRUE,
#'                        checkpoint = file)
#' read_checkpoint(file)
#' @export
read_checkpoint <- function(checkpoint) {
  if (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint)) {
    stop_arg("checkpoint", "must be a file name (a single string), not ", describe(checkpoint))
  }
  files <- saved_chain_files(checkpoint)
  if (!length(files) && file.exists(checkpoint)) {
    stop_arg("checkpoint", sprintf("'%s': the run recorded there has saved no chain yet", checkpoint))
  }
  if (!length(files)) {
    stop_arg("checkpoint", sprintf("'%s': no checkpoint of a run there (nor its chains' files)", checkpoint))
  }
  fits <- lapply(unname(files), read_checkpoint_file)
  fits <- lapply(fits, upgrade_fit)
  prints <- lapply(fits, function(f) f$checkpoint_record$fingerprint)
  for (i in seq_along(fits)) {
    difference <- fingerprint_difference(prints[[1L]], prints[[i]])
    if (!is.null(difference)) {
      stop_arg("checkpoint", sprintf("'%s' and '%s' belong to different runs (%s): ",
                                     files[1L], files[i], difference),
               "they cannot be read as one")
    }
  }
  chains <- vapply(fits, function(f) {
    if (is.null(f$checkpoint_record)) NA_integer_ else f$checkpoint_record$chain
  }, integer(1))
  if (anyNA(chains)) chains <- as.integer(names(files))
  of <- if (is.null(prints[[1L]])) max(chains) else prints[[1L]]$chains
  out <- combine_chain_fits(fits)
  out$checkpoint <- list(chains = of, saved = chains,
                         done = vapply(fits, function(f) as.integer(f$settings$n_iter), integer(1)))
  out
}

# What print() says of a run read from its checkpoint.
checkpoint_line <- function(ck) {
  missing <- setdiff(seq_len(ck$chains), ck$saved)
  sprintf("read from a checkpoint: %s of %d saved%s", 
          if (length(ck$saved) == 1L) paste("chain", ck$saved) else paste("chains", and_list(ck$saved)),
          ck$chains,
          if (length(missing)) sprintf(", %s not started", and_list(missing)) else "")
}

# The chain files of checkpoint `path` that exist, named by chain: the file
# itself for one chain, else those of the run's record, or (for 0.2.0 runs,
# which kept no record) the files named as its chains' are.
saved_chain_files <- function(path) {
  if (file.exists(path)) {
    object <- read_checkpoint_file(path)
    if (checkpoint_kind(object) != "run") return(stats::setNames(path, "1"))
    files <- file.path(dirname(path), object$files)
    have <- file.exists(files)
    return(stats::setNames(files[have], which(have)))
  }
  ext <- regmatches(basename(path), regexpr("\\.[A-Za-z0-9]+$", basename(path)))
  stem <- sub("\\.[A-Za-z0-9]+$", "", basename(path))
  pattern <- paste0("^\\Q", stem, "-chain\\E([0-9]+)\\Q", ext, "\\E$")
  found <- list.files(dirname(path), pattern = pattern)
  if (!length(found)) return(character(0))
  k <- as.integer(sub(pattern, "\\1", found, perl = TRUE))
  found <- found[order(k)]
  stats::setNames(file.path(dirname(path), found), sort(k))
}

# One fit of several one-chain fits, chain k the k-th: the fit one run of
# all of them gives. Chains of different lengths keep theirs (n_tallied and
# settings$n_iter then per chain).
combine_chain_fits <- function(fits) {
  chains <- lapply(fits, function(f) f$chains[[1L]])
  traces <- do.call(rbind, lapply(seq_along(fits), function(k) {
    tr <- fits[[k]]$traces
    tr$chain <- rep(k, nrow(tr))
    tr
  }))
  rownames(traces) <- NULL
  first <- fits[[1L]]
  out <- first
  out$chains <- chains
  out$freq1 <- Reduce(`+`, lapply(chains, `[[`, "freq1"))
  out$freq2 <- Reduce(`+`, lapply(chains, `[[`, "freq2"))
  n_tallied <- vapply(fits, function(f) as.double(f$n_tallied), numeric(1))
  n_iter <- vapply(fits, function(f) as.integer(f$settings$n_iter), integer(1))
  out$n_tallied <- if (all(n_tallied == n_tallied[1L])) n_tallied[1L] else n_tallied
  out$settings$n_iter <- if (all(n_iter == n_iter[1L])) n_iter[1L] else n_iter
  out$settings$chains <- length(fits)
  out$traces <- traces
  out$checkpoint_record <- NULL
  if (!is.null(out$fingerprint)) out$fingerprint$n_iter <- out$settings$n_iter
  out
}

# ---- running ----

# The caller's generator state; NULL before its first draw.
current_seed <- function() {
  if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    get(".Random.seed", envir = globalenv())
  }
}

# The chains of a checkpointed run: finished chains read from their files,
# a chain saved part-way continued from its file, the others run from where
# `origin(k)` says (list(start1, start2, seed, key, first, before): for a
# new run their own stream from iteration 0, for a continuation the fit's
# chain), so that the fit is the one an uninterrupted run gives.
# `settings$n_iter` is the length every chain reaches.
run_checkpointed <- function(t1, t2, links, settings, checkpoint, inputs, quiet, origin) {
  chains <- settings$chains
  checkpoint$inputs <- checkpoint_inputs(t1, t2, links, settings$threads)
  checkpoint$chains <- chains
  if (chains > 1L) {
    files <- checkpoint_files(checkpoint$path, chains)
    problem <- write_atomically(run_record(checkpoint$meta, files), checkpoint$path)
    if (!is.null(problem)) stop_arg("checkpoint", sprintf("'%s' could not be written: %s", checkpoint$path, problem))
  }
  saved <- checkpoint$saved
  # The saved fits reach the chains through `before`, not every worker.
  checkpoint$saved <- NULL
  from <- lapply(seq_len(chains), function(k) {
    f <- saved[[k]]
    if (is.null(f)) return(origin(k))
    ch <- f$chains[[1L]]
    list(start1 = given_start(ch$final1, t1), start2 = given_start(ch$final2, t2),
         seed = ch$seed, key = ch$key, sums = ch$sums, first = as.integer(f$settings$n_iter),
         before = f)
  })
  first <- vapply(from, `[[`, integer(1), "first")
  todo <- which(first < settings$n_iter)
  part <- function(name) lapply(from[todo], `[[`, name)
  runs <- if (length(todo)) {
    run_chains(t1, t2, links, list(part("start1"), part("start2")), settings,
               first_iteration = first[todo], seeds = part("seed"), quiet = quiet,
               checkpoint = checkpoint, keys = part("key"), before = part("before"),
               sums = part("sums"),
               chain_ids = todo, remaining = settings$n_iter - first[todo])
  }
  # future_lapply() moves the caller's generator on by one draw, even with
  # the seeds given; a run with nothing left to sample does the same, so
  # that whatever follows the call draws as after an uninterrupted run.
  if (!length(todo)) sample.int(1L, 1L)
  fits <- saved
  for (i in seq_along(todo)) {
    k <- todo[i]
    run <- runs[[i]]
    run$traces$chain <- rep(1L, nrow(run$traces))
    one <- settings
    one$n_iter <- settings$n_iter - first[k]
    one$chains <- 1L
    fit <- new_sample(list(run), t1, t2, one, first_iteration = first[k], inputs = inputs)
    fits[[k]] <- if (is.null(from[[k]]$before)) fit else merge_samples(from[[k]]$before, fit)
  }
  out <- combine_chain_fits(fits)
  out$settings <- fit_settings(settings)
  out$inputs <- inputs
  out$coupling_evidence <- NULL
  out$fingerprint <- NULL
  out
}

# A start at the parents a chain ended with, as resolve_starts() gives one.
given_start <- function(final, t) list(kind = "given", ids = state_ids(final, t))

# Where chain k of a new run starts: its start and own stream, at 0.
new_run_origin <- function(starts, streams) {
  # Made now: making them moves the caller's generator on, as the run does.
  force(streams)
  function(k) {
    list(start1 = starts[[1L]][[k]], start2 = starts[[2L]][[k]], seed = streams[[k]],
         key = NULL, first = 0L, before = NULL)
  }
}

# Where chain k of a continued fit goes on: its last state, generator and
# key, after its iterations so far.
continued_origin <- function(fit, t1, t2) {
  function(k) {
    ch <- fit$chains[[k]]
    list(start1 = given_start(ch$final1, t1), start2 = given_start(ch$final2, t2),
         seed = ch$seed, key = ch$key, sums = ch$sums, first = as.integer(fit$settings$n_iter),
         before = chain_of(fit, k))
  }
}

# The streams that future.apply gives the chains for future.seed = TRUE
# (L'Ecuyer-CMRG streams from the caller's generator), made here so that a
# resumed run can give a chain not yet begun its own stream. The caller's
# generator moves on by one draw, as there.
chain_streams <- function(chains) {
  seed <- current_seed()
  if (!(length(seed) == 7L && seed[1L] %% 10000L == 407L)) {
    RNGkind("L'Ecuyer-CMRG")
    lecuyer <- current_seed()
    assign(".Random.seed", seed, envir = globalenv())
    seed <- lecuyer
  }
  sample.int(1L, 1L)
  streams <- vector("list", chains)
  for (k in seq_len(chains)) {
    streams[[k]] <- parallel::nextRNGSubStream(seed)
    seed <- parallel::nextRNGStream(seed)
  }
  streams
}

# Saves chain `chain` as a one-chain fit whenever `every` seconds have gone
# by at a chunk's end, and at its last; flush() writes the latest state not
# yet saved (on an interrupt). `result_at` makes the chain's result from a
# snapshot taken at a chunk's end. A continued run (from iteration
# `first_iteration`) saves the chain's fit so far, `before`, extended by the
# new iterations, so that the file holds the whole chain. A save that fails
# warns (once per chain) and sampling goes on: the last good file stays.
checkpoint_saver <- function(checkpoint, chain, t1, t2, settings, result_at,
                             first_iteration = 0, before = NULL) {
  chains <- if (is.null(checkpoint$chains)) settings$chains else checkpoint$chains
  path <- checkpoint_files(checkpoint$path, chains)[chain]
  last_saved <- proc.time()[["elapsed"]]
  pending <- NULL
  warned <- FALSE
  write <- function() {
    run <- result_at(pending)
    run$chain <- 1L
    run$traces$chain <- rep(1L, nrow(run$traces))
    one <- settings
    one$n_iter <- pending$done
    one$chains <- 1L
    fit <- new_sample(list(run), t1, t2, one, first_iteration = first_iteration,
                      inputs = checkpoint$inputs)
    if (!is.null(before)) fit <- merge_samples(before, fit)
    fit$coupling_evidence <- checkpoint$evidence
    if (!is.null(checkpoint$meta)) {
      fit$fingerprint <- checkpoint$meta$fingerprint
      fit$fingerprint$n_iter <- fit$settings$n_iter
      fit$checkpoint_record <- c(checkpoint$meta, list(chain = as.integer(chain)))
    }
    problem <- write_atomically(fit, path)
    if (!is.null(problem) && !warned) {
      warning(sprintf("chain %d: the checkpoint '%s' could not be saved: %s. The last saved file stays; sampling goes on",
                      chain, path, problem), call. = FALSE)
      warned <<- TRUE
    }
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
