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
  nodes <- setdiff(names(d), c("Replicate", "Time", "Phase"))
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

pooled_ap <- function(m, case) {
  mean(c(average_precision(m[[1]], case$parents1), average_precision(m[[2]], case$parents2)))
}

with_phase <- function(d, phase) cbind(d, Phase = phase)

layer_scores <- function(case, score_args, phase) {
  lapply(list(case$data1, case$data2), function(d) {
    if (phase) {
      d <- with_phase(d, case$phase)
      score_args$covariates <- "Phase"
    }
    suppressWarnings(do.call(bic_scores, c(list(d, lag = 1, series = "Replicate", time = "Time"),
                                          score_args)))
  })
}

# The sampler's edge probabilities, or (visits = TRUE) its visit shares, the
# estimate of versions before 0.3.0.
sampled <- function(case, score_args, sample_args, phase = FALSE, visits = FALSE) {
  s <- layer_scores(case, score_args, phase)
  links <- make_links(case$links, s[[1]], s[[2]])
  fit <- do.call(sample_networks, c(list(s[[1]], s[[2]], links, n_iter = n_iter, chains = 2,
                                         quiet = TRUE), sample_args))
  lapply(1:2, function(l) {
    if (visits) {
      as.matrix(fit[[paste0("freq", l)]]) / (fit$n_tallied * fit$settings$chains)
    } else {
      as.matrix(edge_probabilities(fit, l))
    }
  })
}

uncoupled <- function(case, phase = FALSE) {
  s <- layer_scores(case, list(max_parents = 2), phase)
  lapply(s, function(x) as.matrix(uncoupled_posterior(x)$edges))
}

old_model <- list(own_lag = FALSE, max_parents = 1)
methods <- list(
  "lasso (cv.glmnet, lambda.1se)" = function(case) list(lasso(case$data1), lasso(case$data2)),
  "lagged correlation" = function(case) {
    list(lagged_correlation(case$data1), lagged_correlation(case$data2))
  },
  "0.2.0 defaults (visit shares, coupling 1, no own lag, uniform prior)" = function(case) {
    sampled(case, old_model, list(coupling = 1, parent_prior = "uniform"), visits = TRUE)
  },
  "single parents: own lag, uniform prior, coupling 1" = function(case) {
    sampled(case, list(max_parents = 1), list(coupling = 1, parent_prior = "uniform"))
  },
  "single parents: own lag, auto prior, coupling auto" = function(case) {
    sampled(case, list(max_parents = 1), list(coupling = "auto"))
  },
  "single parents + phase covariate" = function(case) {
    sampled(case, list(max_parents = 1), list(coupling = "auto"), phase = TRUE)
  },
  "defaults: sets of up to 2, own lag, auto prior, coupling auto" = function(case) {
    sampled(case, list(), list(coupling = "auto"))
  },
  "defaults + phase covariate" = function(case) {
    sampled(case, list(), list(coupling = "auto"), phase = TRUE)
  },
  "sets of up to 3, auto prior, coupling auto" = function(case) {
    sampled(case, list(max_parents = 3), list(coupling = "auto"))
  },
  "uncoupled sets of up to 2, auto prior" = function(case) uncoupled(case),
  "uncoupled sets of up to 2 + phase covariate" = function(case) uncoupled(case, phase = TRUE)
)

results <- NULL
for (n in sizes) {
  for (seed in seq_len(n_seeds)) {
    case <- regulation_case(n, seed)
    for (name in names(methods)) {
      set.seed(seed)
      elapsed <- system.time(m <- methods[[name]](case))[["elapsed"]]
      results <- rbind(results, data.frame(nodes = n, seed = seed, method = name,
                                           ap = pooled_ap(m, case), seconds = elapsed))
    }
    cat(sprintf("n = %d, seed %d done\n", n, seed))
  }
}
summary_table <- stats::aggregate(cbind(ap, seconds) ~ method + nodes, results, mean)
summary_table <- summary_table[order(summary_table$nodes, -summary_table$ap), ]
print(summary_table, row.names = FALSE, digits = 3)
