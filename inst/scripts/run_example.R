# Builds a small two-layer example, runs the sampler through .C and prints the
# most frequent parent of every node.
library(Orvanel)
set.seed(42)

n1 <- 6L
n2 <- 5L
n_obs <- 50L
n_iter <- 2000L
burn_in <- 500L

# Every layer-1 node is linked to three layer-2 nodes; the reverse links come
# from the same pairs.
pairs <- cbind(rep(seq_len(n1), each = 3),
               as.vector(sapply(seq_len(n1), function(i) sample(n2, 3))))
list_matrix <- function(rows) {
  width <- max(lengths(rows))
  m <- matrix(0L, length(rows), width + 1L)
  for (r in seq_along(rows)) {
    if (length(rows[[r]])) m[r, seq_along(rows[[r]])] <- rows[[r]]
    m[r, width + 1L] <- length(rows[[r]])
  }
  m
}
links1 <- list_matrix(lapply(seq_len(n1), function(i) pairs[pairs[, 1] == i, 2]))
links2 <- list_matrix(lapply(seq_len(n2), function(j) pairs[pairs[, 2] == j, 1]))

# Scores: every node has a preferred parent, scoring well below having none.
score_tables <- function(n) {
  best <- c(seq_len(n)[-1], 1L)
  ps <- matrix(40 + rnorm(n * n), n, n)
  ps[cbind(seq_len(n), best)] <- 20
  list(no_parent = rep(30, n), parent = ps, best = best)
}
s1 <- score_tables(n1)
s2 <- score_tables(n2)

res <- .C("Red",
  rep(1L, n1), n1, rep(1L, n2), n2,
  links1, nrow(links1), ncol(links1), links2, nrow(links2), ncol(links2),
  0, 1L, 1L, 0, 1L, 1L, 0L, 1L, seq_len(n_obs), n_obs, n_iter, burn_in,
  parentFreq2 = integer(n2 * n2), parentFreq1 = integer(n1 * n1),
  scoreTrace2 = double(n_iter), scoreTrace1 = double(n_iter),
  expTrace2 = double(n_iter), expTrace1 = double(n_iter),
  s2$no_parent, s2$parent, s1$no_parent, s1$parent,
  NAOK = TRUE, PACKAGE = "Orvanel")

top_parents <- function(freq, n, layer, best) {
  freq <- matrix(freq, n, n)
  data.frame(layer = layer, child = seq_len(n), top_parent = max.col(freq, "first"),
             frequency = apply(freq, 1, max) / (n_iter - burn_in), preferred = best)
}
cat("\nMost frequent parents after burn-in:\n")
print(rbind(top_parents(res$parentFreq1, n1, 1L, s1$best),
            top_parents(res$parentFreq2, n2, 2L, s2$best)), row.names = FALSE)
