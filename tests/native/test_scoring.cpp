// Regression scores: worked fixtures, agreement with R's lm.fit, the
// observation pairing, non-finite and singular models, and the all-subsets
// scorer against single-model fits.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "r_harness.h"
#include "scoring.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANEL_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVANEL_TEST_UNDER_ASAN 1
#endif

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Variables x observations, reached through row pointers as the scorers expect.
class DataMatrix {
 public:
  explicit DataMatrix(std::vector<std::vector<double>> rows) : rows_(std::move(rows)) {
    for (auto &r : rows_) ptrs_.push_back(r.data());
  }
  double **rows() { return ptrs_.data(); }
  double &at(int row, int obs) { return rows_[row][obs]; }

 private:
  std::vector<std::vector<double>> rows_;
  std::vector<double *> ptrs_;
};

std::vector<int> oneTo(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i + 1;
  return v;
}

double bicScore(double rss, int nObs, int nCoef) {
  return nObs * std::log(rss / nObs) + nCoef * std::log(static_cast<double>(nObs));
}

// Same double (bit for bit) or both NaN.
bool sameScore(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The candidates of each all-subsets model, in design-column order.
const std::vector<std::vector<int>> kSubsetSlots = {{},     {0},    {1},    {2},
                                                    {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};

std::vector<double> singleFits(double **data, int *parObs, int *respObs, const int *cand,
                               int respRow, int nObs) {
  std::vector<double> out;
  for (const auto &slots : kSubsetSlots) {
    std::vector<int> ids;
    for (int q : slots) ids.push_back(cand[q]);
    ids.push_back(0);  // keeps data() valid for the empty set
    out.push_back(lmBIC_Chol(data, parObs, respObs, ids.data(), respRow, nObs,
                             static_cast<int>(slots.size())));
  }
  return out;
}

std::vector<double> allSubsets(double **data, int *parObs, int *respObs, int *cand, int respRow,
                               int nObs) {
  std::vector<double> scores(8, -1.0);
  EXPECT_EQ(lmBIC_Chol_Todos(data, parObs, respObs, cand, respRow, nObs, scores.data()),
            scores.data());
  return scores;
}

void expectEqualsSingleFits(const std::vector<double> &scores, double **data, int *parObs,
                            int *respObs, const int *cand, int respRow, int nObs) {
  const std::vector<double> single = singleFits(data, parObs, respObs, cand, respRow, nObs);
  for (int j = 0; j < 8; ++j)
    EXPECT_TRUE(sameScore(scores[j], single[j]))
        << "model " << j << ": all-subsets " << scores[j] << ", single fit " << single[j];
}

// ---- single-model score ----

DataMatrix smallData() { return DataMatrix({{1, 2, 3, 4}, {1, 3, 2, 5}}); }

// Residual sums of squares worked out by hand. The score is checked against
// the form nObs * log(RSS / nObs) + nCoef * log(nObs) at full precision, and
// against its value written out, which holds that form itself to account.
TEST(LmBicChol, WorkedExamples) {
  struct Case {
    const char *name;
    std::vector<int> parIds, parObs, respObs;
    int respRow;
    double rss, value;
  };
  const std::vector<Case> cases = {
      {"intercept only", {}, {1, 2, 3, 4}, {1, 2, 3, 4}, 0, 5.0, 2.2788685664},
      {"one parent", {1}, {1, 2, 3, 4}, {1, 2, 3, 4}, 1, 2.7, 1.2004183698},
      // Pairs (1, 3), (2, 2), (3, 5): the response one observation ahead.
      {"shifted pairing", {1}, {1, 2, 3}, {2, 3, 4}, 1, 8.0 / 3.0, 1.8438754704},
      // Row 0 on row 1 one observation behind: pairs (1, 2), (3, 3), (2, 4). Row 0
      // is linear in its index, so only this direction tells the lists apart.
      {"parent one observation behind", {2}, {1, 2, 3}, {2, 3, 4}, 0, 1.5, 0.1177830357},
  };
  for (auto c : cases) {
    DataMatrix data = smallData();
    const int nObs = static_cast<int>(c.parObs.size());
    const int nPar = static_cast<int>(c.parIds.size());
    c.parIds.push_back(0);
    const double got = lmBIC_Chol(data.rows(), c.parObs.data(), c.respObs.data(), c.parIds.data(),
                                  c.respRow, nObs, nPar);
    const double expected = bicScore(c.rss, nObs, nPar + 1);
    EXPECT_NEAR(got, expected, 1e-12 * std::fabs(expected)) << c.name;
    EXPECT_NEAR(got, c.value, 1e-9) << c.name;
  }
}

// Integer data whose Cholesky factor and coefficients are exact, so the
// residuals are exact zeros.
TEST(LmBicChol, ExactFitGivesMinusInfinity) {
  DataMatrix data({{0, 0, 2, 2}, {3, 3, 7, 7}});
  std::vector<int> obs = oneTo(4);
  struct Case {
    const char *name;
    int parId;
  };
  for (const Case c : {Case{"linear in another row", 1}, Case{"regressed on itself", 2}}) {
    int ids[] = {c.parId};
    EXPECT_EQ(lmBIC_Chol(data.rows(), obs.data(), obs.data(), ids, 1, 4, 1), -kInf) << c.name;
  }
}

TEST(LmBicChol, SingularOrNonFiniteDesignGivesNonFiniteScore) {
  struct Case {
    const char *name;
    std::vector<std::vector<double>> rows;
    std::vector<int> parIds;
    // Singular only in exact arithmetic: rounding decides between a
    // non-finite and a meaningless finite score, so the case only checks
    // that the honest one-parent score does not come out.
    bool roundingDecides;
  };
  const std::vector<Case> cases = {
      {"zero parent", {{0, 0, 0, 0}, {1, 3, 2, 5}}, {1}, false},
      {"parent given twice", {{1, 2, 3, 4}, {1, 3, 2, 5}}, {1, 1}, true},
      {"NaN in a parent", {{1, kNaN, 3, 4}, {1, 3, 2, 5}}, {1}, false},
      {"NaN in the response", {{1, 2, 3, 4}, {1, 3, kNaN, 5}}, {1}, false},
      {"infinite parent", {{1, 2, kInf, 4}, {1, 3, 2, 5}}, {1}, false},
  };
  std::vector<int> obs = oneTo(4);
  for (auto c : cases) {
    DataMatrix data(c.rows);
    const double got = lmBIC_Chol(data.rows(), obs.data(), obs.data(), c.parIds.data(), 1, 4,
                                  static_cast<int>(c.parIds.size()));
    if (c.roundingDecides)
      EXPECT_FALSE(std::fabs(got - bicScore(2.7, 4, 2)) < 1e-6) << c.name << ": " << got;
    else
      EXPECT_FALSE(std::isfinite(got)) << c.name << ": " << got;
  }
}

// Random data drawn by R, random observation pairings, parent sets of 0 to 5
// variables; the reference is R's own QR least-squares fit.
TEST(LmBicChol, AgreesWithLmFit) {
  const int nVar = 7, nCol = 60, nObs = 45;
  rtest::eval(
      "set.seed(20240611)\n"
      "nVar <- 7L; nCol <- 60L; nObs <- 45L\n"
      "D <- matrix(rnorm(nVar * nCol, sd = 3), nVar, nCol)\n"
      "D[2, ] <- 0.5 * D[1, ] - 2 * D[3, ] + rnorm(nCol, sd = 10)\n"
      "parObs <- sample(nCol, nObs, replace = TRUE)\n"
      "respObs <- sample(nCol, nObs, replace = TRUE)\n"
      "refScore <- function(ids, resp) {\n"
      "  X <- cbind(1, t(D[ids, parObs, drop = FALSE]))\n"
      "  y <- D[resp, respObs]\n"
      "  rss <- sum(lm.fit(X, y)$residuals^2)\n"
      "  nObs * log(rss / nObs) + ncol(X) * log(nObs)\n"
      "}\n");
  const std::vector<double> flat = rtest::evalDoubles("as.vector(t(D))");  // row by row
  std::vector<int> parObs = rtest::evalInts("parObs");
  std::vector<int> respObs = rtest::evalInts("respObs");
  ASSERT_EQ(flat.size(), static_cast<std::size_t>(nVar * nCol));
  std::vector<std::vector<double>> rows(nVar);
  for (int v = 0; v < nVar; ++v) rows[v].assign(flat.begin() + v * nCol, flat.begin() + (v + 1) * nCol);
  DataMatrix data(rows);

  struct Case {
    int respRow;  // 0-based
    std::vector<int> parIds;
  };
  const std::vector<Case> cases = {
      {1, {}}, {1, {1}}, {1, {3, 1}}, {0, {2, 3, 4}}, {6, {7, 1, 2, 3}}, {4, {1, 2, 3, 4, 6}},
  };
  for (auto c : cases) {
    std::string ids = "c(";
    for (std::size_t k = 0; k < c.parIds.size(); ++k) ids += (k ? "," : "") + std::to_string(c.parIds[k]);
    ids += ")";
    if (c.parIds.empty()) ids = "integer(0)";
    const double ref =
        rtest::evalDoubles("refScore(" + ids + ", " + std::to_string(c.respRow + 1) + ")")[0];
    c.parIds.push_back(0);
    const double got = lmBIC_Chol(data.rows(), parObs.data(), respObs.data(), c.parIds.data(),
                                  c.respRow, nObs, static_cast<int>(c.parIds.size()) - 1);
    EXPECT_NEAR(got, ref, 1e-9 * std::fabs(ref)) << "parents " << ids << ", response row " << c.respRow;
  }
}

// ---- all-subsets score ----

DataMatrix subsetData() {
  return DataMatrix({{1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 6, 5}, {1, 0, 0, 1, 1, 0}, {3, 2, 6, 5, 9, 7}});
}

TEST(LmBicCholTodos, WorkedExampleMatchesSingleFits) {
  DataMatrix data = subsetData();
  std::vector<int> obs = oneTo(6);
  int cand[] = {1, 2, 3};
  const std::vector<double> scores = allSubsets(data.rows(), obs.data(), obs.data(), cand, 3, 6);
  const double expected[] = {12.0806, 6.9276, -12.3857, 13.7511, -10.6281, 7.6828, -11.6304, -10.1752};
  for (int j = 0; j < 8; ++j) EXPECT_NEAR(scores[j], expected[j], 5e-5) << "model " << j;
  expectEqualsSingleFits(scores, data.rows(), obs.data(), obs.data(), cand, 3, 6);
}

// One bad value, or one candidate that makes its models singular, spoils only
// the models that read it; the rest keep the scores of the clean data.
TEST(LmBicCholTodos, BadCandidateOnlyAffectsItsModels) {
  struct Case {
    const char *name;
    int row;             // 0-based row changed
    std::vector<double> values;  // one entry: set observation `obs`; six: replace the row
    int obs;
    std::vector<int> spoilt;     // models whose score may change
  };
  const std::vector<int> withC0 = {1, 4, 5, 7}, withC1 = {2, 4, 6, 7}, withC2 = {3, 5, 6, 7};
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<Case> cases = {
      {"NaN in c2", 2, {kNaN}, 4, withC2},
      {"infinity in c0", 0, {kInf}, 1, withC0},
      {"NaN in c1", 1, {kNaN}, 0, withC1},
      {"NaN in the response", 3, {kNaN}, 2, all},
      {"c2 constant zero", 2, {0, 0, 0, 0, 0, 0}, 0, withC2},
      {"c2 constant one", 2, {1, 1, 1, 1, 1, 1}, 0, withC2},
      {"c1 constant 3.7", 1, {3.7, 3.7, 3.7, 3.7, 3.7, 3.7}, 0, withC1},
  };
  std::vector<int> obs = oneTo(6);
  int cand[] = {1, 2, 3};
  DataMatrix clean = subsetData();
  const std::vector<double> cleanScores = allSubsets(clean.rows(), obs.data(), obs.data(), cand, 3, 6);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DataMatrix data = subsetData();
    if (c.values.size() == 1) {
      data.at(c.row, c.obs) = c.values[0];
    } else {
      for (int t = 0; t < 6; ++t) data.at(c.row, t) = c.values[t];
    }
    const std::vector<double> scores = allSubsets(data.rows(), obs.data(), obs.data(), cand, 3, 6);
    for (int j = 0; j < 8; ++j) {
      const bool spoilt = std::find(c.spoilt.begin(), c.spoilt.end(), j) != c.spoilt.end();
      if (spoilt && c.values.size() == 1)
        EXPECT_TRUE(std::isnan(scores[j])) << "model " << j;
      if (!spoilt)
        EXPECT_TRUE(sameScore(scores[j], cleanScores[j])) << "model " << j << ": " << scores[j];
    }
    expectEqualsSingleFits(scores, data.rows(), obs.data(), obs.data(), cand, 3, 6);
  }
}

// An exact zero column gives an exact zero pivot: NaN for its models only.
TEST(LmBicCholTodos, ZeroCandidateGivesNaNOnlyInItsModels) {
  DataMatrix data = subsetData();
  for (int t = 0; t < 6; ++t) data.at(0, t) = 0.0;
  std::vector<int> obs = oneTo(6);
  int cand[] = {1, 2, 3};
  const std::vector<double> scores = allSubsets(data.rows(), obs.data(), obs.data(), cand, 3, 6);
  for (int j : {1, 4, 5, 7}) EXPECT_TRUE(std::isnan(scores[j])) << "model " << j;
  for (int j : {0, 2, 3, 6}) EXPECT_TRUE(std::isfinite(scores[j])) << "model " << j;
}

TEST(LmBicCholTodos, ExactFitInOneModel) {
  // c0 fits the response exactly, with an exact factor (as in the single-model
  // fixture); c1 and c2 do not.
  DataMatrix data({{0, 0, 2, 2}, {1, 4, 2, 3}, {2, 2, 1, 5}, {3, 3, 7, 7}});
  std::vector<int> obs = oneTo(4);
  int cand[] = {1, 2, 3};
  const std::vector<double> scores = allSubsets(data.rows(), obs.data(), obs.data(), cand, 3, 4);
  EXPECT_EQ(scores[1], -kInf);
  for (int j : {0, 2, 3, 6}) EXPECT_TRUE(std::isfinite(scores[j])) << "model " << j;
  expectEqualsSingleFits(scores, data.rows(), obs.data(), obs.data(), cand, 3, 4);
}

TEST(LmBicCholTodos, ShiftedPairingMatchesSingleFits) {
  DataMatrix data = subsetData();
  std::vector<int> parObs = {1, 2, 3, 4, 5}, respObs = {2, 3, 4, 5, 6};
  int cand[] = {3, 1, 2};
  const std::vector<double> scores = allSubsets(data.rows(), parObs.data(), respObs.data(), cand, 3, 5);
  expectEqualsSingleFits(scores, data.rows(), parObs.data(), respObs.data(), cand, 3, 5);
  // Not the unshifted fit of the first five observations.
  std::vector<int> same = {1, 2, 3, 4, 5};
  const std::vector<double> unshifted = allSubsets(data.rows(), same.data(), same.data(), cand, 3, 5);
  EXPECT_NE(scores[0], unshifted[0]);
}

TEST(LmBicCholTodos, SwappedCandidatesPermuteScores) {
  DataMatrix data = subsetData();
  std::vector<int> obs = oneTo(6);
  int cand[] = {1, 2, 3}, swapped[] = {2, 1, 3};
  const std::vector<double> a = allSubsets(data.rows(), obs.data(), obs.data(), cand, 3, 6);
  const std::vector<double> b = allSubsets(data.rows(), obs.data(), obs.data(), swapped, 3, 6);
  // Same columns in the same order: the same doubles.
  const int exact[][2] = {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {5, 6}, {6, 5}};
  for (const auto &p : exact) EXPECT_TRUE(sameScore(a[p[0]], b[p[1]])) << p[0] << " vs " << p[1];
  // Same columns in another order: equal up to rounding.
  for (int j : {4, 7}) EXPECT_NEAR(a[j], b[j], 1e-9 * std::fabs(a[j])) << "model " << j;
}

// Random data with occasional NaN, infinities, constant and repeated rows,
// repeated candidate ids and too few observations: every score is the single
// fit of its subset, to the bit.
TEST(LmBicCholTodos, BitForBitEqualToSingleFitsOnRandomInputs) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unif(-5.0, 5.0);
  std::uniform_int_distribution<int> coin(0, 19);
  const int nVar = 6, nCol = 30;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<std::vector<double>> rows(nVar, std::vector<double>(nCol));
    for (auto &r : rows)
      for (double &x : r) x = unif(rng);
    switch (coin(rng)) {
      case 0: rows[1][coin(rng)] = kNaN; break;
      case 1: rows[2][coin(rng)] = -kInf; break;
      case 2: rows[3].assign(nCol, 2.5); break;
      case 3: rows[4] = rows[1]; break;
      case 4: rows[0][coin(rng)] = kNaN; break;
      default: break;
    }
    DataMatrix data(rows);
    const int nObs = 1 + std::uniform_int_distribution<int>(0, 24)(rng);
    std::uniform_int_distribution<int> obsDist(1, nCol), varDist(1, nVar);
    std::vector<int> parObs(nObs), respObs(nObs);
    for (int i = 0; i < nObs; ++i) {
      parObs[i] = obsDist(rng);
      respObs[i] = coin(rng) < 10 ? parObs[i] : obsDist(rng);
    }
    int cand[] = {varDist(rng), varDist(rng), varDist(rng)};
    const int respRow = varDist(rng) - 1;
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::vector<double> scores =
        allSubsets(data.rows(), parObs.data(), respObs.data(), cand, respRow, nObs);
    expectEqualsSingleFits(scores, data.rows(), parObs.data(), respObs.data(), cand, respRow, nObs);
    if (HasFailure()) break;
  }
}

}  // namespace

// ---- allocation failure ----
//
// Outside the sanitizer builds (whose allocator must see every call), malloc
// and free are replaced for the whole test binary by thin forwards to glibc
// that can be told to fail the k-th request and that track what was taken
// while armed, so each allocation point of the scorers is made to fail in
// turn and checked for leaks.
#ifndef ORVANEL_TEST_UNDER_ASAN

extern "C" void *__libc_malloc(std::size_t size);
extern "C" void __libc_free(void *ptr);

namespace {

struct AllocationProbe {
  bool armed = false;
  int failAt = 0;  // 1-based request number that fails
  int requests = 0;
  void *live[64] = {};
  int liveCount = 0;
  bool overflow = false;
};
AllocationProbe probe;

void arm(int failAt) { probe = AllocationProbe{}; probe.armed = true; probe.failAt = failAt; }
void disarm() { probe.armed = false; }

}  // namespace

extern "C" void *malloc(std::size_t size) noexcept {
  if (!probe.armed) return __libc_malloc(size);
  if (++probe.requests == probe.failAt) return nullptr;
  void *p = __libc_malloc(size);
  if (p != nullptr) {
    if (probe.liveCount < 64)
      probe.live[probe.liveCount++] = p;
    else
      probe.overflow = true;
  }
  return p;
}

extern "C" void free(void *ptr) noexcept {
  if (probe.armed && ptr != nullptr) {
    for (int k = 0; k < probe.liveCount; ++k) {
      if (probe.live[k] == ptr) {
        probe.live[k] = probe.live[--probe.liveCount];
        break;
      }
    }
  }
  __libc_free(ptr);
}

namespace {

TEST(ScoringAllocationFailure, EveryFailedRequestGivesNaNAndLeaksNothing) {
  DataMatrix data = subsetData();
  std::vector<int> obs = oneTo(6);
  int cand[] = {1, 2, 3};
  int parIds[] = {1, 2};
  const double singleRef = lmBIC_Chol(data.rows(), obs.data(), obs.data(), parIds, 3, 6, 2);
  const std::vector<double> todosRef = allSubsets(data.rows(), obs.data(), obs.data(), cand, 3, 6);
  int failuresSeen = 0;
  for (int failAt = 1;; ++failAt) {
    double single = 0.0, scores[8] = {};
    arm(failAt);
    single = lmBIC_Chol(data.rows(), obs.data(), obs.data(), parIds, 3, 6, 2);
    const int singleRequests = probe.requests, singleLive = probe.liveCount;
    arm(failAt);
    double *ret = lmBIC_Chol_Todos(data.rows(), obs.data(), obs.data(), cand, 3, 6, scores);
    const int todosRequests = probe.requests, todosLive = probe.liveCount;
    const bool overflow = probe.overflow;
    disarm();

    ASSERT_FALSE(overflow);
    EXPECT_EQ(singleLive, 0) << "single fit leaks when request " << failAt << " fails";
    EXPECT_EQ(todosLive, 0) << "all subsets leak when request " << failAt << " fails";
    EXPECT_EQ(ret, scores);
    const bool singleFailed = singleRequests >= failAt, todosFailed = todosRequests >= failAt;
    EXPECT_TRUE(sameScore(single, singleFailed ? kNaN : singleRef)) << "request " << failAt;
    for (int j = 0; j < 8; ++j)
      EXPECT_TRUE(sameScore(scores[j], todosFailed ? kNaN : todosRef[j]))
          << "request " << failAt << ", model " << j;
    if (!singleFailed && !todosFailed) break;
    ++failuresSeen;
  }
  EXPECT_GT(failuresSeen, 0);
}

}  // namespace

#endif  // ORVANEL_TEST_UNDER_ASAN
