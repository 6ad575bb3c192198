# What coupling = "auto" costs at scale: a gibbs run with a fixed coupling
# against coupling_evidence() with the prior's runs cold (not yet cached) and
# warm, and the whole sample_networks(coupling = "auto"), on simulate_layers()
# data. Prints seconds, the grid's size, the gibbs iterations each step ran,
# and the peak resident memory after each step.
#
# Run: R_LIBS=build/lib Rscript bench/coupling/coupling_cost.R [nodes] [n_iter] [threads]
library(Orvanel)
options(width = 160)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[1]) else 2000L
n_iter <- if (length(args) >= 2L) as.integer(args[2]) else 1000L
threads <- if (length(args) >= 3L) as.integer(args[3]) else 4L

peak_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", s[grepl("^VmHWM", s)])) / 1024
}
timed <- function(label, expr) {
  t0 <- proc.time()
  value <- force(expr)
  t <- proc.time() - t0
  cat(sprintf("%-34s %8.1f s wall %8.1f s cpu   peak %7.0f MB\n", label, t[["elapsed"]],
              t[["user.self"]] + t[["sys.self"]], peak_mb()))
  list(value = value, seconds = t[["elapsed"]])
}

sim <- simulate_layers(n1 = n, n2 = n, n_obs = 100, strength = 0.5, noise = 1, seed = 1)
tables <- timed("score tables", list(s1 = bic_scores(sim$data1, lag = 1, threads = threads),
                                     s2 = bic_scores(sim$data2, lag = 1, threads = threads)))
s1 <- tables$value$s1
s2 <- tables$value$s2
links <- make_links(sim$links, s1, s2)
set.seed(1)
fixed <- timed(sprintf("gibbs, coupling 1 (2 x %d it.)", n_iter),
               sample_networks(s1, s2, links, n_iter = n_iter, chains = 2, method = "gibbs",
                               coupling = 1, threads = threads, quiet = TRUE))
e_iter <- max(100L, as.integer(ceiling(n_iter / 5)))
set.seed(2)
cold <- timed(sprintf("evidence, prior cold (%d it.)", e_iter),
              suppressWarnings(coupling_evidence(s1, s2, links, n_iter = e_iter,
                                                 threads = threads, quiet = TRUE)))
set.seed(3)
warm <- timed(sprintf("evidence, prior cached (%d it.)", e_iter),
              suppressWarnings(coupling_evidence(s1, s2, links, n_iter = e_iter,
                                                 threads = threads, quiet = TRUE)))
ev <- cold$value
iterations <- function(ev, prior) {
  per <- if (prior) ev$prior_iter else rep(attr(ev, "settings")$n_iter, nrow(ev))
  sum(per) * attr(ev, "settings")$chains
}
cat(sprintf("\n%d nodes per layer, %d grid values, chosen coupling %s (gain %.1f nats, se %.2f)\n",
            n, nrow(ev), format(attr(ev, "chosen")), attr(ev, "gain"), attr(ev, "gain_se")))
cat(sprintf("gibbs iterations: fixed run %d; evidence %d posterior + %d prior\n",
            2L * n_iter, iterations(ev, FALSE), iterations(ev, TRUE)))
cat(sprintf("auto / fixed: %.1fx with the prior cold, %.1fx cached\n",
            (cold$seconds + fixed$seconds) / fixed$seconds,
            (warm$seconds + fixed$seconds) / fixed$seconds))
print(ev)
