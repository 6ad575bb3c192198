# The coupling chosen from the data against fixed couplings, on simulated
# layers: coupled as simulate_layers() makes them, and with the coupling
# broken (layer 2's data shuffled among its nodes, its true parents relabelled
# to follow). Per case: the coupling coupling_evidence() chooses, the gain
# behind it, and the area under the precision-recall curve (both layers,
# parent_recovery()$auprc) of gibbs with coupling "auto", 0, 1 and 3; and the
# seconds "auto" takes against a run with a fixed coupling.
#
# Run: R_LIBS=build/lib Rscript bench/coupling/coupling_choice.R [seeds] [sizes]
#   e.g. Rscript bench/coupling/coupling_choice.R 3 30,100,300
library(Orvanel)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])),
                 "..", "simulated_cases.R"))
options(width = 160)

args <- commandArgs(trailingOnly = TRUE)
n_seeds <- if (length(args) >= 1L) as.integer(args[1]) else 2L
sizes <- if (length(args) >= 2L) as.integer(strsplit(args[2], ",")[[1]]) else c(30L, 100L, 300L)
n_iter <- 2000L

run_case <- function(n, coupled, seed) {
  case <- simulated_case(n, coupled, seed)
  sim <- case$sim
  s1 <- case$s1
  s2 <- case$s2
  links <- case$links
  fit_at <- function(coupling) {
    set.seed(seed)
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(sample_networks(s1, s2, links, n_iter = n_iter, burn_in = 500,
                                            chains = 2, method = "gibbs", coupling = coupling,
                                            quiet = TRUE))
    list(fit = fit, seconds = proc.time()[["elapsed"]] - t0,
         auprc = parent_recovery(fit, sim$parents1, sim$parents2)$auprc[3L])
  }
  fixed <- lapply(c(0, 1, 3), fit_at)
  auto <- fit_at("auto")
  ev <- auto$fit$coupling_evidence
  data.frame(nodes = n, layers = if (coupled) "coupled" else "broken", seed = seed,
             chosen = attr(ev, "chosen"), gain = attr(ev, "gain"), grid = nrow(ev),
             auprc_auto = auto$auprc, auprc_0 = fixed[[1]]$auprc, auprc_1 = fixed[[2]]$auprc,
             auprc_3 = fixed[[3]]$auprc, auto_s = auto$seconds, fixed_s = fixed[[2]]$seconds)
}

cases <- expand.grid(seed = seq_len(n_seeds), coupled = c(TRUE, FALSE), n = sizes)
results <- do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
  r <- run_case(cases$n[i], cases$coupled[i], cases$seed[i])
  print(r, digits = 3, row.names = FALSE)
  r
}))
cat(sprintf("\ngibbs, 2 chains of %d iterations (burn-in 500); \"auto\" runs coupling_evidence() on a fifth of them first.\n",
            n_iter))
cat("n_obs = 50, strength 0.5, noise 1, lag 1. Per case:\n")
print(results, digits = 3, row.names = FALSE)
means <- stats::aggregate(cbind(chosen, gain, auprc_auto, auprc_0, auprc_1, auprc_3, auto_s,
                                fixed_s) ~ nodes + layers, data = results, FUN = mean)
cat("\nMeans over the seeds:\n")
print(means[order(means$nodes, means$layers != "coupled"), ], digits = 3, row.names = FALSE)
