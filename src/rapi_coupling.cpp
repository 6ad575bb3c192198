// The native side of the coupling's evidence: the score tables of the prior.
//
// The prior over pairs of networks is the sampler's target with every score
// zero, on the same support: a parent whose score is not finite has no mass
// under the data, so it has none under the prior either. Its table is built
// here in one pass, without the copies and N x N logical temporaries that R
// would make.
#include <cmath>
#include <cstdint>

#include <R.h>
#include <Rinternals.h>

#include "rapi.h"
#include "rapi_coupling.h"

extern "C" {

// For a double n x n parent table: the off-diagonal entries that are not
// finite as 1-based `child`, `parent`, and with make_table `table`, 0 where
// the entry is finite and Inf elsewhere (the diagonal 0: a node is never its
// own parent anyway); NULL without.
SEXP OrvanelPriorTable(SEXP parent, SEXP makeTable) {
  const bool make = orvanel::rapi::flag(makeTable, "make_table");
  if (TYPEOF(parent) != REALSXP || !Rf_isMatrix(parent) || Rf_nrows(parent) != Rf_ncols(parent))
    orvanel::rapi::internalError("'parent' must be a square double matrix, not %s",
                                 orvanel::rapi::typeName(parent));
  const int n = Rf_nrows(parent);
  const double *p = REAL(parent);
  R_xlen_t blocked = 0;
  for (std::int64_t k = 0; k < n; ++k)
    for (std::int64_t j = 0; j < n; ++j) blocked += j != k && !std::isfinite(p[k * n + j]);
  const char *const names[] = {"table", "child", "parent"};
  SEXP out = PROTECT(orvanel::rapi::namedList(names, 3));
  SEXP table = make ? Rf_allocMatrix(REALSXP, n, n) : R_NilValue;
  SET_VECTOR_ELT(out, 0, table);
  SEXP child = Rf_allocVector(INTSXP, blocked);
  SET_VECTOR_ELT(out, 1, child);
  SEXP par = Rf_allocVector(INTSXP, blocked);
  SET_VECTOR_ELT(out, 2, par);
  double *t = make ? REAL(table) : nullptr;
  R_xlen_t e = 0;
  for (std::int64_t k = 0; k < n; ++k)
    for (std::int64_t j = 0; j < n; ++j) {
      const bool finite = j == k || std::isfinite(p[k * n + j]);
      if (make) t[k * n + j] = finite ? 0.0 : R_PosInf;
      if (!finite) {
        INTEGER(child)[e] = static_cast<int>(j) + 1;
        INTEGER(par)[e] = static_cast<int>(k) + 1;
        ++e;
      }
    }
  UNPROTECT(1);
  return out;
}

}  // extern "C"
