// Regression scores through the normal equations and a Cholesky solve.
#include "scoring.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>

#include "matrix.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Working storage for least-squares fits of up to maxCoef coefficients over
// nObs observations. One workspace serves any number of fits in a row: a fit
// with fewer coefficients uses the leading rows and columns only, which gives
// exactly the arithmetic of storage sized for it.
class FitWorkspace {
 public:
  FitWorkspace(int nObs, int maxCoef)
      : design_(array2M(nObs, maxCoef)),
        response_(array2M(nObs, 1)),
        normal_(array2M(maxCoef, maxCoef)),
        rhs_(array2M(maxCoef, 1)),
        coef_(array2M(maxCoef, 1)),
        cholDiag_(static_cast<double *>(std::malloc(static_cast<std::size_t>(maxCoef) * sizeof(double)))),
        resid_(array2M(nObs, 1)) {}

  ~FitWorkspace() {
    release(design_);
    release(response_);
    release(normal_);
    release(rhs_);
    release(coef_);
    std::free(cholDiag_);
    release(resid_);
  }

  FitWorkspace(const FitWorkspace &) = delete;
  FitWorkspace &operator=(const FitWorkspace &) = delete;

  bool complete() const {
    return design_ && response_ && normal_ && rhs_ && coef_ && cholDiag_ && resid_;
  }

  // Score of the regression of data[respRow] on an intercept and the rows of
  // the nPar 1-based ids in parIds, in that column order.
  double score(double **data, const int *parObs, const int *respObs, const int *parIds,
               int nPar, int respRow, int nObs) {
    const int m = nPar + 1;
    fillDesign(data, parObs, respObs, parIds, nPar, respRow, nObs);
    formNormalEquations(m, nObs);
    MatCholDc(normal_, cholDiag_, m);
    MatCholSl(normal_, cholDiag_, rhs_, coef_, m);
    const double rss = residualSumOfSquares(m, nObs);
    const double n = static_cast<double>(nObs);
    return n * std::log(rss / n) + static_cast<double>(m) * std::log(n);
  }

 private:
  static void release(double **mat) {
    if (mat != nullptr) freeArray(mat);
  }

  void fillDesign(double **data, const int *parObs, const int *respObs, const int *parIds,
                  int nPar, int respRow, int nObs) {
    for (int j = 1; j <= nPar; ++j) {
      const double *parent = data[parIds[j - 1] - 1];
      for (int i = 0; i < nObs; ++i) design_[i][j] = parent[parObs[i] - 1];
    }
    const double *resp = data[respRow];
    for (int i = 0; i < nObs; ++i) {
      design_[i][0] = 1.0;
      response_[i][0] = resp[respObs[i] - 1];
    }
  }

  // One pass over the observations; each entry still sums its products in
  // ascending observation order from 0.0. The product X[i][j]*X[i][l] is the
  // same double either way round, so the lower triangle mirrors the upper.
  void formNormalEquations(int m, int nObs) {
    for (int j = 0; j < m; ++j) {
      rhs_[j][0] = 0.0;
      for (int l = j; l < m; ++l) normal_[j][l] = 0.0;
    }
    for (int i = 0; i < nObs; ++i) {
      const double *x = design_[i];
      const double y = response_[i][0];
      for (int j = 0; j < m; ++j) {
        double *row = normal_[j];
        for (int l = j; l < m; ++l) row[l] += x[j] * x[l];
        rhs_[j][0] += x[j] * y;
      }
    }
    for (int j = 0; j < m; ++j)
      for (int l = j + 1; l < m; ++l) normal_[l][j] = normal_[j][l];
  }

  double residualSumOfSquares(int m, int nObs) {
    for (int i = 0; i < nObs; ++i) {
      double fit = 0.0;
      for (int j = 0; j < m; ++j) fit += design_[i][j] * coef_[j][0];
      resid_[i][0] = response_[i][0] - fit;
    }
    double rss = 0.0;
    for (int i = 0; i < nObs; ++i) rss += resid_[i][0] * resid_[i][0];
    return rss;
  }

  double **design_;
  double **response_;
  double **normal_;
  double **rhs_;
  double **coef_;
  double *cholDiag_;
  double **resid_;
};

// The eight subsets of three candidates, in result order; each lists its
// candidates (indices into candIds) in the order of its design columns.
struct CandidateSubset {
  int size;
  int cand[3];
};
constexpr int kSubsetCount = 8;
constexpr int kMaxSubsetCoef = 4;
constexpr CandidateSubset kSubsets[kSubsetCount] = {
    {0, {0, 0, 0}}, {1, {0, 0, 0}}, {1, {1, 0, 0}}, {1, {2, 0, 0}},
    {2, {0, 1, 0}}, {2, {0, 2, 0}}, {2, {1, 2, 0}}, {3, {0, 1, 2}},
};

// The sizes and arrays a fit needs, checked before anything is read; ids and
// observation numbers stay the caller's (the data's dimensions are unknown).
bool fitArgumentsUsable(double **data, const int *parObs, const int *respObs, int respRow,
                        int nObs) {
  return data != nullptr && parObs != nullptr && respObs != nullptr && respRow >= 0 && nObs >= 1;
}

}  // namespace

extern "C" double lmBIC_Chol(double **data, int *parObs, int *respObs, int *parIds, int respRow,
                             int nObs, int nPar) {
  if (!fitArgumentsUsable(data, parObs, respObs, respRow, nObs) || nPar < 0 ||
      (nPar > 0 && parIds == nullptr))
    return kNaN;
  FitWorkspace work(nObs, nPar + 1);
  if (!work.complete()) return kNaN;
  return work.score(data, parObs, respObs, parIds, nPar, respRow, nObs);
}

// The eight models share no coefficient, so each is fitted on its own: a
// singular design or a non-finite value then spoils only the scores of the
// models that read it, and each score equals lmBIC_Chol on that subset.
extern "C" double *lmBIC_Chol_Todos(double **data, int *parObs, int *respObs, int *candIds,
                                    int respRow, int nObs, double *scores) {
  if (scores == nullptr) return scores;
  if (!fitArgumentsUsable(data, parObs, respObs, respRow, nObs) || candIds == nullptr) {
    for (int s = 0; s < kSubsetCount; ++s) scores[s] = kNaN;
    return scores;
  }
  FitWorkspace work(nObs, kMaxSubsetCoef);
  if (!work.complete()) {
    for (int s = 0; s < kSubsetCount; ++s) scores[s] = kNaN;
    return scores;
  }
  for (int s = 0; s < kSubsetCount; ++s) {
    const CandidateSubset &subset = kSubsets[s];
    int ids[3];
    for (int k = 0; k < subset.size; ++k) ids[k] = candIds[subset.cand[k]];
    scores[s] = work.score(data, parObs, respObs, ids, subset.size, respRow, nObs);
  }
  return scores;
}
