/* .Call routines that reach Orvanel's native API through <Orvanel.h>. The R
 * wrappers in R/client.R coerce every argument to its storage type first. */
#include <stdlib.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <Orvanel.h>

/* Looks up every name among Orvanel's C-callables; R_GetCCallable raises an R
 * error naming the first one that is missing. */
static SEXP callables(SEXP names) {
  R_xlen_t n = Rf_xlength(names);
  SEXP found = PROTECT(Rf_allocVector(LGLSXP, n));
  for (R_xlen_t i = 0; i < n; ++i)
    LOGICAL(found)[i] = R_GetCCallable("Orvanel", CHAR(STRING_ELT(names, i))) != NULL;
  UNPROTECT(1);
  return found;
}

/* The names of the list in <Orvanel_api.h>, as it expands from C. */
static SEXP api_names(void) {
  static const char *const names[] = {
#define ORVANEL_FN(name, ret, params, args) #name,
#include <Orvanel_api.h>
  };
  const int n = (int)(sizeof names / sizeof names[0]);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(out, i, Rf_mkChar(names[i]));
  UNPROTECT(1);
  return out;
}

/* data: variables x observations. */
static SEXP lm_bic(SEXP data, SEXP parObs, SEXP respObs, SEXP parIds, SEXP respRow) {
  double **rows = array2srce(REAL(data), Rf_nrows(data), Rf_ncols(data));
  double score = lmBIC_Chol(rows, INTEGER(parObs), INTEGER(respObs), INTEGER(parIds),
                            Rf_asInteger(respRow), LENGTH(respObs), LENGTH(parIds));
  return Rf_ScalarReal(score);
}

static SEXP sample_values(SEXP nDraw, SEXP values) {
  int n = LENGTH(values);
  int draws = Rf_asInteger(nDraw);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, draws));
  int *pool = array1Intsrce(INTEGER(values), n);
  SampleFun(draws, n, n, pool, INTEGER(out));
  UNPROTECT(1);
  return out;
}

/* Solves a x = b for a symmetric positive definite a, on heap matrices. */
static SEXP chol_solve(SEXP a, SEXP b) {
  int n = LENGTH(b);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double **mat = array2M(n, n), **rhs = array2M(n, 1), **sol = array2M(n, 1);
  double *diag = array1M(n);
  int ok = mat && rhs && sol && diag;
  if (ok) {
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) mat[i][j] = REAL(a)[j * n + i];
      rhs[i][0] = REAL(b)[i];
    }
    MatCholDc(mat, diag, n);
    MatCholSl(mat, diag, rhs, sol, n);
    for (int i = 0; i < n; ++i) REAL(out)[i] = sol[i][0];
  }
  free(diag);
  freeArray(sol);
  freeArray(rhs);
  freeArray(mat);
  if (!ok) Rf_error("chol_solve: out of memory");
  UNPROTECT(1);
  return out;
}

/* Adds one single-parent state to a copy of the tally `counts`. */
static SEXP tally_single_parents(SEXP hasParent, SEXP parent, SEXP counts) {
  int nRow = Rf_nrows(counts), nCol = Rf_ncols(counts);
  int **rows = array2Intsrce(INTEGER(counts), nRow, nCol);
  RedPromPreBIC(LENGTH(hasParent), INTEGER(hasParent), INTEGER(parent), rows);
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, nRow, nCol));
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nCol; ++j) INTEGER(out)[j * nRow + i] = rows[i][j];
  UNPROTECT(1);
  return out;
}

/* Through void (*)(void), which converts to and from any function type
 * without a -Wcast-function-type warning. */
#define CALLDEF(name, nArgs) {#name, (DL_FUNC)(void (*)(void))&name, nArgs}

static const R_CallMethodDef callMethods[] = {
    CALLDEF(api_names, 0),
    CALLDEF(callables, 1),
    CALLDEF(lm_bic, 5),
    CALLDEF(sample_values, 2),
    CALLDEF(chol_solve, 2),
    CALLDEF(tally_single_parents, 3),
    {NULL, NULL, 0},
};

void R_init_OrvanelClient(DllInfo *dll) {
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
