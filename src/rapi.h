// Helpers shared by the R interface's native glue: argument checks, named
// lists, the interrupt poll and the exception boundary of a .Call entry.
//
// The R functions check what users give them, with the messages users see;
// the entries here are theirs alone. A check in this glue guards the session
// against a call the R side should never make, so it fails through
// internalError(), which says so, and names the argument as the R code calls
// it. Each check raises an R error, so it must run before any C++ object with
// a destructor exists in the calling frame.
#ifndef ORVANEL_RAPI_H
#define ORVANEL_RAPI_H

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>

#include <Rinternals.h>

namespace orvanel {
namespace rapi {

// Raises the R error "internal error: <what>; the R function should have
// refused this input", for an argument the R side checks before it calls.
[[noreturn]] void internalError(const char *format, ...) __attribute__((format(printf, 1, 2)));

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

// wholeNumber() for a count that fits an int.
int countArgument(SEXP x, const char *arg, int lower, int upper);

// TRUE or FALSE.
bool flag(SEXP x, const char *arg);

// An external pointer made by `tag`, not yet released.
void *handle(SEXP x, SEXP tag, const char *arg);

// A new list of `n` elements named `names`, unprotected.
SEXP namedList(const char *const *names, int n);

// True when the user asked to stop. The interrupt's longjmp ends inside
// R_ToplevelExec, so it crosses no C++ frame and may be polled from one.
bool userInterrupted();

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

#endif  // ORVANEL_RAPI_H
