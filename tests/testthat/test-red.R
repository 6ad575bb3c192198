# The sampler, called through .C as existing callers call it.

test_that("Red agrees bit for bit with the plain transcription on random instances", {
  sizes <- list(c(6, 5), c(1, 4), c(8, 1), c(3, 3), c(0, 4), c(5, 0), c(0, 0), c(70, 60))
  for (case in seq_along(sizes)) {
    for (seed in 1:4) {
      set.seed(1000 * case + seed)
      n <- sizes[[case]]
      big <- n[1] > 20
      inst <- random_instance(n[1], n[2], n_iter = if (big) 6L else 25L,
                              burn_in = sample(-2:8, 1), n_obs = sample(1:40, 1),
                              max_links = if (big) 2L else 3L,
                              nan_rate = if (seed == 4) 0.1 else 0)
      expect_identical(run_red(inst, seed), red_reference(inst, seed),
                       info = sprintf("sizes %d/%d, seed %d", n[1], n[2], seed))
    }
  }
  # Sparse links and parents that rarely beat no parent: most walks lead
  # nowhere, and the uniform draw among the other nodes decides.
  for (n in list(c(6, 5), c(2, 2), c(1, 3), c(30, 25))) {
    for (seed in 1:3) {
      set.seed(77 * n[1] + seed)
      inst <- random_instance(n[1], n[2], n_iter = 15L, burn_in = 3L, max_links = 1L,
                              no_parent_mean = 6)
      expect_identical(run_red(inst, seed), red_reference(inst, seed),
                       info = sprintf("sparse, sizes %d/%d, seed %d", n[1], n[2], seed))
    }
  }
})

test_that("values drawn ahead leave every generator kind as one-at-a-time drawing does", {
  # Runs long enough to draw several blocks ahead, so that the generator is
  # restored and replayed at a block boundary and inside a block.
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  kinds <- c("Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper", "Knuth-TAOCP-2002",
             "L'Ecuyer-CMRG", "Mersenne-Twister")
  set.seed(3)
  inst <- random_instance(70, 60, n_iter = 30L, burn_in = 5L)
  for (kind in kinds) {
    suppressWarnings(RNGkind(kind))  # R warns about the old generators' statistics
    for (n_iter in c(7L, 30L)) {
      inst$nIter <- n_iter
      expect_identical(run_red(inst, 5), red_reference(inst, 5),
                       info = sprintf("%s, %d iterations", kind, n_iter))
    }
  }
})

test_that("nodes with many walks take the same picks as nodes with few", {
  # Every node linked to nine partner nodes (repeats allowed) whose rows hold
  # nine ids each: 81 walks per node. With 12 nodes per layer the end points
  # are sorted; with 2 or 3 the walks outnumber the layer many times over and
  # are counted per id.
  heavy <- function(n1, n2) {
    set.seed(n1 * 100 + n2)
    inst <- random_instance(n1, n2, n_iter = 30L, burn_in = 0L)
    inst$links1 <- list_matrix(lapply(seq_len(n1), function(i) sample(n2, 9, TRUE)))
    inst$links2 <- list_matrix(lapply(seq_len(n2), function(i) sample(n1, 9, TRUE)))
    inst
  }
  for (n in list(c(12, 10), c(3, 4), c(2, 2), c(2, 5))) {
    inst <- heavy(n[1], n[2])
    expect_identical(run_red(inst, 3), red_reference(inst, 3),
                     info = sprintf("sizes %d/%d", n[1], n[2]))
  }
})

# A two-layer fixture in which every node is linked to every node of the other
# layer, so every node has candidates; scores are set per case.
crafted <- function(n1 = 2L, n2 = 2L, n_iter = 10L) {
  full <- function(n, n_other) list_matrix(rep(list(seq_len(n_other)), n))
  list(parents1 = c(2L, 1L, 1L)[seq_len(n1)], parents2 = c(2L, 1L, 1L)[seq_len(n2)],
       links1 = full(n1, n2), links2 = full(n2, n1),
       nObs = 10L, nIter = n_iter, burnIn = 0L,
       noParentScore1 = rep(5, n1), parentScore1 = matrix(5, n1, n1),
       noParentScore2 = rep(5, n2), parentScore2 = matrix(5, n2, n2))
}

# Number of uniforms R draws between two generator states.
uniforms_between <- function(seed, state_after, max = 500L) {
  set.seed(seed)
  for (k in 0:max) {
    if (identical(.Random.seed, state_after)) return(k)
    runif(1)
  }
  NA_integer_
}

test_that("each decision rule takes its side and draws only where it should", {
  # Two nodes per layer, each linked to both nodes of the other layer: every
  # node's only candidate is the other node, which is also its initial parent.
  # Once a layer is empty its partner's walks lead nowhere, and the other node
  # is drawn uniformly instead: one draw per node and iteration either way.
  cases <- list(
    list(what = "d = 0, option 1 equal to the current state: kept, no local draw, D = 0 commits",
         np = 6, ps = 5, held = 10L, uniforms = 4 * 10, trace1 = 10),
    list(what = "d1 = d0: a tie chooses no parent, taken without a draw",
         np = 5, ps = 5, held = 0L, uniforms = 4 * 10, trace1 = 10),
    list(what = "NaN scores: option 0, no local draw, NaN D commits",
         np = 1, ps = NaN, held = 0L, uniforms = 4 * 10, trace1 = 2)
  )
  for (case in cases) {
    inst <- crafted()
    for (layer in 1:2) {
      inst[[paste0("noParentScore", layer)]] <- rep(case$np, 2)
      inst[[paste0("parentScore", layer)]] <- matrix(case$ps, 2, 2)
    }
    res <- run_red(inst, 11)
    expect_identical(res, red_reference(inst, 11), info = case$what)
    expect_equal(res$parentFreq1, c(0L, case$held, case$held, 0L), info = case$what)
    expect_equal(res$parentFreq2, c(0L, case$held, case$held, 0L), info = case$what)
    expect_equal(uniforms_between(11, res$seed), case$uniforms, info = case$what)
    expect_equal(res$scoreTrace1[10], case$trace1, info = case$what)
  }
})

test_that("d >= 30 draws and always reverts", {
  # Three nodes per layer, fully linked: a node's candidate is either its
  # parent (d = 0) or the third node, which with no parent is worse than the
  # current state by 35 or more.
  inst <- crafted(3L, 3L, n_iter = 20L)
  for (layer in 1:2) {
    ps <- matrix(40, 3, 3)
    ps[cbind(1:3, c(2L, 1L, 1L))] <- 5
    inst[[paste0("noParentScore", layer)]] <- rep(50, 3)
    inst[[paste0("parentScore", layer)]] <- ps
  }
  res <- run_red(inst, 4)
  expect_identical(res, red_reference(inst, 4))
  expect_equal(matrix(res$parentFreq1, 3, 3)[cbind(1:3, c(2L, 1L, 1L))], rep(20L, 3))
  # One draw per node and iteration on (0, T), plus one per local test.
  expect_gt(uniforms_between(4, res$seed, max = 1000L), 6 * 20)
})

test_that("the layer always refuses at D >= 30", {
  # Layer 2 drops its parents in iteration 0 and has none after, so every
  # layer-1 node draws a uniform candidate. Only its current parent 2 scores 0;
  # any other candidate ties with no parent at 1, and no parent, worse by 1, is
  # accepted about a quarter of the time: D is far above 30, the layer refuses
  # every time, and its state and score trace never move.
  n <- 400L
  ps1 <- matrix(1, n, n)
  ps1[, 2] <- 0
  ps1[2, 1] <- 0  # node 2 holds parent 1 instead of itself
  start1 <- replace(rep(2L, n), 2L, 1L)
  inst <- list(parents1 = start1, parents2 = replace(rep(1L, n), 1L, 2L),
               links1 = list_matrix(rep(list(1L), n)),
               links2 = list_matrix(c(list(2L), rep(list(integer(0)), n - 1))),
               nObs = 10L, nIter = 8L, burnIn = 0L,
               noParentScore1 = rep(1, n), parentScore1 = ps1,
               noParentScore2 = rep(0, n), parentScore2 = matrix(0, n, n))
  res <- run_red(inst, 5)
  expect_identical(res, red_reference(inst, 5))
  expect_equal(res$scoreTrace1, rep(0, 8))
  expect_equal(matrix(res$parentFreq1, n, n)[cbind(seq_len(n), start1)], rep(8L, n))
})

test_that("a node whose walks lead nowhere draws one of the other nodes uniformly", {
  # Layer-1 node 2 has no links, so its walks lead nowhere (T = 0). It draws
  # among nodes 1 and 3, finds parent 3, by far its best, and holds it. Node 1
  # is linked to a partner whose parent leads back to itself only: T = 0 after
  # the self exclusion, and node 2 or 3 is drawn instead.
  ps1 <- matrix(0, 3, 3)
  ps1[2, 3] <- -1000
  inst <- list(parents1 = c(2L, 1L, 1L), parents2 = 1L,
               links1 = list_matrix(list(1L, integer(0), integer(0))),
               links2 = list_matrix(list(1L)),
               nObs = 5L, nIter = 40L, burnIn = 20L,
               noParentScore1 = rep(100, 3), parentScore1 = ps1,
               noParentScore2 = 100, parentScore2 = matrix(0, 1, 1))
  res <- run_red(inst, 9)
  expect_identical(res, red_reference(inst, 9))
  freq1 <- matrix(res$parentFreq1, 3, 3)
  expect_equal(freq1[2, ], c(0L, 0L, 20L))
  expect_equal(sum(freq1[1, ]), 20L)
  expect_equal(freq1[1, 1], 0L)
})

test_that("a chain from a start that empties both layers regrows their edges", {
  # Each node's true parent is the next node of a ring; the start gives every
  # node its own successor's successor, which scores worse than no parent, so
  # the first sweep empties both layers. With no parents anywhere every walk
  # leads nowhere, and only the uniform draw among the other nodes can find
  # the true parents again.
  n <- 12L
  ring <- c(2:n, 1L)
  table_with_truth <- function() {
    ps <- matrix(20, n, n)
    ps[cbind(seq_len(n), ring)] <- 0
    ps
  }
  inst <- list(parents1 = ring[ring], parents2 = ring[ring],
               links1 = list_matrix(as.list(seq_len(n))),
               links2 = list_matrix(as.list(seq_len(n))),
               nObs = 20L, nIter = 200L, burnIn = 100L,
               noParentScore1 = rep(10, n), parentScore1 = table_with_truth(),
               noParentScore2 = rep(10, n), parentScore2 = table_with_truth())
  res <- run_red(inst, 4)
  expect_identical(res, red_reference(inst, 4))
  for (freq in list(res$parentFreq1, res$parentFreq2)) {
    freq <- matrix(freq, n, n)
    expect_equal(freq[cbind(seq_len(n), ring)], rep(100L, n))
  }
})

test_that("progress lines follow the checkpoints", {
  progress_of <- function(n_iter) {
    inst <- crafted(n_iter = n_iter)
    set.seed(1)
    lines <- capture.output(invisible(call_red(inst)))
    as.integer(sub("^Percentage of iterations completed: (\\d+) $", "\\1", lines))
  }
  expect_length(progress_of(0L), 0)
  expect_length(progress_of(-3L), 0)
  expect_equal(progress_of(1L), 1L)
  expect_equal(progress_of(57L), 1L)
  expect_equal(progress_of(100L), 1:99)
  expect_equal(progress_of(250L), 1:100)
  inst <- crafted(n_iter = 3L)
  expect_identical(capture.output(invisible(call_red(inst))),
                   "Percentage of iterations completed: 1 ")
})

test_that("burn-in bounds decide which iterations are tallied", {
  set.seed(21)
  inst <- random_instance(5, 4, n_iter = 30L)
  tallied <- function(burn_in) {
    inst$burnIn <- burn_in
    res <- run_red(inst, 4)
    sum(res$parentFreq1) + sum(res$parentFreq2)
  }
  all_iters <- tallied(0L)
  expect_equal(tallied(-5L), all_iters)
  expect_equal(tallied(30L), 0)
  expect_equal(tallied(1000L), 0)
  expect_lte(tallied(10L), all_iters)
  # With burnIn = 0 each row counts the iterations in which the node held a
  # parent, so no row exceeds the number of iterations.
  inst$burnIn <- 0L
  res <- run_red(inst, 4)
  expect_true(all(rowSums(matrix(res$parentFreq1, 5, 5)) <= 30L))
})

test_that("no iteration leaves traces untouched and tallies zero", {
  inst <- crafted(n_iter = 0L)
  res <- call_red(inst)
  expect_equal(res$parentFreq1, integer(4))
  expect_length(res$scoreTrace1, 0)
  # Tally outputs are overwritten even when the caller passes garbage in them.
  res <- .C("Red", 1L, 1L, 1L, 1L, c(1L, 1L), 1L, 2L, c(1L, 1L), 1L, 2L,
            0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, 1L, 0L, 0L,
            parentFreq2 = 99L, parentFreq1 = 99L, s2 = 7, s1 = 7, e2 = 7, e1 = 7,
            1, 1, 1, 1, PACKAGE = "Orvanel")
  expect_equal(c(res$parentFreq2, res$parentFreq1), c(0L, 0L))
  expect_equal(c(res$s2, res$s1, res$e2, res$e1), rep(7, 4))
})

test_that("empty layers commit with zero scores and carry the exp sums over", {
  set.seed(3)
  only1 <- random_instance(4, 0, n_iter = 6L)
  res <- run_red(only1, 8)
  expect_equal(res$scoreTrace2, rep(0, 6))
  expect_equal(res$expTrace2, rep(0, 6))
  expect_identical(res, red_reference(only1, 8))

  only2 <- random_instance(0, 4, n_iter = 6L)
  res <- run_red(only2, 8)
  expect_equal(res$scoreTrace1, rep(0, 6))
  expect_length(res$parentFreq1, 0)
  expect_identical(res, red_reference(only2, 8))
})

test_that("the caller's initial parents are never written", {
  set.seed(5)
  inst <- random_instance(6, 6, n_iter = 10L)
  p1 <- as.integer(inst$parents1)
  capture.output(res <- .C("Red", p1, 6L, as.integer(inst$parents2), 6L,
                   as.integer(inst$links1), nrow(inst$links1), ncol(inst$links1),
                   as.integer(inst$links2), nrow(inst$links2), ncol(inst$links2),
                   0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, 30L, 10L, 0L,
                   integer(36), integer(36), double(10), double(10), double(10), double(10),
                   inst$noParentScore2, inst$parentScore2, inst$noParentScore1,
                   inst$parentScore1, PACKAGE = "Orvanel"))
  expect_identical(res[[1]], p1)
  expect_identical(res[[3]], as.integer(inst$parents2))
})

test_that("bad arguments raise R errors naming the argument and element", {
  base <- crafted(n_iter = 2L)
  bad <- list(
    list(change = function(x) { x$parents1 <- c(0L, 1L); x }, msg = "'parents1'\\[1\\] is 0"),
    list(change = function(x) { x$parents2 <- c(2L, 3L); x }, msg = "'parents2'\\[2\\] is 3"),
    list(change = function(x) { x$parents2 <- c(2L, 2L); x },
         msg = "'parents2'\\[2\\] starts node 2 at itself"),
    list(change = function(x) { x$parents1 <- c(1L, 1L); x },
         msg = "'parents1'\\[1\\] starts node 1 at itself"),
    list(change = function(x) { x$links1 <- x$links1[1, , drop = FALSE]; x },
         msg = "'links1Rows' \\(1\\) is less than 'nNodes1' \\(2\\)"),
    list(change = function(x) { x$links2[2, 3] <- 5L; x }, msg = "'links2' row 2 has count 5"),
    list(change = function(x) { x$links2[1, 3] <- -1L; x }, msg = "'links2' row 1 has count -1"),
    list(change = function(x) { x$links1[2, 2] <- 3L; x },
         msg = "'links1' row 2, column 2 holds id 3, outside the layer-2 nodes 1..2"),
    list(change = function(x) { x$links2[1, 1] <- 0L; x },
         msg = "'links2' row 1, column 1 holds id 0"),
    list(change = function(x) { x$nObs <- 0L; x }, msg = "'nObs' must be >= 1")
  )
  for (case in bad) {
    expect_error(call_red(case$change(base)), case$msg)
  }
  # Counts, columns and node numbers given directly; NAs let through by
  # NAOK, which would run no iteration or tally every one.
  red_raw <- function(n1 = 1L, cols1 = 2L, n_obs = 1L, n_iter = 1L, burn_in = 0L) {
    .C("Red", 1L, n1, 1L, 1L, c(0L, 0L), 1L, cols1, c(0L, 0L), 1L, 2L,
       0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, n_obs, n_iter, burn_in,
       integer(1), integer(1), double(1), double(1), double(1), double(1),
       1, 1, 1, 1, NAOK = TRUE, PACKAGE = "Orvanel")
  }
  expect_error(red_raw(n1 = -1L), "'nNodes1' must be >= 0 \\(got -1\\)")
  expect_error(red_raw(cols1 = 0L), "'links1Cols' must be at least 1")
  nas <- list(list(arg = "n1", msg = "Red: 'nNodes1' is NA; give the number of nodes"),
              list(arg = "n_obs", msg = "Red: 'nObs' is NA; give the number of observations"),
              list(arg = "n_iter", msg = "Red: 'nIter' is NA; give the number of iterations"),
              list(arg = "burn_in", msg = "Red: 'burnIn' is NA; give the 0-based index"))
  for (na in nas) {
    expect_error(do.call(red_raw, stats::setNames(list(NA_integer_), na$arg)), na$msg)
  }
  expect_silent(capture.output(red_raw()))
})
