// Hashed parent counts.
#include "tallies.h"

#include <algorithm>

namespace orvanel {

void PairCounts::add(int child, int parent, Index count) { addKey(keyOf(child, parent), count); }

void PairCounts::addKey(std::uint64_t key, Index count) {
  if (2 * (used_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
    Slot &s = slots_[i];
    if (s.key == key) {
      s.count += count;
      return;
    }
    if (s.key == kEmpty) {
      s = {key, count};
      ++used_;
      return;
    }
  }
}

void PairCounts::grow() {
  std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()), Slot{kEmpty, 0});
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot &s : old) {
    if (s.key == kEmpty) continue;
    std::size_t i = slotOf(s.key, mask);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void PairCounts::merge(const PairCounts &other) {
  for (const Slot &s : other.slots_)
    if (s.key != kEmpty) addKey(s.key, s.count);
}

void PairCounts::sortedInto(int *child, int *parent, double *count) const {
  std::vector<Slot> kept;
  kept.reserve(used_);
  for (const Slot &s : slots_)
    if (s.key != kEmpty) kept.push_back(s);
  std::sort(kept.begin(), kept.end(), [](const Slot &a, const Slot &b) { return a.key < b.key; });
  for (std::size_t k = 0; k < kept.size(); ++k) {
    child[k] = static_cast<int>(kept[k].key >> 32) + 1;
    parent[k] = static_cast<int>(kept[k].key & 0xffffffffu) + 1;
    count[k] = static_cast<double>(kept[k].count);
  }
}

HashedTallies::HashedTallies(int n1, int n2) {
  const int n[] = {n1, n2};
  for (int l = 0; l < 2; ++l) blocks_[l].resize((std::max(n[l], 0) + kTallyBlock - 1) / kTallyBlock);
}

std::size_t HashedTallies::size(int layer) const {
  std::size_t total = 0;
  for (const PairCounts &b : blocks_[layer - 1]) total += b.size();
  return total;
}

void HashedTallies::sortedInto(int layer, int *child, int *parent, double *count) const {
  std::size_t at = 0;
  for (const PairCounts &b : blocks_[layer - 1]) {
    b.sortedInto(child + at, parent + at, count + at);
    at += b.size();
  }
}

}  // namespace orvanel
