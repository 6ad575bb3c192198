# Time courses in: several series (replicates), a time column, metadata
# columns and missing values going into bic_scores().

# The score of y regressed on an intercept and the columns of `x` (a vector,
# a matrix or NULL).
lm_bic <- function(y, x = NULL) {
  fit <- if (is.null(x)) lm(y ~ 1) else lm(y ~ x)
  n <- length(y)
  n * log(sum(residuals(fit)^2) / n) + length(coef(fit)) * log(n)
}

# Three replicates of uneven length (8, 7 and 6 time points at uneven
# times) of four genes, B following A with a lag; returned in time order.
replicate_fixture <- function() {
  set.seed(21)
  times <- list(c(0, 1, 2, 4, 6, 8, 12, 24), c(0, 1, 2, 4, 6, 8, 12), c(0, 2, 4, 6, 8, 12))
  parts <- lapply(seq_along(times), function(r) {
    n <- length(times[[r]])
    a <- cumsum(rnorm(n)) + 3 * r
    data.frame(Replicate = paste0("R", r), Time = times[[r]], A = a,
               B = c(rnorm(1), 0.8 * a[-n]) + rnorm(n, sd = 0.3), C = rnorm(n), D = rnorm(n) + r)
  })
  do.call(rbind, parts)
}

# The reference tables from lm() on the pairs of rows within each series;
# with own_lag the node's own parent rows, and the covariate columns of
# `frame` at the response rows, join every model.
lm_pair_tables <- function(frame, nodes, lag, own_lag = FALSE, covariates = NULL) {
  pieces <- split(frame[c(nodes, covariates)], factor(frame$Replicate, unique(frame$Replicate)))
  resp <- do.call(rbind, lapply(pieces, function(p) p[seq.int(lag + 1L, nrow(p)), , drop = FALSE]))
  par <- do.call(rbind, lapply(pieces, function(p) p[seq_len(nrow(p) - lag), , drop = FALSE]))
  fixed <- function(j) {
    cbind(if (own_lag) par[[j]], if (length(covariates)) as.matrix(resp[covariates]))
  }
  parent <- outer(nodes, nodes, Vectorize(function(j, k) {
    if (j == k) Inf else lm_bic(resp[[j]], cbind(fixed(j), par[[k]]))
  }))
  dimnames(parent) <- list(child = nodes, parent = nodes)
  list(no_parent = vapply(stats::setNames(nodes, nodes), function(j) lm_bic(resp[[j]], fixed(j)), numeric(1)),
       parent = parent, n_obs = nrow(resp))
}

test_that("lag 1 pairs rows within each series only, however the series are given", {
  thin_ok({
  df <- replicate_fixture()
  nodes <- c("A", "B", "C", "D")
  set.seed(3)
  shuffled <- df[sample(nrow(df)), ]
  by_replicate <- split(shuffled[c("Time", nodes)], factor(shuffled$Replicate, c("R1", "R2", "R3")))
  inputs <- list(
    columns = quote(bic_scores(shuffled, lag = 1, series = "Replicate", time = "Time",
                               own_lag = own_lag)),
    list_of_series = quote(bic_scores(by_replicate, lag = 1, time = "Time", own_lag = own_lag)),
    vectors = quote(bic_scores(as.matrix(df[nodes]), lag = 1, series = df$Replicate,
                               own_lag = own_lag)),
    vectors_shuffled = quote(bic_scores(as.matrix(shuffled[nodes]), lag = 1, own_lag = own_lag,
                                        series = shuffled$Replicate, time = shuffled$Time)))
  # Without and with each node's own lag in its models (the default at lag 1).
  for (own_lag in c(FALSE, TRUE)) {
    ref <- lm_pair_tables(df, nodes, lag = 1, own_lag = own_lag)
    first <- NULL
    for (name in names(inputs)) {
      s <- eval(inputs[[name]])
      info <- paste(name, "own_lag", own_lag)
      expect_equal(s$parent, ref$parent, tolerance = 1e-9, info = info)
      expect_equal(s$no_parent, ref$no_parent, tolerance = 1e-9, info = info)
      expect_identical(s$n_obs, 18L, info = info)
      expect_identical(s$series, data.frame(series = c("R1", "R2", "R3"), rows = c(8L, 7L, 6L)),
                       info = info)
      if (is.null(first)) first <- s else expect_identical(s$parent, first$parent, info = info)
    }
  }
  # Stacked as one series, the last row of one replicate would be the parent
  # of the first row of the next.
  ref <- lm_pair_tables(df, nodes, lag = 1)
  stacked <- bic_scores(as.matrix(df[nodes]), lag = 1, own_lag = FALSE)
  expect_gt(abs(stacked$parent["B", "A"] - ref$parent["B", "A"]), 0.1)

  # With lag 0 every row is an observation, in whichever series.
  s0 <- bic_scores(shuffled, lag = 0, series = "Replicate", time = "Time")
  expect_equal(s0$parent, lm_pair_tables(df, nodes, lag = 0)$parent, tolerance = 1e-9)
  expect_identical(s0$n_obs, 21L)
  })
})

test_that("one series with or without series and time gives today's tables bit for bit", {
  thin_ok({
  df <- replicate_fixture()
  one <- df[df$Replicate == "R1", ]
  for (own_lag in c(FALSE, TRUE)) {
    plain <- bic_scores(as.matrix(one[c("A", "B", "C", "D")]), lag = 1, own_lag = own_lag, threads = 1)
    for (s in list(bic_scores(one[rev(seq_len(nrow(one))), ], lag = 1, series = "Replicate",
                              time = "Time", own_lag = own_lag, threads = 2),
                   bic_scores(list(R1 = one[c("A", "B", "C", "D")]), lag = 1, own_lag = own_lag,
                              threads = 3))) {
      expect_identical(s$parent, plain$parent)
      expect_identical(s$no_parent, plain$no_parent)
      expect_identical(s$fingerprint, plain$fingerprint)
    }
    # The native builder given the paired rows explicitly, as several series
    # are passed, scores one series exactly as from its lag.
    x <- plain$data
    explicit <- .Call(Orvanel:::C_score_tables, x[-1, ], 0L, colnames(x), 2L, x[-nrow(x), ], NULL,
                      own_lag)
    expect_identical(explicit[c("no_parent", "parent", "fingerprint")],
                     list(no_parent = plain$no_parent, parent = plain$parent,
                          fingerprint = plain$fingerprint))
  }
  })
})

test_that("missing values are interpolated in time within each series, as approx(rule = 2)", {
  thin_ok({
  df <- replicate_fixture()
  # Rows 1..8 are R1, 9..15 R2, 16..21 R3: holes at both ends of R3, at the
  # start of R1, at the end of R2 and inside.
  df$C[c(1, 5, 16, 21)] <- NA
  df$D[c(10, 15)] <- NA
  set.seed(5)
  shuffled <- df[sample(nrow(df)), ]
  s <- bic_scores(shuffled, lag = 1, series = "Replicate", time = "Time", missing = "interpolate")
  expected <- as.matrix(df[c("A", "B", "C", "D")])
  for (r in unique(df$Replicate)) {
    rows <- which(df$Replicate == r)
    for (j in c("C", "D")) {
      ok <- !is.na(df[rows, j])
      expected[rows[!ok], j] <- stats::approx(df$Time[rows][ok], df[rows, j][ok],
                                              xout = df$Time[rows][!ok], rule = 2)$y
    }
  }
  dimnames(expected) <- list(NULL, c("A", "B", "C", "D"))
  expect_identical(s$data, expected)
  expect_identical(s$filled, 6L)
  expect_identical(s$time, df$Time)
  expect_output(print(s), "18 observations \\(lag 1, 3 series\\)\n  6 missing values filled by interpolation")
  expect_equal(s$parent, lm_pair_tables(cbind(df["Replicate"], as.data.frame(expected)),
                                        c("A", "B", "C", "D"), 1, own_lag = TRUE)$parent,
               tolerance = 1e-9)
  # Without a time column the rows are equally spaced, in the order given.
  x <- cbind(a = c(1, NA, 5, 4, NA, NA), b = c(2, 1, 4, 3, 5, 6))
  got <- bic_scores(x, missing = "interpolate")$data[, "a"]
  expect_identical(got, c(1, 3, 5, 4, 4, 4))
  })
})

test_that("the rebuilt tables of a replicated, interpolated layer are identical", {
  thin_ok({
  df <- replicate_fixture()
  df$C[c(3, 12)] <- NA
  s <- forbid(bic_scores(df, lag = 1, series = "Replicate", time = "Time", missing = "interpolate",
                         threads = 1), cbind("A", "B"))
  recipe <- Orvanel:::score_recipe(s)
  expect_identical(Orvanel:::rebuild_scores(recipe, threads = 2), s)
  })
})

test_that("workers in other processes rebuild replicated, interpolated tables bit for bit", {
  thin_ok({
  skip_on_cran()
  df <- replicate_fixture()
  df$C[c(3, 12)] <- NA
  s1 <- bic_scores(df, lag = 1, series = "Replicate", time = "Time", missing = "interpolate")
  s2 <- bic_scores(df[df$Time > 0, c("Replicate", "A", "D")], lag = 1, series = "Replicate")
  links <- make_links(data.frame(c("A", "B", "D"), c("A", "A", "D")), s1, s2)
  run <- function() {
    set.seed(4)
    fit <- suppressWarnings(sample_networks(s1, s2, links, n_iter = 200, chains = 2, quiet = TRUE))
    fit[setdiff(names(fit), "inputs")]
  }
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan("sequential")
  here <- run()
  future::plan("multisession", workers = 2)
  expect_no_message(elsewhere <- run())
  expect_identical(elsewhere, here)
  expect_identical(here$settings$n_obs, 15L)
  })
})

test_that("refused inputs name what is wrong and how to go on", {
  thin_ok({
  df <- replicate_fixture()
  with_na <- function(col, rows) { df[rows, col] <- NA; df }
  fit <- function(data, ...) bic_scores(data, lag = 1, series = "Replicate", time = "Time", ...)
  cases <- list(
    list(quote(fit(cbind(df, Condition = "ctrl", Gene = "x"))),
         "'data' columns 'Condition', 'Gene' are not numeric: drop them, or give one as 'series' \\(which time course a row belongs to\\) or 'time'"),
    list(quote(fit(with_na("C", 3))),
         "'data' column 'C' holds missing values \\(1 in all\\): fill them, or use missing = \"interpolate\" to interpolate them within each series"),
    list(quote(fit(with_na("C", c(1:7, 9:13)), missing = "interpolate")),
         "'data' column 'C' is observed in fewer than half of the rows \\(C: 9 of 21\\): too few to interpolate; drop it"),
    list(quote(fit(with_na("D", 16:20), missing = "interpolate")),
         "'data' column 'D' is observed in fewer than two rows of series 'R3' \\(1 of 6\\): it cannot be interpolated there; drop the column or the series"),
    list(quote(fit(df[df$Time == 0, ])),
         "'data' gives 0 observations \\(rows paired within each of 3 series with lag 1\\): at least 4 are needed"),
    list(quote(fit(transform(df, Time = replace(Time, 2, 0)))),
         "'time' has the time 0 twice in series 'R1'"),
    list(quote(fit(transform(df, Time = replace(Time, 4, NA)))), "'time' is missing or not finite in row 4"),
    list(quote(fit(transform(df, Time = as.character(Time)))), "'time' must be numeric"),
    list(quote(fit(transform(df, Replicate = replace(Replicate, 3, NA)))), "'series' is missing \\(NA\\) in row 3"),
    list(quote(bic_scores(df, series = "Rep")), "'series' names no column of 'data' \\('Rep'\\)"),
    list(quote(bic_scores(df[3:6], series = 1:3)), "'series' must be a column name of 'data' or a vector with one value per row \\(21\\)"),
    list(quote(bic_scores(df, series = "Time", time = "Time")), "'time' names the same column as 'series'"),
    list(quote(bic_scores(list(a = df[3:6], b = df[3:5]), series = "x")), "'series' must be NULL when 'data' is a list"),
    list(quote(bic_scores(list(a = df[3:6], b = df[3:5]))),
         "'data\\[\\['b'\\]\\]' has other columns than data\\[\\['a'\\]\\] .*: 'D'"),
    list(quote(bic_scores(df[3:6], missing = "zero")), "'missing' must be \"fail\" or \"interpolate\"")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))

  expect_warning(s <- bic_scores(df[-1], lag = 1, series = df$Replicate),
                 "'data' column 'Time' is named like sample metadata, yet scored as a node: give it as 'series' or 'time'")
  expect_true("Time" %in% names(s$no_parent))
  expect_warning(bic_scores(transform(df[3:6], Sample_ID = 1:21, batch = rep(1:3, 7)), series = df$Replicate),
                 "columns 'Sample_ID', 'batch' are named")
  expect_no_warning(bic_scores(transform(df[3:6], TIMELESS = rnorm(21), IDH1 = rnorm(21))))

  # A series too short for the lag is left out, with its name.
  short <- rbind(df, transform(df[1, ], Replicate = "R4"))
  expect_warning(s <- fit(short), "series 'R4': with lag 1 a series needs at least 2 rows to give a pair; it is left out")
  expect_identical(s$parent, fit(df)$parent)
  })
})

test_that("defaults: 10,000 iterations, and layers of different lengths need no n_obs", {
  thin_ok({
  sim <- simulate_layers(n1 = 5, n2 = 4, n_obs = 30, seed = 4)
  s1 <- bic_scores(sim$data1, lag = 1)
  s2 <- bic_scores(sim$data2[-(1:3), ], lag = 1)
  set.seed(1)
  fit <- suppressWarnings(sample_networks(s1, s2, make_links(sim$links, s1, s2), quiet = TRUE, chains = 1))
  expect_identical(fit$settings[c("n_iter", "burn_in", "n_obs")],
                   list(n_iter = 10000L, burn_in = 5000L, n_obs = 26L))
  })
})
