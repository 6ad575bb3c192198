# The R-level sampler: its native .Call path against Red, chains, starts,
# continuation, the forbidden-parent rule and the input checks.

# Small linked layers with named nodes and random finite scores.
small_case <- function(n1 = 5L, n2 = 4L, seed = 1L) {
  set.seed(seed)
  tables <- function(n, prefix) {
    nodes <- paste0(prefix, seq_len(n))
    ps <- matrix(rnorm(n * n, 10, 3), n, n, dimnames = list(nodes, nodes))
    diag(ps) <- Inf
    list(no_parent = setNames(rnorm(n, 12, 2), nodes), parent = ps, n_obs = 30L)
  }
  s1 <- tables(n1, "a")
  s2 <- tables(n2, "b")
  incidence <- matrix(rbinom(n1 * n2, 1, 0.6), n1, n2)
  incidence[cbind(seq_len(n1), (seq_len(n1) - 1L) %% n2 + 1L)] <- 1
  list(s1 = s1, s2 = s2, links = make_links(incidence, names(s1$no_parent), names(s2$no_parent)))
}

# Red through .C from a chain's own start and stream: what that chain of
# sample_networks(, method = "red") must have given.
red_replay <- function(case, fit, k) {
  ch <- fit$chains[[k]]
  inst <- list(parents1 = match(ch$start1, names(case$s1$no_parent)),
               parents2 = match(ch$start2, names(case$s2$no_parent)),
               links1 = case$links$links1, links2 = case$links$links2,
               nObs = 30L, nIter = fit$settings$n_iter, burnIn = fit$settings$burn_in,
               noParentScore1 = case$s1$no_parent, parentScore1 = case$s1$parent,
               noParentScore2 = case$s2$no_parent, parentScore2 = case$s2$parent)
  assign(".Random.seed", ch$seed_start, envir = globalenv())
  out <- NULL
  capture.output(out <- red_outputs(call_red(inst)))
  c(out, list(seed = .Random.seed))
}

test_that("every chain is exactly Red's run from its start on its own stream", {
  case <- small_case()
  set.seed(99)
  fit <- sample_networks(case$s1, case$s2, case$links, n_iter = 160, burn_in = 10,
                         chains = 3, quiet = TRUE, method = "red")
  for (k in 1:3) {
    raw <- red_replay(case, fit, k)
    ch <- fit$chains[[k]]
    rows <- fit$traces$chain == k
    expect_identical(as.vector(as.matrix(ch$freq1)), as.double(raw$parentFreq1), info = k)
    expect_identical(as.vector(as.matrix(ch$freq2)), as.double(raw$parentFreq2), info = k)
    expect_identical(fit$traces$score1[rows], raw$scoreTrace1, info = k)
    expect_identical(fit$traces$exp2[rows], raw$expTrace2, info = k)
    expect_identical(ch$seed, raw$seed, info = k)
  }
  # Dispersed starts: chain 1 at the best parents, the others random.
  best <- function(s) { p <- s$parent; diag(p) <- Inf; colnames(p)[apply(p, 1, which.min)] }
  expect_identical(unname(fit$chains[[1]]$start1), best(case$s1))
  expect_false(identical(fit$chains[[2]]$start1, fit$chains[[3]]$start1))
  expect_identical(dimnames(fit$freq1), list(child = paste0("a", 1:5), parent = paste0("a", 1:5)))
  expect_s4_class(fit$freq1, "dgCMatrix")
  expect_equal(fit$freq1, fit$chains[[1]]$freq1 + fit$chains[[2]]$freq1 + fit$chains[[3]]$freq1)
  expect_identical(fit$n_tallied, 150)
})

test_that("the .Call path gives Red's tallies and traces on the differential instances", {
  # Random instances as in the tests of Red, starts moved off the node
  # itself (the R interface never starts a node at itself), run in pieces.
  off_self <- function(p) {
    n <- length(p)
    if (n < 2L) return(p)
    s <- p == seq_len(n)
    p[s] <- p[s] %% n + 1L
    p
  }
  for (n in list(c(6, 5), c(3, 3), c(8, 2), c(40, 30), c(0, 4), c(5, 0))) {
    for (seed in 1:3) {
      set.seed(seed * 31 + n[1])
      inst <- random_instance(n[1], n[2], n_iter = 25L, burn_in = sample(0:8, 1),
                              no_parent_mean = if (seed == 3) 6 else 11)
      inst$parents1 <- off_self(inst$parents1)
      inst$parents2 <- off_self(inst$parents2)
      expect_identical(run_call(inst, seed, pieces = 3L), run_red(inst, seed),
                       info = sprintf("sizes %d/%d, seed %d", n[1], n[2], seed))
    }
  }
})

test_that("a second thread gathering ahead changes nothing", {
  # More nodes than the gathering ring holds, and hub nodes whose walks
  # overflow a gathered slot, so that every path of the gathering runs on
  # both threads.
  set.seed(44)
  n1 <- 700L
  n2 <- 650L
  inst <- random_instance(n1, n2, n_iter = 12L, burn_in = 2L, max_links = 4L)
  hubs <- function(m, n_other) {
    rows <- lapply(seq_len(nrow(m)), function(r) {
      ids <- m[r, seq_len(m[r, ncol(m)])]
      if (r %% 50 == 0) c(ids, sample(n_other, 40, TRUE)) else ids
    })
    list_matrix(rows)
  }
  inst$links1 <- hubs(inst$links1[seq_len(n1), , drop = FALSE], n2)
  inst$links2 <- hubs(inst$links2[seq_len(n2), , drop = FALSE], n1)
  inst$parents1[inst$parents1 == seq_len(n1)] <- 1L + (inst$parents1[inst$parents1 == seq_len(n1)] %% n1)
  inst$parents2[inst$parents2 == seq_len(n2)] <- 1L + (inst$parents2[inst$parents2 == seq_len(n2)] %% n2)
  one <- run_call(inst, 6, pieces = 2L, threads = 1L)
  expect_identical(run_call(inst, 6, pieces = 2L, threads = 2L), one)
  expect_identical(run_call(inst, 6, pieces = 3L, threads = 3L), one)
  # Every run starts a worker, which may begin before the sweep it serves:
  # many runs of one iteration each.
  expect_identical(run_call(inst, 6, pieces = 12L, threads = 2L), one)
  small <- random_instance(20L, 15L, n_iter = 300L, burn_in = 0L)
  small$parents1[small$parents1 == seq_len(20L)] <- 1L + (small$parents1[small$parents1 == seq_len(20L)] %% 20L)
  small$parents2[small$parents2 == seq_len(15L)] <- 1L + (small$parents2[small$parents2 == seq_len(15L)] %% 15L)
  expect_identical(run_call(small, 2, pieces = 300L, threads = 2L),
                   run_call(small, 2, pieces = 1L, threads = 1L))

  case <- small_case(30L, 25L, seed = 2)
  fit_with <- function(threads) {
    set.seed(5)
    fit <- suppressWarnings(sample_networks(case$s1, case$s2, case$links, n_iter = 200,
                                            burn_in = 20, chains = 2, quiet = TRUE,
                                            threads = threads, method = "red"))
    fit$settings$threads <- NULL
    fit[setdiff(names(fit), "inputs")]
  }
  expect_identical(fit_with(2), fit_with(1))
})

test_that("results are identical whatever the plan and the number of workers", {
  skip_on_cran()
  case <- small_case(6L, 5L, seed = 3)
  run <- function() {
    set.seed(7)
    fit <- sample_networks(case$s1, case$s2, case$links, n_iter = 300, burn_in = 50,
                           chains = 3, thin = 25, keep_states = TRUE, quiet = TRUE, method = "red")
    list(fit = fit[setdiff(names(fit), "inputs")], seed = .Random.seed)
  }
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan("sequential")
  sequential <- run()
  future::plan("multisession", workers = 2)
  # Hand-made tables cannot be rebuilt by the workers: they travel whole.
  expect_message(
    expect_message(expect_identical(run(), sequential), "scores1: the score table cannot be rebuilt"),
    "scores2: the score table cannot be rebuilt"
  )
  future::plan("multicore", workers = 2)
  expect_identical(run(), sequential)

  # Tables from data travel as their recipe and are rebuilt by the workers,
  # bit for bit; forbidden pairs go with them.
  sim <- simulate_layers(n1 = 9, n2 = 7, n_obs = 60, seed = 4)
  s1 <- forbid(bic_scores(sim$data1, lag = 1, own_lag = FALSE), cbind(c("A01", "A02"), c("A03", "A01")))
  s2 <- bic_scores(sim$data2, lag = 1, own_lag = FALSE)
  links <- make_links(sim$links, s1, s2)
  from_data <- function() {
    set.seed(8)
    fit <- sample_networks(s1, s2, links, n_iter = 200, burn_in = 50, chains = 2,
                           start = "random", quiet = TRUE, method = "red")
    fit[setdiff(names(fit), "inputs")]
  }
  future::plan("sequential")
  in_process <- suppressWarnings(from_data())
  future::plan("multisession", workers = 2)
  expect_no_message(elsewhere <- suppressWarnings(from_data()))
  expect_identical(elsewhere, in_process)
  expect_equal(as.matrix(in_process$freq1)["A01", "A03"], 0)
  # Gibbs over parent sets: the workers rebuild the sets with the tables.
  expect_identical(s1$max_parents, 2L)
  with_sets <- function() {
    set.seed(9)
    fit <- sample_networks(s1, s2, links, n_iter = 200, burn_in = 50, chains = 2, coupling = 1,
                           quiet = TRUE, parent_prior = "sizes")
    fit[setdiff(names(fit), "inputs")]
  }
  future::plan("sequential")
  here <- with_sets()
  future::plan("multisession", workers = 2)
  expect_identical(with_sets(), here)
  expect_true(any(!is.na(here$chains[[1]]$final1[, 2])))
})

test_that("continuing a run gives exactly the longer run", {
  case <- small_case(seed = 5)
  # Chains of small random tables often settle for good; that is not the point
  # here.
  quietly <- function(expr) suppressWarnings(expr)
  set.seed(12)
  long <- quietly(sample_networks(case$s1, case$s2, case$links, n_iter = 400, burn_in = 60,
                                  chains = 2, thin = 7, keep_states = TRUE, quiet = TRUE, method = "red"))
  set.seed(12)
  part <- quietly(sample_networks(case$s1, case$s2, case$links, n_iter = 100, burn_in = 60,
                                  chains = 2, thin = 7, keep_states = TRUE, quiet = TRUE, method = "red"))
  joined <- quietly(continue_sampling(quietly(continue_sampling(part, 120, quiet = TRUE)),
                                      180, quiet = TRUE))
  drop_inputs <- function(fit) fit[setdiff(names(fit), "inputs")]
  expect_identical(drop_inputs(joined), drop_inputs(long))
  expect_error(continue_sampling(part, 0), "'n_iter' must be between 1 and")
  part$inputs <- NULL
  expect_error(continue_sampling(part, 10), "'fit' no longer holds the score tables")
})

test_that("a start may leave nodes without a parent, given by name or position", {
  case <- small_case(seed = 6)
  set.seed(4)
  by_position <- sample_networks(case$s1, case$s2, case$links, n_iter = 50, burn_in = 0,
                                 start1 = c(NA, 1, 2, NA, 4), start2 = c(NA, 3, NA, 2),
                                 quiet = TRUE, method = "red", chains = 1)
  set.seed(4)
  by_name <- sample_networks(case$s1, case$s2, case$links, n_iter = 50, burn_in = 0,
                             start1 = c(a5 = "a4", a2 = "a1", a1 = NA, a3 = "a2", a4 = NA),
                             start2 = c(b4 = "b2", b1 = NA, b3 = NA, b2 = "b3"),
                             quiet = TRUE, method = "red", chains = 1)
  expect_identical(by_position$chains[[1]]$start1,
                   c(a1 = NA, a2 = "a1", a3 = "a2", a4 = NA, a5 = "a4"))
  expect_identical(by_name$chains[[1]]$start1, by_position$chains[[1]]$start1)
  expect_identical(by_name$chains[[1]]$start2, c(b1 = NA, b2 = "b3", b3 = NA, b4 = "b2"))
  # The chain agrees with the plain transcription started from the same
  # state: a node without a parent is scored by its no-parent score.
  ch <- by_position$chains[[1]]
  inst <- list(parents1 = c(1L, 1L, 2L, 1L, 4L), hasParent1 = c(0L, 1L, 1L, 0L, 1L),
               parents2 = c(1L, 3L, 1L, 2L), hasParent2 = c(0L, 1L, 0L, 1L),
               links1 = case$links$links1, links2 = case$links$links2,
               nObs = 30L, nIter = 50L, burnIn = 0L,
               noParentScore1 = case$s1$no_parent, parentScore1 = case$s1$parent,
               noParentScore2 = case$s2$no_parent, parentScore2 = case$s2$parent)
  ref <- red_reference(inst, ch$seed_start)
  expect_identical(as.vector(as.matrix(by_position$freq1)), as.double(ref$parentFreq1))
  expect_identical(by_position$traces$score1, ref$scoreTrace1)
  expect_identical(ch$seed, ref$seed)
})

test_that("sparse results equal the dense tallies of Red", {
  case <- small_case(7L, 6L, seed = 8)
  set.seed(21)
  fit <- sample_networks(case$s1, case$s2, case$links, n_iter = 250, burn_in = 40,
                         quiet = TRUE, method = "red", chains = 1)
  raw <- red_replay(case, fit, 1)
  dense1 <- matrix(raw$parentFreq1, 7, 7)
  expect_equal(as.matrix(edge_probabilities(fit, 1)), dense1 / 210, ignore_attr = TRUE)
  expect_equal(as.matrix(edge_probabilities(fit, 2, chain = 1)),
               matrix(raw$parentFreq2, 6, 6) / 210, ignore_attr = TRUE)
  top <- top_parents(fit, layer = 1)
  held <- rowSums(dense1) > 0
  expect_identical(top$child[order(top$child)], names(case$s1$no_parent)[held])
  best <- apply(dense1, 1, which.max)
  expect_identical(top$parent[match(names(case$s1$no_parent)[held], top$child)],
                   names(case$s1$no_parent)[best[held]])
  expect_equal(top$count[order(top$child)], apply(dense1, 1, max)[held])
})

test_that("a forbidden parent is never proposed or tallied, even as the best score", {
  # Every node's best parent by far is forbidden, by Inf or by a listed pair;
  # the other scores make parents attractive, so the chain moves a lot. A
  # finite diagonal is never used either.
  for (seed in 1:3) {
    case <- small_case(6L, 5L, seed = seed)
    forbidden1 <- cbind(1:6, c(2L, 3L, 1L, 5L, 6L, 4L))
    forbidden2 <- cbind(1:5, c(5L, 1L, 2L, 3L, 4L))
    case$s1$parent[forbidden1] <- Inf
    case$s2$parent[forbidden2] <- -100
    case$s2$forbidden <- forbidden2
    diag(case$s1$parent) <- -1000
    case$s1$no_parent[] <- 20
    case$s2$no_parent[] <- 20
    set.seed(seed)
    fit <- sample_networks(case$s1, case$s2, case$links, n_iter = 400, burn_in = 0,
                           chains = 2, quiet = TRUE, method = "red")
    expect_true(all(as.matrix(fit$freq1)[forbidden1] == 0), info = seed)
    expect_true(all(as.matrix(fit$freq2)[forbidden2] == 0), info = seed)
    expect_true(all(Matrix::diag(fit$freq1) == 0) && all(Matrix::diag(fit$freq2) == 0),
                info = seed)
    expect_gt(sum(fit$freq1), 0)
  }
  case <- small_case()
  case$s1$parent["a1", "a2"] <- Inf
  expect_error(sample_networks(case$s1, case$s2, case$links, 10, 0, start1 = c(2, 1, 1, 1, 1), method = "red"),
               "'start1\\['a1'\\]' starts node 'a1' at 'a2', a forbidden parent")
})

test_that("no progress lines are printed, quiet or not", {
  case <- small_case()
  set.seed(2)
  expect_silent(sample_networks(case$s1, case$s2, case$links, 200, 10, quiet = TRUE, method = "red", chains = 1))
  set.seed(2)
  expect_length(capture.output(invisible(sample_networks(case$s1, case$s2, case$links, 200, 10, method = "red", chains = 1))), 0)
})

test_that("every input check names the argument and what is wrong", {
  case <- small_case()
  s1 <- case$s1
  s2 <- case$s2
  links <- case$links
  run <- function(...) {
    args <- list(scores1 = s1, scores2 = s2, links = links, n_iter = 20, burn_in = 5,
                 quiet = TRUE)
    given <- list(...)
    args[names(given)] <- given
    # Small random tables often settle for good: not the point here.
    suppressWarnings(do.call(sample_networks, args))
  }
  set_el <- function(x, name, value) { x[[name]] <- value; x }
  ps_with <- function(i, j, v) { p <- s1$parent; p[i, j] <- v; set_el(s1, "parent", p) }
  other_links <- make_links(matrix(1, 5, 4), paste0("z", 1:5), names(s2$no_parent))
  bad <- list(
    list(args = list(scores1 = 1:3), msg = "'scores1' must be score tables \\(a list with 'no_parent' and 'parent'\\)"),
    list(args = list(scores2 = set_el(s2, "parent", s2$parent[1:3, ])),
         msg = "'scores2\\$parent' must be a 4 x 4 double matrix"),
    list(args = list(scores1 = set_el(s1, "no_parent", replace(s1$no_parent, 2, NA))),
         msg = "'scores1\\$no_parent\\['a2'\\]' is NA: scores without a parent must be finite"),
    list(args = list(scores2 = set_el(s2, "no_parent", replace(s2$no_parent, 4, Inf))),
         msg = "'scores2\\$no_parent\\['b4'\\]' is Inf"),
    list(args = list(scores1 = ps_with(3, 2, NaN)),
         msg = "'scores1\\$parent\\['a3', 'a2'\\]' is NaN: parent scores must be finite or Inf"),
    list(args = list(scores1 = ps_with(1, 4, -Inf)), msg = "\\$parent\\['a1', 'a4'\\]' is -Inf"),
    list(args = list(scores1 = set_el(s1, "n_obs", NULL)), msg = "'n_obs' is needed: the score tables do not record"),
    list(args = list(n_obs = 0), msg = "'n_obs' must be between 1 and 2147483647 \\(got 0\\)"),
    list(args = list(links = list(1)), msg = "'links' must be links from make_links\\(\\)"),
    list(args = list(links = other_links),
         msg = "'links' node names of layer 1 do not match those of scores1 \\(node 1 is 'z1' in the links, 'a1' in the scores\\)"),
    list(args = list(links = set_el(links, "links2", links$links2[1:3, ])),
         msg = "'links\\$links2' has 3 rows but layer 2 has 4 nodes"),
    list(args = list(links = set_el(links, "links1", `[<-`(links$links1, 2, ncol(links$links1), 9L))),
         msg = sprintf("'links\\$links1' row 2 has count 9, outside 0..%d", ncol(links$links1) - 1L)),
    list(args = list(links = set_el(links, "links1", `[<-`(links$links1, 1, 1, 7L))),
         msg = "'links\\$links1' row 1 holds id 7, outside the other layer's nodes 1..4"),
    list(args = list(n_iter = 0), msg = "'n_iter' must be between 1 and 2147483647 \\(got 0\\)"),
    list(args = list(n_iter = 3e9), msg = "'n_iter' must be between 1 and 2147483647 \\(got 3000000000\\)"),
    list(args = list(n_iter = "20"), msg = "'n_iter' must be a single number, not character"),
    list(args = list(n_iter = 10.5), msg = "'n_iter' must be a whole number \\(got 10.5\\)"),
    list(args = list(burn_in = 20), msg = "'burn_in' must be between 0 and 19 \\(got 20\\)"),
    list(args = list(burn_in = -1), msg = "'burn_in' must be between 0 and 19 \\(got -1\\)"),
    list(args = list(burn_in = NA_real_), msg = "'burn_in' is missing \\(NA\\)"),
    list(args = list(chains = 0), msg = "'chains' must be between 1 and"),
    list(args = list(thin = -2), msg = "'thin' must be between 0 and 20"),
    list(args = list(start = "worst"), msg = "'start' must be one of \"best\", \"random\" or \"dispersed\""),
    list(args = list(threads = 0), msg = "'threads' must be between 1 and"),
    list(args = list(start1 = 1:4), msg = "'start1' must have one parent per node \\(5\\), not 4"),
    list(args = list(start1 = c(2, 1, 1, 1, 6)), msg = "'start1\\['a5'\\]' is 6, outside the layer's nodes 1..5"),
    list(args = list(start2 = c("b2", "b1", "b9", "b1")), msg = "'start2\\['b3'\\]' names unknown node 'b9'"),
    list(args = list(start2 = c(b1 = "b2", b2 = "b1", b9 = "b1", b4 = "b1")),
         msg = "'start2' has names but none for node 'b3'"),
    list(args = list(start1 = c(1, 1, 1, 1, 1)), msg = "'start1\\['a1'\\]' starts the node at itself"),
    list(args = list(start1 = list(c(2, 1, 1, 1, 1)), chains = 2),
         msg = "'start1' must be one start vector or a list of one per chain \\(2\\), not 1"),
    list(args = list(quiet = NA), msg = "'quiet' must be TRUE or FALSE")
  )
  for (case in bad) {
    expect_error(do.call(run, case$args), case$msg, info = case$msg)
  }
  expect_s3_class(run(), "orvanel_sample")
  expect_s3_class(run(scores1 = set_el(s1, "n_obs", NULL), n_obs = 30), "orvanel_sample")
  expect_s3_class(run(start2 = c("b2", "b1", "b1", "b1")), "orvanel_sample")
})

test_that("a chain that never moves after the burn-in is reported", {
  # Every node's best parent beats every alternative by far: once there, the
  # layers never take another proposal.
  case <- small_case(4L, 4L, seed = 9)
  for (l in 1:2) {
    s <- case[[paste0("s", l)]]
    s$parent[] <- 50
    s$parent[cbind(1:4, c(2L, 3L, 4L, 1L))] <- -50
    diag(s$parent) <- Inf
    case[[paste0("s", l)]] <- s
  }
  set.seed(1)
  warnings <- character(0)
  withCallingHandlers(
    sample_networks(case$s1, case$s2, case$links, 100, 50, chains = 2, quiet = TRUE, method = "red"),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_setequal(sub(":.*", "", warnings),
                  c("chain 1, layer 1", "chain 1, layer 2", "chain 2, layer 1", "chain 2, layer 2"))
  expect_match(warnings[1], "the summed score never changed after the burn-in \\(a frozen chain\\)")
})

test_that("the native entries check every length and type, naming the argument", {
  none <- list(integer(0), integer(0))
  links <- cbind(c(1L, 2L, 1L), 1L)
  good <- list(np1 = c(1, 2, 3), ps1 = matrix(5, 3, 3), f1 = none, l1 = links, s1 = c(2L, 3L, NA),
               np2 = c(1, 2), ps2 = matrix(5, 2, 2), f2 = none, l2 = cbind(c(1L, 3L), 1L),
               s2 = c(NA, 1L), n_obs = 10L, burn_in = 0, first = 0, method = "red",
               coupling = 1, threads = 1L)
  make <- function(...) {
    a <- good
    a[names(list(...))] <- list(...)
    do.call(.Call, c(list(Orvanel:::C_chain_new), unname(a)))
  }
  cases <- list(
    list(args = list(np1 = 1:3), msg = "'no_parent1' must be a double vector, not integer of length 3"),
    list(args = list(ps1 = matrix(5L, 3, 3)), msg = "'parent1' must be a double 3 x 3 matrix, not an integer 3 x 3 matrix"),
    list(args = list(ps2 = matrix(5, 2, 3)), msg = "'parent2' must be a double 2 x 2 matrix"),
    list(args = list(f1 = list(1L)), msg = "'forbidden1' must be a list of two integer vectors"),
    list(args = list(f1 = list(1L, 4L)), msg = "'forbidden1' pair 1 \\(1, 4\\) is outside the layer's nodes 1..3"),
    list(args = list(f2 = list(1L, c(1L, 2L))), msg = "'forbidden2' must be an integer vector of length 1"),
    list(args = list(l1 = links[1:2, ]), msg = "'links1' has 2 rows but its layer has 3 nodes"),
    list(args = list(l1 = links * 1.0), msg = "'links1' must be an integer matrix, not a double 3 x 2 matrix"),
    list(args = list(l2 = cbind(c(1L, 4L), 1L)), msg = "'links2' row 2, column 1 holds id 4, outside the other layer's nodes 1..3"),
    list(args = list(l2 = cbind(c(1L, 2L), 2L)), msg = "'links2' row 1 has count 2, outside 0..1"),
    list(args = list(s1 = c(2, 3, NA)), msg = "'start1' must be an integer vector of length 3, not double of length 3"),
    list(args = list(s1 = c(2L, 3L)), msg = "'start1' must be an integer vector of length 3, not integer of length 2"),
    list(args = list(s1 = c(2L, 3L, 3L)), msg = "'start1'\\[3\\] starts node 3 at itself"),
    list(args = list(s2 = c(NA, 5L)), msg = "'start2'\\[2\\] is 5, outside the layer's nodes 1..2"),
    list(args = list(n_obs = 0L), msg = "'n_obs' must be between 1 and"),
    list(args = list(n_obs = "10"), msg = "'n_obs' must be a single number, not character of length 1"),
    list(args = list(burn_in = -1), msg = "'burn_in' must be between 0 and"),
    list(args = list(method = "slow"), msg = "'method' must be \"red\" or \"gibbs\""),
    list(args = list(coupling = -1), msg = "'coupling' must be a finite number >= 0"),
    list(args = list(threads = 0L), msg = "'threads' must be between 1 and 1024")
  )
  for (case in cases) expect_error(do.call(make, case$args), case$msg, info = case$msg)
  # Users' input is checked in R; a bad argument that reaches an entry is the
  # calling code's fault, and the message says so.
  expect_error(make(l2 = cbind(c(1L, 2L), 2L)),
               "^internal error: 'links2' row 1 has count 2, outside 0\\.\\.1; the R function should have refused this input$")
  handle <- make()
  expect_error(.Call(Orvanel:::C_chain_run, handle, -1L, 1L, FALSE), "'n_iter' must be between 0 and")
  expect_error(.Call(Orvanel:::C_chain_run, handle, 5L, 1.5, FALSE), "'thin' must be a whole number")
  expect_error(.Call(Orvanel:::C_chain_run, handle, 5L, 0L, FALSE), "'thin' must be between 1 and")
  expect_error(.Call(Orvanel:::C_chain_run, handle, 5L, 1L, NA), "'keep_states' must be TRUE or FALSE")
  expect_error(.Call(Orvanel:::C_chain_run, list(), 5L, 1L, FALSE), "'handle' must be a sampler handle, not list of length 0")
  expect_error(.Call(Orvanel:::C_chain_tallies, NULL, NULL), "'handle' must be a sampler handle, not NULL")
  out <- .Call(Orvanel:::C_chain_run, handle, 5L, 2L, TRUE)
  expect_equal(dim(out$states1), c(2L, 3L))
  expect_equal(out$iterations, c(2, 4))
  expect_length(out$score1, 2L)
  expect_length(out$paths, 2L)
  out <- .Call(Orvanel:::C_chain_run, handle, 5L, 2L, FALSE)
  expect_equal(dim(out$states1), c(0L, 3L))
  expect_equal(out$iterations, c(6, 8, 10))
})

test_that("layers too small for threads to pay are sampled on one thread unless asked", {
  old <- options(Orvanel.threads = NULL)
  on.exit(options(old))
  sim <- simulate_layers(n1 = 12, n2 = 10, n_obs = 40, seed = 2)
  s1 <- bic_scores(sim$data1, lag = 1, threads = 1)
  s2 <- bic_scores(sim$data2, lag = 1, threads = 1)
  links <- make_links(sim$links, s1, s2)
  fit <- sample_networks(s1, s2, links, n_iter = 5, quiet = TRUE)
  expect_identical(fit$settings$threads, 1L)
  skip_if(parallelly::availableCores() < 2L, "one core")
  asked <- sample_networks(s1, s2, links, n_iter = 5, threads = 2, quiet = TRUE)
  expect_identical(asked$settings$threads, 2L)
})
