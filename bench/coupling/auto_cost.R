# What coupling = "auto" costs against a fixed coupling: one sample_networks()
# run (4 chains of 3,000 iterations by default, 4 threads) on simulate_layers()
# data, in a process of its own so that its peak resident memory is its own.
# Prints the run's seconds (the score tables not counted), the peak memory,
# and for "auto" the chosen coupling and the grid the evidence ran.
#
# Run: R_LIBS=build/lib Rscript bench/coupling/auto_cost.R nodes mode [links] [n_iter] [chains]
#   mode: a coupling (e.g. 1) or auto; links: yes (the default) or none
#   e.g. for m in 1 auto; do Rscript bench/coupling/auto_cost.R 2000 $m; done
library(Orvanel)
args <- commandArgs(trailingOnly = TRUE)
n <- as.integer(args[1])
mode <- args[2]
with_links <- length(args) < 3L || args[3] != "none"
n_iter <- if (length(args) >= 4L) as.integer(args[4]) else 3000L
chains <- if (length(args) >= 5L) as.integer(args[5]) else 4L
threads <- 4L

peak_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", s[grepl("^VmHWM", s)])) / 1024
}
sim <- simulate_layers(n1 = n, n2 = n, n_obs = 100, strength = 0.5, noise = 1, seed = 1)
s1 <- bic_scores(sim$data1, lag = 1, threads = threads)
s2 <- bic_scores(sim$data2, lag = 1, threads = threads)
pairs <- if (with_links) sim$links else sim$links[0, , drop = FALSE]
links <- make_links(pairs, s1, s2)
coupling <- if (mode == "auto") "auto" else as.numeric(mode)
set.seed(1)
t0 <- proc.time()[["elapsed"]]
fit <- sample_networks(s1, s2, links, n_iter = n_iter, chains = chains, coupling = coupling,
                       threads = threads, quiet = TRUE)
seconds <- proc.time()[["elapsed"]] - t0
ev <- fit$coupling_evidence
cat(sprintf("nodes %d  links %s  coupling %s  %d x %d it.  %.2f s  peak %.0f MB%s\n", n,
            if (with_links) "yes" else "none", mode, chains, n_iter, seconds, peak_mb(),
            if (is.null(ev)) "" else
              sprintf("  chosen %s  grid %s", format(fit$settings$coupling),
                      paste(format(ev$coupling), collapse = " "))))
