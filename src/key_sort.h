// Sorting (key, value) pairs by a 32-bit key, for the sums and tallies a
// chain exports in child and parent order.
#ifndef ORVANEL_KEY_SORT_H
#define ORVANEL_KEY_SORT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvanel {

// Sorts `items` by key, stably. A block's pairs number thousands, their keys
// (place << 28 | parent) vary in few of their bits: passes of 8 bits over
// the bytes that vary (a radix sort) take a fraction of a comparison sort's
// time. Throws std::bad_alloc when out of memory.
template <typename Value>
void sortByKey(std::vector<std::pair<std::uint32_t, Value>> &items) {
  using Item = std::pair<std::uint32_t, Value>;
  const std::size_t n = items.size();
  if (n < 256) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &a, const Item &b) { return a.first < b.first; });
    return;
  }
  std::uint32_t varying = 0;
  for (const Item &item : items) varying |= item.first ^ items[0].first;
  std::vector<Item> buffer(n);
  for (int shift = 0; shift < 32; shift += 8) {
    if (((varying >> shift) & 0xffu) == 0) continue;
    std::size_t start[257] = {};
    for (const Item &item : items) ++start[((item.first >> shift) & 0xffu) + 1];
    for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
    for (const Item &item : items) buffer[start[(item.first >> shift) & 0xffu]++] = item;
    items.swap(buffer);
  }
}

}  // namespace orvanel

#endif  // ORVANEL_KEY_SORT_H
