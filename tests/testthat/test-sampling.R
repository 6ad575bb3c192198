# The R-level sampler: what it hands to Red, its checks, starts and the
# forbidden-parent rule.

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

test_that("sample_networks returns exactly what .C(\"Red\") returns for the same seed", {
  case <- small_case()
  start1 <- c(2L, 3L, 4L, 5L, 1L)
  start2 <- c(3L, 1L, 4L, 2L)
  set.seed(99)
  fit <- sample_networks(case$s1, case$s2, case$links, n_iter = 60, burn_in = 10,
                         start1 = start1, start2 = start2, quiet = TRUE)
  seed_after <- .Random.seed
  inst <- list(parents1 = start1, parents2 = start2,
               links1 = case$links$links1, links2 = case$links$links2,
               nObs = 30L, nIter = 60L, burnIn = 10L,
               noParentScore1 = case$s1$no_parent, parentScore1 = case$s1$parent,
               noParentScore2 = case$s2$no_parent, parentScore2 = case$s2$parent)
  raw <- run_red(inst, 99)
  expect_identical(unname(fit$freq1), matrix(raw$parentFreq1, 5, 5))
  expect_identical(unname(fit$freq2), matrix(raw$parentFreq2, 4, 4))
  expect_identical(fit$traces$score1, raw$scoreTrace1)
  expect_identical(fit$traces$score2, raw$scoreTrace2)
  expect_identical(fit$traces$exp1, raw$expTrace1)
  expect_identical(fit$traces$exp2, raw$expTrace2)
  expect_identical(seed_after, raw$seed)
  expect_identical(dimnames(fit$freq1), list(child = paste0("a", 1:5), parent = paste0("a", 1:5)))
  expect_identical(fit$n_tallied, 50L)
  expect_identical(fit$settings$start1, setNames(paste0("a", start1), paste0("a", 1:5)))
})

test_that("default starts are each node's best-scoring other node", {
  case <- small_case(seed = 4)
  ps <- case$s1$parent
  ps["a2", "a1"] <- -50          # a2's best by far
  ps["a3", ] <- Inf              # a3 has no allowed parent: placeholder start at itself
  ps["a3", "a3"] <- Inf
  case$s1$parent <- ps
  set.seed(1)
  fit <- sample_networks(case$s1, case$s2, case$links, n_iter = 30, burn_in = 0, quiet = TRUE)
  best_other <- function(p) {
    diag(p) <- Inf
    colnames(p)[apply(p, 1, which.min)]
  }
  expected <- best_other(ps)
  expected[3] <- "a3"
  expect_identical(unname(fit$settings$start1), expected)
  expect_identical(unname(fit$settings$start2), best_other(case$s2$parent))
  # The placeholder is dropped at once and never tallied.
  expect_equal(sum(fit$freq1["a3", ]), 0)
})

test_that("a forbidden parent is never proposed or tallied, even as the best score", {
  # Every node's best parent by far is forbidden (Inf); the other scores
  # make parents attractive, so the chain moves a lot.
  for (seed in 1:3) {
    case <- small_case(6L, 5L, seed = seed)
    forbidden1 <- cbind(1:6, c(2L, 3L, 1L, 5L, 6L, 4L))
    forbidden2 <- cbind(1:5, c(5L, 1L, 2L, 3L, 4L))
    case$s1$parent[forbidden1] <- Inf
    case$s2$parent[forbidden2] <- Inf
    case$s1$no_parent[] <- 20
    case$s2$no_parent[] <- 20
    set.seed(seed)
    fit <- sample_networks(case$s1, case$s2, case$links, n_iter = 400, burn_in = 0, quiet = TRUE)
    expect_true(all(fit$freq1[forbidden1] == 0L), info = seed)
    expect_true(all(fit$freq2[forbidden2] == 0L), info = seed)
    expect_true(all(diag(fit$freq1) == 0L) && all(diag(fit$freq2) == 0L), info = seed)
    expect_gt(sum(fit$freq1), 0)
  }
  case <- small_case()
  case$s1$parent["a1", "a2"] <- Inf
  expect_error(sample_networks(case$s1, case$s2, case$links, 10, 0, start1 = c(2, 1, 1, 1, 1)),
               "'start1\\[1\\]' starts node 'a1' at 'a2', a forbidden parent \\(score Inf\\)")
})

test_that("quiet hides the progress lines, which are otherwise printed", {
  case <- small_case()
  set.seed(2)
  expect_silent(sample_networks(case$s1, case$s2, case$links, 200, 10, quiet = TRUE))
  set.seed(2)
  lines <- capture.output(invisible(sample_networks(case$s1, case$s2, case$links, 200, 10)))
  expect_length(lines, 100)
  expect_identical(lines[1], "Percentage of iterations completed: 1 ")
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
    do.call(sample_networks, args)
  }
  set_el <- function(x, name, value) { x[[name]] <- value; x }
  ps_with <- function(i, j, v) { p <- s1$parent; p[i, j] <- v; set_el(s1, "parent", p) }
  other_links <- make_links(matrix(1, 5, 4), paste0("z", 1:5), names(s2$no_parent))
  bad <- list(
    list(args = list(scores1 = 1:3), msg = "'scores1' must be score tables \\(a list with 'no_parent' and 'parent'\\)"),
    list(args = list(scores2 = set_el(s2, "parent", s2$parent[1:3, ])),
         msg = "'scores2\\$parent' must be a 4 x 4 numeric matrix"),
    list(args = list(scores1 = set_el(s1, "no_parent", character(5))),
         msg = "'scores1\\$no_parent' must be a non-empty numeric vector"),
    list(args = list(scores1 = set_el(s1, "no_parent", replace(s1$no_parent, 2, NA))),
         msg = "'scores1\\$no_parent\\['a2'\\]' is NA: scores without a parent must be finite"),
    list(args = list(scores2 = set_el(s2, "no_parent", replace(s2$no_parent, 4, Inf))),
         msg = "'scores2\\$no_parent\\['b4'\\]' is Inf"),
    list(args = list(scores1 = ps_with(3, 2, NaN)),
         msg = "'scores1\\$parent\\['a3', 'a2'\\]' is NaN: parent scores must be finite or Inf"),
    list(args = list(scores1 = ps_with(1, 4, -Inf)), msg = "\\$parent\\['a1', 'a4'\\]' is -Inf"),
    list(args = list(scores1 = set_el(s1, "parent", `dimnames<-`(s1$parent, list(letters[1:5], letters[1:5])))),
         msg = "'scores1\\$parent' has row or column names that do not match the node names"),
    list(args = list(scores2 = set_el(s2, "n_obs", 29L)),
         msg = "'n_obs' is needed: the score tables come from different numbers of observations \\(30 and 29\\)"),
    list(args = list(scores1 = set_el(s1, "n_obs", NULL)), msg = "'n_obs' is needed: the score tables do not record"),
    list(args = list(n_obs = 0), msg = "'n_obs' must be at least 1 \\(got 0\\)"),
    list(args = list(links = list(1)), msg = "'links' must be links from make_links\\(\\)"),
    list(args = list(links = other_links),
         msg = "'links' node names of layer 1 do not match those of scores1 \\(node 1 is 'z1' in the links, 'a1' in the scores\\)"),
    list(args = list(links = set_el(links, "links2", links$links2[1:3, ])),
         msg = "'links\\$links2' has 3 rows but layer 2 has 4 nodes"),
    list(args = list(links = set_el(links, "links1", `[<-`(links$links1, 2, ncol(links$links1), 9L))),
         msg = sprintf("'links\\$links1' row 2 has count 9, outside 0..%d", ncol(links$links1) - 1L)),
    list(args = list(links = set_el(links, "links1", `[<-`(links$links1, 1, 1, 7L))),
         msg = "'links\\$links1' row 1 holds id 7, outside the other layer's nodes 1..4"),
    list(args = list(n_iter = 0), msg = "'n_iter' must be at least 1 \\(got 0\\)"),
    list(args = list(n_iter = "20"), msg = "'n_iter' must be a single number, not character"),
    list(args = list(n_iter = 10.5), msg = "'n_iter' must be a whole number \\(got 10.5\\)"),
    list(args = list(burn_in = 20), msg = "'burn_in' must be between 0 and 19 \\(got 20\\)"),
    list(args = list(burn_in = -1), msg = "'burn_in' must be between 0 and 19 \\(got -1\\)"),
    list(args = list(burn_in = NA_real_), msg = "'burn_in' is missing \\(NA\\)"),
    list(args = list(start1 = 1:4), msg = "'start1' must have one parent per node \\(5\\), not 4"),
    list(args = list(start1 = c(2, 1, 1, 1, 6)), msg = "'start1\\[5\\]' is 6, outside the layer's nodes 1..5"),
    list(args = list(start2 = c("b2", "b1", "b9", "b1")), msg = "'start2\\[3\\]' names unknown node 'b9'"),
    list(args = list(start2 = c(2, NA, 1, 1)), msg = "'start2\\[2\\]' is missing \\(NA\\)"),
    list(args = list(start1 = c(1, 1, 1, 1, 1)),
         msg = "'start1\\[1\\]' starts node 'a1' at 'a1', a forbidden parent"),
    list(args = list(quiet = NA), msg = "'quiet' must be TRUE or FALSE")
  )
  for (case in bad) {
    expect_error(do.call(run, case$args), case$msg, info = case$msg)
  }
  expect_s3_class(run(), "orvanel_sample")
  expect_s3_class(run(scores1 = set_el(s1, "n_obs", NULL), n_obs = 30), "orvanel_sample")
  expect_s3_class(run(start2 = c("b2", "b1", "b1", "b1")), "orvanel_sample")
})
