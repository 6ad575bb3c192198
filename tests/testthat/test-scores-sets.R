# Parent-set scores: each node's candidates, the scores of their sets of two
# and three against lm(), the colex numbering of sets, forbid() and the log
# sums by set size.

sets_lm_score <- function(y, x) {
  fit <- lm(y ~ x)
  n <- length(y)
  n * log(sum(residuals(fit)^2) / n) + length(coef(fit)) * log(n)
}

# Seven genes over 36 time points: D follows A and C, F follows E.
sets_fixture <- function() {
  set.seed(41)
  n <- 36
  x <- matrix(rnorm(n * 7), n, 7, dimnames = list(NULL, LETTERS[1:7]))
  x[-1, "D"] <- 0.8 * x[-n, "A"] - 0.6 * x[-n, "C"] + 0.4 * x[-1, "D"]
  x[-1, "F"] <- 0.7 * x[-n, "E"] + 0.5 * x[-1, "F"]
  x
}

test_that("set scores are those of lm() on the same rows, with and without fixed columns", {
  thin_ok({
    x <- sets_fixture()
    n <- nrow(x)
    dose <- cbind(dose = sin(seq_len(n)))
    resp <- 2:n
    par <- 1:(n - 1)
    cases <- list(list(own_lag = FALSE, covariates = NULL), list(own_lag = TRUE, covariates = NULL),
                  list(own_lag = TRUE, covariates = dose))
    for (case in cases) {
      s <- bic_scores(x, lag = 1, own_lag = case$own_lag, covariates = case$covariates, max_parents = 3,
                      candidates = 4)
      info <- sprintf("own_lag %s, covariates %s", case$own_lag, !is.null(case$covariates))
      expect_identical(dim(s$candidates), c(4L, 7L), info = info)
      expect_identical(lapply(s$set_scores, dim), list(`2` = c(6L, 7L), `3` = c(4L, 7L)), info = info)
      for (j in seq_len(ncol(x))) for (size in 2:3) for (index in seq_len(choose(4, size))) {
        ids <- Orvanel:::set_parents(s, j, size, index)
        fixed <- cbind(if (case$own_lag) x[par, j], if (!is.null(case$covariates)) case$covariates[resp, ])
        expect_equal(unname(s$set_scores[[size - 1L]][index, j]),
                     sets_lm_score(x[resp, j], cbind(x[par, ids], fixed)), tolerance = 1e-9,
                     info = sprintf("%s: node %d, parents %s", info, j, paste(ids, collapse = " ")))
      }
    }
    # The true pair of D is its best set of two; parents map back to their set.
    s <- bic_scores(x, lag = 1, max_parents = 2, candidates = 4)
    best <- which.min(s$set_scores[["2"]][, "D"])
    expect_setequal(colnames(x)[Orvanel:::set_parents(s, "D", 2, best)], c("A", "C"))
    expect_identical(Orvanel:::parents_set(s, "D", c(3L, 1L)), as.numeric(best))
    outside <- setdiff(seq_len(7), c(s$candidates[, "D"], 4L))[1L]
    expect_identical(Orvanel:::parents_set(s, "D", c(1L, outside)), NA_real_)
    expect_output(print(s), "parent sets of 2 parents among each node's best 4 candidates")
    expect_identical(bic_scores(x, lag = 1, max_parents = 3, candidates = 5, threads = 1),
                     bic_scores(x, lag = 1, max_parents = 3, candidates = 5, threads = 3))
  })
})

test_that("sets are numbered in colex order of their candidates, and back", {
  for (size in 2:3) {
    c <- 7
    members <- lapply(seq_len(choose(c, size)), Orvanel:::set_members, size = size)
    # Every set once, each one's largest member first deciding the order.
    expect_identical(length(unique(members)), as.integer(choose(c, size)))
    keys <- vapply(members, function(m) sum(rev(m) * c^(rev(seq_along(m)) - 1)), numeric(1))
    expect_false(is.unsorted(keys, strictly = TRUE), info = size)
    expect_identical(vapply(members, Orvanel:::set_index, numeric(1)), as.numeric(seq_along(members)))
  }
  expect_identical(Orvanel:::set_members(1, 3), 1:3)
  expect_identical(Orvanel:::set_members(4, 2), c(1L, 4L))
  expect_identical(Orvanel:::set_index(c(5, 2)), 8)
})

test_that("candidates are the best allowed parents, also after forbid()", {
  thin_ok({
    x <- sets_fixture()
    x <- cbind(x, flat = c(rep(1, nrow(x) - 1), 2))  # constant over the parent rows: never a candidate
    s <- bic_scores(x, lag = 1, own_lag = FALSE, max_parents = 2, candidates = 3)
    best_allowed <- function(s, j, k) {
      row <- s$parent[j, ]
      row[s$forbidden[s$forbidden[, 1L] == j, 2L]] <- Inf
      order(row)[seq_len(k)]
    }
    for (j in seq_len(ncol(x))) expect_identical(s$candidates[, j], best_allowed(s, j, 3), info = j)
    expect_false(any(s$candidates == ncol(x)))

    f <- forbid(s, cbind(c("D", "D", "F"), c("A", "C", "E")))
    for (j in seq_len(ncol(x))) expect_identical(f$candidates[, j], best_allowed(f, j, 3), info = j)
    expect_false(any(f$candidates[, "D"] %in% c(1L, 3L)))
    unaffected <- setdiff(colnames(x), c("D", "F"))
    expect_identical(f$set_scores[["2"]][, unaffected], s$set_scores[["2"]][, unaffected])
    # The recomputed nodes are what all nodes at once give, and the recipe
    # rebuilds the whole object.
    rebuilt <- Orvanel:::rebuild_scores(Orvanel:::score_recipe(f))
    expect_identical(rebuilt, f)

    # A small layer has fewer candidates than asked for; a node with fewer
    # allowed parents fills a prefix of the colex order.
    small <- bic_scores(x[, 1:4], lag = 1, max_parents = 3, candidates = 30)
    expect_identical(dim(small$candidates), c(3L, 4L))
    g <- forbid(small, cbind("B", "A"))
    expect_identical(is.na(g$candidates[, "B"]), c(FALSE, FALSE, TRUE))
    expect_identical(is.na(g$set_scores[["2"]][, "B"]), c(FALSE, TRUE, TRUE))
    expect_true(all(is.na(g$set_scores[["3"]][, "B"])))
  })
})

test_that("sets that cannot be fitted score Inf, exact fits -Inf", {
  thin_ok({
    set.seed(6)
    n <- 30
    a <- rnorm(n)
    c <- rnorm(n)
    x <- cbind(a = a, a2 = -2 * a + 1, c = c, y = c(0, a[-n] + 3 * c[-n]), noise = rnorm(n))
    s <- bic_scores(x, lag = 1, own_lag = FALSE, max_parents = 2, candidates = 4)
    score_of <- function(node, parents) {
      at <- which(vapply(seq_len(nrow(s$set_scores[["2"]])), function(i) {
        setequal(colnames(x)[Orvanel:::set_parents(s, node, 2, i)], parents)
      }, logical(1)))
      unname(s$set_scores[["2"]][at, node])
    }
    expect_identical(score_of("y", c("a", "a2")), Inf)
    expect_identical(score_of("y", c("a", "c")), -Inf)
    expect_true(is.finite(score_of("y", c("a", "noise"))))
  })
})

test_that("log sums by set size agree with a direct computation", {
  thin_ok({
    x <- sets_fixture()
    s <- forbid(bic_scores(x, lag = 1, max_parents = 3, candidates = 4), cbind(c("D", "B"), c("A", "G")))
    got <- Orvanel:::set_size_log_sums(s)
    lse <- function(v) {
      v <- -v[!is.na(v)] / 2
      m <- max(v)
      m + log(sum(exp(v - m)))
    }
    expected <- t(vapply(seq_len(ncol(x)), function(j) {
      row <- s$parent[j, ]
      row[c(j, s$forbidden[s$forbidden[, 1L] == j, 2L])] <- NA
      c(-s$no_parent[[j]] / 2, lse(row), lse(s$set_scores[["2"]][, j]), lse(s$set_scores[["3"]][, j]))
    }, numeric(4)))
    dimnames(expected) <- list(colnames(x), c("0", "1", "2", "3"))
    expect_equal(got, expected, tolerance = 1e-12)
    # Without sets, sizes 0 and 1 only.
    one <- Orvanel:::set_size_log_sums(bic_scores(x, lag = 1))
    expect_identical(colnames(one), c("0", "1"))
  })
})

test_that("set arguments out of range are refused, naming them", {
  x <- sets_fixture()
  cases <- list(
    list(quote(bic_scores(x, lag = 1, max_parents = 4)), "'max_parents' must be between 1 and 3 \\(got 4\\)"),
    list(quote(bic_scores(x, lag = 1, max_parents = 0)), "'max_parents' must be between 1 and 3 \\(got 0\\)"),
    list(quote(bic_scores(x, lag = 1, max_parents = 3, candidates = 2)),
         "'max_parents' \\(3\\) is above 'candidates' \\(2\\): .* raise 'candidates' or lower 'max_parents'"),
    list(quote(bic_scores(x, lag = 1, candidates = 0)), "'candidates' must be between 1 and .* \\(got 0\\)"),
    list(quote(bic_scores(x[1:5, ], lag = 1, max_parents = 3)),
         "'data' has 5 rows: with lag 1 at least 7 are needed \\(a fit of 5 coefficients on fewer than 6 observations is exact\\)")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
})

test_that("near-exact set fits keep their accuracy", {
  thin_ok({
    # RSS about 1e-12 of Syy for the set {a, c}: its residuals are summed.
    set.seed(13)
    n <- 40
    a <- rnorm(n)
    c <- rnorm(n)
    x <- cbind(a = a, c = c, y = c(0, a[-n] - 2 * c[-n]) + 1e-6 * rnorm(n), noise = rnorm(n))
    for (own_lag in c(FALSE, TRUE)) {
      s <- bic_scores(x, lag = 1, own_lag = own_lag, max_parents = 2, candidates = 3)
      at <- which(vapply(1:3, function(i) setequal(Orvanel:::set_parents(s, "y", 2, i), c(1L, 2L)), logical(1)))
      fixed <- if (own_lag) x[-n, "y"]
      expect_equal(unname(s$set_scores[["2"]][at, "y"]),
                   sets_lm_score(x[-1, "y"], cbind(x[-n, c("a", "c")], fixed)), tolerance = 1e-9,
                   info = own_lag)
    }
  })
})

test_that("set scores pair rows within each series, with covariates at the response rows", {
  thin_ok({
    x <- sets_fixture()
    n <- nrow(x)
    series <- rep(1:2, each = n / 2)
    phase <- cbind(phase = rep(c(0, 1, 1), length.out = n))
    s <- bic_scores(x, lag = 1, series = series, covariates = phase, max_parents = 3, candidates = 3)
    resp <- setdiff(seq_len(n), c(1, n / 2 + 1))
    par <- resp - 1
    for (j in c("D", "F")) for (size in 2:3) for (index in seq_len(choose(3, size))) {
      ids <- Orvanel:::set_parents(s, j, size, index)
      expect_equal(unname(s$set_scores[[size - 1L]][index, j]),
                   sets_lm_score(x[resp, j], cbind(x[par, ids], x[par, j], phase[resp, ])), tolerance = 1e-9,
                   info = paste(j, size, index))
    }
  })
})
