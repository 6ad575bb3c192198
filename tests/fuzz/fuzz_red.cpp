// Red through R's .C on random instances: valid ones must run and give
// tallies and traces that are consistent with the call (row sums within the
// tallied iterations, untouched traces and an untouched generator without
// iterations, finite traces for finite scores, the same result again for the
// same seed, the caller's parents unchanged); a call with an argument of the
// wrong type must be refused by R, a too-short output vector must be reported
// by options(CBoundsCheck = TRUE), and an argument value Red can check must
// stop with Red's own error. Nothing may crash.
//
// Input: mode take(0, 9) (0-6 valid, 7 wrong type, 8 short output, 9 bad
// value); n1, n2 take(0, 5); per layer a link matrix of n + take(0, 2) rows
// and 1 + take(0, 4) columns, each real row a count take(0, cols - 1) of ids
// take(1, other layer's n); starting parents take(1, n), never the node
// itself in a layer of more than one; scores (take(0, 9):
// 0 Inf, 1 NaN, else 10 + smallReal()), no-parent scores first; nObs
// take(1, 50), nIter take(-1, 40), burnIn take(-2, 42), seed take(0, 65535);
// then the mode's choice (argument take(0, 31), shortfall take(1, 4), or
// which value to spoil take(0, 4)).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

struct Layer {
  int n = 0;
  int rows = 0;
  int cols = 1;
  std::vector<int> links;  // column-major rows x cols
  std::vector<int> parents;
  std::vector<double> noParent;
  std::vector<double> parent;  // column-major n x n
};

void readLinks(fuzz::Reader &in, Layer &l, int nOther) {
  l.rows = l.n + in.take(0, 2);
  l.cols = 1 + in.take(0, 4);
  l.links.assign(static_cast<std::size_t>(l.rows) * l.cols, 99);
  for (int r = 0; r < l.n; ++r) {
    const int count = nOther == 0 ? 0 : in.take(0, l.cols - 1);
    l.links[static_cast<std::size_t>(l.cols - 1) * l.rows + r] = count;
    for (int c = 0; c < count; ++c) l.links[static_cast<std::size_t>(c) * l.rows + r] = in.take(1, nOther);
  }
}

double readScore(fuzz::Reader &in, bool *allFinite) {
  const int kind = in.take(0, 9);
  if (kind == 0 || kind == 1) *allFinite = false;
  if (kind == 0) return INFINITY;
  if (kind == 1) return NAN;
  return 10.0 + in.smallReal();
}

SEXP intVector(const std::vector<int> &v) {
  SEXP s = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), INTEGER(s));
  return s;
}

SEXP realVector(const std::vector<double> &v) {
  SEXP s = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), REAL(s));
  return s;
}

constexpr double kUntouched = -12345.5;

// The 32 arguments in Red's order, as an R list (protected by the caller).
SEXP redArguments(const Layer &l1, const Layer &l2, int nObs, int nIter, int burnIn) {
  const int traceLen = std::max(nIter, 0);
  SEXP args = PROTECT(Rf_allocVector(VECSXP, 32));
  int k = 0;
  auto put = [&](SEXP v) { SET_VECTOR_ELT(args, k++, v); };
  put(intVector(l1.parents));
  put(Rf_ScalarInteger(l1.n));
  put(intVector(l2.parents));
  put(Rf_ScalarInteger(l2.n));
  put(intVector(l1.links));
  put(Rf_ScalarInteger(l1.rows));
  put(Rf_ScalarInteger(l1.cols));
  put(intVector(l2.links));
  put(Rf_ScalarInteger(l2.rows));
  put(Rf_ScalarInteger(l2.cols));
  put(Rf_ScalarReal(0.0));
  put(Rf_ScalarInteger(1));
  put(Rf_ScalarInteger(1));
  put(Rf_ScalarReal(0.0));
  put(Rf_ScalarInteger(1));
  put(Rf_ScalarInteger(1));
  put(Rf_ScalarInteger(0));
  put(Rf_ScalarInteger(1));
  put(Rf_ScalarInteger(0));
  put(Rf_ScalarInteger(nObs));
  put(Rf_ScalarInteger(nIter));
  put(Rf_ScalarInteger(burnIn));
  put(intVector(std::vector<int>(static_cast<std::size_t>(l2.n) * l2.n, 7)));
  put(intVector(std::vector<int>(static_cast<std::size_t>(l1.n) * l1.n, 7)));
  for (int t = 0; t < 4; ++t) put(realVector(std::vector<double>(traceLen, kUntouched)));
  put(realVector(l2.noParent));
  put(realVector(l2.parent));
  put(realVector(l1.noParent));
  put(realVector(l1.parent));
  UNPROTECT(1);
  return args;
}

bool callRed(SEXP args, bool boundsCheck, SEXP *out, std::string *error) {
  SEXP call = PROTECT(Rf_lang3(Rf_install(".fuzz_red"), args, Rf_ScalarLogical(boundsCheck)));
  const bool ok = fuzz::tryEval(call, out, error);
  UNPROTECT(1);
  return ok;
}

std::vector<int> ints(SEXP v) { return std::vector<int>(INTEGER(v), INTEGER(v) + Rf_xlength(v)); }
std::vector<double> reals(SEXP v) { return std::vector<double>(REAL(v), REAL(v) + Rf_xlength(v)); }

void checkValidRun(SEXP args, const Layer &l1, const Layer &l2, int nIter, int burnIn,
                   bool finiteScores, int seed) {
  fuzz::setSeed(seed);
  const std::vector<int> start = fuzz::randomSeed();
  SEXP out = R_NilValue;
  std::string error;
  fuzz::check(callRed(args, false, &out, &error), "a valid call failed: " + error);
  PROTECT(out);
  const std::vector<int> after = fuzz::randomSeed();

  fuzz::check(ints(VECTOR_ELT(out, 0)) == l1.parents && ints(VECTOR_ELT(out, 2)) == l2.parents,
              "Red wrote its starting parents");
  const int first = std::max(burnIn, 0);
  const int tallied = nIter > first ? nIter - first : 0;
  const Layer *layers[2] = {&l2, &l1};  // outputs list layer 2 first
  for (int w = 0; w < 2; ++w) {
    const int n = layers[w]->n;
    const std::vector<int> freq = ints(VECTOR_ELT(out, 22 + w));
    for (int i = 0; i < n; ++i) {
      long rowSum = 0;
      for (int c = 0; c < n; ++c) {
        const int f = freq[static_cast<std::size_t>(c) * n + i];
        fuzz::check(f >= 0 && f <= tallied, "tally entry out of range");
        rowSum += f;
      }
      fuzz::check(rowSum <= tallied, "a node held more parents than tallied iterations");
    }
  }
  for (int t = 0; t < 4; ++t) {
    const std::vector<double> trace = reals(VECTOR_ELT(out, 24 + t));
    for (double v : trace) {
      if (nIter <= 0) fuzz::check(v == kUntouched, "trace written without iterations");
      if (finiteScores) fuzz::check(std::isfinite(v), "non-finite trace for finite scores");
    }
  }
  if (nIter <= 0 || l1.n + l2.n == 0)
    fuzz::check(after == start, "Red moved the generator without drawing");

  // The same seed gives the same run.
  fuzz::setRandomSeed(start);
  SEXP again = R_NilValue;
  fuzz::check(callRed(args, false, &again, &error), "the repeated call failed: " + error);
  PROTECT(again);
  fuzz::check(R_compute_identical(out, again, 16) == TRUE, "the same seed gave another run");
  fuzz::check(fuzz::randomSeed() == after, "the same seed left another generator state");
  UNPROTECT(2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::startR();
  fuzz::eval(
      "suppressPackageStartupMessages(library(Orvanel))\n"
      ".fuzz_red <- function(args, check) {\n"
      "  old <- options(CBoundsCheck = check)\n"
      "  on.exit(options(old))\n"
      "  out <- NULL\n"
      "  utils::capture.output(out <- do.call(.C, c(list('Red'), args,\n"
      "                                        list(NAOK = TRUE, PACKAGE = 'Orvanel'))))\n"
      "  out\n"
      "}");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Reader in(data, size);
  const int mode = in.take(0, 9);
  Layer l1, l2;
  l1.n = in.take(0, 5);
  l2.n = in.take(0, 5);
  readLinks(in, l1, l2.n);
  readLinks(in, l2, l1.n);
  // Red refuses a node started at itself (in a layer of more than one node),
  // so such a draw starts it at the next node instead.
  for (Layer *l : {&l1, &l2})
    for (int j = 0; j < l->n; ++j) {
      int p = in.take(1, l->n);
      if (p == j + 1 && l->n > 1) p = p % l->n + 1;
      l->parents.push_back(p);
    }
  bool finiteScores = true;
  for (Layer *l : {&l2, &l1}) {
    for (int j = 0; j < l->n; ++j) l->noParent.push_back(readScore(in, &finiteScores));
    for (int k = 0; k < l->n * l->n; ++k) l->parent.push_back(readScore(in, &finiteScores));
  }
  const int nObs = in.take(1, 50);
  const int nIter = in.take(-1, 40);
  const int burnIn = in.take(-2, 42);
  const int seed = in.take(0, 65535);

  fuzz::note("mode " + std::to_string(mode) + ", N1 " + std::to_string(l1.n) + ", N2 " +
             std::to_string(l2.n) + ", nIter " + std::to_string(nIter) + ", burnIn " +
             std::to_string(burnIn));
  SEXP args = PROTECT(redArguments(l1, l2, nObs, nIter, burnIn));
  SEXP out = R_NilValue;
  std::string error;
  if (mode <= 6) {
    checkValidRun(args, l1, l2, nIter, burnIn, finiteScores, seed);
  } else if (mode == 7) {
    const int k = in.take(0, 31);
    SEXP v = VECTOR_ELT(args, k);
    SEXP wrong = TYPEOF(v) == INTSXP ? Rf_coerceVector(v, REALSXP)
                                     : Rf_allocVector(INTSXP, Rf_xlength(v));
    if (TYPEOF(wrong) == INTSXP) std::fill(INTEGER(wrong), INTEGER(wrong) + Rf_xlength(v), 1);
    SET_VECTOR_ELT(args, k, wrong);
    fuzz::check(!callRed(args, false, &out, &error), "a mistyped call ran");
    const std::string want = "wrong type for argument " + std::to_string(k + 1) + " in call to Red";
    fuzz::check(error.find(want) != std::string::npos, "mistyped call: " + error);
    fuzz::note("refused: " + error);
  } else if (mode == 8) {
    // Shorten an output that Red writes by a few elements.
    const int which = in.take(0, 5);
    const int shortBy = in.take(1, 4);
    const int k = 22 + which;
    const R_xlen_t len = Rf_xlength(VECTOR_ELT(args, k));
    const bool written = which < 2 ? len > 0 : nIter > 0;
    if (written && len >= shortBy) {
      SEXP v = VECTOR_ELT(args, k);
      SEXP shorter = Rf_allocVector(TYPEOF(v), len - shortBy);
      if (TYPEOF(v) == INTSXP) std::fill(INTEGER(shorter), INTEGER(shorter) + (len - shortBy), 0);
      else std::fill(REAL(shorter), REAL(shorter) + (len - shortBy), 0.0);
      SET_VECTOR_ELT(args, k, shorter);
      fuzz::check(!callRed(args, true, &out, &error), "an over-running call passed the bounds check");
      const std::string want = std::string("array over-run in .C(\"Red\") in ") +
                               (which < 2 ? "integer" : "double") + " argument " +
                               std::to_string(k + 1);
      fuzz::check(error.find(want) != std::string::npos, "short output: " + error);
      fuzz::note("reported: " + error);
    }
  } else {
    // One value that Red checks, spoiled.
    const int what = in.take(0, 4);
    auto setInt = [&](int k, R_xlen_t at, int value) {
      SEXP v = Rf_duplicate(VECTOR_ELT(args, k));
      SET_VECTOR_ELT(args, k, v);
      INTEGER(v)[at] = value;
    };
    bool spoiled = true;
    if (what == 0 && l1.n > 0) setInt(0, 0, in.flag() ? 0 : l1.n + 1);
    else if (what == 1) setInt(19, 0, 0);                       // nObs
    else if (what == 2) setInt(3, 0, -1);                       // nNodes2
    else if (what == 3 && l1.n > 0) setInt(4, static_cast<R_xlen_t>(l1.cols - 1) * l1.rows, l1.cols);
    else if (what == 4 && l2.n > 0 && l2.cols > 1 && l1.n >= 0) {
      setInt(7, static_cast<R_xlen_t>(l2.cols - 1) * l2.rows, 1);
      setInt(7, 0, l1.n + 1);                                   // id outside layer 1
    } else {
      spoiled = false;
    }
    if (spoiled) {
      fuzz::check(!callRed(args, false, &out, &error), "a call with a bad value ran");
      fuzz::check(error.find("Red") != std::string::npos, "bad value: " + error);
      fuzz::note("stopped: " + error);
    }
  }
  UNPROTECT(1);
  return 0;
}
