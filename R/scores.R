#' Score tables of one layer from its data
#'
#' Scores every node of one layer without a parent and with each other node
#' as its single parent, by the Bayesian information criterion of a linear
#' regression with intercept:
#' \deqn{n \log(RSS / n) + k \log(n),}{n log(RSS / n) + k log(n),}
#' where `RSS` is the residual sum of squares, `n` the number of observations
#' and `k` the number of coefficients (1 without a parent, 2 with one).
#' Lower is better. The tables are computed natively from centred sums in one
#' pass over nodes x nodes x observations.
#'
#' A node as its own parent is never a candidate: those entries are `Inf`.
#' A parent whose values are all equal over the rows it is paired with cannot
#' be fitted (its regression is singular); its entries are `Inf` as well, so
#' the sampler never chooses it. An exact fit (a parent that is a linear
#' function of the child, such as a duplicated column) has RSS 0 and scores
#' `-Inf`; [sample_networks()] refuses such tables, since one `-Inf` would
#' decide every move of its layer. A column that is constant over the
#' response rows is an error: all its scores would be `-Inf`.
#'
#' To forbid a parent (a black list), set its entry to `Inf`, for example
#' `s$parent["b", "a"] <- Inf` forbids `a` as the parent of `b`.
#'
#' @param data A numeric matrix or data frame of one layer: one column per
#'   node, one row per observation, all values finite. Column names become
#'   the node names (`node1`, `node2`, ... when there are none).
#' @param lag `0` pairs each response value with the parent's value in the
#'   same row. `1` pairs it with the parent's previous row (time-lagged
#'   networks): responses are rows 2..T and parents rows 1..T-1, so both
#'   scores use T - 1 observations.
#' @return An object of class `orvanel_scores`: a list with
#'   \item{no_parent}{named vector, the score of each node without a parent;}
#'   \item{parent}{N x N matrix; element `[j, k]` is the score of node `j`
#'     with parent `k` (rows are children, columns parents);}
#'   \item{n_obs}{the number of observations behind every score;}
#'   \item{lag}{the lag used.}
#' @examples
#' sim <- simulate_layers(n1 = 5, n2 = 4, n_obs = 50, seed = 1)
#' s <- bic_scores(sim$data1, lag = 1)
#' s
#' s$parent[1:3, 1:3]
#' @export
bic_scores <- function(data, lag = 0) {
  x <- as_layer_matrix(data, "data")
  lag <- check_count(lag, "lag", lower = 0, upper = 1)
  n_obs <- nrow(x) - lag
  if (n_obs < 3L) {
    stop_arg("data", sprintf("has %d rows: with lag %d at least %d are needed ",
                             nrow(x), lag, 3L + lag),
             "(a one-parent fit on fewer than 3 observations is exact)")
  }
  response_rows <- seq.int(lag + 1L, nrow(x))
  flat <- vapply(seq_len(ncol(x)), function(j) {
    v <- x[response_rows, j]
    all(v == v[1L])
  }, logical(1))
  if (any(flat)) {
    stop_arg("data", "column ", first_positions(flat, colnames(x)),
             " is constant over the response rows: every score of it would be -Inf; ",
             "drop it")
  }
  tables <- .Call(C_score_tables, x, lag)
  nodes <- colnames(x)
  names(tables$no_parent) <- nodes
  dimnames(tables$parent) <- list(child = nodes, parent = nodes)
  structure(list(no_parent = tables$no_parent, parent = tables$parent,
                 n_obs = n_obs, lag = lag),
            class = "orvanel_scores")
}

#' @export
print.orvanel_scores <- function(x, ...) {
  n <- length(x$no_parent)
  off_diagonal <- x$parent
  diag(off_diagonal) <- 0
  forbidden <- sum(off_diagonal == Inf)
  cat(sprintf("Score tables of %d nodes from %d observations (lag %d)\n",
              n, x$n_obs, x$lag))
  cat(sprintf("  %d forbidden parents besides the diagonal\n", forbidden))
  invisible(x)
}

# One layer's data as a double matrix with unique column names; stops naming
# the offending column for anything else.
as_layer_matrix <- function(data, arg) {
  if (is.data.frame(data)) {
    numeric_col <- vapply(data, function(v) is.numeric(v) || is.logical(v), logical(1))
    if (!all(numeric_col)) {
      stop_arg(arg, "column ", first_positions(!numeric_col, names(data)),
               " is not numeric")
    }
    data <- as.matrix(data)
  }
  if (!is.matrix(data) || !(is.numeric(data) || is.logical(data))) {
    stop_arg(arg, "must be a numeric matrix or data frame, not ", describe(data))
  }
  if (ncol(data) == 0L) stop_arg(arg, "has no columns (nodes)")
  if (is.null(colnames(data))) colnames(data) <- paste0("node", seq_len(ncol(data)))
  nodes <- colnames(data)
  if (anyNA(nodes) || any(nodes == "")) stop_arg(arg, "has an empty column name")
  if (anyDuplicated(nodes)) {
    stop_arg(arg, "has duplicated column name '", nodes[anyDuplicated(nodes)], "'")
  }
  storage.mode(data) <- "double"
  bad_col <- colSums(!is.finite(data)) > 0
  if (any(bad_col)) {
    j <- which(bad_col)[1L]
    i <- which(!is.finite(data[, j]))[1L]
    stop_arg(arg, "column ", first_positions(bad_col, nodes),
             " holds non-finite values (first: ", format(data[i, j]), " in row ", i, ")")
  }
  dimnames(data) <- list(NULL, nodes)
  data
}
