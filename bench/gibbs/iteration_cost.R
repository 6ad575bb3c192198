# What one iteration of a gibbs chain with parent sets (the defaults) costs
# through sample_networks(), before the burn-in ends and after it (with the
# averaged conditionals): simulate_layers() data with 200 observations and
# five links per node, BIC tables with lag 1 and sets of up to 2 (or single
# parents: max_parents 1), one chain at a fixed coupling on `threads`
# threads.
#   burn-in:  (a run of `long` iterations all in the burn-in - a run of 50) / (long - 50)
#   averaged: (a run of `long` iterations, burn-in 30 - the first) / (long - 30),
#             plus the burn-in figure; the end of the chain (every pair's
#             probability) is part of it, as late iterations are.
# The lowest of `repeats` runs of each is kept: other work on the machine
# only adds time.
#
#   R_LIBS=<library> Rscript bench/gibbs/iteration_cost.R [nodes] [threads] [coupling] [long] [repeats] [max_parents]
library(Orvanel)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1]]) else 20000L
threads <- if (length(args) >= 2L) as.integer(args[[2]]) else parallelly::availableCores()
coupling <- if (length(args) >= 3L) as.numeric(args[[3]]) else 6
long <- if (length(args) >= 4L) as.integer(args[[4]]) else 800L
repeats <- if (length(args) >= 5L) as.integer(args[[5]]) else 2L
max_parents <- if (length(args) >= 6L) as.integer(args[[6]]) else 2L

sim <- simulate_layers(n1 = n, n2 = n, n_obs = 200, lag = 1, extra_links = 4, seed = 1)
s1 <- bic_scores(sim$data1, lag = 1, threads = threads, max_parents = max_parents)
s2 <- bic_scores(sim$data2, lag = 1, threads = threads, max_parents = max_parents)
links <- make_links(sim$links, s1, s2)
rm(sim)

seconds <- function(n_iter, burn_in) {
  min(vapply(seq_len(repeats), function(r) {
    set.seed(2)
    system.time(sample_networks(s1, s2, links, n_iter = n_iter, burn_in = burn_in, chains = 1,
                                coupling = coupling, threads = threads, quiet = TRUE))[["elapsed"]]
  }, numeric(1)))
}

short <- seconds(50L, 30L)
burning <- seconds(long, long - 20L)
averaged <- seconds(long, 30L)
burn_ms <- 1000 * (burning - short) / (long - 50L)
avg_ms <- burn_ms + 1000 * (averaged - burning) / (long - 50L)
cat(sprintf(paste0("%d nodes per layer, sets of up to %d, %d threads, coupling %g, %d iterations: ",
                   "%.2f ms per burn-in iteration, %.2f ms per averaged iteration ",
                   "(%.2fx); runs of %.1f, %.1f and %.1f s\n"),
            n, max_parents, threads, coupling, long, burn_ms, avg_ms, avg_ms / burn_ms, short, burning,
            averaged))
