# Time and peak memory of building score tables at genome scale:
#   /usr/bin/time -v Rscript --vanilla bench/score_tables_memory.R [nodes] [threads] [layers]
# One layer (the default) times a single bic_scores() call; two layers also
# run what the sampler's interface does with the tables before sampling
# (scan_scores(), forbid(), print(), score_recipe()). Run it in a fresh
# process so that "Maximum resident set size" is the peak of these steps;
# each parent table alone is nodes^2 * 8 bytes.
args <- commandArgs(trailingOnly = TRUE)
n_node <- if (length(args) >= 1L) as.integer(args[[1L]]) else 20000L
threads <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1L
layers <- if (length(args) >= 3L) as.integer(args[[3L]]) else 1L
n_row <- 150L  # 149 observations with lag 1

suppressPackageStartupMessages(library(Orvanel))

# Every fifth node follows the previous one with a lag, so the table holds
# good and poor fits alike.
simulated_layer <- function(seed) {
  set.seed(seed)
  x <- matrix(rnorm(n_row * n_node), n_row, n_node)
  followers <- seq.int(2L, n_node, by = 5L)
  x[-1L, followers] <- x[-1L, followers] + 0.8 * x[-n_row, followers - 1L]
  x
}

build <- function(x) {
  call_args <- list(x, lag = 1L)
  if ("threads" %in% names(formals(bic_scores))) call_args$threads <- threads
  do.call(bic_scores, call_args)
}

table_gb <- 8 * as.double(n_node)^2 / 1e9
if (layers == 1L) {
  x <- simulated_layer(1)
  elapsed <- system.time(s <- build(x))[["elapsed"]]
  cat(sprintf("bic_scores: %d nodes, %d observations, %d thread(s): %.2f s; parent table %.2f GB\n",
              n_node, n_row - 1L, threads, elapsed, table_gb))
} else {
  x1 <- simulated_layer(1)
  x2 <- simulated_layer(2)
  built <- system.time({
    s1 <- build(x1)
    s2 <- build(x2)
  })[["elapsed"]]
  after <- system.time({
    scan1 <- Orvanel:::scan_scores(s1, "scores1", threads)
    scan2 <- Orvanel:::scan_scores(s2, "scores2", threads)
    s1 <- forbid(s1, cbind(2:101, 1:100))
    print(s1)
    print(s2)
    recipe1 <- Orvanel:::score_recipe(s1, threads)
    recipe2 <- Orvanel:::score_recipe(s2, threads)
  })[["elapsed"]]
  cat(sprintf("two layers of %d nodes, %d observations, %d thread(s): tables %.2f s, scans, forbid, print and recipes %.2f s; parent tables 2 x %.2f GB\n",
              n_node, n_row - 1L, threads, built, after, table_gb))
}
