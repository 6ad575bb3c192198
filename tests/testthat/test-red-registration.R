# Red is registered with the type of each of its 32 arguments, so R refuses a
# mistyped .C call instead of handing Red the bits of the wrong type.

# A small valid call: two nodes per layer, each linked to both nodes of the
# other layer, 5 iterations.
red_registration_args <- function(n_iter = 5L) {
  links <- matrix(c(1L, 2L, 2L, 1L, 2L, 2L), nrow = 2L)  # rows (1, 2 | 2), (2, 1 | 2)
  scores <- matrix(c(Inf, 3, 2, Inf), 2L, 2L)
  list(parents1 = c(2L, 1L), nNodes1 = 2L, parents2 = c(2L, 1L), nNodes2 = 2L,
       links1 = links, links1Rows = 2L, links1Cols = 3L,
       links2 = links, links2Rows = 2L, links2Cols = 3L,
       spareMatrix1 = 0, spareMatrix1Rows = 1L, spareMatrix1Cols = 1L,
       spareMatrix2 = 0, spareMatrix2Rows = 1L, spareMatrix2Cols = 1L,
       spareInts = 0L, spareIntsLen = 1L, spareObs = 0L,
       nObs = 10L, nIter = n_iter, burnIn = 0L,
       parentFreq2 = integer(4), parentFreq1 = integer(4),
       scoreTrace2 = double(n_iter), scoreTrace1 = double(n_iter),
       expTrace2 = double(n_iter), expTrace1 = double(n_iter),
       noParentScore2 = c(4, 4), parentScore2 = scores,
       noParentScore1 = c(4, 4), parentScore1 = scores)
}

red_by_name <- function(args) {
  res <- NULL
  utils::capture.output(
    res <- do.call(.C, c(list("Red"), args, list(NAOK = TRUE, PACKAGE = "Orvanel")))
  )
  res
}

test_that("every argument of the wrong storage type is refused by R before Red runs", {
  args <- red_registration_args()
  expect_length(args, 32L)
  for (k in seq_along(args)) {
    wrong <- args
    wrong[[k]] <- if (is.integer(args[[k]])) as.double(args[[k]]) else rep_len(1L, length(args[[k]]))
    expect_error(red_by_name(wrong),
                 sprintf("wrong type for argument %d in call to Red", k), fixed = TRUE,
                 info = names(args)[k])
  }
})

test_that("the calls a mistyped caller writes are refused: nIter as a double, integer scores", {
  args <- red_registration_args()
  args$nIter <- 100
  expect_error(red_by_name(args), "wrong type for argument 21 in call to Red", fixed = TRUE)

  args <- red_registration_args()
  args$parentScore1 <- matrix(c(9L, 3L, 2L, 9L), 2L, 2L)
  expect_error(red_by_name(args), "wrong type for argument 32 in call to Red", fixed = TRUE)
})

test_that("a correctly typed call runs, by name and through the registered symbol alike", {
  args <- red_registration_args()
  set.seed(11)
  by_name <- red_by_name(args)
  set.seed(11)
  res <- NULL
  utils::capture.output(
    res <- do.call(.C, c(list(Orvanel:::C_Red), args, list(NAOK = TRUE)))
  )
  expect_identical(res, by_name)
  # Every node holds a parent other than itself (self scores are Inf), so
  # each row of a tally counts all five iterations off its diagonal.
  for (freq in list(by_name$parentFreq1, by_name$parentFreq2)) {
    m <- matrix(freq, 2L, 2L)
    expect_equal(diag(m), c(0L, 0L))
    expect_equal(rowSums(m), c(5L, 5L))
  }
  expect_true(all(is.finite(unlist(by_name[c("scoreTrace1", "scoreTrace2",
                                             "expTrace1", "expTrace2")]))))

  info <- getNativeSymbolInfo("Red", "Orvanel")
  expect_equal(info$numParameters, 32L)
})

test_that("options(CBoundsCheck = TRUE) reports an output vector that is too short", {
  args <- red_registration_args()
  args$parentFreq1 <- integer(1)  # Red writes N1 * N1 = 4
  old <- options(CBoundsCheck = TRUE)
  on.exit(options(old))
  expect_error(red_by_name(args), "array over-run in .C(\"Red\") in integer argument 24",
               fixed = TRUE)
  args <- red_registration_args()
  args$expTrace1 <- double(2)  # Red writes nIter = 5
  expect_error(red_by_name(args), "array over-run in .C(\"Red\") in double argument 28",
               fixed = TRUE)
})
