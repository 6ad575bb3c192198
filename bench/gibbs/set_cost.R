# What parent sets cost a gibbs iteration, through sample_networks(): the
# same scores (sets of up to 2 among 30 candidates) sampled with
# max_parents = 1 and with max_parents = 2, at coupling 1, one chain.
# Per-iteration time = (a run of `long` iterations - a run of `short`) /
# (long - short), so that the chain's preparation and the R calls around it
# drop out; late iterations (after the burn-in, with the averaged
# conditionals) are those timed. Prints both and their ratio.
#
#   R_LIBS=<library> Rscript bench/gibbs/set_cost.R [nodes,...] [threads] [long] [short]
library(Orvanel)

args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args) >= 1L) as.integer(strsplit(args[[1]], ",")[[1]]) else c(2000L, 20000L)
threads <- if (length(args) >= 2L) as.integer(args[[2]]) else 1L
long <- if (length(args) >= 3L) as.integer(args[[3]]) else 300L
short <- if (length(args) >= 4L) as.integer(args[[4]]) else 100L

seconds <- function(s1, s2, links, n_iter, max_parents) {
  set.seed(1)
  system.time(sample_networks(s1, s2, links, n_iter = n_iter, burn_in = short %/% 2,
                              chains = 1, coupling = 1, threads = threads, quiet = TRUE,
                              max_parents = max_parents))[["elapsed"]]
}

for (n in sizes) {
  sim <- simulate_layers(n1 = n, n2 = n, n_obs = 200, lag = 1, extra_links = 4, seed = 1)
  made <- system.time({
    s1 <- bic_scores(sim$data1, lag = 1, max_parents = 2, threads = max(threads, 4L))
    s2 <- bic_scores(sim$data2, lag = 1, max_parents = 2, threads = max(threads, 4L))
  })[["elapsed"]]
  links <- make_links(sim$links, s1, s2)
  rm(sim)
  per <- vapply(1:2, function(k) {
    (seconds(s1, s2, links, long, k) - seconds(s1, s2, links, short, k)) / (long - short)
  }, numeric(1))
  cat(sprintf(paste0("%6d nodes, %2d threads: %.2f ms per iteration with single parents, ",
                     "%.2f ms with sets of up to 2: %.2fx (scores: %.0f s)\n"),
              n, threads, 1e3 * per[1], 1e3 * per[2], per[2] / per[1], made))
  rm(s1, s2, links)
  invisible(gc(verbose = FALSE))
}
