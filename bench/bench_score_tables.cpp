// Score tables of one layer (no parent, and every single parent), two ways.
//
// 1. Small layers (250 to 1000 nodes, 100 observations): the native builder
//    against calling lmBIC_Chol once per entry on the same data, and the
//    largest relative difference between the two over every finite entry.
// 2. Genome-scale layers (by default 5000, 10000 and 20000 nodes, 149
//    observations; other sizes as arguments): the blocked builder on 1 and 2
//    threads against the one-parent-per-pass builder it replaced, in seconds,
//    GFLOP/s (2 N^2 nObs flops of cross products) and GB/s of table written,
//    with the largest relative difference over a sample of columns. Each run
//    writes a freshly allocated table, as bic_scores() does, so the first-touch
//    page faults are part of the time.
//
// A score is the sum nObs * log(RSS / nObs) + k * log(nObs) of two terms of
// opposite sign that can nearly cancel, so differences are taken relative to
// the size of the terms, |score - k log nObs| + k log nObs: what both
// computations round.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "score_tables.h"
#include "score_tables/one_pass_baseline.h"
#include "scoring.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// nRow x nNode, column-major; every fifth node follows the previous one, so
// the tables hold good and poor fits alike.
std::vector<double> simulatedLayer(int nRow, int nNode, std::mt19937 &rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> data(static_cast<std::size_t>(nRow) * nNode);
  for (double &v : data) v = normal(rng);
  for (int k = 1; k < nNode; k += 5)
    for (int t = 1; t < nRow; ++t)
      data[static_cast<std::size_t>(k) * nRow + t] += 0.8 * data[static_cast<std::size_t>(k - 1) * nRow + t - 1];
  return data;
}

struct Tables {
  std::vector<double> noParent;
  std::vector<double> parent;
};

Tables nativeTables(const std::vector<double> &data, int nRow, int nNode, int lag) {
  Tables t{std::vector<double>(nNode), std::vector<double>(static_cast<std::size_t>(nNode) * nNode)};
  std::uint64_t fingerprint;
  orvanel::singleParentScores(data.data(), nRow, nNode, lag, 1, t.noParent.data(), t.parent.data(),
                              &fingerprint, nullptr);
  return t;
}

// One lmBIC_Chol call per entry; the diagonal is left at +Inf as in the table.
Tables singleFits(const std::vector<double> &data, int nRow, int nNode, int lag) {
  std::vector<double *> rows(nNode);
  std::vector<std::vector<double>> byNode(nNode, std::vector<double>(nRow));
  for (int v = 0; v < nNode; ++v) {
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(v) * nRow, nRow, byNode[v].begin());
    rows[v] = byNode[v].data();
  }
  const int nObs = nRow - lag;
  std::vector<int> parObs(nObs), respObs(nObs);
  for (int i = 0; i < nObs; ++i) {
    parObs[i] = i + 1;
    respObs[i] = i + 1 + lag;
  }
  Tables t{std::vector<double>(nNode),
           std::vector<double>(static_cast<std::size_t>(nNode) * nNode, INFINITY)};
  for (int j = 0; j < nNode; ++j) {
    t.noParent[j] = lmBIC_Chol(rows.data(), parObs.data(), respObs.data(), nullptr, j, nObs, 0);
    for (int k = 0; k < nNode; ++k) {
      if (k == j) continue;
      int id = k + 1;
      t.parent[static_cast<std::size_t>(k) * nNode + j] =
          lmBIC_Chol(rows.data(), parObs.data(), respObs.data(), &id, j, nObs, 1);
    }
  }
  return t;
}

double maxRelativeDifference(const double *a, const double *b, std::size_t n, int nObs, int nCoef) {
  const double penalty = nCoef * std::log(static_cast<double>(nObs));
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isinf(a[i]) || std::isinf(b[i])) {
      if (a[i] != b[i]) return INFINITY;
      continue;
    }
    const double scale = std::fabs(b[i] - penalty) + penalty;
    worst = std::max(worst, std::fabs(a[i] - b[i]) / scale);
  }
  return worst;
}

double maxRelativeDifference(const std::vector<double> &a, const std::vector<double> &b,
                             int nObs, int nCoef) {
  return maxRelativeDifference(a.data(), b.data(), a.size(), nObs, nCoef);
}

// An N x N table as bic_scores() gets it: fresh, untouched pages advised for
// huge pages.
struct FreshTable {
  explicit FreshTable(int nNode)
      : bytes(static_cast<std::size_t>(nNode) * nNode * sizeof(double)),
        values(static_cast<double *>(std::malloc(bytes))) {
    if (values == nullptr) {
      std::fprintf(stderr, "cannot allocate a %d x %d table\n", nNode, nNode);
      std::exit(1);
    }
    orvanel::adviseHugePages(values, bytes);
  }
  ~FreshTable() { std::free(values); }
  FreshTable(const FreshTable &) = delete;
  FreshTable &operator=(const FreshTable &) = delete;
  std::size_t bytes;
  double *values;
};

double onePassSeconds(const std::vector<double> &data, int nRow, int nNode) {
  FreshTable table(nNode);
  std::vector<double> noParent(nNode);
  const auto start = Clock::now();
  OnePassBaseline baseline(data.data(), nRow, nNode, 0);
  for (int j = 0; j < nNode; ++j) noParent[j] = baseline.noParent(j);
  for (int k = 0; k < nNode; ++k) baseline.parentColumn(k, table.values + static_cast<std::size_t>(k) * nNode);
  return secondsSince(start);
}

// Seconds of the best of `runs` blocked builds on `threads` threads; the
// last table built stays in `table` for the accuracy check.
double blockedSeconds(const std::vector<double> &data, int nRow, int nNode, int threads, int runs,
                      std::vector<double> &noParent, FreshTable *&table) {
  double best = INFINITY;
  for (int run = 0; run < runs; ++run) {
    delete table;
    table = new FreshTable(nNode);
    std::uint64_t fingerprint;
    const auto start = Clock::now();
    orvanel::singleParentScores(data.data(), nRow, nNode, 0, threads, noParent.data(), table->values,
                                &fingerprint, nullptr);
    best = std::min(best, secondsSince(start));
  }
  return best;
}

// Largest relative difference of the blocked table from the one-pass one on
// every 50th column and on the no-parent scores.
double sampledDifference(const std::vector<double> &data, int nRow, int nNode,
                         const std::vector<double> &noParent, const double *table) {
  OnePassBaseline baseline(data.data(), nRow, nNode, 0);
  std::vector<double> column(nNode), reference(nNode);
  for (int j = 0; j < nNode; ++j) reference[j] = baseline.noParent(j);
  double worst = maxRelativeDifference(noParent, reference, nRow, 1);
  for (int k = 0; k < nNode; k += 50) {
    baseline.parentColumn(k, column.data());
    worst = std::max(worst, maxRelativeDifference(table + static_cast<std::size_t>(k) * nNode,
                                                  column.data(), nNode, nRow, 2));
  }
  return worst;
}

void genomeScale(const std::vector<int> &sizes) {
  const int nRow = 149;
  std::printf("\n%6s %5s %-18s %7s %9s %8s %10s %9s %13s\n", "nodes", "nObs", "builder", "threads",
              "seconds", "GFLOP/s", "table GB/s", "speed-up", "max rel diff");
  std::mt19937 rng(11);
  for (int nNode : sizes) {
    const std::vector<double> data = simulatedLayer(nRow, nNode, rng);
    const double flops = 2.0 * nNode * static_cast<double>(nNode) * nRow;
    const double tableGb = static_cast<double>(nNode) * nNode * sizeof(double) / 1e9;
    const double before = onePassSeconds(data, nRow, nNode);
    std::printf("%6d %5d %-18s %7d %9.2f %8.2f %10.2f %9s %13s\n", nNode, nRow, "one pass (before)", 1,
                before, flops / before / 1e9, tableGb / before, "1.0x", "");
    std::fflush(stdout);
    const int runs = nNode >= 20000 ? 1 : 3;
    std::vector<double> noParent(nNode);
    FreshTable *table = nullptr;
    for (int threads : {1, 2}) {
      const double seconds = blockedSeconds(data, nRow, nNode, threads, runs, noParent, table);
      const double diff = sampledDifference(data, nRow, nNode, noParent, table->values);
      std::printf("%6d %5d %-18s %7d %9.2f %8.2f %10.2f %8.1fx %13.2e\n", nNode, nRow, "blocked", threads,
                  seconds, flops / seconds / 1e9, tableGb / seconds, before / seconds, diff);
      std::fflush(stdout);
    }
    delete table;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const int nRow = 101;  // 100 observations with lag 1, 101 with lag 0
  const int sizes[] = {250, 500, 1000};
  std::mt19937 rng(7);
  std::printf("%6s %5s %4s %12s %16s %9s %14s\n", "nodes", "nObs", "lag", "tables (ms)",
              "lmBIC_Chol (ms)", "speed-up", "max rel diff");
  for (int nNode : sizes) {
    const std::vector<double> data = simulatedLayer(nRow, nNode, rng);
    for (int lag = 0; lag <= 1; ++lag) {
      double best = INFINITY;
      Tables native;
      for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        native = nativeTables(data, nRow, nNode, lag);
        best = std::min(best, secondsSince(start));
      }
      const auto start = Clock::now();
      const Tables reference = singleFits(data, nRow, nNode, lag);
      const double single = secondsSince(start);
      const int nObs = nRow - lag;
      const double diff = std::max(maxRelativeDifference(native.parent, reference.parent, nObs, 2),
                                   maxRelativeDifference(native.noParent, reference.noParent, nObs, 1));
      std::printf("%6d %5d %4d %12.2f %16.1f %8.0fx %14.2e\n", nNode, nRow - lag, lag,
                  best * 1e3, single * 1e3, single / best, diff);
    }
  }

  std::vector<int> large;
  for (int a = 1; a < argc; ++a) large.push_back(std::atoi(argv[a]));
  if (large.empty()) large = {5000, 10000, 20000};
  genomeScale(large);
  return 0;
}
