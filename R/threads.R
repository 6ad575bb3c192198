# Thread counts for the native work: the default, and the one cap every
# count given by a user goes through.

#' Threads for the native work
#'
#' The number of threads [bic_scores()] and [sample_networks()] use unless
#' given `threads`: the option `Orvanel.threads` when set (for example
#' `options(Orvanel.threads = 4)` once per session), otherwise half of the
#' cores this process may use, `parallelly::availableCores()` (which knows
#' cgroups, affinity masks and scheduler limits; the `mc.cores` option, which
#' `future` sets to 1 in its workers, is left out), and at least 1. When
#' `_R_CHECK_LIMIT_CORES_` is set (as `R CMD check --as-cran` does) it is at
#' most 2. Results never depend on the number of threads.
#'
#' [sample_networks()] and [coupling_evidence()] use one thread by default
#' when the larger layer has fewer than 50 nodes (unless the option is set):
#' there a sweep of a layer is a few microseconds of work, and more threads
#' gain little while keeping every core they take busy. From about 50 nodes
#' on, a chain on several threads runs clearly faster than on one (see
#' `bench/README.md`).
#'
#' A count given as `threads` (or through the option) beyond the available
#' cores is lowered to them, with a message: more threads than cores only
#' slow the work down. The native code lowers it further, silently, where
#' the process's memory limit (`ulimit -v`) leaves no room for more thread
#' stacks; and runs on one thread in a process forked after it ran threads
#' (`future::plan(multicore)`, `parallel::mclapply()`), which inherits no
#' threads from its parent. When the system refuses to start some threads
#' (the process limit, `ulimit -u`), the work runs on those it got, with the
#' same results, and a warning says how many started.
#'
#' With several chains on a parallel `future::plan()`, `threads` is per
#' chain: [sample_networks()] warns when its workers on this machine
#' (`multicore`, `multisession`) times `threads` exceed
#' the available cores.
#'
#' @param nodes The node count of the larger layer of the problem the
#'   threads are for, or `NULL` for any size.
#' @return A whole number of at least 1.
#' @examples
#' default_threads()
#' old <- options(Orvanel.threads = 2)
#' default_threads()
#' options(old)
#' @export
default_threads <- function(nodes = NULL) {
  n <- getOption("Orvanel.threads")
  n <- if (!is.null(n)) {
    check_threads(n, "options(Orvanel.threads)")
  } else if (!is.null(nodes) && nodes < threaded_nodes) {
    1L
  } else {
    max(1L, available_cores() %/% 2L)
  }
  if (check_limits_cores()) n <- min(n, 2L)
  as.integer(n)
}

# Layers below this many nodes are sampled on one thread unless asked
# otherwise: measured through sample_networks(), more threads only started
# to pay at about 30 nodes, and gained little up to 50.
threaded_nodes <- 50L

# The node count of the larger layer of two score lists, NULL when either
# is not one (the checks that follow say what is wrong).
larger_layer <- function(scores1, scores2) {
  n <- vapply(list(scores1, scores2), function(s) {
    if (is.list(s) && !is.null(s$no_parent)) length(s$no_parent) else NA_integer_
  }, integer(1))
  if (anyNA(n)) NULL else max(n)
}

# The cores this process may use. The mc.cores option does not count: future
# sets it to 1 in its workers, where a chain still runs on the `threads` its
# caller chose. parallelly reads cgroups and scheduler settings (some
# milliseconds), so the answer is kept for the session, anew when the R CMD
# check limit changes.
cores_seen <- new.env(parent = emptyenv())
available_cores <- function() {
  key <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (identical(cores_seen$key, key)) return(cores_seen$n)
  methods <- eval(formals(parallelly::availableCores)$methods, envir = asNamespace("parallelly"))
  methods <- setdiff(methods, "mc.cores")
  n <- suppressWarnings(as.integer(min(parallelly::availableCores(methods = methods))))
  if (length(n) != 1L || is.na(n) || n < 1L) n <- 1L
  cores_seen$key <- key
  cores_seen$n <- n
  n
}

check_limits_cores <- function() {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  nzchar(limit) && !identical(tolower(limit), "false")
}

# A thread count given by the user: a whole number of at least 1, lowered to
# the available cores with a message. The one place such a count is capped.
check_threads <- function(threads, arg = "threads") {
  n <- check_count(threads, arg, lower = 1)
  cores <- available_cores()
  if (n > cores) {
    message(sprintf("'%s' is %d but this process may use %d cores: using %d threads",
                    arg, n, cores, cores))
    n <- cores
  }
  n
}

# Warns when the chains that run at once on workers of this machine would
# ask for more threads than it has cores (workers elsewhere have their own).
warn_oversubscribed <- function(chains, threads) {
  local <- inherits(future::plan("next"), c("multicore", "multisession"))
  if (threads < 2L || chains < 2L || !local) return(invisible())
  workers <- min(chains, suppressWarnings(as.integer(future::nbrOfWorkers())))
  cores <- available_cores()
  if (!is.na(workers) && workers * threads > cores) {
    warning(sprintf(paste0("%d chains at once on %d threads each ask for %d threads, but this ",
                           "machine gives %d cores: 'threads' is per chain; lower it to %d"),
                    workers, threads, workers * threads, cores, max(1L, cores %/% workers)),
            call. = FALSE)
  }
  invisible()
}

plan_is_sequential <- function() inherits(future::plan("next"), "uniprocess")

# The value of a native call that may run threads, after warning when the
# system refused to start some of them (the process limit on threads, ulimit
# -u): the work is the same on fewer threads, only slower.
threaded <- function(value) {
  force(value)
  got <- .Call(C_thread_shortfall)
  if (!is.null(got)) {
    warning(sprintf(paste0("started %d of %d threads: the process limit allows no more; ",
                           "lower 'threads' to %d or raise the limit (ulimit -u)"),
                    got[2L], got[1L], got[2L]), call. = FALSE)
  }
  value
}
