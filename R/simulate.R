#' Simulate two linked layers with a known structure
#'
#' Makes example data for the whole workflow. Layer 1 gets a random forest of
#' single-parent networks over `n1` nodes. Each of the `n2` layer-2 nodes
#' mirrors a distinct layer-1 node (its counterpart, to which it is linked),
#' and layer 2's true network is the image of layer 1's: a layer-2 node's
#' parent is the counterpart of its counterpart's parent, when that has one.
#' Every layer-1 node also gets `extra_links` random links to layer 2. So the
#' walks the sampler weights its candidates by lead from a node through its
#' counterpart and the counterpart's parent back to the node's true parent.
#'
#' Data follow a linear Gaussian model along the true parents: a node without
#' a parent is standard normal, and a child is `strength` times its parent
#' plus normal noise of standard deviation `noise`. With `lag = 1` the child
#' follows its parent's previous observation (a time-lagged network, in which
#' the direction of every edge can be told from the data); with `lag = 0` the
#' same observation.
#'
#' @param n1,n2 Numbers of nodes in layer 1 and layer 2 (`n2 <= n1`).
#' @param n_obs Number of observations (rows).
#' @param lag `0` or `1`, see above.
#' @param strength Regression coefficient of a child on its parent.
#' @param noise Standard deviation of the noise.
#' @param root_share Probability that a layer-1 node has no parent (the first
#'   node in the random order never has one).
#' @param extra_links Random links of every layer-1 node besides its
#'   counterpart's.
#' @param seed Seed for the simulation, or `NULL` to use the current state of
#'   R's generator. With a seed the caller's generator state is restored.
#' @return A list with `data1` (`n_obs` x `n1`) and `data2` (`n_obs` x `n2`),
#'   named numeric matrices; `parents1`, `parents2`, the true parent name of
#'   every node (`NA` for none); `links`, a data frame of (layer-1,
#'   layer-2) node pairs for [make_links()]; and `lag`.
#' @examples
#' sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 80, seed = 2)
#' sim$parents1
#' sim$parents2
#' head(sim$links)
#' @export
simulate_layers <- function(n1 = 20, n2 = n1, n_obs = 200, lag = 1, strength = 0.9,
                            noise = 0.5, root_share = 0.2, extra_links = 1, seed = NULL) {
  n1 <- check_count(n1, "n1", lower = 2)
  n2 <- check_count(n2, "n2", lower = 1, upper = n1)
  n_obs <- check_count(n_obs, "n_obs", lower = 4)
  lag <- check_count(lag, "lag", lower = 0, upper = 1)
  extra_links <- check_count(extra_links, "extra_links", lower = 0, upper = n2)
  for (arg in c("strength", "noise", "root_share")) {
    v <- get(arg)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v)) stop_arg(arg, "must be a single finite number")
  }
  if (noise <= 0) stop_arg("noise", "must be positive")
  if (root_share < 0 || root_share > 1) stop_arg("root_share", "must be between 0 and 1")
  if (!is.null(seed)) {
    restore <- preserve_rng()
    on.exit(restore())
    set.seed(seed)
  }

  names1 <- sprintf("A%02d", seq_len(n1))
  names2 <- sprintf("B%02d", seq_len(n2))
  parent1 <- random_forest(n1, root_share)
  counterpart <- sample(n1, n2)          # layer-2 node m mirrors layer-1 node counterpart[m]
  parent2 <- match(parent1[counterpart], counterpart)

  extra <- cbind(rep(seq_len(n1), each = extra_links),
                 unlist(lapply(seq_len(n1), function(i) sample.int(n2, extra_links))))
  pairs <- unique(rbind(cbind(counterpart, seq_len(n2)), extra))
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]

  data1 <- simulate_data(parent1, n_obs, lag, strength, noise)
  data2 <- simulate_data(parent2, n_obs, lag, strength, noise)
  colnames(data1) <- names1
  colnames(data2) <- names2
  list(data1 = data1, data2 = data2,
       parents1 = stats::setNames(names1[parent1], names1),
       parents2 = stats::setNames(names2[parent2], names2),
       links = data.frame(layer1 = names1[pairs[, 1L]], layer2 = names2[pairs[, 2L]],
                          stringsAsFactors = FALSE),
       lag = lag)
}

# Parent of each node (NA for none): nodes in a random order, each after the
# first joining an earlier one unless it is a root.
random_forest <- function(n, root_share) {
  order <- sample(n)
  parent <- rep(NA_integer_, n)
  for (p in seq_len(n)[-1L]) {
    if (stats::runif(1) >= root_share) {
      parent[order[p]] <- order[sample.int(p - 1L, 1L)]
    }
  }
  parent
}

# Observations along the parents; with lag 1 a child follows its parent's
# previous row, with lag 0 the same row (nodes then filled parents first).
simulate_data <- function(parent, n_obs, lag, strength, noise) {
  n <- length(parent)
  x <- matrix(stats::rnorm(n_obs * n), n_obs, n)
  children <- which(!is.na(parent))
  if (lag == 1L) {
    for (t in seq_len(n_obs)[-1L]) {
      x[t, children] <- strength * x[t - 1L, parent[children]] + noise * x[t, children]
    }
  } else {
    for (j in topological_order(parent)) {
      if (!is.na(parent[j])) x[, j] <- strength * x[, parent[j]] + noise * x[, j]
    }
  }
  x
}

topological_order <- function(parent) {
  depth <- vapply(seq_along(parent), function(j) {
    d <- 0L
    while (!is.na(parent[j])) {
      j <- parent[j]
      d <- d + 1L
    }
    d
  }, integer(1))
  order(depth)
}

preserve_rng <- function() {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had_seed) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  function() {
    if (had_seed) {
      assign(".Random.seed", old, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  }
}
