// Time to build a layer's score tables (no parent, and every single parent)
// natively, against calling lmBIC_Chol once per entry on the same data, for
// growing numbers of nodes at 100 observations; also the largest relative
// difference between the two over every finite entry. A score is the sum
// nObs * log(RSS / nObs) + k * log(nObs) of two terms of opposite sign that
// can nearly cancel, so the difference is taken relative to the size of the
// terms, |score - k log nObs| + k log nObs: what both computations round.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "score_tables.h"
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

double maxRelativeDifference(const std::vector<double> &a, const std::vector<double> &b,
                             int nObs, int nCoef) {
  const double penalty = nCoef * std::log(static_cast<double>(nObs));
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isinf(a[i]) || std::isinf(b[i])) {
      if (a[i] != b[i]) return INFINITY;
      continue;
    }
    const double scale = std::fabs(b[i] - penalty) + penalty;
    worst = std::max(worst, std::fabs(a[i] - b[i]) / scale);
  }
  return worst;
}

}  // namespace

int main() {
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
  return 0;
}
