# Columns in every model of a node: its own lag and covariates, against lm()
# fits of the same models; the inputs they are refused for; their record in
# the score object.

fixed_bic <- function(y, x) {
  fit <- if (NCOL(x) == 0L) lm(y ~ 1) else lm(y ~ x)
  n <- length(y)
  n * log(sum(residuals(fit)^2) / n) + length(coef(fit)) * log(n)
}

# Two replicates of 12 and 10 time points of five genes (B follows A, C
# follows its own past) and two covariates: a treatment phase and a dose.
fixed_fixture <- function() {
  set.seed(31)
  parts <- lapply(1:2, function(r) {
    n <- c(12, 10)[r]
    a <- rnorm(n)
    c <- as.numeric(stats::filter(rnorm(n), 0.7, method = "recursive"))
    data.frame(Replicate = r, Time = seq_len(n), A = a, B = c(0, 0.9 * a[-n]) + rnorm(n, sd = 0.3),
               C = c, D = rnorm(n), E = rnorm(n) + r,
               phase = rep(0:1, length.out = n), dose = round(runif(n, 0, 3), 1))
  })
  do.call(rbind, parts)
}

# The scores of every node from lm() over the lag pairs within each series,
# with each node's own lag (own_lag) and the covariates at the response rows.
fixed_reference <- function(df, nodes, own_lag, covariates, lag = 1) {
  pieces <- split(df, df$Replicate)
  resp <- do.call(rbind, lapply(pieces, function(p) p[seq.int(lag + 1, nrow(p)), ]))
  par <- do.call(rbind, lapply(pieces, function(p) p[seq_len(nrow(p) - lag), ]))
  fixed <- function(j) cbind(if (own_lag) par[[j]], as.matrix(resp[covariates]))
  parent <- outer(nodes, nodes, Vectorize(function(j, k) {
    if (j == k) Inf else fixed_bic(resp[[j]], cbind(fixed(j), par[[k]]))
  }))
  dimnames(parent) <- list(child = nodes, parent = nodes)
  list(no_parent = vapply(nodes, function(j) fixed_bic(resp[[j]], fixed(j)), numeric(1)), parent = parent)
}

test_that("own lag and covariates join every model, as lm() fits them", {
  thin_ok({
  df <- fixed_fixture()
  nodes <- c("A", "B", "C", "D", "E")
  cases <- list(
    list(lag = 1, own_lag = TRUE, covariates = character(), n_fixed = 2L),
    list(lag = 1, own_lag = FALSE, covariates = "dose", n_fixed = 2L),
    list(lag = 1, own_lag = FALSE, covariates = c("phase", "dose"), n_fixed = 3L),
    list(lag = 1, own_lag = TRUE, covariates = c("phase", "dose"), n_fixed = 4L),
    list(lag = 0, own_lag = FALSE, covariates = c("phase", "dose"), n_fixed = 3L)
  )
  for (case in cases) {
    info <- sprintf("lag %d, own_lag %s, covariates %s", case$lag, case$own_lag,
                    paste(case$covariates, collapse = "+"))
    covs <- if (length(case$covariates)) case$covariates
    d <- df[c("Replicate", "Time", nodes, case$covariates)]
    s <- bic_scores(d, lag = case$lag, series = "Replicate", time = "Time", own_lag = case$own_lag,
                    covariates = covs)
    ref <- fixed_reference(df, nodes, case$own_lag, case$covariates, case$lag)
    expect_equal(s$parent, ref$parent, tolerance = 1e-9, info = info)
    expect_equal(s$no_parent, ref$no_parent, tolerance = 1e-9, info = info)
    expect_identical(colnames(s$data), nodes, info = info)
    expect_identical(s$n_fixed, case$n_fixed, info = info)
    expect_identical(s$own_lag, case$own_lag, info = info)
    expect_identical(colnames(s$covariates), covs, info = info)
    expect_identical(Orvanel:::rebuild_scores(Orvanel:::score_recipe(s)), s, info = info)
  }
  # Covariates given as values, in the rows' order as given (shuffled here),
  # and for a list of series as one matrix of stacked rows or one per series.
  set.seed(2)
  shuffled <- df[sample(nrow(df)), ]
  by_name <- bic_scores(df[c("Replicate", "Time", nodes, "phase", "dose")], lag = 1, series = "Replicate",
                        time = "Time", covariates = c("phase", "dose"))
  as_values <- bic_scores(shuffled[c("Replicate", "Time", nodes)], lag = 1, series = "Replicate",
                          time = "Time", covariates = shuffled[c("phase", "dose")])
  series <- split(df[c(nodes, "phase", "dose")], df$Replicate)
  as_list <- bic_scores(lapply(series, `[`, nodes), lag = 1, covariates = lapply(series, `[`, c("phase", "dose")))
  in_list <- bic_scores(series, lag = 1, covariates = c("phase", "dose"))
  for (s in list(as_values, as_list, in_list)) {
    expect_equal(s$parent, by_name$parent, tolerance = 1e-12)
    expect_identical(s$covariates, by_name$covariates)
  }
  expect_output(print(by_name), "every model holds the intercept, the node's own lag, covariates 'phase', 'dose': 4 fixed coefficients")
  })
})

test_that("without own lag and covariates the tables are the plain ones, bit for bit", {
  thin_ok({
  df <- fixed_fixture()
  x <- as.matrix(df[df$Replicate == 1, c("A", "B", "C", "D", "E")])
  s <- bic_scores(x, lag = 1, own_lag = FALSE)
  plain <- .Call(Orvanel:::C_score_tables, x, 1L, colnames(x), 1L, NULL, NULL, FALSE)
  expect_identical(s$parent, plain$parent)
  expect_identical(s$no_parent, plain$no_parent)
  expect_identical(s$fingerprint, plain$fingerprint)
  expect_identical(s$n_fixed, 1L)
  expect_null(s$covariates)
  # Its inputs' hash is that of objects made before the fixed columns existed.
  expect_identical(s$inputs_fingerprint, Orvanel:::inputs_fingerprint(s$data, s$no_parent, 1L, nrow(x)))
  expect_false(identical(bic_scores(x, lag = 1)$inputs_fingerprint, s$inputs_fingerprint))
  })
})

test_that("fixed columns that cannot be fitted are refused by name", {
  thin_ok({
  df <- fixed_fixture()
  base <- df[c("Replicate", "Time", "A", "B", "C")]
  fit <- function(data = base, ...) bic_scores(data, lag = 1, series = "Replicate", time = "Time", ...)
  na_dose <- replace(df$dose, 4, NA)
  steady <- transform(base, C = rep(c(5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6), length.out = nrow(base)))
  steady$C[base$Replicate == 2] <- c(rep(5, 9), 8)
  cases <- list(
    list(quote(bic_scores(base[3:5], own_lag = TRUE)), "'own_lag' is TRUE with lag = 0"),
    list(quote(fit(own_lag = NA)), "'own_lag' must be TRUE or FALSE"),
    list(quote(fit(covariates = "doze")), "'covariates' names no column of 'data' \\('doze'\\)"),
    list(quote(fit(covariates = cbind(dose = na_dose))),
         "'covariates' covariate 'dose' has missing or infinite values"),
    list(quote(fit(covariates = df$dose[-1])),
         "'covariates' must be column names of 'data' or a numeric matrix or data frame"),
    list(quote(fit(covariates = cbind(dose = df$dose[-1]))),
         "'covariates' has 21 rows; expected 22 \\(one per row of 'data'\\)"),
    list(quote(fit(covariates = data.frame(group = letters[df$Replicate]))),
         "'covariates' covariate 'group' is not numeric"),
    list(quote(fit(covariates = cbind(one = rep(2, 22)))),
         "'covariates' covariate 'one' is constant over the response rows"),
    list(quote(fit(covariates = cbind(dose = df$dose, twice = 2 * df$dose - 1))),
         "'covariates' covariate 'twice' is collinear with the intercept and the other covariates over the response rows \\('dose', 'twice'\\)"),
    list(quote(fit(cbind(base, ramp = df$Time), covariates = cbind(time = df$Time))),
         "'own_lag' cannot be used for node 'ramp': its own lag .* is a linear function of the covariates \\('time'\\)"),
    list(quote(fit(steady)), "'own_lag' cannot be used for node 'C': its own lag .* is constant"),
    list(quote(fit(cbind(base, echo = df$dose), covariates = cbind(dose = df$dose))),
         "'data' column 'echo' is fitted exactly by the columns in every model \\(intercept, covariates, own lag\\)"),
    list(quote(bic_scores(list(base[1:12, 3:5], base[13:22, 3:5]), lag = 1, covariates = list(df[1:12, "dose", drop = FALSE]))),
         "'covariates' is a list of 1 elements for 2 series"),
    list(quote(bic_scores(list(base[1:12, 3:5], base[13:22, 3:5]), lag = 1,
                          covariates = list(df[1:12, "dose", drop = FALSE], df[1:9, "dose", drop = FALSE]))),
         "'covariates\\[\\[2\\]\\]' has 9 rows; expected 10")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
  })
})

test_that("method = \"red\" refuses scores with the own lag or covariates", {
  thin_ok({
  sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 40, seed = 3)
  links <- make_links(sim$links, bic_scores(sim$data1), bic_scores(sim$data2))
  plain2 <- bic_scores(sim$data2, lag = 1, own_lag = FALSE)
  expect_error(sample_networks(bic_scores(sim$data1, lag = 1), plain2, links, n_iter = 20, method = "red",
                               quiet = TRUE),
               "'scores1' holds scores with the node's own lag or covariates: method = \"red\" assumes scores without the node's own lag or covariates; use method = \"gibbs\" or bic_scores\\(own_lag = FALSE\\)")
  fit <- suppressWarnings(sample_networks(bic_scores(sim$data1, lag = 1, own_lag = FALSE), plain2, links,
                                          n_iter = 20, method = "red", quiet = TRUE))
  expect_s3_class(fit, "orvanel_sample")
  })
})

test_that("thin data are warned about with both numbers and the rule", {
  # 3 time points in 4 replicates: 8 lag pairs for models of 3 coefficients.
  set.seed(8)
  thin <- data.frame(Replicate = rep(1:4, each = 3), Time = rep(1:3, 4), matrix(rnorm(12 * 49), 12))
  expect_warning(bic_scores(thin, lag = 1, series = "Replicate", time = "Time"),
                 "8 observations \\(lag pairs\\) for models of up to 3 coefficients, fewer than 10 per coefficient \\(the rule in \\?bic_scores, \"Thin data\"\\)")
  # 30 pairs are enough for 3 coefficients, not for 4.
  x <- matrix(rnorm(31 * 3), 31)
  expect_no_warning(bic_scores(x, lag = 1))
  expect_warning(bic_scores(x, lag = 1, covariates = cbind(dose = rnorm(31))), "30 observations .* up to 4 coefficients")
})

test_that("near-exact fits beside the own lag keep their accuracy", {
  # RSS about 1e-12 of Syy: the one-pass formulas cancel, the residuals are
  # summed instead, for the model without a parent and with one.
  set.seed(12)
  n <- 41
  a <- rnorm(n)
  self_only <- with_parent <- rep(1, n)
  for (t in 2:n) {
    self_only[t] <- 1.05 * self_only[t - 1] + 1e-6 * rnorm(1)
    with_parent[t] <- 0.6 * with_parent[t - 1] + 2 * a[t - 1] + 1e-6 * rnorm(1)
  }
  x <- cbind(a = a, self_only = self_only, with_parent = with_parent, noise = rnorm(n))
  s <- bic_scores(x, lag = 1)
  resp <- 2:n
  par <- 1:(n - 1)
  expect_equal(unname(s$no_parent["self_only"]), fixed_bic(x[resp, "self_only"], x[par, "self_only"]),
               tolerance = 1e-9)
  expect_equal(s$parent["with_parent", "a"],
               fixed_bic(x[resp, "with_parent"], cbind(x[par, "with_parent"], x[par, "a"])), tolerance = 1e-9)
  expect_equal(s$parent["with_parent", "noise"],
               fixed_bic(x[resp, "with_parent"], cbind(x[par, "with_parent"], x[par, "noise"])), tolerance = 1e-9)
})
