# Score tables from data, against R's own least-squares fits.

lm_score <- function(y, x = NULL) {
  fit <- if (is.null(x)) lm(y ~ 1) else lm(y ~ x)
  n <- length(y)
  n * log(sum(residuals(fit)^2) / n) + length(coef(fit)) * log(n)
}

lm_tables <- function(data, lag) {
  t_rows <- nrow(data)
  resp <- data[seq.int(lag + 1L, t_rows), , drop = FALSE]
  par <- data[seq_len(t_rows - lag), , drop = FALSE]
  n <- ncol(data)
  parent <- matrix(Inf, n, n)
  for (j in seq_len(n)) for (k in seq_len(n)[-j]) parent[j, k] <- lm_score(resp[, j], par[, k])
  list(no_parent = unname(apply(resp, 2, lm_score)), parent = parent)
}

test_that("scores agree with lm() for both lags, also far from zero", {
  set.seed(11)
  raw <- matrix(rnorm(40 * 6), 40, 6)
  raw[, 2] <- raw[, 1] + 0.3 * raw[, 2]
  raw[-1, 4] <- 0.9 * raw[-40, 3] + 0.2 * raw[-1, 4]
  for (offset in c(0, 1e4)) {
    data <- raw + offset
    colnames(data) <- letters[1:6]
    for (lag in 0:1) {
      s <- bic_scores(data, lag = lag)
      ref <- lm_tables(data, lag)
      info <- sprintf("offset %g, lag %d", offset, lag)
      expect_equal(unname(s$no_parent), ref$no_parent, tolerance = 1e-9, info = info)
      expect_equal(unname(s$parent), ref$parent, tolerance = 1e-9, info = info)
      expect_equal(s$n_obs, 40L - lag, info = info)
      expect_equal(dimnames(s$parent), list(child = letters[1:6], parent = letters[1:6]))
      expect_equal(names(s$no_parent), letters[1:6])
    }
  }
})

test_that("near-exact fits keep their accuracy", {
  # RSS is 1e-8 of Syy: the one-pass formula would lose half its digits.
  set.seed(2)
  x <- rnorm(50)
  data <- cbind(x = x, y = 3 * x + 1e-4 * rnorm(50))
  s <- bic_scores(data)
  expect_equal(s$parent["y", "x"], lm_score(data[, "y"], data[, "x"]), tolerance = 1e-9)
})

test_that("self, constant parents and exact fits get the documented scores", {
  # With lag 1, column c is constant over the parent rows 1..4 but not over the
  # response rows 2..5; column d is an exact linear function of a.
  data <- cbind(a = c(1, 4, 2, 8, 5), b = c(2, 1, 3, 3, 7), c = c(6, 6, 6, 6, 9),
                d = c(NA, 1, 7, 3, 15))
  data[, "d"] <- c(0, 2 * data[1:4, "a"] + 1)
  s <- bic_scores(data, lag = 1)
  expect_equal(diag(s$parent), c(a = Inf, b = Inf, c = Inf, d = Inf))
  expect_equal(unname(s$parent[, "c"]), rep(Inf, 4))
  expect_equal(s$parent["d", "a"], -Inf)
  expect_true(all(is.finite(s$no_parent)))
  # lag 0 on the same data frame: a data frame works like its matrix.
  s0 <- bic_scores(as.data.frame(data[, c("a", "b")]))
  expect_equal(s0$parent["a", "b"], lm_score(data[, "a"], data[, "b"]), tolerance = 1e-9)
})

test_that("a large table is built in one native pass", {
  set.seed(5)
  data <- matrix(rnorm(100 * 300), 100, 300)
  s <- bic_scores(data)
  expect_equal(dim(s$parent), c(300L, 300L))
  expect_equal(colnames(s$parent)[1:2], c("node1", "node2"))
  some <- cbind(c(1, 17, 300), c(2, 200, 5))
  ref <- apply(some, 1, function(p) lm_score(data[, p[1]], data[, p[2]]))
  expect_equal(s$parent[some], ref, tolerance = 1e-9)
})

test_that("bad data give errors that name the column or argument", {
  good <- cbind(a = c(1, 2, 4, 3), b = c(2, 1, 1, 5))
  with_value <- function(i, j, v) { good[i, j] <- v; good }
  cases <- list(
    list(call = quote(bic_scores(with_value(3, "b", NA))),
         msg = "'data' column 'b' holds non-finite values \\(first: NA in row 3\\)"),
    list(call = quote(bic_scores(with_value(2, "a", Inf))),
         msg = "column 'a' holds non-finite values \\(first: Inf in row 2\\)"),
    list(call = quote(bic_scores(with_value(1, "b", NaN))), msg = "column 'b' holds non-finite"),
    list(call = quote(bic_scores(data.frame(a = 1:4, b = letters[1:4]))),
         msg = "'data' column 'b' is not numeric"),
    list(call = quote(bic_scores(letters)), msg = "'data' must be a numeric matrix or data frame"),
    list(call = quote(bic_scores(cbind(a = 1:4, a = 4:1))), msg = "duplicated column name 'a'"),
    list(call = quote(bic_scores(good[, 0])), msg = "'data' has no columns"),
    list(call = quote(bic_scores(good[1:2, ])), msg = "has 2 rows: with lag 0 at least 3"),
    list(call = quote(bic_scores(good[1:3, ], lag = 1)), msg = "has 3 rows: with lag 1 at least 4"),
    list(call = quote(bic_scores(cbind(good, c = 7))),
         msg = "column 'c' is constant over the response rows"),
    list(call = quote(bic_scores(good, lag = 2)), msg = "'lag' must be between 0 and 1 \\(got 2\\)"),
    list(call = quote(bic_scores(good, lag = 0.5)), msg = "'lag' must be a whole number"),
    list(call = quote(bic_scores(good, lag = NA_real_)), msg = "'lag' is missing")
  )
  for (case in cases) expect_error(eval(case$call), case$msg, info = deparse(case$call))
})
