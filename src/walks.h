// The walks both samplers weight candidate parents by: from a node to a
// linked node of the partner layer, to that node's current parent, and back
// through the parent's links to a node of the own layer. And the small sort
// that orders a node's walk end points.
#ifndef ORVANEL_WALKS_H
#define ORVANEL_WALKS_H

#include <cstdint>
#include <limits>

#include "core_types.h"

namespace orvanel {

// A list matrix packed row by row: the counted ids of row r are
// ids[offset[r]] .. ids[offset[r + 1] - 1], 0-based ids of the other layer.
struct LinkRows {
  const Index *offset;
  const int *ids;
};

// The other node (0-based index, skipping j) that w, uniform on (0, n - 1),
// stands for: the draw of a layer's nodes other than j, n >= 2.
inline int otherNodeIndex(double w, int j, int n) {
  Index c = static_cast<Index>(w);
  if (c >= n - 1) c = n - 2;  // rounding at the top of the range
  return static_cast<int>(c < j ? c : c + 1);
}

// The partner layer's committed state as the walks read it: parent[a] is
// the 1-based parent of node a while hasParent[a] is 1.
struct PartnerState {
  const int *parent;
  const int *hasParent;
};

// Calls visit(first, last) with the range of partnerLinks.ids holding the
// back links of the walks from node j, once per linked partner node that
// has a parent; every id in those ranges ends one walk.
template <typename Visit>
inline void forEachBackRow(int j, const LinkRows &ownLinks, PartnerState partner,
                           const LinkRows &partnerLinks, Visit visit) {
  for (Index e = ownLinks.offset[j]; e < ownLinks.offset[j + 1]; ++e) {
    const int a = ownLinks.ids[e];
    if (partner.hasParent[a] != 1) continue;
    const int p = partner.parent[a] - 1;
    visit(partnerLinks.offset[p], partnerLinks.offset[p + 1]);
  }
}

// C(G1, G2), the statistic the coupling weighs: over the layer-1 nodes that
// have a parent, the walks from the node through layer 2 (links1 to a linked
// layer-2 node, to its parent, back through links2) that end at that parent.
// On the calling thread; a gibbs chain counts its own on its team
// (gibbsCoupledPaths()).
Index coupledPaths(int n1, PartnerState layer1, PartnerState layer2, const LinkRows &links1,
                   const LinkRows &links2);

// Walk counts up to which end points are sorted by counting ranks, and the
// layer size up to which their sort keys fit in an int.
constexpr int kRankSortLimit = 64;
constexpr int kRankSortMaxNodes = std::numeric_limits<int>::max() / kRankSortLimit - 1;

// Sorts count <= kRankSortLimit ids (each below kRankSortMaxNodes) into
// `sorted`, using `keys` (kRankSortLimit ints) as scratch.
void sortByRank(const int *ids, int count, int *keys, int *sorted);

}  // namespace orvanel

#endif  // ORVANEL_WALKS_H
