#!/bin/sh
# Medians of three runs of bench/coupling/auto_cost.R each for a fixed
# coupling (1) and "auto", alternating, at the given layer size and links.
# Run: R_LIBS=build/lib sh bench/coupling/auto_cost.sh nodes [links]
n=$1
links=${2:-yes}
dir=$(dirname "$0")
out=$(mktemp)
for rep in 1 2 3; do
  for mode in 1 auto; do
    Rscript "$dir/auto_cost.R" "$n" "$mode" "$links" 2>/dev/null | grep '^nodes' | tee -a "$out"
  done
done
Rscript -e '
x <- readLines(commandArgs(TRUE)[1])
mode <- sub(".*coupling ([^ ]+) .*", "\\1", x)
s <- as.numeric(sub(".* ([0-9.]+) s .*", "\\1", x))
mb <- as.numeric(sub(".*peak ([0-9]+) MB.*", "\\1", x))
f <- median(s[mode == "1"]); a <- median(s[mode == "auto"])
cat(sprintf("median: fixed %.2f s, auto %.2f s: %.2fx; peak %.0f MB against %.0f MB: %.2fx\n",
            f, a, a / f, max(mb[mode == "auto"]), max(mb[mode == "1"]),
            max(mb[mode == "auto"]) / max(mb[mode == "1"])))' "$out"
rm -f "$out"
