# The cost of a gibbs iteration through R on 1 to 14 threads: the path a user
# takes, sample_networks() and then continue_sampling(), chunks, traces and
# path counts included. Two layers of n nodes (simulate_layers(): five links
# per node), BIC tables with lag 1, coupling 1. For each thread count a chain
# is started (`warm` iterations), then continued by `short` and by `long`
# iterations; the cost per iteration is the difference of the two
# continuations' wall times over long - short, which leaves out what every
# continuation pays once (the chain's set-up and preparation, the result).
# Prints the load average beside the figures: the machine may be shared.
#
#   R_LIBS=<library> Rscript bench/gibbs/r_path_threads.R [nodes] [short] [long] [threads] [repeats]
#
# Defaults: 10000 nodes, 200 and 1200 iterations, threads "1,2,4,8,14", 3
# repeats (rounds in which every thread count takes its turn; the lowest
# difference is kept: other work on the machine only adds time).
library(Orvanel)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1]]) else 10000L
short <- if (length(args) >= 2L) as.integer(args[[2]]) else 200L
long <- if (length(args) >= 3L) as.integer(args[[3]]) else 1200L
threads <- if (length(args) >= 4L) as.integer(strsplit(args[[4]], ",")[[1]]) else c(1L, 2L, 4L, 8L, 14L)
repeats <- if (length(args) >= 5L) as.integer(args[[5]]) else 3L
threads <- threads[threads <= parallelly::availableCores()]

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_character_)
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

sim <- simulate_layers(n1 = n, n2 = n, n_obs = 150, lag = 1, extra_links = 4, seed = 1)
s1 <- bic_scores(sim$data1, lag = 1)
s2 <- bic_scores(sim$data2, lag = 1)
links <- make_links(sim$links, s1, s2)
rm(sim)
invisible(gc())

seconds <- function(expr) system.time(expr)[["elapsed"]]

cat(sprintf("%d nodes per layer; continuations of %d and %d iterations; load %s\n",
            n, short, long, load_average()))
# One chain per thread count, all kept, and the counts take turns in every
# round: the machine's speed drifts from one hour to the next, and each
# count's best then comes from the same stretch of time.
fits <- lapply(threads, function(t) {
  set.seed(2)
  sample_networks(s1, s2, links, n_iter = short, burn_in = 0, threads = t,
                  method = "gibbs", coupling = 1, quiet = TRUE)
})
per_iteration <- matrix(NA_real_, repeats, length(threads))
loads <- character(length(threads))
for (r in seq_len(repeats)) {
  for (i in seq_along(threads)) {
    a <- seconds(continue_sampling(fits[[i]], short, quiet = TRUE))
    b <- seconds(continue_sampling(fits[[i]], long, quiet = TRUE))
    per_iteration[r, i] <- (b - a) / (long - short)
    loads[i] <- load_average()
  }
}
out <- data.frame(threads = threads, ms_per_iteration = 1000 * apply(per_iteration, 2, min),
                  load = loads)
one <- which(threads == 1L)
out$speedup <- if (length(one) == 1L) out$ms_per_iteration[one] / out$ms_per_iteration else NA_real_
# Each round's own speed-ups: how far they move tells how far to trust the
# best ones.
if (length(one) == 1L && repeats > 1L) {
  rounds <- per_iteration[, one] / per_iteration
  out$round_speedups <- apply(rounds, 2, function(x) paste(sprintf("%.2f", x), collapse = " "))
}
print(out, digits = 3, row.names = FALSE)
