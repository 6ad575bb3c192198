# A small C package (client/) with LinkingTo: Orvanel calls the native API
# through the wrappers of <Orvanel.h>. The first test builds and installs it
# into a temporary library and loads it; the others use it; the end of this
# file unloads it and removes the library.

client <- new.env()
# The client's name is kept in a variable: R CMD check would otherwise look a
# package of that name up in the repositories as an undeclared dependency.
client$pkg <- "OrvanelClient"

# Sets environment variables; returns their old values (NA: unset).
set_env <- function(vars) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  do.call(Sys.setenv, as.list(vars))
  old
}

restore_env <- function(old) {
  unset <- is.na(old)
  if (any(unset)) Sys.unsetenv(names(old)[unset])
  if (any(!unset)) do.call(Sys.setenv, as.list(old[!unset]))
}

install_client <- function(lib) {
  src <- tempfile("orvanel-client-src")
  dir.create(src)
  on.exit(unlink(src, recursive = TRUE), add = TRUE)
  file.copy(test_path("client"), src, recursive = TRUE)
  dir.create(lib)
  # The child R finds Orvanel (for LinkingTo and Imports) where this session
  # does; R_TESTS would point it at a start-up file of R CMD check's own.
  old <- set_env(c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
                   R_TESTS = ""))
  on.exit(restore_env(old), add = TRUE)
  suppressWarnings(system2(file.path(R.home("bin"), "R"),
                           c("CMD", "INSTALL", "--no-docs", "--no-multiarch", "-l",
                             shQuote(lib), shQuote(file.path(src, "client"))),
                           stdout = TRUE, stderr = TRUE))
}

client_fun <- function(name) {
  skip_if_not(isTRUE(client$loaded), "the client package was not built")
  getExportedValue(client$pkg, name)
}

test_that("a C package builds against <Orvanel.h>, which gives no warnings", {
  skip_on_cran()
  client$lib <- tempfile("orvanel-client-lib")
  log <- install_client(client$lib)
  expect_null(attr(log, "status"), info = paste(log, collapse = "\n"))
  expect_false(any(grepl("Orvanel(_api)?\\.h.*warning", log)),
               info = paste(grep("warning", log, value = TRUE), collapse = "\n"))
  loadNamespace(client$pkg, lib.loc = client$lib)
  client$loaded <- TRUE
})

test_that("the list of native functions expands from C to the names read here", {
  expect_identical(client_fun("api_names")(), orvanel_native_api)
})

test_that("every native function is registered as a C-callable", {
  callables <- client_fun("callables")
  expect_equal(callables(orvanel_native_api), rep(TRUE, length(orvanel_native_api)))
})

test_that("lmBIC_Chol scores the worked regressions", {
  lm_bic <- client_fun("lm_bic")
  data <- rbind(c(1, 2, 3, 4), c(1, 3, 2, 5))
  cases <- list(
    list(par_ids = integer(), resp_row = 0L, expected = 4 * log(1.25) + log(4)),
    list(par_ids = 1L, resp_row = 1L, expected = 4 * log(0.675) + 2 * log(4))
  )
  for (case in cases) {
    expect_equal(lm_bic(data, 1:4, 1:4, case$par_ids, case$resp_row), case$expected,
                 tolerance = 1e-12, info = paste("response row", case$resp_row))
  }
})

# SampleFun's draws written out in R: one runif per draw, the pick at
# floor(remaining * u), the pool refilled from its end.
sample_in_r <- function(n_draw, values) {
  pool <- seq_along(values)
  out <- integer(n_draw)
  for (j in seq_len(n_draw)) {
    remaining <- length(pool)
    at <- floor(remaining * runif(1)) + 1
    out[j] <- values[pool[at]]
    pool[at] <- pool[remaining]
    pool <- pool[-remaining]
  }
  out
}

test_that("SampleFun draws on R's generator and leaves it advanced past its draws", {
  sample_values <- client_fun("sample_values")
  # One draw from values 0:3 is floor(4u) for the first uniform u.
  for (case in list(list(seed = 1L, n_draw = 1L, values = 0:3),
                    list(seed = 7L, n_draw = 1L, values = 0:3),
                    list(seed = 42L, n_draw = 4L, values = c(10L, 20L, 30L, 40L)),
                    list(seed = 3L, n_draw = 2L, values = c(5L, 6L, 7L, 8L, 9L)))) {
    info <- sprintf("seed %d, %d of %d", case$seed, case$n_draw, length(case$values))
    set.seed(case$seed)
    expected <- sample_in_r(case$n_draw, case$values)
    seed_after <- .Random.seed
    set.seed(case$seed)
    expect_identical(sample_values(case$n_draw, case$values), expected, info = info)
    expect_identical(.Random.seed, seed_after, info = info)
  }
})

test_that("MatCholDc and MatCholSl solve a positive definite system on heap matrices", {
  chol_solve <- client_fun("chol_solve")
  a <- rbind(c(4, 12, -16), c(12, 37, -43), c(-16, -43, 98))
  expect_equal(chol_solve(a, c(0, 6, 39)), c(1, 1, 1), tolerance = 1e-12)
  b <- c(2, -1, 5)
  expect_equal(chol_solve(a, b), solve(a, b), tolerance = 1e-10)
})

test_that("RedPromPreBIC adds one to the tally of every node with its flag set", {
  tally <- client_fun("tally_single_parents")
  counts <- tally(c(1L, 0L, 2L, 1L), c(2L, 3L, 1L, 4L), matrix(0L, 4, 4))
  expected <- matrix(0L, 4, 4)
  expected[1, 2] <- 1L
  expected[4, 4] <- 1L
  expect_identical(counts, expected)
  expect_identical(tally(c(1L, 0L, 2L, 1L), c(2L, 3L, 1L, 4L), counts), 2L * expected)
})

if (isNamespaceLoaded(client$pkg)) unloadNamespace(client$pkg)
if (client$pkg %in% names(getLoadedDLLs())) {
  library.dynam.unload(client$pkg, file.path(client$lib, client$pkg))
}
if (!is.null(client$lib)) unlink(client$lib, recursive = TRUE)
