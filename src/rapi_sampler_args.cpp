// The sampler entries' R arguments, checked where R keeps them and packed
// into a chain's arena: the checks fail through internalError(), naming the
// argument as the R functions call it; the packing makes no R call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "gibbs_sets.h"
#include "rapi.h"
#include "rapi_sampler_args.h"
#include "tallies.h"

namespace orvanel {
namespace rapi_sampler {

using orvanel::rapi::internalError;

// ---- checked inputs ----

orvanel::LinkMatrix checkLinks(SEXP links, const char *arg, int nOwn, int nOther) {
  // Both node counts must be known first: the layer's own count fixes the number of rows, the
  // other layer's bounds the ids. A row of nCol columns ends in its count, so it holds at most
  // nCol - 1 ids.
  int nRow = 0, nCol = 0;
  const int *m = orvanel::rapi::integerMatrix(links, arg, &nRow, &nCol);
  if (nRow != nOwn) internalError("'%s' has %d rows but its layer has %d nodes", arg, nRow, nOwn);
  if (nCol < 1) internalError("'%s' needs a last column holding the counts", arg);
  const orvanel::LinkMatrix l{m, nRow, nCol};
  const orvanel::LinkFault fault = orvanel::findLinkFault(l, nRow, nOther);
  // A fault with a row but no column is a bad count, tested first; one with both is a bad id.
  // Positions are 0-based here and reported 1-based, as R users count.
  if (fault.row >= 0 && fault.column < 0)
    internalError("'%s' row %d has count %d, outside 0..%d", arg, fault.row + 1, fault.value,
                  nCol - 1);
  if (fault.row >= 0)
    internalError("'%s' row %d, column %d holds id %d, outside the other layer's nodes 1..%d",
                  arg, fault.row + 1, fault.column + 1, fault.value, nOther);
  return l;
}

namespace {

// Start parents: NA for no parent, else another node of the layer.
const int *checkStart(SEXP start, const char *arg, int n) {
  const int *s = orvanel::rapi::integers(start, arg, n);
  for (int j = 0; j < n; ++j) {
    // NA_INTEGER is the smallest int, so without this skip the range test below would reject a
    // node that starts with no parent.
    if (s[j] == NA_INTEGER) continue;
    if (s[j] < 1 || s[j] > n)
      internalError("'%s'[%d] is %d, outside the layer's nodes 1..%d", arg, j + 1, s[j], n);
    if (s[j] == j + 1) internalError("'%s'[%d] starts node %d at itself", arg, j + 1, j + 1);
  }
  return s;
}

// Pairs of 1-based ids in two integer vectors, each inside the layer.
void checkPairs(const int *c, const int *p, R_xlen_t count, const char *arg, int n) {
  // An NA id fails too, being below 1. A node paired with itself passes here; checkForbidden()
  // rejects that for preferred pairs alone.
  for (R_xlen_t i = 0; i < count; ++i)
    if (c[i] < 1 || c[i] > n || p[i] < 1 || p[i] > n)
      internalError("'%s' pair %lld (%d, %d) is outside the layer's nodes 1..%d", arg,
               static_cast<long long>(i + 1), c[i], p[i], n);
}

}  // namespace

// The children's length sets the length asked of the vectors that go with them. The results point
// into the R vectors, so the list must stay reachable for as long as they are read.
CheckedForbidden checkForbidden(SEXP pairs, const char *arg, int n,
                                CheckedPreferred *preferred) {
  if (TYPEOF(pairs) != VECSXP || (XLENGTH(pairs) != 2 && XLENGTH(pairs) != 5))
    internalError("'%s' must be a list of two integer vectors (children, parents), or five "
                  "with the preferred pairs' children, parents and score shifts", arg);
  SEXP child = VECTOR_ELT(pairs, 0);
  SEXP parent = VECTOR_ELT(pairs, 1);
  const int *c = orvanel::rapi::integers(child, arg, -1);
  const int *p = orvanel::rapi::integers(parent, arg, XLENGTH(child));
  checkPairs(c, p, XLENGTH(child), arg, n);
  // Cleared before the optional part is looked at, so a list of two leaves the caller with a count
  // of 0, which packPreferred() takes as no pairs.
  if (preferred != nullptr) *preferred = CheckedPreferred{nullptr, nullptr, nullptr, 0};
  if (XLENGTH(pairs) == 5) {
    SEXP pc = VECTOR_ELT(pairs, 2);
    const int *c2 = orvanel::rapi::integers(pc, arg, -1);
    const int *p2 = orvanel::rapi::integers(VECTOR_ELT(pairs, 3), arg, XLENGTH(pc));
    const double *shift = orvanel::rapi::doubles(VECTOR_ELT(pairs, 4), arg, XLENGTH(pc));
    checkPairs(c2, p2, XLENGTH(pc), arg, n);
    for (R_xlen_t i = 0; i < XLENGTH(pc); ++i) {
      // packPreferred() adds the shifts of repeated pairs, where one NaN or infinity would spoil
      // the whole sum.
      if (!std::isfinite(shift[i]))
        internalError("'%s' preferred pair %lld has score shift %g, not a finite one", arg,
                 static_cast<long long>(i + 1), shift[i]);
      if (c2[i] == p2[i])
        internalError("'%s' preferred pair %lld pairs node %d with itself", arg,
                 static_cast<long long>(i + 1), c2[i]);
    }
    if (preferred != nullptr) *preferred = CheckedPreferred{c2, p2, shift, XLENGTH(pc)};
  }
  return {c, p, XLENGTH(child)};
}

const double *optionalTable(SEXP parent, const char *arg, int n) {
  return parent == R_NilValue ? nullptr : orvanel::rapi::squareMatrix(parent, arg, n);
}

// The length of noParent defines the layer's node count, and the remaining arguments are checked
// against it, so it must be read first. The links stay zeroed by a{}: checking them takes the
// other layer's node count as well, which is not known here.
LayerArgs checkLayer(SEXP noParent, SEXP parent, SEXP forbidden, SEXP start, int layer) {
  // The longest name is nine letters plus an int of up to 11 characters and the terminator, 21
  // bytes in all, so 24 never truncates.
  char npArg[24], psArg[24], fbArg[24], stArg[24];
  std::snprintf(npArg, sizeof npArg, "no_parent%d", layer);
  std::snprintf(psArg, sizeof psArg, "parent%d", layer);
  std::snprintf(fbArg, sizeof fbArg, "forbidden%d", layer);
  std::snprintf(stArg, sizeof stArg, "start%d", layer);
  LayerArgs a{};
  a.noParent = orvanel::rapi::doubles(noParent, npArg, -1);
  // The length is bounded before it is narrowed to int on the next line.
  if (XLENGTH(noParent) > orvanel::PairCounts::kMaxParent)
    internalError("'%s' has too many nodes", npArg);
  a.n = static_cast<int>(XLENGTH(noParent));
  a.parent = optionalTable(parent, psArg, a.n);
  a.forbidden = checkForbidden(forbidden, fbArg, a.n, &a.preferred);
  a.start = checkStart(start, stArg, a.n);
  return a;
}

// Builds the transpose of links1 with a counting sort, then compares it with links2 row by row;
// the order of ids within a row does not matter. Ids index the scratch arrays directly, so both
// matrices must have passed checkLinks() first.
bool linksAreTransposed(const orvanel::LinkMatrix &l1, const orvanel::LinkMatrix &l2) {
  // For each layer-2 node, the layer-1 nodes links1 pairs it with.
  const auto scratch = [](Index n, std::size_t size) -> void * {
    // At least one element is requested, so layers without links still get a usable pointer.
    return R_alloc(static_cast<std::size_t>(std::max<Index>(n, 1)), size);
  };
  Index *offset = static_cast<Index *>(scratch(Index(l2.stride) + 1, sizeof(Index)));
  std::fill(offset, offset + l2.stride + 1, Index(0));
  Index total2 = 0;
  for (int r = 0; r < l1.stride; ++r)
    for (int c = 0; c < l1.count(r); ++c) ++offset[l1.id(r, c)];  // 1-based: a's count at a + 1
  for (int r = 0; r < l2.stride; ++r) total2 += l2.count(r);
  // Running sums turn counts into row starts. If layer-1 node 1 links to 1 and 2, and node 2 to 2,
  // the counts 0, 1, 2 become 0, 1, 3: layer-2 node 1 owns slot 0 and node 2 owns slots 1 and 2.
  for (int a = 0; a < l2.stride; ++a) offset[a + 1] += offset[a];
  // Besides being a quick mismatch test, this makes total2 the number of entries in links1, so the
  // writes into pairs below stay within its allocation.
  if (offset[l2.stride] != total2) return false;
  // The write positions advance as rows fill, so they are a copy; offset is still needed for the
  // row bounds.
  Index *next = static_cast<Index *>(scratch(l2.stride, sizeof(Index)));
  std::copy(offset, offset + l2.stride, next);
  int *pairs = static_cast<int *>(scratch(total2, sizeof(int)));
  for (int r = 0; r < l1.stride; ++r)
    for (int c = 0; c < l1.count(r); ++c) pairs[next[l1.id(r, c) - 1]++] = r + 1;
  // Each pair once in links1, and links2's row a the same set: as many
  // entries, each one of them met exactly once.
  char *met = static_cast<char *>(scratch(total2, 1));
  std::fill(met, met + std::max<Index>(total2, 1), 0);
  for (int a = 0; a < l2.stride; ++a) {
    int *first = pairs + offset[a];
    int *last = pairs + offset[a + 1];
    if (last - first != l2.count(a)) return false;
    std::sort(first, last);
    // Equal neighbours mean that links1 lists the same pair twice.
    if (std::adjacent_find(first, last) != last) return false;
    for (int c = 0; c < l2.count(a); ++c) {
      int *at = std::lower_bound(first, last, l2.id(a, c));
      // The mark catches a repeat in links2: against a row 1, 2 the ids 1, 1 have the right count
      // and are both found, but the second finds its slot already met.
      if (at == last || *at != l2.id(a, c) || met[at - pairs]) return false;
      met[at - pairs] = 1;
    }
  }
  return true;
}

double checkCoupling(SEXP coupling) {
  const double c = orvanel::rapi::doubles(coupling, "coupling", 1)[0];
  if (!(std::isfinite(c) && c >= 0.0))
    internalError("'coupling' must be a finite number >= 0 (got %g)", c);
  return c;
}

Method checkMethod(SEXP method) {
  // The type and length are tested before STRING_ELT() reads the element, which is valid only for
  // a non-empty character vector.
  if (TYPEOF(method) != STRSXP || XLENGTH(method) != 1 || STRING_ELT(method, 0) == NA_STRING)
    internalError("'method' must be \"red\" or \"gibbs\"");
  const char *m = CHAR(STRING_ELT(method, 0));
  if (std::strcmp(m, "red") == 0) return Method::red;
  if (std::strcmp(m, "gibbs") == 0) return Method::gibbs;
  // Control does not come back from internalError(), which is why no value is returned here.
  internalError("'method' must be \"red\" or \"gibbs\"");
}

// max_parents is read first because it sizes the scores, shifts and starts checked after it. The
// tables are not copied: the result points into the R list, which must outlive its use.
orvanel::SetTables checkSets(SEXP sets, const char *arg, int n) {
  if (TYPEOF(sets) != VECSXP || XLENGTH(sets) != 6)
    internalError("'%s' must be a list of six: max_parents, candidates, scores, shift, start, "
                  "required", arg);
  orvanel::SetTables t;
  t.maxParents = orvanel::rapi::countArgument(VECTOR_ELT(sets, 0), arg, 2, 3);
  int rows = 0, cols = 0;
  t.candidate = orvanel::rapi::integerMatrix(VECTOR_ELT(sets, 1), arg, &rows, &cols);
  if (cols != n || rows < 1 || rows > 4096)
    internalError("'%s' candidates must be a matrix of 1 to 4096 rows and %d columns", arg, n);
  t.candidates = rows;
  SEXP scores = VECTOR_ELT(sets, 2);
  if (scores != R_NilValue) {
    // A longer list is accepted; entries past the first max_parents - 1 are not read.
    if (TYPEOF(scores) != VECSXP || XLENGTH(scores) < t.maxParents - 1)
      internalError("'%s' scores must be a list of %d matrices", arg, t.maxParents - 1);
    for (int m = 2; m <= t.maxParents; ++m) {
      SEXP x = VECTOR_ELT(scores, m - 2);
      if (x == R_NilValue) continue;  // every such set scores 0
      SEXP dim = Rf_getAttrib(x, R_DimSymbol);
      // The row count must match exactly, as a set's position is its row: 6 candidates need 15
      // rows for pairs and 20 for triples. Pairs go to score[0], triples to score[1].
      if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
          INTEGER(dim)[0] != orvanel::setCount(rows, m) || INTEGER(dim)[1] != n)
        internalError("'%s' scores of sets of %d must be a double matrix of %lld x %d", arg, m,
                      static_cast<long long>(orvanel::setCount(rows, m)), n);
      t.score[m - 2] = REAL(x);
    }
  }
  SEXP shift = VECTOR_ELT(sets, 3);
  if (shift != R_NilValue) {
    // Widened before multiplying, so the expected length cannot overflow int.
    t.shift = orvanel::rapi::doubles(shift, arg, static_cast<std::int64_t>(t.maxParents - 1) * n);
    for (R_xlen_t i = 0; i < XLENGTH(shift); ++i)
      if (!std::isfinite(t.shift[i])) internalError("'%s' shift %lld is not finite", arg,
                                                    static_cast<long long>(i + 1));
  }
  SEXP required = VECTOR_ELT(sets, 5);
  if (required != R_NilValue) {
    t.required = orvanel::rapi::integers(required, arg, n);
    // 0 passes as no required parent, while NA is negative and fails.
    for (int j = 0; j < n; ++j)
      if (t.required[j] < 0 || t.required[j] > n || t.required[j] == j + 1)
        internalError("'%s' required parent of node %d is %d: not another node 1..%d", arg,
                      j + 1, t.required[j], n);
  }
  SEXP start = VECTOR_ELT(sets, 4);
  if (start != R_NilValue) {
    t.start = orvanel::rapi::integers(start, arg, static_cast<std::int64_t>(n) * t.maxParents);
    for (int j = 0; j < n; ++j)
      for (int a = 0; a < t.maxParents; ++a) {
        // The matrix is column-major with one row per node: with n = 4, slot a = 2 of node index j
        // = 1 is at 2 * 4 + 1 = 9.
        const int v = t.start[static_cast<Index>(a) * n + j];
        if (v == NA_INTEGER) continue;
        if (v < 1 || v > n || v == j + 1)
          internalError("'%s' start of node %d holds %d: not another node 1..%d", arg, j + 1, v, n);
        // Comparing with the earlier slots is enough to find any repeat. NA slots may sit anywhere
        // and never equal v, which is at least 1 here.
        for (int b = 0; b < a; ++b)
          if (t.start[static_cast<Index>(b) * n + j] == v)
            internalError("'%s' start of node %d holds %d twice", arg, j + 1, v);
      }
  }
  return t;
}

// ---- building (heap work; no R calls) ----

namespace {

// The indices of the pairs grouped by child (a counting sort on the 1-based
// children): child j's pairs at order[offset[j]] .. order[offset[j + 1] - 1],
// in the order given. Returns offset; *order gets the indices.
Index *pairsByChild(const int *child, Index count, int n, const orvanel::Allocator &memory,
                    Index **order) {
  // Children must already lie in 1..n, since they index offset and next. For children 2, 1, 2 with
  // n = 2, offset ends as 0, 1, 3 and order as 1, 0, 2.
  Index *offset = memory.array<Index>(Index(n) + 1);
  std::fill(offset, offset + n + 1, Index(0));
  for (Index i = 0; i < count; ++i) ++offset[child[i]];
  for (int j = 0; j < n; ++j) offset[j + 1] += offset[j];
  Index *next = memory.array<Index>(n);
  std::copy(offset, offset + n, next);
  *order = memory.array<Index>(count);
  for (Index i = 0; i < count; ++i) (*order)[next[child[i] - 1]++] = i;
  return offset;
}

}  // namespace

orvanel::ForbiddenParents packForbidden(const CheckedForbidden &f, int n,
                                        const orvanel::Allocator &memory) {
  if (f.count == 0) return {};
  Index *order = nullptr;
  Index *offset = pairsByChild(f.child, f.count, n, memory, &order);
  int *ids = memory.array<int>(f.count);
  // Ids become 0-based here. Each child's slice is then sorted by parent, and repeated pairs are
  // kept.
  for (Index e = 0; e < f.count; ++e) ids[e] = f.parent[order[e]] - 1;
  for (int j = 0; j < n; ++j) std::sort(ids + offset[j], ids + offset[j + 1]);
  return {offset, ids};
}

// Sorts each child's pairs by parent so that repeats become neighbours, then merges them while
// writing. Pairs (1, 3) with shift 0.5, (1, 3) with 0.25 and (2, 3) with 1 give packed 0, 1, 2,
// ids 2, 2 and shifts 0.75, 1.
orvanel::PreferredParents packPreferred(const CheckedPreferred &f, int n,
                                        const orvanel::Allocator &memory) {
  if (f.count == 0) return {};
  Index *order = nullptr;
  const Index *offset = pairsByChild(f.child, f.count, n, memory, &order);
  // Sized for the case without repeats; after merging, the tail past kept is unused.
  int *ids = memory.array<int>(f.count);
  double *shift = memory.array<double>(f.count);
  Index kept = 0;
  Index *packed = memory.array<Index>(Index(n) + 1);
  packed[0] = 0;
  for (int j = 0; j < n; ++j) {
    // Ties fall back to the given order because std::sort is not stable, and the order of addition
    // can change a floating-point sum.
    std::sort(order + offset[j], order + offset[j + 1], [&](Index a, Index b) {
      return f.parent[a] < f.parent[b] || (f.parent[a] == f.parent[b] && a < b);
    });
    for (Index e = offset[j]; e < offset[j + 1]; ++e) {
      const Index i = order[e];
      const int k = f.parent[i] - 1;
      // The first test keeps a merge within the current child; without it, a child whose first
      // parent equals the previous child's last would add its shift to that child.
      if (kept > packed[j] && ids[kept - 1] == k) {
        shift[kept - 1] += f.shift[i];
      } else {
        ids[kept] = k;
        shift[kept++] = f.shift[i];
      }
    }
    packed[j + 1] = kept;
  }
  return {packed, ids, shift};
}

// The score tables stay in R's memory and are only pointed to, while pairs and starts are copied
// into the arena. The R tables must therefore outlive the use of the result.
orvanel::LayerInput layerInput(const LayerArgs &a, const orvanel::Allocator &memory) {
  orvanel::LayerInput in;
  in.n = a.n;
  in.noParent = a.noParent;
  in.parent = a.parent;
  in.forbidden = packForbidden(a.forbidden, a.n, memory);
  in.preferred = packPreferred(a.preferred, a.n, memory);
  int *parent = memory.array<int>(a.n);
  int *has = memory.array<int>(a.n);
  for (int j = 0; j < a.n; ++j) {
    has[j] = a.start[j] == NA_INTEGER ? 0 : 1;
    // Start parents stay 1-based, unlike the packed pair ids, with 0 where the flag says there is
    // none.
    parent[j] = has[j] ? a.start[j] : 0;
  }
  in.startParent = parent;
  in.startHasParent = has;
  return in;
}

// A null start stays null, so no start given remains distinct from a start of empty sets. The
// layout is unchanged, and 0 cannot clash with a parent because checkSets() admits only ids from
// 1.
const int *packedStart(const int *start, int n, int maxParents, const orvanel::Allocator &memory) {
  if (start == nullptr) return nullptr;
  const Index size = static_cast<Index>(n) * maxParents;
  int *out = memory.array<int>(size);
  for (Index i = 0; i < size; ++i) out[i] = start[i] == NA_INTEGER ? 0 : start[i];
  return out;
}

}  // namespace rapi_sampler
}  // namespace orvanel
