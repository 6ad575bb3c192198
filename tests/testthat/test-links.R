# Link lists from pairs and incidence matrices.

nodes1 <- c("a", "b", "c", "d")
nodes2 <- c("P", "Q", "R")
incidence <- matrix(c(1, 0, 1, 0,
                      1, 1, 0, 0,
                      0, 0, 1, 0), 4, 3, dimnames = list(nodes1, nodes2))

test_that("pairs by name, pairs by index and an incidence matrix give the same links", {
  by_name <- data.frame(x = c("c", "a", "b", "a", "c", "a"), y = c("R", "Q", "Q", "P", "P", "Q"))
  by_index <- cbind(c(3, 1, 2, 1, 3), c(3, 2, 2, 1, 1))
  expected1 <- matrix(c(1L, 2L, 2L,    # a: P, Q
                        2L, 0L, 1L,    # b: Q
                        1L, 3L, 2L,    # c: P, R
                        0L, 0L, 0L),   # d: none
                      4, 3, byrow = TRUE)
  expected2 <- matrix(c(1L, 3L, 2L,    # P: a, c
                        1L, 2L, 2L,    # Q: a, b
                        3L, 0L, 1L),   # R: c
                      3, 3, byrow = TRUE)
  variants <- list(make_links(by_name, nodes1, nodes2),
                   make_links(by_index, nodes1, nodes2),
                   make_links(incidence, nodes1, nodes2),
                   make_links(incidence > 0, nodes1, nodes2),
                   make_links(unname(incidence), nodes1, nodes2))
  for (links in variants) {
    expect_identical(links$links1, expected1)
    expect_identical(links$links2, expected2)
    expect_identical(links$nodes1, nodes1)
  }
  expect_s3_class(variants[[1]], "orvanel_links")
  expect_output(print(variants[[1]]), "5 links between 4 layer-1 and 3 layer-2 nodes")
})

test_that("node sets come from counts, names or score tables", {
  set.seed(1)
  # Five rows are thin data; only the node names matter here.
  s1 <- thin_ok(bic_scores(matrix(rnorm(20), 5, 4, dimnames = list(NULL, nodes1))))
  s2 <- thin_ok(bic_scores(matrix(rnorm(15), 5, 3, dimnames = list(NULL, nodes2))))
  expect_identical(make_links(incidence, s1, s2), make_links(incidence, nodes1, nodes2))
  by_count <- make_links(cbind(1, 2), 2, 2, type = "pairs")
  expect_identical(by_count$nodes1, c("node1", "node2"))
  expect_identical(by_count$links2, matrix(c(0L, 1L, 0L, 1L), 2, 2))
  none <- make_links(matrix(0, 2, 3), 2, 3)
  expect_identical(none$links1, matrix(0L, 2, 1))
})

test_that("bad links give errors that name the argument and the problem", {
  cases <- list(
    list(x = data.frame(c("a", "z"), c("P", "Q")), msg = "first column \\(layer-1 nodes\\): 1 unknown \\('z'\\)"),
    list(x = data.frame(c("a", "b"), c("P", "S")), msg = "second column \\(layer-2 nodes\\): 1 unknown \\('S'\\)"),
    list(x = cbind(c(1, 5), c(1, 1)), msg = "holds index 5 in row 2, outside 1..4"),
    list(x = cbind(c(1, 2), c(0, 1)), msg = "second column \\(layer-2 nodes\\) holds index 0 in row 1"),
    list(x = cbind(c(1, 2.5), c(1, 1)), msg = "must hold node names or whole-number indices"),
    list(x = data.frame(c("a", NA), c("P", "Q")), msg = "holds a missing value in row 2"),
    list(x = data.frame(a = "a"), msg = "must have two columns"),
    list(x = matrix(1, 4, 4), msg = "must be 4 x 3 \\(layer-1 x layer-2 nodes\\), not 4 x 4"),
    list(x = incidence * 2, msg = "must hold only 0 and 1"),
    list(x = replace(incidence, 2, NA), msg = "'x' holds missing values"),
    list(x = `dimnames<-`(incidence, list(c("a", "b", "x", "d"), nodes2)),
         msg = "row names do not match the node names \\(first difference: 'x' for 'c'\\)"),
    list(x = list(1, 2), msg = "'x' must be a two-column table of pairs or an incidence matrix")
  )
  for (case in cases) {
    expect_error(make_links(case$x, nodes1, nodes2), case$msg, info = case$msg)
  }
  expect_error(make_links(matrix(1, 2, 2), 2, 2), "could be a table of pairs or an incidence matrix: give 'type'")
  expect_error(make_links(incidence, nodes1, nodes2, type = "graph"), "'type' must be \"pairs\" or \"incidence\"")
  expect_error(make_links(incidence, c("a", "a"), nodes2), "'nodes1' has duplicated name 'a'")
  expect_error(make_links(incidence, nodes1, list()), "'nodes2' must be a number of nodes, a vector of node names")
  expect_error(make_links(incidence, -1, nodes2), "'nodes1' must be between 1 and")
  expect_error(make_links(matrix(0, 0, 2), 0, 0), "'nodes1' must be between 1 and")
})

test_that("unknown names of both columns are reported at once, or their pairs dropped", {
  nodes1 <- c("a", "b", "c")
  nodes2 <- c("P", "Q")
  x <- data.frame(gene = c("a", "x1", "b", "x2", "x3", "x4", "c", "a"),
                  protein = c("P", "Q", "Z", "P", "Q", "P", "Q", "Y"))
  expect_error(make_links(x, nodes1, nodes2),
               paste0("'x' names nodes that are not in the layers; ",
                      "first column \\(layer-1 nodes\\): 4 unknown \\('x1', 'x2', 'x3' and 1 more\\); ",
                      "second column \\(layer-2 nodes\\): 2 unknown \\('Z', 'Y'\\)\\. ",
                      "Correct the names, or give unknown = \"drop\""))
  expect_message(dropped <- make_links(x, nodes1, nodes2, unknown = "drop"),
                 "make_links: 6 of 8 pairs left out, naming 4 unknown layer-1 and 2 unknown layer-2 nodes")
  expect_identical(dropped, make_links(x[c(1, 7), ], nodes1, nodes2))
  expect_error(make_links(x, nodes1, nodes2, unknown = "keep"), "'unknown' must be \"fail\" or \"drop\"")
})

test_that("dropping every pair fails, and names that differ from nodes only in case are pointed out", {
  nodes1 <- c("MYC", "TP53", "EGFR")
  nodes2 <- c("P1", "P2")
  all_lower <- data.frame(gene = c("myc", "tp53", "egfr"), protein = c("P1", "P2", "P2"))
  all_foreign <- data.frame(gene = c("x1", "x2"), protein = c("P1", "zz"))
  some_lower <- data.frame(gene = c("MYC", "tp53", "EGFR"), protein = c("P1", "p2", "P2"))
  case_hint <- "3 of them match a node when case is ignored \\('myc' for 'MYC', 'tp53' for 'TP53', 'egfr' for 'EGFR'\\)"
  expect_error(make_links(all_lower, nodes1, nodes2, unknown = "drop"),
               paste0("'x' names an unknown node in every one of its 3 pairs, so dropping them ",
                      "would leave no link; .*", case_hint))
  expect_error(make_links(all_lower, nodes1, nodes2), paste0("not in the layers; .*", case_hint))
  expect_error(make_links(all_foreign, nodes1, nodes2, unknown = "drop"),
               "every one of its 2 pairs, so dropping them would leave no link; first column")
  expect_error(make_links(all_foreign, nodes1, nodes2, unknown = "drop"),
               "^((?!case is ignored).)*$", perl = TRUE)
  # Some pairs left: they are kept, and the message says which names differ in case only.
  expect_message(kept <- make_links(some_lower, nodes1, nodes2, unknown = "drop"),
                 paste0("1 of 3 pairs left out.*2 of them match a node when case is ignored ",
                        "\\('tp53' for 'TP53', 'p2' for 'P2'\\)"))
  expect_identical(kept, make_links(some_lower[c(1, 3), ], nodes1, nodes2))
})
