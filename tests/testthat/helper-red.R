# Helpers for the sampler tests: calling Red exactly as an existing caller
# does, random small instances, and a plain-R transcription of the sampler that
# the native code is compared with.

# A list matrix from a list of id vectors: one row per node, the ids in the
# first columns, the count in the last column, `spare` unused columns between.
list_matrix <- function(rows, spare = 0L) {
  width <- max(c(0L, lengths(rows))) + spare
  m <- matrix(0L, nrow = length(rows), ncol = width + 1L)
  for (r in seq_along(rows)) {
    ids <- as.integer(rows[[r]])
    if (length(ids)) m[r, seq_along(ids)] <- ids
    m[r, width + 1L] <- length(ids)
  }
  m
}

# .C("Red", ...) with the 32 vectors in their order.
call_red <- function(inst) {
  n1 <- length(inst$parents1)
  n2 <- length(inst$parents2)
  n_iter <- inst$nIter
  spare1 <- matrix(0, 2, 2)
  spare2 <- matrix(0, 1, 3)
  spare_ints <- 1:4
  .C("Red",
     as.integer(inst$parents1), as.integer(n1),
     as.integer(inst$parents2), as.integer(n2),
     as.integer(inst$links1), as.integer(nrow(inst$links1)), as.integer(ncol(inst$links1)),
     as.integer(inst$links2), as.integer(nrow(inst$links2)), as.integer(ncol(inst$links2)),
     as.double(spare1), as.integer(nrow(spare1)), as.integer(ncol(spare1)),
     as.double(spare2), as.integer(nrow(spare2)), as.integer(ncol(spare2)),
     as.integer(spare_ints), as.integer(length(spare_ints)),
     as.integer(seq_len(inst$nObs)), as.integer(inst$nObs),
     as.integer(n_iter), as.integer(inst$burnIn),
     parentFreq2 = integer(n2 * n2), parentFreq1 = integer(n1 * n1),
     scoreTrace2 = double(max(n_iter, 0)), scoreTrace1 = double(max(n_iter, 0)),
     expTrace2 = double(max(n_iter, 0)), expTrace1 = double(max(n_iter, 0)),
     as.double(inst$noParentScore2), as.double(inst$parentScore2),
     as.double(inst$noParentScore1), as.double(inst$parentScore1),
     NAOK = TRUE, PACKAGE = "Orvanel")
}

# The outputs of a run, under the names the tests compare.
red_outputs <- function(res) {
  res[c("parentFreq2", "parentFreq1", "scoreTrace2", "scoreTrace1",
        "expTrace2", "expTrace1")]
}

# Runs Red quietly after set.seed(seed); returns its outputs and the
# generator state it leaves.
run_red <- function(inst, seed = 1L) {
  set.seed(seed)
  out <- NULL
  capture.output(out <- red_outputs(call_red(inst)))
  c(out, list(seed = .Random.seed))
}

# A random small instance: duplicated ids, empty link rows, spare rows and
# columns in the link matrices, initial parents that may be the node itself.
# A low `no_parent_mean` makes nodes drop their parents, so that many walks
# lead nowhere.
random_instance <- function(n1, n2, n_iter = 20L, burn_in = 5L, n_obs = 30L,
                            max_links = 3L, nan_rate = 0, no_parent_mean = 11) {
  links_for <- function(n, n_other) {
    lapply(seq_len(n), function(i) {
      k <- sample(0:max_links, 1)
      if (n_other == 0L) integer(0) else sample(n_other, k, replace = TRUE)
    })
  }
  spare_rows <- function(m, extra) {
    if (extra == 0L) return(m)
    rbind(m, matrix(7L, extra, ncol(m)))
  }
  score_table <- function(n) {
    s <- matrix(rnorm(n * n, mean = 10, sd = 3), n, n)
    if (nan_rate > 0) s[runif(n * n) < nan_rate] <- NaN
    s
  }
  list(
    parents1 = other_parents(n1),
    parents2 = other_parents(n2),
    links1 = spare_rows(list_matrix(links_for(n1, n2), spare = sample(0:2, 1)), sample(0:2, 1)),
    links2 = spare_rows(list_matrix(links_for(n2, n1), spare = sample(0:2, 1)), sample(0:2, 1)),
    nObs = n_obs, nIter = n_iter, burnIn = burn_in,
    noParentScore1 = rnorm(n1, mean = no_parent_mean, sd = 3), parentScore1 = score_table(n1),
    noParentScore2 = rnorm(n2, mean = no_parent_mean, sd = 3), parentScore2 = score_table(n2)
  )
}

# A start parent per node, another node of its layer (Red refuses a node
# started at itself); a one-node layer names itself, its only node.
other_parents <- function(n) {
  if (n <= 1L) return(rep(1L, n))
  vapply(seq_len(n), function(j) seq_len(n)[-j][sample.int(n - 1L, 1L)], integer(1))
}

# The sampler written out plainly, one uniform per runif call. Returns what
# run_red returns. `seed` is a seed for set.seed() or a whole generator state;
# nodes start without a parent where inst$hasParent1 or 2 say so.
red_reference <- function(inst, seed = 1L) {
  if (length(seed) > 1L) assign(".Random.seed", seed, envir = globalenv()) else set.seed(seed)
  n1 <- length(inst$parents1)
  n2 <- length(inst$parents2)
  n_iter <- inst$nIter
  count_col <- function(m) ncol(m)
  np1 <- inst$noParentScore1
  np2 <- inst$noParentScore2
  ps1 <- matrix(inst$parentScore1, n1, n1)
  ps2 <- matrix(inst$parentScore2, n2, n2)
  links1 <- inst$links1
  links2 <- inst$links2
  nobs <- inst$nObs
  logn <- log(nobs)

  has1 <- if (is.null(inst$hasParent1)) rep(1L, n1) else as.integer(inst$hasParent1)
  has2 <- if (is.null(inst$hasParent2)) rep(1L, n2) else as.integer(inst$hasParent2)
  state1 <- list(parent = as.integer(inst$parents1) * has1, has = has1)
  state2 <- list(parent = as.integer(inst$parents2) * has2, has = has2)
  tally1 <- matrix(0L, n1, n1)
  tally2 <- matrix(0L, n2, n2)
  trace <- list(s2 = double(max(n_iter, 0)), s1 = double(max(n_iter, 0)),
                e2 = double(max(n_iter, 0)), e1 = double(max(n_iter, 0)))
  exp_cur <- 0
  exp_prop <- 0

  refusal <- function(d) if (d >= 30) 1 else exp(d) / (exp(d) + 1)

  sweep <- function(n, own, own_links, partner, partner_links, np, ps) {
    prop_parent <- integer(n)
    prop_has <- integer(n)
    sum_cur <- 0
    sum_prop <- 0
    for (j in seq_len(n)) {
      weight <- numeric(n)
      total <- 0
      q <- own_links[j, count_col(own_links)]
      for (e in seq_len(q)) {
        a <- own_links[j, e]
        if (partner$has[a] == 1L) {
          p <- partner$parent[a]
          r <- partner_links[p, count_col(partner_links)]
          for (f in seq_len(r)) {
            b <- partner_links[p, f]
            weight[b] <- weight[b] + 1
            total <- total + 1
          }
        }
      }
      total <- total - weight[j]
      weight[j] <- 0
      u <- runif(1, 0, total)
      drawn <- 0L
      for (k in seq_len(n)) {
        if (u < weight[k]) {
          drawn <- k
          break
        }
        u <- u - weight[k]
      }
      # No walk to another node: one of the other nodes, uniformly.
      if (total == 0 && n >= 2) {
        c <- floor(runif(1, 0, n - 1))
        if (c >= n - 1) c <- n - 2
        drawn <- if (c < j - 1) c + 1L else c + 2L
      }
      cur <- if (own$has[j] == 1L) ps[j, own$parent[j]] else np[j]
      s <- np[j]
      d <- s - cur
      m_has <- 0L
      m_parent <- 0L
      if (drawn > 0L) {
        s1 <- ps[j, drawn]
        d1 <- s1 - cur
        if (isTRUE(d1 < d)) {
          s <- s1
          d <- d1
          m_has <- 1L
          m_parent <- drawn
        }
      }
      if (isTRUE(d > 0)) {
        v <- runif(1, 0, 1)
        if (v < refusal(d)) {
          m_has <- own$has[j]
          m_parent <- if (own$has[j] == 1L) own$parent[j] else 0L
          s <- cur
        }
      }
      prop_has[j] <- m_has
      prop_parent[j] <- m_parent
      sum_prop <- sum_prop + s
      sum_cur <- sum_cur + cur
      exp_cur <<- exp_cur + exp((cur - logn * (own$has[j] + 1)) / nobs)
      exp_prop <<- exp_prop + exp((s - logn * (m_has + 1)) / nobs)
    }
    d_layer <- sum_prop - sum_cur
    if (isTRUE(d_layer > 0) && runif(1, 0, 1) < refusal(d_layer)) {
      list(state = own, score = sum_cur, exp = exp_cur)
    } else {
      list(state = list(parent = prop_parent, has = prop_has), score = sum_prop,
           exp = exp_prop)
    }
  }

  for (it in seq_len(max(n_iter, 0)) - 1L) {
    exp_cur <- 0
    exp_prop <- 0
    r2 <- sweep(n2, state2, links2, state1, links1, np2, ps2)
    state2 <- r2$state
    trace$s2[it + 1] <- r2$score
    trace$e2[it + 1] <- r2$exp
    r1 <- sweep(n1, state1, links1, state2, links2, np1, ps1)
    state1 <- r1$state
    trace$s1[it + 1] <- r1$score
    trace$e1[it + 1] <- r1$exp
    if (it >= inst$burnIn) {
      for (i in seq_len(n1)) if (state1$has[i] == 1L)
        tally1[i, state1$parent[i]] <- tally1[i, state1$parent[i]] + 1L
      for (i in seq_len(n2)) if (state2$has[i] == 1L)
        tally2[i, state2$parent[i]] <- tally2[i, state2$parent[i]] + 1L
    }
  }
  list(parentFreq2 = as.vector(tally2), parentFreq1 = as.vector(tally1),
       scoreTrace2 = trace$s2, scoreTrace1 = trace$s1,
       expTrace2 = trace$e2, expTrace1 = trace$e1,
       seed = .Random.seed)
}

# The R interface's native path on an instance of Red: a chain handle run
# in `pieces` calls. Link rows beyond the layer's nodes are dropped (the
# handle takes one row per node). Returns what run_red returns.
run_call <- function(inst, seed, pieces = 1L, threads = 1L) {
  n1 <- length(inst$parents1)
  n2 <- length(inst$parents2)
  none <- list(integer(0), integer(0))
  table <- function(x, n) matrix(as.double(x), n, n)
  set.seed(seed)
  handle <- .Call(Orvanel:::C_chain_new,
                  as.double(inst$noParentScore1), table(inst$parentScore1, n1), none,
                  inst$links1[seq_len(n1), , drop = FALSE], as.integer(inst$parents1),
                  as.double(inst$noParentScore2), table(inst$parentScore2, n2), none,
                  inst$links2[seq_len(n2), , drop = FALSE], as.integer(inst$parents2),
                  as.integer(inst$nObs), max(0L, inst$burnIn), 0, "red", 1, threads)
  sizes <- diff(round(seq(0, inst$nIter, length.out = pieces + 1L)))
  runs <- lapply(sizes, function(k) .Call(Orvanel:::C_chain_run, handle, k, 1L, FALSE))
  tallies <- .Call(Orvanel:::C_chain_tallies, handle, NULL)
  dense <- function(tr, n) {
    m <- matrix(0L, n, n)
    m[cbind(tr$i, tr$j)] <- as.integer(tr$x)
    as.vector(m)
  }
  joined <- function(name) unlist(lapply(runs, `[[`, name))
  list(parentFreq2 = dense(tallies$tally2, n2), parentFreq1 = dense(tallies$tally1, n1),
       scoreTrace2 = joined("score2"), scoreTrace1 = joined("score1"),
       expTrace2 = joined("exp2"), expTrace1 = joined("exp1"), seed = .Random.seed)
}
