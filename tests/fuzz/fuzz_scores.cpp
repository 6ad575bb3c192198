// Regression scores on fuzzed data and ids within the caller's guarantees:
// every lmBIC_Chol_Todos score is bit for bit lmBIC_Chol on its subset (also
// when a value is NaN, infinite or the design singular), lmBIC_Chol agrees
// with a long-double Gram-Schmidt fit wherever that fit is well conditioned,
// and a non-finite value read gives a non-finite score; both release all
// the heap memory they take. bic_scores() is called
// through R on small fuzzed layers: it either stops with an R error for data
// it documents as unusable, or returns tables that agree with lmBIC_Chol.
//
// Input: nVars take(1, 5), nCols take(1, 10), nVars * nCols values real();
// nObs take(1, nCols); per observation parObs, respObs take(1, nCols); nPar
// take(0, 4) ids take(1, nVars); respRow take(0, nVars - 1); three candidate
// ids take(1, nVars). Then a layer for bic_scores: nRow take(2, 10), nNode
// take(1, 5), lag take(0, 1), a flag that lets real() values in (else
// smallReal()), nRow * nNode values column by column.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "scoring.h"

namespace {

using Column = std::vector<long double>;

long double dot(const Column &a, const Column &b) {
  long double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// RSS of the least-squares fit of y on the columns, by modified Gram-Schmidt
// with one re-orthogonalisation; nothing when a column is close to the span
// of the ones before it.
std::optional<long double> referenceRss(const std::vector<Column> &columns, Column y) {
  std::vector<Column> q;
  for (Column v : columns) {
    const long double before = std::sqrt(dot(v, v));
    for (int pass = 0; pass < 2; ++pass)
      for (const Column &u : q) {
        const long double c = dot(u, v);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] -= c * u[i];
      }
    const long double norm = std::sqrt(dot(v, v));
    if (!(norm > 1e-6L * before)) return std::nullopt;
    for (long double &x : v) x /= norm;
    q.push_back(v);
  }
  const long double yy = dot(y, y);
  for (int pass = 0; pass < 2; ++pass)
    for (const Column &u : q) {
      const long double c = dot(u, y);
      for (std::size_t i = 0; i < y.size(); ++i) y[i] -= c * u[i];
    }
  const long double rss = dot(y, y);
  if (!(rss > 1e-8L * yy) || !(rss > 1e-12L)) return std::nullopt;  // (nearly) exact fit
  return rss;
}

double scoreOf(long double rss, int nObs, int nCoef) {
  const double n = static_cast<double>(nObs);
  return n * std::log(static_cast<double>(rss) / n) + nCoef * std::log(n);
}

struct Problem {
  int nVars = 1;
  int nCols = 1;
  std::vector<std::vector<double>> data;
  int nObs = 1;
  std::vector<int> parObs, respObs, parIds, candIds;
  int respRow = 0;
};

std::optional<double> referenceScore(const Problem &p, const std::vector<int> &ids) {
  std::vector<Column> columns{Column(p.nObs, 1.0L)};
  // Squares and products of such values neither overflow nor underflow;
  // outside it the normal equations lose what a long-double fit keeps.
  auto moderate = [](double v) {
    return v == 0.0 || (std::fabs(v) >= 1e-6 && std::fabs(v) <= 1e6);
  };
  for (int id : ids) {
    Column c(p.nObs);
    for (int i = 0; i < p.nObs; ++i) {
      const double v = p.data[id - 1][p.parObs[i] - 1];
      if (!moderate(v)) return std::nullopt;
      c[i] = v;
    }
    columns.push_back(c);
  }
  Column y(p.nObs);
  for (int i = 0; i < p.nObs; ++i) {
    const double v = p.data[p.respRow][p.respObs[i] - 1];
    if (!moderate(v)) return std::nullopt;
    y[i] = v;
  }
  const std::optional<long double> rss = referenceRss(columns, y);
  if (!rss) return std::nullopt;
  return scoreOf(*rss, p.nObs, static_cast<int>(ids.size()) + 1);
}

bool readsNonFinite(const Problem &p, const std::vector<int> &ids) {
  for (int i = 0; i < p.nObs; ++i) {
    if (!std::isfinite(p.data[p.respRow][p.respObs[i] - 1])) return true;
    for (int id : ids)
      if (!std::isfinite(p.data[id - 1][p.parObs[i] - 1])) return true;
  }
  return false;
}

double callSingle(Problem &p, fuzz::DoubleRows &data, std::vector<int> ids) {
  fuzz::HeapBalance balance("lmBIC_Chol");
  return lmBIC_Chol(data.get(), p.parObs.data(), p.respObs.data(), ids.data(), p.respRow,
                    p.nObs, static_cast<int>(ids.size()));
}

void checkScores(Problem &p) {
  fuzz::DoubleRows data(p.nVars, p.nCols);
  for (int v = 0; v < p.nVars; ++v)
    for (int t = 0; t < p.nCols; ++t) data.row(v)[t] = p.data[v][t];

  const std::vector<int> parIds = p.parIds;
  const double single = callSingle(p, data, parIds);
  fuzz::check(parIds == p.parIds, "lmBIC_Chol changed its ids");
  if (readsNonFinite(p, p.parIds))
    fuzz::check(!std::isfinite(single), "a non-finite value read gave a finite score");
  if (const std::optional<double> ref = referenceScore(p, p.parIds))
    fuzz::check(std::fabs(single - *ref) <= 1e-6 * p.nObs,
                "lmBIC_Chol " + std::to_string(single) + " against the reference " +
                    std::to_string(*ref));

  const int c0 = p.candIds[0], c1 = p.candIds[1], c2 = p.candIds[2];
  const std::vector<std::vector<int>> subsets{{},       {c0},     {c1},     {c2},
                                              {c0, c1}, {c0, c2}, {c1, c2}, {c0, c1, c2}};
  double scores[9];
  scores[8] = 12345.0;
  std::vector<int> cand = p.candIds;
  {
    fuzz::HeapBalance balance("lmBIC_Chol_Todos");
    fuzz::check(lmBIC_Chol_Todos(data.get(), p.parObs.data(), p.respObs.data(), cand.data(),
                                 p.respRow, p.nObs, scores) == scores,
                "lmBIC_Chol_Todos returns scores");
  }
  fuzz::check(scores[8] == 12345.0, "lmBIC_Chol_Todos wrote past its eight scores");
  for (int j = 0; j < 8; ++j)
    fuzz::check(fuzz::sameDouble(scores[j], callSingle(p, data, subsets[j])),
                "lmBIC_Chol_Todos model " + std::to_string(j) + " differs from lmBIC_Chol");
}

// ---- bic_scores through R ----

void checkBicScores(fuzz::Reader &in) {
  const int nRow = in.take(2, 10);
  const int nNode = in.take(1, 5);
  const int lag = in.take(0, 1);
  const bool anyValue = in.flag();
  SEXP m = PROTECT(Rf_allocMatrix(REALSXP, nRow, nNode));
  double *x = REAL(m);
  for (int k = 0; k < nRow * nNode; ++k) x[k] = anyValue ? in.real() : in.smallReal();

  const int nObs = nRow - lag;
  bool nonFinite = false, flat = false;
  for (int k = 0; k < nRow * nNode; ++k) nonFinite = nonFinite || !std::isfinite(x[k]);
  for (int j = 0; j < nNode; ++j) {
    bool same = true;
    for (int i = lag + 1; i < nRow; ++i) same = same && x[j * nRow + i] == x[j * nRow + lag];
    flat = flat || same;
  }
  const bool unusable = nonFinite || flat || nObs < 3;
  // Values whose squares neither overflow nor underflow.
  bool moderate = true;
  for (int k = 0; k < nRow * nNode; ++k)
    moderate = moderate && (x[k] == 0.0 || (std::fabs(x[k]) >= 1e-6 && std::fabs(x[k]) <= 1e6));

  // The layer as R code, for the messages.
  std::string layer = "matrix(c(";
  for (int k = 0; k < nRow * nNode; ++k) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%.17g", k ? ", " : "", x[k]);
    layer += buf;
  }
  layer += "), " + std::to_string(nRow) + "), lag = " + std::to_string(lag) + ", own_lag = FALSE";

  // Without the node's own lag: the models the reference scores below fit.
  SEXP lagValue = PROTECT(Rf_ScalarInteger(lag));
  SEXP ownLag = PROTECT(Rf_ScalarLogical(FALSE));
  SEXP call = PROTECT(Rf_lang4(Rf_install("bic_scores"), m, lagValue, ownLag));
  SET_TAG(CDDDR(call), Rf_install("own_lag"));
  SEXP result = R_NilValue;
  std::string error;
  if (!fuzz::tryEval(call, &result, &error)) {
    fuzz::check(unusable, "bic_scores failed on usable data " + layer + ": " + error);
    UNPROTECT(4);
    return;
  }
  PROTECT(result);
  fuzz::check(!unusable, "bic_scores accepted data it documents as unusable: " + layer);
  SEXP noParent = VECTOR_ELT(result, 0);
  SEXP parent = VECTOR_ELT(result, 1);
  fuzz::check(TYPEOF(noParent) == REALSXP && Rf_xlength(noParent) == nNode, "no_parent shape");
  fuzz::check(TYPEOF(parent) == REALSXP && Rf_nrows(parent) == nNode && Rf_ncols(parent) == nNode,
              "parent shape");

  // Every entry against lmBIC_Chol on the same pairing of rows.
  Problem p;
  p.nVars = nNode;
  p.nCols = nRow;
  p.data.assign(nNode, std::vector<double>(nRow));
  for (int j = 0; j < nNode; ++j)
    for (int i = 0; i < nRow; ++i) p.data[j][i] = x[j * nRow + i];
  p.nObs = nObs;
  for (int i = 0; i < nObs; ++i) {
    p.respObs.push_back(i + 1 + lag);
    p.parObs.push_back(i + 1);
  }
  const double *np = REAL(noParent);
  const double *ps = REAL(parent);
  for (int j = 0; j < nNode; ++j) {
    p.respRow = j;
    fuzz::check(!std::isnan(np[j]), "no_parent score is NaN");
    if (moderate) fuzz::check(std::isfinite(np[j]), "no_parent score not finite");
    if (const std::optional<double> ref = referenceScore(p, {}))
      fuzz::check(std::fabs(np[j] - *ref) <= 1e-6 * nObs,
                  "no_parent score " + std::to_string(np[j]) + " against " + std::to_string(*ref) +
                      " for node " + std::to_string(j + 1) + " of " + layer);
    fuzz::check(ps[j * nNode + j] == INFINITY, "a node as its own parent is not Inf");
    for (int k = 0; k < nNode; ++k) {
      if (k == j) continue;
      const double got = ps[k * nNode + j];
      if (moderate) fuzz::check(!std::isnan(got), "parent score is NaN");
      if (const std::optional<double> ref = referenceScore(p, {k + 1}))
        fuzz::check(std::fabs(got - *ref) <= 1e-6 * nObs,
                    "parent score " + std::to_string(got) + " against " + std::to_string(*ref) +
                        " for node " + std::to_string(j + 1) + ", parent " +
                        std::to_string(k + 1) + " of " + layer);
    }
  }
  UNPROTECT(5);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::startR();
  fuzz::eval("suppressPackageStartupMessages(library(Orvanel))");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Reader in(data, size);
  Problem p;
  p.nVars = in.take(1, 5);
  p.nCols = in.take(1, 10);
  p.data.assign(p.nVars, std::vector<double>(p.nCols));
  for (auto &row : p.data)
    for (double &v : row) v = in.real();
  p.nObs = in.take(1, p.nCols);
  for (int i = 0; i < p.nObs; ++i) {
    p.parObs.push_back(in.take(1, p.nCols));
    p.respObs.push_back(in.take(1, p.nCols));
  }
  for (int k = in.take(0, 4); k > 0; --k) p.parIds.push_back(in.take(1, p.nVars));
  p.respRow = in.take(0, p.nVars - 1);
  for (int k = 0; k < 3; ++k) p.candIds.push_back(in.take(1, p.nVars));
  checkScores(p);
  checkBicScores(in);
  return 0;
}
