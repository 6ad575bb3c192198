// The parent counts a chain tallies, in hashed tables: adding a run costs the
// same however many (child, parent) pairs the chain has met, where a list
// per child is searched in time that grows with the pairs it holds.
#ifndef ORVANEL_TALLIES_H
#define ORVANEL_TALLIES_H

#include <cstdint>
#include <vector>

#include "chain.h"

namespace orvanel {

// Counts per (child, parent): open addressing with linear probing on a
// table of a power of two slots, at most half full.
class PairCounts {
 public:
  void add(int child, int parent, Index count);
  // Adds every count of `other` (a table filled apart).
  void merge(const PairCounts &other);
  std::size_t size() const { return used_; }
  // Every pair, by child and then parent, into arrays of size() entries,
  // children and parents 1-based. Throws std::bad_alloc when out of memory.
  void sortedInto(int *child, int *parent, double *count) const;

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t(0);
  struct Slot {
    std::uint64_t key;  // child << 32 | parent
    Index count;
  };
  static std::uint64_t keyOf(int child, int parent) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(child)) << 32) |
           static_cast<std::uint32_t>(parent);
  }
  static std::size_t slotOf(std::uint64_t key, std::size_t mask) {
    // A multiplicative hash: children and parents are small, dense ids.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  }
  void addKey(std::uint64_t key, Index count);
  void grow();

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// The tally sink of a chain of two layers: one table per block of
// kTallyBlock consecutive children, so that threads drawing different blocks
// add to different tables at the same time, and each table stays small.
class HashedTallies final : public TallySink {
 public:
  HashedTallies(int n1, int n2);

  void add(int layer, int child, int parent, Index count) override {
    blocks_[layer - 1][child / kTallyBlock].add(child, parent, count);
  }
  int childrenPerBlock() const override { return kTallyBlock; }

  // Pairs tallied in a layer.
  std::size_t size(int layer) const;
  // As PairCounts::sortedInto, over the whole layer.
  void sortedInto(int layer, int *child, int *parent, double *count) const;

 private:
  std::vector<PairCounts> blocks_[2];
};

}  // namespace orvanel

#endif  // ORVANEL_TALLIES_H
