# A small simulated pair of layers, scored, linked and sampled.
sim <- simulate_layers(n1 = 8, n2 = 6, n_obs = 100, seed = 2)
s1 <- bic_scores(sim$data1, lag = 1)
s2 <- bic_scores(sim$data2, lag = 1)
links <- make_links(sim$links, s1, s2)
set.seed(3)
fit <- sample_networks(s1, s2, links, n_iter = 1000, burn_in = 200, quiet = TRUE)
