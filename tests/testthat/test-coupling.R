# The path count traced by both methods, the evidence for the coupling
# against exact enumeration, and the coupling chosen from data.

tiny_tables <- function(n, prefix, spread = 1.5) {
  nodes <- paste0(prefix, seq_len(n))
  ps <- matrix(rnorm(n * n, 0, spread), n, n, dimnames = list(nodes, nodes))
  diag(ps) <- Inf
  list(no_parent = setNames(rnorm(n, 0.5, 1), nodes), parent = ps, n_obs = 30L)
}

# C(G1, G2) of one pair of states (parent indices, NA for none), counted
# along the definition: over layer-1 nodes j with parent k, the walks
# j -> linked layer-2 node a -> parent of a -> linked back to k.
count_paths <- function(parents1, parents2, pairs) {
  total <- 0
  for (j in which(!is.na(parents1))) {
    for (a in pairs[pairs[, 1L] == j, 2L]) {
      b <- parents2[a]
      if (!is.na(b)) total <- total + sum(pairs[pairs[, 2L] == b, 1L] == parents1[j])
    }
  }
  total
}

# log p(data | g) - log p(data | 0) over every pair of networks, and the
# prior's mean of C at coupling 0.
exact_evidence <- function(s1, s2, pairs, grid, weights = NULL) {
  options <- function(s) {
    p <- s$parent
    diag(p) <- Inf
    if (!is.null(s$forbidden)) p[s$forbidden] <- Inf
    lapply(seq_len(nrow(p)), function(j) c(0L, which(is.finite(p[j, ]))))
  }
  g1 <- as.matrix(expand.grid(options(s1)))
  g2 <- as.matrix(expand.grid(options(s2)))
  summed <- function(s, g) {
    rowSums(sapply(seq_len(ncol(g)), function(j) {
      ifelse(g[, j] == 0, s$no_parent[j], s$parent[cbind(j, pmax(g[, j], 1L))])
    }))
  }
  # The set-size prior: w0 for no parent, w1 / c_j for each allowed parent.
  log_prior <- function(s, g) {
    if (is.null(weights)) return(numeric(nrow(g)))
    possible <- lengths(options(s)) - 1L
    rowSums(sapply(seq_len(ncol(g)), function(j) {
      ifelse(g[, j] == 0, log(weights[1]), log(weights[2] / possible[j]))
    }))
  }
  score <- outer(summed(s1, g1), summed(s2, g2), `+`)
  prior <- outer(log_prior(s1, g1), log_prior(s2, g2), `+`)
  none <- function(g) ifelse(g == 0, NA, g)
  C <- sapply(seq_len(nrow(g2)), function(b) {
    vapply(seq_len(nrow(g1)), function(a) count_paths(none(g1[a, ]), none(g2[b, ]), pairs),
           numeric(1))
  })
  lse <- function(x) max(x) + log(sum(exp(x - max(x))))
  le <- vapply(grid, function(g) lse(-score / 2 + prior + g * C) - lse(prior + g * C),
               numeric(1))
  list(log_evidence = le - le[1L], prior0 = sum(exp(prior) * C) / sum(exp(prior)))
}

test_that("the paths trace counts the walks of the kept states, every thin-th iteration", {
  set.seed(31)
  s1 <- tiny_tables(6, "a")
  s2 <- tiny_tables(5, "b")
  pairs <- cbind(c(1, 2, 3, 4, 5, 6, 1, 3), c(1, 2, 3, 4, 5, 5, 2, 4))
  links <- make_links(pairs, names(s1$no_parent), names(s2$no_parent))
  for (method in c("gibbs", "red")) {
    fit <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 60, burn_in = 10,
                                            chains = 2, thin = 4, keep_states = TRUE,
                                            method = method, coupling = 1.5, quiet = TRUE))
    expect_identical(unique(fit$traces$iteration), seq(4, 60, by = 4))
    for (k in 1:2) {
      kept <- fit$chains[[k]]$thinned
      expect_identical(kept$iteration, seq(4, 60, by = 4))
      counted <- vapply(seq_along(kept$iteration), function(r) {
        count_paths(kept$states1[r, ], kept$states2[r, ], pairs)
      }, numeric(1))
      expect_identical(fit$traces$paths[fit$traces$chain == k], counted, info = method)
    }
  }
  # Layers of many parts and blocks, swept on several threads: the count is
  # taken per block by the threads that draw layer 1.
  big1 <- tiny_tables(300, "a")
  big2 <- tiny_tables(250, "b")
  many <- unique(cbind(rep(1:300, each = 3), sample.int(250, 900, replace = TRUE)))
  big_links <- make_links(many, names(big1$no_parent), names(big2$no_parent))
  fit <- suppressMessages(sample_networks(big1, big2, big_links, n_iter = 12, burn_in = 0,
                                          thin = 3, keep_states = TRUE, method = "gibbs",
                                          coupling = 1.5, threads = 3, quiet = TRUE,
                                          chains = 1))
  kept <- fit$chains[[1L]]$thinned
  counted <- vapply(seq_along(kept$iteration), function(r) {
    count_paths(kept$states1[r, ], kept$states2[r, ], many)
  }, numeric(1))
  expect_gt(min(counted), 0)
  expect_identical(fit$traces$paths, counted)
  # Thinning the traces changes nothing else: the same chain, its rows kept.
  set.seed(8)
  whole <- sample_networks(s1, s2, links, n_iter = 60, burn_in = 10, method = "gibbs",
                           quiet = TRUE, chains = 1)
  set.seed(8)
  thinned <- sample_networks(s1, s2, links, n_iter = 60, burn_in = 10, method = "gibbs",
                             thin = 4, quiet = TRUE, chains = 1)
  expect_identical(thinned$freq1, whole$freq1)
  rows <- whole$traces[whole$traces$iteration %% 4 == 0, ]
  rownames(rows) <- NULL
  expect_identical(thinned$traces, rows)
  expect_null(thinned$chains[[1]]$thinned)
})

test_that("older fits and arguments keep working: thin = 0, and fits without the new fields", {
  set.seed(2)
  s1 <- tiny_tables(4, "a")
  s2 <- tiny_tables(3, "b")
  links <- make_links(cbind(1:3, 1:3), names(s1$no_parent), names(s2$no_parent))
  set.seed(5)
  fit <- sample_networks(s1, s2, links, n_iter = 30, method = "gibbs", thin = 0, quiet = TRUE, chains = 1)
  expect_identical(fit$settings$thin, 1L)
  expect_false(fit$settings$keep_states)
  expect_identical(nrow(fit$traces), 30L)
  # As an older version stored it: states every 5th iteration, whole traces.
  old <- fit
  old$settings$thin <- 5L
  old$settings[c("keep_states", "coupling_chosen", "layer_names")] <- NULL
  old$n_tallied <- as.integer(old$n_tallied)
  old$traces$paths <- NULL
  old$chains[[1]]$thinned <- list(iteration = numeric(0),
                                  states1 = matrix(integer(0), 0, 4), states2 = matrix(integer(0), 0, 3))
  more <- continue_sampling(old, 20, quiet = TRUE)
  expect_identical(more$settings$thin, 5L)
  expect_true(more$settings$keep_states)
  expect_identical(more$chains[[1]]$thinned$iteration, c(35, 40, 45, 50))
  expect_true(all(is.na(more$traces$paths[1:30])))
  expect_false(anyNA(more$traces$paths[31:34]))
  expect_identical(more$settings$layer_names, c("1", "2"))
  expect_false(anyNA(names(more$settings)))
  expect_identical(more$n_tallied, 35)
})

test_that("the evidence matches exact enumeration on tiny layers", {
  cases <- list(
    list(n1 = 3, n2 = 3, seed = 4, pairs = cbind(c(1, 2, 3, 1), c(1, 2, 3, 2)), forbid = NULL,
         infinite = NULL),
    list(n1 = 4, n2 = 3, seed = 9, pairs = cbind(c(1, 2, 3, 4, 2), c(1, 2, 3, 3, 1)),
         forbid = cbind(2, 1), infinite = cbind(3, 4)),
    list(n1 = 4, n2 = 3, seed = 9, pairs = cbind(c(1, 2, 3, 4, 2), c(1, 2, 3, 3, 1)),
         forbid = cbind(2, 1), infinite = cbind(3, 4), prior = c(0.7, 0.3))
  )
  for (case in cases) {
    set.seed(case$seed)
    s1 <- tiny_tables(case$n1, "a")
    s2 <- tiny_tables(case$n2, "b")
    s1$parent[case$infinite] <- Inf
    if (!is.null(case$forbid)) s1 <- forbid(s1, case$forbid)
    links <- make_links(case$pairs, names(s1$no_parent), names(s2$no_parent))
    set.seed(1)
    ev <- coupling_evidence(s1, s2, links, n_iter = 2000, quiet = TRUE,
                            parent_prior = if (is.null(case$prior)) "uniform" else case$prior)
    exact <- exact_evidence(s1, s2, case$pairs, ev$coupling, case$prior)
    info <- sprintf("%d + %d nodes, prior %s", case$n1, case$n2,
                    paste(case$prior, collapse = "/"))
    expect_true(all(ev$se < 0.1), info = info)
    expect_true(all(abs(ev$log_evidence - exact$log_evidence) <= 0.05 + 4 * ev$se), info = info)
    expect_equal(attr(ev, "prior_check")[["exact"]], exact$prior0, tolerance = 1e-12, info = info)
    expect_identical(ev$prior_paths[1L], attr(ev, "prior_check")[["exact"]], info = info)
    # Small layers cannot show a gain of 2 nats.
    expect_identical(attr(ev, "chosen"), 0, info = info)
  }
})

test_that("the evidence's end-point corrections are used only where the chains bear them out", {
  rows <- data.frame(coupling = c(0, 1, 2),
                     post_paths = c(100, 104, 110), prior_paths = c(10, 14, 30),
                     post_var = c(4, 5, 7), prior_var = c(3, 6, 12),
                     post_se = 0.5, prior_se = 0.5, post_var_se = 0.2, prior_var_se = 0.2)
  trapezoid <- c(0, cumsum(diff(rows$coupling) *
                             (head(rows$post_paths - rows$prior_paths, -1) +
                                tail(rows$post_paths - rows$prior_paths, -1)) / 2))
  # Corrections small against each side's rise: trapezoid plus h^2 / 12 (f'(a) - f'(b)).
  d <- rows$post_var - rows$prior_var
  expect_equal(Orvanel:::integrate_evidence(rows)$log_evidence,
               trapezoid + c(0, cumsum((head(d, -1) - tail(d, -1)) / 12)))
  # The prior meeting a sudden rise of C at the last value: its variance
  # there would add thousands of nats to an interval whose ends differ by
  # 16. Its correction is left out; the posterior's is kept.
  rows$prior_var[3] <- 1e5
  got <- Orvanel:::integrate_evidence(rows)
  expect_equal(got$log_evidence[1:2], trapezoid[1:2] + c(0, (d[1] - d[2]) / 12))
  expect_equal(got$log_evidence[3],
               got$log_evidence[2] + trapezoid[3] - trapezoid[2] +
                 (rows$post_var[2] - rows$post_var[3]) / 12)
  expect_lt(got$se[3], 1)
})

test_that("coupled layers choose a clear coupling, layers with shuffled parents none", {
  sim <- simulate_layers(n1 = 30, n2 = 30, n_obs = 100, seed = 11)
  s1 <- bic_scores(sim$data1, lag = 1)
  links <- make_links(sim$links, s1, bic_scores(sim$data2, lag = 1))
  # A permutation of layer 2's nodes: its parents are those of other nodes,
  # which the links no longer mirror.
  set.seed(1)
  shuffled <- sim$data2[, sample(ncol(sim$data2))]
  colnames(shuffled) <- colnames(sim$data2)
  layer2 <- list(coupled = sim$data2, shuffled = shuffled)
  chosen <- vapply(layer2, function(d2) {
    set.seed(5)
    ev <- coupling_evidence(s1, bic_scores(d2, lag = 1), links, n_iter = 300, quiet = TRUE)
    attr(ev, "chosen")
  }, numeric(1))
  expect_gte(chosen[["coupled"]], 1.5)
  expect_lte(chosen[["shuffled"]], 0.5)
})

test_that("the prior's runs are cached and reproducible; the posterior's follow the seed", {
  set.seed(21)
  s1 <- tiny_tables(4, "a")
  s2 <- tiny_tables(4, "b")
  links <- make_links(cbind(1:4, c(2, 1, 4, 3)), names(s1$no_parent), names(s2$no_parent))
  run <- function(seed) {
    set.seed(seed)
    coupling_evidence(s1, s2, links, coupling = c(0, 1, 2), n_iter = 200, quiet = TRUE,
                      refine = FALSE)
  }
  rm(list = ls(Orvanel:::prior_cache), envir = Orvanel:::prior_cache)
  first <- run(1)
  cached <- length(ls(Orvanel:::prior_cache))
  expect_identical(cached, 3L)
  again <- run(1)
  expect_identical(again, first)
  other <- run(2)
  expect_identical(other$prior_paths, first$prior_paths)
  expect_false(identical(other$post_paths, first$post_paths))
  rm(list = ls(Orvanel:::prior_cache), envir = Orvanel:::prior_cache)
  expect_identical(run(1), first)
  # A walk up the whole grid gives the same with its prior fresh or cached.
  walk <- function() {
    set.seed(4)
    coupling_evidence(s1, s2, links, n_iter = 100, quiet = TRUE)
  }
  rm(list = ls(Orvanel:::prior_cache), envir = Orvanel:::prior_cache)
  expect_identical(walk(), walk())
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan("multicore", workers = 2)
  expect_identical(run(1), first)
})

# Replaces a binding of the package's namespace; returns the old value.
swap_namespace_binding <- function(name, value) {
  ns <- asNamespace("Orvanel")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  lockBinding(name, ns)
  invisible(old)
}

test_that("settled halves stop early; unsettled ones go on as one run", {
  sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 80, seed = 2)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2, lag = 1)
  links <- make_links(sim$links, s1, s2)
  run <- function() {
    set.seed(5)
    coupling_evidence(s1, s2, links, coupling = c(0, 1, 2), n_iter = 100, quiet = TRUE,
                      refine = FALSE)
  }
  forget_priors <- function() rm(list = ls(Orvanel:::prior_cache), envir = Orvanel:::prior_cache)
  whole <- run()
  expect_identical(whole$post_iter, c(100L, 100L, 100L))
  # Halves on these small layers: never settled, each warm value's chains,
  # the prior's with them, go on from where they stopped, under their keys,
  # as the whole run.
  nodes <- swap_namespace_binding("settled_halves_nodes", 1L)
  settled <- swap_namespace_binding("slope_settled", function(post, prior) FALSE)
  on.exit({
    swap_namespace_binding("settled_halves_nodes", nodes)
    swap_namespace_binding("slope_settled", settled)
  }, add = TRUE)
  forget_priors()
  expect_identical(run(), whole)
  # Always settled: the warm values stop at half, the first runs in full.
  swap_namespace_binding("slope_settled", function(post, prior) TRUE)
  # Halves of 50 iterations on these layers may leave the chains apart.
  halved <- suppressWarnings(run())
  expect_identical(halved$post_iter, c(100L, 50L, 50L))
  expect_identical(halved$prior_iter, c(100L, 50L, 50L))
  expect_identical(halved$prior_paths[1L], whole$prior_paths[1L])
  expect_false(identical(halved$post_paths, whole$post_paths))
  expect_false(identical(halved$prior_paths, whole$prior_paths))
  expect_output(print(halved), "chains at 1, 2 ran 50 iterations: the slope was settled")
  # The halves' priors come from the cache as a fresh run makes them; and
  # a cached half does not stand in for the whole run, nor the whole for a
  # half.
  expect_identical(suppressWarnings(run()), halved)
  forget_priors()
  expect_identical(suppressWarnings(run()), halved)
  swap_namespace_binding("slope_settled", function(post, prior) FALSE)
  expect_identical(run(), whole)
  swap_namespace_binding("slope_settled", function(post, prior) TRUE)
  expect_identical(suppressWarnings(run()), halved)
})

test_that("a slope is settled when its error is within a hundredth of it, the chains agreeing", {
  # Settled; the error too large; posterior's chains disagreeing; prior's
  # chains disagreeing; either side's chains disagreeing by less than the
  # hundredth (9 here); no slope at all; no error known.
  cases <- data.frame(post_mean = c(1000, 1000, 1000, 1000, 1000, 1000, 500, 10),
                      post_se = c(3, 8, 3, 3, 3, 3, 0.1, NA),
                      post_psrf = c(1, 1, 1.2, 1, 1.2, 1, 1, NA),
                      post_apart = c(1, 1, 20, 1, 8, 1, 0, NA),
                      prior_mean = c(100, 100, 100, 100, 100, 100, 500, 100),
                      prior_se = c(4, 8, 4, 4, 4, 4, 0.1, 0.1),
                      prior_psrf = c(1, 1, 1, 1.3, 1, 1.3, 1, 1),
                      prior_apart = c(1, 1, 1, 12, 1, 5, 0, 1),
                      settled = c(TRUE, FALSE, FALSE, FALSE, TRUE, TRUE, FALSE, FALSE))
  side <- function(mean, se, psrf, apart) {
    list(mean = mean, se = se, psrf = psrf, chain_means = mean + c(-apart, apart) / 2)
  }
  for (i in seq_len(nrow(cases))) {
    x <- cases[i, ]
    got <- Orvanel:::slope_settled(side(x$post_mean, x$post_se, x$post_psrf, x$post_apart),
                                   side(x$prior_mean, x$prior_se, x$prior_psrf, x$prior_apart))
    expect_identical(got, x$settled, info = i)
  }
})

test_that("chains apart near the choice are warned of, unless their slope settled at half", {
  rows <- data.frame(coupling = 0:3, log_evidence = c(0, 50, 80, 60), se = 1,
                     post_paths = c(10, 20, 30, 40), prior_paths = c(1, 5, 20, 60),
                     post_psrf = 1, prior_psrf = c(1, 1, 1.3, 1),
                     prior_iter = 100L, post_iter = 100L)
  settings <- list(n_iter = 100L, burn_in = 50L, chains = 2L, n_obs = 80L, parent_prior = NULL)
  check <- c(exact = NA, estimate = 1, se = 0)
  choose <- function(rows) Orvanel:::choose_coupling(rows, check, settings, max_coupling = 16)
  expect_warning(chosen <- choose(rows), "psrf of C up to 1.30 at coupling 2")
  expect_identical(attr(chosen, "chosen"), 2L)
  halved <- rows
  halved[3L, c("prior_iter", "post_iter")] <- 50L
  expect_no_warning(choose(halved))
  # Apart at a neighbour that ran in full: still warned of.
  halved$prior_psrf[4L] <- 1.2
  expect_warning(choose(halved), "psrf of C up to 1.20 at coupling 3")
})

test_that("sample_networks takes the coupling chosen by the evidence, and says so", {
  sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 80, seed = 2)
  s1 <- bic_scores(sim$data1, lag = 1, max_parents = 1)
  s2 <- bic_scores(sim$data2, lag = 1, max_parents = 1)
  links <- make_links(sim$links, s1, s2)
  set.seed(3)
  expect_warning(
    ev <- coupling_evidence(s1, s2, links, coupling = c(0, 1.5), n_iter = 100, quiet = TRUE,
                            refine = FALSE, parent_prior = "uniform"),
    "the evidence is largest at the grid's top \\(coupling 1.5\\)")
  expect_s3_class(ev, "orvanel_coupling_evidence")
  expect_named(ev, c("coupling", "log_evidence", "se", "post_paths", "prior_paths",
                     "post_psrf", "prior_psrf", "prior_iter", "post_iter"))
  expect_output(print(ev), "Chosen coupling: ")
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  plot(ev)
  grDevices::dev.off()
  expect_gt(file.size(file), 0)

  expect_error(sample_networks(s1, s2, links, n_iter = 60, coupling = ev, quiet = TRUE),
               "under another prior over parents")
  fit <- sample_networks(s1, s2, links, n_iter = 60, method = "gibbs", coupling = ev,
                         quiet = TRUE, parent_prior = "uniform", chains = 1)
  expect_identical(fit$settings$coupling, attr(ev, "chosen"))
  expect_identical(fit$settings$coupling_chosen, "evidence")
  expect_identical(fit$coupling_evidence, ev)
  expect_output(print(fit), "chosen by the coupling_evidence\\(\\) result given")
  set.seed(4)
  auto <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 100, method = "gibbs",
                                           coupling = "auto", quiet = TRUE, chains = 1))
  expect_true(is.numeric(auto$settings$coupling))
  expect_identical(auto$settings$coupling, attr(auto$coupling_evidence, "chosen"))
  expect_output(print(auto), "chosen from the data \\(coupling = \"auto\"")
  expect_identical(continue_sampling(auto, 10, quiet = TRUE)$coupling_evidence,
                   auto$coupling_evidence)

  cases <- list(
    list(args = list(coupling = "auto", method = "red"), msg = "only with method = \"gibbs\""),
    list(args = list(coupling = "Auto", method = "gibbs"),
         msg = "'coupling' must be a single finite number >= 0, or \"auto\" to choose it"),
    list(args = list(coupling = ev, method = "red"), msg = "only with method = \"gibbs\"")
  )
  for (case in cases) {
    expect_error(do.call(sample_networks, c(list(s1, s2, links, n_iter = 10, quiet = TRUE),
                                            case$args)), case$msg, info = case$msg)
  }
  # The other arguments are checked before "auto" runs any chain.
  trace("coupling_evidence", quote(stop("the evidence ran")), print = FALSE,
        where = asNamespace("Orvanel"))
  expect_error(sample_networks(s1, s2, links, n_iter = 100, coupling = "auto", quiet = TRUE,
                               checkpoint = file.path(tempfile(), "run.rds")),
               "'checkpoint' is in .*, which does not exist")
  expect_error(sample_networks(s1, s2, links, n_iter = 100, coupling = "auto", quiet = TRUE,
                               start = "anywhere"), "'start' must be one of")
  untrace("coupling_evidence", where = asNamespace("Orvanel"))
  bad <- list(
    list(args = list(coupling = c(0, -1)), msg = "'coupling' must be a grid of finite couplings >= 0"),
    list(args = list(chains = 1), msg = "'chains' must be between 2 and"),
    list(args = list(n_iter = 10), msg = "'n_iter' must be between 20 and"),
    list(args = list(max_coupling = 1), msg = "'max_coupling' must be a single finite number")
  )
  for (case in bad) {
    expect_error(do.call(coupling_evidence, c(list(s1, s2, links, quiet = TRUE), case$args)),
                 case$msg, info = case$msg)
  }
})

test_that("the blocked pairs are the table's non-finite ones, with or without forbidden pairs", {
  set.seed(13)
  base <- tiny_tables(6, "a")
  cases <- list(
    none = list(infinite = NULL, forbid = NULL),
    infinite = list(infinite = cbind(c(2, 5), c(3, 1)), forbid = NULL),
    forbidden_only = list(infinite = NULL, forbid = cbind(4, 6)),
    both = list(infinite = cbind(3, 2), forbid = cbind(c(4, 1), c(6, 2)))
  )
  for (name in names(cases)) {
    s <- base
    if (!is.null(cases[[name]]$infinite)) s$parent[cases[[name]]$infinite] <- Inf
    if (!is.null(cases[[name]]$forbid)) s <- forbid(s, cases[[name]]$forbid)
    t <- Orvanel:::sampler_tables(s, "s", 1L)
    scanned <- .Call(Orvanel:::C_prior_table, t$parent, FALSE)
    expect_identical(Orvanel:::blocked_pairs(t), cbind(scanned$child, scanned$parent),
                     info = name)
    expect_identical(nrow(Orvanel:::blocked_pairs(t)), NROW(cases[[name]]$infinite), info = name)
  }
})

test_that("the prior's chains without a table are those on a zero table, forbidden pairs kept", {
  set.seed(12)
  s1 <- tiny_tables(7, "a")
  s2 <- tiny_tables(6, "b")
  s1$parent[cbind(c(2, 5), c(3, 1))] <- Inf
  s1 <- forbid(s1, cbind(4, 6))
  s2 <- prefer(s2, cbind(2, 5), log_odds = 1.5)
  s2 <- require_parents(s2, cbind(3, 1))
  links <- make_links(cbind(c(1:6, 7, 2), c(1:6, 1, 4)), names(s1$no_parent),
                      names(s2$no_parent))
  t <- lapply(list(s1, s2), Orvanel:::sampler_tables, arg = "s", threads = 1L)
  free <- lapply(t, function(x) Orvanel:::prior_tables(x, Orvanel:::blocked_pairs(x)))
  expect_null(free[[1]]$parent)
  # The same prior as a table: 0 where the score is finite, Inf elsewhere.
  zero <- lapply(t, function(x) {
    x$parent <- ifelse(is.finite(x$parent), 0, Inf)
    x$no_parent[] <- 0
    x
  })
  chain <- function(l, coupling) {
    set.seed(3)
    starts <- lapply(l, function(x) {
      .Call(Orvanel:::C_random_start, x$no_parent, x$parent, x$forbidden, !is.na(x$best))
    })
    np <- lapply(l, Orvanel:::sampled_no_parent)
    h <- .Call(Orvanel:::C_chain_new, np[[1]], l[[1]]$parent, l[[1]]$forbidden, links$links1,
               starts[[1]], np[[2]], l[[2]]$parent, l[[2]]$forbidden, links$links2,
               starts[[2]], 30, 100, 0, "gibbs", coupling, 2L)
    .Call(Orvanel:::C_chain_set_key, h, c(1, 2, 3, 4))
    run <- .Call(Orvanel:::C_chain_run, h, 400L, 1L, FALSE)
    list(starts = starts, paths = run$paths, score2 = run$score2,
         tallies = .Call(Orvanel:::C_chain_tallies, h, NULL))
  }
  for (coupling in c(0, 2)) {
    a <- chain(free, coupling)
    expect_identical(a, chain(zero, coupling), info = coupling)
    tally1 <- a$tallies$tally1
    held <- paste(tally1$i, tally1$j)
    expect_false(any(c("2 3", "5 1", "4 6") %in% held), info = coupling)
  }
  expect_error(.Call(Orvanel:::C_chain_new, free[[1]]$no_parent, NULL, free[[1]]$forbidden,
                     links$links1, rep(NA_integer_, 7), free[[2]]$no_parent, NULL,
                     free[[2]]$forbidden, links$links2, rep(NA_integer_, 6), 30, 0, 0, "red",
                     1, 1L), "method \"red\" needs both parent tables")
})

test_that("without links the coupling is 0 at once, with no evidence chains", {
  sim <- simulate_layers(n1 = 10, n2 = 8, n_obs = 60, seed = 4)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2, lag = 1)
  links <- make_links(sim$links[0, ], s1, s2)
  trace("run_jobs", quote(if (identical(worker, evidence_chain)) stop("an evidence chain ran")),
        print = FALSE, where = asNamespace("Orvanel"))
  on.exit(untrace("run_jobs", where = asNamespace("Orvanel")))
  ev <- coupling_evidence(s1, s2, links, quiet = TRUE)
  expect_identical(attr(ev, "chosen"), 0)
  expect_identical(nrow(ev), 1L)
  expect_output(print(ev), "Chosen coupling: 0 \\(there are no links")
  set.seed(1)
  fit <- sample_networks(s1, s2, links, n_iter = 50, coupling = "auto", quiet = TRUE)
  expect_identical(fit$settings$coupling, 0)
  expect_output(print(fit), "there are no links")
})

test_that("\"auto\" starts the chains where the evidence's ended, reproducibly on any plan", {
  sim <- simulate_layers(n1 = 25, n2 = 25, n_obs = 80, seed = 6)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2, lag = 1)
  links <- make_links(sim$links, s1, s2)
  run <- function() {
    set.seed(9)
    fit <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 600, chains = 3,
                                            coupling = "auto", quiet = TRUE))
    fit[setdiff(names(fit), "inputs")]
  }
  fit <- run()
  ev <- fit$coupling_evidence
  states <- attr(ev, "start_states")
  expect_gt(fit$settings$coupling, 0)
  expect_identical(fit$settings$start, "evidence")
  # The evidence's two chains at the chosen coupling, then the nearest value's.
  expect_gte(length(states), 4L)
  # (Sets of parents: nodes x max_parents matrices.)
  ids <- function(start, nodes) unname(array(match(start, nodes), dim(start)))
  for (k in 1:3) {
    expect_identical(ids(fit$chains[[k]]$start1, fit$nodes1), states[[k]][[1]])
    expect_identical(ids(fit$chains[[k]]$start2, fit$nodes2), states[[k]][[2]])
  }
  expect_identical(run(), fit)
  # Starts asked for are kept.
  set.seed(9)
  given <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 100, chains = 2,
                                            coupling = "auto", start = "best", quiet = TRUE))
  expect_identical(given$settings$start, "best")
  expect_identical(given$chains[[1]]$start1, given$chains[[2]]$start1)
  skip_on_os("windows")
  skip_if_not(future::supportsMulticore(), "forked workers are not supported here")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan("multicore", workers = 2)
  expect_identical(run(), fit)
})

test_that("an interrupt during the evidence returns at once and leaves no worker busy", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(future::supportsMulticore(), "forked workers are not supported here")
  # Under AddressSanitizer (make sanitize) the interrupted child has been
  # seen to wait on its forked workers for minutes; the plain build returns
  # in seconds. Left for the plain build until that wait is understood.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "interrupt timing under AddressSanitizer")
  dir <- tempfile("evidence-interrupt")
  dir.create(dir)
  started <- file.path(dir, "started")
  report <- file.path(dir, "report")
  script <- file.path(dir, "run.R")
  # Evidence chains of 250,000 iterations: long past the interrupt.
  writeLines(c(
    "library(Orvanel)",
    "sim <- simulate_layers(n1 = 60, n2 = 60, n_obs = 60, seed = 2)",
    "s1 <- bic_scores(sim$data1, lag = 1, threads = 1)",
    "s2 <- bic_scores(sim$data2, lag = 1, threads = 1)",
    "links <- make_links(sim$links, s1, s2)",
    "future::plan('multicore', workers = 2)",
    sprintf("file.create('%s')", started),
    "msg <- tryCatch({",
    "  sample_networks(s1, s2, links, n_iter = 2e7, threads = 1, quiet = TRUE)",
    "  'finished'",
    "}, interrupt = function(e) 'interrupt')",
    "took <- proc.time()[['elapsed']]",
    "Sys.sleep(3)",
    "# Forked workers still running a chain would be busy (state R).",
    "ps <- system(sprintf('ps --ppid %d -o stat=', Sys.getpid()), intern = TRUE)",
    sprintf("writeLines(c(msg, sum(grepl('^R', ps)), took), '%s')", report)
  ), script)
  pid <- start_rscript(script)
  expect_true(wait_for_file(started))
  at <- proc.time()[["elapsed"]]
  lines <- interrupt_and_read(pid, report, after = 2)
  expect_identical(lines[1:2], c("interrupt", "0"))
  expect_lt(proc.time()[["elapsed"]] - at - 2 - 3, 5)
})
