# How well the model ranks edges on data whose dynamics are not its own
# (bench/model/regulation_cases.R: one to three regulators per gene, Hill
# regulation, degradation, eight series of 21 points, a perturbation in half
# of them), against the baselines a user would try first: per-node lasso on
# the lagged data (glmnet::cv.glmnet, lambda.1se) and lagged correlation.
#
# The figure is the average precision (area under the precision-recall
# curve, as a step function) of all ordered pairs of a layer ranked by each
# method's value, pooled over both layers; ties (pairs a method leaves at 0)
# are broken at random, the same way for every method. Averaged over seeds.
#
# Run: R_LIBS=build/lib Rscript bench/model/multi_parent_accuracy.R [seeds] [sizes]
#   e.g. ... multi_parent_accuracy.R 5 10,50
library(Orvanel)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "regulation_cases.R"))

args <- commandArgs(trailingOnly = TRUE)
n_seeds <- if (length(args) >= 1) as.integer(args[1]) else 3L
sizes <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(10L, 50L)
n_iter <- 3000L

# Node columns paired with the previous time point of the same series.
lagged_pairs <- function(d) {
  nodes <- setdiff(names(d), c("Replicate", "Time"))
  d <- d[order(d$Replicate, d$Time), ]
  later <- which(c(FALSE, diff(d$Replicate) == 0))
  list(y = as.matrix(d[later, nodes]), x = as.matrix(d[later - 1L, nodes]), nodes = nodes,
       rows = later)
}

# child x parent matrices of each baseline's values.
lagged_correlation <- function(d) {
  p <- lagged_pairs(d)
  m <- abs(stats::cor(p$y, p$x))
  diag(m) <- 0
  dimnames(m) <- list(p$nodes, p$nodes)
  m
}

lasso <- function(d) {
  p <- lagged_pairs(d)
  n <- length(p$nodes)
  m <- matrix(0, n, n, dimnames = list(p$nodes, p$nodes))
  for (j in seq_len(n)) {
    fit <- glmnet::cv.glmnet(p$x, p$y[, j], nfolds = 5)
    beta <- as.numeric(stats::coef(fit, s = "lambda.1se"))[-1]
    m[j, ] <- abs(beta)
  }
  diag(m) <- 0
  m
}

average_precision <- function(value, truth, tie_seed = 1) {
  nodes <- rownames(value)
  true <- outer(nodes, nodes, function(j, k) mapply(function(a, b) b %in% truth[[a]], j, k))
  off <- row(value) != col(value)
  v <- value[off]
  t <- true[off]
  set.seed(tie_seed)
  o <- order(-v, stats::runif(length(v)))
  hits <- cumsum(t[o])
  sum((hits / seq_along(hits))[t[o]]) / sum(t)
}

pooled_ap <- function(m1, m2, case) {
  mean(c(average_precision(m1, case$parents1), average_precision(m2, case$parents2)))
}

orvanel_run <- function(case, score_args, sample_args) {
  scores <- function(d) do.call(bic_scores, c(list(d, lag = 1, series = "Replicate",
                                                   time = "Time"), score_args))
  s1 <- scores(case$data1)
  s2 <- scores(case$data2)
  links <- make_links(case$links, s1, s2)
  fit <- do.call(sample_networks, c(list(s1, s2, links, n_iter = n_iter, chains = 2,
                                         quiet = TRUE), sample_args))
  list(as.matrix(edge_probabilities(fit, 1)), as.matrix(edge_probabilities(fit, 2)))
}

# The package's configurations compared, by name.
configurations <- list(
  "uniform prior, coupling 0" = list(score = list(), sample = list(coupling = 0, parent_prior = "uniform")),
  "auto prior, coupling 0" = list(score = list(), sample = list(coupling = 0, parent_prior = "auto")),
  "auto prior, auto coupling" = list(score = list(), sample = list(coupling = "auto", parent_prior = "auto"))
)
if ("own_lag" %in% names(formals(bic_scores))) {
  configurations <- c(
    list("uniform prior, coupling 0, no own lag" =
           list(score = list(own_lag = FALSE), sample = list(coupling = 0, parent_prior = "uniform"))),
    configurations)
}

results <- NULL
for (n in sizes) {
  for (seed in seq_len(n_seeds)) {
    case <- regulation_case(n, seed)
    row <- c(lasso = pooled_ap(lasso(case$data1), lasso(case$data2), case),
             lagged_correlation = pooled_ap(lagged_correlation(case$data1),
                                            lagged_correlation(case$data2), case))
    for (name in names(configurations)) {
      cfg <- configurations[[name]]
      set.seed(seed)
      m <- orvanel_run(case, cfg$score, cfg$sample)
      row[name] <- pooled_ap(m[[1]], m[[2]], case)
    }
    results <- rbind(results, data.frame(nodes = n, seed = seed, method = names(row),
                                         ap = unname(row)))
    cat(sprintf("n = %d, seed %d done\n", n, seed))
  }
}
summary_table <- stats::aggregate(ap ~ method + nodes, results, mean)
summary_table <- summary_table[order(summary_table$nodes, -summary_table$ap), ]
print(summary_table, row.names = FALSE, digits = 3)
