// The parent counts a chain tallies, in hashed tables: adding a run costs the
// same however many (child, parent) pairs the chain has met, where a list
// per child is searched in time that grows with the pairs it holds.
#ifndef ORVANEL_TALLIES_H
#define ORVANEL_TALLIES_H

#include <cstdint>
#include <vector>

#include "sampler_contract.h"

namespace orvanel {

// Counts per (child, parent) of one block of kTallyBlock children: open
// addressing with linear probing on a power of two of slots, at most 70%
// full. A slot is a 32-bit key (the child's place in the block, the parent)
// and a count, held apart: 12 bytes.
class PairCounts {
 public:
  // The largest parent id a key holds.
  static constexpr int kMaxParent = (1 << 28) - 2;

  // `place`: the child's place in the block, below kTallyBlock.
  void add(int place, int parent, Index count);
  std::size_t size() const { return used_; }
  // Every pair, by child and then parent, into arrays of size() entries,
  // 1-based ids, the block starting at child `first` (0-based). Throws
  // std::bad_alloc when out of memory.
  void sortedInto(int first, int *child, int *parent, double *count) const;

 private:
  static_assert(kTallyBlock <= 16, "a child's place in its block takes 4 bits");
  static constexpr std::uint32_t kEmpty = ~std::uint32_t(0);
  static std::uint32_t keyOf(int place, int parent) {
    return (static_cast<std::uint32_t>(place) << 28) | static_cast<std::uint32_t>(parent);
  }
  static std::size_t slotOf(std::uint32_t key, std::size_t mask) {
    // A multiplicative hash: children and parents are small, dense ids.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 24) & mask;
  }
  void grow();

  std::vector<std::uint32_t> keys_;
  std::vector<Index> counts_;
  std::size_t used_ = 0;
};

// The tally sink of a chain of two layers: a table per block of kTallyBlock
// consecutive children, so that threads drawing different blocks add to
// different tables at the same time, and each table stays small.
class HashedTallies final : public TallySink {
 public:
  HashedTallies(int n1, int n2);

  void add(int layer, int child, int parent, Index count) override {
    blocks_[layer - 1][child / kTallyBlock].add(child % kTallyBlock, parent, count);
  }
  int childrenPerBlock() const override { return kTallyBlock; }

  // Pairs tallied in a layer.
  std::size_t size(int layer) const;
  // The layer's pairs by child and then parent, 1-based, into arrays of
  // size(layer) entries. Throws std::bad_alloc when out of memory.
  void sortedInto(int layer, int *child, int *parent, double *count) const;

 private:
  std::vector<PairCounts> blocks_[2];
};

}  // namespace orvanel

#endif  // ORVANEL_TALLIES_H
