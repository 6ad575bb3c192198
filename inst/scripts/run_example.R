# The whole Orvanel workflow on simulated example layers shaped as real data
# arrive: a data frame per layer with Replicate and Time columns, rows in any
# order and a few missing values. Score tables, links, whether the links fit,
# the coupling chosen from the data, four gibbs chains, whether they agree,
# the edges against the known true parents, and the pictures. Writes the
# trace plot, the edge heatmap and the network plot to PNG files in the
# directory given as the first argument (default: the current directory).
library(Orvanel)

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1]] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# Two layers of 40 and 30 nodes: three replicate time courses of 40 points
# each, in which every child follows its true parent's previous value.
sim <- simulate_layers(n1 = 40, n2 = 30, n_obs = 120, lag = 1, strength = 0.4,
                       noise = 1, seed = 2026)
as_courses <- function(x) {
  df <- data.frame(Replicate = rep(c("R1", "R2", "R3"), each = 40),
                   Time = rep(seq(0, 78, by = 2), 3), x, check.names = FALSE)
  df[sample(nrow(df)), ]
}
set.seed(3)
genes <- as_courses(sim$data1)
proteins <- as_courses(sim$data2)
holes <- cbind(sample(nrow(proteins), 10), sample(3:ncol(proteins), 10, replace = TRUE))
proteins[holes] <- NA
cat(sprintf("Two layers of %d and %d nodes, 3 replicates of 40 time points, %d missing values, %d links\n",
            ncol(sim$data1), ncol(sim$data2), sum(is.na(proteins)), nrow(sim$links)))

s1 <- bic_scores(genes, lag = 1, series = "Replicate", time = "Time")
s2 <- bic_scores(proteins, lag = 1, series = "Replicate", time = "Time", missing = "interpolate")
links <- make_links(sim$links, s1, s2)
cat("\n")
print(s2)

cat("\nHow often the walks through the links reach each node's best parent:\n")
print(coupling_support(s1, s2, links), row.names = FALSE, digits = 3)

# Four gibbs chains (one from the best parents, three from random ones), the
# coupling chosen from the data first.
set.seed(1)
fit <- sample_networks(s1, s2, links, n_iter = 5000, burn_in = 1000, chains = 4,
                       coupling = "auto", quiet = TRUE)
cat("\n")
print(fit)

cat("\nThe evidence for each coupling against none (see ?coupling_evidence):\n")
print(fit$coupling_evidence[, c("coupling", "log_evidence", "se")], row.names = FALSE, digits = 3)

cat("\nAgreement of the chains (see ?convergence):\n")
print(convergence(fit)[, c("layer", "psrf", "psrf_upper", "ess", "max_prob_diff",
                           "top_parent_differs", "verdict")],
      row.names = FALSE, digits = 3)

cat("\nMost probable edges (from the parent to the child):\n")
print(head(as.data.frame(fit, min_probability = 0.5), 12), row.names = FALSE, digits = 3)

cat("\nRecovery of the true parents (edges of probability at least 0.5;\n",
    "auprc: area under the precision-recall curve of the whole edge ranking):\n", sep = "")
print(parent_recovery(fit, sim$parents1, sim$parents2), row.names = FALSE, digits = 3)

cat("\nThe baseline, best parents by score alone, against the true parents:\n")
baseline <- rbind(best_parents(s1, layer = 1), best_parents(s2, layer = 2))
truth <- c(sim$parents1, sim$parents2)
correct <- sum(baseline$parent == truth[baseline$child], na.rm = TRUE)
cat(sprintf("  %d edges, %d of them true, of %d true edges\n", nrow(baseline), correct,
            sum(!is.na(truth))))

out_dir <- normalizePath(out_dir)
pictures <- c(traces = "orvanel_traces.png", edges = "orvanel_edges.png",
              network = "orvanel_network.png")
paths <- file.path(out_dir, pictures)
grDevices::png(paths[1], width = 800, height = 600)
plot(fit)
invisible(grDevices::dev.off())
grDevices::png(paths[2], width = 1200, height = 600)
plot(fit, type = "edges")
invisible(grDevices::dev.off())
if (requireNamespace("igraph", quietly = TRUE)) {
  grDevices::png(paths[3], width = 1000, height = 600)
  plot(fit, type = "network", min_probability = 0.5)
  invisible(grDevices::dev.off())
} else {
  paths <- paths[1:2]
}
cat(sprintf("\nPictures written to:\n%s\n", paste0("  ", paths, collapse = "\n")))
