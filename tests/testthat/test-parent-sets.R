# The gibbs chain over parent sets against the exact posterior of its model,
# by enumeration on tiny layers and, at coupling 0, against
# uncoupled_posterior(); and the run around it: threads, continuation,
# evidence, results and the inputs it refuses.

# Hand-made scores of n nodes whose candidates are every other node, with a
# score for every set of two of them (colex order of their positions).
set_tables <- function(n, prefix, spread = 1.5) {
  nodes <- paste0(prefix, seq_len(n))
  ps <- matrix(rnorm(n * n, 0, spread), n, n, dimnames = list(nodes, nodes))
  diag(ps) <- Inf
  cand <- sapply(seq_len(n), function(j) setdiff(seq_len(n), j))
  cand <- matrix(as.integer(cand), n - 1L, dimnames = list(NULL, nodes))
  pairs <- matrix(rnorm(choose(n - 1, 2) * n, -1, spread), choose(n - 1, 2), n,
                  dimnames = list(NULL, nodes))
  list(no_parent = setNames(rnorm(n, 0.5, 1), nodes), parent = ps, n_obs = 30L,
       candidates = cand, set_scores = list("2" = pairs), max_parents = 2L,
       n_candidates = n - 1L)
}

# Node j's options: list of member vectors (integer(0) for none), with their
# scores and set sizes; forbidden members leave an option out.
set_options <- function(s, j, forbidden = NULL) {
  n <- length(s$no_parent)
  bad <- c(j, forbidden[forbidden[, 1L] == j, 2L], which(!is.finite(s$parent[j, ])))
  singles <- setdiff(seq_len(n), bad)
  cand <- s$candidates[, j]
  combos <- utils::combn(length(cand), 2)
  # colex order: {1,2}, {1,3}, {2,3}, ...
  combos <- combos[, order(combos[2, ], combos[1, ]), drop = FALSE]
  pairs <- lapply(seq_len(ncol(combos)), function(i) sort(cand[combos[, i]]))
  pair_scores <- s$set_scores[["2"]][seq_len(ncol(combos)), j]
  keep <- vapply(pairs, function(p) !any(p %in% bad), logical(1))
  list(members = c(list(integer(0)), as.list(singles), pairs[keep]),
       score = c(s$no_parent[[j]], s$parent[j, singles], pair_scores[keep]),
       size = c(0L, rep(1L, length(singles)), rep(2L, sum(keep))),
       possible = length(singles))
}

# P(k in S_j) for every pair of each layer under
#   pi ~ prod_j prior(S_j) exp(-s(j, S_j) / 2) * exp(coupling * C),
# prior(S) = w_|S| / choose(c_j, |S|) with `weights`, 1 without.
exact_set_marginals <- function(s1, s2, pairs, coupling, weights = NULL, forbidden1 = NULL) {
  n1 <- length(s1$no_parent)
  n2 <- length(s2$no_parent)
  L <- matrix(0, n1, n2)
  L[pairs] <- 1
  opts1 <- lapply(seq_len(n1), set_options, s = s1, forbidden = forbidden1)
  opts2 <- lapply(seq_len(n2), set_options, s = s2)
  log_w <- function(o) {
    prior <- if (is.null(weights)) 0 else log(weights[o$size + 1L]) - lchoose(o$possible, o$size)
    -o$score / 2 + prior
  }
  g1 <- as.matrix(expand.grid(lapply(opts1, function(o) seq_along(o$members))))
  g2 <- as.matrix(expand.grid(lapply(opts2, function(o) seq_along(o$members))))
  lw <- function(opts, g) rowSums(sapply(seq_along(opts), function(j) log_w(opts[[j]])[g[, j]]))
  lw1 <- lw(opts1, g1)
  lw2 <- lw(opts2, g2)
  adjacency <- function(opts, g_row, n) {
    A <- matrix(0, n, n)
    for (j in seq_len(n)) A[j, opts[[j]]$members[[g_row[j]]]] <- 1
    A
  }
  A1 <- lapply(seq_len(nrow(g1)), function(r) adjacency(opts1, g1[r, ], n1))
  logp <- matrix(0, nrow(g1), nrow(g2))
  for (b in seq_len(nrow(g2))) {
    paths <- L %*% adjacency(opts2, g2[b, ], n2) %*% t(L)
    C <- vapply(A1, function(A) sum(A * paths), numeric(1))
    logp[, b] <- lw1 + lw2[b] + coupling * C
  }
  w <- exp(logp - max(logp))
  w <- w / sum(w)
  mass <- function(A, p) Reduce(`+`, Map(`*`, A, p))
  A2 <- lapply(seq_len(nrow(g2)), function(r) adjacency(opts2, g2[r, ], n2))
  list(mass(A1, rowSums(w)), mass(A2, colSums(w)))
}

set_fit <- function(s1, s2, links, n_iter, coupling, ...) {
  sample_networks(s1, s2, links, n_iter = n_iter, burn_in = n_iter %/% 10, coupling = coupling,
                  quiet = TRUE, ...)
}

# Layers of 4 and 3 nodes with hand-made set tables, linked by `pairs`.
tiny_set_case <- function() {
  set.seed(11)
  s1 <- set_tables(4, "a")
  s2 <- set_tables(3, "b")
  pairs <- cbind(c(1, 1, 2, 3, 4), c(1, 2, 2, 3, 3))
  list(s1 = s1, s2 = s2, pairs = pairs,
       links = make_links(pairs, names(s1$no_parent), names(s2$no_parent)))
}

test_that("set chains match the exact posterior of their model", {
  case <- tiny_set_case()
  links <- case$links
  f1 <- cbind(3L, 1L)
  # Forbidden in the table's own list: the hand-made candidates keep it, and
  # the chain must leave out every set holding it.
  forbidden <- case$s1
  forbidden$forbidden <- f1
  runs <- list(
    list(coupling = 0, prior = "uniform", s1 = case$s1, weights = NULL, forbidden = NULL),
    list(coupling = 1.5, prior = "uniform", s1 = case$s1, weights = NULL, forbidden = NULL),
    list(coupling = 1, prior = c(0.5, 0.3, 0.2), s1 = forbidden, weights = c(0.5, 0.3, 0.2),
         forbidden = f1))
  for (r in runs) {
    label <- sprintf("coupling %g, prior %s", r$coupling, paste(r$prior, collapse = " "))
    exact <- exact_set_marginals(r$s1, case$s2, case$pairs, r$coupling, r$weights, r$forbidden)
    set.seed(2)
    fit <- set_fit(r$s1, case$s2, links, 20000, r$coupling, parent_prior = r$prior, chains = 2)
    for (l in 1:2) {
      prob <- as.matrix(edge_probabilities(fit, l))
      expect_lt(max(abs(prob - exact[[l]])), 0.015, label = label)
      freq <- as.matrix(fit[[paste0("freq", l)]]) / (2 * fit$n_tallied)
      expect_lt(max(abs(freq - exact[[l]])), 0.03, label = label)
    }
    if (!is.null(r$forbidden)) {
      expect_equal(as.matrix(edge_probabilities(fit, 1))[3, 1], 0)
    }
  }
})

# Node j's exact conditional P(k in S_j) of each layer given `paths` (walks
# from j to k through the other layer's state), for every pair.
conditional_members <- function(opts, paths, coupling) {
  n <- length(opts)
  p <- matrix(0, n, n)
  for (j in seq_len(n)) {
    o <- opts[[j]]
    lw <- -o$score / 2 + coupling * vapply(o$members, function(m) sum(paths[j, m]), numeric(1))
    w <- exp(lw - max(lw))
    w <- w / sum(w)
    for (i in seq_along(w)) p[j, o$members[[i]]] <- p[j, o$members[[i]]] + w[i]
  }
  p
}

test_that("a gibbs chain's probabilities are the mean of its tallied iterations' exact conditionals", {
  # Tiny layers, where most nodes' walks repeat from one iteration to the
  # next: every iteration's terms must reach the sums, also across a
  # continuation and when the sums are read mid-run; for chains over sets
  # and over single parents (the same tables without their sets).
  case <- tiny_set_case()
  L <- matrix(0, 4, 3)
  L[case$pairs] <- 1
  single <- function(s) s[c("no_parent", "parent", "n_obs")]
  singles_only <- function(o) list(members = o$members[o$size < 2L], score = o$score[o$size < 2L])
  opts1 <- lapply(1:4, set_options, s = case$s1)
  opts2 <- lapply(1:3, set_options, s = case$s2)
  kinds <- list(
    sets = list(s1 = case$s1, s2 = case$s2, opts1 = opts1, opts2 = opts2),
    single_parents = list(s1 = single(case$s1), s2 = single(case$s2),
                          opts1 = lapply(opts1, singles_only), opts2 = lapply(opts2, singles_only)))
  # Kept states are iterations x nodes (x set slots, for sets).
  adjacency <- function(states, t) {
    n <- dim(states)[2]
    a <- matrix(0, n, n)
    for (j in seq_len(n)) {
      members <- if (length(dim(states)) == 3L) states[t, j, ] else states[t, j]
      a[j, stats::na.omit(members)] <- 1
    }
    a
  }
  coupling <- 1.5
  burn_in <- 40
  for (kind in names(kinds)) {
    k <- kinds[[kind]]
    run <- function(n_iter, ...) {
      set.seed(2)
      sample_networks(k$s1, k$s2, case$links, n_iter = n_iter, burn_in = burn_in,
                      coupling = coupling, chains = 1, quiet = TRUE, keep_states = TRUE,
                      parent_prior = "uniform", ...)
    }
    ck <- tempfile(fileext = ".rds")
    fits <- list(whole = run(300),
                 continued = continue_sampling(run(170), 130, quiet = TRUE),
                 read_mid_run = run(300, checkpoint = ck, checkpoint_every = 0))
    for (name in names(fits)) {
      fit <- fits[[name]]
      kept <- fit$chains[[1]]$thinned
      tallied <- which(kept$iteration > burn_in)
      # An iteration draws layer 2 from layer 1's state before it, then layer 1.
      mean1 <- Reduce(`+`, lapply(tallied, function(t) {
        conditional_members(k$opts1, L %*% adjacency(kept$states2, t) %*% t(L), coupling)
      })) / length(tallied)
      mean2 <- Reduce(`+`, lapply(tallied, function(t) {
        conditional_members(k$opts2, t(L) %*% adjacency(kept$states1, t - 1) %*% L, coupling)
      })) / length(tallied)
      label <- paste(kind, name)
      expect_equal(unname(as.matrix(edge_probabilities(fit, 1))), mean1, tolerance = 1e-12,
                   label = label)
      expect_equal(unname(as.matrix(edge_probabilities(fit, 2))), mean2, tolerance = 1e-12,
                   label = label)
    }
    expect_identical(edge_probabilities(fits$read_mid_run, 1), edge_probabilities(fits$whole, 1),
                     label = kind)
  }
})

test_that("at coupling 0 the set chain's probabilities are the exact uncoupled posterior", {
  sim <- simulate_layers(n1 = 9, n2 = 7, n_obs = 60, seed = 4)
  s1 <- bic_scores(sim$data1, lag = 1, max_parents = 2, candidates = 5)
  s2 <- bic_scores(sim$data2, lag = 1, max_parents = 3, candidates = 4)
  links <- make_links(sim$links, s1, s2)
  # A preference shifts every set that holds the parent (as a member).
  top <- s1$candidates[1:2, 3]
  preferred <- prefer(s1, data.frame(child = names(s1$no_parent)[3], parent = names(s1$no_parent)[top]),
                      c(1.5, -0.5))
  set.seed(3)
  fit <- set_fit(preferred, s2, links, 300, 0, parent_prior = c(0.5, 0.3, 0.15, 0.05), chains = 1)
  expect_equal(as.matrix(edge_probabilities(fit, 1)),
               as.matrix(uncoupled_posterior(preferred, c(0.5, 0.3, 0.15))$edges),
               tolerance = 1e-10, ignore_attr = TRUE)
  # A required parent keeps the sets that hold it, weighed by the node's
  # prior count without the other parents it rules out.
  nodes <- names(s1$no_parent)
  required <- require_parents(s1, data.frame(child = nodes[4], parent = nodes[s1$candidates[2, 4]]))
  set.seed(3)
  fit <- set_fit(required, s2, links, 300, 0, parent_prior = c(0.5, 0.3, 0.15, 0.05), chains = 1)
  exact <- uncoupled_posterior(required, c(0.5, 0.3, 0.15))
  expect_equal(as.matrix(edge_probabilities(fit, 1)), as.matrix(exact$edges), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_gt(exact$sizes[4, "2"], 0.01)
  for (prior in c("auto", "sizes", "uniform")) {
    set.seed(3)
    fit <- set_fit(s1, s2, links, 300, 0, parent_prior = prior, chains = 2)
    expect_identical(fit$settings$max_parents, 3L)
    for (l in 1:2) {
      s <- list(s1, s2)[[l]]
      # The run's weights (learnt over both layers for "auto"), given as such.
      # A layer holding sets of 2 only has no sets of 3: its posterior is that
      # of the first weights.
      w <- fit$settings$parent_prior$weights
      exact <- if (is.null(w)) uncoupled_posterior(s, "uniform") else
        uncoupled_posterior(s, w[seq_len(s$max_parents + 1L)])
      expect_equal(as.matrix(edge_probabilities(fit, l)), as.matrix(exact$edges),
                   tolerance = 1e-10, ignore_attr = TRUE, label = paste(prior, l))
    }
  }
})

test_that("a set chain is the same on any number of threads and when continued", {
  sim <- simulate_layers(n1 = 40, n2 = 30, n_obs = 50, seed = 7)
  s1 <- bic_scores(sim$data1, lag = 1, max_parents = 2, candidates = 6)
  s2 <- bic_scores(sim$data2, lag = 1, max_parents = 2, candidates = 6)
  links <- make_links(sim$links, s1, s2)
  run <- function(threads, n_iter) {
    set.seed(9)
    sample_networks(s1, s2, links, n_iter = n_iter, burn_in = 50, chains = 2, coupling = 1.5,
                    threads = threads, quiet = TRUE, parent_prior = "sizes")
  }
  one <- run(1, 400)
  four <- run(4, 400)
  expect_identical(four$traces, one$traces)
  expect_identical(four$chains[[1]]$final1, one$chains[[1]]$final1)
  expect_identical(edge_probabilities(four, 1), edge_probabilities(one, 1))
  expect_identical(four$freq2, one$freq2)
  # Sets of two are drawn and kept as a matrix of names.
  final <- one$chains[[1]]$final1
  expect_identical(dim(final), c(40L, 2L))
  expect_true(any(!is.na(final[, 2])))
  expect_true(all(final[!is.na(final)] %in% rownames(final)))
  # Kept states hold every member, also across a continuation.
  kept <- function(n_iter) {
    set.seed(9)
    sample_networks(s1, s2, links, n_iter = n_iter, burn_in = 50, chains = 1, coupling = 1.5,
                    quiet = TRUE, parent_prior = "sizes", keep_states = TRUE, thin = 10)
  }
  whole <- kept(200)
  states <- whole$chains[[1]]$thinned$states1
  expect_identical(dim(states), c(20L, 40L, 2L))
  expect_identical(unname(states[20, , ]), matrix(match(whole$chains[[1]]$final1, names(s1$no_parent)), 40L))
  # What a run's kept states take is estimated with every member.
  set.seed(9)
  every <- sample_networks(s1, s2, links, n_iter = 300, burn_in = 50, chains = 1, coupling = 1.5,
                           quiet = TRUE, parent_prior = "sizes", keep_states = TRUE)
  estimate <- Orvanel:::kept_bytes(c(40, 30), 300, 1, 1, TRUE, members = 2L) /
    Orvanel:::assembly_factor
  actual <- as.numeric(object.size(every$chains[[1]]$thinned)) +
    as.numeric(object.size(every$traces))
  expect_gt(estimate, 0.8 * actual)
  expect_lt(estimate, 1.5 * actual)
  parted <- continue_sampling(kept(100), 100, quiet = TRUE)
  expect_identical(parted$chains[[1]]$thinned$states2, whole$chains[[1]]$thinned$states2)
  half <- run(1, 200)
  more <- continue_sampling(half, 200, quiet = TRUE)
  expect_identical(more$traces, one$traces)
  expect_identical(more$freq1, one$freq1)
  expect_equal(edge_probabilities(more, 2), edge_probabilities(one, 2), tolerance = 1e-12)
  # The traces' path counts are those of the final sets.
  expect_true(all(one$traces$paths >= 0))
})

test_that("coupling \"auto\" runs the evidence over parent sets", {
  sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 60, seed = 2)
  s1 <- bic_scores(sim$data1, lag = 1, max_parents = 2, candidates = 5)
  s2 <- bic_scores(sim$data2, lag = 1, max_parents = 2, candidates = 5)
  links <- make_links(sim$links, s1, s2)
  set.seed(4)
  fit <- sample_networks(s1, s2, links, n_iter = 400, chains = 2, quiet = TRUE)
  expect_identical(fit$settings$coupling_chosen, "auto")
  expect_identical(fit$settings$start, "evidence")
  expect_true(is.na(attr(fit$coupling_evidence, "prior_check")[["exact"]]))
  expect_output(print(fit), "mean number of parents per node")
})

test_that("parent sets are refused where they cannot be sampled", {
  sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 40, seed = 1)
  s1 <- bic_scores(sim$data1, lag = 1, max_parents = 2, candidates = 3, own_lag = FALSE)
  s2 <- bic_scores(sim$data2, lag = 1, own_lag = FALSE)
  links <- make_links(sim$links, s1, s2)
  cases <- list(
    list(args = list(method = "red", max_parents = 2), error = "max_parents = 1"),
    list(args = list(max_parents = 3), error = "bic_scores\\(max_parents = 3\\)"))
  for (case in cases) {
    expect_error(do.call(sample_networks, c(list(s1, s2, links, n_iter = 50, quiet = TRUE,
                                                 coupling = 1), case$args)),
                 case$error, info = case$error)
  }
  # Red samples single parents from set scores when asked for nothing else.
  set.seed(1)
  # (A short red chain may not move: its warning says so.)
  red <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 50, method = "red", chains = 1,
                                          quiet = TRUE))
  expect_null(dim(red$chains[[1]]$final1))
})
