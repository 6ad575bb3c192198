# Score tables from data, against R's own least-squares fits; the table scan,
# forbidden pairs, node names and rebuilding a table from its recipe.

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

scores_fixture <- function() {
  set.seed(11)
  raw <- matrix(rnorm(40 * 6), 40, 6, dimnames = list(NULL, letters[1:6]))
  raw[, 2] <- raw[, 1] + 0.3 * raw[, 2]
  raw[-1, 4] <- 0.9 * raw[-40, 3] + 0.2 * raw[-1, 4]
  raw
}

test_that("scores agree with lm() for both lags, also far from zero", {
  raw <- scores_fixture()
  for (offset in c(0, 1e4)) {
    data <- raw + offset
    for (lag in 0:1) {
      s <- bic_scores(data, lag = lag, own_lag = FALSE, threads = 2)
      ref <- lm_tables(data, lag)
      info <- sprintf("offset %g, lag %d", offset, lag)
      expect_equal(unname(s$no_parent), ref$no_parent, tolerance = 1e-9, info = info)
      expect_equal(unname(s$parent), ref$parent, tolerance = 1e-9, info = info)
      expect_equal(s$n_obs, 40L - lag, info = info)
      expect_equal(dimnames(s$parent), list(child = letters[1:6], parent = letters[1:6]))
      expect_equal(names(s$no_parent), letters[1:6])
      expect_identical(s$data, data)
      expect_identical(s$forbidden, cbind(child = integer(), parent = integer()))
      expect_match(s$fingerprint, "^[0-9a-f]{16}$")
    }
  }
})

test_that("huge and tiny data are scored as accurately as the data themselves", {
  # Beyond about 1e154 the centred sums overflow, below about 1e-154 they
  # underflow; the columns are scaled by powers of two instead. The scores of
  # x * c are those of x plus n log(c^2) (written 2 n log(c), since c^2
  # itself overflows).
  raw <- scores_fixture()
  for (setting in list(c(lag = 0, own = 0), c(lag = 1, own = 0), c(lag = 1, own = 1))) {
    lag <- setting[["lag"]]
    own_lag <- setting[["own"]] == 1
    s <- bic_scores(raw, lag = lag, own_lag = own_lag)
    n <- s$n_obs
    for (c in c(1e200, 1e-200, 3e300, 2^-1000)) {
      info <- sprintf("c = %g, lag %d, own lag %s", c, lag, own_lag)
      sc <- bic_scores(raw * c, lag = lag, own_lag = own_lag)
      shift <- 2 * n * log(c)
      expect_equal(sc$no_parent, s$no_parent + shift, tolerance = 1e-14, info = info)
      expect_equal(sc$parent, s$parent + shift, tolerance = 1e-14, info = info)
    }
  }
  # s itself agrees with lm(), tested above.

  # With lag 1 the first row is read as a parent value only and the last as
  # a response value only: a huge value in one of them leaves the scores of
  # the other rows' role as they are.
  skewed <- raw
  skewed[1, 2] <- 7e223
  skewed[nrow(raw), 3] <- -5e250
  s <- bic_scores(skewed, lag = 1, own_lag = FALSE)
  ref <- lm_tables(skewed, 1)
  expect_equal(unname(s$no_parent[2]), ref$no_parent[2], tolerance = 1e-9)
  expect_equal(unname(s$parent[, 3]), ref$parent[, 3], tolerance = 1e-9)
})

test_that("near-exact fits keep their accuracy; exact fits up to rounding score -Inf", {
  # RSS is 1e-12 of Syy for `near`: the one-pass formula would lose most of
  # its digits, the direct residual sum keeps them. The copies fit exactly but
  # for rounding (RSS about 1e-31 of Syy), a lagged one and a scaled one.
  set.seed(3)
  n <- 37
  a <- rnorm(n)
  data <- cbind(a = a, lagged = c(0.5, 0.3 * a[-n] + 1234.5), scaled = -7.1 * a + 0.3,
                near = 2 * a + 1e-6 * rnorm(n), noise = rnorm(n))
  s0 <- bic_scores(data)
  expect_equal(s0$parent["near", "a"], lm_score(data[, "near"], data[, "a"]), tolerance = 1e-9)
  expect_equal(s0$parent["a", "near"], lm_score(data[, "a"], data[, "near"]), tolerance = 1e-9)
  expect_equal(s0$parent[c("scaled", "a"), c("a", "scaled")],
               matrix(c(-Inf, Inf, Inf, -Inf), 2, dimnames = list(child = c("scaled", "a"),
                                                                  parent = c("a", "scaled"))))
  s1 <- bic_scores(data, lag = 1, own_lag = FALSE)
  # `scaled` is a linear function of `a`, so it fits `lagged` exactly too.
  expect_equal(s1$parent["lagged", c("a", "scaled")], c(a = -Inf, scaled = -Inf))
  expect_equal(sum(s1$parent == -Inf), 2L)
  expect_true(all(is.finite(s1$no_parent)))
})

test_that("columns constant up to rounding are refused as responses and never fitted as parents", {
  # (t + 0.7) - t is 0.7 up to a few units in the last place.
  n <- 37
  t <- seq(0.1, by = 0.37, length.out = n)
  flat <- (t + 0.7) - t
  expect_gt(length(unique(flat)), 1L)
  set.seed(4)
  expect_error(bic_scores(cbind(a = rnorm(n), flat = flat)),
               "'data' column 'flat' is constant up to rounding over the response rows")
  # With lag 1 the parent rows 1..36 are flat, the response rows 2..37 are not.
  s <- bic_scores(cbind(a = rnorm(n), b = rnorm(n), flat = c(flat[-n], 5)), lag = 1, own_lag = FALSE)
  expect_equal(unname(s$parent[, "flat"]), rep(Inf, 3))
  expect_true(all(is.finite(s$parent[c("a", "b"), c("a", "b")][c(2, 3)])))
})

test_that("self, constant parents and exact fits get the documented scores", {
  thin_ok({
  # With lag 1, column c is constant over the parent rows 1..4 but not over the
  # response rows 2..5; column d is an exact linear function of a.
  data <- cbind(a = c(1, 4, 2, 8, 5), b = c(2, 1, 3, 3, 7), c = c(6, 6, 6, 6, 9),
                d = c(NA, 1, 7, 3, 15))
  data[, "d"] <- c(0, 2 * data[1:4, "a"] + 1)
  s <- bic_scores(data, lag = 1, own_lag = FALSE)
  expect_equal(diag(s$parent), c(a = Inf, b = Inf, c = Inf, d = Inf))
  expect_equal(unname(s$parent[, "c"]), rep(Inf, 4))
  expect_equal(s$parent["d", "a"], -Inf)
  expect_true(all(is.finite(s$no_parent)))
  # lag 0 on the same data frame: a data frame works like its matrix.
  s0 <- bic_scores(as.data.frame(data[, c("a", "b")]))
  expect_equal(s0$parent["a", "b"], lm_score(data[, "a"], data[, "b"]), tolerance = 1e-9)
  })
})

test_that("tables are bit-identical for any thread count", {
  # 421 nodes: two full blocks of 192 parents and a ragged third, two
  # response tiles (256 nodes each) the second ragged, and ragged kernel
  # panels (421 = 4 * 105 + 1 = 6 * 70 + 1).
  set.seed(5)
  data <- matrix(rnorm(60 * 421), 60, 421)
  data[-1, seq(2, 421, by = 7)] <- data[-60, seq(1, 420, by = 7)] + 0.1 * data[-1, seq(2, 421, by = 7)]
  # With the own lag the parents' Gram matrix is built in half-blocks first.
  for (setting in list(c(lag = 0, own = 0), c(lag = 1, own = 0), c(lag = 1, own = 1))) {
    lag <- setting[["lag"]]
    own_lag <- setting[["own"]] == 1
    s1 <- bic_scores(data, lag = lag, own_lag = own_lag, threads = 1)
    # 8: more threads than some regions have parts.
    for (threads in c(2, 3, 8)) {
      expect_identical(suppressMessages(bic_scores(data, lag = lag, own_lag = own_lag,
                                                   threads = threads)), s1)
    }
    some <- cbind(c(1, 17, 421, 420, 385), c(2, 200, 5, 421, 384))
    ref <- apply(some, 1, function(p) {
      par <- data[seq_len(60 - lag), p[2]]
      lm_score(data[seq.int(lag + 1, 60), p[1]], if (own_lag) cbind(data[seq_len(60 - lag), p[1]], par) else par)
    })
    expect_equal(s1$parent[some], ref, tolerance = 1e-9, info = paste(setting, collapse = " "))
  }
})

test_that("bad data give errors that name the column or argument", {
  thin_ok({
  good <- cbind(a = c(1, 2, 4, 3), b = c(2, 1, 1, 5))
  with_value <- function(i, j, v) { good[i, j] <- v; good }
  cases <- list(
    list(call = quote(bic_scores(with_value(3, "b", NA))),
         msg = "'data' column 'b' holds missing values \\(1 in all\\): fill them, or use missing = \"interpolate\""),
    list(call = quote(bic_scores(with_value(2, "a", Inf))),
         msg = "column 'a' holds infinite values \\(first: Inf in row 2\\)"),
    list(call = quote(bic_scores(with_value(1, "b", NaN))), msg = "column 'b' holds missing values"),
    list(call = quote(bic_scores(data.frame(a = 1:4, b = letters[1:4]))),
         msg = "'data' column 'b' is not numeric"),
    list(call = quote(bic_scores(letters)), msg = "'data' must be a numeric matrix or data frame"),
    list(call = quote(bic_scores(cbind(a = 1:4, a = 4:1))), msg = "duplicated column name 'a'"),
    list(call = quote(bic_scores(good[, 0])), msg = "'data' has no columns"),
    list(call = quote(bic_scores(good[1:2, ])), msg = "has 2 rows: with lag 0 at least 3"),
    list(call = quote(bic_scores(good[1:3, ], lag = 1, own_lag = FALSE)), msg = "has 3 rows: with lag 1 at least 4"),
    list(call = quote(bic_scores(good[1:3, ], lag = 1)),
         msg = "has 3 rows: with lag 1 at least 5 are needed \\(a fit of 3 coefficients on fewer than 4 observations is exact\\)"),
    list(call = quote(bic_scores(cbind(good, c = 7))),
         msg = "column 'c' is constant over the response rows"),
    list(call = quote(bic_scores(good, lag = 2)), msg = "'lag' must be between 0 and 1 \\(got 2\\)"),
    list(call = quote(bic_scores(good, lag = 0.5)), msg = "'lag' must be a whole number"),
    list(call = quote(bic_scores(good, lag = NA_real_)), msg = "'lag' is missing"),
    list(call = quote(bic_scores(good, threads = 0)), msg = "'threads' must be between 1 and 2147483647 \\(got 0\\)"),
    list(call = quote(bic_scores(good, threads = "2")), msg = "'threads' must be a single number")
  )
  for (case in cases) expect_error(eval(case$call), case$msg, info = deparse(case$call))
  })
})

test_that("the default thread count is half the cores, or the option, limited under R CMD check, one for small layers", {
  old_opt <- options(Orvanel.threads = NULL)
  old_env <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  on.exit({
    options(old_opt)
    if (is.na(old_env)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
      Sys.setenv("_R_CHECK_LIMIT_CORES_" = old_env)
  })
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  cores <- as.integer(parallelly::availableCores())
  half <- max(1L, cores %/% 2L)
  cases <- list(list(option = NULL, limit = "", want = half),
                list(option = 1L, limit = "", want = 1L),
                list(option = cores, limit = "", want = cores),
                list(option = NULL, limit = "false", want = half),
                list(option = cores, limit = "TRUE", want = 2L),
                # parallelly counts 2 cores under the limit: half of them.
                list(option = NULL, limit = "TRUE", want = 1L),
                # Layers too small for threads to pay; the option still rules.
                list(option = NULL, limit = "", nodes = 49L, want = 1L),
                list(option = NULL, limit = "", nodes = 50L, want = half),
                list(option = cores, limit = "", nodes = 10L, want = cores))
  for (case in cases) {
    options(Orvanel.threads = case$option)
    if (nzchar(case$limit)) Sys.setenv("_R_CHECK_LIMIT_CORES_" = case$limit) else
      Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
    expect_identical(default_threads(case$nodes), case$want, info = deparse(case))
  }
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  options(Orvanel.threads = "many")
  expect_error(default_threads(), "'options\\(Orvanel.threads\\)' must be a single number")
  # A count past the cores is lowered to them, with a message, in one place.
  options(Orvanel.threads = NULL)
  expect_message(n <- Orvanel:::check_threads(cores + 5L),
                 sprintf("'threads' is %d but this process may use %d cores", cores + 5L, cores))
  expect_identical(n, cores)
  expect_message(default_threads(), NA)
})

# ---- node names, the scan and forbidden pairs ----

test_that("score tables name their nodes by one rule", {
  np <- c(a = 1, b = 2)
  ps <- matrix(0, 2, 2)
  named <- function(rows = NULL, cols = NULL) {
    m <- ps
    dimnames(m) <- list(rows, cols)
    m
  }
  cases <- list(
    list(s = list(no_parent = np, parent = ps), nodes = c("a", "b")),
    list(s = list(no_parent = unname(np), parent = named(c("x", "y"))), nodes = c("x", "y")),
    list(s = list(no_parent = unname(np), parent = named(NULL, c("x", "y"))), nodes = c("x", "y")),
    list(s = list(no_parent = unname(np), parent = ps), nodes = c("node1", "node2")),
    list(s = list(no_parent = np, parent = named(c("a", "b"), c("a", "b"))), nodes = c("a", "b")),
    list(s = list(no_parent = c(a = 1, a = 2), parent = ps), error = "duplicated node name 'a'"),
    list(s = list(no_parent = c(a = 1, 2), parent = ps), error = "empty node name \\(node 2\\)"),
    list(s = list(no_parent = np, parent = named(c("a", "c"))),
         error = "'s1\\$parent' has row names that do not match the node names \\(element 2 is 'c', the node 'b'\\)"),
    list(s = list(no_parent = unname(np), parent = named(c("a", "b"), c("b", "a"))),
         error = "'s1\\$parent' has column names that do not match")
  )
  for (case in cases) {
    if (is.null(case$error)) {
      expect_identical(Orvanel:::score_nodes(case$s, "s1"), case$nodes)
    } else {
      expect_error(Orvanel:::score_nodes(case$s, "s1"), case$error)
    }
  }
})

# The scan in plain R: the diagonal and listed pairs are forbidden whatever
# their values; the first invalid entry in column-major order; failing that,
# when the nodes' largest usable magnitudes sum past the double range, the
# entry of largest magnitude (the first node, its no-parent score on a tie).
reference_scan <- function(np, ps, forbidden) {
  n <- length(np)
  listed <- matrix(FALSE, n, n)
  listed[forbidden] <- TRUE
  off <- row(ps) != col(ps)
  forbidden_entry <- off & (listed | (!is.na(ps) & ps == Inf))
  invalid_entry <- off & !listed & (is.nan(ps) | is.na(ps) | ps == -Inf)
  usable <- off & !listed & is.finite(ps)
  best <- vapply(seq_len(n), function(j) {
    k <- which(usable[j, ])
    if (length(k)) k[which.min(ps[j, k])] else NA_integer_
  }, integer(1))
  invalid <- c(0L, 0L, 0L)
  if (any(!is.finite(np))) {
    invalid <- c(1L, which(!is.finite(np))[1L], 0L)
  } else if (any(invalid_entry)) {
    invalid <- c(2L, which(invalid_entry, arr.ind = TRUE)[1L, ])
  } else {
    largest <- vapply(seq_len(n), function(j) max(abs(c(np[j], ps[j, usable[j, ]]))), 0)
    if (!is.finite(sum(largest))) {
      j <- which(largest == max(largest))[1L]
      invalid <- if (abs(np[j]) == largest[j]) c(3L, j, 0L) else
        c(4L, j, which(usable[j, ] & abs(ps[j, ]) == largest[j])[1L])
    }
  }
  list(best = best, best_score = ps[cbind(seq_len(n), best)], n_forbidden = as.double(sum(forbidden_entry)),
       invalid = unname(as.integer(invalid)))
}

test_that("the scan agrees with a plain-R reference on forbidden, invalid and tied entries", {
  set.seed(8)
  base <- matrix(round(rnorm(25), 1), 5, 5)
  edit <- function(...) {
    m <- base
    for (e in list(...)) m[e[1], e[2]] <- e[3]
    m
  }
  none <- matrix(integer(), 0, 2)
  cases <- list(
    list(what = "finite table", ps = base, f = none),
    list(what = "Inf entries and a row with none allowed",
         ps = edit(c(1, 2, Inf), c(2, 1, Inf), c(2, 3, Inf), c(2, 4, Inf), c(2, 5, Inf)), f = none),
    list(what = "listed pairs, one of them also Inf, one repeated",
         ps = edit(c(3, 1, Inf)), f = rbind(c(3, 1), c(3, 2), c(3, 2), c(4, 5), c(5, 5))),
    list(what = "NaN, -Inf and NA on the diagonal are ignored",
         ps = edit(c(1, 1, NaN), c(2, 2, -Inf), c(3, 3, NA)), f = none),
    list(what = "first invalid in column-major order",
         ps = edit(c(4, 1, 2), c(5, 2, -Inf), c(2, 3, NaN)), f = none),
    list(what = "listed -Inf and NaN are forbidden, not invalid",
         ps = edit(c(5, 2, -Inf), c(2, 3, NaN)), f = rbind(c(5, 2), c(2, 3))),
    list(what = "ties go to the lowest parent",
         ps = edit(c(1, 3, -5), c(1, 5, -5), c(1, 2, -5)), f = none),
    list(what = "no-parent invalid first", ps = edit(c(2, 3, NaN)), f = none, np = c(0, 0, -Inf, 0, NA)),
    list(what = "usable scores summing past the double range: the largest named",
         ps = edit(c(2, 1, -1e308), c(4, 3, 1.5e308), c(4, 5, -1.5e308)), f = none),
    list(what = "a no-parent score as large as its node's parent scores is named first",
         ps = edit(c(2, 4, -1e308), c(5, 1, 1e308)), f = none, np = c(0, 1e308, 0, 0, 0)),
    list(what = "huge entries forbidden by Inf or a listed pair do not count",
         ps = edit(c(2, 1, -1e308), c(3, 1, -1e308), c(4, 1, Inf)), f = rbind(c(2, 1))),
    list(what = "an invalid entry is named before an overflowing sum",
         ps = edit(c(2, 1, -1e308), c(3, 1, -1e308), c(4, 1, NaN)), f = none)
  )
  for (case in cases) {
    np <- if (is.null(case$np)) rep(0, 5) else case$np
    f <- case$f
    storage.mode(f) <- "integer"
    for (threads in c(1L, 3L)) {
      got <- Orvanel:::scan_table(list(no_parent = np, parent = case$ps, forbidden = f), threads = threads)
      want <- reference_scan(np, case$ps, f)
      expect_identical(got[names(want)], want, info = case$what)
      expect_identical(got$nodes, paste0("node", 1:5))
    }
  }
  # A table of several row blocks.
  n <- 2600
  ps <- matrix(rnorm(n * n), n, n)
  ps[sample(n * n, 5000)] <- Inf
  ps[7, ] <- Inf
  f <- unique(cbind(sample(n, 3000, TRUE), sample(n, 3000, TRUE)))
  got <- Orvanel:::scan_table(list(no_parent = rep(1, n), parent = ps, forbidden = f), threads = 3)
  want <- reference_scan(rep(1, n), ps, f)
  expect_identical(got[names(want)], want)
  # Huge entries in different row blocks: their sum overflows.
  ps[cbind(c(5, 1500, 2500), c(9, 2, 2599))] <- c(-9e307, 9e307, -9e307)
  f <- f[!(f[, 1L] %in% c(5, 1500, 2500)), , drop = FALSE]
  want <- reference_scan(rep(1, n), ps, f)
  expect_identical(want$invalid, c(4L, 5L, 9L))
  for (threads in c(1L, 3L)) {
    got <- Orvanel:::scan_table(list(no_parent = rep(1, n), parent = ps, forbidden = f), threads = threads)
    expect_identical(got[names(want)], want)
  }
})

test_that("scan_scores names the argument and element of an invalid entry", {
  s <- list(no_parent = c(a = 1, b = 2, c = 3),
            parent = matrix(c(Inf, 1, 2, NaN, Inf, 3, 4, 5, Inf), 3, 3))
  expect_error(Orvanel:::scan_scores(s, "scores1"),
               "^'scores1\\$parent\\['a', 'b'\\]' is NaN: parent scores must be finite or Inf \\(forbidden\\)$")
  s$parent[1, 2] <- 0
  s$no_parent[["c"]] <- -Inf
  expect_error(Orvanel:::scan_scores(s, "scores2"),
               "^'scores2\\$no_parent\\['c'\\]' is -Inf: scores without a parent must be finite$")
  s$no_parent[["c"]] <- 0
  expect_identical(Orvanel:::scan_scores(s, "scores1"),
                   list(nodes = c("a", "b", "c"), best = c(2L, 1L, 1L),
                        best_score = c(0, 1, 2), n_forbidden = 0))
  for (bad in list(list(s = list(no_parent = 1:3, parent = matrix(1:9, 3, 3)),
                        msg = "'scores1\\$parent' must be a 3 x 3 double matrix .* not integer 3 x 3 matrix"),
                   list(s = list(no_parent = 1:3, parent = matrix(0, 3, 2)),
                        msg = "'scores1\\$parent' must be a 3 x 3 double matrix"),
                   list(s = list(no_parent = 1:3), msg = "'scores1' must be score tables"),
                   list(s = list(no_parent = 1:3, parent = matrix(0, 3, 3), forbidden = cbind(1, 4)),
                        msg = "'scores1\\$forbidden' must hold whole-number node indices in 1..3"))) {
    expect_error(Orvanel:::scan_scores(bad$s, "scores1"), bad$msg)
  }
})

test_that("forbid() adds validated pairs beside the table and the scan applies them", {
  s <- bic_scores(scores_fixture())
  best <- Orvanel:::scan_scores(s)$best
  f <- forbid(s, data.frame(child = c("b", "d", "d"), parent = c(names(s$no_parent)[best[2]], "e", "d")))
  expect_identical(f$parent, s$parent)
  expect_identical(f$forbidden, cbind(child = c(2L, 4L), parent = c(best[2], 5L)))
  f <- forbid(f, rbind(c(4, 5), c(1, 6)))
  expect_identical(f$forbidden, cbind(child = c(1L, 2L, 4L), parent = c(6L, best[2], 5L)))
  scan <- Orvanel:::scan_scores(f)
  expect_false(scan$best[2] == best[2])
  expect_identical(scan$n_forbidden, 3)
  expect_output(print(f), "3 forbidden parents besides the diagonal")
  for (bad in list(list(pairs = c("a", "b"), msg = "'pairs' must be a two-column matrix or data frame"),
                   list(pairs = cbind("a", "zz"), msg = "'pairs' second column \\(parents\\) names unknown node 'zz'"),
                   list(pairs = cbind(7, 1), msg = "'pairs' first column \\(children\\) holds index 7 in row 1, outside 1..6"),
                   list(pairs = cbind(1.5, 1), msg = "'pairs' first column \\(children\\) must hold node names or whole-number"),
                   list(pairs = cbind(NA, 1), msg = "'pairs' first column \\(children\\) holds a missing value in row 1"))) {
    expect_error(forbid(s, bad$pairs), bad$msg, info = deparse(bad$pairs))
  }
  expect_error(forbid(list(a = 1), cbind(1, 2)), "'scores' must be score tables")
})

test_that("forbidding, scanning, printing and taking a recipe never copy the table", {
  skip_if_not(capabilities("profmem"), "R is built without memory profiling")
  s <- bic_scores(scores_fixture())
  tracemem(s$parent)
  on.exit(untracemem(s$parent))
  copies <- capture.output({
    f <- forbid(s, cbind("a", "b"))
    Orvanel:::scan_scores(f)
    print(f)
    r <- Orvanel:::score_recipe(f)
  })
  expect_false(any(grepl("tracemem", copies)), info = paste(copies, collapse = "\n"))
})

test_that("a recipe rebuilds bit-identical tables; a table edited by hand has none", {
  raw <- scores_fixture()
  s <- forbid(bic_scores(raw, lag = 1, threads = 1), cbind("b", "a"))
  recipe <- Orvanel:::score_recipe(s)
  expect_null(recipe$parent)
  expect_identical(recipe$data, raw)
  rebuilt <- Orvanel:::rebuild_scores(recipe, threads = 3)
  expect_identical(rebuilt, s)

  edited <- s
  edited$parent["c", "a"] <- edited$parent["c", "a"] * (1 + 1e-15)
  expect_false(identical(edited$parent, s$parent))
  expect_null(Orvanel:::score_recipe(edited))
  flipped <- s
  flipped$parent[1, 2] <- -flipped$parent[1, 2]
  expect_null(Orvanel:::score_recipe(flipped))
  expect_null(Orvanel:::score_recipe(list(no_parent = s$no_parent, parent = s$parent)))

  # Every part besides the table counts too: an edited no_parent or data
  # cannot be rebuilt either, and travels whole.
  edited_np <- s
  edited_np$no_parent[1] <- edited_np$no_parent[1] + 1
  expect_null(Orvanel:::score_recipe(edited_np))
  edited_data <- s
  edited_data$data[1, 1] <- edited_data$data[1, 1] + 1
  expect_null(Orvanel:::score_recipe(edited_data))

  other <- recipe
  other$data[1, 1] <- other$data[1, 1] + 1
  expect_error(Orvanel:::rebuild_scores(other), "'recipe' gives different tables here")
  expect_error(Orvanel:::rebuild_scores(s), "'recipe' must come from score_recipe\\(\\)")
})
