// The Gibbs sampler over the two coupled single-parent networks.
//
// Target: pi(G1, G2) proportional to
//   exp(-1/2 * sum over both layers and nodes of s(j, parent of j) + gamma * C(G1, G2)),
// C being the summed path counts of the layer-1 edges through layer 2. With
// links that are one set of (layer-1, layer-2) pairs, C is the same sum seen
// from layer 2, so given one layer the nodes of the other are independent and
// each node's parent has the full conditional
//   P(k) proportional to exp(-s(j, k) / 2 + gamma * paths(j, k)),  P(none) to exp(-s(j, 0) / 2)
// over every allowed parent k. An iteration draws all of layer 2 given layer 1,
// then all of layer 1 given layer 2, every node exactly from that conditional.
//
// A node's draw costs in proportion to its walks, not to the layer: the
// conditional is the node's fixed score distribution (the base, prepared once
// per chain) reweighted on the few parents its walks reach. The base keeps
// the heaviest options in a short list and, when that is full, the next
// heaviest parents by id in a tier; the tier's mass is drawn by rejection
// among the tier, and the mass of the others by rejection among all nodes,
// each ended after enough misses by an exact scan (of the tier, of the row),
// so that no truncation changes the distribution.
//
// Memory and conventions as in sampler_contract.h: every array from the caller's
// allocator, nothing with a destructor on the stack while a run goes on.
#ifndef ORVANEL_GIBBS_H
#define ORVANEL_GIBBS_H

#include <cstdint>

#include "sampler_contract.h"
#include "counter_uniforms.h"

namespace orvanel {

// How the conditionals are prepared and drawn from.
struct ConditionalTuning {
  // Most parents a node's list holds.
  int capacity;
  // Most parents of the tier after a full list: they are held by id only,
  // and proposals among them miss far less often than among all nodes.
  int tierCapacity;
  // The list stops growing once a base draw expects at most this many
  // proposals among the unlisted parents.
  double proposalsPerDraw;
  // Proposals among unlisted parents before the exact scan: this many times
  // the expected number, plus one.
  double trialsPerExpected;
  // The envelope draw of reached parents is used while their envelopes weigh
  // at most this share of the rest of the node's mass.
  double envelopeShare;
};

// The chain's tuning for a layer of n nodes: the lists and tiers take about
// 4% of the memory of the layer's score table, and a scan follows proposals
// with probability below n^-1.5.
ConditionalTuning defaultTuning(int n);

// ---- one layer's full conditionals ----

struct ParentConditionals;

// A bad table entry met while preparing: a parent score of -Inf or NaN.
struct BadScore {
  int child;   // 0-based; -1 when every entry is usable
  int parent;
  double value;
};

// Prepares the base distributions of every node of `layer` in one read of its
// score table, on `threads` threads (the result is the same for any number).
// The conditionals read the table in place: it must outlive them.
// *bad receives the first unusable entry in child order; the conditionals are
// then not usable.
ParentConditionals *newParentConditionals(const LayerInput &layer, double coupling,
                                          int threads, const ConditionalTuning &tuning,
                                          const Allocator &memory, BadScore *bad);

// A node's drawn state: parent 1-based (0 for none) and its score.
struct ParentDraw {
  int parent;
  double score;
};

// Draws node j's parent from its full conditional, given the distinct own-layer
// nodes its walks reach (0-based, node j itself excluded) and their path
// counts. `work` grows by the table entries read. The conditionals keep
// scratch for the draw, so one draw at a time.
ParentDraw drawParent(ParentConditionals &c, int j, const int *reached, const int *paths,
                      int count, UniformStream &uniforms, Index *work);
ParentDraw drawParent(ParentConditionals &c, int j, const int *reached, const int *paths,
                      int count, CounterUniforms &uniforms, Index *work);

// What the base of node j looks like, for tests and benchmarks.
struct BaseShape {
  int listed;         // parents in the list
  int tiered;         // parents in the tier after it
  int maxTrials;      // -1: every allowed parent listed; 0: the rest drawn by a scan
  double restShare;   // share of the base mass outside the list
  double proposalsPerDraw;  // expected proposals among unlisted parents per base draw
                            // (the tier's and the rest's)
};
BaseShape baseShape(const ParentConditionals &c, int j);

// Bytes the conditionals of a layer of n nodes take beyond its table, once
// prepared (the preparation's scratch per thread comes on top).
Index conditionalsBytes(int n, const ConditionalTuning &tuning);

// A chain's conditionals of one layer (0 or 1): those of `prepared` when
// given (chains of one set of tables share one preparation), else prepared
// now. Null, with *bad set, when the layer's table holds an unusable entry.
ParentConditionals *chainConditionals(const LayerInput &layer, int l, double coupling,
                                      int threads, const Allocator &memory,
                                      ParentConditionals *const *prepared, BadScore *bad);

// ---- the chain ----

struct GibbsChain;

// As newRedChain (red_chain.h), for links that are one set of pairs (links2 the
// transpose of links1) and coupling >= 0. The conditionals are prepared, and
// runs sweep, on `threads` threads (the results are the same for any
// number). Null, with *bad set, when a score table holds an unusable entry;
// *badLayer receives its layer. The chain draws under the all-zero key until
// setGibbsKey() gives it its own. With `prepared`, both layers' conditionals
// as newParentConditionals() made them for the same tables and forbidden
// pairs, at any coupling, the chain only reads them (they must outlive it):
// chains of one set of tables share one preparation, whatever their coupling.
GibbsChain *newGibbsChain(const LayerInput &layer1, const LayerInput &layer2, LinkRows links1,
                          LinkRows links2, double nObs, double coupling, int threads,
                          Index burnIn, Index firstIteration, const Allocator &memory,
                          BadScore *bad, int *badLayer,
                          ParentConditionals *const *prepared = nullptr);

// The key of the chain's counter-based draws (CounterUniforms), four 32-bit
// words: node j of layer l draws in iteration t from counter (t, l, j).
void setGibbsKey(GibbsChain &chain, const std::uint32_t *words);

// Threads for the next runs: at most those the chain was made with. Results
// do not depend on it.
void setGibbsThreads(GibbsChain &chain, int threads);

// As runRedChain, on the chain's own generator: every layer commits; moves
// count the nodes whose parent changed. The first run on more than one
// thread starts the chain's team, which every later run uses (its threads
// parked in between) until endGibbsThreads().
RunStatus runGibbs(GibbsChain &chain, int count, TallySink &sink, const IterationRecord &record,
                   RunControl &control, Index *stoppedAt);

// Joins the chain's threads, if it has any. Call it before the chain's
// memory goes; a later run starts them again.
void endGibbsThreads(GibbsChain &chain);

// C(G1, G2) of the chain's committed state (coupledPaths() in walks.h), on
// the chain's team when it has one. Between runs, or from
// RunControl::iterationDone().
Index gibbsCoupledPaths(GibbsChain &chain);

// Iterations t with (t + 1) % thin == 0 (none for 0) have their path count
// taken by the threads that sweep layer 1, where the walks are at hand:
// gibbsCoupledPaths() then returns it from RunControl::iterationDone().
void setGibbsPathThin(GibbsChain &chain, int thin);

void flushGibbsTallies(GibbsChain &chain, TallySink &sink);
LayerView gibbsLayerState(const GibbsChain &chain, int layer);
Index gibbsIteration(const GibbsChain &chain);

// The averaged conditionals (gibbs_estimate.h): from the next run on, every
// tallied iteration adds its full conditionals to `sums`, which must outlive
// the chain's runs; null stops it.
class ConditionalSums;
void setGibbsSums(GibbsChain &chain, ConditionalSums *sums);
// A layer's conditionals, for the final pass over the sums.
const ParentConditionals &gibbsConditionals(const GibbsChain &chain, int layer);

}  // namespace orvanel

#endif  // ORVANEL_GIBBS_H
