# Cost per iteration of a gibbs chain through the R interface, early and late
# in a run, with the tallies the package keeps: BIC-form tables of n nodes
# per layer (200 observations, 80% of the nodes with a true parent, layer 2
# mirroring layer 1 through each node's first link), five links per layer-1
# node, coupling 1. Prints ms per iteration over iterations 100-400 and over
# 1900-2200 (or the stretches given), CPU time over wall time (cores used),
# and the pairs tallied.
#
#   R_LIBS=<library> Rscript bench/gibbs/late_run.R [nodes] [threads] [method]
library(Orvanel)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1]]) else 10000L
threads <- if (length(args) >= 2L) as.integer(args[[2]]) else 1L
method <- if (length(args) >= 3L) args[[3]] else "gibbs"
stretches <- list(early = c(100L, 400L), late = c(1900L, 2200L))

n_obs <- 200
set.seed(17)
truth <- ifelse(runif(n) < 0.8, (seq_len(n) + sample.int(n - 1L, n, replace = TRUE) - 1L) %% n + 1L,
                NA_integer_)
bic_layer <- function() {
  no_parent <- n_obs * log(runif(n, 0.5, 2)) + log(n_obs)
  parent <- matrix(pmin(rnorm(n * n)^2 / n_obs, 0.99), n, n)
  parent <- no_parent + log(n_obs) + n_obs * log1p(-parent)
  has <- which(!is.na(truth))
  parent[cbind(has, truth[has])] <- no_parent[has] + log(n_obs) + n_obs * log(0.4)
  diag(parent) <- Inf
  list(no_parent = no_parent, parent = parent)
}
t1 <- bic_layer()
t2 <- bic_layer()
pairs <- cbind(rep(seq_len(n), each = 5L),
               c(rbind(seq_len(n), matrix(sample.int(n, 4L * n, replace = TRUE), 4L))))
pairs <- unique(pairs)
list_matrix <- function(rows, cols, n_rows) {
  by_row <- split(cols, factor(rows, levels = seq_len(n_rows)))
  width <- max(lengths(by_row))
  m <- matrix(0L, n_rows, width + 1L)
  for (r in seq_len(n_rows)) {
    k <- length(by_row[[r]])
    if (k) m[r, seq_len(k)] <- by_row[[r]]
    m[r, width + 1L] <- k
  }
  m
}
links1 <- list_matrix(pairs[, 1], pairs[, 2], n)
links2 <- list_matrix(pairs[, 2], pairs[, 1], n)
none <- list(integer(0), integer(0))
start <- (seq_len(n) %% n) + 1L

set.seed(2024)
prepare <- system.time(
  handle <- .Call(Orvanel:::C_chain_new, t1$no_parent, t1$parent, none, links1, start,
                  t2$no_parent, t2$parent, none, links2, start, n_obs, 0, 0, method, 1,
                  threads))
if (method == "gibbs" && exists("C_chain_set_key", asNamespace("Orvanel")))
  invisible(.Call(Orvanel:::C_chain_set_key, handle, c(1, 2, 3, 4)))
done <- 0L
run_to <- function(iteration) {
  k <- iteration - done
  if (k > 0L) invisible(.Call(Orvanel:::C_chain_run, handle, k, 0L))
  done <<- iteration
}
cat(sprintf("%s, %d nodes per layer, %d threads: preparation %.2f s wall\n", method, n, threads,
            prepare[["elapsed"]]))
for (name in names(stretches)) {
  s <- stretches[[name]]
  run_to(s[1])
  time <- system.time(run_to(s[2]))
  cpu <- time[["user.self"]] + time[["sys.self"]]
  cat(sprintf("  %-5s iterations %d-%d: %7.2f ms per iteration, %.2f cores used\n", name, s[1],
              s[2], 1e3 * time[["elapsed"]] / (s[2] - s[1]), cpu / time[["elapsed"]]))
}
tallies <- .Call(Orvanel:::C_chain_tallies, handle)
cat(sprintf("  pairs tallied: %d (%.0f per node)\n", length(tallies$tally1$i) +
              length(tallies$tally2$i), (length(tallies$tally1$i) + length(tallies$tally2$i)) / (2 * n)))
