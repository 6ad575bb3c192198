# Thread counts for the native passes over score tables.

#' Threads for the native work
#'
#' The number of threads [bic_scores()] and [sample_networks()] use unless
#' given `threads`: the `Ncpus` option (as for `install.packages()`; 1 when
#' unset), at most 2 when `_R_CHECK_LIMIT_CORES_` is set (as `R CMD check
#' --as-cran` does). Results never depend on the number of threads.
#'
#' @return A whole number of at least 1.
#' @examples
#' default_threads()
#' old <- options(Ncpus = 2)
#' default_threads()
#' options(old)
#' @export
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
