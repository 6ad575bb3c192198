// Calls per second of the all-subsets scorer against eight single-model
// scores, and against one stacked 20-column solve of the same eight models
// (the baseline it replaces), for growing numbers of observations.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "matrix.h"
#include "scoring.h"

namespace {

using Clock = std::chrono::steady_clock;

// Baseline: the eight models side by side in one block-diagonal design of
// 8 * nObs rows and 20 columns, solved as one system.
double *stackedScores(double **data, int *parObs, int *respObs, int *candIds, int respRow,
                      int nObs, double *scores) {
  // Model j owns nCoef[j] adjacent columns starting at interceptCol[j], its intercept first; the
  // counts add up to the 20 columns.
  static const int interceptCol[8] = {0, 1, 3, 5, 7, 10, 13, 16};
  static const int nCoef[8] = {1, 2, 2, 2, 3, 3, 3, 4};
  // Slot s puts candidate slotCand[s] into column slotCol[s], in the rows of model slotModel[s].
  // Slots 5 and 6, for example, put candidates 0 and 2 into columns 11 and 12 of model 5, whose
  // intercept is column 10.
  static const int slotCol[12] = {2, 4, 6, 8, 9, 11, 12, 14, 15, 17, 18, 19};
  static const int slotCand[12] = {0, 1, 2, 0, 1, 0, 2, 1, 2, 0, 1, 2};
  static const int slotModel[12] = {1, 2, 3, 4, 4, 5, 5, 6, 6, 7, 7, 7};
  const int rows = 8 * nObs, cols = 20;
  double **x = array2M(rows, cols), **y = array2M(rows, 1), **fit = array2M(rows, 1),
         **res = array2M(rows, 1), **xtx = array2M(cols, cols), **xty = array2M(cols, 1),
         **beta = array2M(cols, 1);
  double *diag = static_cast<double *>(std::malloc(cols * sizeof(double)));
  // Entries outside a model's own block must be zero: cross products between columns of different
  // models then vanish, and the one solve gives eight independent fits.
  for (int r = 0; r < rows; ++r)
    for (int u = 0; u < cols; ++u) x[r][u] = 0.0;
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < nObs; ++i) {
      x[j * nObs + i][interceptCol[j]] = 1.0;
      // Observation numbers and candidate ids count from 1, respRow from 0.
      y[j * nObs + i][0] = data[respRow][respObs[i] - 1];
    }
  for (int s = 0; s < 12; ++s)
    for (int i = 0; i < nObs; ++i)
      x[slotModel[s] * nObs + i][slotCol[s]] = data[candIds[slotCand[s]] - 1][parObs[i] - 1];
  // Every entry is summed over all 8 * nObs rows, zeros and both triangles included, which is much
  // of this baseline's cost.
  for (int u = 0; u < cols; ++u) {
    for (int v = 0; v < cols; ++v) {
      double s = 0.0;
      for (int r = 0; r < rows; ++r) s += x[r][u] * x[r][v];
      xtx[u][v] = s;
    }
    double s = 0.0;
    for (int r = 0; r < rows; ++r) s += x[r][u] * y[r][0];
    xty[u][0] = s;
  }
  MatCholDc(xtx, diag, cols);
  // Needs the factor and diag that the decomposition has just produced.
  MatCholSl(xtx, diag, xty, beta, cols);
  for (int r = 0; r < rows; ++r) {
    double s = 0.0;
    for (int u = 0; u < cols; ++u) s += x[r][u] * beta[u][0];
    fit[r][0] = s;
    res[r][0] = y[r][0] - s;
  }
  const double n = nObs;
  // Rows j * nObs to (j + 1) * nObs - 1 hold model j's residuals. With nObs = 20, model 7 pays a
  // penalty of 4 * log(20), about 11.98.
  for (int j = 0; j < 8; ++j) {
    double rss = 0.0;
    for (int i = 0; i < nObs; ++i) rss += res[j * nObs + i][0] * res[j * nObs + i][0];
    scores[j] = n * std::log(rss / n) + nCoef[j] * std::log(n);
  }
  freeArray(x); freeArray(y); freeArray(fit); freeArray(res);
  freeArray(xtx); freeArray(xty); freeArray(beta); std::free(diag);
  return scores;
}

// Volatile writes must be carried out, so the compiler can't discard the scoring as unused work.
volatile double sink;

// Calls per second of `call`, repeated until at least `seconds` have passed.
template <class F>
double callsPerSecondOnce(F &call, double seconds) {
  long calls = 0, batch = 1;
  const auto start = Clock::now();
  double elapsed = 0.0;
  // The clock is read only between doubling batches (1, 2, 4, ...), so its cost fades for fast
  // calls. The last batch may overrun the limit, which is harmless because the rate uses the true
  // elapsed time. `seconds` must be positive, or no call is made and the result is 0 / 0.
  while (elapsed < seconds) {
    for (long k = 0; k < batch; ++k) call();
    calls += batch;
    batch *= 2;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return calls / elapsed;
}

// Best of three runs, so that a busy machine disturbs the figures less.
template <class F>
double callsPerSecond(F call, double seconds) {
  double best = 0.0;
  for (int run = 0; run < 3; ++run) best = std::max(best, callsPerSecondOnce(call, seconds / 3));
  return best;
}

}  // namespace

int main() {
  const int nVar = 4;
  const int sizes[] = {20, 200, 2000};
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::printf("%8s %16s %16s %16s %10s %10s\n", "nObs", "all-subsets/s", "8 x single/s",
              "stacked 20-col/s", "vs single", "vs stacked");
  for (int nObs : sizes) {
    std::vector<std::vector<double>> rows(nVar, std::vector<double>(nObs));
    for (auto &r : rows)
      for (double &v : r) v = noise(rng);
    // The response depends on candidates 1 and 3 but not on 2.
    for (int t = 0; t < nObs; ++t) rows[3][t] += 2.0 * rows[0][t] - rows[2][t];
    std::vector<double *> data;
    for (auto &r : rows) data.push_back(r.data());
    std::vector<int> obs(nObs);
    // Parents and response share this list, so the lag is 0.
    for (int i = 0; i < nObs; ++i) obs[i] = i + 1;
    int cand[] = {1, 2, 3};
    double scores[8];
    // Same model order as in stackedScores. The empty model's 0 is only a filler, as its size is
    // 0.
    const int subsetIds[8][3] = {{0}, {1}, {2}, {3}, {1, 2}, {1, 3}, {2, 3}, {1, 2, 3}};
    const int subsetSize[8] = {0, 1, 1, 1, 2, 2, 2, 3};

    const double todos = callsPerSecond([&] {
      lmBIC_Chol_Todos(data.data(), obs.data(), obs.data(), cand, 3, nObs, scores);
      sink = scores[7];
    }, 0.5);
    const double eight = callsPerSecond([&] {
      // Summing makes all eight results count towards the sink.
      double s = 0.0;
      for (int j = 0; j < 8; ++j)
        s += lmBIC_Chol(data.data(), obs.data(), obs.data(), const_cast<int *>(subsetIds[j]), 3,
                        nObs, subsetSize[j]);
      sink = s;
    }, 0.5);
    const double stacked = callsPerSecond([&] {
      stackedScores(data.data(), obs.data(), obs.data(), cand, 3, nObs, scores);
      sink = scores[7];
    }, 0.5);
    // One call on each side scores all eight models, so the rates compare directly; a ratio above
    // 1 favours the all-subsets scorer.
    std::printf("%8d %16.0f %16.0f %16.0f %9.2fx %9.2fx\n", nObs, todos, eight, stacked,
                todos / eight, todos / stacked);
  }
  return 0;
}
