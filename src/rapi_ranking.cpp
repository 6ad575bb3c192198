// Passes over one layer's score table: for the edge ranking, the pairs no
// chain visited that gain most over no parent, and, for given pairs, how many
// unvisited pairs rank above each of them; for the set-size prior, each
// child's number of allowed parents and their summed weight.
//
// A pair (child j, parent k) takes part when j != k, its score is finite and
// it is not in the skip pattern: the visited pairs, which the R side ranks
// by their frequencies, and the extra forbidden pairs. The skip pattern
// comes as the column pointers and 0-based row indices of a compressed
// sparse column matrix (parents are columns, as in the table), so a pass
// walks each table column and its skip rows side by side, reading the table
// once in memory order.
//
// Among unvisited pairs the order is by the gain (no-parent score minus
// parent score) from the largest, then by layer, child and parent from the
// smallest. Scratch memory comes from R_alloc, which R reclaims on return
// and on an error or interrupt, so no frame here owns anything with a
// destructor and an interrupt may unwind through the pass directly.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include <R.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>  // Rf_onintr, after the SEXP type it uses

#include "core_types.h"
#include "rapi.h"
#include "rapi_ranking.h"
#include "threads.h"

namespace {

using orvanel::Index;
using orvanel::rapi::internalError;

// A few milliseconds of a pass: an interrupt is seen at once, and the checks
// cost nothing measurable.
constexpr Index kCellsPerInterruptCheck = Index(1) << 22;

struct Table {
  int n;
  const double *noParent;
  const double *parent;  // n x n, column-major: [j + k * n] is child j, parent k
  const int *skipStart;  // n + 1 column pointers into skipRow
  const int *skipRow;    // rows to skip, increasing within a column
};

Table checkTable(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI) {
  Table t{};
  t.noParent = orvanel::rapi::doubles(noParent, "no_parent", -1);
  if (XLENGTH(noParent) > INT_MAX - 1) internalError("'no_parent' has too many nodes");
  t.n = static_cast<int>(XLENGTH(noParent));
  t.parent = orvanel::rapi::squareMatrix(parent, "parent", t.n);
  t.skipStart = orvanel::rapi::integers(skipP, "skip_p", Index(t.n) + 1);
  t.skipRow = orvanel::rapi::integers(skipI, "skip_i", -1);
  if (t.skipStart[0] != 0 || t.skipStart[t.n] != XLENGTH(skipI))
    internalError("'skip_p' must run from 0 to the length of 'skip_i' (%lld)",
             static_cast<long long>(XLENGTH(skipI)));
  for (int k = 0; k < t.n; ++k) {
    // Each column pointer checked before anything is read up to it.
    if (t.skipStart[k + 1] < t.skipStart[k])
      internalError("'skip_p' decreases at column %d", k + 1);
    if (t.skipStart[k + 1] > XLENGTH(skipI))
      internalError("'skip_p'[%d] is %d, past the length of 'skip_i' (%lld)", k + 2,
               t.skipStart[k + 1], static_cast<long long>(XLENGTH(skipI)));
    for (int q = t.skipStart[k]; q < t.skipStart[k + 1]; ++q) {
      const int row = t.skipRow[q];
      if (row < 0 || row >= t.n)
        internalError("'skip_i' holds row %d in column %d, outside 0..%d", row, k + 1, t.n - 1);
      if (q > t.skipStart[k] && row < t.skipRow[q - 1])
        internalError("'skip_i' is not increasing within column %d", k + 1);
    }
  }
  return t;
}

// Calls visit(child, parent, gain) with 0-based ids for every pair that
// takes part, parent by parent.
template <typename Visit>
void forEachUnvisited(const Table &t, Visit &&visit) {
  Index sinceCheck = 0;
  for (int k = 0; k < t.n; ++k) {
    const double *column = t.parent + static_cast<Index>(k) * t.n;
    int q = t.skipStart[k];
    const int end = t.skipStart[k + 1];
    for (int j = 0; j < t.n; ++j) {
      while (q < end && t.skipRow[q] < j) ++q;
      if (j == k || (q < end && t.skipRow[q] == j)) continue;
      const double score = column[j];
      if (!std::isfinite(score)) continue;
      visit(j, k, t.noParent[j] - score);
    }
    sinceCheck += t.n;
    if (sinceCheck >= kCellsPerInterruptCheck) {
      R_CheckUserInterrupt();
      sinceCheck = 0;
    }
  }
}

struct Cell {
  double gain;
  int child;
  int parent;
};

bool ranksAbove(const Cell &a, const Cell &b) {
  if (a.gain != b.gain) return a.gain > b.gain;
  if (a.child != b.child) return a.child < b.child;
  return a.parent < b.parent;
}

// The `keep` best cells in ranking order; returns how many there were. While
// fewer are held, every cell is taken; then a heap whose front is the worst
// held cell lets a new cell in only if it ranks above that one.
Index bestUnvisited(const Table &t, Index keep, Cell *held) {
  Index count = 0;
  if (keep <= 0) return 0;
  forEachUnvisited(t, [&](int j, int k, double gain) {
    const Cell c{gain, j, k};
    if (count < keep) {
      held[count++] = c;
      if (count == keep) std::make_heap(held, held + count, ranksAbove);
      return;
    }
    if (!ranksAbove(c, held[0])) return;
    std::pop_heap(held, held + count, ranksAbove);
    held[count - 1] = c;
    std::push_heap(held, held + count, ranksAbove);
  });
  std::sort(held, held + count, ranksAbove);
  return count;
}

// Pairs given by gain, layer, child and parent (1-based), in the order in
// which a cell ranks above a prefix of them: gain increasing, then (layer,
// child, parent) decreasing.
struct Thresholds {
  Index count;
  const double *gain;
  const int *layer;
  const int *child;
  const int *parent;
};

Thresholds checkThresholds(SEXP gain, SEXP layer, SEXP child, SEXP parent) {
  Thresholds h{};
  h.gain = orvanel::rapi::doubles(gain, "gain", -1);
  h.count = XLENGTH(gain);
  h.layer = orvanel::rapi::integers(layer, "pair_layer", h.count);
  h.child = orvanel::rapi::integers(child, "pair_child", h.count);
  h.parent = orvanel::rapi::integers(parent, "pair_parent", h.count);
  for (Index e = 0; e < h.count; ++e) {
    if (std::isnan(h.gain[e])) internalError("'gain'[%lld] is NaN", static_cast<long long>(e + 1));
    if (e == 0) continue;
    const bool ordered =
        h.gain[e - 1] < h.gain[e] ||
        (h.gain[e - 1] == h.gain[e] &&
         (h.layer[e - 1] != h.layer[e]
              ? h.layer[e - 1] > h.layer[e]
              : (h.child[e - 1] != h.child[e] ? h.child[e - 1] > h.child[e]
                                              : h.parent[e - 1] >= h.parent[e])));
    if (!ordered)
      internalError("pairs %lld and %lld are out of order: gains must increase, and ties come "
               "in decreasing (layer, child, parent)",
               static_cast<long long>(e), static_cast<long long>(e + 1));
  }
  return h;
}

// Whether the cell (layer, child j, parent k, gain), 0-based ids, ranks above
// threshold e.
bool cellAbove(const Thresholds &h, Index e, int layer, int j, int k, double gain) {
  if (gain != h.gain[e]) return gain > h.gain[e];
  if (layer != h.layer[e]) return layer < h.layer[e];
  if (j + 1 != h.child[e]) return j + 1 < h.child[e];
  return k + 1 < h.parent[e];
}

// Finds how many thresholds have a gain below a given one. A pass asks this
// for nearly every cell when the thresholds' gains spread over those of the
// cells, and a bisection over all thresholds is a chain of a dozen dependent
// loads per cell. So the range of the thresholds' gains is cut into buckets,
// and a cell bisects only the thresholds in its own bucket, a handful.
class GainIndex {
 public:
  explicit GainIndex(const Thresholds &h) : h_(h) {
    const double low = h.gain[0];
    const double high = h.gain[h.count - 1];
    buckets_ = std::max<Index>(1024, 4 * h.count);
    low_ = low;
    scale_ = static_cast<double>(buckets_) / (high - low);
    if (!std::isfinite(scale_)) scale_ = 0.0;
    // first_[b]: thresholds in buckets before b. A threshold in a later
    // bucket than a cell's has a larger gain, one in an earlier bucket a
    // smaller gain, since bucketOf() never decreases with the gain.
    first_ = reinterpret_cast<Index *>(R_alloc(buckets_ + 1, sizeof(Index)));
    Index e = 0;
    for (Index b = 0; b <= buckets_; ++b) {
      while (e < h.count && bucketOf(h.gain[e]) < b) ++e;
      first_[b] = e;
    }
  }

  // For a gain not below the lowest threshold's.
  Index gainsBelow(double gain) const {
    const Index b = bucketOf(gain);
    const double *base = h_.gain + first_[b];
    Index len = first_[b + 1] - first_[b];
    if (len == 0) return first_[b];
    // A bisection whose steps compile to conditional moves.
    while (len > 1) {
      const Index half = len / 2;
      base = base[half - 1] < gain ? base + half : base;
      len -= half;
    }
    return (base - h_.gain) + (*base < gain ? 1 : 0);
  }

 private:
  Index bucketOf(double gain) const {
    const double at = (gain - low_) * scale_;
    return at >= static_cast<double>(buckets_ - 1) ? buckets_ - 1 : static_cast<Index>(at);
  }

  const Thresholds &h_;
  Index buckets_;
  double low_;
  double scale_;
  Index *first_;
};

// above[e] = number of cells ranking above threshold e. Each cell ranks above
// a prefix of the thresholds: those of lower gain, and then those of equal
// gain it precedes in (layer, child, parent). The lengths of the prefixes
// are counted, and the counts of prefixes at least e + 1 long add up to
// above[e].
void countAbove(const Table &t, int layer, const Thresholds &h, double *above) {
  double *withPrefix = reinterpret_cast<double *>(R_alloc(h.count + 1, sizeof(double)));
  std::fill(withPrefix, withPrefix + h.count + 1, 0.0);
  if (h.count > 0) {
    const GainIndex index(h);
    const double lowest = h.gain[0];
    forEachUnvisited(t, [&](int j, int k, double gain) {
      if (gain < lowest) return;
      Index length = index.gainsBelow(gain);
      while (length < h.count && h.gain[length] == gain && cellAbove(h, length, layer, j, k, gain))
        ++length;
      withPrefix[length] += 1.0;
    });
  }
  double running = 0.0;
  for (Index e = h.count - 1; e >= 0; --e) {
    running += withPrefix[e + 1];
    above[e] = running;
  }
}

}  // namespace

extern "C" {

// The `keep` unvisited pairs of one layer that rank first (see above), as
// list(child, parent, gain, found): 1-based ids and gains in ranking order,
// vectors of length `keep` of which the first `found` are filled.
SEXP OrvanelRankUnvisited(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI, SEXP keep) {
  const Table t = checkTable(noParent, parent, skipP, skipI);
  constexpr double kMostRows = 4503599627370496.0;  // 2^52
  const Index want = static_cast<Index>(orvanel::rapi::wholeNumber(keep, "keep", 0, kMostRows));
  const Index pairs = static_cast<Index>(t.n) * (t.n > 0 ? t.n - 1 : 0);
  const Index size = std::min(want, pairs);
  if (size > R_XLEN_T_MAX) internalError("'keep' is too large");

  static const char *const names[] = {"child", "parent", "gain", "found"};
  SEXP out = PROTECT(orvanel::rapi::namedList(names, 4));
  SEXP child = Rf_allocVector(INTSXP, size);
  SET_VECTOR_ELT(out, 0, child);
  SEXP par = Rf_allocVector(INTSXP, size);
  SET_VECTOR_ELT(out, 1, par);
  SEXP gain = Rf_allocVector(REALSXP, size);
  SET_VECTOR_ELT(out, 2, gain);

  Cell *held = size > 0 ? reinterpret_cast<Cell *>(R_alloc(size, sizeof(Cell))) : nullptr;
  const Index found = bestUnvisited(t, size, held);
  for (Index r = 0; r < found; ++r) {
    INTEGER(child)[r] = held[r].child + 1;
    INTEGER(par)[r] = held[r].parent + 1;
    REAL(gain)[r] = held[r].gain;
  }
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(found)));
  UNPROTECT(1);
  return out;
}

// Per child, over its allowed parents (those the ranking passes visit): how
// many there are, and log sum over them of exp(gain / 2), gain being the
// no-parent score minus the parent score; -Inf for a child with none. The
// sum keeps a running maximum, rescaled when a larger term comes, so that
// it is exact to rounding over any range of scores; it runs in parent order,
// the same for every call. On up to `threads` threads, each summing its own
// children over every parent, in the same order for any number.
SEXP OrvanelParentLogSums(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI, SEXP threads) {
  const Table t = checkTable(noParent, parent, skipP, skipI);
  const int asked = static_cast<int>(orvanel::rapi::wholeNumber(threads, "threads", 1, 1024));
  static const char *const names[] = {"count", "log_sum"};
  SEXP out = PROTECT(orvanel::rapi::namedList(names, 2));
  SEXP count = Rf_allocVector(REALSXP, t.n);
  SET_VECTOR_ELT(out, 0, count);
  SEXP logSum = Rf_allocVector(REALSXP, t.n);
  SET_VECTOR_ELT(out, 1, logSum);
  double *top = REAL(logSum);
  double *sum = reinterpret_cast<double *>(R_alloc(t.n > 0 ? t.n : 1, sizeof(double)));
  double *parents = REAL(count);
  for (int j = 0; j < t.n; ++j) {
    top[j] = -std::numeric_limits<double>::infinity();
    sum[j] = 0.0;
    parents[j] = 0.0;
  }
  // Children in runs of kRows (a few cache lines of each column), parents in
  // runs of about kCellsPerInterruptCheck cells per thread, an interrupt
  // looked for between runs.
  constexpr int kRows = 512;
  const int runs = (t.n + kRows - 1) / kRows;
  bool interrupted = false;
  bool failed = false;
  {
    orvanel::ThreadTeam team(orvanel::usableThreads(asked));
    const Index cells = kCellsPerInterruptCheck * team.size();
    const int columns = static_cast<int>(std::max<Index>(1, cells / std::max(t.n, 1)));
    for (int from = 0; from < t.n && !interrupted && !failed; from += columns) {
      const int to = std::min(t.n, from + columns);
      auto sumRows = [&](int run, int) {
        const int first = run * kRows, last = std::min(t.n, first + kRows);
        for (int k = from; k < to; ++k) {
          const double *column = t.parent + static_cast<Index>(k) * t.n;
          const int *skipEnd = t.skipRow + t.skipStart[k + 1];
          const int *q = std::lower_bound(t.skipRow + t.skipStart[k], skipEnd, first);
          for (int j = first; j < last; ++j) {
            while (q < skipEnd && *q < j) ++q;
            if (j == k || (q < skipEnd && *q == j)) continue;
            const double score = column[j];
            if (!std::isfinite(score)) continue;
            const double half = (t.noParent[j] - score) / 2;
            if (half > top[j]) {
              sum[j] = sum[j] * std::exp(top[j] - half) + 1.0;
              top[j] = half;
            } else {
              sum[j] += std::exp(half - top[j]);
            }
            parents[j] += 1.0;
          }
        }
      };
      failed = !orvanel::parallelFor(team, runs, sumRows);
      interrupted = orvanel::rapi::userInterrupted();
    }
  }
  if (interrupted) Rf_onintr();
  if (failed) Rf_error("the parent sums failed");
  for (int j = 0; j < t.n; ++j)
    if (parents[j] > 0) top[j] += std::log(sum[j]);
  UNPROTECT(1);
  return out;
}

// For every given pair (gain, pair_layer, pair_child, pair_parent; ordered as
// Thresholds says), the number of unvisited pairs of this table, which is
// layer `layer`, that rank above it.
SEXP OrvanelCountAbove(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI, SEXP layer,
                       SEXP gain, SEXP pairLayer, SEXP pairChild, SEXP pairParent) {
  const Table t = checkTable(noParent, parent, skipP, skipI);
  const int l = static_cast<int>(orvanel::rapi::wholeNumber(layer, "layer", 1, 2));
  const Thresholds h = checkThresholds(gain, pairLayer, pairChild, pairParent);
  SEXP above = PROTECT(Rf_allocVector(REALSXP, h.count));
  countAbove(t, l, h, REAL(above));
  UNPROTECT(1);
  return above;
}

}  // extern "C"
