# The cost of the node's own lag and of parent-set scores beside the
# single-parent table: one layer of N nodes and 150 time points (149 lag
# pairs). Times the table without and with the own lag (best of two runs
# each), then the parent sets of 2 and of up to 3 of each node's 30 best
# candidates added to the own-lag table (the candidate scan and the set
# scores), and the memory the sets take. Run from the repository root after
# make install:
#   R_LIBS=build/lib Rscript --vanilla bench/score_tables/parent_sets.R [N] [threads]
suppressMessages(library(Orvanel))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[1L]) else 2000L
threads <- if (length(args) >= 2L) as.integer(args[2L]) else 4L

set.seed(1)
sim <- simulate_layers(n1 = n, n2 = 2, n_obs = 150, lag = 1, strength = 0.6, noise = 1)
x <- sim$data1
rm(sim)

best_of_two <- function(f) {
  times <- vapply(1:2, function(i) {
    gc()
    system.time(f())[["elapsed"]]
  }, numeric(1))
  min(times)
}
plain <- best_of_two(function() bic_scores(x, lag = 1, own_lag = FALSE, threads = threads))
own <- best_of_two(function() bic_scores(x, lag = 1, own_lag = TRUE, threads = threads))
s <- bic_scores(x, lag = 1, threads = threads)
cat(sprintf("%d nodes, 149 pairs, %d threads: table %.2f s without the own lag, %.2f s with it (x%.2f); table %.2f GB\n",
            n, threads, plain, own, own / plain, as.numeric(object.size(s$parent)) / 1e9))
for (k in 2:3) {
  gc()
  elapsed <- system.time(with_sets <- Orvanel:::with_parent_sets(s, k, 30L, threads))[["elapsed"]]
  gb <- as.numeric(object.size(with_sets$set_scores) + object.size(with_sets$candidates)) / 1e9
  cat(sprintf("  max_parents = %d, 30 candidates: sets %.2f s more (x%.2f of the own-lag table); %.3f GB\n",
              k, elapsed, elapsed / own, gb))
  rm(with_sets)
}
