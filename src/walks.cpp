// The small sort of a node's walk end points.
#include "walks.h"

#include <cstring>

namespace orvanel {

namespace {

// Sorts a few node ids (count <= kRankSortLimit) by counting each one's rank.
// A comparison sort mispredicts about once per element, which would dominate
// for the few dozen walks a node typically has; counting has no
// data-dependent branch. The key id * kRankSortLimit + position is unique, so
// one comparison per pair gives the rank. The keys are padded to whole blocks
// with keys above every real one and counted a block at a time in vector
// registers.
constexpr int kRankBlock = 4;

#if defined(__GNUC__)
// Four lanes: one SSE2 or NEON register, which every 64-bit target has.
typedef int IntLanes __attribute__((vector_size(kRankBlock * sizeof(int))));

int rankOf(const int *keys, int padded, int key) {
  const IntLanes broadcast = IntLanes{} + key;
  IntLanes below = {};
  for (int k = 0; k < padded; k += kRankBlock) {
    IntLanes lanes;
    std::memcpy(&lanes, keys + k, sizeof lanes);
    below -= lanes < broadcast;  // a true comparison is -1 in its lane
  }
  int rank = 0;
  for (int lane = 0; lane < kRankBlock; ++lane) rank += below[lane];
  return rank;
}
#else
int rankOf(const int *keys, int padded, int key) {
  int rank = 0;
  for (int k = 0; k < padded; ++k) rank += keys[k] < key;
  return rank;
}
#endif

}  // namespace

void sortByRank(const int *ids, int count, int *keys, int *sorted) {
  const int padded = (count + kRankBlock - 1) / kRankBlock * kRankBlock;
  for (int i = 0; i < count; ++i) keys[i] = ids[i] * kRankSortLimit + i;
  for (int i = count; i < padded; ++i) keys[i] = std::numeric_limits<int>::max();
  for (int i = 0; i < count; ++i) sorted[rankOf(keys, padded, keys[i])] = ids[i];
}

}  // namespace orvanel
