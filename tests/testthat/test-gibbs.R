# The gibbs method against the exact posterior of its model, computed by
# enumerating every pair of networks; and the chain around it: traces,
# continuation, threads, the inputs it refuses.

# Score tables with named nodes; parent scores drawn around the no-parent
# ones so that every option keeps some posterior mass.
gibbs_tables <- function(n, prefix, spread = 1.5) {
  nodes <- paste0(prefix, seq_len(n))
  ps <- matrix(rnorm(n * n, 0, spread), n, n, dimnames = list(nodes, nodes))
  diag(ps) <- Inf
  list(no_parent = setNames(rnorm(n, 0.5, 1), nodes), parent = ps, n_obs = 30L)
}

# Each node's options: 0 for no parent, else the allowed parents.
node_options <- function(s) {
  p <- s$parent
  diag(p) <- Inf
  if (!is.null(s$forbidden)) p[s$forbidden] <- Inf
  lapply(seq_len(nrow(p)), function(j) c(0L, which(is.finite(p[j, ]))))
}

# The posterior of every node's parent under
#   pi(G1, G2) ~ exp(-1/2 sum of scores + coupling * sum over layer-1 edges
#                of their path counts through layer 2),
# times, with size `weights` (w0, w1), the set-size prior: w0 for no parent,
# w1 / c_j for each of node j's c_j allowed parents. By enumeration: per
# layer a nodes x (nodes + 1) matrix, column nodes + 1 for no parent.
exact_marginals <- function(s1, s2, pairs, coupling, weights = NULL) {
  n1 <- length(s1$no_parent)
  n2 <- length(s2$no_parent)
  L <- matrix(0, n1, n2)
  L[pairs] <- 1
  g1 <- as.matrix(expand.grid(node_options(s1)))
  g2 <- as.matrix(expand.grid(node_options(s2)))
  summed <- function(s, g) {
    rowSums(sapply(seq_len(ncol(g)), function(j) {
      ifelse(g[, j] == 0, s$no_parent[j], s$parent[cbind(j, pmax(g[, j], 1L))])
    }))
  }
  log_prior <- function(s, g) {
    if (is.null(weights)) return(0)
    possible <- lengths(node_options(s)) - 1L
    rowSums(sapply(seq_len(ncol(g)), function(j) {
      ifelse(g[, j] == 0, log(weights[1]), log(weights[2] / possible[j]))
    }))
  }
  score1 <- summed(s1, g1) - 2 * log_prior(s1, g1)
  score2 <- summed(s2, g2) - 2 * log_prior(s2, g2)
  logp <- matrix(0, nrow(g1), nrow(g2))
  for (b in seq_len(nrow(g2))) {
    A2 <- matrix(0, n2, n2)
    has <- g2[b, ] > 0
    A2[cbind(which(has), g2[b, has])] <- 1
    paths <- L %*% A2 %*% t(L)  # [j, k]: walks j -> a -> parent of a -> k
    C <- rowSums(sapply(seq_len(n1), function(j) {
      ifelse(g1[, j] == 0, 0, paths[cbind(j, pmax(g1[, j], 1L))])
    }))
    logp[, b] <- -0.5 * (score1 + score2[b]) + coupling * C
  }
  w <- exp(logp - max(logp))
  w <- w / sum(w)
  marginal <- function(g, w, n) {
    out <- matrix(0, n, n + 1)
    for (j in seq_len(n)) {
      for (k in unique(g[, j])) out[j, if (k == 0) n + 1 else k] <- sum(w[g[, j] == k])
    }
    out
  }
  list(marginal(g1, rowSums(w), n1), marginal(g2, colSums(w), n2))
}

# Every option of every node: its frequency in the kept states against the
# exact probability, within 5 batch-means standard errors (20 batches) and
# a floor of 0.005. Returns the offending (node, option) pairs.
off_marginals <- function(states, exact, batches = 20) {
  n <- ncol(states)
  per_batch <- nrow(states) %/% batches
  batch <- rep(seq_len(batches), each = per_batch)
  bad <- character(0)
  for (j in seq_len(n)) {
    option <- states[seq_along(batch), j]
    option[is.na(option)] <- n + 1L
    # batches x options: the share of each batch's iterations with each option
    means <- matrix(tabulate((option - 1L) * batches + batch, batches * (n + 1)),
                    batches) / per_batch
    se <- apply(means, 2, stats::sd) / sqrt(batches)
    off <- abs(colMeans(means) - exact[j, ]) > 5 * se + 0.005
    for (k in which(off)) {
      bad <- c(bad, sprintf("node %d option %d: %.4f, exact %.4f (se %.4f)", j, k,
                            mean(means[, k]), exact[j, k], se[k]))
    }
  }
  bad
}

# A kept-states gibbs run, under the uniform prior over parents unless a
# test asks for another.
gibbs_fit <- function(s1, s2, links, n_iter, coupling, parent_prior = "uniform", ...) {
  sample_networks(s1, s2, links, n_iter = n_iter, burn_in = 0, method = "gibbs",
                  coupling = coupling, thin = 1, keep_states = TRUE, quiet = TRUE,
                  parent_prior = parent_prior, ..., chains = 1)
}

test_that("edge frequencies and probabilities match the exact posterior of the model", {
  # 3 and 3 nodes, and 4 and 3 with parents forbidden by Inf and by the
  # overlay, and a layer-2 node with no allowed parent at all.
  set.seed(5)
  small <- list(s1 = gibbs_tables(3, "a"), s2 = gibbs_tables(3, "b"),
                pairs = cbind(c(1, 1, 2, 3), c(1, 2, 2, 3)))
  set.seed(6)
  larger <- list(s1 = gibbs_tables(4, "a"), s2 = gibbs_tables(3, "b"),
                 pairs = cbind(c(1, 1, 2, 3, 4, 4), c(1, 2, 2, 3, 3, 1)))
  larger$s1$parent[2, 3] <- Inf
  larger$s1$forbidden <- cbind(4L, 1L)
  larger$s2$parent[3, ] <- Inf
  larger$s2$forbidden <- cbind(1L, 2L)
  for (case in list(small, larger)) {
    links <- make_links(case$pairs, names(case$s1$no_parent), names(case$s2$no_parent))
    for (coupling in c(0, 1, 3)) {
      exact <- exact_marginals(case$s1, case$s2, case$pairs, coupling)
      set.seed(1)
      fit <- gibbs_fit(case$s1, case$s2, links, 30000, coupling)
      kept <- fit$chains[[1]]$thinned
      label <- sprintf("%d and %d nodes, coupling %g", nrow(exact[[1]]), nrow(exact[[2]]),
                       coupling)
      expect_identical(off_marginals(kept$states1, exact[[1]]), character(0), info = label)
      expect_identical(off_marginals(kept$states2, exact[[2]]), character(0), info = label)
      # The tallies are the same frequencies.
      expect_equal(as.matrix(fit$freq1) / fit$n_tallied,
                   sapply(seq_len(ncol(kept$states1)), function(k) {
                     colMeans(!is.na(kept$states1) & kept$states1 == k)
                   }), ignore_attr = TRUE, info = label)
      # The averaged conditionals: every parent, forbidden ones at 0.
      for (l in 1:2) {
        n <- nrow(exact[[l]])
        prob <- as.matrix(edge_probabilities(fit, l))
        expect_lt(max(abs(prob - exact[[l]][, seq_len(n)])), 0.02, label = label)
        expect_identical(prob > 0, exact[[l]][, seq_len(n)] > 0, ignore_attr = TRUE,
                         info = label)
      }
    }
  }
  # The test can tell a wrong coupling.
  exact <- exact_marginals(small$s1, small$s2, small$pairs, 1)
  set.seed(1)
  links <- make_links(small$pairs, names(small$s1$no_parent), names(small$s2$no_parent))
  wrong <- gibbs_fit(small$s1, small$s2, links, 30000, 3)
  expect_gt(length(off_marginals(wrong$chains[[1]]$thinned$states1, exact[[1]])), 0)
})

test_that("with coupling 0 every node follows its own score posterior", {
  # Layers large enough that the nodes' lists of heaviest parents are
  # truncated: the rest is drawn by proposals and scans.
  set.seed(8)
  s1 <- gibbs_tables(40, "a", spread = 2)
  s2 <- gibbs_tables(25, "b", spread = 2)
  pairs <- cbind(rep(1:40, each = 2), c(rbind((0:39) %% 25 + 1, (7 * 0:39) %% 25 + 1)))
  links <- make_links(unique(pairs), names(s1$no_parent), names(s2$no_parent))
  set.seed(2)
  fit <- gibbs_fit(s1, s2, links, 8000, 0)
  posterior <- function(s) {
    p <- s$parent
    diag(p) <- Inf
    w <- exp(-0.5 * cbind(p, s$no_parent))
    w / rowSums(w)
  }
  expect_identical(off_marginals(fit$chains[[1]]$thinned$states1, posterior(s1)), character(0))
  expect_identical(off_marginals(fit$chains[[1]]$thinned$states2, posterior(s2)), character(0))
  # Every conditional is the node's score posterior: the averaged ones are
  # exact, and no allowed pair is left at 0.
  for (l in 1:2) {
    s <- list(s1, s2)[[l]]
    n <- length(s$no_parent)
    prob <- as.matrix(edge_probabilities(fit, l))
    expect_equal(prob, posterior(s)[, seq_len(n)], tolerance = 1e-12, ignore_attr = TRUE)
    expect_true(all(prob[row(prob) != col(prob)] > 0))
  }
  # A node whose mass is spread over more parents than are kept keeps the
  # most probable ones, each with its exact probability.
  set.seed(9)
  wide <- gibbs_tables(300, "w", spread = 0.2)
  few <- gibbs_tables(3, "f")
  few_links <- make_links(cbind(1:3, 1:3), names(wide$no_parent), names(few$no_parent))
  set.seed(3)
  spread_fit <- gibbs_fit(wide, few, few_links, 20, 0)
  prob <- edge_probabilities(spread_fit, 1)
  exact <- posterior(wide)[, seq_len(300)]
  kept <- Matrix::summary(prob)
  expect_true(all(tabulate(kept$i, 300) == 256))
  expect_equal(kept$x, exact[cbind(kept$i, kept$j)], tolerance = 1e-12)
  for (j in c(1, 150, 300)) {
    top <- order(-exact[j, ], seq_len(300))[seq_len(256)]
    expect_setequal(kept$j[kept$i == j], top)
  }
})

test_that("traces hold each iteration's state, every layer commits", {
  set.seed(3)
  s1 <- gibbs_tables(6, "a")
  s2 <- gibbs_tables(5, "b")
  links <- make_links(cbind(c(1, 2, 3, 4, 5, 6, 6), c(1, 2, 3, 4, 5, 1, 2)),
                      names(s1$no_parent), names(s2$no_parent))
  set.seed(4)
  fit <- gibbs_fit(s1, s2, links, 200, 1)
  kept <- fit$chains[[1]]$thinned
  summed <- function(s, states) {
    apply(states, 1, function(p) {
      sum(ifelse(is.na(p), s$no_parent, s$parent[cbind(seq_along(p), pmax(p, 1L, na.rm = TRUE))]))
    })
  }
  terms <- function(s, states) {
    apply(states, 1, function(p) {
      score <- ifelse(is.na(p), s$no_parent, s$parent[cbind(seq_along(p), pmax(p, 1L, na.rm = TRUE))])
      sum(exp((score - log(30) * ((!is.na(p)) + 1)) / 30))
    })
  }
  expect_equal(fit$traces$score1, summed(s1, kept$states1), ignore_attr = TRUE)
  expect_equal(fit$traces$score2, summed(s2, kept$states2), ignore_attr = TRUE)
  expect_equal(fit$traces$exp2, terms(s2, kept$states2), ignore_attr = TRUE)
  expect_equal(fit$traces$exp1, terms(s1, kept$states1) + terms(s2, kept$states2),
               ignore_attr = TRUE)
  expect_true(all(fit$traces$committed1) && all(fit$traces$committed2))
  changed <- function(states, start) {
    before <- rbind(start, states[-nrow(states), , drop = FALSE])
    rowSums(xor(is.na(before), is.na(states)) | (!is.na(before) & !is.na(states) & before != states))
  }
  start1 <- match(fit$chains[[1]]$start1, names(s1$no_parent))
  expect_identical(fit$traces$moves1, as.integer(changed(kept$states1, start1)))
})

test_that("gibbs chains continue exactly, and do not depend on the thread count", {
  set.seed(9)
  s1 <- gibbs_tables(30, "a")
  s2 <- gibbs_tables(20, "b")
  links <- make_links(cbind(1:30, (0:29) %% 20 + 1), names(s1$no_parent), names(s2$no_parent))
  run <- function(n_iter, threads = 1) {
    set.seed(12)
    sample_networks(s1, s2, links, n_iter = n_iter, burn_in = 50, chains = 2, thin = 9, keep_states = TRUE,
                    quiet = TRUE, method = "gibbs", coupling = 2, threads = threads)
  }
  long <- run(300)
  joined <- continue_sampling(continue_sampling(run(100), 120, quiet = TRUE), 80, quiet = TRUE)
  drop_inputs <- function(fit) fit[setdiff(names(fit), "inputs")]
  expect_identical(drop_inputs(joined), drop_inputs(long))
  # That includes the averaged conditionals, continued from their sums.
  expect_gt(length(long$chains[[2]]$sums$sums1$x), 0)
  expect_identical(edge_probabilities(joined, 1), edge_probabilities(long, 1))
  expect_identical(long$settings$method, "gibbs")
  expect_identical(long$settings$coupling, 2)
  threaded <- drop_inputs(run(300, threads = 3))
  threaded$settings$threads <- 1L
  expect_identical(threaded, drop_inputs(long))
})

test_that("red, and fits saved without averaged conditionals, give visit shares", {
  set.seed(9)
  s1 <- gibbs_tables(6, "a")
  s2 <- gibbs_tables(5, "b")
  links <- make_links(cbind(1:6, c(1:5, 1)), names(s1$no_parent), names(s2$no_parent))
  run <- function(method) {
    set.seed(2)
    suppressWarnings(sample_networks(s1, s2, links, n_iter = 200, chains = 2, quiet = TRUE,
                                     method = method))
  }
  shares <- function(fit, l) fit[[paste0("freq", l)]] / (fit$n_tallied * 2)
  red <- run("red")
  expect_null(red$chains[[1]]$mass1)
  expect_equal(edge_probabilities(red, 1), shares(red, 1))
  expect_equal(edge_probabilities(red, 2, chain = 2), red$chains[[2]]$freq2 / red$n_tallied)
  expect_equal(top_parents(red, 1)$count, top_parents(red, 1)$probability * red$n_tallied * 2)

  gibbs <- run("gibbs")
  old <- gibbs
  old$chains <- lapply(old$chains, function(ch) ch[setdiff(names(ch), c("mass1", "mass2", "sums"))])
  expect_equal(edge_probabilities(old, 2), shares(old, 2))
  expect_gt(max(abs(edge_probabilities(gibbs, 2) - shares(gibbs, 2))), 0.001)
  # A continued old fit keeps visit shares over the whole run, not
  # conditionals averaged over the continuation alone.
  more <- continue_sampling(old, 50, quiet = TRUE)
  expect_null(more$chains[[1]]$sums)
  expect_equal(edge_probabilities(more, 2), shares(more, 2))
})

test_that("gibbs draws do not depend on the thread count when walks are few and many", {
  set.seed(21)
  s1 <- gibbs_tables(30, "a")
  s2 <- gibbs_tables(20, "b")
  # Three layer-2 hubs linked to every layer-1 node: nodes whose walks pass
  # through a hub have more walks than a second thread weighs ahead.
  pairs <- unique(rbind(cbind(1:30, (0:29) %% 20 + 1), cbind(rep(1:30, 3), rep(1:3, each = 30))))
  links <- make_links(pairs, names(s1$no_parent), names(s2$no_parent), type = "pairs")
  run <- function(threads) {
    set.seed(5)
    fit <- sample_networks(s1, s2, links, n_iter = 400, burn_in = 0, quiet = TRUE,
                           method = "gibbs", coupling = 0.7, threads = threads, chains = 1)
    fit[setdiff(names(fit), c("inputs", "settings"))]
  }
  one <- run(1)
  expect_gt(sum(one$traces$moves1) + sum(one$traces$moves2), 0)
  for (threads in c(2, 4)) expect_identical(run(threads), one)
})

test_that("gibbs refuses links that are not one set of pairs, and unusable scores", {
  set.seed(10)
  s1 <- gibbs_tables(4, "a")
  s2 <- gibbs_tables(3, "b")
  links <- make_links(cbind(c(1, 2, 3, 4), c(1, 2, 3, 1)), names(s1$no_parent),
                      names(s2$no_parent))
  one_way <- links
  one_way$links2[1, ] <- c(2L, 0L, 1L)  # layer-2 node 1 linked back to a2, not a1 and a4
  expect_error(sample_networks(s1, s2, one_way, 20, 0, method = "gibbs", quiet = TRUE),
               "must be one set of \\(layer-1, layer-2\\) pairs")
  expect_s3_class(suppressWarnings(sample_networks(s1, s2, one_way, 20, 0, quiet = TRUE,
                                                   method = "red", chains = 1)),
                  "orvanel_sample")  # red walks any links
  native <- function(links, p1 = s1$parent) {
    none <- list(integer(0), integer(0))
    .Call(Orvanel:::C_chain_new, s1$no_parent, p1, none, links$links1, rep(NA_integer_, 4),
          s2$no_parent, s2$parent, none, links$links2, rep(NA_integer_, 3), 30, 0, 0, "gibbs",
          1, 1L)
  }
  expect_error(native(one_way), "needs 'links2' to be the transpose of 'links1'")
  twice <- links
  twice$links1 <- rbind(c(1L, 1L, 2L), c(2L, 0L, 1L), c(3L, 0L, 1L), c(1L, 0L, 1L))
  twice$links2 <- rbind(c(1L, 1L, 4L, 3L), c(2L, 0L, 0L, 1L), c(3L, 0L, 0L, 1L))
  expect_error(native(twice), "needs 'links2' to be the transpose")
  bad <- s1$parent
  bad[3, 2] <- -Inf
  expect_error(native(links, bad), "'parent1'\\[3, 2\\] is -inf")
  expect_type(native(links), "externalptr")
})

test_that("preferred and required parents give the exact posterior of the edited model", {
  # The model with a required parent is the one whose node has that parent as
  # its only option; with preferred pairs, the one with their scores shifted.
  set.seed(9)
  s1 <- gibbs_tables(4, "a")
  s2 <- gibbs_tables(3, "b")
  pairs <- cbind(c(1, 1, 2, 3, 4), c(1, 2, 2, 3, 3))
  links <- make_links(pairs, names(s1$no_parent), names(s2$no_parent))
  known1 <- require_parents(prefer(s1, cbind(c("a1", "a3"), c("a2", "a4")), c(1.5, -1)),
                            cbind("a2", "a4"))
  known2 <- prefer(s2, data.frame(from = "b3", to = "b1"), 2)
  edited1 <- s1
  edited1$parent["a1", "a2"] <- edited1$parent["a1", "a2"] - 3
  edited1$parent["a3", "a4"] <- edited1$parent["a3", "a4"] + 2
  edited1$parent["a2", -4] <- Inf
  edited1$no_parent["a2"] <- Inf
  edited2 <- s2
  edited2$parent["b1", "b3"] <- edited2$parent["b1", "b3"] - 4
  exact <- exact_marginals(edited1, edited2, pairs, 1)
  expect_equal(exact[[1]][2, ], c(0, 0, 0, 1, 0))
  set.seed(4)
  fit <- gibbs_fit(known1, known2, links, 30000, 1)
  kept <- fit$chains[[1]]$thinned
  expect_identical(off_marginals(kept$states1, exact[[1]]), character(0))
  expect_identical(off_marginals(kept$states2, exact[[2]]), character(0))
  prob1 <- as.matrix(edge_probabilities(fit, 1))
  expect_lt(max(abs(prob1 - exact[[1]][, 1:4])), 0.02)
  expect_lt(max(abs(as.matrix(edge_probabilities(fit, 2)) - exact[[2]][, 1:3])), 0.02)
  expect_equal(prob1["a2", ], c(a1 = 0, a2 = 0, a3 = 0, a4 = 1))
  # Without the knowledge the posterior differs, and the test sees it.
  plain <- exact_marginals(s1, s2, pairs, 1)
  expect_gt(length(off_marginals(kept$states1, plain[[1]])), 0)
})

test_that("gibbs is the default, and each chain keeps the key of its draws", {
  set.seed(9)
  s1 <- gibbs_tables(6, "a")
  s2 <- gibbs_tables(5, "b")
  links <- make_links(cbind(1:6, c(1:5, 1)), names(s1$no_parent), names(s2$no_parent))
  run <- function() {
    set.seed(2)
    sample_networks(s1, s2, links, n_iter = 60, chains = 2, quiet = TRUE)
  }
  fit <- run()
  expect_identical(fit$settings$method, "gibbs")
  keys <- lapply(fit$chains, `[[`, "key")
  for (key in keys) expect_true(length(key) == 4L && all(key == floor(key) & key >= 0 & key < 2^32))
  expect_false(identical(keys[[1]], keys[[2]]))
  drop_inputs <- function(fit) fit[setdiff(names(fit), "inputs")]
  expect_identical(drop_inputs(run()), drop_inputs(fit))

  none <- list(integer(0), integer(0))
  handle <- function(method) {
    .Call(Orvanel:::C_chain_new, s1$no_parent, s1$parent, none, links$links1, rep(NA_integer_, 6),
          s2$no_parent, s2$parent, none, links$links2, rep(NA_integer_, 5), 30, 0, 0, method,
          1, 1L)
  }
  for (bad in list(c(1, 2, 3, 2^32), c(1, 2, 3, -1), c(1, 2, 3, 0.5), c(1, 2, 3, NA), 1:3)) {
    expect_error(.Call(Orvanel:::C_chain_set_key, handle("gibbs"), bad), "key")
  }
  expect_error(.Call(Orvanel:::C_chain_set_key, handle("red"), c(1, 2, 3, 4)),
               "only a chain of method \"gibbs\" takes a key")
})

test_that("chains share one preparation, in this process and in forked workers", {
  set.seed(31)
  s1 <- gibbs_tables(40, "a")
  s2 <- gibbs_tables(30, "b")
  s1$forbidden <- cbind(c(3L, 3L), c(4L, 9L))
  links <- make_links(cbind(1:40, (0:39) %% 30 + 1), names(s1$no_parent), names(s2$no_parent))
  fit_on <- function(plan) {
    old <- future::plan(plan)
    on.exit(future::plan(old))
    set.seed(7)
    fit <- sample_networks(s1, s2, links, n_iter = 150, chains = 3, threads = 2, coupling = 1,
                           quiet = TRUE, parent_prior = "uniform")
    fit[setdiff(names(fit), "inputs")]
  }
  sequential <- fit_on(future::sequential)
  own_key <- sequential$chains[[1]]$key
  # Each chain prepared on its own, through the entry that shares nothing.
  t1 <- Orvanel:::sampler_tables(s1, "s1", 1L)
  t2 <- Orvanel:::sampler_tables(s2, "s2", 1L)
  own <- lapply(seq_along(sequential$chains), function(k) {
    ch <- sequential$chains[[k]]
    handle <- .Call(Orvanel:::C_chain_new, t1$no_parent, t1$parent, t1$forbidden, links$links1,
                    match(ch$start1, t1$nodes), t2$no_parent, t2$parent, t2$forbidden,
                    links$links2, match(ch$start2, t2$nodes), 30, 75, 0, "gibbs", 1, 2L)
    .Call(Orvanel:::C_chain_set_key, handle, ch$key)
    .Call(Orvanel:::C_chain_run, handle, 150L, 1L, FALSE)
    .Call(Orvanel:::C_chain_tallies, handle, NULL)
  })
  for (k in seq_along(own)) {
    expect_identical(unname(match(sequential$chains[[k]]$final1, t1$nodes)), own[[k]]$state1)
    expect_equal(sum(sequential$chains[[k]]$freq2), sum(own[[k]]$tally2$x))
  }
  skip_on_os("windows")
  skip_if_not(future::supportsMulticore(), "forked workers are not supported here")
  # A parent that has run threads: its forked workers run one thread each.
  invisible(bic_scores(matrix(rnorm(200 * 30), 200, 30), threads = 2))
  expect_identical(fit_on(future::tweak(future::multicore, workers = 2)), sequential)

  prepared <- .Call(Orvanel:::C_gibbs_prepare, t1$no_parent, t1$parent, t1$forbidden,
                    t2$no_parent, t2$parent, t2$forbidden, 1L)
  # A copy of the table serves as the table itself; other scores do not.
  other <- t1$parent
  other[2, 1] <- other[2, 1] + 1
  expect_error(.Call(Orvanel:::C_gibbs_chain_new, t1$no_parent, other, t1$forbidden,
                     links$links1, rep(NA_integer_, 40), t2$no_parent, t2$parent, t2$forbidden,
                     links$links2, rep(NA_integer_, 30), 30, 0, 0, "gibbs", 1, 1L, prepared),
               "'prepared' was made for other tables")
  # One preparation serves every coupling: a chain on it at coupling 0 or 2
  # is the chain that prepares its own.
  for (coupling in c(0, 2)) {
    runs <- lapply(list(prepared, NULL), function(p) {
      handle <- .Call(Orvanel:::C_gibbs_chain_new, t1$no_parent, t1$parent, t1$forbidden,
                      links$links1, rep(NA_integer_, 40), t2$no_parent, t2$parent,
                      t2$forbidden, links$links2, rep(NA_integer_, 30), 30, 20, 0, "gibbs",
                      coupling, 2L, p)
      .Call(Orvanel:::C_chain_set_key, handle, own_key)
      .Call(Orvanel:::C_chain_run, handle, 80L, 1L, FALSE)
      .Call(Orvanel:::C_chain_tallies, handle, NULL)
    })
    expect_identical(runs[[1]], runs[[2]])
  }
  # A chain's memory is freed as soon as it ends: its handle is then
  # released, and a second release does nothing.
  handle <- .Call(Orvanel:::C_gibbs_chain_new, t1$no_parent, t1$parent, t1$forbidden,
                  links$links1, rep(NA_integer_, 40), t2$no_parent, t2$parent, t2$forbidden,
                  links$links2, rep(NA_integer_, 30), 30, 0, 0, "gibbs", 1, 1L, prepared)
  .Call(Orvanel:::C_chain_release, handle)
  expect_error(.Call(Orvanel:::C_chain_run, handle, 5L, 1L, FALSE), "has been released")
  expect_null(.Call(Orvanel:::C_chain_release, handle))
})

test_that("a set-size prior gives the exact posterior of its model", {
  # Parents forbidden by Inf and by the overlay make the nodes' numbers of
  # possible parents differ, which the prior's per-parent share depends on.
  set.seed(6)
  s1 <- gibbs_tables(4, "a")
  s2 <- gibbs_tables(3, "b")
  s1$parent[2, 3] <- Inf
  s1$forbidden <- cbind(4L, 1L)
  s2$forbidden <- cbind(1L, 2L)
  pairs <- cbind(c(1, 1, 2, 3, 4, 4), c(1, 2, 2, 3, 3, 1))
  links <- make_links(pairs, names(s1$no_parent), names(s2$no_parent))
  cases <- list(list(prior = "sizes", weights = c(0.5, 0.5), coupling = 0),
                list(prior = c(3, 1), weights = c(0.75, 0.25), coupling = 2))
  for (case in cases) {
    exact <- exact_marginals(s1, s2, pairs, case$coupling, case$weights)
    set.seed(2)
    fit <- gibbs_fit(s1, s2, links, 30000, case$coupling, parent_prior = case$prior)
    kept <- fit$chains[[1]]$thinned
    label <- paste("prior", paste(case$prior, collapse = "/"), "coupling", case$coupling)
    expect_equal(fit$settings$parent_prior$weights, case$weights, info = label)
    expect_identical(off_marginals(kept$states1, exact[[1]]), character(0), info = label)
    expect_identical(off_marginals(kept$states2, exact[[2]]), character(0), info = label)
  }
  # The prior moves the answer: the uniform model's marginals are told apart.
  uniform <- exact_marginals(s1, s2, pairs, 0)
  set.seed(2)
  sized <- gibbs_fit(s1, s2, links, 30000, 0, parent_prior = c(0.9, 0.1))
  expect_gt(length(off_marginals(sized$chains[[1]]$thinned$states1, uniform[[1]])), 0)
})

test_that("a chain starts its threads once, keeps them between runs and ends them with its handle", {
  skip_if(!dir.exists("/proc/self/task"), "no /proc/self/task to count threads")
  skip_if(parallelly::availableCores() < 3L, "fewer than 3 cores")
  set.seed(4)
  n <- 200
  s1 <- gibbs_tables(n, "a")
  s2 <- gibbs_tables(n, "b")
  links <- make_links(cbind(1:n, c(2:n, 1)), names(s1$no_parent), names(s2$no_parent))
  t1 <- Orvanel:::sampler_tables(s1, "s1", 1L)
  t2 <- Orvanel:::sampler_tables(s2, "s2", 1L)
  threads_now <- function() list.files("/proc/self/task")
  # gibbs: the team's helpers; red: the thread that gathers walks.
  cases <- list(list(method = "gibbs", threads = 3L, helpers = 2L),
                list(method = "red", threads = 2L, helpers = 1L))
  for (case in cases) {
    before <- threads_now()
    handle <- .Call(Orvanel:::C_chain_new, t1$no_parent, t1$parent, t1$forbidden, links$links1,
                    rep(NA_integer_, n), t2$no_parent, t2$parent, t2$forbidden, links$links2,
                    rep(NA_integer_, n), 30, 0, 0, case$method, 1, case$threads)
    expect_identical(threads_now(), before, info = case$method)
    .Call(Orvanel:::C_chain_run, handle, 5L, 1L, FALSE)
    started <- threads_now()
    expect_length(setdiff(started, before), case$helpers)
    for (chunk in 1:4) .Call(Orvanel:::C_chain_run, handle, 5L, 1L, FALSE)
    expect_identical(threads_now(), started, info = case$method)
    rm(handle)
    invisible(gc())
    expect_identical(setdiff(threads_now(), before), character(), info = case$method)
  }
})

test_that("a chain's tallies carry its sums only within the limit asked", {
  sim <- simulate_layers(12, 10, n_obs = 60, lag = 1, seed = 3)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2, lag = 1)
  links <- make_links(sim$links, s1, s2)
  t1 <- Orvanel:::sampler_tables(s1, "s1", 1L)
  t2 <- Orvanel:::sampler_tables(s2, "s2", 1L)
  # A single-parent chain's sums are all hashed; a set chain's also dense.
  for (max_parents in 1:2) {
    sets1 <- Orvanel:::sampler_sets(t1, max_parents)
    sets2 <- Orvanel:::sampler_sets(t2, max_parents)
    none1 <- rep(NA_integer_, t1$n)
    none2 <- rep(NA_integer_, t2$n)
    h <- if (is.null(sets1)) {
      .Call(Orvanel:::C_gibbs_chain_new, t1$no_parent, t1$parent, t1$forbidden, links$links1,
            none1, t2$no_parent, t2$parent, t2$forbidden, links$links2, none2, 59, 10, 0,
            "gibbs", 1, 2L, NULL)
    } else {
      .Call(Orvanel:::C_set_chain_new, t1$no_parent, t1$parent, t1$forbidden, links$links1,
            none1, Orvanel:::native_sets(sets1, NULL), t2$no_parent, t2$parent, t2$forbidden,
            links$links2, none2, Orvanel:::native_sets(sets2, NULL), 59, 10, 0, 1, 2L, NULL)
    }
    .Call(Orvanel:::C_chain_set_key, h, c(1, 2, 3, 4))
    .Call(Orvanel:::C_chain_run, h, 60L, 1L, FALSE)
    all <- .Call(Orvanel:::C_chain_tallies, h, NULL)
    expect_true(all$averaged)
    expect_identical(!is.null(all$sums1$dx), max_parents == 2L)
    entries <- Orvanel:::sums_entries(all[c("sums1", "sums2")])
    expect_gt(entries, 0)
    expect_identical(.Call(Orvanel:::C_chain_tallies, h, entries), all, info = max_parents)
    below <- .Call(Orvanel:::C_chain_tallies, h, entries - 1)
    expect_null(below$sums1)
    expect_null(below$sums2)
    expect_true(below$averaged)
    kept <- c("tally1", "tally2", "state1", "state2", "iteration")
    expect_identical(below[kept], all[kept], info = max_parents)
    # The chain's own sums stay as they were: its probabilities are those of
    # the sums copied out.
    expect_identical(.Call(Orvanel:::C_chain_edge_mass, h, NULL, NULL),
                     .Call(Orvanel:::C_chain_edge_mass, h, all$sums1, all$sums2),
                     info = max_parents)
    for (bad in list(-1, NA_real_, 0.5, "a", c(1, 2))) {
      expect_error(.Call(Orvanel:::C_chain_tallies, h, bad), "'sums_limit'")
    }
  }
})

test_that("a continued fit too large to keep its sums pools its parts' probabilities", {
  set.seed(12)
  s1 <- gibbs_tables(8, "a")
  s2 <- gibbs_tables(6, "b")
  links <- make_links(cbind(1:8, c(1:6, 1, 2)), names(s1$no_parent), names(s2$no_parent))
  run <- function(n_iter) {
    set.seed(5)
    sample_networks(s1, s2, links, n_iter = n_iter, burn_in = 100, coupling = 1, chains = 2,
                    quiet = TRUE, parent_prior = "uniform")
  }
  whole <- run(600)
  old <- options(orvanel.kept_sums = 0)
  on.exit(options(old))
  part <- run(300)
  expect_null(part$chains[[1]]$sums)
  more <- continue_sampling(part, 300, quiet = TRUE)
  expect_null(more$chains[[1]]$sums)
  # The same chains; the probabilities of 200 and 300 tallied iterations
  # weighted together are those of the 500.
  expect_identical(more$freq1, whole$freq1)
  for (l in 1:2) {
    expect_equal(as.matrix(edge_probabilities(more, l)), as.matrix(edge_probabilities(whole, l)),
                 tolerance = 1e-10)
  }
})
