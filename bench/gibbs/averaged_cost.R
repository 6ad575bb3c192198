# Cost of the averaged conditionals in a gibbs chain through the R interface,
# on layers from simulate_layers() (tables from bic_scores()): ms per
# iteration of the same chain with the sums kept and without, interleaved in
# stretches, the final pass over both tables that turns the sums into edge
# probabilities, and the pairs the sums and the result hold.
#
#   R_LIBS=<library> Rscript bench/gibbs/averaged_cost.R [nodes] [threads] [iterations]
library(Orvanel)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1]]) else 2000L
threads <- if (length(args) >= 2L) as.integer(args[[2]]) else 1L
iterations <- if (length(args) >= 3L) as.integer(args[[3]]) else 100L

sim <- simulate_layers(n1 = n, n2 = n, n_obs = 200, seed = 7)
s1 <- bic_scores(sim$data1, lag = 1, threads = threads)
s2 <- bic_scores(sim$data2, lag = 1, threads = threads)
links <- make_links(sim$links, s1, s2)
none <- list(integer(0), integer(0))
start <- rep(NA_integer_, n)

# Two chains on the same tables from the same start and key: one keeps the
# sums, the other does not, so both go through the same states.
chain <- function(averaged) {
  h <- .Call(Orvanel:::C_chain_new, s1$no_parent, s1$parent, none, links$links1, start,
             s2$no_parent, s2$parent, none, links$links2, start, 200, 0, 0, "gibbs", 1,
             threads)
  .Call(Orvanel:::C_chain_set_key, h, c(1, 2, 3, 4))
  if (!averaged) .Call(Orvanel:::C_chain_set_sums, h, NULL, NULL)
  h
}
with <- chain(TRUE)
without <- chain(FALSE)
run <- function(h, k) system.time(.Call(Orvanel:::C_chain_run, h, k, 1L, FALSE))[["elapsed"]]
# Past the start, where every chain moves a lot.
invisible(run(with, 200L))
invisible(run(without, 200L))
stretch <- max(10L, iterations %/% 5L)
times <- c(with = 0, without = 0)
for (s in seq_len(5L)) {
  times[["without"]] <- times[["without"]] + run(without, stretch)
  times[["with"]] <- times[["with"]] + run(with, stretch)
}
ms <- 1e3 * times / (5L * stretch)
tallies <- .Call(Orvanel:::C_chain_tallies, with)
pass <- system.time(mass <- .Call(Orvanel:::C_chain_edge_mass, with, tallies$sums1,
                                  tallies$sums2))[["elapsed"]]
visited <- length(tallies$tally1$i) + length(tallies$tally2$i)
held <- length(tallies$sums1$i) + length(tallies$sums2$i)
kept <- length(mass$mass1$i) + length(mass$mass2$i)
cat(sprintf(paste0("%d nodes per layer, %d threads, %d iterations after 200: %.3f ms per ",
                   "iteration without the sums, %.3f with (%.2f times); final pass %.3f s\n",
                   "pairs per node: %.1f visited, %.1f in the sums, %.1f of probability >= 1e-6\n"),
            n, threads, 5L * stretch, ms[["without"]], ms[["with"]], ms[["with"]] / ms[["without"]],
            pass, visited / (2 * n), held / (2 * n), kept / (2 * n)))
