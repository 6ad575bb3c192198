# Red against the straightforward baseline (bench/red/red_baseline.cpp, built
# here as its own shared library), both called through .C as a caller would:
# 100 iterations at 2,000 nodes per layer, the copies .C makes included. The
# two must return identical tallies, traces and generator states.
#
# Usage: Rscript bench/red/dotc.R <build directory>
library(Orvanel)

args <- commandArgs(trailingOnly = TRUE)
build <- if (length(args)) args[[1L]] else tempdir()
src <- normalizePath(file.path("bench", "red"))
lib <- file.path(build, paste0("red_baseline", .Platform$dynlib.ext))
if (!file.exists(lib)) {
  matrix_src <- normalizePath(file.path("src", "matrix.cpp"))
  include <- normalizePath(file.path("inst", "include"))
  old <- setwd(build)
  file.copy(c(file.path(src, c("red_baseline.cpp", "red_baseline.h")), matrix_src,
              normalizePath(file.path(dirname(matrix_src), "matrix.h"))), ".", overwrite = TRUE)
  # matrix.h takes its declarations from the public header.
  writeLines(paste0("PKG_CPPFLAGS = -DR_NO_REMAP -I", shQuote(include)), "Makevars")
  Sys.setenv(R_MAKEVARS_USER = file.path(build, "Makevars"))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", basename(lib), "red_baseline.cpp", "matrix.cpp"),
                    stdout = FALSE)
  setwd(old)
  if (status != 0L) stop("could not build the baseline")
}
dll <- dyn.load(lib)

n <- 2000L
n_iter <- 100L
set.seed(17)
links <- cbind(matrix(sample(n, 5 * n, TRUE), n, 5), 5L)
links2 <- cbind(matrix(sample(n, 5 * n, TRUE), n, 5), 5L)
score1 <- matrix(rnorm(n * n, 10, 3), n, n)
score2 <- matrix(rnorm(n * n, 10, 3), n, n)
np1 <- rnorm(n, 12, 3)
np2 <- rnorm(n, 12, 3)
p1 <- sample(n, n, TRUE)
p2 <- sample(n, n, TRUE)

run <- function(which) {
  set.seed(2024)
  t <- system.time(out <- if (which == "Red") {
    utils::capture.output(res <- .C("Red", p1, n, p2, n, links, n, 6L, links2, n, 6L,
                                    0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, 50L, n_iter, n_iter %/% 2L,
                                    parentFreq2 = integer(n * n), parentFreq1 = integer(n * n),
                                    scoreTrace2 = double(n_iter), scoreTrace1 = double(n_iter),
                                    expTrace2 = double(n_iter), expTrace1 = double(n_iter),
                                    np2, score2, np1, score1, PACKAGE = "Orvanel"))
    res
  } else {
    .C("RedBaseline", p1, n, p2, n, links, n, 6L, links2, n, 6L, 50L, n_iter, n_iter %/% 2L,
       parentFreq2 = integer(n * n), parentFreq1 = integer(n * n),
       scoreTrace2 = double(n_iter), scoreTrace1 = double(n_iter),
       expTrace2 = double(n_iter), expTrace1 = double(n_iter),
       np2, score2, np1, score1, PACKAGE = "red_baseline")
  })[["elapsed"]]
  keep <- c("parentFreq2", "parentFreq1", "scoreTrace2", "scoreTrace1", "expTrace2", "expTrace1")
  list(seconds = t, out = c(out[keep], list(seed = .Random.seed)))
}
best <- function(which, reps) {
  runs <- lapply(seq_len(reps), function(i) run(which))
  runs[[which.min(vapply(runs, `[[`, 0, "seconds"))]]
}
red <- best("Red", 5)
baseline <- best("baseline", 3)
empty_call <- system.time(.C("Red", p1, n, p2, n, links, n, 6L, links2, n, 6L,
                             0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, 50L, 0L, 0L,
                             integer(n * n), integer(n * n), double(0), double(0),
                             double(0), double(0), np2, score2, np1, score1,
                             PACKAGE = "Orvanel"))[["elapsed"]]
cat(sprintf("%d nodes per layer, %d iterations, through .C (best of several runs)\n", n, n_iter))
cat(sprintf("  baseline %.3f s, Red %.3f s: %.1fx; identical: %s\n", baseline$seconds,
            red$seconds, baseline$seconds / red$seconds,
            if (identical(red$out, baseline$out)) "yes" else "NO"))
cat(sprintf("  of which the copies .C makes (a call of 0 iterations): %.3f s\n", empty_call))
cat(sprintf("  without them: baseline %.3f s, Red %.3f s: %.1fx\n", baseline$seconds - empty_call,
            red$seconds - empty_call, (baseline$seconds - empty_call) / (red$seconds - empty_call)))
if (!identical(red$out, baseline$out)) quit(status = 1L)
