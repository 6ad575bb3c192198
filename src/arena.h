// Memory handed out in blocks that all go together: a chain's arrays live
// until its handle (or test fixture) is released, never one by one.
#ifndef ORVANEL_ARENA_H
#define ORVANEL_ARENA_H

#include <cstddef>
#include <memory>
#include <vector>

#include "sampler_contract.h"

namespace orvanel {

// One heap block per request, released with the arena.
class Arena {
 public:
  void *allocate(std::size_t bytes) {
    blocks_.emplace_back(new unsigned char[bytes]);
    return blocks_.back().get();
  }
  static void *allocateIn(void *arena, std::size_t bytes) {
    return static_cast<Arena *>(arena)->allocate(bytes);
  }
  // The cores' view of this arena.
  Allocator allocator() { return {allocateIn, this}; }

 private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

}  // namespace orvanel

#endif  // ORVANEL_ARENA_H
