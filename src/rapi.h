// Argument checks shared by the R interface's .Call entries. Each check
// raises an R error naming the argument as the R caller knows it, so it must
// run before any C++ object with a destructor exists in the calling frame.
#ifndef ORVANEL_RAPI_H
#define ORVANEL_RAPI_H

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>

#include <Rinternals.h>

namespace orvanel {
namespace rapi {

// "integer vector of length 3", for messages.
const char *typeName(SEXP x);

// A double vector of exactly `length` elements (any length when negative).
const double *doubles(SEXP x, const char *arg, std::int64_t length);

// An integer vector of exactly `length` elements (any length when negative).
const int *integers(SEXP x, const char *arg, std::int64_t length);

// A double matrix of n x n, read in place.
const double *squareMatrix(SEXP x, const char *arg, int n);

// An integer matrix; its dimensions go to *nRow and *nCol.
const int *integerMatrix(SEXP x, const char *arg, int *nRow, int *nCol);

// One whole number within [lower, upper], given as an integer or a double.
double wholeNumber(SEXP x, const char *arg, double lower, double upper);

// TRUE or FALSE.
bool flag(SEXP x, const char *arg);

// An external pointer made by `tag`, not yet released.
void *handle(SEXP x, SEXP tag, const char *arg);

// The body of a .Call entry, run so that no C++ exception leaves it: one
// that escapes `body` becomes an R error naming `what`, raised here once the
// exception and every object of the body are gone. R errors raised inside
// `body` pass through untouched (this frame owns nothing to clean up).
template <typename Body>
SEXP guarded(const char *what, Body &&body) {
  char message[512];
  message[0] = '\0';
  SEXP out = R_NilValue;
  try {
    out = body();
  } catch (const std::bad_alloc &) {
    std::snprintf(message, sizeof message, "%s: not enough memory", what);
  } catch (const std::exception &e) {
    std::snprintf(message, sizeof message, "%s: %s", what, e.what());
  } catch (...) {
    std::snprintf(message, sizeof message, "%s: an unexpected native failure", what);
  }
  if (message[0] != '\0') Rf_error("%s", message);
  return out;
}

}  // namespace rapi
}  // namespace orvanel

// The sampler's .Call entries (rapi_sampler.cpp).
extern "C" {
SEXP OrvanelChainNew(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP links1, SEXP start1,
                     SEXP noParent2, SEXP parent2, SEXP forbidden2, SEXP links2, SEXP start2,
                     SEXP nObs, SEXP burnIn, SEXP firstIteration, SEXP method, SEXP coupling,
                     SEXP threads);
SEXP OrvanelGibbsChainNew(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP links1,
                          SEXP start1, SEXP noParent2, SEXP parent2, SEXP forbidden2,
                          SEXP links2, SEXP start2, SEXP nObs, SEXP burnIn,
                          SEXP firstIteration, SEXP method, SEXP coupling, SEXP threads,
                          SEXP prepared);
SEXP OrvanelGibbsPrepare(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP noParent2,
                         SEXP parent2, SEXP forbidden2, SEXP coupling, SEXP threads);
SEXP OrvanelRandomStart(SEXP noParent, SEXP parent, SEXP forbidden, SEXP hasAllowed);
SEXP OrvanelChainRun(SEXP handle, SEXP nIter, SEXP thin, SEXP keepStates);
SEXP OrvanelChainTallies(SEXP handle);
SEXP OrvanelChainSetKey(SEXP handle, SEXP key);
}

// The edge ranking's passes over a score table (rapi_ranking.cpp).
extern "C" {
SEXP OrvanelRankUnvisited(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI, SEXP keep);
SEXP OrvanelCountAbove(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI, SEXP layer,
                       SEXP gain, SEXP pairLayer, SEXP pairChild, SEXP pairParent);
}

// The prior's score tables for the coupling's evidence (rapi_coupling.cpp).
extern "C" {
SEXP OrvanelPriorTable(SEXP parent, SEXP makeTable);
}

#endif  // ORVANEL_RAPI_H
