// The R interface's .Call entries on hostile arguments: every registered
// entry, called through R with arguments that are each either one of a pool
// of valid objects (so that calls get past the first checks) or a hostile
// one (wrong type, length or shape, NA, NaN, infinities, huge counts). A call
// must return or stop with an R error; a crash, a sanitizer report or a C++
// exception that ends the process fails the target.
//
// Input: entry take(0, entries - 1); per argument of that entry a flag (set: from the
// pool, index take(0, 11); else a hostile object: kind take(0, 9), length
// take(0, 6), and per element take(0, 9) into a table of awkward values).
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

namespace {

struct Entry {
  const char *name;
  int nArgs;
};

const Entry kEntries[] = {
    {"score_tables", 5},   {"response_spread", 2}, {"scan_scores", 5},
    {"table_fingerprint", 2}, {"chain_new", 16},   {"random_start", 4},
    {"chain_run", 4},      {"chain_tallies", 2},   {"rank_unvisited", 5},
    {"count_above", 9},    {"prior_table", 2},     {"gibbs_chain_new", 17},
    {"gibbs_prepare", 7},  {"chain_set_key", 2},
};

const double kReals[] = {0, 1, 2, -1, 3.5, NAN, INFINITY, -INFINITY, 1e10, 1000};
const int kInts[] = {0, 1, 2, -1, 3, NA_INTEGER, 4, INT_MAX, -5, 1000};

// A hostile object; protected by the caller.
SEXP hostile(fuzz::Reader &in) {
  const int kind = in.take(0, 9);
  const int n = in.take(0, 6);
  SEXP x = R_NilValue;
  switch (kind) {
    case 0: return R_NilValue;
    case 1:
    case 2: {
      x = PROTECT(Rf_allocVector(REALSXP, n));
      for (int i = 0; i < n; ++i) REAL(x)[i] = kReals[in.take(0, 9)];
      break;
    }
    case 3: {
      x = PROTECT(Rf_allocVector(INTSXP, n));
      for (int i = 0; i < n; ++i) INTEGER(x)[i] = kInts[in.take(0, 9)];
      break;
    }
    case 4:
    case 5: {  // a square or tall matrix
      const int cols = kind == 4 ? n : 1 + n % 3;
      const bool real = in.flag();
      x = PROTECT(Rf_allocMatrix(real ? REALSXP : INTSXP, n, cols));
      for (int i = 0; i < n * cols; ++i) {
        if (real) REAL(x)[i] = kReals[in.take(0, 9)];
        else INTEGER(x)[i] = kInts[in.take(0, 9)];
      }
      break;
    }
    case 6: {  // a list of two integer vectors
      x = PROTECT(Rf_allocVector(VECSXP, 2));
      for (int k = 0; k < 2; ++k) {
        SEXP v = Rf_allocVector(INTSXP, n);
        SET_VECTOR_ELT(x, k, v);
        for (int i = 0; i < n; ++i) INTEGER(v)[i] = kInts[in.take(0, 9)];
      }
      break;
    }
    case 7: {
      x = PROTECT(Rf_allocVector(STRSXP, n));
      static const char *const words[] = {"red", "gibbs", "", "x"};
      for (int i = 0; i < n; ++i) SET_STRING_ELT(x, i, Rf_mkChar(words[in.take(0, 3)]));
      break;
    }
    case 8: {
      x = PROTECT(Rf_allocVector(LGLSXP, n));
      for (int i = 0; i < n; ++i) LOGICAL(x)[i] = in.take(0, 2) == 2 ? NA_LOGICAL : in.take(0, 1);
      break;
    }
    default:  // an external pointer that is not a handle
      x = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
      break;
  }
  UNPROTECT(1);
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::startR();
  // A pool of valid arguments: a small problem's tables, links, starts and a
  // live chain handle.
  fuzz::eval(
      "suppressPackageStartupMessages(library(Orvanel))\n"
      "sim <- simulate_layers(n1 = 4, n2 = 3, n_obs = 30, seed = 1)\n"
      "s1 <- bic_scores(sim$data1, lag = 1, threads = 1)\n"
      "s2 <- bic_scores(sim$data2, lag = 1, threads = 1)\n"
      "l <- make_links(sim$links, s1, s2)\n"
      "none <- list(integer(), integer())\n"
      "h <- .Call(getNativeSymbolInfo('chain_new', 'Orvanel'), s1$no_parent, s1$parent, none,\n"
      "  l$links1, rep(NA_integer_, 4), s2$no_parent, s2$parent, none, l$links2,\n"
      "  rep(NA_integer_, 3), 30, 0, 0, 'gibbs', 1, 2)\n"
      ".fuzz_pool <- list(s1$no_parent, unname(s1$parent), none, l$links1,\n"
      "  rep(NA_integer_, 4), h, 'gibbs', 1, 2L, sim$data1, integer(5), c(0L, 0L, 0L, 0L, 0L))\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Reader in(data, size);
  constexpr int kLast = static_cast<int>(sizeof kEntries / sizeof kEntries[0]) - 1;
  const Entry &e = kEntries[in.take(0, kLast)];
  SEXP pool = PROTECT(fuzz::eval(".fuzz_pool"));
  SEXP symbol = PROTECT(fuzz::eval(std::string("getNativeSymbolInfo('") + e.name +
                                   "', 'Orvanel')"));
  SEXP call = PROTECT(Rf_allocVector(LANGSXP, e.nArgs + 2));
  SETCAR(call, Rf_install(".Call"));
  SEXP arg = CDR(call);
  SETCAR(arg, symbol);
  std::string shape = e.name;
  for (int a = 0; a < e.nArgs; ++a) {
    arg = CDR(arg);
    if (in.flag()) {
      const int k = in.take(0, 11);
      SETCAR(arg, VECTOR_ELT(pool, k));
      shape += " pool" + std::to_string(k);
    } else {
      SETCAR(arg, hostile(in));
      shape += " hostile";
    }
  }
  fuzz::note(shape);
  SEXP value = R_NilValue;
  std::string error;
  fuzz::tryEval(call, &value, &error);
  UNPROTECT(3);
  return 0;
}
