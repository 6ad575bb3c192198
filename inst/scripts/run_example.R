# The whole Orvanel workflow on simulated example layers: score tables from
# data, links between the layers, four chains of the sampler, whether they
# agree, and the results, compared with the known true parents and with the
# best parents by score alone; then the red search on the same data. Writes
# the trace plot and the edge heatmap to PNG files in the directory given as
# the first argument (default: the current directory).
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

cat("\nHow often the walks through the links reach each node's best parent:\n")
print(coupling_support(s1, s2, links), row.names = FALSE, digits = 3)

# Four chains of the gibbs sampler (the default method, coupling 1): one from
# the best parents, three from random ones. Edge frequencies are posterior
# probabilities under the coupled model (see ?sample_networks).
set.seed(1)
fit <- sample_networks(s1, s2, links, n_iter = 5000, burn_in = 1000, chains = 4,
                       coupling = 1, quiet = TRUE)
cat("\n")
print(fit)

cat("\nAgreement of the chains (see ?convergence):\n")
print(convergence(fit)[, c("layer", "psrf", "psrf_upper", "ess", "max_prob_diff",
                           "mean_prob_diff", "top_parent_differs", "committed")],
      row.names = FALSE, digits = 3)

cat("\nTop edges:\n")
print(head(top_parents(fit), 12), row.names = FALSE, digits = 3)

cat("\nRecovery of the true parents (edges held in at least half of the tallied iterations;\n",
    "auprc: area under the precision-recall curve of the whole edge ranking):\n", sep = "")
print(parent_recovery(fit, sim$parents1, sim$parents2), row.names = FALSE, digits = 3)

cat("\nThe baseline, best parents by score alone, against the true parents:\n")
baseline <- rbind(best_parents(s1, layer = 1), best_parents(s2, layer = 2))
truth <- c(sim$parents1, sim$parents2)
correct <- sum(baseline$parent == truth[baseline$child], na.rm = TRUE)
cat(sprintf("  %d edges, %d of them true, of %d true edges\n", nrow(baseline), correct,
            sum(!is.na(truth))))

# The same layers with the red search, whose frequencies rank edges but are
# not posterior probabilities; its chains from random starts often stay
# where they began.
cat("\nThe red search, four chains of 20000 iterations:\n")
set.seed(1)
red <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 20000, burn_in = 5000,
                                        chains = 4, method = "red", quiet = TRUE))
print(convergence(red)[, c("layer", "psrf", "psrf_upper", "ess", "max_prob_diff",
                           "top_parent_differs", "verdict")],
      row.names = FALSE, digits = 3)
print(parent_recovery(red, sim$parents1, sim$parents2), row.names = FALSE, digits = 3)

out_dir <- normalizePath(out_dir)
traces_path <- file.path(out_dir, "orvanel_traces.png")
grDevices::png(traces_path, width = 800, height = 600)
plot(fit)
invisible(grDevices::dev.off())
edges_path <- file.path(out_dir, "orvanel_edges.png")
grDevices::png(edges_path, width = 1200, height = 600)
plot(fit, type = "edges")
invisible(grDevices::dev.off())
cat(sprintf("\nScore traces written to %s\nEdge probabilities written to %s\n", traces_path,
            edges_path))
