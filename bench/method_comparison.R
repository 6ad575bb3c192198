# How well each method recovers known parents on simulated layers: red, gibbs
# with coupling 0, 1 and 3, and the score-only baseline (each node's
# best-scoring parent where it beats having no parent). Once with the layers
# coupled as simulate_layers() makes them (layer 2's network mirrors layer
# 1's through the links) and once with the coupling broken: layer 2's data
# columns shuffled among its nodes, so that its true parents no longer mirror
# layer 1's.
#
# Precision and recall of the edges held with probability >= 0.5, and the
# average precision of the edges ranked by probability (the area under the
# precision-recall curve, as a step function), pooled over both layers and
# averaged over the simulation seeds.
#
# Run: R_LIBS=build/lib Rscript bench/method_comparison.R [seeds]
library(Orvanel)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])),
                 "simulated_cases.R"))

args <- commandArgs(trailingOnly = TRUE)
n_seeds <- if (length(args)) as.integer(args[1]) else 3L

# Every (child, parent) edge with its probability, and whether it is true.
scored_edges <- function(prob, truth) {
  t <- Matrix::summary(prob)
  nodes <- rownames(prob)
  data.frame(p = t$x, true = !is.na(truth[t$i]) & truth[t$i] == nodes[t$j])
}

average_precision <- function(edges, n_true) {
  edges <- edges[order(-edges$p), , drop = FALSE]
  hits <- cumsum(edges$true)
  sum((hits / seq_along(hits))[edges$true]) / n_true
}

recovery <- function(prob1, prob2, sim) {
  truth <- list(sim$parents1, sim$parents2)
  edges <- rbind(scored_edges(prob1, truth[[1]]), scored_edges(prob2, truth[[2]]))
  n_true <- sum(!is.na(truth[[1]])) + sum(!is.na(truth[[2]]))
  found <- edges$p >= 0.5
  c(precision = sum(edges$true & found) / max(1, sum(found)),
    recall = sum(edges$true & found) / n_true,
    avg_precision = average_precision(edges, n_true))
}

# The baseline as a 0/1 probability matrix.
score_only <- function(s) {
  p <- s$parent
  diag(p) <- Inf
  best <- apply(p, 1, which.min)
  beats <- p[cbind(seq_along(best), best)] < s$no_parent
  Matrix::sparseMatrix(i = which(beats), j = best[beats], x = 1, dims = dim(p),
                       dimnames = dimnames(p))
}

run_case <- function(n, coupled, seed) {
  case <- simulated_case(n, coupled, seed)
  sim <- case$sim
  s1 <- case$s1
  s2 <- case$s2
  links <- case$links
  methods <- list(red = list(method = "red"), `gibbs 0` = list(method = "gibbs", coupling = 0),
                  `gibbs 1` = list(method = "gibbs", coupling = 1),
                  `gibbs 3` = list(method = "gibbs", coupling = 3))
  rows <- lapply(names(methods), function(m) {
    set.seed(seed)
    fit <- suppressWarnings(do.call(sample_networks, c(
      list(s1, s2, links, n_iter = 4000, burn_in = 1000, chains = 2, quiet = TRUE),
      methods[[m]])))
    recovery(edge_probabilities(fit, 1), edge_probabilities(fit, 2), sim)
  })
  rows <- c(rows, list(recovery(score_only(s1), score_only(s2), sim)))
  data.frame(nodes = n, layers = if (coupled) "coupled" else "broken",
             method = c(names(methods), "score only"), do.call(rbind, rows),
             check.names = FALSE)
}

cases <- expand.grid(seed = seq_len(n_seeds), coupled = c(TRUE, FALSE), n = c(30, 100))
results <- do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
  run_case(cases$n[i], cases$coupled[i], cases$seed[i])
}))
table <- stats::aggregate(cbind(precision, recall, avg_precision) ~ nodes + layers + method,
                          data = results, FUN = mean)
table$method <- factor(table$method, c("red", "gibbs 0", "gibbs 1", "gibbs 3", "score only"))
table <- table[order(table$nodes, table$layers != "coupled", table$method), ]
rownames(table) <- NULL
cat(sprintf("Mean over %d simulation seeds; n_obs = 50, strength 0.5, noise 1, lag 1\n", n_seeds))
print(table, digits = 3, row.names = FALSE)
