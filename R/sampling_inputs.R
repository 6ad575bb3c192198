# The checks of sample_networks()'s and continue_sampling()'s inputs, and the
# layer tables as the samplers read them.

# A layer's tables as the native sampler reads them: the score vector and
# matrix as they are (doubles, read in place), the forbidden pairs, node
# names, each node's best allowed parent, and what a worker in another
# process needs to rebuild the tables.
sampler_tables <- function(scores, arg, threads) {
  check_score_list(scores, arg)
  # Hand-made tables of whole numbers become doubles here (a copy); tables
  # from bic_scores() are doubles and are read in place.
  if (is.numeric(scores$no_parent) && !is.double(scores$no_parent)) {
    scores$no_parent <- stats::setNames(as.double(scores$no_parent), names(scores$no_parent))
  }
  if (is.matrix(scores$parent) && (is.integer(scores$parent) || is.logical(scores$parent))) {
    storage.mode(scores$parent) <- "double"
  }
  scan <- scan_scores(scores, arg, threads, keep_forbidden = TRUE)
  n <- length(scan$nodes)
  forbidden <- scan$forbidden
  pairs <- list(forbidden[, 1L], forbidden[, 2L])
  # Preferred pairs follow the forbidden ones, as score shifts.
  preferred <- stored_preferred(scores, n, paste0(arg, "$preferred"))
  if (nrow(preferred)) {
    refuse_overflowing_shifts(scores$parent, preferred, forbidden, scan$nodes, arg)
    pairs <- c(pairs, list(as.integer(preferred$child), as.integer(preferred$parent),
                           -2 * as.double(preferred$log_odds)))
    scan$best <- preferred_best(scan$best, scores$parent, forbidden, preferred)
  }
  list(arg = arg, n = n, nodes = scan$nodes, no_parent = scores$no_parent,
       parent = scores$parent, forbidden = pairs, best = scan$best,
       n_forbidden = scan$n_forbidden,
       required = stored_required(scores, n, paste0(arg, "$required"))[, 1L],
       n_obs = scores$n_obs, source = scores)
}

# A preferred shift applied to a huge finite score can leave the range of
# doubles: the sampler would read -Inf or Inf for an allowed parent.
refuse_overflowing_shifts <- function(parent, preferred, forbidden, nodes, arg) {
  at <- cbind(preferred$child, preferred$parent)
  shifted <- parent[at] - 2 * preferred$log_odds
  n <- length(nodes)
  listed <- pair_key(preferred$child, preferred$parent, n) %in%
    pair_key(forbidden[, 1L], forbidden[, 2L], n)
  bad <- which(is.finite(parent[at]) & !listed & !is.finite(shifted))
  if (length(bad)) {
    k <- bad[1L]
    stop_arg(sprintf("%s$preferred", arg),
             sprintf(paste0("shifts the score of parent '%s' of node '%s', %s, by %s (-2 * log_odds) ",
                            "past the range of doubles: give a log_odds of a sensible size"),
                     nodes[at[k, 2L]], nodes[at[k, 1L]], format(parent[at][k]),
                     format(-2 * preferred$log_odds[k])))
  }
}

resolve_n_obs <- function(n_obs, s1, s2) {
  if (!is.null(n_obs)) return(check_count(n_obs, "n_obs", lower = 1))
  if (is.null(s1$n_obs) || is.null(s2$n_obs)) {
    stop_arg("n_obs", "is needed: the score tables do not record their number of observations")
  }
  n1 <- check_count(s1$n_obs, "scores1$n_obs", lower = 1)
  n2 <- check_count(s2$n_obs, "scores2$n_obs", lower = 1)
  min(n1, n2)
}

check_links <- function(links, nodes1, nodes2) {
  if (!is.list(links) || is.null(links$links1) || is.null(links$links2)) {
    stop_arg("links", "must be links from make_links(), not ", describe(links))
  }
  check_layers_not_swapped(links, nodes1, nodes2)
  layers <- list(list(m = links$links1, nodes = nodes1, own = 1L, other = nodes2,
                      given = links$nodes1),
                 list(m = links$links2, nodes = nodes2, own = 2L, other = nodes1,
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
    if (!is.null(layer$given) && length(layer$given) != length(layer$nodes)) {
      stop_arg(sprintf("links$nodes%d", layer$own),
               sprintf("has %d names but layer %d has %d nodes", length(layer$given),
                       layer$own, length(layer$nodes)))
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
      stop_arg(what, sprintf("row %d has count %s, outside 0..%d", which(bad)[1L],
                             format(counts[bad][1L], scientific = FALSE), ncol(m) - 1L))
    }
    if (ncol(m) > 1L) {
      ids <- m[, -ncol(m), drop = FALSE]
      used <- col(ids) <= counts
      out <- used & (ids < 1 | ids > length(layer$other))
      if (any(out)) {
        at <- which(out, arr.ind = TRUE)[1L, ]
        stop_arg(what, sprintf("row %d holds id %s, outside the other layer's nodes 1..%d",
                               at[1L], format(ids[at[1L], at[2L]], scientific = FALSE),
                               length(layer$other)))
      }
    }
  }
  storage.mode(links$links1) <- "integer"
  storage.mode(links$links2) <- "integer"
  links
}

# A required parent rules out "no parent", which the red search always
# compares against: only the gibbs method keeps required parents.
check_required_method <- function(t, method) {
  if (method == "red" && length(t$required)) {
    stop_arg(t$arg, sprintf(paste0("has %d required parent%s (require_parents()), which method ",
                                   "\"red\" cannot keep: use method = \"gibbs\", or forbid() the ",
                                   "other parents instead"),
                            length(t$required), if (length(t$required) == 1L) "" else "s"))
  }
}

# Score objects given in the wrong order, or for another layer, would
# otherwise be blamed on the links: say which argument is likely wrong.
check_layers_not_swapped <- function(links, nodes1, nodes2) {
  rows <- c(NROW(links$links1), NROW(links$links2))
  n <- c(length(nodes1), length(nodes2))
  named <- !is.null(links$nodes1) && !is.null(links$nodes2)
  swapped <- if (named) {
    identical(links$nodes1, nodes2) && identical(links$nodes2, nodes1) && !identical(nodes1, nodes2)
  } else {
    all(rows == rev(n)) && n[1L] != n[2L]
  }
  if (swapped) {
    stop_arg("scores1", "and 'scores2' look swapped: the links' layer 1 has the nodes of ",
             "'scores2' and their layer 2 those of 'scores1'")
  }
  for (l in 1:2) {
    if (rows[l] == n[l] || n[l] != rows[3L - l]) next
    stop_arg(sprintf("scores%d", l),
             sprintf("has %d nodes, as many as the links' layer %d, but their layer %d has %d: ",
                     n[l], 3L - l, l, rows[l]),
             sprintf("is it layer %d's score object?", 3L - l))
  }
}

# A coupling chosen under one prior over parents is no choice for another.
check_evidence_prior <- function(evidence, prior) {
  used <- attr(evidence, "settings")$parent_prior
  if (is.null(used)) used <- list(kind = "uniform", weights = NULL)
  same <- identical(used$weights, prior$weights) ||
    (!is.null(used$weights) && !is.null(prior$weights) &&
       isTRUE(all.equal(used$weights, prior$weights)))
  if (!same) {
    stop_arg("coupling", "was chosen by coupling_evidence() under another prior over parents (",
             describe_parent_prior(used), "), not this run's (", describe_parent_prior(prior),
             "): give both the same parent_prior")
  }
}

check_method <- function(method) {
  if (identical(method, c("gibbs", "red"))) return("gibbs")
  if (!is.character(method) || length(method) != 1L || !method %in% c("red", "gibbs")) {
    stop_arg("method", "must be \"red\" or \"gibbs\"")
  }
  method
}

check_coupling <- function(coupling) {
  if (!is.numeric(coupling) || length(coupling) != 1L || !is.finite(coupling) || coupling < 0) {
    stop_arg("coupling", "must be a single finite number >= 0, or \"auto\" to choose it ",
             "from the data")
  }
  as.double(coupling)
}

# The gibbs method's model needs the links as one set of pairs: links2 the
# transpose of links1, each pair once, as make_links() builds them.
check_transposed_links <- function(links) {
  p1 <- link_pairs(links$links1)
  p2 <- link_pairs(links$links2)[, 2:1, drop = FALSE]
  n2 <- nrow(links$links2)
  key <- function(p) sort(pair_key(p[, 1L], p[, 2L], n2))
  if (anyDuplicated(key(p1)) || !identical(key(p1), key(p2))) {
    stop_arg("links", "must be one set of (layer-1, layer-2) pairs for method \"gibbs\": ",
             "links$links2 the transpose of links$links1, each pair once, as make_links() builds them")
  }
}
