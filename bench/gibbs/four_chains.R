# The genome-scale run: two layers of n nodes observed over 200 time points
# (simulate_layers(): a true parent for most nodes, each layer-1 node linked
# to its layer-2 counterpart and to four random layer-2 nodes), their BIC
# score tables (lag 1), and four gibbs chains of n_iter iterations (coupling
# 1) on a future plan. Prints the wall time of the tables and of the chains,
# the CPU time over wall time of each (cores used), and the peak memory
# against the two tables' size. With data "noise", every node is pure noise
# and five random links per node: no node has a parent, the posterior of
# every node is spread over the whole layer and the chains tally far more
# pairs.
#
#   R_LIBS=<library> Rscript bench/gibbs/four_chains.R [nodes] [n_iter] [plan] [threads] [data] [coupling]
#
# coupling: a number (1 by default) or "auto", chosen from the data as
# sample_networks() does by default (the evidence's chains are then timed
# with the run).
#
# plan: "sequential" (the chains one after another, each on `threads`
# threads) or "multicore" (four forked workers; a worker runs one thread,
# as the parent has run threads before the fork).
library(Orvanel)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1]]) else 20000L
n_iter <- if (length(args) >= 2L) as.integer(args[[2]]) else 1000L
plan <- if (length(args) >= 3L) args[[3]] else "sequential"
threads <- if (length(args) >= 4L) as.integer(args[[4]]) else parallelly::availableCores()
data <- if (length(args) >= 5L) args[[5]] else "sim"
coupling <- if (length(args) >= 6L) args[[6]] else "1"
if (coupling != "auto") coupling <- as.numeric(coupling)

timed <- function(expr) {
  cpu <- proc.time()
  wall <- system.time(value <- expr)[["elapsed"]]
  used <- proc.time() - cpu
  # Forked workers' CPU time comes back as the children's.
  cpu_s <- used[["user.self"]] + used[["sys.self"]] + used[["user.child"]] + used[["sys.child"]]
  list(value = value, wall = wall, cores = cpu_s / wall)
}

set.seed(1)
if (data == "noise") {
  x1 <- matrix(rnorm(200 * n), 200, n)
  x2 <- matrix(rnorm(200 * n), 200, n)
  pairs <- unique(cbind(rep(seq_len(n), each = 5L), sample.int(n, 5L * n, replace = TRUE)))
} else {
  sim <- simulate_layers(n1 = n, n2 = n, n_obs = 200, lag = 1, extra_links = 4, seed = 1)
  x1 <- sim$data1
  x2 <- sim$data2
  pairs <- sim$links
  rm(sim)
}
tables <- timed(list(bic_scores(x1, lag = 1, threads = threads),
                     bic_scores(x2, lag = 1, threads = threads)))
rm(x1, x2)
s1 <- tables$value[[1]]
s2 <- tables$value[[2]]
links <- make_links(pairs, s1, s2)

if (plan == "multicore") {
  future::plan(future::multicore, workers = 4L)
} else {
  future::plan(future::sequential)
}
set.seed(2)
chains <- timed(sample_networks(s1, s2, links, n_iter = n_iter, chains = 4, threads = threads,
                                method = "gibbs", coupling = coupling, quiet = TRUE))
status <- readLines("/proc/self/status")
peak <- 1024 * as.numeric(gsub("[^0-9]", "", status[startsWith(status, "VmHWM")]))
table_bytes <- 2 * 8 * as.numeric(n)^2
cat(sprintf("coupling %s (chosen: %s)\n", format(coupling), format(chains$value$settings$coupling)))
cat(sprintf(paste0("%d nodes per layer (%s), plan %s, %d threads: tables %.1f s (%.1f cores), ",
                   "four chains of %d iterations %.1f s (%.1f cores), together %.1f s; ",
                   "peak memory of this process %.2f GB, %.2fx the two tables (%.2f GB)\n"),
            n, data, plan, threads, tables$wall, tables$cores, n_iter, chains$wall, chains$cores,
            tables$wall + chains$wall, peak / 1e9, peak / table_bytes, table_bytes / 1e9))
