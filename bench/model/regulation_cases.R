# Two linked layers of time courses whose dynamics are not the model's own:
# each gene is regulated by one to three others through Hill functions
# (activation x^h / (K^h + x^h), repression K^h / (K^h + x^h), combined by
# multiplying), degrades at its own rate, and is integrated in small Euler
# steps with noise; the time points sampled are far apart compared with the
# steps. Layer 2 (say the proteins) follows layer 1's network through the
# links: protein j is regulated by the proteins of gene j's regulators, with
# dynamics and noise of its own. Several series start from different states,
# and in some a perturbation drives a few genes until half-way through.
#
# regulation_case(n, seed) returns data1, data2 (data frames with Replicate
# and Time columns and one column per node), phase (1 while the series'
# perturbation is on, else 0, per row), parents1, parents2 (lists of true
# parent names per node) and links (gene, protein) name pairs.

hill <- function(x, k, h, activates) {
  a <- x^h / (k^h + x^h)
  if (activates) a else 1 - a
}

regulators <- function(n, rng_sizes = c(0.25, 0.4, 0.35)) {
  lapply(seq_len(n), function(j) {
    size <- sample(1:3, 1, prob = rng_sizes)
    sample(setdiff(seq_len(n), j), min(size, n - 1))
  })
}

simulate_network <- function(parents, n_series, n_points, steps_per_point = 10, dt = 0.1,
                             perturbed = integer(0), noise = 0.05) {
  n <- length(parents)
  rate <- stats::runif(n, 0.5, 1.5)
  degrade <- stats::runif(n, 0.3, 0.8)
  k <- lapply(parents, function(p) stats::runif(length(p), 0.3, 1))
  h <- lapply(parents, function(p) sample(c(2, 3, 4), length(p), replace = TRUE))
  act <- lapply(parents, function(p) stats::runif(length(p)) < 0.6)
  driven <- sample(seq_len(n), max(1, n %/% 10))
  rows <- list()
  phase <- list()
  for (r in seq_len(n_series)) {
    x <- stats::runif(n, 0.1, 1.5)
    on <- r %in% perturbed
    out <- matrix(0, n_points, n)
    for (t in seq_len(n_points)) {
      out[t, ] <- x
      push <- if (on && t <= n_points %/% 2) replace(numeric(n), driven, 1.5) else numeric(n)
      for (s in seq_len(steps_per_point)) {
        production <- vapply(seq_len(n), function(j) {
          p <- parents[[j]]
          prod(mapply(function(i, kk, hh, aa) hill(x[i], kk, hh, aa), p, k[[j]], h[[j]], act[[j]]))
        }, numeric(1))
        x <- pmax(x + dt * (rate * production + push - degrade * x) +
                    sqrt(dt) * noise * stats::rnorm(n), 0)
      }
    }
    rows[[r]] <- out
    phase[[r]] <- as.numeric(on & seq_len(n_points) <= n_points %/% 2)
  }
  list(x = do.call(rbind, rows), phase = unlist(phase))
}

regulation_case <- function(n, seed, n_series = 8, n_points = 21, measurement = 0.03) {
  set.seed(seed)
  genes <- sprintf("G%03d", seq_len(n))
  proteins <- sprintf("P%03d", seq_len(n))
  parents <- regulators(n)
  perturbed <- seq_len(n_series)[seq_len(n_series) %% 2 == 0]
  one <- function(names) {
    sim <- simulate_network(parents, n_series, n_points, perturbed = perturbed)
    x <- sim$x + measurement * stats::rnorm(length(sim$x))
    colnames(x) <- names
    list(data = data.frame(Replicate = rep(seq_len(n_series), each = n_points),
                           Time = rep(seq_len(n_points), n_series), x, check.names = FALSE),
         phase = sim$phase)
  }
  l1 <- one(genes)
  l2 <- one(proteins)
  list(data1 = l1$data, data2 = l2$data, phase = l1$phase,
       parents1 = stats::setNames(lapply(parents, function(p) genes[p]), genes),
       parents2 = stats::setNames(lapply(parents, function(p) proteins[p]), proteins),
       links = cbind(genes, proteins))
}
