# The simulated cases the method benchmarks share: two layers from
# simulate_layers(), coupled as it makes them or with the coupling broken,
# and their score tables and links. Sourced by the benchmark scripts.

# Shuffles layer 2's data among its nodes (names stay with the columns'
# positions) and relabels its true parents to follow the data, so that
# layer 2's network no longer mirrors layer 1's through the links.
break_coupling <- function(sim) {
  n2 <- ncol(sim$data2)
  nodes <- colnames(sim$data2)
  moved <- sample(n2)  # new node i carries the data of old node moved[i]
  data2 <- sim$data2[, moved]
  colnames(data2) <- nodes
  old_parent <- match(sim$parents2, nodes)  # of each old node
  new_of_old <- match(seq_len(n2), moved)
  parents2 <- nodes[new_of_old[old_parent[moved]]]
  sim$data2 <- data2
  sim$parents2 <- stats::setNames(parents2, nodes)
  sim
}

# n nodes per layer, 50 observations, strength 0.5, noise 1, lag 1.
simulated_case <- function(n, coupled, seed) {
  sim <- simulate_layers(n1 = n, n2 = n, n_obs = 50, strength = 0.5, noise = 1, seed = seed)
  if (!coupled) {
    set.seed(seed + 1000)
    sim <- break_coupling(sim)
  }
  s1 <- bic_scores(sim$data1, lag = 1, own_lag = FALSE, max_parents = 1)  # comparable with method = "red"
  s2 <- bic_scores(sim$data2, lag = 1, own_lag = FALSE, max_parents = 1)
  list(sim = sim, s1 = s1, s2 = s2, links = make_links(sim$links, s1, s2))
}
