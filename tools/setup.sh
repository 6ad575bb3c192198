#!/usr/bin/env bash
# Installs what building, running and testing Orvanel needs, from Debian's
# packages, when it is missing. Safe to run again: it installs nothing that is
# already there.
set -euo pipefail

packages=(
  r-base-dev        # R, its headers and libR
  r-cran-testthat   # R-level tests
  r-cran-roxygen2   # documentation
  r-cran-coda       # convergence diagnostics of the traces
  r-cran-digest     # in-memory hashes: score inputs, checkpoint fingerprints
  r-cran-future r-cran-future.apply  # chains on any parallel backend
  r-cran-progressr  # progress reports that work on every backend
  r-cran-matrix     # sparse tallies and edge probabilities
  r-cran-parallelly # the cores a process may use (cgroups, schedulers)
  r-cran-sitmo      # counter-based generator (Threefry) of the gibbs sweeps
  r-cran-igraph     # graphs out, the network plot
  r-cran-glmnet     # the accuracy benchmark's lasso baseline (bench/model)
  r-cran-knitr r-cran-rmarkdown pandoc  # the vignette
  qpdf              # R CMD check of the built vignette
  g++ make cmake pkg-config
  libgtest-dev      # native tests
  clang-14          # fuzz targets (libFuzzer needs clang)
  libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes for clang 14
  valgrind          # make valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
