// The one-parent-per-pass score-table builder of one_pass_baseline.h, the
// benchmark's reference point for the blocked kernel.
#include "one_pass_baseline.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Below this share of Syy, the subtraction has cancelled about four leading digits or more, so the
// residuals are summed directly instead.
constexpr double kCancellationShare = 1e-4;

double accurateMean(const double *x, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += x[i];
  const double mean = sum / n;
  // A second pass adds back the average of what is left, which corrects rounding in the first
  // mean.
  double correction = 0.0;
  for (int i = 0; i < n; ++i) correction += x[i] - mean;
  return mean + correction / n;
}

bool isConstant(const double *x, int n) {
  for (int i = 1; i < n; ++i)
    if (x[i] != x[0]) return false;
  return true;
}

double bicScore(double rss, int nObs, int nCoef) {
  const double n = static_cast<double>(nObs);
  // Written as a negated test so that a NaN also ends here, not only zero and negative sums.
  if (!(rss > 0.0)) return -kInfinity;
  return n * std::log(rss / n) + nCoef * std::log(n);
}

}  // namespace

// Pairs parent row i with response row i + lag: 10 rows and lag 1 give 9 pairs, parents from rows
// 0 to 8 and responses from 1 to 9. nObs_ must stay declared before the vectors that are sized
// from it.
OnePassBaseline::OnePassBaseline(const double *data, int nRow, int nNode, int lag)
    : nObs_(nRow - lag),
      nNode_(nNode),
      responses_(static_cast<std::size_t>(nObs_) * nNode),
      parents_(static_cast<std::size_t>(nObs_) * nNode),
      syy_(nNode),
      sxx_(nNode),
      constantParent_(nNode),
      sxy_(nNode) {
  for (int v = 0; v < nNode; ++v) {
    const double *column = data + static_cast<std::size_t>(v) * nRow;
    const double *respRows = column + lag;
    const double respMean = accurateMean(respRows, nObs_);
    double ss = 0.0;
    for (int i = 0; i < nObs_; ++i) {
      const double c = respRows[i] - respMean;
      // Stored by observation so that parentColumn can run over the responses of one row in
      // consecutive memory.
      responses_[static_cast<std::size_t>(i) * nNode + v] = c;
      ss += c * c;
    }
    syy_[v] = ss;
    constantParent_[v] = isConstant(column, nObs_);
    const double parMean = accurateMean(column, nObs_);
    double *centred = &parents_[static_cast<std::size_t>(v) * nObs_];
    ss = 0.0;
    for (int i = 0; i < nObs_; ++i) {
      centred[i] = column[i] - parMean;
      ss += centred[i] * centred[i];
    }
    sxx_[v] = ss;
  }
}

double OnePassBaseline::noParent(int j) const { return bicScore(syy_[j], nObs_, 1); }

void OnePassBaseline::parentColumn(int k, double *column) {
  // A constant parent has no spread, so Sxx is no usable divisor; infinity makes it the worst
  // choice.
  if (constantParent_[k]) {
    for (int j = 0; j < nNode_; ++j) column[j] = kInfinity;
    return;
  }
  const double *x = &parents_[static_cast<std::size_t>(k) * nObs_];
  // Shared scratch space: two calls on the same object must not overlap.
  double *sxy = sxy_.data();
  for (int j = 0; j < nNode_; ++j) sxy[j] = 0.0;
  for (int i = 0; i < nObs_; ++i) {
    const double xi = x[i];
    const double *row = &responses_[static_cast<std::size_t>(i) * nNode_];
    for (int j = 0; j < nNode_; ++j) sxy[j] += xi * row[j];
  }
  for (int j = 0; j < nNode_; ++j) {
    // With Syy = 10, Sxy = 6 and Sxx = 4 this gives 10 - 36 / 4 = 1, far above the 0.001 limit, so
    // it stands.
    double rss = syy_[j] - sxy[j] * sxy[j] / sxx_[k];
    if (rss < kCancellationShare * syy_[j]) {
      const double slope = sxy[j] / sxx_[k];
      rss = 0.0;
      for (int i = 0; i < nObs_; ++i) {
        const double e = responses_[static_cast<std::size_t>(i) * nNode_ + j] - slope * x[i];
        rss += e * e;
      }
    }
    column[j] = bicScore(rss, nObs_, 2);
  }
  // Must follow the loop, which also writes a score for k as its own parent.
  column[k] = kInfinity;
}
