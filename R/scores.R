#' Score tables of one layer from its data
#'
#' Scores every node of one layer without a parent and with each other node
#' as its single parent, by the Bayesian information criterion of a linear
#' regression with intercept:
#' \deqn{n \log(RSS / n) + k \log(n),}{n log(RSS / n) + k log(n),}
#' where `RSS` is the residual sum of squares, `n` the number of observations
#' and `k` the number of coefficients: the intercept, the node's own lag and
#' the covariates when present (see below), and the parent.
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
#' **The node's own past and covariates.** With `lag = 1`, a node's value at
#' the previous time point of its series usually predicts its next value
#' better than any other node does; a parent then only has to explain what
#' the node's own past leaves. `own_lag = TRUE` (the default with `lag = 1`)
#' puts each node's own lagged value into every model of it, the one without
#' a parent and each one-parent model, paired within series as the parents
#' are. `covariates` are columns that join every model of every node, such as
#' a treatment phase, a dose or a batch indicator; they are taken at the
#' response's time point (the child's row) and are not nodes. Both count in
#' `k`: with the own lag and two covariates a one-parent model has
#' \eqn{k = 5}{k = 5}. The fit is exactly that of `lm()` on the same columns.
#' A parent that the fixed columns of a node fit exactly (up to the rounding
#' rule below) cannot be fitted beside them and scores `Inf` for that node.
#' Covariates are refused, naming them, when they have missing values, are
#' constant over the response rows, or are a linear function of the intercept
#' and each other; a node whose own lag is constant or a linear function of
#' the covariates is refused by name (use `own_lag = FALSE`, or drop the
#' node), as is a node that its fixed columns fit exactly.
#'
#' **Parent sets.** With `max_parents = 2` or `3` the object also scores
#' sets of several parents. Each node's *candidates* are its best
#' `candidates` allowed single parents (lowest finite scores in `parent`,
#' ties to the lower index; fewer when the layer has fewer allowed parents),
#' and every set of 2 to `max_parents` of them is scored like a single
#' parent: the same fixed columns, the same `k` counting (one more per
#' parent), the same rules for exact fits (`-Inf`) and for a member that the
#' others and the fixed columns fit up to rounding (`Inf`). The sets of each
#' size are numbered in *colex* order of their members' positions among the
#' node's candidates (1 = best): \{1, 2\}, \{1, 3\}, \{2, 3\}, \{1, 4\},
#' ... (for three: \{1, 2, 3\}, \{1, 2, 4\}, \{1, 3, 4\}, \{2, 3, 4\},
#' \{1, 2, 5\}, ...), so the sets of the first `c` candidates come first. The
#' set of members \eqn{m_1 < \dots < m_k}{m1 < ... < mk} has number
#' \eqn{1 + \sum_i \binom{m_i - 1}{i}}{1 + sum_i choose(m_i - 1, i)}.
#' [forbid()] chooses the candidates of the children it is given again, so
#' they stay the best allowed parents. The sets are computed from the
#' candidates' cross products (no pass over the data per set).
#' [sample_networks()] samples each node's whole set from them (see "Several
#' parents per node" there) and [uncoupled_posterior()] gives their exact
#' posterior at coupling 0. `max_parents = 1` scores single parents only: the
#' tables of versions before 0.3.0 (with `own_lag = FALSE`), and what
#' `method = "red"` samples.
#'
#' **Thin data.** A warning says when the observations (the lag pairs, `n`)
#' are fewer than 10 per coefficient of the largest model scored, `n < 10 *
#' k`: below that the slopes are estimated too roughly, and the \eqn{\log
#' n}{log n} penalty too small, for the best of many chance parents to be told
#' from a true one (3 time points in 4 replicates give 8 pairs, where models
#' with the own lag need 30). The scores are still computed; read their edges
#' as weak evidence.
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
#' @section Replicates, time points and missing values:
#' Time-course data usually come as a data frame with one column per gene or
#' protein plus columns saying which time course (replicate, condition) and
#' which time point each row is, often with some values missing:
#' ```
#'   Replicate Time  GeneA  GeneB  GeneC
#'           1    0   2.31   1.02   0.77
#'           1    2   2.95     NA   0.81
#'           1    6   3.40   1.86   0.52
#'           ...
#'           2    0   2.18   0.97   0.69
#'           ...
#' ```
#' Name those columns: `bic_scores(df, lag = 1, series = "Replicate", time =
#' "Time", missing = "interpolate")`. They are then not nodes, the rows may
#' come in any order, and:
#' * With `lag = 1` each row is paired with the row of the *previous time
#'   point of the same series*: the last point of replicate 1 is never the
#'   parent of the first point of replicate 2, and a series of `T` rows gives
#'   `T - 1` pairs. The pairs of all series go into one pooled regression
#'   (one intercept, one slope), so one series gives exactly the tables it
#'   gives without `series`. With `lag = 0` every row is an observation.
#' * Uneven spacing: `lag = 1` pairs consecutive time points whatever the
#'   gap between them. With time points 0, 1, 2, 4, 8, 24 the pairs are
#'   (0, 1), (1, 2), (2, 4), (4, 8) and (8, 24): one lag step of 16 hours is
#'   scored like one of 1 hour. When the spacing varies much, consider
#'   interpolating the data onto an even grid first, or `lag = 0`.
#' * A series with too few rows for the lag (one row with `lag = 1`) gives
#'   no pair and is left out with a warning naming it.
#' * A list of data frames or matrices, one per series with the same
#'   columns, works the same way (`bic_scores(list(R1 = d1, R2 = d2), lag =
#'   1, time = "Time")`); the names of the list name the series.
#' * `missing = "fail"` (the default) refuses missing values, naming the
#'   columns. `missing = "interpolate"` fills each column's missing values
#'   within each series by linear interpolation in `time` (in row order
#'   without `time`), taking the nearest observed value at either end of a
#'   series, as `stats::approx(rule = 2)` does. A column observed in fewer
#'   than half of its rows, or in fewer than two rows of some series, is
#'   refused by name: drop it. Filled values count as observations.
#'   `print()` says how many values were filled.
#' * Any other column that is not numeric (gene symbols, a condition label)
#'   is refused by name: drop it, or give it as `series` or `time`. A
#'   numeric column whose name looks like metadata (a word such as time,
#'   replicate, rep, sample, batch or id) is kept as a node, with a warning.
#'
#' @param data The data of one layer: a numeric matrix or data frame with
#'   one column per node and one row per observation, or a list of them,
#'   one per series, with the same columns. Values must be finite or missing
#'   (`NA`, see `missing`). Column names become the node names (`node1`,
#'   `node2`, ... when there are none).
#' @param lag `0` pairs each response value with the parent's value in the
#'   same row. `1` pairs it with the parent's value at the previous time point
#'   of the same series (time-lagged networks): in a series of T rows the
#'   responses are rows 2..T and the parents rows 1..T-1.
#' @param series Which time course each row belongs to: the name of a column
#'   of `data`, or a vector with one value per row (replicates, conditions).
#'   `NULL` (the default): all rows are one series, or, for a list, each
#'   element is one.
#' @param time The time of each row within its series: the name of a
#'   numeric (or date) column of `data`, or a vector with one value per row.
#'   Rows are ordered by it within each series; a time may occur once per
#'   series. `NULL`: the rows are in time order as given.
#' @param missing `"fail"` or `"interpolate"`: what to do with missing
#'   values, see the section above.
#' @param own_lag `TRUE` puts each node's own value at the previous time
#'   point into every model of it (see "The node's own past and covariates"
#'   above); the default with `lag = 1`. It needs `lag = 1`.
#' @param covariates Columns that join every model of every node: `NULL` (the
#'   default), names of numeric columns of `data` (of every series for a
#'   list), which are then not nodes, or the values, a numeric matrix or data
#'   frame with one row per row of `data` (for a list, one per row of the
#'   series stacked in the list's order, or a list of them, one per series).
#'   Their rows follow the data's rows through `series` and `time`.
#' @param max_parents The most parents in a scored set: 1 (single parents
#'   only), 2 or 3 (see "Parent sets" above). By default 2 where the
#'   observations number at least 10 per coefficient of a model with two
#'   parents (see "Thin data"), else 1.
#' @param candidates The number of best single parents per node whose sets
#'   are scored when `max_parents` is 2 or 3; at least `max_parents`.
#' @param threads Number of threads, by default [default_threads()] (at
#'   most 2 under `R CMD check --as-cran`). In a forked child process (as
#'   made by `parallel::mclapply()` or a multicore future) the tables are
#'   built on one thread: the threading runtime does not survive `fork()`.
#' @return An object of class `orvanel_scores`: a list with
#'   \item{no_parent}{named vector, the score of each node without a parent;}
#'   \item{parent}{N x N matrix with dimnames `child` and `parent`; element
#'     `[j, k]` is the score of node `j` with parent `k`;}
#'   \item{n_obs}{the number of observations behind every score: the rows,
#'     less `lag` per series;}
#'   \item{lag}{the lag used;}
#'   \item{data}{the data as scored: a double matrix whose column names are
#'     the nodes, rows series by series (in the order of the list, of a
#'     factor's levels, or of the sorted labels) and in
#'     time order within each, missing values filled;}
#'   \item{forbidden}{an integer matrix with columns `child` and `parent` of
#'     forbidden pairs (1-based node indices, unique, sorted), with no rows
#'     until [forbid()] adds some;}
#'   \item{fingerprint}{a 64-bit hash of `parent` as built, as 16 hexadecimal
#'     digits: it tells whether the table still is the one its data give;}
#'   \item{series}{a data frame with the `series` labels and their numbers of
#'     `rows` in `data`;}
#'   \item{time}{the time of each row of `data` (`NULL` without `time`);}
#'   \item{filled}{the number of missing values filled by interpolation;}
#'   \item{own_lag}{whether every model holds the node's own lag;}
#'   \item{covariates}{the covariates as a double matrix with a row per row
#'     of `data`, or `NULL`;}
#'   \item{n_fixed}{the number of coefficients in every model of a node: the
#'     intercept, the own lag and the covariates;}
#'   \item{candidates, set_scores, max_parents, n_candidates}{with
#'     `max_parents` 2 or 3 only: an integer matrix with a column per node
#'     holding its candidates' node indices, best first (`NA` past the last),
#'     `min(candidates, N - 1)` rows; a list with one double matrix per set
#'     size (named `"2"`, `"3"`), `choose(nrow(candidates), k)` rows in colex
#'     order and a column per node (`NA` past a node's own sets); and the two
#'     arguments;}
#'   \item{inputs_fingerprint}{an MD5 hash of `data`, `no_parent`, `lag` and the series' rows
#'     as built: with `fingerprint`, whether any part was edited since (an
#'     edited object cannot be rebuilt by workers in other processes and is
#'     sent to them whole, with a message).}
#' @examples
#' sim <- simulate_layers(n1 = 5, n2 = 4, n_obs = 50, seed = 1)
#' s <- bic_scores(sim$data1, lag = 1)
#' s
#' s$parent[1:3, 1:3]
#'
#' # Three replicate time courses at uneven times, stacked in one data frame
#' # with Replicate and Time columns and a few missing values
#' set.seed(2)
#' times <- c(0, 1, 2, 4, 8, 12, 24, 48)
#' df <- data.frame(Replicate = rep(1:3, each = 8), Time = rep(times, 3),
#'                  GeneA = rnorm(24), GeneB = rnorm(24), GeneC = rnorm(24))
#' df$GeneB[c(2, 11)] <- NA
#' s <- bic_scores(df, lag = 1, series = "Replicate", time = "Time",
#'                 missing = "interpolate")
#' s   # 3 series of 8 points: 21 pairs, 2 values filled
#' s$series
#'
#' # A treatment phase as a covariate in every model
#' df$Phase <- rep(c(0, 0, 0, 0, 1, 1, 1, 1), 3)
#' s <- bic_scores(df, lag = 1, series = "Replicate", time = "Time",
#'                 missing = "interpolate", covariates = "Phase")
#' s$n_fixed   # intercept, own lag, Phase
#'
#' # Sets of two parents among each node's best three
#' s <- bic_scores(sim$data1, lag = 1, max_parents = 2, candidates = 3)
#' s$candidates[, 1]    # node 1's candidates
#' s$set_scores[["2"]][, 1]   # its sets {1, 2}, {1, 3}, {2, 3} of them
#' @export
bic_scores <- function(data, lag = 0, series = NULL, time = NULL,
                       missing = c("fail", "interpolate"), own_lag = lag > 0, covariates = NULL,
                       max_parents = NULL, candidates = 30, threads = default_threads()) {
  lag <- check_count(lag, "lag", lower = 0, upper = 1)
  missing <- check_missing(missing)
  own_lag <- check_own_lag(own_lag, lag)
  chosen_sets <- is.null(max_parents)
  if (chosen_sets) max_parents <- 2L
  max_parents <- check_count(max_parents, "max_parents", lower = 1, upper = 3)
  candidates <- check_count(candidates, "candidates", lower = 1)
  if (max_parents > candidates) {
    stop_arg("max_parents", sprintf("(%d) is above 'candidates' (%d): a set of %d parents is drawn from the candidates; ",
                                    max_parents, candidates, max_parents),
             "raise 'candidates' or lower 'max_parents'")
  }
  threads <- check_threads(threads)
  layer <- layer_data(data, lag, series, time, missing, covariates)
  n_fixed <- 1L + own_lag + NCOL(layer$covariates) * !is.null(layer$covariates)
  # By default sets of two where the data hold enough observations for them.
  if (chosen_sets && !enough_for(sum(layer$rows - lag), n_fixed + max_parents)) max_parents <- 1L
  check_enough_observations(layer, lag, n_fixed + max_parents)
  warn_thin_data(sum(layer$rows - lag), n_fixed + max_parents)
  tables <- layer_tables(layer$x, lag, layer$rows, threads, layer$covariates, own_lag)
  s <- new_scores(tables, layer$x, lag, layer$rows, layer$series, layer$time, layer$filled,
                  own_lag, layer$covariates)
  if (max_parents > 1L) s <- with_parent_sets(s, max_parents, candidates, threads)
  s
}

# Fewer than this many observations per coefficient of the largest model
# scored is thin data (see "Thin data" in ?bic_scores).
observations_per_coefficient <- 10L

enough_for <- function(n_obs, largest) n_obs >= observations_per_coefficient * largest

warn_thin_data <- function(n_obs, largest) {
  if (enough_for(n_obs, largest)) return(invisible())
  message <- sprintf(paste0("bic_scores: %d observations (lag pairs) for models of up to %d coefficients, ",
                            "fewer than %d per coefficient (the rule in ?bic_scores, \"Thin data\"): ",
                            "with data this thin chance parents score about as well as true ones; ",
                            "add time points or replicates, or read the edges as weak evidence"),
                     n_obs, largest, observations_per_coefficient)
  # A class of its own, so that callers who know their data are thin can
  # muffle this warning and no other.
  warning(structure(class = c("orvanel_thin_data", "warning", "condition"),
                    list(message = message, call = NULL)))
}

check_own_lag <- function(own_lag, lag) {
  check_flag(own_lag, "own_lag")
  if (own_lag && lag == 0L) {
    stop_arg("own_lag", "is TRUE with lag = 0: a node's own value at the same time point is its response, ",
             "so there is no own past to add; use lag = 1, or own_lag = FALSE")
  }
  own_lag
}

# A model of k coefficients fits n <= k observations exactly: the largest
# model scored (the fixed columns and the most parents) needs more.
check_enough_observations <- function(layer, lag, largest) {
  n_obs <- sum(layer$rows - lag)
  needed <- largest + 1L
  if (n_obs >= needed) return(invisible())
  why <- sprintf("(a fit of %d coefficients on fewer than %d observations is exact)", largest, needed)
  if (length(layer$rows) == 1L) {
    stop_arg("data", sprintf("has %d rows: with lag %d at least %d are needed ",
                             nrow(layer$x), lag, needed + lag), why)
  }
  stop_arg("data", sprintf("gives %d observations (rows paired within each of %d series with lag %d): ",
                           n_obs, length(layer$rows), lag),
           sprintf("at least %d are needed ", needed), why)
}

check_missing <- function(missing) {
  if (identical(missing, c("fail", "interpolate"))) return("fail")
  if (!is.character(missing) || length(missing) != 1L || !missing %in% c("fail", "interpolate")) {
    stop_arg("missing", "must be \"fail\" or \"interpolate\"")
  }
  missing
}

# The tables of a layer's data of `rows` rows per series (stacked, ordered in
# time within each): with lag 1 each row is paired with the previous row of
# its own series, never with the last row of the series before (see
# layer_rows()). Covariates (a row per row of x) enter at the response rows;
# with own_lag each node's own parent rows join its models.
layer_tables <- function(x, lag, rows, threads, covariates = NULL, own_lag = FALSE) {
  paired <- layer_rows(x, lag, rows, covariates)
  check_response_spread(paired$responses, paired$lag)
  tables <- threaded(.Call(C_score_tables, paired$responses, paired$lag, colnames(x), threads,
                           paired$parents, paired$covariates, own_lag))
  check_fixed_fits(tables, colnames(x), colnames(covariates), own_lag)
  tables
}

# The rows as the native code pairs them: one series goes with its lag as
# it is; several are split into the paired response and parent rows first.
# The covariates are taken at the response rows.
layer_rows <- function(x, lag, rows, covariates = NULL) {
  if (lag == 0L || length(rows) == 1L) {
    at <- seq.int(lag + 1L, length.out = nrow(x) - lag)
    return(list(responses = x, parents = NULL, lag = lag, covariates = response_covariates(covariates, at)))
  }
  ends <- cumsum(rows)
  starts <- ends - rows + 1L
  list(responses = x[-starts, , drop = FALSE], parents = x[-ends, , drop = FALSE], lag = 0L,
       covariates = response_covariates(covariates, -starts))
}

# The scores of every node's parent sets of 2 to max_parents of its best
# `candidates` allowed single parents, for the nodes `nodes` (all by
# default; the others keep theirs).
with_parent_sets <- function(s, max_parents, candidates, threads, nodes = NULL) {
  n <- length(s$no_parent)
  all_nodes <- is.null(nodes)
  if (all_nodes) nodes <- seq_len(n)
  paired <- layer_rows(s$data, s$lag, s$series$rows, s$covariates)
  f <- stored_forbidden(s, n, "scores$forbidden")
  out <- .Call(C_parent_sets, paired$responses, paired$lag, paired$parents, paired$covariates,
               isTRUE(s$own_lag), s$parent, f[, 1L], f[, 2L], as.integer(nodes), candidates,
               max_parents, threads)
  if (all_nodes) {
    names(out$sets) <- as.character(seq.int(2L, max_parents))
    node_names <- names(s$no_parent)
    colnames(out$candidates) <- node_names
    s$candidates <- out$candidates
    s$set_scores <- lapply(out$sets, function(m) { colnames(m) <- node_names; m })
    s$max_parents <- max_parents
    s$n_candidates <- candidates
    s$inputs_fingerprint <- inputs_fingerprint(s$data, s$no_parent, s$lag, s$series$rows, isTRUE(s$own_lag),
                                               s$covariates, set_settings(s))
  } else {
    s$candidates[, nodes] <- out$candidates
    for (k in seq_along(out$sets)) s$set_scores[[k]][, nodes] <- out$sets[[k]]
  }
  s
}

# The covariates at the response rows `at`, checked: none constant, none a
# linear function of the intercept and the others.
response_covariates <- function(covariates, at) {
  if (is.null(covariates)) return(NULL)
  values <- covariates[at, , drop = FALSE]
  names <- colnames(values)
  constant <- apply(values, 2L, function(v) all(v == v[1L]))
  if (any(constant)) {
    stop_arg("covariates", sprintf("%s constant over the response rows: the intercept already holds a constant; drop %s",
                                   covariates_named(constant, names),
                                   if (sum(constant) == 1L) "it" else "them"))
  }
  design <- qr(cbind(1, scale(values)))
  if (design$rank < ncol(design$qr)) {
    dependent <- design$pivot[-seq_len(design$rank)] - 1L
    stop_arg("covariates", sprintf("%s collinear with the intercept and the other covariates over the response rows (%s): drop %s",
                                   covariates_named(seq_along(names) %in% dependent, names),
                                   paste0("'", names, "'", collapse = ", "),
                                   if (length(dependent) == 1L) "it" else "one of each collinear group"))
  }
  values
}

# Errors for nodes that their fixed columns cannot be fitted with: an own lag
# that is constant or a linear function of the covariates, a response that
# the fixed columns fit exactly.
check_fixed_fits <- function(tables, nodes, covariate_names, own_lag) {
  node <- tables$collinear_own_lag
  if (!is.null(node)) {
    what <- if (length(covariate_names)) {
      sprintf("a linear function of the covariates (%s)", paste0("'", covariate_names, "'", collapse = ", "))
    } else {
      "constant"
    }
    stop_arg("own_lag", sprintf("cannot be used for node '%s': its own lag (its values at the previous time points) is %s over the paired rows, so it adds nothing to the intercept%s; use own_lag = FALSE, or drop the node",
                                nodes[node], what, if (length(covariate_names)) " and covariates" else ""))
  }
  exact <- tables$no_parent == -Inf
  if (any(exact)) {
    stop_arg("data", sprintf("%s fitted exactly by the columns in every model (intercept%s%s): every score of %s would be -Inf; drop %s",
                             columns_named(exact, nodes), if (length(covariate_names)) ", covariates" else "",
                             if (own_lag) ", own lag" else "", if (sum(exact) == 1L) "it" else "them",
                             if (sum(exact) == 1L) "it" else "them"))
  }
  tables$collinear_own_lag <- NULL
  tables
}

new_scores <- function(tables, x, lag, rows, series, time, filled, own_lag = FALSE, covariates = NULL) {
  tables$collinear_own_lag <- NULL
  n_fixed <- 1L + own_lag + if (is.null(covariates)) 0L else ncol(covariates)
  structure(list(no_parent = tables$no_parent, parent = tables$parent,
                 n_obs = sum(rows - lag), lag = lag, data = x, forbidden = forbidden_pairs(),
                 fingerprint = tables$fingerprint,
                 series = data.frame(series = series, rows = as.integer(rows),
                                     stringsAsFactors = FALSE),
                 time = time, filled = as.integer(filled),
                 own_lag = own_lag, covariates = covariates, n_fixed = as.integer(n_fixed),
                 inputs_fingerprint = inputs_fingerprint(x, tables$no_parent, lag, rows,
                                                         own_lag, covariates)),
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
#' With parent sets (`bic_scores(max_parents = 2)` or `3`) the children given
#' here choose their candidates again among their allowed parents, and their
#' set scores are recomputed from the object's data.
#'
#' @param scores Score tables of one layer, as from [bic_scores()].
#' @param pairs The pairs to forbid: a two-column matrix or data frame, one
#'   row per pair, the child in the first column and the parent in the
#'   second, each given by node name or index (1..N). A data frame with
#'   columns named `child` and `parent`, or `from` (the parent) and `to` (the
#'   child) as bnlearn's black lists have them, is read by those names. Other
#'   column names are read as (child, parent) with a warning, since R's edge
#'   lists put the parent first.
#' @return `scores`, with the pairs added to `forbidden`.
#' @seealso [prefer()] for parents made more or less likely,
#'   [require_parents()] for parents that must be taken.
#' @examples
#' sim <- simulate_layers(n1 = 5, n2 = 4, n_obs = 50, seed = 1)
#' s <- bic_scores(sim$data1, lag = 1)
#' s <- forbid(s, data.frame(child = c("A02", "A03"), parent = c("A01", "A01")))
#' s$forbidden
#' @export
forbid <- function(scores, pairs) {
  check_score_list(scores, "scores")
  nodes <- score_nodes(scores, "scores")
  added <- read_pairs(pairs, nodes, "pairs")
  held <- stored_forbidden(scores, length(nodes), "scores$forbidden")
  scores$forbidden <- forbidden_pairs(c(held[, 1L], added[, 1L]), c(held[, 2L], added[, 2L]))
  # The candidates are the best allowed parents: the children given new
  # forbidden parents choose theirs again.
  children <- sort(unique(added[added[, 1L] != added[, 2L], 1L]))
  if (!is.null(scores$set_scores) && length(children)) {
    scores <- with_parent_sets(scores, scores$max_parents, scores$n_candidates, default_threads(),
                               nodes = children)
  }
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
# off-diagonal parent score that is NaN or -Inf; else, when the usable scores
# are so large that their sum over the layer overflows, the largest one),
# each node's best allowed parent and its score, and the number of forbidden
# off-diagonal entries (Inf or listed). The table is read in place: it must
# already be a double matrix, since converting it would copy it.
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
  f <- effective_forbidden(s, n, arg)
  out <- threaded(.Call(C_scan_scores, as.double(np), ps, f[, 1L], f[, 2L], threads))
  list(nodes = nodes, best = out$best, best_score = out$best_score,
       n_forbidden = out$n_forbidden, invalid = out$invalid, forbidden = f)
}

describe_table <- function(x) {
  if (is.matrix(x)) sprintf("%s %d x %d matrix", typeof(x), nrow(x), ncol(x)) else describe(x)
}

# scan_table() that stops, naming the argument and the element, at an
# invalid entry. Returns list(nodes, best, best_score, n_forbidden): `best`
# holds 1-based parent indices (NA when a node has no allowed parent); with
# keep_forbidden also the forbidden pairs it scanned with (a two-column
# matrix, required parents' exclusions included).
scan_scores <- function(s, arg = "scores", threads = default_threads(), keep_forbidden = FALSE) {
  scan <- scan_table(s, arg, threads)
  problem <- invalid_entry(s, scan, arg)
  if (!is.null(problem)) stop(problem, call. = FALSE)
  scan$invalid <- NULL
  if (!keep_forbidden) scan$forbidden <- NULL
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
  too_large <- paste0(": scores this large sum past the range of doubles over the layer's nodes, ",
                      "so the summed scores would be infinite; scores from data are far smaller: ",
                      "correct the table")
  if (at[1L] == 3L) {
    return(sprintf("'%s$no_parent['%s']' is %s%s", arg, scan$nodes[at[2L]],
                   format(s$no_parent[[at[2L]]]), too_large))
  }
  if (at[1L] == 4L) {
    return(sprintf("'%s$parent['%s', '%s']' is %s%s", arg, scan$nodes[at[2L]], scan$nodes[at[3L]],
                   format(s$parent[at[2L], at[3L]]), too_large))
  }
  NULL
}

#' @export
print.orvanel_scores <- function(x, ...) {
  scan <- scan_table(x, "x")
  n_series <- if (is.null(x$series)) 1L else nrow(x$series)
  cat(sprintf("Score tables of %d nodes from %d observations (lag %d%s)\n",
              length(scan$nodes), x$n_obs, x$lag,
              if (n_series > 1L) sprintf(", %d series", n_series) else ""))
  if (!is.null(x$filled) && x$filled > 0L) {
    cat(sprintf("  %s missing values filled by interpolation\n",
                format(x$filled, big.mark = ",", scientific = FALSE)))
  }
  if (isTRUE(x$own_lag) || !is.null(x$covariates)) {
    cat(sprintf("  every model holds the intercept%s%s: %d fixed coefficients\n",
                if (isTRUE(x$own_lag)) ", the node's own lag" else "",
                if (is.null(x$covariates)) "" else
                  sprintf(", covariates %s", paste0("'", colnames(x$covariates), "'", collapse = ", ")),
                fixed_coefficients(x)))
  }
  if (!is.null(set_settings(x))) {
    cat(sprintf("  parent sets of 2%s parents among each node's best %d candidates\n",
                if (x$max_parents > 2L) sprintf(" to %d", x$max_parents) else "",
                nrow(x$candidates)))
  }
  cat(sprintf("  %s forbidden parents besides the diagonal\n",
              format(scan$n_forbidden, big.mark = ",", scientific = FALSE)))
  n <- length(scan$nodes)
  counts <- c(nrow(stored_forbidden(x, n, "x$forbidden")),
              nrow(stored_preferred(x, n, "x$preferred")),
              nrow(stored_required(x, n, "x$required")))
  cat(sprintf("  pairs given: %s forbidden (forbid()), %s preferred (prefer()), %s required (require_parents())\n",
              format_count(counts[1L]), format_count(counts[2L]), format_count(counts[3L])))
  problem <- invalid_entry(x, scan, "x")
  if (!is.null(problem)) cat("  ", problem, "\n", sep = "")
  invisible(x)
}

# max_parents and the number of candidates when the object scores parent
# sets, else NULL.
set_settings <- function(s) {
  if (is.null(s$max_parents) || s$max_parents < 2L) return(NULL)
  c(max_parents = s$max_parents, candidates = s$n_candidates)
}

# Coefficients in every model of a node (intercept, own lag, covariates).
fixed_coefficients <- function(s) {
  if (!is.null(s$n_fixed)) return(s$n_fixed)
  1L + isTRUE(s$own_lag) + if (is.null(s$covariates)) 0L else ncol(s$covariates)
}

# The red search counts one coefficient for a node without a parent and two
# with one; scores with more fixed coefficients would be misweighed by it.
check_red_scores <- function(s, arg, method) {
  if (method != "red" || !is.list(s)) return(invisible())
  if (isTRUE(s$own_lag) || !is.null(s$covariates)) {
    stop_arg(arg, "holds scores with the node's own lag or covariates: method = \"red\" assumes scores without the node's own lag or covariates; use method = \"gibbs\" or bic_scores(own_lag = FALSE)")
  }
}

# ---- parent sets ----

# Sets of `size` candidates are numbered in colex order of their positions
# among the node's candidates (1 = best): {1, 2}, {1, 3}, {2, 3}, {1, 4},
# ... Every set of the first c candidates comes before any set holding
# candidate c + 1. set_index() gives the number of a set of positions,
# set_members() the positions of a set's number.
set_index <- function(members) {
  members <- sort(as.integer(members))
  sum(choose(members - 1L, seq_along(members))) + 1
}

set_members <- function(index, size) {
  rest <- index - 1
  members <- integer(size)
  for (i in seq.int(size, 1L)) {
    c <- i - 1L
    while (choose(c + 1L, i) <= rest) c <- c + 1L
    members[i] <- c + 1L
    rest <- rest - choose(c, i)
  }
  members
}

# The nodes (1-based ids) of set `index` of `size` parents of node `node`.
set_parents <- function(scores, node, size, index) {
  scores$candidates[set_members(index, size), node]
}

# The number of the set of parents `parents` (node ids) of node `node`
# among the sets of its size; NA when one of them is not a candidate.
parents_set <- function(scores, node, parents) {
  positions <- match(parents, scores$candidates[, node])
  if (anyNA(positions) || anyDuplicated(positions)) return(NA_real_)
  set_index(positions)
}

# Per node and set size k = 0..max_parents, the log of the sum of
# exp(-score / 2) over the node's sets of k parents: the no-parent score
# (k = 0), every allowed parent (k = 1), its candidates' sets (k >= 2);
# forbidden pairs left out. An N x (max_parents + 1) matrix, rows named by
# node. `singles = FALSE` leaves the k = 1 column NA and the table unread.
set_size_log_sums <- function(scores, threads = default_threads(), singles = TRUE) {
  check_score_list(scores, "scores")
  nodes <- score_nodes(scores, "scores")
  f <- stored_forbidden(scores, length(nodes), "scores$forbidden")
  sets <- if (is.null(scores$set_scores)) list() else unname(scores$set_scores)
  m <- .Call(C_set_size_log_sums, as.double(scores$no_parent), if (singles) scores$parent,
             f[, 1L], f[, 2L], sets, threads)
  dimnames(m) <- list(nodes, as.character(seq.int(0L, length(sets) + 1L)))
  m
}

# The object without its table, when the table still is the one its data
# give (same fingerprint): enough to rebuild it elsewhere with
# rebuild_scores(). NULL when the table was changed by hand or the object
# does not carry its data.
score_recipe <- function(s, threads = default_threads()) {
  if (!is.list(s) || is.null(s$data) || is.null(s$lag) || is.null(s$fingerprint)) return(NULL)
  ps <- s$parent
  if (!is.matrix(ps) || !is.double(ps) || nrow(ps) != ncol(ps) || nrow(ps) == 0L) return(NULL)
  if (!identical(threaded(.Call(C_table_fingerprint, ps, threads)), s$fingerprint)) return(NULL)
  if (!is.null(s$inputs_fingerprint) &&
      !identical(inputs_fingerprint(s$data, s$no_parent, s$lag, s$series$rows,
                                    isTRUE(s$own_lag), s$covariates, set_settings(s)),
                 s$inputs_fingerprint)) {
    return(NULL)
  }
  s$parent <- NULL
  s$candidates <- NULL
  s$set_scores <- NULL
  class(s) <- "orvanel_score_recipe"
  s
}

# A hash of the parts of a score object besides its table (the data, the
# scores without a parent, the lag, the rows of each series, the fixed
# columns), as built: with the table's own fingerprint it tells whether any
# part was edited since. Without own lag and covariates it hashes what
# objects made before those existed hash. The MD5 of the serialised bytes,
# hashed in memory: the same value as the file-based hash of earlier
# versions, so that their objects still match.
inputs_fingerprint <- function(data, no_parent, lag, rows = NULL, own_lag = FALSE, covariates = NULL,
                               sets = NULL) {
  parts <- list(data, no_parent, lag, as.integer(rows))
  if (own_lag || !is.null(covariates)) parts <- c(parts, list(own_lag, covariates))
  if (!is.null(sets)) parts <- c(parts, list(sets))
  bytes <- serialize(parts, NULL, xdr = FALSE)
  digest::digest(bytes, algo = "md5", serialize = FALSE)
}

# The score object back from score_recipe(): the tables rebuilt from the
# data, bit-identical to the original ones, with its forbidden pairs.
rebuild_scores <- function(recipe, threads = default_threads()) {
  if (!inherits(recipe, "orvanel_score_recipe")) {
    stop_arg("recipe", "must come from score_recipe(), not ", describe(recipe))
  }
  rows <- if (is.null(recipe$series)) nrow(recipe$data) else recipe$series$rows
  own_lag <- isTRUE(recipe$own_lag)
  tables <- layer_tables(recipe$data, recipe$lag, rows, threads, recipe$covariates, own_lag)
  s <- new_scores(tables, recipe$data, recipe$lag, rows,
                  if (is.null(recipe$series)) "1" else recipe$series$series,
                  recipe$time, if (is.null(recipe$filled)) 0L else recipe$filled,
                  own_lag, recipe$covariates)
  if (!identical(s$fingerprint, recipe$fingerprint) || !identical(s$no_parent, recipe$no_parent)) {
    stop_arg("recipe", sprintf("gives different tables here (fingerprint %s, expected %s): ",
                               s$fingerprint, recipe$fingerprint),
             "they cannot be rebuilt identically")
  }
  s$forbidden <- stored_forbidden(recipe, length(s$no_parent), "recipe$forbidden")
  if (!is.null(set_settings(recipe))) {
    s <- with_parent_sets(s, recipe$max_parents, recipe$n_candidates, threads)
  }
  s$preferred <- recipe$preferred
  s$required <- recipe$required
  s
}
