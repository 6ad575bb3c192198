# TEMPORARY development stand-ins, replaced by the native score-table scans.
score_nodes <- function(s) {
  n <- length(s$no_parent)
  nodes <- names(s$no_parent)
  if (is.null(nodes)) nodes <- rownames(s$parent)
  if (is.null(nodes)) nodes <- colnames(s$parent)
  if (is.null(nodes)) nodes <- paste0("node", seq_len(n))
  if (anyDuplicated(nodes)) stop("dup")
  for (dn in list(rownames(s$parent), colnames(s$parent))) {
    if (!is.null(dn) && !identical(as.character(dn), nodes)) stop_arg("scores", "names mismatch")
  }
  nodes
}
scan_scores <- function(s, arg) {
  if (!is.list(s) || is.null(s$no_parent) || is.null(s$parent)) {
    stop_arg(arg, "must be score tables (a list with 'no_parent' and 'parent'), ",
             "as from bic_scores(), not ", describe(s))
  }
  np <- s$no_parent; ps <- s$parent; n <- length(np)
  if (!is.numeric(np) || n == 0L) stop_arg(paste0(arg, "$no_parent"), "must be a non-empty numeric vector")
  if (!is.matrix(ps) || !is.numeric(ps) || nrow(ps) != n || ncol(ps) != n) {
    stop_arg(paste0(arg, "$parent"), sprintf("must be a %d x %d numeric matrix", n, n))
  }
  nodes <- score_nodes(s)
  if (any(!is.finite(np))) {
    bad <- which(!is.finite(np))[1L]
    stop_arg(sprintf("%s$no_parent['%s']", arg, nodes[bad]),
             sprintf("is %s: scores without a parent must be finite", format(np[bad])))
  }
  off <- ps; diag(off) <- Inf
  if (!is.null(s$forbidden) && nrow(s$forbidden)) off[s$forbidden] <- Inf
  badm <- is.na(off) | off == -Inf
  if (any(badm)) {
    at <- which(badm, arr.ind = TRUE)[1L, ]
    stop_arg(sprintf("%s$parent['%s', '%s']", arg, nodes[at[1L]], nodes[at[2L]]),
             sprintf("is %s: parent scores must be finite or Inf (forbidden)", format(ps[at[1L], at[2L]])))
  }
  best <- vapply(seq_len(n), function(j) {
    if (!any(is.finite(off[j, ]))) return(NA_integer_)
    which.min(off[j, ])
  }, integer(1))
  best_score <- ifelse(is.na(best), NA_real_, off[cbind(seq_len(n), ifelse(is.na(best), 1L, best))])
  list(nodes = nodes, best = best, best_score = best_score, n_forbidden = sum(off == Inf) - n)
}
score_recipe <- function(s) NULL
rebuild_scores <- function(recipe, threads) stop("no recipe")
default_threads <- function() 1L
