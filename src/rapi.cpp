// Helpers shared by the R interface's native glue.
#include "rapi.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include <R_ext/Utils.h>

namespace orvanel {
namespace rapi {

namespace {

const char *baseTypeName(SEXP x) {
  switch (TYPEOF(x)) {
    case NILSXP: return "NULL";
    case LGLSXP: return "logical";
    // A factor is stored as INTSXP, so it gets its own name here; otherwise integers() would
    // refuse one with a message calling it an integer.
    case INTSXP: return Rf_isFactor(x) ? "factor" : "integer";
    case REALSXP: return "double";
    case STRSXP: return "character";
    case VECSXP: return "list";
    case EXTPTRSXP: return "external pointer";
    default: return Rf_type2char(TYPEOF(x));
  }
}

// R_CheckUserInterrupt() leaves by longjmp when an interrupt is pending, so this runs only under
// R_ToplevelExec in userInterrupted(), which contains the jump.
void pollInterrupt(void *) { R_CheckUserInterrupt(); }

[[noreturn]] void wrongShape(SEXP x, const char *arg, const char *wanted) {
  internalError("'%s' must be %s, not %s", arg, wanted, typeName(x));
}

}  // namespace

void internalError(const char *format, ...) {
  char what[512];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(what, sizeof what, format, args);
  // Must come before Rf_error(), which jumps out and never returns here.
  va_end(args);
  Rf_error("internal error: %s; the R function should have refused this input", what);
}

const char *typeName(SEXP x) {
  // Static so the text outlives the return; the next call overwrites it, so a message can use only
  // one result at a time.
  static char text[96];
  // Tested before the vector case because a matrix passes Rf_isVector() too: a 2 x 3 double matrix
  // would otherwise read "double of length 6".
  if (Rf_isMatrix(x)) {
    const char *type = baseTypeName(x);
    const bool vowel = type[0] == 'i' || type[0] == 'e' || type[0] == 'a' || type[0] == 'o';
    std::snprintf(text, sizeof text, "%s %s %d x %d matrix", vowel ? "an" : "a", type,
                  Rf_nrows(x), Rf_ncols(x));
  } else if (Rf_isVector(x) || Rf_isNull(x)) {
    std::snprintf(text, sizeof text, "%s of length %lld", baseTypeName(x),
                  static_cast<long long>(Rf_xlength(x)));
  } else {
    std::snprintf(text, sizeof text, "%s", baseTypeName(x));
  }
  return text;
}

const double *doubles(SEXP x, const char *arg, std::int64_t length) {
  // The type is compared first, so XLENGTH() is applied only to a double vector. Integers are
  // refused, not coerced, since the caller gets a pointer into x's own storage, valid only while x
  // is alive.
  if (TYPEOF(x) != REALSXP || (length >= 0 && XLENGTH(x) != length)) {
    char wanted[64];
    if (length >= 0)
      std::snprintf(wanted, sizeof wanted, "a double vector of length %lld",
                    static_cast<long long>(length));
    else
      std::snprintf(wanted, sizeof wanted, "a double vector");
    wrongShape(x, arg, wanted);
  }
  return REAL(x);
}

const int *integers(SEXP x, const char *arg, std::int64_t length) {
  if (TYPEOF(x) != INTSXP || Rf_isFactor(x) || (length >= 0 && XLENGTH(x) != length)) {
    char wanted[64];
    if (length >= 0)
      std::snprintf(wanted, sizeof wanted, "an integer vector of length %lld",
                    static_cast<long long>(length));
    else
      std::snprintf(wanted, sizeof wanted, "an integer vector");
    wrongShape(x, arg, wanted);
  }
  return INTEGER(x);
}

const double *squareMatrix(SEXP x, const char *arg, int n) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || Rf_nrows(x) != n || Rf_ncols(x) != n) {
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "a double %d x %d matrix", n, n);
    wrongShape(x, arg, wanted);
  }
  return REAL(x);
}

const int *integerMatrix(SEXP x, const char *arg, int *nRow, int *nCol) {
  if (TYPEOF(x) != INTSXP || !Rf_isMatrix(x)) wrongShape(x, arg, "an integer matrix");
  *nRow = Rf_nrows(x);
  *nCol = Rf_ncols(x);
  return INTEGER(x);
}

double wholeNumber(SEXP x, const char *arg, double lower, double upper) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || XLENGTH(x) != 1)
    wrongShape(x, arg, "a single number");
  // NA_INTEGER is an ordinary negative int, so it is mapped to NA_REAL for the finiteness test
  // below to catch it.
  const double v = TYPEOF(x) == INTSXP
                       ? (INTEGER(x)[0] == NA_INTEGER ? NA_REAL : INTEGER(x)[0])
                       : REAL(x)[0];
  // Infinity equals its own floor, so the floor test alone would let it through; 2.5 fails because
  // its floor is 2.
  if (!std::isfinite(v) || v != std::floor(v))
    internalError("'%s' must be a whole number (got %g)", arg, v);
  if (v < lower || v > upper)
    internalError("'%s' must be between %.0f and %.0f (got %.0f)", arg, lower, upper, v);
  return v;
}

int countArgument(SEXP x, const char *arg, int lower, int upper) {
  // The cast is exact: the value is whole and lies between two int bounds.
  return static_cast<int>(wholeNumber(x, arg, lower, upper));
}

bool flag(SEXP x, const char *arg) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    internalError("'%s' must be TRUE or FALSE", arg);
  return LOGICAL(x)[0] == TRUE;
}

void *handle(SEXP x, SEXP tag, const char *arg) {
  // Tags are compared by identity, which works for symbols from Rf_install(). A match is what
  // justifies the caller's cast of the returned void pointer.
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != tag)
    wrongShape(x, arg, "a sampler handle");
  // The address is null once releaseOwned() has cleared the pointer.
  void *p = R_ExternalPtrAddr(x);
  if (p == nullptr) Rf_error("'%s' is a sampler handle that has been released", arg);
  return p;
}

SEXP namedList(const char *const *names, int n) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  // The caller must protect the list before its next R allocation.
  UNPROTECT(2);
  return out;
}

// R_ToplevelExec returns FALSE when the callback was left by a jump. That uses up the interrupt,
// so the caller has to raise it again, as OrvanelChainRun does with Rf_onintr().
bool userInterrupted() { return R_ToplevelExec(pollInterrupt, nullptr) == FALSE; }

}  // namespace rapi
}  // namespace orvanel
