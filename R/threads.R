# Thread counts for the native passes over score tables.

# The number of threads a native pass uses unless told otherwise: the
# "Ncpus" option (1 when unset or unusable), at most 2 under R CMD check
# --as-cran, which sets _R_CHECK_LIMIT_CORES_ to ask packages to stay within
# two cores.
default_threads <- function() {
  n <- getOption("Ncpus", 1L)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) n <- 1L
  n <- as.integer(min(n, .Machine$integer.max))
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(limit) && !identical(tolower(limit), "false")) n <- min(n, 2L)
  max(1L, n)
}

# A thread count given by the user: a whole number of at least 1.
check_threads <- function(threads, arg = "threads") {
  check_count(threads, arg, lower = 1)
}
