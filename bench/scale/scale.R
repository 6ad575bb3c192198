# The whole workflow at one size, in this fresh process: per step, seconds
# and the peak resident memory reached during it, next to the size of the two
# score tables.
#
# Usage: Rscript bench/scale/scale.R [nodes per layer] [threads] [iterations] [method]
# (defaults 5000, 2, 1000, red). Linux only: peaks come from /proc/self/status,
# reset between steps through /proc/self/clear_refs.
library(Orvanel)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[1L]) else 5000L
threads <- if (length(args) >= 2L) as.integer(args[2L]) else 2L
n_iter <- if (length(args) >= 3L) as.integer(args[3L]) else 1000L
method <- if (length(args) >= 4L) args[4L] else "red"
options(Ncpus = threads, width = 200)

status_gb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*", "\\1", line)) / 1024^2
}
reset_peak <- function() {
  tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL)
}

steps <- list()
step <- function(name, expr) {
  gc(verbose = FALSE)
  reset_peak()
  t <- system.time(value <- force(expr))[["elapsed"]]
  steps[[length(steps) + 1L]] <<- data.frame(step = name, seconds = t,
                                             peak_gib = status_gb("VmHWM"),
                                             resident_gib = status_gb("VmRSS"))
  invisible(value)
}

# Two linked layers of a lagged linear model with 149 observations: every
# node follows a parent, with five links per node.
set.seed(1)
sim <- step("simulate data", simulate_layers(n1 = n, n2 = n, n_obs = 150, lag = 1,
                                             strength = 0.6, noise = 1, extra_links = 4))
s1 <- step("bic_scores layer 1", bic_scores(sim$data1, lag = 1, own_lag = method != "red", max_parents = if (method == "red") 1, threads = threads))
s2 <- step("bic_scores layer 2", bic_scores(sim$data2, lag = 1, own_lag = method != "red", max_parents = if (method == "red") 1, threads = threads))
links <- step("make_links", make_links(sim$links, s1, s2))
set.seed(2)
first <- step("sample_networks, 1 iteration (fixed overhead)",
              suppressWarnings(sample_networks(s1, s2, links, n_iter = 1, burn_in = 0,
                                               quiet = TRUE, threads = threads,
                                               method = method)))
rm(first)
fit <- step(sprintf("sample_networks, %d iterations", n_iter),
            suppressWarnings(sample_networks(s1, s2, links, n_iter = n_iter,
                                             burn_in = n_iter %/% 2, quiet = TRUE,
                                             threads = threads, method = method)))
p1 <- step("edge_probabilities x2", list(edge_probabilities(fit, 1), edge_probabilities(fit, 2)))
top <- step("top_parents", top_parents(fit))
sm <- step("summary", summary(fit))

tables_gb <- 2 * 8 * as.double(n)^2 / 1024^3
out <- do.call(rbind, steps)
overall <- status_gb("VmHWM")
cat(sprintf("%d nodes per layer, method %s, %d threads, %d iterations; two score tables: %.2f GiB\n\n",
            n, method, threads, n_iter, tables_gb))
out$peak_over_tables <- out$peak_gib / tables_gb
print(format(out, digits = 3), row.names = FALSE)
cat(sprintf("\nhighest peak of any step: %.2f GiB, %.3f x the two tables\n",
            max(out$peak_gib), max(out$peak_gib) / tables_gb))
