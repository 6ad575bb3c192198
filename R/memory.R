# What a run keeps grows with its iterations: a row of traces per chain and
# kept iteration, and with keep_states = TRUE a parent per node as well. A
# run whose result cannot fit is refused before it starts, not after
# minutes of sampling when the result is put together.

# Bytes of one kept iteration of one chain: the trace row (chain, committed
# and moves as integers or logicals; iteration, scores, exp terms and paths
# as doubles) and, kept, the parents of both layers' nodes (integers) with
# the iteration's number and its name in both state matrices' row names.
trace_row_bytes <- 5 * 4 + 6 * 8
state_bytes_per_node <- 4
state_row_bytes <- 8 + 2 * 64

# The result is put together from the chains' pieces, which are alive at the
# same time as the whole: about twice its size at the peak.
assembly_factor <- 2

# Bytes the kept traces (and states) of a run need at their peak; a state
# keeps `members` parents per node (a run of parent sets: max_parents).
kept_bytes <- function(sizes, n_iter, thin, chains, keep_states, kept_before = 0,
                       members = 1L) {
  kept <- ceiling(n_iter / thin) * as.double(chains) + kept_before
  per_iteration <- trace_row_bytes +
    if (keep_states) state_row_bytes + state_bytes_per_node * members * sum(sizes) else 0
  assembly_factor * kept * per_iteration
}

# The memory a run may use for what it keeps: the option
# `orvanel.memory_limit` (bytes) when set, else the machine's physical
# memory; Inf when neither is known.
memory_limit <- function() {
  limit <- getOption("orvanel.memory_limit")
  if (!is.null(limit)) {
    if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit <= 0) {
      stop("option 'orvanel.memory_limit' must be a positive number of bytes, not ",
           describe(limit), call. = FALSE)
    }
    return(as.double(limit))
  }
  physical_memory()
}

physical_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", n = 1L, warn = FALSE), error = function(e) "",
                   warning = function(w) "")
  kb <- suppressWarnings(as.double(sub("^MemTotal:\\s*([0-9]+) kB.*$", "\\1", info)))
  if (length(kb) != 1L || is.na(kb)) Inf else kb * 1024
}

check_kept_memory <- function(sizes, n_iter, thin, chains, keep_states, kept_before = 0,
                              members = 1L) {
  needed <- kept_bytes(sizes, n_iter, thin, chains, keep_states, kept_before, members)
  limit <- memory_limit()
  if (needed <= limit) return(invisible(needed))
  what <- if (keep_states) "traces and states" else "traces"
  # The smallest thinning whose result takes at most half of the limit.
  enough <- ceiling(thin * needed / (limit / 2))
  fits <- enough <= n_iter
  way_out <- if (fits) {
    sprintf("keep every %s-th iteration with thin = %s (about %s)", format_count(enough),
            format_count(enough),
            format_bytes(kept_bytes(sizes, n_iter, enough, chains, keep_states, kept_before,
                                    members)))
  } else {
    "run fewer iterations at a time (continue_sampling() adds more), or fewer chains"
  }
  if (keep_states) way_out <- paste0(way_out, ", or keep_states = FALSE")
  stop_arg("thin", sprintf(paste0("= %s keeps %s of %s iterations of %s chain%s: about %s, ",
                                  "more than the %s this machine can hold (%s); %s"),
                           format_count(thin), what, format_count(n_iter), format_count(chains),
                           if (chains == 1L) "" else "s", format_bytes(needed),
                           format_bytes(limit),
                           if (is.null(getOption("orvanel.memory_limit"))) "its physical memory"
                           else "option orvanel.memory_limit",
                           way_out))
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1000))))
  sprintf("%s %s", format(signif(bytes / 1000^power, 3), big.mark = ","), units[power + 1])
}
