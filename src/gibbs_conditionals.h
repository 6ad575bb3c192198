// The per-node conditionals of the gibbs sampler: each node's base
// distribution over its options, its list of the heaviest and the tier after
// it, and the reads of the score table they are made from. Internal to the
// sampler (gibbs.h declares what the rest of the package uses).
#ifndef ORVANEL_GIBBS_CONDITIONALS_H
#define ORVANEL_GIBBS_CONDITIONALS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "gibbs.h"

namespace orvanel {

struct WalkMass;

// The base distribution of one node: every option k weighted by
// b_k = exp(-s_k / 2 - logMax), so that the heaviest weighs 1. The list holds
// the no-parent option and then the `listed` heaviest parents in id order
// (for look-ups by id); the unlisted parents are those ranked, by score and
// then id, after the last listed one.
struct alignas(64) NodeBase {
  double logMax;     // largest -s / 2 over the node's options
  double total;      // summed weight of every option
  double listMass;   // summed weight of the listed options
  double bound;      // weight of the heaviest unlisted parent: bounds every unlisted weight
  double lastScore;  // score of the last listed parent; -Inf when none is listed
  int lastId;        // its id; -1 when none is listed
  int listed;        // parents listed
  int maxTrials;     // proposals among the rest (the unlisted parents after the
                     // tier) before a scan; 0: scan at once; -1: the rest has no weight
  int lookAhead;     // proposals among the rest whose entries are asked for ahead
};
static_assert(sizeof(NodeBase) == 64, "a node's base fills one cache line");

// The unlisted parents of a node whose list is full, in two parts: a tier of
// the next heaviest, held by id, and the rest after them. Uniform proposals
// among all nodes miss mostly when a few unlisted parents weigh far more than
// the many others; the tier takes those few, so proposals among it miss
// little and the rest has a much lower bound.
struct NodeTier {
  double mass;       // summed weight of the tier
  double restBound;  // weight of the heaviest parent after the tier: bounds the rest
  double lastScore;  // score of the last parent in the tier; the list's last when empty
  int lastId;        // its id
  int count;         // parents in the tier
  int maxTrials;     // proposals among the tier before a scan of it
  int lookAhead;     // proposals among the tier whose entries are asked for ahead
};

// What one thread tells a node's walks apart by: per parent, the number of
// the last weighing that marked it (as listed or forbidden for the node
// weighed, or as reached by one of its walks).
struct WalkMarks {
  std::uint32_t *last;
  int size;  // parents of the layer weighed
  std::uint32_t weighing;
};

struct ParentConditionals {
  int n;
  const double *noParent;
  const double *parent;  // column-major: (child j, parent k) at k * n + j
  ForbiddenParents forbidden;
  PreferredParents preferred;
  double coupling;
  double envelopeShare;
  NodeBase *node;
  NodeTier *tier;
  // Each node's tier and list, packed in node order: node j's tier at
  // tierAt[j], its list (the no-parent option, then the listed parents) at
  // listAt[j]. Most nodes list a few parents, and the sweeps go in node order.
  const Index *tierAt;
  const Index *listAt;
  int *tierId;           // per node, heaviest first
  double *listCum;       // cumulative weight of the list, per node
  double *listScore;
  int *listId;           // -1 for no parent, then increasing
  double *growth;        // exp(coupling * m) * (exp(coupling) - 1) for m < kGrowthTable
  // Scratch of one draw.
  double *scanCum;
  std::uint16_t *listMark;  // per parent: its position in the long list looked up, else 0
  WalkMarks marks;       // of the sweep's thread
  std::uint64_t *seen;   // per parent: pass << 32 | walks ending there in that pass
  std::uint32_t pass;
  double logGrowth;      // log(exp(coupling) - 1)
  WalkMass *walks;       // kept walks of drawParent()
  int *walkEnds;         // and its walks' parents
  int *keptAt;           // and the places of its kept walks
  int *reached;          // a node's distinct reached parents, for its averaged conditional
};

namespace gibbs_internal {

// Work units between two looks for a stop request (kStopCheckInterval) are
// about a walk step or an entry of a scanned row each; a scattered read of
// the table and a node's own step cost about kScatteredWork units.
constexpr Index kScatteredWork = 16;

// Walks of a node kept for its draw; a node with more walks has them walked
// again whenever needed.
constexpr int kKeptWalks = 64;

// Most listed and forbidden parents of a node that are marked before its
// walks are collected (see keepFewWalks): every list of defaultTuning(), and
// forbidden parents up to the same number again.
constexpr int kMarkedParents = 512;

// Rounds of the envelope draw of reached parents before the exact draw.
constexpr int kEnvelopeRounds = 4;

// Couplings times path counts up to which masses need no rescaling.
constexpr double kUnscaledGrowth = 600.0;

// Proposals among the unlisted parents whose table entries are asked for
// ahead of the proposal being tested: about half the proposals a draw
// expects, at most this many. Entries asked for and never tested only crowd
// the memory system.
constexpr int kProposalLookAhead = 8;

// Walk counts below this have the growth of their mass in a table.
constexpr int kGrowthTable = 64;

// ---- reading the table ----

// A layer without a table (parent null: the prior's, whose scores are all
// 0) scores every allowed parent 0 plus its preference, so that a node's
// base is uniform over its allowed parents, against the no-parent weight
// exp(-noParent[j] / 2); forbidden pairs stay excluded.
inline double scoreOf(const ParentConditionals &c, int j, int k) {
  if (c.parent == nullptr)
    return c.forbidden.forbids(j, k) ? kInfinity : c.preferred.shiftOf(j, k);
  return tableScore(c.parent, c.n, c.forbidden, c.preferred, j, k);
}

inline void prefetchScore(const ParentConditionals &c, int j, int k) {
  if (c.parent != nullptr) prefetchTableScore(c.parent, c.n, j, k);
}

// A parent with a finite score; NaN never reaches the sampler (see buildNodeConditional).
inline bool allowed(double score) { return score < kInfinity; }

// Whether k is among the rest: ranked after the tier's last parent.
inline bool inRest(const NodeTier &t, double score, int k) {
  return allowed(score) && (score > t.lastScore || (score == t.lastScore && k > t.lastId));
}

inline double weightOf(const NodeBase &b, double score) {
  return std::exp(-0.5 * score - b.logMax);
}

// exp(coupling * m) * (exp(coupling) - 1), the growth of the m-th walk to a
// parent (from 0), in units of exp(scale).
inline double growthOf(const ParentConditionals &c, int m, double scale) {
  if (scale == 0.0 && m < kGrowthTable) return c.growth[m];
  return std::exp(c.coupling * m + c.logGrowth - scale);
}

// ---- preparing the base distributions ----

inline WalkMarks newWalkMarks(int n, const Allocator &memory) {
  WalkMarks m{memory.array<std::uint32_t>(n), n, 0};
  std::fill(m.last, m.last + n, std::uint32_t(0));
  return m;
}

// The scratch a draw writes (the scan's sums, list and walk marks), of its
// own for each thread that draws from c.
inline void attachDrawScratch(ParentConditionals &c, const Allocator &memory) {
  const int n = c.n;
  c.scanCum = memory.array<double>(n);
  c.listMark = memory.array<std::uint16_t>(n);
  std::fill(c.listMark, c.listMark + n, std::uint16_t(0));
  c.marks = newWalkMarks(n, memory);
  c.seen = memory.array<std::uint64_t>(n);
  std::fill(c.seen, c.seen + n, std::uint64_t(0));
  c.reached = memory.array<int>(n);
  c.pass = 0;
}

// Gives c the coupling of the chain that draws from it, with a growth table
// of its own from `memory`. Nothing else in the conditionals depends on the
// coupling: chains at different couplings share one preparation, each
// thread's copy carrying its chain's coupling.
void setCoupling(ParentConditionals &c, double coupling, const Allocator &memory);

// Advances a counter whose value in an entry marks it as current. When the
// counter wraps, every entry is cleared so that no old mark looks current.
template <typename Mark>
std::uint32_t nextGeneration(std::uint32_t &generation, Mark *marks, int n) {
  if (++generation == 0) {
    std::fill(marks, marks + n, Mark(0));
    generation = 1;
  }
  return generation;
}

// Starts weighing a node: no parent looks reached by it.
inline std::uint32_t newWeighing(WalkMarks &m) {
  return nextGeneration(m.weighing, m.last, m.size);
}

}  // namespace gibbs_internal
}  // namespace orvanel

#endif  // ORVANEL_GIBBS_CONDITIONALS_H
