# Cost of the results of a run with many chains: sampling, print(),
# summary() and convergence() on a 2-node problem with few iterations, so
# that the per-chain work of the results functions is all that grows.
#
#   Rscript bench/chains/many_chains.R 1000 10000
#
# Prints seconds per step and per thousand chains for each count, and the
# ratio of the largest count's time to the smallest's against the ratio of
# the counts (equal ratios: time in proportion to the chains).
library(Orvanel)

counts <- as.integer(commandArgs(TRUE))
if (!length(counts)) counts <- c(1000L, 10000L)

sim <- simulate_layers(n1 = 2, n2 = 2, n_obs = 30, seed = 1)
s1 <- bic_scores(sim$data1, lag = 1)
s2 <- bic_scores(sim$data2, lag = 1)
links <- make_links(sim$links, s1, s2)

seconds <- function(expr) system.time(expr)[["elapsed"]]
rows <- lapply(counts, function(chains) {
  set.seed(1)
  fit <- NULL
  sample <- seconds(fit <- suppressWarnings(
    sample_networks(s1, s2, links, n_iter = 20, burn_in = 10, chains = chains, quiet = TRUE)))
  data.frame(chains = chains, sample = sample,
             print = seconds(utils::capture.output(print(fit))),
             summary = seconds(summary(fit)),
             convergence = seconds(convergence(fit)))
})
times <- do.call(rbind, rows)
print(times, row.names = FALSE)
cat("\nseconds per 1,000 chains:\n")
per <- times
per[, -1] <- times[, -1] / (times$chains / 1000)
print(per, row.names = FALSE, digits = 3)
if (length(counts) > 1L) {
  last <- nrow(times)
  cat(sprintf("\n%d / %d chains = %.1f; time ratios: %s\n", times$chains[last], times$chains[1],
              times$chains[last] / times$chains[1],
              paste(sprintf("%s %.1f", names(times)[-1],
                            unlist(times[last, -1]) / unlist(times[1, -1])), collapse = ", ")))
}
