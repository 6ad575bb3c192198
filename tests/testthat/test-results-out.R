# Results out (edge tables, igraph graphs, link pairs, plots) and knowledge in
# (preferred and required parents, known edges judged by parent_recovery()).

two_chain_fit <- function(method = "gibbs", seed = 3, ...) {
  sim <- simulate_layers(n1 = 9, n2 = 7, n_obs = 40, seed = seed, strength = 0.5, noise = 1)
  s1 <- bic_scores(sim$data1, lag = 1, own_lag = FALSE)
  s2 <- bic_scores(sim$data2, lag = 1, own_lag = FALSE)
  links <- make_links(sim$links, s1, s2)
  set.seed(seed)
  fit <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 400, burn_in = 100,
                                          chains = 2, method = method, quiet = TRUE, ...))
  list(sim = sim, s1 = s1, s2 = s2, links = links, fit = fit)
}

test_that("the edge table is parent -> child, as the matrices and the igraph graph say", {
  run <- two_chain_fit()
  fit <- run$fit
  edges <- as.data.frame(fit)
  expect_named(edges, c("layer", "layer_name", "from", "to", "probability", "count", "sd"))
  expect_identical(edges$layer_name, as.character(edges$layer))
  expect_false(is.unsorted(rev(edges$probability)))
  for (layer in 1:2) {
    rows <- edges[edges$layer == layer, ]
    prob <- as.matrix(edge_probabilities(fit, layer))
    # Child x parent matrix: the child ("to") indexes the rows.
    expect_equal(rows$probability, prob[cbind(rows$to, rows$from)])
    expect_equal(rows$count, as.matrix(fit[[paste0("freq", layer)]])[cbind(rows$to, rows$from)])
    expect_identical(nrow(rows), sum(prob > 0))
    per_chain <- sapply(1:2, function(k) {
      as.matrix(edge_probabilities(fit, layer, chain = k))[cbind(rows$to, rows$from)]
    })
    expect_equal(rows$sd, apply(per_chain, 1, stats::sd))
    # print() reports the largest of them, found without the table.
    expect_equal(Orvanel:::largest_chain_sd(fit, layer), max(rows$sd))
  }
  strong <- as.data.frame(fit, min_probability = 0.5, layer = 2)
  expect_true(all(strong$layer == 2 & strong$probability >= 0.5))
  expect_error(as.data.frame(fit, min_probability = 2), "'min_probability' must be a single number in \\[0, 1\\]")

  skip_if_not_installed("igraph")
  g <- as_igraph(fit, min_probability = 0)
  expect_true(igraph::is_directed(g))
  expect_identical(igraph::vcount(g), length(fit$nodes1) + length(fit$nodes2))
  ends <- igraph::ends(g, igraph::E(g))
  got <- data.frame(from = ends[, 1], to = ends[, 2], layer = igraph::E(g)$layer,
                    probability = igraph::E(g)$probability)
  expect_equal(got, data.frame(from = paste0(edges$layer, ":", edges$from),
                               to = paste0(edges$layer, ":", edges$to),
                               layer = edges$layer_name, probability = edges$probability))
  # The adjacency matrix of the graph is the transpose of the probabilities.
  adjacency <- as.matrix(igraph::as_adjacency_matrix(g, attr = "probability", sparse = FALSE))
  expect_equal(adjacency[paste0("1:", fit$nodes1), paste0("1:", fit$nodes1)],
               t(as.matrix(edge_probabilities(fit, 1))), ignore_attr = TRUE)
  expect_identical(igraph::V(g)$layer, rep(c("1", "2"), c(9L, 7L)))
  expect_identical(igraph::E(as_igraph(fit))$probability,
                   edges$probability[edges$probability >= 0.5])

  with_links <- as_igraph(fit, min_probability = 0.5, links = TRUE)
  is_link <- igraph::E(with_links)$type == "link"
  expect_identical(sum(is_link), nrow(as.data.frame(run$links)))
  link_ends <- igraph::ends(with_links, igraph::E(with_links)[is_link])
  expect_equal(data.frame(layer1 = link_ends[, 1], layer2 = link_ends[, 2]),
               data.frame(layer1 = paste0("1:", as.data.frame(run$links)$layer1),
                          layer2 = paste0("2:", as.data.frame(run$links)$layer2)))
})

test_that("every vertex is keyed by its layer's name, and the GraphML keeps the types", {
  skip_if_not_installed("igraph")
  set.seed(1)
  x1 <- matrix(rnorm(120), 40, 3, dimnames = list(NULL, c("g1", "g2", "g3")))
  x2 <- matrix(rnorm(80), 40, 2, dimnames = list(NULL, c("g1", "p2")))
  s1 <- bic_scores(x1)
  s2 <- bic_scores(x2)
  links <- make_links(cbind(c("g1", "g2"), c("g1", "p2")), s1, s2)
  for (case in list(list(names = c("1", "2")), list(names = c("gene", "protein")))) {
    fit <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 50, method = "gibbs",
                                            quiet = TRUE, chains = 2, layer_names = case$names))
    g <- as_igraph(fit, 0, links = TRUE)
    # A name shared by both layers and one held by one layer only carry the
    # prefix alike, so that joins need no special case.
    expect_identical(igraph::V(g)$name, paste0(rep(case$names, c(3, 2)), ":",
                                               c("g1", "g2", "g3", "g1", "p2")))
    expect_identical(igraph::V(g)$node, c("g1", "g2", "g3", "g1", "p2"))
    expect_identical(igraph::V(g)$layer, rep(case$names, c(3, 2)))
    link_ends <- igraph::ends(g, igraph::E(g)[igraph::E(g)$type == "link"])
    expect_identical(link_ends, rbind(paste0(case$names, ":g1"), paste0(case$names, c(":g2", ":p2"))))

    # Written and read back as GraphML: link edges say "link", edges their
    # layer's name, and no integer NA (-2147483648) appears anywhere.
    path <- tempfile(fileext = ".graphml")
    igraph::write_graph(g, path, "graphml")
    expect_false(any(grepl("-2147483648", readLines(path), fixed = TRUE)))
    back <- igraph::read_graph(path, format = "graphml")
    expect_identical(igraph::V(back)$name, igraph::V(g)$name)
    expect_identical(igraph::V(back)$layer, igraph::V(g)$layer)
    tail_layer <- sub(":.*", "", igraph::ends(g, igraph::E(g))[, 1])
    expect_identical(igraph::E(back)$layer,
                     ifelse(igraph::E(g)$type == "link", "link", tail_layer))
    expect_true(any(igraph::E(back)$layer == "link"))
    expect_equal(igraph::E(back)$probability, igraph::E(g)$probability)
  }
})

test_that("links come back as pairs by name, and print names unlinked nodes", {
  pairs <- data.frame(gene = c("b", "a", "a"), protein = c("Q", "Q", "P"))
  links <- make_links(pairs, c("a", "b", "c", "d", "e", "f"), c("P", "Q", "R"))
  table <- as.data.frame(links)
  expect_identical(table, data.frame(layer1 = c("a", "a", "b"), layer2 = c("P", "Q", "Q")))
  expect_identical(make_links(table, links$nodes1, links$nodes2), links)
  expect_output(print(links), "unlinked in layer 1: 4 nodes \\('c', 'd', 'e' and 1 more\\)")
  expect_output(print(links), "unlinked in layer 2: 1 node \\('R'\\)")
  none <- make_links(matrix(integer(), 0, 2), 2, 2)
  expect_identical(nrow(as.data.frame(none)), 0L)
})

test_that("prefer() samples what the hand-edited table samples, on every plan", {
  run <- two_chain_fit()
  # Single parents: a preference also shifts the sets that hold the parent
  # (checked against the exact posterior in test-parent-sets.R), which an
  # edit of the table alone would not.
  run$s1 <- bic_scores(run$sim$data1, lag = 1, own_lag = FALSE, max_parents = 1)
  run$s2 <- bic_scores(run$sim$data2, lag = 1, own_lag = FALSE, max_parents = 1)
  pairs <- data.frame(child = c("A03", "A05", "A03"), parent = c("A01", "A02", "A07"))
  log_odds <- c(2, -1.5, 0.75)
  preferred <- prefer(run$s1, pairs, log_odds)
  edited <- run$s1
  at <- cbind(pairs$child, pairs$parent)
  edited$parent[at] <- edited$parent[at] - 2 * log_odds
  sample_both <- function(s1, method, start) {
    set.seed(11)
    fit <- suppressWarnings(sample_networks(s1, run$s2, run$links, n_iter = 300, burn_in = 50,
                                            chains = 2, method = method, start = start,
                                            quiet = TRUE))
    fit[c("freq1", "freq2", "traces", "chains")]
  }
  for (case in list(c("gibbs", "best"), c("gibbs", "random"), c("red", "best"))) {
    expect_identical(sample_both(preferred, case[1], case[2]),
                     sample_both(edited, case[1], case[2]), info = paste(case, collapse = ", "))
  }
  # The preferences change the draws.
  expect_false(identical(sample_both(preferred, "gibbs", "best")$freq1,
                         sample_both(run$s1, "gibbs", "best")$freq1))
  # bnlearn's from/to order and a second call add up.
  twice <- prefer(prefer(run$s1, data.frame(from = pairs$parent, to = pairs$child), log_odds / 2),
                  pairs, log_odds / 2)
  expect_equal(twice$preferred, preferred$preferred)
  expect_identical(preferred$parent, run$s1$parent)

  # Workers in other processes rebuild the table and apply the pairs.
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan("sequential")
  in_process <- sample_both(preferred, "gibbs", "best")
  future::plan("multisession", workers = 2)
  expect_no_message(elsewhere <- sample_both(preferred, "gibbs", "best"))
  expect_identical(elsewhere, in_process)
  future::plan("sequential")

  expect_output(print(preferred), "0 forbidden \\(forbid\\(\\)\\), 3 preferred \\(prefer\\(\\)\\), 0 required")
  for (bad in list(
    list(pairs = pairs, log_odds = c(1, 2), msg = "'log_odds' must be one finite number or one per pair \\(3\\)"),
    list(pairs = pairs, log_odds = Inf, msg = "'log_odds' must be one finite number"),
    list(pairs = cbind("A01", "A01"), log_odds = 1, msg = "'pairs' row 1 makes node 'A01' its own parent"),
    list(pairs = data.frame(from = "A01", to = "Z9"), log_odds = 1,
         msg = "'pairs' column 'to' \\(children\\) names unknown node 'Z9'"),
    list(pairs = cbind(1, 2, 3), log_odds = 1, msg = "'pairs' must have two columns"))) {
    expect_error(prefer(run$s1, bad$pairs, bad$log_odds), bad$msg)
  }
})

test_that("a required parent is always taken, and red refuses it", {
  run <- two_chain_fit()
  s1 <- require_parents(run$s1, data.frame(child = c("A04", "A06"), parent = c("A08", "A01")))
  s1 <- forbid(s1, cbind("A02", "A03"))
  expect_output(print(s1), "1 forbidden \\(forbid\\(\\)\\), 0 preferred \\(prefer\\(\\)\\), 2 required")
  for (start in c("best", "random")) {
    set.seed(2)
    fit <- sample_networks(s1, run$s2, run$links, n_iter = 300, burn_in = 20, chains = 2,
                           method = "gibbs", start = start, quiet = TRUE, coupling = 1)
    for (k in 1:2) {
      prob <- as.matrix(edge_probabilities(fit, 1, chain = k))
      expect_equal(unname(prob[c("A04", "A06"), c("A08", "A01")]), diag(2), info = start)
      expect_equal(sum(prob[c("A04", "A06"), ]), 2, info = start)
    }
  }
  expect_error(sample_networks(s1, run$s2, run$links, n_iter = 10, method = "red", quiet = TRUE),
               "'scores1' has 2 required parents \\(require_parents\\(\\)\\), which method \"red\" cannot keep")
  no_parent <- setNames(rep(NA_character_, 9), names(run$s1$no_parent))
  expect_error(sample_networks(s1, run$s2, run$links, n_iter = 10, method = "gibbs",
                               start1 = no_parent, quiet = TRUE),
               "'start1\\['A04'\\]' starts node 'A04' without a parent, but its parent is required")
  expect_error(sample_networks(s1, run$s2, run$links, n_iter = 10, method = "gibbs",
                               start1 = replace(no_parent, c("A04", "A06"), c("A02", "A01")),
                               quiet = TRUE),
               "'start1\\['A04'\\]' starts node 'A04' at 'A02', a forbidden parent")

  expect_identical(require_parents(s1, cbind("A04", "A08"))$required, s1$required)
  infinite <- run$s1
  infinite$parent["A07", "A01"] <- Inf
  for (bad in list(
    list(scores = s1, pairs = cbind("A04", "A02"), msg = "requires two parents of node 'A04' \\('A08' and 'A02'\\)"),
    list(scores = s1, pairs = cbind("A02", "A03"), msg = "requires parent 'A03' of node 'A02', which forbid\\(\\) forbade"),
    list(scores = s1, pairs = cbind(5, 5), msg = "row 1 makes node 'A05' its own parent"),
    list(scores = infinite, pairs = cbind("A07", "A01"),
         msg = "requires parent 'A01' of node 'A07', whose score is Inf"))) {
    expect_error(require_parents(bad$scores, bad$pairs), bad$msg)
  }
  clash <- forbid(require_parents(run$s1, cbind("A04", "A08")), cbind("A04", "A08"))
  expect_error(sample_networks(clash, run$s2, run$links, n_iter = 10, method = "gibbs", quiet = TRUE),
               "'scores1' requires parent 'A08' of node 'A04' and also forbids it")
})

test_that("known edges are judged over the children they name", {
  run <- two_chain_fit()
  fit <- run$fit
  prob1 <- as.matrix(edge_probabilities(fit, 1))
  prob2 <- as.matrix(edge_probabilities(fit, 2))
  # Two known edges of layer 1, one of them likely found, one not.
  ranked <- as.data.frame(fit, layer = 1)
  known <- data.frame(child = c(ranked$to[1], "A09"), parent = c(ranked$from[1], "A01"))
  known <- known[known$child != known$parent, ]
  rec <- parent_recovery(fit, known, NULL, threshold = 0.3)
  found_rows <- prob1[unique(known$child), , drop = FALSE] >= 0.3
  correct <- sum(prob1[cbind(known$child, known$parent)] >= 0.3)
  expect_identical(rec$layer, "1")
  expect_equal(rec$true, nrow(known))
  expect_equal(rec$found, sum(found_rows))
  expect_equal(rec$correct, correct)
  expect_equal(rec$precision, correct / sum(found_rows))
  expect_equal(rec$recall, correct / nrow(known))
  # The ranking of those children's pairs, by hand.
  by_hand <- edge_ranking(fit, layer = 1)
  by_hand <- by_hand[by_hand$child %in% known$child, ]
  hit <- paste(by_hand$child, by_hand$parent) %in% paste(known$child, known$parent)
  expect_equal(rec$auprc, sum(cumsum(hit)[hit] / which(hit)) / nrow(known))

  # Known edges of layer 2 only, given as bnlearn's from/to.
  truth2 <- run$sim$parents2
  has <- !is.na(truth2)
  rec2 <- parent_recovery(fit, NULL, data.frame(from = truth2[has], to = names(truth2)[has]))
  expect_identical(rec2$layer, "2")

  # With known edges in one layer, the whole truth of the other is judged by
  # listing its pairs: the same as from the ranks of its true edges.
  truth1 <- run$sim$parents1
  whole <- parent_recovery(fit, truth1, truth2)
  mixed <- parent_recovery(fit, truth1, data.frame(from = truth2[has], to = names(truth2)[has]))
  expect_equal(mixed[1, ], whole[1, ])
  expect_equal(mixed[2, -1], rec2[, -1], ignore_attr = TRUE)
  # Known edges of layer 2 judge its found edges of the children with a parent.
  expect_equal(rec2$found, sum(prob2[has, ] >= 0.5))
  expect_equal(rec2$correct, whole$correct[2])
  expect_error(parent_recovery(fit, NULL, NULL), "nothing to judge")
  expect_error(parent_recovery(fit, cbind("A01", "A01"), NULL), "makes node 'A01' its own parent")
  fit$inputs <- NULL
  expect_true(is.na(parent_recovery(fit, known, NULL)$auprc))
})

test_that("each plot type writes a non-empty png", {
  fit <- two_chain_fit()$fit
  types <- c("traces", "edges", if (requireNamespace("igraph", quietly = TRUE)) "network")
  for (type in types) {
    path <- tempfile(fileext = ".png")
    grDevices::png(path, width = 800, height = 500)
    expect_identical(plot(fit, type = type), fit)
    grDevices::dev.off()
    expect_gt(file.size(path), 1000, label = type)
  }
  # Without igraph the network plot says what it needs.
  installed <- Orvanel:::igraph_installed
  utils::assignInNamespace("igraph_installed", function() FALSE, "Orvanel")
  on.exit(utils::assignInNamespace("igraph_installed", installed, "Orvanel"), add = TRUE)
  expect_error(plot(fit, type = "network"), "needs the igraph package, which is not installed")
  expect_error(as_igraph(fit), "as_igraph\\(\\) needs the igraph package")
})

test_that("a fit of hand-made tables of whole numbers is read as one of doubles", {
  set.seed(1)
  layer <- function(prefix) {
    nodes <- paste0(prefix, 1:5)
    list(no_parent = stats::setNames(sample(10:30, 5), nodes),
         parent = matrix(sample(1:20, 25, TRUE), 5, 5, dimnames = list(nodes, nodes)),
         n_obs = 30)
  }
  as_doubles <- function(s) {
    s$no_parent <- stats::setNames(as.double(s$no_parent), names(s$no_parent))
    storage.mode(s$parent) <- "double"
    s
  }
  w1 <- layer("a")
  w2 <- layer("b")
  links <- make_links(cbind(paste0("a", 1:5), paste0("b", 1:5)), names(w1$no_parent),
                      names(w2$no_parent))
  set.seed(2)
  whole <- sample_networks(w1, w2, links, n_iter = 60, quiet = TRUE, chains = 1)
  set.seed(2)
  doubles <- sample_networks(as_doubles(w1), as_doubles(w2), links, n_iter = 60, quiet = TRUE, chains = 1)
  expect_identical(whole$freq1, doubles$freq1)
  expect_identical(edge_ranking(whole), edge_ranking(doubles))
})

test_that("layer names reach every result, and every layer argument takes a name", {
  run <- two_chain_fit(layer_names = c("gene", "protein"))
  fit <- run$fit
  by_number <- run$fit
  by_number$settings$layer_names <- NULL  # as a fit from before layers had names
  cases <- list(
    list(f = function(x, l) edge_probabilities(x, l), one = TRUE),
    list(f = function(x, l) edge_probabilities(x, l, chain = 2), one = TRUE),
    list(f = function(x, l) top_parents(x, layer = l), one = FALSE),
    list(f = function(x, l) edge_ranking(x, layer = l), one = FALSE),
    list(f = function(x, l) as.data.frame(x, layer = l)[, -2], one = FALSE)
  )
  for (case in cases) {
    expect_identical(case$f(fit, "protein"), case$f(fit, 2))
    expect_identical(case$f(fit, "gene"), case$f(by_number, 1))
    if (!case$one) expect_identical(case$f(fit, c("protein", "gene")), case$f(fit, c(2, 1)))
    expect_error(case$f(fit, "rna"), "'layer' must be .*\"gene\", \"protein\"")
  }
  expect_identical(case$f(by_number, "2"), case$f(by_number, 2))

  edges <- as.data.frame(fit)
  expect_identical(edges$layer_name, c("gene", "protein")[edges$layer])
  expect_identical(unique(as.data.frame(by_number)$layer_name), c("1", "2")[unique(edges$layer)])
  rec <- parent_recovery(fit, truth2 = run$sim$parents2)
  expect_identical(rec$layer, "protein")
  expect_identical(parent_recovery(fit, run$sim$parents1, run$sim$parents2)$layer,
                   c("gene", "protein", "both"))
  expect_identical(summary(fit)$layers$layer_name, c("gene", "protein"))

  shown <- paste(capture.output(print(fit), print(summary(fit))), collapse = "\n")
  for (line in c("Sampled networks of 9 nodes in layer gene and 7 in layer protein",
                 "scores from 39 observations in layer gene and 39 in layer protein",
                 "layer gene: chains (agree|disagree)", "layer protein: chains (agree|disagree)")) {
    expect_match(shown, line)
  }
  expect_no_match(shown, "layer [12]\\b")
  expect_identical(fit_layer_names(continue_sampling(fit, 20, quiet = TRUE)),
                   c("gene", "protein"))

  bad <- list(list(x = "gene", msg = "must be two distinct, non-empty names"),
              list(x = c("a", "a"), msg = "must be two distinct"),
              list(x = c("a", NA), msg = "must be two distinct"),
              list(x = c(1, 2), msg = "must be two distinct"),
              list(x = c("gene:rna", "protein"), msg = "must not contain \":\""))
  for (b in bad) {
    expect_error(sample_networks(run$s1, run$s2, run$links, n_iter = 10, quiet = TRUE,
                                 layer_names = b$x),
                 paste0("'layer_names' ", b$msg))
  }
})

test_that("four chains by default, and either truth may be left out", {
  run <- two_chain_fit()
  set.seed(2)
  fit <- suppressWarnings(sample_networks(run$s1, run$s2, run$links, n_iter = 60,
                                          quiet = TRUE))
  expect_length(fit$chains, 4L)
  expect_false(anyNA(convergence(fit)$verdict))
  known <- data.frame(child = names(run$sim$parents1)[!is.na(run$sim$parents1)][1:2],
                      parent = run$sim$parents1[!is.na(run$sim$parents1)][1:2])
  expect_identical(parent_recovery(fit, known), parent_recovery(fit, known, NULL))
  expect_identical(parent_recovery(fit, truth2 = run$sim$parents2),
                   parent_recovery(fit, NULL, run$sim$parents2))
  expect_error(parent_recovery(fit), "'truth1' and 'truth2' are both NULL")
})
