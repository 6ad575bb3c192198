#' Sample the two coupled networks
#'
#' Runs the Markov chain Monte Carlo search over the networks of both layers
#' (the native sampler `Red`) and tallies, for every node, how often each
#' parent was held after the burn-in.
#'
#' Each iteration sweeps layer 2 and then layer 1. In a sweep every node
#' draws a candidate parent, weighted by the walks node -> linked node of the
#' other layer -> that node's current parent -> its linked nodes back in this
#' layer; it proposes the better of no parent and the candidate, and a
#' logistic test on the score difference may keep its current state instead.
#' The whole layer then takes all proposals or none, by the same test on the
#' summed scores. Draws come from R's generator: call [set.seed()] first for a
#' reproducible run.
#'
#' @section Forbidden parents:
#' An infinite score forbids a parent (a black list is just `Inf` in the
#' table). A candidate scored `Inf` is never better than having no parent,
#' whose score is finite, so it is never proposed and never tallied. Starting
#' parents must therefore have finite scores: the default start takes each
#' node's best-scoring other node, and a given start with an `Inf` score is an
#' error. A node with no allowed parent at all starts at itself as a
#' placeholder; having no parent always beats it, so the first sweep drops it
#' (the layer's first decision is then taken for granted) and it is never
#' tallied.
#'
#' @param scores1,scores2 Score tables of layer 1 and layer 2, as from
#'   [bic_scores()]: lists with `no_parent` (finite, one per node) and
#'   `parent` (an N x N matrix, element `[j, k]` the score of node `j` with
#'   parent `k`, finite or `Inf`), and `n_obs`.
#' @param links The links between the layers, from [make_links()].
#' @param n_iter Number of iterations.
#' @param burn_in Number of first iterations left out of the tallies
#'   (`0 <= burn_in < n_iter`).
#' @param start1,start2 Starting parent of every node of each layer, by index
#'   or by name; `NULL` (the default) for each node's best-scoring other node.
#' @param n_obs Number of observations behind the scores; taken from the
#'   score tables when `NULL`. It enters the exp traces only.
#' @param quiet `TRUE` to suppress the sampler's progress lines.
#' @return An object of class `orvanel_sample`, a list with
#'   \item{freq1, freq2}{integer child x parent matrices counting how often
#'     each node held each parent over the tallied iterations;}
#'   \item{n_tallied}{the number of tallied iterations, `n_iter - burn_in`;}
#'   \item{traces}{a data frame with one row per iteration: `iteration`, the
#'     summed scores `score1`, `score2` of each layer and the exp-term sums
#'     `exp1`, `exp2` (`exp1` includes layer 2's terms);}
#'   \item{settings}{`n_iter`, `burn_in`, `n_obs` and the start parents.}
#'   See [edge_probabilities()], [top_parents()], `summary()`, `plot()`.
#' @examples
#' sim <- simulate_layers(n1 = 6, n2 = 5, n_obs = 60, seed = 2)
#' s1 <- bic_scores(sim$data1, lag = 1)
#' s2 <- bic_scores(sim$data2, lag = 1)
#' links <- make_links(sim$links, s1, s2)
#' set.seed(3)
#' fit <- sample_networks(s1, s2, links, n_iter = 500, burn_in = 100, quiet = TRUE)
#' fit
#' @export
sample_networks <- function(scores1, scores2, links, n_iter, burn_in = n_iter %/% 2,
                            start1 = NULL, start2 = NULL, n_obs = NULL, quiet = FALSE) {
  s1 <- check_scores(scores1, "scores1")
  s2 <- check_scores(scores2, "scores2")
  n_obs <- resolve_n_obs(n_obs, s1, s2)
  links <- check_links(links, s1, s2)
  n_iter <- check_count(n_iter, "n_iter", lower = 1)
  burn_in <- check_count(burn_in, "burn_in", lower = 0, upper = n_iter - 1)
  start1 <- resolve_start(start1, s1, "start1")
  start2 <- resolve_start(start2, s2, "start2")
  check_flag(quiet, "quiet")

  run <- function() call_sampler(s1, s2, links, start1, start2, n_obs, n_iter, burn_in)
  out <- if (quiet) {
    res <- NULL
    utils::capture.output(res <- run())
    res
  } else {
    run()
  }
  new_sample(out, s1, s2, start1, start2, n_obs, n_iter, burn_in)
}

# The 32 vectors of the sampler, in its order; the unused spare arguments get
# minimal vectors.
call_sampler <- function(s1, s2, links, start1, start2, n_obs, n_iter, burn_in) {
  n1 <- length(s1$no_parent)
  n2 <- length(s2$no_parent)
  .C(C_Red,
     start1, n1, start2, n2,
     links$links1, nrow(links$links1), ncol(links$links1),
     links$links2, nrow(links$links2), ncol(links$links2),
     0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, n_obs, n_iter, burn_in,
     parentFreq2 = integer(n2 * n2), parentFreq1 = integer(n1 * n1),
     scoreTrace2 = double(n_iter), scoreTrace1 = double(n_iter),
     expTrace2 = double(n_iter), expTrace1 = double(n_iter),
     s2$no_parent, s2$parent, s1$no_parent, s1$parent,
     NAOK = TRUE)
}

new_sample <- function(out, s1, s2, start1, start2, n_obs, n_iter, burn_in) {
  n1 <- length(s1$no_parent)
  n2 <- length(s2$no_parent)
  freq <- function(v, n, nodes) matrix(v, n, n, dimnames = list(child = nodes, parent = nodes))
  structure(list(
    freq1 = freq(out$parentFreq1, n1, s1$nodes),
    freq2 = freq(out$parentFreq2, n2, s2$nodes),
    n_tallied = n_iter - burn_in,
    traces = data.frame(iteration = seq_len(n_iter),
                        score1 = out$scoreTrace1, score2 = out$scoreTrace2,
                        exp1 = out$expTrace1, exp2 = out$expTrace2),
    settings = list(n_iter = n_iter, burn_in = burn_in, n_obs = n_obs,
                    start1 = stats::setNames(s1$nodes[start1], s1$nodes),
                    start2 = stats::setNames(s2$nodes[start2], s2$nodes))
  ), class = "orvanel_sample")
}

# Score tables as the sampler reads them: double vectors, names resolved.
check_scores <- function(scores, arg) {
  if (!is.list(scores) || is.null(scores$no_parent) || is.null(scores$parent)) {
    stop_arg(arg, "must be score tables (a list with 'no_parent' and 'parent'), ",
             "as from bic_scores(), not ", describe(scores))
  }
  np <- scores$no_parent
  ps <- scores$parent
  n <- length(np)
  if (!is.numeric(np) || n == 0L) {
    stop_arg(paste0(arg, "$no_parent"), "must be a non-empty numeric vector, not ", describe(np))
  }
  if (!is.matrix(ps) || !is.numeric(ps) || nrow(ps) != n || ncol(ps) != n) {
    stop_arg(paste0(arg, "$parent"),
             sprintf("must be a %d x %d numeric matrix (one row and column per node), not ", n, n),
             describe(ps))
  }
  nodes <- names(np)
  if (is.null(nodes)) nodes <- rownames(ps)
  if (is.null(nodes)) nodes <- paste0("node", seq_len(n))
  if (anyDuplicated(nodes)) stop_arg(arg, "has duplicated node name '", nodes[anyDuplicated(nodes)], "'")
  for (dn in list(rownames(ps), colnames(ps))) {
    if (!is.null(dn) && !identical(dn, nodes)) {
      stop_arg(paste0(arg, "$parent"), "has row or column names that do not match the node names")
    }
  }
  if (any(!is.finite(np))) {
    bad <- which(!is.finite(np))[1L]
    stop_arg(sprintf("%s$no_parent['%s']", arg, nodes[bad]),
             sprintf("is %s: scores without a parent must be finite", format(np[bad])))
  }
  bad <- is.na(ps) | ps == -Inf
  if (any(bad)) {
    at <- which(bad, arr.ind = TRUE)[1L, ]
    stop_arg(sprintf("%s$parent['%s', '%s']", arg, nodes[at[1L]], nodes[at[2L]]),
             sprintf("is %s: parent scores must be finite or Inf (forbidden)",
                     format(ps[at[1L], at[2L]])))
  }
  list(no_parent = as.double(np), parent = matrix(as.double(ps), n, n), nodes = nodes,
       n_obs = scores$n_obs)
}

resolve_n_obs <- function(n_obs, s1, s2) {
  if (!is.null(n_obs)) return(check_count(n_obs, "n_obs", lower = 1))
  if (is.null(s1$n_obs) || is.null(s2$n_obs)) {
    stop_arg("n_obs", "is needed: the score tables do not record their number of observations")
  }
  if (!identical(as.integer(s1$n_obs), as.integer(s2$n_obs))) {
    stop_arg("n_obs", sprintf("is needed: the score tables come from different numbers of observations (%s and %s)",
                              format(s1$n_obs), format(s2$n_obs)))
  }
  check_count(s1$n_obs, "scores1$n_obs", lower = 1)
}

check_links <- function(links, s1, s2) {
  if (!is.list(links) || is.null(links$links1) || is.null(links$links2)) {
    stop_arg("links", "must be links from make_links(), not ", describe(links))
  }
  layers <- list(list(m = links$links1, nodes = s1$nodes, own = 1L, other = s2$nodes,
                      given = links$nodes1),
                 list(m = links$links2, nodes = s2$nodes, own = 2L, other = s1$nodes,
                      given = links$nodes2))
  for (layer in layers) {
    what <- sprintf("links$links%d", layer$own)
    m <- layer$m
    if (!is.matrix(m) || !is.numeric(m) || ncol(m) < 1L) {
      stop_arg(what, "must be an integer list matrix, not ", describe(m))
    }
    if (nrow(m) != length(layer$nodes)) {
      stop_arg(what, sprintf("has %d rows but layer %d has %d nodes", nrow(m), layer$own,
                             length(layer$nodes)))
    }
    if (!is.null(layer$given) && !identical(layer$given, layer$nodes)) {
      differ <- which(layer$given != layer$nodes)[1L]
      stop_arg("links", sprintf("node names of layer %d do not match those of scores%d (node %d is '%s' in the links, '%s' in the scores)",
                                layer$own, layer$own, differ, layer$given[differ], layer$nodes[differ]))
    }
    if (anyNA(m) || any(m != round(m))) stop_arg(what, "must hold whole numbers only")
    counts <- m[, ncol(m)]
    bad <- counts < 0 | counts > ncol(m) - 1L
    if (any(bad)) {
      stop_arg(what, sprintf("row %d has count %d, outside 0..%d", which(bad)[1L],
                             counts[bad][1L], ncol(m) - 1L))
    }
    for (r in which(counts > 0)) {
      ids <- m[r, seq_len(counts[r])]
      if (any(ids < 1 | ids > length(layer$other))) {
        stop_arg(what, sprintf("row %d holds id %d, outside the other layer's nodes 1..%d",
                               r, ids[ids < 1 | ids > length(layer$other)][1L],
                               length(layer$other)))
      }
    }
  }
  storage.mode(links$links1) <- "integer"
  storage.mode(links$links2) <- "integer"
  links
}

# Start parents as integer ids: the given ones checked, or each node's
# best-scoring other node.
resolve_start <- function(start, s, arg) {
  n <- length(s$nodes)
  allowed <- is.finite(s$parent)
  diag(allowed) <- FALSE
  if (is.null(start)) return(default_start(s$parent, allowed))
  if (length(start) != n) stop_arg(arg, sprintf("must have one parent per node (%d), not %d", n, length(start)))
  if (is.factor(start)) start <- as.character(start)
  if (anyNA(start)) stop_arg(sprintf("%s[%d]", arg, which(is.na(start))[1L]), "is missing (NA)")
  if (is.character(start)) {
    ids <- match(start, s$nodes)
    if (anyNA(ids)) {
      j <- which(is.na(ids))[1L]
      stop_arg(sprintf("%s[%d]", arg, j), sprintf("names unknown node '%s'", start[j]))
    }
  } else if (is.numeric(start) && all(start == round(start))) {
    out <- start < 1 | start > n
    if (any(out)) {
      j <- which(out)[1L]
      stop_arg(sprintf("%s[%d]", arg, j), sprintf("is %s, outside the layer's nodes 1..%d",
                                                 format(start[j]), n))
    }
    ids <- as.integer(start)
  } else {
    stop_arg(arg, "must hold node names or whole-number indices, not ", describe(start))
  }
  forbidden <- !is.finite(s$parent[cbind(seq_len(n), ids)]) & rowSums(allowed) > 0
  if (any(forbidden)) {
    j <- which(forbidden)[1L]
    stop_arg(sprintf("%s[%d]", arg, j), sprintf("starts node '%s' at '%s', a forbidden parent (score Inf)",
                                               s$nodes[j], s$nodes[ids[j]]))
  }
  ids
}

default_start <- function(parent, allowed) {
  n <- nrow(parent)
  vapply(seq_len(n), function(j) {
    if (!any(allowed[j, ])) return(j)
    candidates <- which(allowed[j, ])
    candidates[which.min(parent[j, candidates])]
  }, integer(1))
}
