# Times the run diagnostics at genome-like sizes: convergence(), the edge
# ranking (top rows and, where allowed, the full ranking) and the area under
# the precision-recall curve of parent_recovery(), each next to a plain R
# computation over all pairs (dense, as a baseline) in the same run; both
# must give the same ranking and area.
#
#   R_LIBS=build/lib Rscript bench/bench_diagnostics.R [nodes per layer] [iterations]
suppressPackageStartupMessages(library(Orvanel))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[[1]]) else 2000L
n_iter <- if (length(args) >= 2) as.integer(args[[2]]) else 200L

seconds <- function(expr) {
  best <- Inf
  for (r in 1:3) {
    t0 <- proc.time()[["elapsed"]]
    force(expr())
    best <- min(best, proc.time()[["elapsed"]] - t0)
  }
  best
}

sim <- simulate_layers(n1 = n, n2 = n, n_obs = 100, strength = 0.5, noise = 1, seed = 1)
s1 <- bic_scores(sim$data1, lag = 1)
s2 <- bic_scores(sim$data2, lag = 1)
links <- make_links(sim$links, s1, s2)
set.seed(1)
fit <- suppressWarnings(sample_networks(s1, s2, links, n_iter = n_iter, burn_in = n_iter %/% 4,
                                        chains = 4, quiet = TRUE))
visited <- Matrix::nnzero(fit$freq1) + Matrix::nnzero(fit$freq2)
cat(sprintf("%d nodes per layer, 4 chains of %d iterations, %d visited pairs of %.0f\n",
            n, n_iter, visited, 2 * n * (n - 1)))

# The baseline: every pair listed and ordered in R.
plain_ranking <- function() {
  rows <- lapply(1:2, function(l) {
    s <- fit$inputs[[paste0("scores", l)]]
    g <- expand.grid(child = seq_len(n), parent = seq_len(n))
    g$layer <- l
    g$count <- as.matrix(fit[[paste0("freq", l)]])[cbind(g$child, g$parent)]
    g$gain <- s$no_parent[g$child] - s$parent[cbind(g$child, g$parent)]
    g[g$child != g$parent & is.finite(g$gain), ]
  })
  r <- do.call(rbind, rows)
  r[order(-r$count, -r$gain, r$layer, r$child, r$parent), ]
}
plain_auprc <- function(r, parents1 = sim$parents1, parents2 = sim$parents2) {
  truth <- list(match(parents1, fit$nodes1), match(parents2, fit$nodes2))
  hit <- !is.na(truth[[1]][r$child]) & r$layer == 1 & truth[[1]][r$child] == r$parent |
    !is.na(truth[[2]][r$child]) & r$layer == 2 & truth[[2]][r$child] == r$parent
  sum(cumsum(hit)[hit] / which(hit)) / sum(!is.na(unlist(truth)))
}

t_conv <- seconds(function() convergence(fit))
t_top <- seconds(function() edge_ranking(fit, n = 1e5))
full_allowed <- 2 * n * (n - 1) <= 1e7
t_full <- if (full_allowed) seconds(function() edge_ranking(fit)) else NA
t_auprc <- seconds(function() parent_recovery(fit, sim$parents1, sim$parents2))
# A random "truth" of which no chain visited nearly any edge: its ranks need
# the native count over both tables.
set.seed(2)
random1 <- stats::setNames(sample(fit$nodes1), fit$nodes1)
random1[random1 == fit$nodes1] <- NA
random2 <- stats::setNames(sample(fit$nodes2), fit$nodes2)
random2[random2 == fit$nodes2] <- NA
t_random <- seconds(function() parent_recovery(fit, random1, random2))
t0 <- proc.time()[["elapsed"]]
plain <- plain_ranking()
t_plain <- proc.time()[["elapsed"]] - t0
t0 <- proc.time()[["elapsed"]]
plain_area <- plain_auprc(plain)
t_plain_area <- proc.time()[["elapsed"]] - t0 + t_plain

area <- parent_recovery(fit, sim$parents1, sim$parents2)$auprc[3]
stopifnot(isTRUE(all.equal(area, plain_area)))
random_area <- parent_recovery(fit, random1, random2)$auprc[3]
stopifnot(isTRUE(all.equal(random_area, plain_auprc(plain, random1, random2))))
top <- edge_ranking(fit, n = 1e5)
stopifnot(identical(top$gain, plain$gain[seq_len(1e5)]))

cat(sprintf("%-42s %9s %9s\n", "step", "seconds", "vs plain"))
cat(sprintf("%-42s %9.3f\n", "convergence()", t_conv))
cat(sprintf("%-42s %9.3f %8.1fx\n", "edge_ranking(n = 1e5)", t_top, t_plain / t_top))
if (full_allowed) cat(sprintf("%-42s %9.3f %8.1fx\n", "edge_ranking() (full)", t_full, t_plain / t_full))
cat(sprintf("%-42s %9.3f %8.1fx\n", "parent_recovery() with auprc", t_auprc, t_plain_area / t_auprc))
cat(sprintf("%-42s %9.3f %8.1fx\n", "parent_recovery(), random truth", t_random,
            t_plain_area / t_random))
cat(sprintf("%-42s %9.3f\n", "plain ranking of all pairs in R", t_plain))
cat(sprintf("auprc (both layers) %.4f, of the random truth %.2g; the same from the plain ranking\n",
            area, random_area))
