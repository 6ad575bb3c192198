# The fit object: built from the chains' runs, one chain of it, two runs
# merged into one, and the warning for chains that never moved.

new_sample <- function(runs, t1, t2, settings, first_iteration, inputs) {
  sparse <- function(tr, t) {
    Matrix::sparseMatrix(i = tr$i, j = tr$j, x = tr$x, dims = c(t$n, t$n),
                         dimnames = list(child = t$nodes, parent = t$nodes))
  }
  as_names <- state_names
  chains <- lapply(runs, function(r) {
    ch <- list(freq1 = sparse(r$tally1, t1), freq2 = sparse(r$tally2, t2),
               start1 = as_names(r$start1, t1), start2 = as_names(r$start2, t2),
               final1 = as_names(r$final1, t1), final2 = as_names(r$final2, t2),
               seed_start = r$seed_start, seed = r$seed, key = r$key)
    # Gibbs: the averaged conditionals (edge_mass()) and the sums they come
    # from, which a continuation goes on adding to.
    if (!is.null(r$mass1)) {
      ch$mass1 <- sparse(r$mass1, t1)
      ch$mass2 <- sparse(r$mass2, t2)
      if (!is.null(r$sums) && sums_entries(r$sums) <= kept_sums_limit()) ch$sums <- r$sums
    }
    ch$seal <- chain_seal(ch)
    if (!is.null(r$thinned)) {
      # A set chain's states: iterations x nodes x members.
      name_states <- function(m, t) {
        if (ncol(m) > t$n) {
          return(array(m, c(nrow(m), t$n, ncol(m) %/% t$n),
                       dimnames = list(iteration = r$thinned$iteration, node = t$nodes,
                                       member = NULL)))
        }
        dimnames(m) <- list(iteration = r$thinned$iteration, node = t$nodes)
        m
      }
      ch$thinned <- list(iteration = r$thinned$iteration,
                         states1 = name_states(r$thinned$states1, t1),
                         states2 = name_states(r$thinned$states2, t2))
    }
    ch
  })
  traces <- do.call(rbind, lapply(runs, `[[`, "traces"))
  rownames(traces) <- NULL
  structure(list(
    freq1 = Reduce(`+`, lapply(chains, `[[`, "freq1")),
    freq2 = Reduce(`+`, lapply(chains, `[[`, "freq2")),
    # A double, as every count of tallied iterations: their products and sums
    # over chains pass 2^31 - 1 where integers would overflow.
    n_tallied = as.double(max(0, settings$n_iter - max(0, settings$burn_in - first_iteration))),
    traces = traces,
    chains = chains,
    nodes1 = t1$nodes, nodes2 = t2$nodes,
    settings = fit_settings(settings),
    inputs = inputs,
    format_version = fit_version
  ), class = "orvanel_sample")
}

fit_settings <- function(settings) {
  settings[c("n_iter", "burn_in", "n_obs", "chains", "start", "thin", "keep_states", "method",
             "coupling", "coupling_chosen", "threads", "parent_prior", "layer_names",
             "max_parents")]
}

# Chain k of a fit as a fit of that one chain, without the inputs (a
# checkpoint keeps its own).
chain_of <- function(fit, k) {
  one <- fit
  ch <- fit$chains[[k]]
  one$chains <- list(ch)
  one$freq1 <- ch$freq1
  one$freq2 <- ch$freq2
  traces <- fit$traces[fit$traces$chain == k, , drop = FALSE]
  traces$chain <- rep(1L, nrow(traces))
  rownames(traces) <- NULL
  one$traces <- traces
  one$settings$chains <- 1L
  one$inputs <- NULL
  one
}

# A run followed by its continuation, as one run.
merge_samples <- function(first, more) {
  chains <- Map(function(a, b) {
    out <- b
    out$freq1 <- a$freq1 + b$freq1
    out$freq2 <- a$freq2 + b$freq2
    # The continuation started from a's sums, so b's cover the whole chain.
    # Without them (too many to keep) b's cover the continuation alone: the
    # whole chain's probabilities are the two parts' weighted by their
    # tallied iterations, and the sums go. A chain saved without either
    # (0.2.0) is left with its visit shares.
    if (is.null(a$sums)) {
      if (!is.null(a$mass1) && !is.null(b$mass1)) {
        weight <- c(as.double(first$n_tallied), as.double(more$n_tallied))
        out$mass1 <- pooled_parts(a$mass1, b$mass1, weight)
        out$mass2 <- pooled_parts(a$mass2, b$mass2, weight)
        out$sums <- NULL
      } else {
        out$mass1 <- out$mass2 <- out$sums <- NULL
      }
    }
    out$start1 <- a$start1
    out$start2 <- a$start2
    out$seed_start <- a$seed_start
    if (!is.null(a$thinned)) {
      stack <- function(x, y) {
        if (length(dim(x)) == 3L) {
          m <- array(NA_integer_, c(nrow(x) + nrow(y), dim(x)[-1L]),
                     dimnames = c(list(iteration = c(rownames(x), rownames(y))),
                                  dimnames(x)[-1L]))
          m[seq_len(nrow(x)), , ] <- x
          m[nrow(x) + seq_len(nrow(y)), , ] <- y
          return(m)
        }
        m <- rbind(x, y)
        names(dimnames(m)) <- names(dimnames(x))
        m
      }
      out$thinned <- list(iteration = c(a$thinned$iteration, b$thinned$iteration),
                          states1 = stack(a$thinned$states1, b$thinned$states1),
                          states2 = stack(a$thinned$states2, b$thinned$states2))
    }
    out
  }, first$chains, more$chains)
  # Fits from before the path count was traced have no `paths` column.
  if (is.null(first$traces$paths)) first$traces$paths <- rep(NA_real_, nrow(first$traces))
  traces <- rbind(first$traces, more$traces)
  traces <- traces[order(traces$chain, traces$iteration), , drop = FALSE]
  rownames(traces) <- NULL
  out <- more
  out$chains <- chains
  out$freq1 <- first$freq1 + more$freq1
  out$freq2 <- first$freq2 + more$freq2
  out$n_tallied <- first$n_tallied + more$n_tallied
  out$traces <- traces
  out$settings$n_iter <- first$settings$n_iter + more$settings$n_iter
  out
}

warn_frozen <- function(fit) {
  tallied <- fit$traces[fit$traces$iteration > fit$settings$burn_in, , drop = FALSE]
  for (k in seq_len(fit$settings$chains)) {
    rows <- tallied[tallied$chain == k, , drop = FALSE]
    if (nrow(rows) < 2L) next
    for (layer in 1:2) {
      # A one-node layer has a single state (no parent): nothing can move.
      if (length(fit[[paste0("nodes", layer)]]) < 2L) next
      score <- rows[[paste0("score", layer)]]
      if (all(score == score[1L]) && !all(is.na(score))) {
        warning(sprintf(paste0("chain %d, layer %d: the summed score never changed after the ",
                               "burn-in (a frozen chain): its edge frequencies are those of ",
                               "one state; compare chains from other starts"),
                        k, layer), call. = FALSE)
      }
    }
  }
}

# The averaged conditionals' sums of a chain are kept in the fit, so that a
# continuation adds to them exactly, while they hold at most this many
# entries (about 24 bytes each; a layer of 5,000 nodes reaches some 6
# million in 1,000 iterations); option orvanel.kept_sums sets another limit.
kept_sums_limit <- function() getOption("orvanel.kept_sums", 2e6)

sums_entries <- function(sums) {
  length(sums$sums1$x) + length(sums$sums2$x) + length(sums$sums1$dx) + length(sums$sums2$dx)
}

# Two parts' edge probabilities as one, weighted by their tallied iterations.
pooled_parts <- function(a, b, weight) {
  if (sum(weight) == 0) return(a)
  (a * weight[1L] + b * weight[2L]) / sum(weight)
}
