// The R side of the tallies and of the averaged conditionals. The R vectors
// are allocated before the native work that fills them, and running out of
// memory in that work comes back as a null result (as std::bad_alloc when
// loading sums), for the entry to raise once its C++ objects are gone.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include <Rinternals.h>

#include "gibbs_estimate.h"
#include "rapi.h"
#include "rapi_sampler_sums.h"
#include "sampler_contract.h"
#include "tallies.h"
#include "threads.h"

namespace orvanel {
namespace rapi_sampler {

using orvanel::rapi::internalError;

namespace {

// A new list(i, j, x) of `total` integer, integer and double entries, for
// 1-based (child, parent, value) triplets; protected once, which the caller
// undoes.
SEXP newTriplets(R_xlen_t total, SEXP *i, SEXP *j, SEXP *x) {
  static const char *const names[] = {"i", "j", "x"};
  SEXP out = PROTECT(orvanel::rapi::namedList(names, 3));
  *i = Rf_allocVector(INTSXP, total);
  SET_VECTOR_ELT(out, 0, *i);
  *j = Rf_allocVector(INTSXP, total);
  SET_VECTOR_ELT(out, 1, *j);
  *x = Rf_allocVector(REALSXP, total);
  SET_VECTOR_ELT(out, 2, *x);
  return out;
}

// count(block) of every block of a layer into counts[b + 1], on up to
// `threads` threads; false when memory runs out.
template <typename Count>
bool countBlocks(const std::vector<orvanel::ChangeSums> &blocks, int threads, Count count,
                 double *counts) {
  try {
    orvanel::ThreadTeam team(orvanel::usableThreads(threads));
    auto counted = [&](int b, int) { counts[b + 1] = static_cast<double>(count(blocks[b])); };
    return orvanel::parallelFor(team, static_cast<int>(blocks.size()), counted);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

const auto hashedPairs = [](const orvanel::ChangeSums &b) { return b.hashedCount(); };
const auto densePairs = [](const orvanel::ChangeSums &b) { return b.denseCount(); };

// Triplets of every block's pairs as `into(block, first, child, parent,
// value)` writes them, `count(block)` of them: list(i, j, x) into out at
// `at`. The blocks are independent: both passes run on up to `threads`
// threads, each block writing its own range. The R vectors are allocated
// between the passes, when no C++ object is alive. False when memory runs
// out.
template <typename Count, typename Into>
bool fillTriplets(const orvanel::ConditionalSums &sums, int layer, int threads, SEXP out,
                  int at, Count count, Into into) {
  const std::vector<orvanel::ChangeSums> &blocks = sums.changes(layer);
  const int nBlocks = static_cast<int>(blocks.size());
  SEXP offsets = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nBlocks) + 1));
  double *offset = REAL(offsets);
  if (!countBlocks(blocks, threads, count, offset)) {
    UNPROTECT(1);
    return false;
  }
  offset[0] = 0.0;
  for (int b = 0; b < nBlocks; ++b) offset[b + 1] += offset[b];
  const R_xlen_t total = static_cast<R_xlen_t>(offset[nBlocks]);
  SEXP i = PROTECT(Rf_allocVector(INTSXP, total));
  SEXP j = PROTECT(Rf_allocVector(INTSXP, total));
  SEXP x = PROTECT(Rf_allocVector(REALSXP, total));
  int *child = INTEGER(i), *parent = INTEGER(j);
  double *value = REAL(x);
  bool outOfMemory = false;
  try {
    orvanel::ThreadTeam team(orvanel::usableThreads(threads));
    auto written = [&](int b, int) {
      const R_xlen_t from = static_cast<R_xlen_t>(offset[b]);
      into(blocks[b], b * orvanel::kTallyBlock, child + from, parent + from, value + from);
    };
    outOfMemory = !orvanel::parallelFor(team, nBlocks, written);
  } catch (const std::bad_alloc &) {
    outOfMemory = true;
  }
  if (!outOfMemory) {
    SET_VECTOR_ELT(out, at, i);
    SET_VECTOR_ELT(out, at + 1, j);
    SET_VECTOR_ELT(out, at + 2, x);
  }
  UNPROTECT(4);
  return !outOfMemory;
}

CheckedTriplets checkTriplets(SEXP sums, int at, const char *arg, int n) {
  CheckedTriplets c{};
  SEXP child = VECTOR_ELT(sums, at);
  c.child = orvanel::rapi::integers(child, arg, -1);
  c.count = static_cast<Index>(XLENGTH(child));
  c.parent = orvanel::rapi::integers(VECTOR_ELT(sums, at + 1), arg, c.count);
  c.value = orvanel::rapi::doubles(VECTOR_ELT(sums, at + 2), arg, c.count);
  for (Index e = 0; e < c.count; ++e)
    if (c.child[e] < 1 || c.child[e] > n || c.parent[e] < 1 || c.parent[e] > n ||
        c.child[e] == c.parent[e] || !std::isfinite(c.value[e]))
      internalError("'%s' change %lld is not a finite value of a pair of nodes 1..%d", arg,
                    static_cast<long long>(e + 1), n);
  return c;
}

}  // namespace

SEXP tallyTriplets(const orvanel::HashedTallies &tallies, int layer) {
  SEXP i, j, x;
  SEXP out = newTriplets(static_cast<R_xlen_t>(tallies.size(layer)), &i, &j, &x);
  bool outOfMemory = false;
  try {
    tallies.sortedInto(layer, INTEGER(i), INTEGER(j), REAL(x));
  } catch (const std::bad_alloc &) {
    outOfMemory = true;
  }
  UNPROTECT(1);
  return outOfMemory ? R_NilValue : out;
}

SEXP sumsList(const orvanel::ConditionalSums &sums, int layer, int n, bool dense, int threads) {
  static const char *const names[] = {"iterations", "share", "i", "j", "x", "di", "dj", "dx"};
  SEXP out = PROTECT(orvanel::rapi::namedList(names, dense ? 8 : 5));
  SEXP iterations = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 0, iterations);
  std::copy(sums.iterations(layer), sums.iterations(layer) + n, REAL(iterations));
  SEXP share = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 1, share);
  std::copy(sums.share(layer), sums.share(layer) + n, REAL(share));
  // The hashed pairs alone: a single-parent chain has no dense sums, and a
  // set chain's go apart.
  using orvanel::ChangeSums;
  bool ok = fillTriplets(sums, layer, threads, out, 2, hashedPairs,
                         [](const ChangeSums &b, int first, int *i, int *j, double *x) {
                           return b.sortedInto(first, i, j, x, false);
                         });
  if (ok && dense)
    ok = fillTriplets(sums, layer, threads, out, 5, densePairs,
                      [](const ChangeSums &b, int first, int *i, int *j, double *x) {
                        return b.denseInto(first, i, j, x);
                      });
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

double sumsEntries(const orvanel::ConditionalSums &sums, int layer, bool dense, int threads) {
  const std::vector<orvanel::ChangeSums> &blocks = sums.changes(layer);
  std::vector<double> counts(blocks.size() + 1, 0.0);
  double total = 0.0;
  const auto add = [&](auto count) {
    if (!countBlocks(blocks, threads, count, counts.data())) throw std::bad_alloc();
    for (double c : counts) total += c;
  };
  add(hashedPairs);
  if (dense) add(densePairs);
  return total;
}

CheckedSums checkSums(SEXP sums, const char *arg, int n) {
  if (TYPEOF(sums) != VECSXP || (XLENGTH(sums) != 5 && XLENGTH(sums) != 8))
    internalError("'%s' must be a list of five: iterations, share, i, j, x (and di, dj, dx)",
                  arg);
  CheckedSums c{};
  c.iterations = orvanel::rapi::doubles(VECTOR_ELT(sums, 0), arg, n);
  c.share = orvanel::rapi::doubles(VECTOR_ELT(sums, 1), arg, n);
  c.changes = checkTriplets(sums, 2, arg, n);
  if (XLENGTH(sums) == 8) c.dense = checkTriplets(sums, 5, arg, n);
  for (int j = 0; j < n; ++j)
    if (!std::isfinite(c.share[j]) || !(c.iterations[j] >= 0.0))
      internalError("'%s' node %d has share %g over %g iterations", arg, j + 1, c.share[j],
                    c.iterations[j]);
  return c;
}

void loadSums(orvanel::ConditionalSums &sums, int layer, const CheckedSums &c) {
  sums.setSums(layer, c.iterations, c.share, c.changes.child, c.changes.parent,
               c.changes.value, c.changes.count, c.dense.child, c.dense.parent, c.dense.value,
               c.dense.count);
}

SEXP massTriplets(const orvanel::EdgeMass &m) {
  SEXP i, j, x;
  SEXP out = newTriplets(static_cast<R_xlen_t>(m.child.size()), &i, &j, &x);
  std::copy(m.child.begin(), m.child.end(), INTEGER(i));
  std::copy(m.parent.begin(), m.parent.end(), INTEGER(j));
  std::copy(m.probability.begin(), m.probability.end(), REAL(x));
  UNPROTECT(1);
  return out;
}

}  // namespace rapi_sampler
}  // namespace orvanel
