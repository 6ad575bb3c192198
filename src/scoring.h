// BIC-form scores of least-squares regressions, solved through the normal
// equations and a Cholesky factorisation:
//   score = nObs * log(RSS / nObs) + (coefficients) * log(nObs), lower is better.
#ifndef ORVANEL_SCORING_H
#define ORVANEL_SCORING_H

extern "C" {

double lmBIC_Chol(double **data, int *parObs, int *respObs, int *parIds, int respRow,
                  int nObs, int nPar);
double *lmBIC_Chol_Todos(double **data, int *parObs, int *respObs, int *candIds,
                         int respRow, int nObs, double *scores);

}  // extern "C"

// ---- score tables for the R interface ----
//
// Single-parent score tables in the layout the sampler reads: for n response
// observations, the score of every node with no parent and with each other
// node as its one parent, both models with an intercept. With lag 1, node j's
// values at observations 2..T are paired with the parent's at 1..T-1.

#include <Rinternals.h>

namespace orvanel {

enum class TableStatus { ok, outOfMemory, interrupted };

// `data` is a column-major nRow x nNode matrix (one column per node) of finite
// values; nRow - lag >= 1. Writes noParent[j] and parent[k * nNode + j] (node j
// with parent k). A node as its own parent, and a parent constant over the
// paired rows, score +Inf; an exact fit scores -Inf. `interrupted` is polled
// between blocks of parents and may stop the work; it must not unwind.
TableStatus singleParentScores(const double *data, int nRow, int nNode, int lag,
                               double *noParent, double *parent, bool (*interrupted)());

}  // namespace orvanel

// .Call entry: data (double matrix, validated by the R caller), lag (integer
// 0 or 1). Returns list(no_parent, parent).
extern "C" SEXP OrvanelScoreTables(SEXP data, SEXP lag);

#endif  // ORVANEL_SCORING_H
