# The whole Orvanel workflow on simulated example layers: score tables from
# data, links between the layers, the sampler, and its results, compared with
# the known true parents. Writes the trace plot to a PNG file in the directory
# given as the first argument (default: the current directory).
library(Orvanel)

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1]] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# Two layers of 40 and 30 nodes observed over 120 time points; each child
# follows its true parent's previous value.
sim <- simulate_layers(n1 = 40, n2 = 30, n_obs = 120, lag = 1, strength = 0.3,
                       noise = 1, seed = 2026)
cat(sprintf("Simulated layers: %d and %d nodes, %d observations, %d links between them\n",
            ncol(sim$data1), ncol(sim$data2), nrow(sim$data1), nrow(sim$links)))

s1 <- bic_scores(sim$data1, lag = 1)
s2 <- bic_scores(sim$data2, lag = 1)
links <- make_links(sim$links, s1, s2)

set.seed(1)
fit <- sample_networks(s1, s2, links, n_iter = 20000, burn_in = 5000, quiet = TRUE)
print(fit)

cat("\nTop edges:\n")
print(head(top_parents(fit), 12), row.names = FALSE, digits = 3)

cat("\nRecovery of the true parents (edges held in at least half of the tallied iterations):\n")
print(parent_recovery(fit, sim$parents1, sim$parents2), row.names = FALSE, digits = 3)

png_path <- file.path(normalizePath(out_dir), "orvanel_traces.png")
grDevices::png(png_path, width = 800, height = 600)
plot(fit)
invisible(grDevices::dev.off())
cat(sprintf("\nScore traces written to %s\n", png_path))
