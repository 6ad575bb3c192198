// The link-matrix helpers both sampler entries share.
#include "sampler_contract.h"

namespace orvanel {

// Checks a 1-based link matrix, then flattens it into row offsets and 0-based ids. Packing repeats
// no range check, so the check has to pass first.
LinkFault findLinkFault(const LinkMatrix &links, int rows, int nOther) {
  for (int r = 0; r < rows; ++r) {
    const int count = links.count(r);
    // Rejecting the count first keeps the id loop out of the count column and inside the matrix.
    if (count < 0 || count > links.columns - 1) return {r, -1, count};
    for (int c = 0; c < count; ++c) {
      const int id = links.id(r, c);
      if (id < 1 || id > nOther) return {r, c, id};
    }
  }
  return {};
}

LinkRows packLinkRows(const LinkMatrix &links, int rows, const Allocator &memory) {
  Index *offset = memory.array<Index>(Index(rows) + 1);
  offset[0] = 0;
  // Counts 2, 0, 3 give offsets 0, 2, 2, 5: an empty row has equal ends, and the last offset sizes
  // the id array.
  for (int r = 0; r < rows; ++r) offset[r + 1] = offset[r] + links.count(r);
  int *ids = memory.array<int>(offset[rows]);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < links.count(r); ++c) ids[offset[r] + c] = links.id(r, c) - 1;
  return {offset, ids};
}

}  // namespace orvanel
