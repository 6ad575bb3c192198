# The coupling that coupling = "auto" chooses on simulated layers, and how
# good that choice is: per case (coupled layers as simulate_layers() makes
# them, and with the coupling broken), the chosen coupling, the seconds the
# auto run took, and the area under the precision-recall curve (both layers,
# parent_recovery()$auprc) of a run at the chosen coupling with a fixed seed,
# so that two builds choosing the same coupling give the same area. Writes
# the table to the CSV file given, to compare two builds case by case.
#
# Run: R_LIBS=build/lib Rscript bench/coupling/auto_choice.R out.csv [seeds] [sizes]
#   e.g. Rscript bench/coupling/auto_choice.R /tmp/new.csv 3 30,100,300
library(Orvanel)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])),
                 "..", "simulated_cases.R"))
options(width = 160, Orvanel.threads = 4L)

args <- commandArgs(trailingOnly = TRUE)
out <- args[1]
n_seeds <- if (length(args) >= 2L) as.integer(args[2]) else 3L
sizes <- if (length(args) >= 3L) as.integer(strsplit(args[3], ",")[[1]]) else c(30L, 100L, 300L)
n_iter <- 2000L

run_case <- function(n, coupled, seed) {
  case <- simulated_case(n, coupled, seed)
  run <- function(coupling) {
    set.seed(seed)
    suppressWarnings(sample_networks(case$s1, case$s2, case$links, n_iter = n_iter,
                                     burn_in = 500, chains = 2, coupling = coupling,
                                     quiet = TRUE))
  }
  t0 <- proc.time()[["elapsed"]]
  auto <- run("auto")
  seconds <- proc.time()[["elapsed"]] - t0
  chosen <- auto$settings$coupling
  at_chosen <- run(chosen)
  recovery <- function(fit) parent_recovery(fit, case$sim$parents1, case$sim$parents2)$auprc[3L]
  data.frame(nodes = n, layers = if (coupled) "coupled" else "broken", seed = seed,
             chosen = chosen, gain = attr(auto$coupling_evidence, "gain"),
             auprc_chosen = recovery(at_chosen), auprc_auto_fit = recovery(auto),
             auto_s = seconds)
}

cases <- expand.grid(seed = seq_len(n_seeds), coupled = c(TRUE, FALSE), n = sizes)
results <- do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
  r <- run_case(cases$n[i], cases$coupled[i], cases$seed[i])
  print(r, digits = 3, row.names = FALSE)
  r
}))
utils::write.csv(results, out, row.names = FALSE)
means <- stats::aggregate(cbind(chosen, auprc_chosen, auprc_auto_fit, auto_s) ~ nodes + layers,
                          data = results, FUN = mean)
print(means[order(means$nodes, means$layers != "coupled"), ], digits = 3, row.names = FALSE)
