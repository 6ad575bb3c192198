# Time and peak memory of one bic_scores() call on a simulated layer:
#   /usr/bin/time -v Rscript --vanilla bench/score_tables_memory.R [nodes] [threads]
# Run it in a fresh process so that "Maximum resident set size" is this call's
# peak; the parent table alone is nodes^2 * 8 bytes.
args <- commandArgs(trailingOnly = TRUE)
n_node <- if (length(args) >= 1L) as.integer(args[[1L]]) else 20000L
threads <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1L
n_row <- 150L  # 149 observations with lag 1

suppressPackageStartupMessages(library(Orvanel))
set.seed(1)
x <- matrix(rnorm(n_row * n_node), n_row, n_node)
# Every fifth node follows the previous one with a lag, so the table holds
# good and poor fits alike.
followers <- seq.int(2L, n_node, by = 5L)
x[-1L, followers] <- x[-1L, followers] + 0.8 * x[-n_row, followers - 1L]

args_call <- list(x, lag = 1L)
if ("threads" %in% names(formals(bic_scores))) args_call$threads <- threads
elapsed <- system.time(s <- do.call(bic_scores, args_call))[["elapsed"]]
table_gb <- 8 * as.double(n_node)^2 / 1e9
cat(sprintf("bic_scores: %d nodes, %d observations, %d thread(s): %.2f s; parent table %.2f GB\n",
            n_node, n_row - 1L, threads, elapsed, table_gb))
