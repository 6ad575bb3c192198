// The lookups of prior knowledge that every core makes on a layer's inputs.
#include "sampler_contract.h"

#include <algorithm>

namespace orvanel {

bool ForbiddenParents::forbids(int child, int parent) const {
  if (offset == nullptr) return false;
  const int *first = ids + offset[child];
  const int *last = ids + offset[child + 1];
  return first != last && std::binary_search(first, last, parent);
}

double PreferredParents::shiftOf(int child, int parent) const {
  if (offset == nullptr) return 0.0;
  const int *first = ids + offset[child];
  const int *last = ids + offset[child + 1];
  const int *at = std::lower_bound(first, last, parent);
  return at != last && *at == parent ? shift[at - ids] : 0.0;
}

}  // namespace orvanel
