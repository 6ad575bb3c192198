# The new model on data with one parent per node (simulate_layers()): parent
# sets of up to 2 with the learnt size weights, sampled coupled or exact at
# coupling 0, should cost nothing against single parents, and the own lag and the averaged conditionals nothing
# against the model of 0.2.0. Average precision of all ordered pairs,
# pooled over both layers and averaged over seeds (ties broken at random).
#
# Run: R_LIBS=build/lib Rscript bench/model/single_parent_check.R [seeds] [sizes]
library(Orvanel)
args <- commandArgs(trailingOnly = TRUE)
n_seeds <- if (length(args) >= 1) as.integer(args[1]) else 3L
sizes <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(30L, 100L)

average_precision <- function(value, truth) {
  nodes <- rownames(value)
  true <- outer(seq_along(nodes), seq_along(nodes),
                function(j, k) !is.na(truth[nodes[j]]) & truth[nodes[j]] == nodes[k])
  off <- row(value) != col(value)
  set.seed(1)
  o <- order(-value[off], stats::runif(sum(off)))
  t <- true[off][o]
  sum((cumsum(t) / seq_along(t))[t]) / sum(t)
}
pooled <- function(m, sim) mean(c(average_precision(m[[1]], sim$parents1),
                                  average_precision(m[[2]], sim$parents2)))

rows <- NULL
for (n in sizes) for (seed in seq_len(n_seeds)) {
  sim <- simulate_layers(n1 = n, n2 = n, n_obs = 60, strength = 0.5, noise = 1, seed = seed)
  scores <- function(...) lapply(list(sim$data1, sim$data2), function(d) suppressWarnings(bic_scores(d, lag = 1, ...)))
  s_sets <- scores(max_parents = 2)
  s_old <- scores(own_lag = FALSE, max_parents = 1)
  links <- make_links(sim$links, s_sets[[1]], s_sets[[2]])
  links_old <- make_links(sim$links, s_old[[1]], s_old[[2]])
  fitted <- function(s, l, ...) {
    set.seed(seed)
    fit <- sample_networks(s[[1]], s[[2]], l, n_iter = 3000, chains = 2, quiet = TRUE, ...)
    list(fit = fit, p = lapply(1:2, function(k) as.matrix(edge_probabilities(fit, k))))
  }
  old <- fitted(s_old, links_old, coupling = 1, parent_prior = "uniform")
  visits <- lapply(1:2, function(k) as.matrix(old$fit[[paste0("freq", k)]]) /
                     (old$fit$n_tallied * old$fit$settings$chains))
  row <- c(
    "0.2.0 defaults (visit shares, coupling 1, no own lag, uniform prior)" = pooled(visits, sim),
    "sets of up to 2 (own lag, auto prior, coupling auto)" = pooled(fitted(s_sets, links)$p, sim),
    "single parents (max_parents = 1, own lag, auto prior, coupling auto)" =
      pooled(fitted(s_sets, links, max_parents = 1)$p, sim),
    "uncoupled, single parents, auto prior" =
      pooled(lapply(s_sets, function(s) as.matrix(uncoupled_posterior(s, max_parents = 1)$edges)), sim),
    "uncoupled, sets of up to 2, auto prior" =
      pooled(lapply(s_sets, function(s) as.matrix(uncoupled_posterior(s)$edges)), sim))
  rows <- rbind(rows, data.frame(nodes = n, seed = seed, method = names(row), ap = unname(row)))
  cat(sprintf("n = %d, seed %d done\n", n, seed))
}
out <- stats::aggregate(ap ~ method + nodes, rows, mean)
print(out[order(out$nodes, -out$ap), ], row.names = FALSE, digits = 3)
