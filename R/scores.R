#' Score tables of one layer from its data
#'
#' Scores every node of one layer without a parent and with each other node
#' as its single parent, by the Bayesian information criterion of a linear
#' regression with intercept:
#' \deqn{n \log(RSS / n) + k \log(n),}{n log(RSS / n) + k log(n),}
#' where `RSS` is the residual sum of squares, `n` the number of observations
#' and `k` the number of coefficients (1 without a parent, 2 with one).
#' Lower is better. The tables are computed natively from centred cross
#' products, several parents per pass over the data, on `threads` threads;
#' the result is bit-for-bit the same for any number of threads.
#'
#' A node as its own parent is never a candidate: those entries are `Inf`.
#' A parent whose values are all equal over the rows it is paired with, or
#' equal up to rounding (see below), cannot be fitted; its entries are `Inf`
#' as well, so the sampler never chooses it.
#'
#' **Exact fits.** A fit whose residual sum of squares is at most
#' \eqn{16 \epsilon}{16 eps} times the response's centred sum of squares
#' (\eqn{\epsilon}{eps} = `.Machine$double.eps`, so \eqn{R^2}{R^2} within
#' about \eqn{4 \times 10^{-15}}{4e-15} of 1) is exact up to rounding and
#' scores `-Inf`: a duplicated column, a lagged copy, a copy scaled and
#' shifted. [sample_networks()] refuses such tables, since one `-Inf` would
#' decide every move of its layer; [forbid()] the pair or drop one of the
#' columns.
#'
#' **Constant columns.** A column whose values are all equal over the
#' response rows is an error (all its scores would be `-Inf`). So is a
#' column that is constant up to rounding: one whose centred sum of squares
#' is at most \eqn{(16 \epsilon)^2}{(16 eps)^2} times its raw sum of squares,
#' that is, whose values differ only in their last few binary digits. Its
#' scores would measure rounding, not data.
#'
#' **Scale.** Each column is scaled by a power of two before the sums and the
#' scores are corrected exactly, so data of any finite magnitude (say
#' `x * 1e200` or `x * 1e-200`) are scored as accurately as `x`:
#' the scores of `x * c` are those of `x` plus `n * log(c^2)` for the
#' response.
#'
#' **Mutual parents.** With `lag = 0`, `a` may be the best parent of `b` and
#' `b` that of `a` at the same time (the regression is symmetric): a pair of
#' edges that no lagged model allows. Forbid one direction with [forbid()] if
#' that matters.
#'
#' **Forbidden parents.** [forbid()] records (child, parent) pairs that the
#' sampler must never use, without touching the table. Setting entries of
#' `parent` to `Inf` by hand forbids them too, but copies the whole table and
#' makes the object impossible to rebuild from its data.
#'
#' @param data A numeric matrix or data frame of one layer: one column per
#'   node, one row per observation, all values finite. Column names become
#'   the node names (`node1`, `node2`, ... when there are none).
#' @param lag `0` pairs each response value with the parent's value in the
#'   same row. `1` pairs it with the parent's previous row (time-lagged
#'   networks): responses are rows 2..T and parents rows 1..T-1, so both
#'   scores use T - 1 observations.
#' @param threads Number of threads, by default [default_threads()] (at
#'   most 2 under `R CMD check --as-cran`). In a forked child process (as
#'   made by `parallel::mclapply()` or a multicore future) the tables are
#'   built on one thread: the threading runtime does not survive `fork()`.
#' @return An object of class `orvanel_scores`: a list with
#'   \item{no_parent}{named vector, the score of each node without a parent;}
#'   \item{parent}{N x N matrix with dimnames `child` and `parent`; element
#'     `[j, k]` is the score of node `j` with parent `k`;}
#'   \item{n_obs}{the number of observations behind every score;}
#'   \item{lag}{the lag used;}
#'   \item{data}{the data as scored: a double matrix whose column names are
#'     the nodes;}
#'   \item{forbidden}{an integer matrix with columns `child` and `parent` of
#'     forbidden pairs (1-based node indices, unique, sorted), with no rows
#'     until [forbid()] adds some;}
#'   \item{fingerprint}{a 64-bit hash of `parent` as built, as 16 hexadecimal
#'     digits: it tells whether the table still is the one its data give;}
#'   \item{inputs_fingerprint}{an MD5 hash of `data`, `no_parent` and `lag`
#'     as built: with `fingerprint`, whether any part was edited since (an
#'     edited object cannot be rebuilt by workers in other processes and is
#'     sent to them whole, with a message).}
#' @examples
#' sim <- simulate_layers(n1 = 5, n2 = 4, n_obs = 50, seed = 1)
#' s <- bic_scores(sim$data1, lag = 1)
#' s
#' s$parent[1:3, 1:3]
#' @export
bic_scores <- function(data, lag = 0, threads = default_threads()) {
  x <- as_layer_matrix(data, "data")
  lag <- check_count(lag, "lag", lower = 0, upper = 1)
  threads <- check_threads(threads)
  n_obs <- nrow(x) - lag
  if (n_obs < 3L) {
    stop_arg("data", sprintf("has %d rows: with lag %d at least %d are needed ",
                             nrow(x), lag, 3L + lag),
             "(a one-parent fit on fewer than 3 observations is exact)")
  }
  check_response_spread(x, lag)
  nodes <- colnames(x)
  tables <- .Call(C_score_tables, x, lag, nodes, threads)
  structure(list(no_parent = tables$no_parent, parent = tables$parent,
                 n_obs = n_obs, lag = lag, data = x, forbidden = forbidden_pairs(),
                 fingerprint = tables$fingerprint,
                 inputs_fingerprint = inputs_fingerprint(x, tables$no_parent, lag)),
            class = "orvanel_scores")
}

check_response_spread <- function(x, lag) {
  spread <- .Call(C_response_spread, x, lag)
  if (any(spread == 1L)) {
    stop_arg("data", "column ", first_positions(spread == 1L, colnames(x)),
             " is constant over the response rows: every score of it would be -Inf; ",
             "drop it")
  }
  if (any(spread == 2L)) {
    stop_arg("data", "column ", first_positions(spread == 2L, colnames(x)),
             " is constant up to rounding over the response rows (its values differ ",
             "only in their last digits): its scores would measure rounding; drop it")
  }
}

#' Forbid parents
#'
#' Marks (child, parent) pairs of a layer's score tables as forbidden: the
#' sampler never gives the child that parent. The table itself is left as it
#' is (no copy of it is made); the pairs are kept beside it, in
#' `scores$forbidden`, and applied wherever the table is read.
#'
#' A node is never its own parent, so pairs of a node with itself are
#' accepted and not stored. Forbidding a pair again changes nothing.
#'
#' @param scores Score tables of one layer, as from [bic_scores()].
#' @param pairs The pairs to forbid: a two-column matrix or data frame, one
#'   row per pair, the child in the first column and the parent in the
#'   second, each given by node name or index (1..N).
#' @return `scores`, with the pairs added to `forbidden`.
#' @examples
#' sim <- simulate_layers(n1 = 5, n2 = 4, n_obs = 50, seed = 1)
#' s <- bic_scores(sim$data1, lag = 1)
#' s <- forbid(s, data.frame(child = c("A02", "A03"), parent = c("A01", "A01")))
#' s$forbidden
#' @export
forbid <- function(scores, pairs) {
  check_score_list(scores, "scores")
  nodes <- score_nodes(scores, "scores")
  if (!(is.matrix(pairs) || is.data.frame(pairs)) || ncol(pairs) != 2L) {
    stop_arg("pairs", "must be a two-column matrix or data frame (child, parent), not ",
             describe(pairs))
  }
  pairs <- as.data.frame(pairs, stringsAsFactors = FALSE)
  added <- cbind(node_ids(pairs[[1L]], nodes, "pairs", "first column (children)"),
                 node_ids(pairs[[2L]], nodes, "pairs", "second column (parents)"))
  held <- stored_forbidden(scores, length(nodes), "scores$forbidden")
  scores$forbidden <- forbidden_pairs(c(held[, 1L], added[, 1L]), c(held[, 2L], added[, 2L]))
  scores
}

# Forbidden pairs in their stored form: integer matrix (child, parent),
# off-diagonal, unique, sorted by child and then parent.
forbidden_pairs <- function(child = integer(), parent = integer()) {
  keep <- child != parent
  m <- cbind(child = as.integer(child[keep]), parent = as.integer(parent[keep]))
  m <- unique(m)
  m[order(m[, 1L], m[, 2L]), , drop = FALSE]
}

# The forbidden pairs a score list carries (none when it has no such field),
# checked against its number of nodes.
stored_forbidden <- function(s, n, arg) {
  f <- s$forbidden
  if (is.null(f)) return(forbidden_pairs())
  if (!is.matrix(f) || !is.numeric(f) || ncol(f) != 2L) {
    stop_arg(arg, "must be a two-column matrix of node indices (child, parent), not ",
             describe(f))
  }
  if (anyNA(f) || any(f != round(f)) || any(f < 1 | f > n)) {
    stop_arg(arg, sprintf("must hold whole-number node indices in 1..%d", n))
  }
  storage.mode(f) <- "integer"
  f
}

check_score_list <- function(s, arg) {
  if (!is.list(s) || is.null(s$no_parent) || is.null(s$parent)) {
    stop_arg(arg, "must be score tables (a list with 'no_parent' and 'parent'), ",
             "as from bic_scores(), not ", describe(s))
  }
}

# The node names of score tables: names(no_parent), else the table's row
# names, else its column names, else node1..nodeN. Names must be unique and
# non-empty, and row and column names, when present, must be these names.
score_nodes <- function(s, arg = "scores") {
  n <- length(s$no_parent)
  rows <- rownames(s$parent)
  cols <- colnames(s$parent)
  nodes <- names(s$no_parent)
  if (is.null(nodes)) nodes <- rows
  if (is.null(nodes)) nodes <- cols
  if (is.null(nodes)) return(paste0("node", seq_len(n)))
  if (length(nodes) != n) {
    stop_arg(paste0(arg, "$parent"), sprintf("has %d row or column names for %d nodes",
                                             length(nodes), n))
  }
  empty <- is.na(nodes) | nodes == ""
  if (any(empty)) stop_arg(arg, sprintf("has an empty node name (node %d)", which(empty)[1L]))
  if (anyDuplicated(nodes)) {
    stop_arg(arg, "has duplicated node name '", nodes[anyDuplicated(nodes)], "'")
  }
  for (given in list(list(names = rows, what = "row names"),
                     list(names = cols, what = "column names"))) {
    if (!is.null(given$names) && !identical(as.character(given$names), nodes)) {
      differ <- which(given$names != nodes)[1L]
      stop_arg(paste0(arg, "$parent"),
               sprintf("has %s that do not match the node names (element %d is '%s', the node '%s')",
                       given$what, differ, given$names[differ], nodes[differ]))
    }
  }
  nodes
}

# One native pass over a score table, with the forbidden pairs applied: the
# first invalid entry (a no-parent score that is not finite, or an allowed
# off-diagonal parent score that is NaN or -Inf), each node's best allowed
# parent and its score, and the number of forbidden off-diagonal entries
# (Inf or listed). The table is read in place: it must already be a double
# matrix, since converting it would copy it.
scan_table <- function(s, arg = "scores", threads = default_threads()) {
  check_score_list(s, arg)
  np <- s$no_parent
  n <- length(np)
  if (!is.numeric(np) || n == 0L) {
    stop_arg(paste0(arg, "$no_parent"), "must be a non-empty numeric vector, not ", describe(np))
  }
  ps <- s$parent
  if (!is.matrix(ps) || !is.double(ps) || nrow(ps) != n || ncol(ps) != n) {
    stop_arg(paste0(arg, "$parent"),
             sprintf("must be a %d x %d double matrix (one row and column per node), not ", n, n),
             describe_table(ps))
  }
  nodes <- score_nodes(s, arg)
  f <- stored_forbidden(s, n, paste0(arg, "$forbidden"))
  out <- .Call(C_scan_scores, as.double(np), ps, f[, 1L], f[, 2L], threads)
  list(nodes = nodes, best = out$best, best_score = out$best_score,
       n_forbidden = out$n_forbidden, invalid = out$invalid)
}

describe_table <- function(x) {
  if (is.matrix(x)) sprintf("%s %d x %d matrix", typeof(x), nrow(x), ncol(x)) else describe(x)
}

# scan_table() that stops, naming the argument and the element, at an
# invalid entry. Returns list(nodes, best, best_score, n_forbidden): `best`
# holds 1-based parent indices (NA when a node has no allowed parent).
scan_scores <- function(s, arg = "scores", threads = default_threads()) {
  scan <- scan_table(s, arg, threads)
  problem <- invalid_entry(s, scan, arg)
  if (!is.null(problem)) stop(problem, call. = FALSE)
  scan$invalid <- NULL
  scan
}

# The message for the scan's invalid entry, or NULL when there is none.
invalid_entry <- function(s, scan, arg) {
  at <- scan$invalid
  if (at[1L] == 1L) {
    return(sprintf("'%s$no_parent['%s']' is %s: scores without a parent must be finite",
                   arg, scan$nodes[at[2L]], format(s$no_parent[[at[2L]]])))
  }
  if (at[1L] == 2L) {
    return(sprintf("'%s$parent['%s', '%s']' is %s: parent scores must be finite or Inf (forbidden)",
                   arg, scan$nodes[at[2L]], scan$nodes[at[3L]], format(s$parent[at[2L], at[3L]])))
  }
  NULL
}

#' @export
print.orvanel_scores <- function(x, ...) {
  scan <- scan_table(x, "x")
  cat(sprintf("Score tables of %d nodes from %d observations (lag %d)\n",
              length(scan$nodes), x$n_obs, x$lag))
  cat(sprintf("  %s forbidden parents besides the diagonal\n",
              format(scan$n_forbidden, big.mark = ",", scientific = FALSE)))
  problem <- invalid_entry(x, scan, "x")
  if (!is.null(problem)) cat("  ", problem, "\n", sep = "")
  invisible(x)
}

# The object without its table, when the table still is the one its data
# give (same fingerprint): enough to rebuild it elsewhere with
# rebuild_scores(). NULL when the table was changed by hand or the object
# does not carry its data.
score_recipe <- function(s, threads = default_threads()) {
  if (!is.list(s) || is.null(s$data) || is.null(s$lag) || is.null(s$fingerprint)) return(NULL)
  ps <- s$parent
  if (!is.matrix(ps) || !is.double(ps) || nrow(ps) != ncol(ps) || nrow(ps) == 0L) return(NULL)
  if (!identical(.Call(C_table_fingerprint, ps, threads), s$fingerprint)) return(NULL)
  if (!is.null(s$inputs_fingerprint) &&
      !identical(inputs_fingerprint(s$data, s$no_parent, s$lag), s$inputs_fingerprint)) {
    return(NULL)
  }
  s$parent <- NULL
  class(s) <- "orvanel_score_recipe"
  s
}

# A hash of the parts of a score object besides its table (the data, the
# scores without a parent, the lag), as built: with the table's own
# fingerprint it tells whether any part was edited since.
inputs_fingerprint <- function(data, no_parent, lag) {
  file <- tempfile("orvanel-inputs")
  on.exit(unlink(file))
  writeBin(serialize(list(data, no_parent, lag), NULL, xdr = FALSE), file)
  unname(tools::md5sum(file))
}

# The score object back from score_recipe(): the tables rebuilt from the
# data, bit-identical to the original ones, with its forbidden pairs.
rebuild_scores <- function(recipe, threads = default_threads()) {
  if (!inherits(recipe, "orvanel_score_recipe")) {
    stop_arg("recipe", "must come from score_recipe(), not ", describe(recipe))
  }
  s <- bic_scores(recipe$data, lag = recipe$lag, threads = threads)
  if (!identical(s$fingerprint, recipe$fingerprint) || !identical(s$no_parent, recipe$no_parent)) {
    stop_arg("recipe", sprintf("gives different tables here (fingerprint %s, expected %s): ",
                               s$fingerprint, recipe$fingerprint),
             "they cannot be rebuilt identically")
  }
  s$forbidden <- stored_forbidden(recipe, length(s$no_parent), "recipe$forbidden")
  s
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
