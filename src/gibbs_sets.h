// The Gibbs sampler over two coupled networks whose nodes take sets of
// parents. A node's options are no parent, one parent (any allowed node of
// its layer) and the sets of 2 to K of its candidates (the parents the
// scores kept for it). Target:
//   pi(G1, G2) proportional to prod_j exp(-s'(j, S_j) / 2) * exp(gamma * C),
// s' holding the prior over sets as a shift of each set size's scores, and
// C counting, over every layer-1 node j and member k of its set, the walks
// from j through layer 2 that end at k. C is a sum over members, so given
// one layer every node of the other is drawn on its own, exactly, from
//   P(S) proportional to b_S * prod over members k of exp(gamma * paths(j, k)),
// b_S = exp(-s'(j, S) / 2). The draw splits that mass in four: the
// single-parent base (the gibbs conditionals' base distribution, no
// coupling), what the walks add to the reached single parents, the base of
// the candidates' sets (cumulative weights prepared once per chain), and
// what the walks add to the sets holding a reached candidate. Each part's
// mass is known exactly, so a draw costs a few scattered reads per reached
// parent and one pass over the sets that hold a reached candidate.
//
// The averaged conditionals use the sums of gibbs_estimate.h: a node's
// share is the single-parent base's part of its mass, and its candidates'
// base masses in the sets are added in the final pass (setMassOf()).
//
// Memory and conventions as in sampler_contract.h.
#ifndef ORVANEL_GIBBS_SETS_H
#define ORVANEL_GIBBS_SETS_H

#include <cstdint>

#include "gibbs.h"
#include "gibbs_estimate.h"
#include "sampler_contract.h"

namespace orvanel {

// The parent sets of one layer as the scores hold them.
struct SetTables {
  int maxParents = 2;  // 2 or 3
  int candidates = 0;  // candidate slots per node
  // candidates x n, column-major: node j's candidates at j * candidates,
  // 1-based ids, best first; 0 past its last.
  const int *candidate = nullptr;
  // Sets of 2 and of 3: choose(candidates, m) x n, each node's sets of its
  // candidates' positions in colex order; a non-finite score is a set of no
  // weight. Null: every set scores 0 (a layer without a table).
  const double *score[2] = {nullptr, nullptr};
  // (maxParents - 1) x n: each node's shift of the scores of its sets of 2
  // and 3 (the prior over set sizes); null: none.
  const double *shift = nullptr;
  // n x maxParents, column-major: the start sets, 1-based ids ascending, 0
  // past a node's last. Null: the layer's startParent as sets of one.
  const int *start = nullptr;
  // Per node its required parent (1-based; 0 for none), or null for none at
  // all. A node with one keeps only the sets that hold it; its other
  // members are its candidates, which are not forbidden, while the layer's
  // forbidden pairs forbid every other single parent of the node.
  const int *required = nullptr;
};

// Sets of m of c candidates: choose(c, m).
Index setCount(int candidates, int m);

struct SetChain;

// As newGibbsChain (gibbs.h), for layers with sets; the single-parent
// conditionals may come `prepared`. Null, with *bad and *badLayer, when a
// single-parent score table holds an unusable entry.
SetChain *newSetChain(const LayerInput &layer1, const SetTables &sets1, const LayerInput &layer2,
                      const SetTables &sets2, LinkRows links1, LinkRows links2, double nObs,
                      double coupling, int threads, Index burnIn, Index firstIteration,
                      const Allocator &memory, BadScore *bad, int *badLayer,
                      ParentConditionals *const *prepared = nullptr);

// As the gibbs chain's (gibbs.h): node j of layer l draws in iteration t from
// counter (t, l, j) under the key.
void setSetKey(SetChain &chain, const std::uint32_t *words);
void setSetThreads(SetChain &chain, int threads);

// Every tallied iteration adds each member of each node's set to the sink,
// and, with sums, the node's full conditional to them.
RunStatus runSets(SetChain &chain, int count, TallySink &sink, const IterationRecord &record,
                  RunControl &control, Index *stoppedAt);
void endSetThreads(SetChain &chain);
void flushSetTallies(SetChain &chain, TallySink &sink);

// C(G1, G2) of the committed state: taken in the layer-1 sweep of the
// iterations t with (t + 1) % thin == 0, walked again otherwise.
void setSetPathThin(SetChain &chain, int thin);
Index setCoupledPaths(SetChain &chain);

// A layer's committed sets: node j's members at members[j * maxParents],
// 1-based ascending, 0 past its last.
struct SetView {
  int n;
  int maxParents;
  const int *members;
};
SetView setLayerState(const SetChain &chain, int layer);
Index setIteration(const SetChain &chain);

// The sums the chain adds to from its next run on (null: none); its
// candidates' sums are made dense in them.
void setSetSums(SetChain &chain, ConditionalSums *sums);

// Adds the terms the chain's draws held back to its sums (ConditionalSums::
// unsettled()), on its threads: before the sums, or anything made from
// them, are read.
void settleSetSums(SetChain &chain);

// A layer's edge probabilities from the sums, as averagedEdgeMass() gives
// them, the candidates' set masses included; the chain's own sums must be
// settled first.
void setEdgeMass(const SetChain &chain, const ConditionalSums &sums, int layer, int threads,
                 EdgeMass *out);

}  // namespace orvanel

#endif  // ORVANEL_GIBBS_SETS_H
