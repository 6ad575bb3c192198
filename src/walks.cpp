// The small sort of a node's walk end points, and the path count of a pair
// of states.
#include "walks.h"

#include <algorithm>
#include <cstring>

namespace orvanel {

namespace {

// Sorts a few node ids (count <= kRankSortLimit) by counting each one's rank.
// A comparison sort mispredicts about once per element, which would dominate
// for the few dozen walks a node typically has; counting has no
// data-dependent branch. The key id * kRankSortLimit + position is unique, so
// one comparison per pair gives the rank. Sixteen keys are ranked per pass
// over all keys, in four vector accumulators that run independently; the
// keys are padded to whole passes with keys above every real one.
constexpr int kLanes = 4;
constexpr int kPassKeys = 4 * kLanes;

#if defined(__GNUC__)
// Four lanes: one SSE2 or NEON register, which every 64-bit target has.
typedef int IntLanes __attribute__((vector_size(kLanes * sizeof(int))));

IntLanes lanesAt(const int *p) {
  IntLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void rankPass(const int *keys, int count, const int *pass, int *ranks) {
  const IntLanes k0 = lanesAt(pass), k1 = lanesAt(pass + kLanes),
                 k2 = lanesAt(pass + 2 * kLanes), k3 = lanesAt(pass + 3 * kLanes);
  IntLanes r0 = {}, r1 = {}, r2 = {}, r3 = {};
  for (int i = 0; i < count; ++i) {
    const IntLanes x = IntLanes{} + keys[i];
    r0 -= x < k0;  // a true comparison is -1 in its lane
    r1 -= x < k1;
    r2 -= x < k2;
    r3 -= x < k3;
  }
  std::memcpy(ranks, &r0, sizeof r0);
  std::memcpy(ranks + kLanes, &r1, sizeof r1);
  std::memcpy(ranks + 2 * kLanes, &r2, sizeof r2);
  std::memcpy(ranks + 3 * kLanes, &r3, sizeof r3);
}
#else
void rankPass(const int *keys, int count, const int *pass, int *ranks) {
  for (int l = 0; l < kPassKeys; ++l) {
    int rank = 0;
    for (int i = 0; i < count; ++i) rank += keys[i] < pass[l];
    ranks[l] = rank;
  }
}
#endif

}  // namespace

Index coupledPaths(int n1, PartnerState layer1, PartnerState layer2, const LinkRows &links1,
                   const LinkRows &links2) {
  Index total = 0;
  for (int j = 0; j < n1; ++j) {
    if (layer1.hasParent[j] != 1) continue;
    const int p = layer1.parent[j] - 1;
    forEachBackRow(j, links1, layer2, links2, [&](Index first, Index last) {
      for (Index e = first; e < last; ++e) total += links2.ids[e] == p;
    });
  }
  return total;
}

void sortByRank(const int *ids, int count, int *keys, int *sorted) {
  const int padded = (count + kPassKeys - 1) / kPassKeys * kPassKeys;
  for (int i = 0; i < count; ++i) keys[i] = ids[i] * kRankSortLimit + i;
  for (int i = count; i < padded; ++i) keys[i] = std::numeric_limits<int>::max();
  int ranks[kPassKeys];
  for (int b = 0; b < count; b += kPassKeys) {
    rankPass(keys, count, keys + b, ranks);
    const int inPass = count - b < kPassKeys ? count - b : kPassKeys;
    for (int l = 0; l < inPass; ++l) sorted[ranks[l]] = ids[b + l];
  }
}

}  // namespace orvanel
