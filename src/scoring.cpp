// Regression scores through the normal equations and a Cholesky solve.
#include "scoring.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>

#include "matrix.h"

// ---- single-model and all-subsets scores ----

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
        fitted_(array2M(nObs, 1)),
        resid_(array2M(nObs, 1)) {}

  ~FitWorkspace() {
    release(design_);
    release(response_);
    release(normal_);
    release(rhs_);
    release(coef_);
    std::free(cholDiag_);
    release(fitted_);
    release(resid_);
  }

  FitWorkspace(const FitWorkspace &) = delete;
  FitWorkspace &operator=(const FitWorkspace &) = delete;

  bool complete() const {
    return design_ && response_ && normal_ && rhs_ && coef_ && cholDiag_ && fitted_ && resid_;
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
      fitted_[i][0] = fit;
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
  double **fitted_;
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

}  // namespace

extern "C" double lmBIC_Chol(double **data, int *parObs, int *respObs, int *parIds, int respRow,
                             int nObs, int nPar) {
  FitWorkspace work(nObs, nPar + 1);
  if (!work.complete()) return kNaN;
  return work.score(data, parObs, respObs, parIds, nPar, respRow, nObs);
}

// The eight models share no coefficient, so each is fitted on its own: a
// singular design or a non-finite value then spoils only the scores of the
// models that read it, and each score equals lmBIC_Chol on that subset.
extern "C" double *lmBIC_Chol_Todos(double **data, int *parObs, int *respObs, int *candIds,
                                    int respRow, int nObs, double *scores) {
  FitWorkspace work(nObs, kMaxSubsetCoef);
  for (int s = 0; s < kSubsetCount; ++s) {
    if (!work.complete()) {
      scores[s] = kNaN;
      continue;
    }
    const CandidateSubset &subset = kSubsets[s];
    int ids[3];
    for (int k = 0; k < subset.size; ++k) ids[k] = candIds[subset.cand[k]];
    scores[s] = work.score(data, parObs, respObs, ids, subset.size, respRow, nObs);
  }
  return scores;
}

// ---- score tables for the R interface ----
//
// The tables come from centred sums instead of one Cholesky solve per pair:
// with an intercept and one regressor, RSS = Syy - Sxy^2 / Sxx over the
// centred columns, so the whole table costs one pass of multiply-adds over
// nodes x nodes x observations. Centring first keeps the sums accurate when
// the data sit far from zero; where the subtraction cancels most digits of
// Syy (a near-exact fit) the residuals are summed directly instead.

#include <R_ext/Utils.h>

#include <algorithm>
#include <vector>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// When RSS falls below this share of Syy, Syy - Sxy^2 / Sxx has lost about
// four digits to cancellation; the direct residual sum is exact to rounding.
constexpr double kCancellationShare = 1e-4;

// Multiply-adds between two looks for a user interrupt: a few milliseconds.
constexpr double kWorkBetweenPolls = 1e7;

// Mean by two passes (the second corrects the rounding of the first).
double accurateMean(const double *x, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += x[i];
  const double mean = sum / n;
  double correction = 0.0;
  for (int i = 0; i < n; ++i) correction += x[i] - mean;
  return mean + correction / n;
}

bool isConstant(const double *x, int n) {
  for (int i = 1; i < n; ++i)
    if (x[i] != x[0]) return false;
  return true;
}

// The paired rows of every node, centred: responses observation-major (row i
// holds all nodes, so one parent's multiply-adds run along contiguous memory),
// parents node-major.
struct CentredData {
  int nObs;
  int nNode;
  std::vector<double> responses;  // nObs x nNode, element i * nNode + j
  std::vector<double> parents;    // nNode x nObs, element k * nObs + i
  std::vector<double> syy;
  std::vector<double> sxx;
  std::vector<char> constantParent;

  CentredData(const double *data, int nRow, int nNodes, int lag)
      : nObs(nRow - lag),
        nNode(nNodes),
        responses(static_cast<std::size_t>(nObs) * nNodes),
        parents(static_cast<std::size_t>(nObs) * nNodes),
        syy(nNodes),
        sxx(nNodes),
        constantParent(nNodes) {
    for (int v = 0; v < nNode; ++v) {
      const double *column = data + static_cast<std::size_t>(v) * nRow;
      const double *respRows = column + lag;
      const double *parRows = column;
      const double respMean = accurateMean(respRows, nObs);
      double ss = 0.0;
      for (int i = 0; i < nObs; ++i) {
        const double c = respRows[i] - respMean;
        responses[static_cast<std::size_t>(i) * nNode + v] = c;
        ss += c * c;
      }
      syy[v] = ss;

      constantParent[v] = isConstant(parRows, nObs);
      const double parMean = accurateMean(parRows, nObs);
      double* centred = &parents[static_cast<std::size_t>(v) * nObs];
      ss = 0.0;
      for (int i = 0; i < nObs; ++i) {
        centred[i] = parRows[i] - parMean;
        ss += centred[i] * centred[i];
      }
      sxx[v] = ss;
    }
  }

  double response(int j, int i) const { return responses[static_cast<std::size_t>(i) * nNode + j]; }
  const double *parent(int k) const { return &parents[static_cast<std::size_t>(k) * nObs]; }

  // Sxy of every response with parent k, into sxy[0 .. nNode).
  void crossProducts(int k, double *sxy) const {
    for (int j = 0; j < nNode; ++j) sxy[j] = 0.0;
    const double *x = parent(k);
    for (int i = 0; i < nObs; ++i) {
      const double xi = x[i];
      const double *row = &responses[static_cast<std::size_t>(i) * nNode];
      for (int j = 0; j < nNode; ++j) sxy[j] += xi * row[j];
    }
  }

  double directRss(int j, int k, double slope) const {
    const double *x = parent(k);
    double rss = 0.0;
    for (int i = 0; i < nObs; ++i) {
      const double e = response(j, i) - slope * x[i];
      rss += e * e;
    }
    return rss;
  }
};

double bicScore(double rss, int nObs, int nCoef) {
  const double n = static_cast<double>(nObs);
  if (!(rss > 0.0)) return -kInfinity;
  return n * std::log(rss / n) + nCoef * std::log(n);
}

// One column of the parent table: every node with parent k.
void fillParentColumn(const CentredData &centred, int k, double *sxy, double *column) {
  const int nNode = centred.nNode;
  if (centred.constantParent[k]) {
    for (int j = 0; j < nNode; ++j) column[j] = kInfinity;
    return;
  }
  centred.crossProducts(k, sxy);
  const double sxx = centred.sxx[k];
  for (int j = 0; j < nNode; ++j) {
    double rss = centred.syy[j] - sxy[j] * sxy[j] / sxx;
    if (rss < kCancellationShare * centred.syy[j]) rss = centred.directRss(j, k, sxy[j] / sxx);
    column[j] = bicScore(rss, centred.nObs, 2);
  }
  column[k] = kInfinity;
}

orvanel::TableStatus fillTables(const double *data, int nRow, int nNode, int lag,
                                double *noParent, double *parent, bool (*interrupted)()) {
  const CentredData centred(data, nRow, nNode, lag);
  for (int j = 0; j < nNode; ++j) noParent[j] = bicScore(centred.syy[j], centred.nObs, 1);

  std::vector<double> sxy(nNode);
  const double workPerParent = static_cast<double>(nNode) * centred.nObs;
  const int pollEvery = static_cast<int>(std::max(1.0, kWorkBetweenPolls / std::max(1.0, workPerParent)));
  for (int k = 0; k < nNode; ++k) {
    if (interrupted != nullptr && k % pollEvery == pollEvery - 1 && interrupted())
      return orvanel::TableStatus::interrupted;
    fillParentColumn(centred, k, sxy.data(), parent + static_cast<std::size_t>(k) * nNode);
  }
  return orvanel::TableStatus::ok;
}

void checkInterrupt(void *) { R_CheckUserInterrupt(); }

// True when the user asked to stop; the interrupt's longjmp ends inside
// R_ToplevelExec, so no C++ frame is crossed.
bool userInterrupted() { return R_ToplevelExec(checkInterrupt, nullptr) == FALSE; }

}  // namespace

namespace orvanel {

TableStatus singleParentScores(const double *data, int nRow, int nNode, int lag,
                               double *noParent, double *parent, bool (*interrupted)()) {
  try {
    return fillTables(data, nRow, nNode, lag, noParent, parent, interrupted);
  } catch (...) {
    // The only throwing operations are the working vectors' allocations.
    return TableStatus::outOfMemory;
  }
}

}  // namespace orvanel

// No C++ object lives in this frame, so the R errors raised after the tables
// are built unwind nothing that needs a destructor.
extern "C" SEXP OrvanelScoreTables(SEXP data, SEXP lag) {
  const int nRow = Rf_nrows(data);
  const int nNode = Rf_ncols(data);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP noParent = Rf_allocVector(REALSXP, nNode);
  SET_VECTOR_ELT(out, 0, noParent);
  SEXP parent = Rf_allocMatrix(REALSXP, nNode, nNode);
  SET_VECTOR_ELT(out, 1, parent);
  SEXP names = Rf_allocVector(STRSXP, 2);
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_STRING_ELT(names, 0, Rf_mkChar("no_parent"));
  SET_STRING_ELT(names, 1, Rf_mkChar("parent"));

  const orvanel::TableStatus status = orvanel::singleParentScores(
      REAL(data), nRow, nNode, Rf_asInteger(lag), REAL(noParent), REAL(parent), userInterrupted);
  UNPROTECT(1);
  if (status == orvanel::TableStatus::outOfMemory)
    Rf_error("bic_scores: not enough memory for the centred data of %d nodes", nNode);
  if (status == orvanel::TableStatus::interrupted)
    Rf_error("bic_scores: interrupted by the user");
  return out;
}
