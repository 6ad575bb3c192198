# Where each chain starts: the kinds of start, the given starts checked
# against the tables, and a chain's start as node ids.

resolve_start_kind <- function(start, chains) {
  if (is.null(start)) return(if (chains > 1L) "dispersed" else "best")
  kinds <- c("best", "random", "dispersed")
  if (!is.character(start) || length(start) != 1L || !start %in% kinds) {
    stop_arg("start", "must be one of \"best\", \"random\" or \"dispersed\"")
  }
  start
}

# Per chain: list(kind = "given", ids) with ids integer (NA for no parent),
# or list(kind = "random") drawn on the chain's own stream.
resolve_starts <- function(given, arg, kind, chains, t) {
  if (!is.null(given)) {
    is_list <- is.list(given) && !is.data.frame(given)
    per_chain <- if (is_list) given else rep(list(given), chains)
    if (length(per_chain) != chains) {
      stop_arg(arg, sprintf("must be one start vector or a list of one per chain (%d), not %d",
                            chains, length(per_chain)))
    }
    return(lapply(seq_len(chains), function(k) {
      what <- if (chains > 1L && is.list(given)) sprintf("%s[[%d]]", arg, k) else arg
      list(kind = "given", ids = start_ids(per_chain[[k]], what, t))
    }))
  }
  best <- list(kind = "given", ids = t$best)
  lapply(seq_len(chains), function(k) {
    if (kind == "best" || (kind == "dispersed" && k == 1L)) best else list(kind = "random")
  })
}

# One start vector as parent indices: names or whole numbers, NA for none,
# matched to the nodes by name when it has names. A forbidden start parent is
# an error, unless the node has no allowed parent at all (it then starts
# without one).
start_ids <- function(start, arg, t) {
  n <- t$n
  nodes <- t$nodes
  if (length(start) != n) {
    stop_arg(arg, sprintf("must have one parent per node (%d), not %d", n, length(start)))
  }
  start <- align_to_nodes(start, nodes, arg)
  if (is.factor(start)) start <- as.character(start)
  if (is.character(start)) {
    ids <- match(start, nodes)
    unknown <- is.na(ids) & !is.na(start)
    if (any(unknown)) {
      j <- which(unknown)[1L]
      stop_arg(sprintf("%s['%s']", arg, nodes[j]), sprintf("names unknown node '%s'", start[j]))
    }
  } else if ((is.numeric(start) || is.logical(start)) &&
             all(is.na(start) | start == round(start))) {
    out <- !is.na(start) & (start < 1 | start > n)
    if (any(out)) {
      j <- which(out)[1L]
      stop_arg(sprintf("%s['%s']", arg, nodes[j]),
               sprintf("is %s, outside the layer's nodes 1..%d", format(start[j]), n))
    }
    ids <- as.integer(start)
  } else {
    stop_arg(arg, "must hold node names or whole-number indices, not ", describe(start))
  }
  self <- which(!is.na(ids) & ids == seq_len(n))
  if (length(self)) {
    stop_arg(sprintf("%s['%s']", arg, nodes[self[1L]]), "starts the node at itself")
  }
  has <- which(!is.na(ids))
  if (length(has)) {
    forbidden <- !is.finite(t$parent[cbind(has, ids[has])]) |
      forbidden_pair(t, has, ids[has])
    no_allowed <- is.na(t$best[has])
    if (any(forbidden & !no_allowed)) {
      j <- has[which(forbidden & !no_allowed)[1L]]
      stop_arg(sprintf("%s['%s']", arg, nodes[j]),
               sprintf("starts node '%s' at '%s', a forbidden parent", nodes[j], nodes[ids[j]]))
    }
    ids[has[forbidden & no_allowed]] <- NA_integer_
  }
  without <- intersect(t$required, which(is.na(ids)))
  if (length(without)) {
    j <- without[1L]
    stop_arg(sprintf("%s['%s']", arg, nodes[j]),
             sprintf("starts node '%s' without a parent, but its parent is required", nodes[j]))
  }
  ids
}

forbidden_pair <- function(t, child, parent) {
  fc <- t$forbidden[[1L]]
  if (!length(fc)) return(rep(FALSE, length(child)))
  pair_key(child, parent, t$n) %in% pair_key(fc, t$forbidden[[2L]], t$n)
}

chain_start <- function(start, t) {
  if (start$kind == "given") return(start$ids)
  .Call(C_random_start, t$no_parent, t$parent, t$forbidden, !is.na(t$best))
}
