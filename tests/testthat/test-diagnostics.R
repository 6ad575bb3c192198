# Judging a run: agreement of the chains, the coupling and score baselines,
# the edge ranking and the area under its precision-recall curve, the plots.

# Two layers of `n_cycle` nodes in a directed cycle and `n_free` loose nodes.
# Cycle node i of one layer is linked to cycle node i of the other only, so a
# cycle node's walks lead to the mirror image of the other layer's parent:
# layers whose cycles run the same way propose nothing else. Running forward
# (score 0 per node) or backward (5 per node, still far better than no parent
# at 20), both layers hold their cycle for good. The loose nodes have no
# links, draw candidates uniformly and score about as well with any parent
# as without, so they wander and the summed scores move.
trap_case <- function(n_cycle = 4L, n_free = 4L) {
  n <- n_cycle + n_free
  cycle <- seq_len(n_cycle)
  forward <- cycle %% n_cycle + 1L
  backward <- (cycle - 2L) %% n_cycle + 1L
  set.seed(11)
  tables <- function(prefix) {
    nodes <- paste0(prefix, seq_len(n))
    ps <- matrix(30, n, n, dimnames = list(child = nodes, parent = nodes))
    ps[cbind(cycle, forward)] <- 0
    ps[cbind(cycle, backward)] <- 5
    loose <- n_cycle + seq_len(n_free)
    ps[loose, ] <- 10 + runif(n_free * n)
    diag(ps) <- Inf
    list(no_parent = setNames(c(rep(20, n_cycle), rep(10.5, n_free)), nodes), parent = ps,
         n_obs = 50L)
  }
  s1 <- tables("a")
  s2 <- tables("b")
  links <- make_links(cbind(cycle, cycle), names(s1$no_parent), names(s2$no_parent))
  list(s1 = s1, s2 = s2, links = links, forward = c(forward, rep(NA, n_free)),
       backward = c(backward, rep(NA, n_free)))
}

# Chains from the given starts (the same in both layers). Frozen-chain
# warnings are expected for traps without loose nodes.
run_trap <- function(case, starts, n_iter = 1500, burn_in = 300, seed = 1) {
  set.seed(seed)
  suppressWarnings(sample_networks(case$s1, case$s2, case$links, n_iter = n_iter,
                                   burn_in = burn_in, chains = length(starts), start1 = starts,
                                   start2 = starts, quiet = TRUE, method = "red"))
}

disagree <- "chains disagree: run longer or check the start"

test_that("convergence() flags a chain trapped by its start and passes chains that agree", {
  case <- trap_case()
  apart <- run_trap(case, list(case$forward, case$backward))
  conv <- convergence(apart)
  expect_identical(conv$verdict, rep(disagree, 2))
  expect_true(all(conv$psrf_upper > 10))
  expect_equal(conv$max_prob_diff, c(1, 1))
  expect_equal(conv$top_parent_differs, c(0.5, 0.5))  # the cycle's 4 nodes of 8
  expect_output(print(apart), paste0("layer 1: ", disagree))
  expect_output(print(summary(apart)), paste0("layer 2: ", disagree))

  together <- run_trap(case, rep(list(case$forward), 4), n_iter = 3000, burn_in = 500)
  conv <- convergence(together)
  expect_identical(conv$verdict, rep("chains agree", 2))
  expect_true(all(conv$psrf_upper < 1.1 & conv$max_prob_diff < 0.2))
  expect_output(print(together), "layer 1: chains agree\n  layer 2: chains agree")
  expect_error(convergence(list()), "'fit' must be a result of sample_networks\\(\\)")
})

test_that("convergence() figures are coda's over the tallied iterations and the sparse tallies", {
  case <- trap_case()
  fit <- run_trap(case, list(case$forward, case$forward, case$backward), n_iter = 600,
                  burn_in = 200)
  conv <- convergence(fit)
  tallied <- fit$traces[fit$traces$iteration > 200, ]
  for (layer in 1:2) {
    score <- split(tallied[[paste0("score", layer)]], tallied$chain)
    chains <- coda::mcmc.list(lapply(score, coda::mcmc))
    psrf <- coda::gelman.diag(chains, autoburnin = FALSE)$psrf
    expect_equal(c(conv$psrf[layer], conv$psrf_upper[layer]), unname(psrf[1, ]))
    expect_equal(conv$ess[layer], unname(coda::effectiveSize(chains)))
    prob <- lapply(fit$chains, function(ch) as.matrix(ch[[paste0("freq", layer)]]) / 400)
    pairs <- list(c(1, 2), c(1, 3), c(2, 3))
    visited <- Reduce(`|`, lapply(prob, function(p) p > 0))
    diffs <- sapply(pairs, function(q) abs(prob[[q[1]]] - prob[[q[2]]])[visited])
    expect_equal(conv$max_prob_diff[layer], max(diffs))
    expect_equal(conv$mean_prob_diff[layer], mean(diffs))
    top <- sapply(prob, function(p) {
      apply(cbind(1 - rowSums(p), p), 1, which.max)
    })
    expect_equal(conv$top_parent_differs[layer], mean(apply(top, 1, function(m) any(m != m[1]))))
    expect_equal(conv$committed[layer], mean(tallied[[paste0("committed", layer)]]))
  }
  # No parent is one of the choices and wins a tie: node 1 holds a2 in 6 of
  # 10 iterations of one chain and 4 of the other (its top choices differ);
  # node 3 holds a1 half the time in both (no parent in both).
  tallies <- function(x) {
    Matrix::sparseMatrix(i = c(1, 2, 3), j = c(2, 3, 1), x = x, dims = c(3, 3))
  }
  two <- list(n_tallied = 10L, nodes1 = paste0("a", 1:3),
              chains = list(list(freq1 = tallies(c(6, 7, 5))), list(freq1 = tallies(c(4, 8, 5)))))
  expect_equal(Orvanel:::top_parent_disagreement(two, 1), 1 / 3)
})

test_that("constant traces and a single chain give NA figures with their reason", {
  case <- trap_case(n_free = 0L)
  cases <- list(
    list(starts = list(case$forward, case$forward), note = "constant and equal in every chain",
         verdict = "chains agree"),
    list(starts = list(case$forward, case$backward), note = "at different values",
         verdict = disagree))
  for (k in cases) {
    conv <- convergence(run_trap(case, k$starts, n_iter = 100, burn_in = 20))
    expect_true(all(is.na(conv$psrf) & is.na(conv$psrf_upper)), info = k$note)
    expect_match(conv$note, k$note, info = k$note)
    expect_identical(conv$verdict, rep(k$verdict, 2), info = k$note)
    expect_equal(conv$ess, c(0, 0), info = k$note)
  }

  one <- run_trap(trap_case(), list(trap_case()$forward))
  conv <- convergence(one)
  between <- c("psrf", "psrf_upper", "max_prob_diff", "mean_prob_diff", "top_parent_differs",
               "verdict")
  expect_true(all(is.na(conv[, between])))
  expect_true(all(conv$ess > 0 & conv$committed > 0))
  expect_match(conv$note, "one chain")
  expect_output(print(summary(one)), "cannot be judged from one chain.*chains = 4")
  expect_output(print(one), "cannot be judged from one chain.*chains = 4")
  # The summary keeps what it showed before.
  expect_output(print(summary(one)), "Most probable parents:")
})

# Hand-made best parents and links. Layer 1: a1 -> a2, a2 -> a1, a3 -> a2,
# a4 has no allowed parent. Layer 2: b1 -> b2, b2 -> b3 (its better score
# with b1 is a forbidden pair), b3 -> b1. Links: a1-b1, a2-b2, a2-b3, a3-b3,
# a4-b1.
coupling_case <- function() {
  table <- function(nodes, best) {
    n <- length(nodes)
    ps <- matrix(10, n, n, dimnames = list(nodes, nodes))
    diag(ps) <- Inf
    has <- !is.na(best)
    ps[cbind(which(has), best[has])] <- 1
    ps[!has, ] <- Inf
    list(no_parent = setNames(rep(5, n), nodes), parent = ps, n_obs = 20L)
  }
  s1 <- table(paste0("a", 1:4), c(2, 1, 2, NA))
  s2 <- table(paste0("b", 1:3), c(2, 3, 1))
  s2$parent["b2", "b1"] <- 0
  s2$forbidden <- matrix(c(2L, 1L), 1L, 2L)
  pairs <- data.frame(c("a1", "a2", "a2", "a3", "a4"), c("b1", "b2", "b3", "b3", "b1"))
  list(s1 = s1, s2 = s2, links = make_links(pairs, names(s1$no_parent), names(s2$no_parent)))
}

test_that("coupling_support() counts the best parents the walks reach", {
  case <- coupling_case()
  support <- coupling_support(case$s1, case$s2, case$links)
  # a1: b1 -> b2 -> a2, reached. a2: b3 -> b1 -> a1, reached. a3: b3 -> b1 ->
  # {a1, a4}, not a2. b1: a1 -> a2 -> {b2, b3}, reached (a4 has no parent to
  # walk through). b2: a2 -> a1 -> b1, not b3. b3: a2 -> a1 -> b1, reached.
  expect_equal(support, data.frame(layer = 1:2, nodes = c(4L, 3L), with_parent = c(3L, 3L),
                                   supported = c(2L, 2L), share = c(2, 2) / 3))
  expect_error(coupling_support(case$s1, case$s2, list()), "'links' must be links from make_links")
  expect_error(coupling_support(case$s1, list(), case$links), "'scores2' must be score tables")
})

test_that("coupling_support() tells coupled layers from shuffled ones", {
  sim <- simulate_layers(n1 = 100, n2 = 100, n_obs = 200, seed = 3)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2, lag = 1)
  coupled <- coupling_support(s1, s2, make_links(sim$links, s1, s2))
  set.seed(3)
  shuffled <- sim$data2[, sample(100)]
  colnames(shuffled) <- colnames(sim$data2)
  s2x <- bic_scores(shuffled, lag = 1)
  apart <- coupling_support(s1, s2x, make_links(sim$links, s1, s2x))
  expect_true(all(coupled$share > 0.6))
  expect_true(all(apart$share < 0.15))
})

test_that("best_parents() keeps each node's best allowed parent where it beats no parent", {
  nodes <- c("p", "q", "r", "s")
  ps <- matrix(c(Inf, 3, 9, 1,
                 4, Inf, 8, 2,
                 6, 7, Inf, 8,
                 Inf, Inf, Inf, Inf), 4, byrow = TRUE, dimnames = list(nodes, nodes))
  s <- list(no_parent = setNames(c(5, 5, 6, 5), nodes), parent = ps, n_obs = 10L)
  s$forbidden <- matrix(c(1L, 4L), 1L, 2L)  # p's best, s, is forbidden: q instead
  best <- best_parents(s, layer = 2)
  # r's best (p, 6) does not beat no parent (6); s has no allowed parent.
  expect_equal(best, data.frame(layer = c(2L, 2L), child = c("q", "p"), parent = c("s", "q"),
                                score = c(2, 3), gain = c(3, 2)))
  expect_true(all(is.na(best_parents(s)$layer)))
  expect_error(best_parents(s, layer = 3), "'layer' must be 1, 2 or NA")
})

# Every allowed pair of both layers, ordered as edge_ranking() says, built
# from dense tables.
plain_ranking <- function(fit) {
  rows <- lapply(1:2, function(l) {
    s <- fit$inputs[[paste0("scores", l)]]
    n <- length(s$no_parent)
    g <- expand.grid(child = seq_len(n), parent = seq_len(n))
    g$layer <- l
    g$count <- as.matrix(fit[[paste0("freq", l)]])[cbind(g$child, g$parent)]
    g$gain <- s$no_parent[g$child] - s$parent[cbind(g$child, g$parent)]
    forbidden <- paste(s$forbidden[, 1], s$forbidden[, 2])
    g[g$child != g$parent & is.finite(g$gain) & !paste(g$child, g$parent) %in% forbidden, ]
  })
  r <- do.call(rbind, rows)
  r <- r[order(-r$count, -r$gain, r$layer, r$child, r$parent), ]
  nodes <- list(fit$nodes1, fit$nodes2)
  r$child <- ifelse(r$layer == 1, nodes[[1]][r$child], nodes[[2]][r$child])
  r$parent <- ifelse(r$layer == 1, nodes[[1]][r$parent], nodes[[2]][r$parent])
  r
}

# The average precision of a ranking against the true parents, listing every
# pair.
plain_auprc <- function(ranking, truth1, truth2) {
  truth <- ifelse(ranking$layer == 1, truth1[ranking$child], truth2[ranking$child])
  hit <- !is.na(truth) & truth == ranking$parent
  n_true <- sum(!is.na(truth1)) * any(ranking$layer == 1) +
    sum(!is.na(truth2)) * any(ranking$layer == 2)
  sum(cumsum(hit)[hit] / which(hit)) / n_true
}

test_that("edge_ranking() orders by probability, then gain, then layer, child and parent", {
  # The trap's cycle edges are held throughout in both layers at the same
  # gain (20), and most of its unvisited pairs share one gain (20 - 30):
  # ties that only layer, child and parent order.
  case <- trap_case()
  case$s1$parent["a1", "a3"] <- Inf
  case$s2$forbidden <- matrix(c(5L, 6L, 1L, 7L), 2L, 2L)
  fit <- run_trap(case, list(case$forward, case$forward), n_iter = 400, burn_in = 100)
  ranking <- edge_ranking(fit)
  plain <- plain_ranking(fit)
  expect_equal(nrow(ranking), 2 * 8 * 7 - 3)
  expect_identical(ranking$rank, seq_len(nrow(plain)))
  expect_identical(ranking[c("layer", "child", "parent")],
                   data.frame(layer = plain$layer, child = plain$child, parent = plain$parent))
  expect_equal(ranking$count, plain$count)
  expect_equal(ranking$probability, plain$count / 600)
  expect_equal(ranking$gain, plain$gain)
  expect_identical(ranking$child[1:8], c(paste0("a", 1:4), paste0("b", 1:4)))
  # Top rows reaching into the unvisited pairs, and one layer alone.
  visited <- sum(ranking$count > 0)
  expect_identical(edge_ranking(fit, n = visited + 5), ranking[seq_len(visited + 5), ])
  expect_identical(edge_ranking(fit, n = 3), ranking[1:3, ])
  layer2 <- edge_ranking(fit, layer = 2)
  expected2 <- ranking[ranking$layer == 2, ]
  expected2$rank <- seq_len(nrow(expected2))
  rownames(expected2) <- NULL
  expect_identical(layer2, expected2)
  expect_identical(nrow(edge_ranking(fit, n = 1e6)), nrow(ranking))

  # The full ranking of large layers is refused; n is bounded.
  big <- fit
  big$nodes1 <- paste0("x", seq_len(2300))
  big$nodes2 <- paste0("y", seq_len(2300))
  expect_error(edge_ranking(big), "'n' is needed: the full ranking would have up to 10,575,400 pairs")
  expect_error(edge_ranking(fit, n = 2e7), "'n' must be between 0 and 10000000")
  ints <- fit
  ints$inputs$scores1$parent <- matrix(1L, 8, 8)
  expect_error(edge_ranking(ints), "'fit\\$inputs\\$scores1\\$parent' must hold doubles")
  fit$inputs <- NULL
  expect_error(edge_ranking(fit), "'fit' no longer holds the score tables")
})

test_that("the area under the precision-recall curve is that of the full ranking", {
  sim <- simulate_layers(n1 = 15, n2 = 12, n_obs = 60, strength = 0.4, noise = 1, seed = 5)
  s1 <- bic_scores(sim$data1, lag = 1, own_lag = FALSE)
  s2 <- bic_scores(sim$data2, lag = 1, own_lag = FALSE)
  # A forbidden true edge is never found.
  child <- which(!is.na(sim$parents1))[1]
  s1$parent[child, sim$parents1[child]] <- Inf
  s2$forbidden <- cbind(c(2L, 4L), c(1L, 7L))
  links <- make_links(sim$links, s1, s2)
  # A short red run leaves some true edges unvisited, ranked by gain after
  # every visited pair. Gibbs gives unvisited pairs their averaged
  # conditionals, and ranks them among the visited ones.
  for (method in c("gibbs", "red")) {
    set.seed(1)
    fit <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 60, burn_in = 20,
                                            chains = 2, quiet = TRUE, method = method))
    ranking <- edge_ranking(fit)
    expect_false(is.unsorted(-ranking$probability), info = method)
    unvisited <- ranking$count == 0
    if (method == "red") {
      hits <- c(ranking$parent == c(sim$parents1, sim$parents2)[ranking$child])
      expect_true(any(hits & unvisited, na.rm = TRUE))
      expect_true(all(ranking$probability[unvisited] == 0))
    } else {
      expect_gt(sum(unvisited & ranking$probability > 0), 0)
      expect_lt(max(which(!unvisited)), nrow(ranking))
      expect_lt(min(which(unvisited)), max(which(!unvisited)))
    }
    rec <- parent_recovery(fit, sim$parents1, sim$parents2)
    expected <- c(plain_auprc(edge_ranking(fit, layer = 1), sim$parents1, sim$parents2),
                  plain_auprc(edge_ranking(fit, layer = 2), sim$parents1, sim$parents2),
                  plain_auprc(ranking, sim$parents1, sim$parents2))
    expect_equal(rec$auprc, expected, info = method)
    expect_true(all(rec$auprc > 0 & rec$auprc <= 1), info = method)
  }

  # A truth of the one edge ranked first scores 1.
  truth <- list(setNames(rep(NA_character_, 15), fit$nodes1),
                setNames(rep(NA_character_, 12), fit$nodes2))
  first <- ranking[1, ]
  truth[[first$layer]][first$child] <- first$parent
  expected <- c(NA, NA, 1)
  expected[first$layer] <- 1
  expect_equal(parent_recovery(fit, truth[[1]], truth[[2]])$auprc, expected)
  fit$inputs <- NULL
  expect_true(all(is.na(parent_recovery(fit, sim$parents1, sim$parents2)$auprc)))
})

test_that("both plots draw from a png device with their labels", {
  case <- trap_case()
  fit <- run_trap(case, list(case$forward, case$backward), n_iter = 200, burn_in = 50)
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  for (type in c("traces", "edges")) {
    expect_silent(plot(fit, type = type, main = c("first", "second"), xlab = "x", ylab = "y"))
    expect_identical(plot(fit, type = type, layer = 2, main = "one"), fit)
  }
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
  expect_error(plot(fit, type = "heat"), "'type' must be \"traces\", \"edges\" or \"network\"")
  # A large layer shows the children of its most probable edges as rows and
  # their parents as columns, in the order of those edges.
  prob <- Matrix::sparseMatrix(i = c(1, 5, 9, 3), j = c(2, 6, 1, 8), x = c(0.1, 0.9, 0.5, 0.4),
                               dims = c(10, 10))
  expect_identical(Orvanel:::heatmap_nodes(prob, 3), list(rows = c(5L, 9L, 3L), cols = c(6L, 1L, 8L)))
  # Fewer children with a parent than rows: the rest in node order.
  expect_identical(Orvanel:::heatmap_nodes(prob, 5)$rows, c(5L, 9L, 3L, 1L, 2L))
})

test_that("the network names up to 100 nodes a layer, the best connected beyond", {
  skip_if_not_installed("igraph")
  sim <- simulate_layers(n1 = 120, n2 = 12, n_obs = 40, seed = 3)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2, lag = 1)
  set.seed(2)
  fit <- suppressWarnings(sample_networks(s1, s2, make_links(sim$links, s1, s2), n_iter = 30,
                                          chains = 1, quiet = TRUE,
                                          layer_names = c("gene", "protein")))
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 1000, height = 600)
  expect_identical(plot(fit, type = "network"), fit)
  expect_silent(plot(fit, type = "network", layer = "protein", vertex.label.cex = 1.2,
                     vertex.label.color = "red"))
  expect_silent(plot(fit, type = "network", layer = "gene",
                     vertex.label = paste0("n", seq_len(120))))
  grDevices::dev.off()
  expect_gt(file.size(path), 0)

  # 150 nodes: the 100 of highest degree, the first in node order among
  # ties; up to 100 nodes, every one.
  degree <- c(rep(1, 60), rep(3, 30), rep(2, 60))
  named <- Orvanel:::named_nodes(1:150, degree)
  expect_identical(named, c(1:10, 61:150))
  expect_identical(Orvanel:::named_nodes(5:104, degree), 5:104)
  # Spread names keep their nodes' order around the ring, evenly spaced.
  angle <- c(0.1, 0.12, 0.13, 2, -1)
  spread <- Orvanel:::spread_angles(angle)
  expect_identical(order(spread), order(angle))
  expect_equal(diff(sort(spread)), rep(2 * pi / 5, 4))
})
