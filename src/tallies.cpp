// Hashed parent counts.
#include "tallies.h"

#include <algorithm>

namespace orvanel {

// Adds count to the pair's entry, or inserts the pair, by linear probing from its hashed slot. The
// load check runs first, even for a pair already present, so a free slot always remains to end the
// probe. An empty table grows here before mask is computed; at 64 slots, the add that finds 44
// pairs doubles it, as 450 > 448.
void PairCounts::add(int place, int parent, Index count) {
  if (10 * (used_ + 1) > 7 * keys_.size()) grow();
  const std::uint32_t key = keyOf(place, parent);
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
    if (keys_[i] == key) {
      counts_[i] += count;
      return;
    }
    if (keys_[i] == kEmpty) {
      keys_[i] = key;
      counts_[i] = count;
      ++used_;
      return;
    }
  }
}

void PairCounts::grow() {
  const std::size_t size = std::max<std::size_t>(64, 2 * keys_.size());
  std::vector<std::uint32_t> keys(size, kEmpty);
  std::vector<Index> counts(size, 0);
  // After the swaps the locals hold the old entries and the members the empty, larger table.
  keys.swap(keys_);
  counts.swap(counts_);
  const std::size_t mask = size - 1;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (keys[k] == kEmpty) continue;
    // Old keys are distinct, so probing needs only a free slot, and used_ stays unchanged.
    std::size_t i = slotOf(keys[k], mask);
    while (keys_[i] != kEmpty) i = (i + 1) & mask;
    keys_[i] = keys[k];
    counts_[i] = counts[k];
  }
}

void PairCounts::sortedInto(int first, int *child, int *parent, double *count) const {
  std::vector<std::size_t> order;
  order.reserve(used_);
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] != kEmpty) order.push_back(i);
  // The child offset fills the key's top four bits, so key order is child, then parent.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t key = keys_[order[k]];
    // Both outputs are 1-based: with first 0, key 0x20000005 gives child 3, parent 6.
    child[k] = first + static_cast<int>(key >> 28) + 1;
    parent[k] = static_cast<int>(key & ((1u << 28) - 1)) + 1;
    count[k] = static_cast<double>(counts_[order[k]]);
  }
}

HashedTallies::HashedTallies(int n1, int n2) {
  const int n[] = {n1, n2};
  // Rounds up so a partial last block gets its own table; negative counts give none.
  for (int l = 0; l < 2; ++l)
    blocks_[l].resize((std::max(n[l], 0) + kTallyBlock - 1) / kTallyBlock);
}

std::size_t HashedTallies::size(int layer) const {
  std::size_t total = 0;
  for (const PairCounts &b : blocks_[layer - 1]) total += b.size();
  return total;
}

// Each array needs room for size(layer) entries; layer is 1 or 2.
void HashedTallies::sortedInto(int layer, int *child, int *parent, double *count) const {
  std::size_t at = 0;
  int first = 0;
  for (const PairCounts &b : blocks_[layer - 1]) {
    b.sortedInto(first, child + at, parent + at, count + at);
    at += b.size();
    first += kTallyBlock;
  }
}

}  // namespace orvanel
