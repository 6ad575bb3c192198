// Sampling helpers on R's generator, arg-min/arg-max scans, and proposals of
// potential parents and of parent sets for a node.
//
// Every drawing function loads R's generator once before its first draw and
// saves it once after its last. Between the two only Rf_runif runs, so the
// draws and the stored state are exactly those of a load/save around every
// single draw, at a fraction of the cost. The internal draw helpers take no
// bracket of their own; the exported functions bracket once around them.
// All working storage is taken before the bracket opens, so a failed
// allocation returns before any draw and leaves the generator alone.
//
// The exported functions check the preconditions that cost a comparison:
// counts and sizes, null pointers, and every id at the moment the walk reads
// it, against the bounds the function knows (an id outside them would index
// its own working tables). A failed check gives the same answer as storage
// that cannot be had: no draw, dst as it was or the result all zeros.
#include "proposals.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <R.h>
#include <Rmath.h>

namespace {

// Starting value of the maximum scans; below every path count they see.
constexpr double kScanFloor = -320000.0;

// malloc of n elements, never of zero bytes, so that null always means failure.
template <typename T>
T *heapArray(std::size_t n) {
  return static_cast<T *>(std::malloc((n == 0 ? 1 : n) * sizeof(T)));
}

template <typename... P>
bool allAllocated(P *...p) {
  return ((p != nullptr) && ...);
}

template <typename... P>
void freeAll(P *...p) {
  (std::free(p), ...);
}

void clearInts(int *dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = 0;
}

// ---- uniform and weighted draws without replacement (no bracket) ----

// Draws nDraw distinct positions of 0 .. nPool-1 uniformly and writes the
// values at them into dst, in draw order. pool holds nPool ints and picks
// nDraw ints of caller storage.
void drawUniformPositions(int nDraw, int nPool, const int *values, int *dst, int *pool,
                          int *picks) {
  for (int i = 0; i < nPool; ++i) pool[i] = i;
  int remaining = nPool;
  if (nDraw <= 0) return;
  for (int j = 0; j < nDraw; ++j) {
    const double u = Rf_runif(0.0, 1.0);
    const int i = static_cast<int>(remaining * u);
    picks[j] = pool[i];
    pool[i] = pool[remaining - 1];
    --remaining;
  }
  for (int j = 0; j < nDraw; ++j) dst[j] = values[picks[j]];
}

constexpr int kNoPick = -1;

// As drawUniformPositions, each draw in proportion to the weights of the
// positions left. weights is rearranged in step with the pool. A draw whose
// scan passes every live position records nothing and leaves its dst slot.
void drawWeightedPositions(int nDraw, int nPool, const int *values, double *weights, int *dst,
                           int *pool, int *picks) {
  for (int i = 0; i < nPool; ++i) pool[i] = i;
  int remaining = nPool;
  double total = 0.0;
  for (int i = 0; i < nPool; ++i) total += weights[i];
  if (nDraw <= 0) return;
  for (int j = 0; j < nDraw; ++j) {
    double r = Rf_runif(0.0, total);
    picks[j] = kNoPick;
    for (int i = 0; i < remaining; ++i) {
      if (weights[i] > r) {
        --remaining;
        picks[j] = pool[i];
        pool[i] = pool[remaining];
        total -= weights[i];
        weights[i] = weights[remaining];
        break;
      }
      r -= weights[i];
    }
  }
  for (int j = 0; j < nDraw; ++j) {
    if (picks[j] != kNoPick) dst[j] = values[picks[j]];
  }
}

// ---- the walk: node -> linked partner -> its parent -> back-linked node ----

// Path counts and weights are counted in 64 bits: a row of a few thousand
// entries walked a few thousand times already passes INT_MAX. Every count
// below 2^63 is exact; beyond that (tables of billions of entries) they
// saturate at kCountMax instead of wrapping.
using Count = std::int64_t;
constexpr Count kCountMax = std::numeric_limits<Count>::max();

// acc + a * b for non-negative operands, saturating at kCountMax.
Count addProduct(Count acc, Count a, Count b) {
  Count product = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(acc, product, &acc))
    return kCountMax;
  return acc;
}

struct LinkTables {
  int node;
  int nNodes;
  int nPartners;  // 0 when the caller does not say
  int linksCountCol;
  int backCountCol;
  int **links;
  int **partnerParents;
  int **backLinks;
};

// The arguments a walk needs before it reads anything: a node row, count
// columns inside the rows, an own layer, and tables to read.
bool walkArgumentsUsable(const LinkTables &t) {
  return t.nNodes >= 1 && t.node >= 0 && t.linksCountCol >= 1 && t.backCountCol >= 1 &&
         t.nPartners >= 0 && t.links != nullptr && t.partnerParents != nullptr &&
         t.backLinks != nullptr;
}

// Partner and parent ids are partner-layer ids: at least 1, and at most
// nPartners when it is known.
bool partnerIdUsable(const LinkTables &t, int id) {
  return id >= 1 && (t.nPartners == 0 || id <= t.nPartners);
}

// Length of the run of entries equal to row[i] that starts at i (i < n).
int runLength(const int *row, int i, int n) {
  int run = 1;
  while (i + run < n && row[i + run] == row[i]) ++run;
  return run;
}

// Calls visit(p, times) for every (linked partner, parent slot) pair of the
// walk; a partner listed `times` times in a row is visited once for the run,
// so that heavily repeated entries cost one visit, not one per repeat. False,
// at once, for an unusable partner id, parent count or parent id.
template <typename Visit>
bool forEachParentVisit(const LinkTables &t, Visit visit) {
  const int *row = t.links[t.node];
  const int nLinked = row[t.linksCountCol - 1];
  for (int i = 0; i < nLinked;) {
    const int run = runLength(row, i, nLinked);
    if (!partnerIdUsable(t, row[i])) return false;
    const int *parents = t.partnerParents[row[i] - 1];
    if (parents[3] > 3) return false;
    for (int j = 0; j < parents[3]; ++j) {
      if (!partnerIdUsable(t, parents[j]) || !visit(parents[j], Count(run))) return false;
    }
    i += run;
  }
  return true;
}

// Calls visit(end, run) for every run of one 1-based own-layer id `end` in
// the counted part of backLinks[p-1]. False, at once, for an id outside
// 1..nNodes, which would index past the per-id tables of nNodes entries.
template <typename Visit>
bool forEachBackRun(const LinkTables &t, int p, Visit visit) {
  const int *back = t.backLinks[p - 1];
  const int nBack = back[t.backCountCol - 1];
  for (int k = 0; k < nBack;) {
    const int run = runLength(back, k, nBack);
    if (back[k] < 1 || back[k] > t.nNodes) return false;
    visit(back[k], Count(run));
    k += run;
  }
  return true;
}

// Calls visit(end, walks) so that, summed over the calls, `walks` adds up to
// the number of walks that end at the 1-based own-layer id `end`. False when
// the walk met an unusable id.
template <typename Visit>
bool forEachWalkEnd(const LinkTables &t, Visit visit) {
  return forEachParentVisit(t, [&](int p, Count times) {
    // Both factors are below 2^31, so the product fits.
    return forEachBackRun(t, p, [&](int end, Count run) { visit(end, times * run); });
  });
}

// Path counts in hits (nNodes slots, cleared here); false when the walk met
// an unusable id.
bool tallyPathCounts(const LinkTables &t, Count *hits) {
  std::fill(hits, hits + t.nNodes, Count(0));
  return forEachWalkEnd(t, [&](int end, Count walks) {
    hits[end - 1] = addProduct(hits[end - 1], walks, 1);
  });
}

// Path counts in which every walk counts with the multiplicity of its parent:
// the number of (linked partner, parent slot) pairs that name that parent.
// False when the walk met an unusable id.
bool tallyMultiplicityWeights(const LinkTables &t, Count *hits, Count *multiplicity) {
  std::fill(hits, hits + t.nNodes, Count(0));
  std::fill(multiplicity, multiplicity + t.nPartners, Count(0));
  const bool counted = forEachParentVisit(t, [&](int p, Count times) {
    multiplicity[p - 1] += times;
    return true;
  });
  return counted && forEachParentVisit(t, [&](int p, Count times) {
    const Count perWalk = multiplicity[p - 1];
    return forEachBackRun(t, p, [&](int end, Count run) {
      hits[end - 1] = addProduct(hits[end - 1], times * run, perWalk);
    });
  });
}

int countCandidates(const Count *hits, int nNodes) {
  int m = 0;
  for (int i = 0; i < nNodes; ++i) m += hits[i] != 0;
  return m;
}

// Ids (1-based) with a non-zero hit, rising; their hits into weights if given.
void listCandidates(const Count *hits, int nNodes, int *ids, Count *weights) {
  int c = 0;
  for (int i = 0; i < nNodes; ++i) {
    if (hits[i] == 0) continue;
    ids[c] = i + 1;
    if (weights != nullptr) weights[c] = hits[i];
    ++c;
  }
}

int idsWanted(int m) { return m > 2 ? 3 : m; }

// ---- most-frequent potential parents ----

// Position of the first largest of counts[0..n-1], or -1 when all are 0: the
// choice the maximo_ind / maximo scans make on the same counts as doubles
// (exact below 2^53), kept exact above.
int firstLargestCount(const Count *counts, int n) {
  int at = -1;
  Count best = 0;
  for (int i = 0; i < n; ++i) {
    if (counts[i] > best) {
      best = counts[i];
      at = i;
    }
  }
  return at;
}

// The walks are counted straight into the per-id table: no list of one entry
// per walk, whose size grows with the walks rather than with the layer.
int *proposeMostFrequent(const LinkTables &t, int *result, bool extended) {
  if (result == nullptr) return result;
  clearInts(result, extended ? 7 : 4);
  if (!walkArgumentsUsable(t)) return result;
  Count *freq = heapArray<Count>(static_cast<std::size_t>(t.nNodes));
  if (freq == nullptr) return result;
  if (!tallyPathCounts(t, freq)) {
    std::free(freq);
    return result;
  }

  int stored = 0;
  for (; stored < 3; ++stored) {
    const int idx = firstLargestCount(freq, t.nNodes);
    if (idx < 0) break;
    result[stored] = idx + 1;
    // An int slot cannot hold more: larger path counts are stored as INT_MAX.
    if (extended) result[4 + stored] = static_cast<int>(std::min<Count>(freq[idx], INT_MAX));
    freq[idx] = 0;
  }
  result[3] = stored;
  std::free(freq);
  return result;
}

// ---- randomly drawn potential parents ----

// Uniform by rejection: a draw landing on a taken slot is drawn again. Only
// runs while untaken candidates remain, so it ends with probability one.
void takeByRejection(int *ids, int m, int want, int *result) {
  const double dm = static_cast<double>(m);
  int taken = 0;
  while (taken < want) {
    double u = Rf_runif(0.0, dm);
    if (u == dm) u = dm - 1.0;
    const int i = static_cast<int>(u);
    if (ids[i] == 0) continue;
    result[taken++] = ids[i];
    ids[i] = 0;
  }
}

// Index of the whole-number unit interval a draw u on (0, total) falls in,
// floor(u), for total > 0. A draw that rounding carries up to total is taken
// as the last unit.
Count unitOfDraw(double u, Count total) {
  if (!(u < static_cast<double>(total))) return total - 1;
  return std::min(static_cast<Count>(u), total - 1);
}

// Weighted without replacement: cumulative scan in rising id order over the
// candidates not yet drawn (their weight is 0 once drawn). The scan stops at
// the first candidate whose cumulative weight exceeds u; with whole-number
// weights that is the first whose cumulative weight exceeds floor(u), which
// the 64-bit sums decide exactly at any size (for totals below 2^53 it is
// what a scan subtracting the weights from u as doubles picks).
void takeByWeight(int *ids, Count *weights, int m, int want, int *result) {
  Count total = 0;
  for (int i = 0; i < m; ++i) total = addProduct(total, weights[i], 1);
  for (int l = 0; l < want; ++l) {
    const Count unit = unitOfDraw(Rf_runif(0.0, static_cast<double>(total)), total);
    Count cumulative = 0;
    for (int i = 0; i < m; ++i) {
      cumulative = addProduct(cumulative, weights[i], 1);
      if (cumulative > unit) {
        result[l] = ids[i];
        ids[i] = 0;
        total -= weights[i];
        weights[i] = 0;
        break;
      }
    }
  }
}

enum class Draw { Rejection, Weighted };

// Builds the candidate list from the hit table and draws up to three of them.
// hits is the caller's heap table; it is not freed here.
void drawCandidates(const Count *hits, int nNodes, Draw how, int *result) {
  const int m = countCandidates(hits, nNodes);
  if (m == 0) return;
  const int want = idsWanted(m);
  int *ids = heapArray<int>(static_cast<std::size_t>(m));
  Count *weights =
      how == Draw::Weighted ? heapArray<Count>(static_cast<std::size_t>(m)) : nullptr;
  if (ids == nullptr || (how == Draw::Weighted && weights == nullptr)) {
    freeAll(ids, weights);
    return;
  }
  listCandidates(hits, nNodes, ids, weights);
  GetRNGstate();
  if (how == Draw::Weighted) {
    takeByWeight(ids, weights, m, want, result);
  } else {
    takeByRejection(ids, m, want, result);
  }
  PutRNGstate();
  result[3] = want;
  freeAll(ids, weights);
}

int *proposeDrawnByPathCount(const LinkTables &t, Draw how, int *result) {
  if (result == nullptr) return result;
  clearInts(result, 4);
  if (!walkArgumentsUsable(t)) return result;
  Count *hits = heapArray<Count>(static_cast<std::size_t>(t.nNodes));
  if (hits == nullptr) return result;
  if (tallyPathCounts(t, hits)) drawCandidates(hits, t.nNodes, how, result);
  std::free(hits);
  return result;
}

// ---- parent-set size proposals ----

// Working storage of the size draw: the sizes 0..3 handed to the uniform
// draw, its pool and pick list, and its one-int result.
struct SizeDrawStorage {
  int *sizes;
  int *pool;
  int *picks;
  int *size;

  static SizeDrawStorage take() {
    return {heapArray<int>(4), heapArray<int>(4), heapArray<int>(1), heapArray<int>(1)};
  }
  bool ok() const { return allAllocated(sizes, pool, picks, size); }
  void release() { freeAll(sizes, pool, picks, size); }
};

// k uniform on 0..3 as the integer part of 4u for one unit uniform u.
int drawSizeFromList(SizeDrawStorage &s) {
  for (int i = 0; i < 4; ++i) s.sizes[i] = i;
  drawUniformPositions(1, 4, s.sizes, s.size, s.pool, s.picks);
  return s.size[0];
}

enum class Cut { NoCut, ToCount };

// A source the size proposals can read: a triple whose count, where it is
// read, is one of 0..3.
bool sourceUsable(const int *triple, bool countRead) {
  return triple != nullptr && (!countRead || (triple[3] >= 0 && triple[3] <= 3));
}

int *proposeLeadingIds(const int *triple, int *result, Cut cut) {
  if (result == nullptr) return result;
  clearInts(result, 4);
  if (!sourceUsable(triple, cut == Cut::ToCount)) return result;
  SizeDrawStorage s = SizeDrawStorage::take();
  if (!s.ok()) {
    s.release();
    return result;
  }
  GetRNGstate();
  const int k = drawSizeFromList(s);
  PutRNGstate();
  s.release();

  const bool empty = cut == Cut::NoCut ? triple[0] == 0 : triple[3] == 0;
  if (k == 0 || empty) return result;
  const int kept = cut == Cut::NoCut ? k : (k < triple[3] ? k : triple[3]);
  for (int i = 0; i < kept; ++i) result[i] = triple[i];
  result[3] = kept;
  return result;
}

// The weights of the counted ids must be positive: a zero or negative one
// would leave a draw without a pick, and an id slot of 0 in the result.
bool frequenciesUsable(const int *triple, const int *freqs) {
  if (freqs == nullptr) return false;
  for (int i = 0; i < triple[3]; ++i)
    if (freqs[i] < 1) return false;
  return true;
}

int *proposeByFrequency(const int *triple, const int *freqs, int *result) {
  if (result == nullptr) return result;
  clearInts(result, 4);
  if (!sourceUsable(triple, true) || !frequenciesUsable(triple, freqs)) return result;
  SizeDrawStorage s = SizeDrawStorage::take();
  int *ids = heapArray<int>(3);
  double *weights = heapArray<double>(3);
  int *pool = heapArray<int>(3);
  int *picks = heapArray<int>(3);
  int *drawn = heapArray<int>(3);
  if (!(s.ok() && allAllocated(ids, weights, pool, picks, drawn))) {
    s.release();
    freeAll(ids, weights, pool, picks, drawn);
    return result;
  }
  for (int i = 0; i < 3; ++i) {
    ids[i] = triple[i];
    weights[i] = static_cast<double>(freqs[i]);
    drawn[i] = 0;
  }
  const int held = triple[3];

  GetRNGstate();
  const int k = drawSizeFromList(s);
  const bool store = k != 0 && triple[0] != 0;
  const int kept = k < held ? k : held;
  if (store) drawWeightedPositions(kept, held, ids, weights, drawn, pool, picks);
  PutRNGstate();

  if (store) {
    for (int i = 0; i < kept; ++i) result[i] = drawn[i];
    result[3] = kept;
  }
  s.release();
  freeAll(ids, weights, pool, picks, drawn);
  return result;
}

// Position of the first smallest of values[0..n-1]; a NaN never replaces the
// current best. n <= 0, or no array, gives 0 without reading.
template <typename T>
int firstMinimumPosition(int n, const T *values) {
  if (n <= 0 || values == nullptr) return 0;
  T best = values[0];
  int at = 0;
  for (int i = 1; i < n; ++i) {
    if (values[i] < best) {
      best = values[i];
      at = i;
    }
  }
  return at;
}

// Runs draw(pool, picks) on heap scratch for a pool of nPool positions and
// nDraw picks, inside one generator bracket; with nDraw <= 0, more draws than
// positions, missing arrays, or when the scratch cannot be had, makes no
// draw and leaves dst as it was.
template <typename Draw>
int *drawWithPoolScratch(int nDraw, int nPool, bool arraysGiven, int *dst, Draw draw) {
  if (nDraw <= 0 || nDraw > nPool || !arraysGiven || dst == nullptr) return dst;
  int *pool = heapArray<int>(static_cast<std::size_t>(nPool));
  int *picks = heapArray<int>(static_cast<std::size_t>(nDraw));
  if (allAllocated(pool, picks)) {
    GetRNGstate();
    draw(pool, picks);
    PutRNGstate();
  }
  freeAll(pool, picks);
  return dst;
}

}  // namespace

extern "C" {

// ---- sampling and extreme-value helpers ----

int *SampleFun(int nDraw, int nPool, int valuesLen, int *values, int *dst) {
  (void)valuesLen;
  return drawWithPoolScratch(nDraw, nPool, values != nullptr, dst, [&](int *pool, int *picks) {
    drawUniformPositions(nDraw, nPool, values, dst, pool, picks);
  });
}

int *SamplePesoFun(int nDraw, int nPool, int valuesLen, int *values, double *weights,
                   int *dst) {
  (void)valuesLen;
  return drawWithPoolScratch(nDraw, nPool, values != nullptr && weights != nullptr, dst,
                             [&](int *pool, int *picks) {
    drawWeightedPositions(nDraw, nPool, values, weights, dst, pool, picks);
  });
}

int minimo_ind_int(int n, int *values) { return firstMinimumPosition(n, values); }

int minimo_ind(int n, double *values) { return firstMinimumPosition(n, values); }

int maximo_ind(int n, double *values) {
  double best = kScanFloor;
  int at = 0;
  if (values == nullptr) return at;
  for (int i = 0; i < n; ++i) {
    if (values[i] > best) {
      best = values[i];
      at = i;
    }
  }
  return at;
}

double maximo(int n, double *values) {
  double best = kScanFloor;
  if (values == nullptr) return best;
  for (int i = 0; i < n; ++i) {
    if (values[i] > best) best = values[i];
  }
  return best;
}

// ---- most-frequent potential parents ----

int *GrpPtnclPdrsIds(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                     int **partnerParents, int **backLinks, int *result) {
  const LinkTables t{node, nNodes, 0, linksCountCol, backCountCol,
                     links, partnerParents, backLinks};
  return proposeMostFrequent(t, result, false);
}

int *GenPtnclPdrsIdsMAX(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                        int **partnerParents, int **backLinks, int *result) {
  const LinkTables t{node, nNodes, 0, linksCountCol, backCountCol,
                     links, partnerParents, backLinks};
  return proposeMostFrequent(t, result, false);
}

int *GrpPtnclPdrsIdsMAXRnd(int node, int nNodes, int linksCountCol, int backCountCol,
                           int **links, int **partnerParents, int **backLinks, int *result) {
  const LinkTables t{node, nNodes, 0, linksCountCol, backCountCol,
                     links, partnerParents, backLinks};
  return proposeMostFrequent(t, result, true);
}

int *GenPtnclPdrsIdsMAXRnd(int node, int nNodes, int linksCountCol, int backCountCol,
                           int **links, int **partnerParents, int **backLinks, int *result) {
  const LinkTables t{node, nNodes, 0, linksCountCol, backCountCol,
                     links, partnerParents, backLinks};
  return proposeMostFrequent(t, result, true);
}

// ---- randomly drawn potential parents ----

int *GrpPtnclPdrsIdsALEA(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                         int **partnerParents, int **backLinks, int *result) {
  const LinkTables t{node, nNodes, 0, linksCountCol, backCountCol,
                     links, partnerParents, backLinks};
  return proposeDrawnByPathCount(t, Draw::Rejection, result);
}

int *GrpPtnclPdrsIdsALEAw(int node, int nNodes, int linksCountCol, int backCountCol,
                          int **links, int **partnerParents, int **backLinks, int *result) {
  const LinkTables t{node, nNodes, 0, linksCountCol, backCountCol,
                     links, partnerParents, backLinks};
  return proposeDrawnByPathCount(t, Draw::Weighted, result);
}

int *GrpPtnclPdrsIdsALEAwLinks(int node, int nNodes, int nPartners, int linksCountCol,
                               int backCountCol, int **links, int **partnerParents,
                               int **backLinks, int *result) {
  const LinkTables t{node, nNodes, nPartners, linksCountCol, backCountCol,
                     links, partnerParents, backLinks};
  if (result == nullptr) return result;
  clearInts(result, 4);
  if (nPartners < 1 || !walkArgumentsUsable(t)) return result;
  Count *hits = heapArray<Count>(static_cast<std::size_t>(nNodes));
  Count *multiplicity = heapArray<Count>(static_cast<std::size_t>(nPartners));
  if (allAllocated(hits, multiplicity) && tallyMultiplicityWeights(t, hits, multiplicity))
    drawCandidates(hits, nNodes, Draw::Weighted, result);
  freeAll(hits, multiplicity);
  return result;
}

int *GenPtnclPdrsIds(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                     int **partnerParents, int **backLinks, int *result) {
  const LinkTables t{node, nNodes, 0, linksCountCol, backCountCol,
                     links, partnerParents, backLinks};
  if (result == nullptr) return result;
  clearInts(result, 4);
  if (!walkArgumentsUsable(t)) return result;
  Count *hits = heapArray<Count>(static_cast<std::size_t>(nNodes));
  if (hits == nullptr) return result;
  const int m = tallyPathCounts(t, hits) ? countCandidates(hits, nNodes) : 0;
  if (m == 0) {
    std::free(hits);
    return result;
  }
  const int want = idsWanted(m);
  int *positions = heapArray<int>(static_cast<std::size_t>(m));
  int *drawn = heapArray<int>(static_cast<std::size_t>(want));
  int *pool = heapArray<int>(static_cast<std::size_t>(m));
  int *picks = heapArray<int>(static_cast<std::size_t>(want));
  if (allAllocated(positions, drawn, pool, picks)) {
    listCandidates(hits, nNodes, positions, nullptr);
    for (int i = 0; i < m; ++i) positions[i] -= 1;
    GetRNGstate();
    drawUniformPositions(want, m, positions, drawn, pool, picks);
    PutRNGstate();
    for (int l = 0; l < want; ++l) result[l] = drawn[l] + 1;
    result[3] = want;
  }
  freeAll(hits, positions, drawn, pool, picks);
  return result;
}

// ---- parent-set size proposals ----

int *GenSrcRedPropFun(int *triple, int *result) {
  return proposeLeadingIds(triple, result, Cut::NoCut);
}

int *GenSrcRedPropFunMAX(int *triple, int *result) {
  return proposeLeadingIds(triple, result, Cut::ToCount);
}

int *GrpSrcRedPropFun(int *triple, int *result) {
  if (result == nullptr) return result;
  if (!sourceUsable(triple, true)) {
    clearInts(result, 4);
    return result;
  }
  GetRNGstate();
  const double u = Rf_runif(0.0, 4.0);
  PutRNGstate();
  int k = static_cast<int>(u);
  if (k > 3) k = 3;
  clearInts(result, 4);
  if (k == 0 || triple[3] == 0) return result;
  const int kept = k < triple[3] ? k : triple[3];
  for (int i = 0; i < kept; ++i) result[i] = triple[i];
  result[3] = kept;
  return result;
}

int *GrpSrcRedPropFunMAXRnd(int *triple, int *freqs, int *result) {
  return proposeByFrequency(triple, freqs, result);
}

int *GenSrcRedPropFunMAXRnd(int *triple, int *freqs, int *result) {
  return proposeByFrequency(triple, freqs, result);
}

}  // extern "C"
