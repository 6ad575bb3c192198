// The sampler core: one Markov chain over two coupled single-parent networks.
#include "chain.h"

#include "walks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace orvanel {

bool ForbiddenParents::forbids(int child, int parent) const {
  if (offset == nullptr) return false;
  const int *first = ids + offset[child];
  const int *last = ids + offset[child + 1];
  return first != last && std::binary_search(first, last, parent);
}

namespace {

// Walk end points collected per node of the layer before a node's draw
// switches to per-id path counts and a scan of the layer.
constexpr Index kWalkEndsPerNode = 16;

// Work units (walk steps and node steps) between two looks for a stop
// request: some tens of milliseconds of sweeping.
constexpr Index kStopCheckInterval = Index(1) << 24;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

// Committed state, proposals and per-node scratch of one layer. The score of
// each node's current state and its exp term are kept beside the state: a
// commit makes the proposal current, and the proposal's score and term are
// exactly what the table and the term of the new state give.
struct Layer {
  int id;              // 1 or 2
  int n;
  int *parent;         // 1-based, meaningful while hasParent[j] == 1
  int *hasParent;      // 0 or 1
  double *curScore;
  double *curTerm;
  int *propParent;     // 0 when the proposal has no parent
  int *propHasParent;
  double *propScore;
  double *propTerm;
  const double *noParentScore;
  const double *parentScore;  // column-major: (child j, parent k) at k * n + j
  ForbiddenParents forbidden;
  int *moved;                 // nodes whose proposal differs from their state
  int nMoved;
  Index *runStart;            // iteration from which each node holds its parent
  int *walkEnds;              // end points of two nodes' walks, walkCapacity each
  int *sortedEnds;            // the same sorted, for two nodes with few walks
  int *rankKeys;              // sort keys of one node's walk end points
  Index walkCapacity;         // walks per node up to which end points are collected
  Index *weight;              // path counts of a node with more walks; zero between nodes
};

struct ChainState {
  Layer layer1;
  Layer layer2;
  LinkRows links1;  // row i: layer-2 ids linked to layer-1 node i
  LinkRows links2;  // row j: layer-1 ids linked to layer-2 node j
  double nObs;
  double logNObs;
  Index burnIn;
  Index iteration;  // iterations completed
  double expCur;
  double expProp;
  Index workSinceCheck;
};

namespace {

// ---- set-up ----

double parentScoreOf(const Layer &layer, int child, int parentId) {
  if (layer.forbidden.forbids(child, parentId - 1)) return kInfinity;
  return layer.parentScore[static_cast<Index>(parentId - 1) * layer.n + child];
}

// The score table is read at one scattered entry per node and parent, almost
// always a cache miss in a large layer: ask for it while other work goes on.
void prefetchParentScore(const Layer &layer, int child, int parentId) {
  __builtin_prefetch(layer.parentScore + static_cast<Index>(parentId - 1) * layer.n + child);
}

// The term a node adds to the exp sums: for a score of the BIC form of a
// regression with k parents, its residual sum of squares over nObs.
double expTerm(const ChainState &chain, double score, int hasParent) {
  return std::exp((score - chain.logNObs * (hasParent + 1)) / chain.nObs);
}

Layer makeLayer(int id, const LayerInput &in, const Allocator &memory) {
  const int n = in.n;
  Layer layer;
  layer.id = id;
  layer.n = n;
  layer.parent = memory.array<int>(n);
  layer.hasParent = memory.array<int>(n);
  layer.curScore = memory.array<double>(n);
  layer.curTerm = memory.array<double>(n);
  layer.propParent = memory.array<int>(n);
  layer.propHasParent = memory.array<int>(n);
  layer.propScore = memory.array<double>(n);
  layer.propTerm = memory.array<double>(n);
  layer.noParentScore = in.noParent;
  layer.parentScore = in.parent;
  layer.forbidden = in.forbidden;
  layer.moved = memory.array<int>(n);
  layer.nMoved = 0;
  layer.runStart = memory.array<Index>(n);
  layer.walkCapacity = kWalkEndsPerNode * static_cast<Index>(n);
  layer.walkEnds = memory.array<int>(2 * layer.walkCapacity);
  layer.sortedEnds = memory.array<int>(2 * kRankSortLimit);
  layer.rankKeys = memory.array<int>(kRankSortLimit);
  layer.weight = memory.array<Index>(n);
  for (int j = 0; j < n; ++j) {
    const bool has = in.startHasParent == nullptr || in.startHasParent[j] == 1;
    layer.hasParent[j] = has ? 1 : 0;
    layer.parent[j] = has ? in.startParent[j] : 0;
    layer.runStart[j] = 0;
    layer.weight[j] = 0;
  }
  return layer;
}

void scoreStartState(const ChainState &chain, Layer &layer) {
  for (int j = 0; j < layer.n; ++j) {
    const int has = layer.hasParent[j];
    layer.curScore[j] = has ? parentScoreOf(layer, j, layer.parent[j]) : layer.noParentScore[j];
    layer.curTerm[j] = expTerm(chain, layer.curScore[j], has);
  }
}

// ---- the walks ----

PartnerState partnerState(const Layer &layer) { return {layer.parent, layer.hasParent}; }

// The walks of one node, gathered before its draw: the end points, self
// excluded, in increasing order, so that the roulette's pick is one look-up;
// or none for a node with too many walks to collect, whose draw then counts
// paths per id instead.
struct NodeWalks {
  int node;
  const int *ends;
  Index total;
};

NodeWalks gatherWalks(ChainState &chain, const Layer &own, int j, int slot,
                      const LinkRows &ownLinks, const Layer &partner,
                      const LinkRows &partnerLinks) {
  int *ends = own.walkEnds + slot * own.walkCapacity;
  Index walks = 0;
  Index total = 0;
  forEachBackRow(j, ownLinks, partnerState(partner), partnerLinks, [&](Index first, Index last) {
    walks += last - first;
    if (walks > own.walkCapacity) return;  // too many to collect: counted per id instead
    for (Index f = first; f < last; ++f) {
      const int k = partnerLinks.ids[f];
      if (k != j) ends[total++] = k;
    }
  });
  chain.workSinceCheck += walks;
  if (walks > own.walkCapacity) return {j, nullptr, 0};
  if (total > kRankSortLimit || own.n > kRankSortMaxNodes) {
    std::sort(ends, ends + total);
    return {j, ends, total};
  }
  int *sorted = own.sortedEnds + slot * kRankSortLimit;
  sortByRank(ends, static_cast<int>(total), own.rankKeys, sorted);
  return {j, sorted, total};
}

// ---- the candidate ----

// Draws u on (0, T) for T walks (self excluded) and returns the index
// floor(u) of the walk the roulette stops at, or -1 for none. The roulette
// runs over whole-number weights in increasing id order and the running value
// only ever loses whole numbers, so it stops at the first id whose cumulative
// weight exceeds floor(u): the floor(u)-th smallest walk end point, counted
// with multiplicity. u < T always, but for rounding at the top of the range,
// where the scan would pass every id.
Index drawWalkIndex(UniformStream &uniforms, Index total) {
  const double u = uniforms.uniform(0.0, static_cast<double>(total));
  if (total == 0 || !(u < static_cast<double>(total))) return -1;
  return static_cast<Index>(u);
}

// A node whose walks lead to no other node (T = 0) draws one of the layer's
// other nodes uniformly, so that no state of the partner layer, the empty one
// included, can keep a layer from growing edges. With no other node there is
// no candidate and no draw.
int uniformOtherNode(UniformStream &uniforms, int j, int n) {
  if (n < 2) return 0;
  const double w = uniforms.uniform(0.0, static_cast<double>(n - 1));
  Index c = static_cast<Index>(w);
  if (c >= n - 1) c = n - 2;  // rounding at the top of the range
  return static_cast<int>(c < j ? c + 1 : c + 2);
}

// Many walks (more than a few per node of the layer): path counts per id and a
// scan of the whole layer, which then costs little beside the walks.
int candidateFromPathCounts(UniformStream &uniforms, Layer &own, int j,
                            const LinkRows &ownLinks, const Layer &partner,
                            const LinkRows &partnerLinks) {
  Index *weight = own.weight;
  Index total = 0;
  forEachBackRow(j, ownLinks, partnerState(partner), partnerLinks, [&](Index first, Index last) {
    for (Index f = first; f < last; ++f) ++weight[partnerLinks.ids[f]];
    total += last - first;
  });
  total -= weight[j];
  weight[j] = 0;
  const Index pick = drawWalkIndex(uniforms, total);
  int candidate = 0;
  if (pick >= 0) {
    Index cumulative = 0;
    for (int k = 0; k < own.n && candidate == 0; ++k) {
      cumulative += weight[k];
      if (pick < cumulative) candidate = k + 1;
    }
  }
  std::fill(weight, weight + own.n, Index(0));
  if (total == 0) candidate = uniformOtherNode(uniforms, j, own.n);
  return candidate;
}

// The node's candidate parent (1-based); 0 when it has none. The draw on
// (0, T) is made in every case; on (0, 0) it consumes no uniform.
int drawCandidate(UniformStream &uniforms, Layer &own, const NodeWalks &walks,
                  const LinkRows &ownLinks, const Layer &partner, const LinkRows &partnerLinks) {
  if (walks.ends == nullptr)
    return candidateFromPathCounts(uniforms, own, walks.node, ownLinks, partner, partnerLinks);
  const Index pick = drawWalkIndex(uniforms, walks.total);
  if (walks.total == 0) return uniformOtherNode(uniforms, walks.node, own.n);
  if (pick < 0) return 0;
  return walks.ends[pick] + 1;
}

// ---- the decisions ----

// Probability that a move worse by `diff` (> 0) is refused.
double refusalProbability(double diff) {
  if (diff >= 30.0) return 1.0;
  const double e = std::exp(diff);
  return e / (e + 1.0);
}

struct LayerSums {
  double cur;
  double prop;
};

// Node j's choice between no parent and its candidate, the local test, and
// its share of the layer's sums.
void decideNode(ChainState &chain, UniformStream &uniforms, Layer &own, int j, int candidate,
                LayerSums &sums) {
  const int hadParent = own.hasParent[j];
  const double current = own.curScore[j];

  // Option 0, no parent; option 1, the candidate, offered only when there is
  // one. A tie or a NaN keeps option 0.
  double score = own.noParentScore[j];
  double diff = score - current;
  int propHas = 0;
  int propParent = 0;
  if (candidate != 0) {
    const double withParent = parentScoreOf(own, j, candidate);
    const double diffWithParent = withParent - current;
    if (diffWithParent < diff) {
      score = withParent;
      diff = diffWithParent;
      propHas = 1;
      propParent = candidate;
    }
  }
  bool reverted = false;
  if (diff > 0.0 && uniforms.uniform(0.0, 1.0) < refusalProbability(diff)) {
    reverted = true;
    propHas = hadParent;
    propParent = hadParent == 1 ? own.parent[j] : 0;
    score = current;
  }
  own.propHasParent[j] = propHas;
  own.propParent[j] = propParent;
  own.propScore[j] = score;
  own.propTerm[j] = reverted ? own.curTerm[j] : expTerm(chain, score, propHas);
  if (propHas != hadParent || (propHas == 1 && propParent != own.parent[j]))
    own.moved[own.nMoved++] = j;

  sums.prop += score;
  sums.cur += current;
  chain.expCur += own.curTerm[j];
  chain.expProp += own.propTerm[j];
}

// The runs of unchanged parents: node j has held its state since
// runStart[j]; the tallied part of that run goes to the sink.
void flushRun(const ChainState &chain, Layer &layer, int j, TallySink &sink) {
  const Index from = std::max(layer.runStart[j], chain.burnIn);
  if (layer.hasParent[j] == 1 && chain.iteration > from)
    sink.add(layer.id, j, layer.parent[j] - 1, chain.iteration - from);
  layer.runStart[j] = chain.iteration;
}

// The proposals become the committed state; the old state's storage takes the
// next sweep's proposals. Runs end for the nodes that move, in the iteration
// being swept: its tally already sees the new state.
int commitProposals(const ChainState &chain, Layer &own, TallySink &sink) {
  for (int m = 0; m < own.nMoved; ++m) flushRun(chain, own, own.moved[m], sink);
  std::swap(own.parent, own.propParent);
  std::swap(own.hasParent, own.propHasParent);
  std::swap(own.curScore, own.propScore);
  std::swap(own.curTerm, own.propTerm);
  return own.nMoved;
}

bool stopRequested(ChainState &chain, RunControl &control) {
  if (chain.workSinceCheck < kStopCheckInterval) return false;
  chain.workSinceCheck = 0;
  return control.stopRequested();
}

struct SweepResult {
  bool stopped;
  bool committed;
  int moves;
  double score;
  double exp;
};

// Node steps are pipelined by one: the walks of node j + 1 are gathered (no
// draw) while node j's candidate score is on its way from memory, so the order
// of draws is unchanged.
SweepResult sweepLayer(ChainState &chain, UniformStream &uniforms, TallySink &sink,
                       RunControl &control, Layer &own, const LinkRows &ownLinks,
                       const Layer &partner, const LinkRows &partnerLinks) {
  LayerSums sums{0.0, 0.0};
  own.nMoved = 0;
  NodeWalks walks{};
  if (own.n > 0) walks = gatherWalks(chain, own, 0, 0, ownLinks, partner, partnerLinks);
  for (int j = 0; j < own.n; ++j) {
    const int candidate = drawCandidate(uniforms, own, walks, ownLinks, partner, partnerLinks);
    if (candidate != 0) prefetchParentScore(own, j, candidate);
    if (j + 1 < own.n)
      walks = gatherWalks(chain, own, j + 1, (j + 1) & 1, ownLinks, partner, partnerLinks);
    decideNode(chain, uniforms, own, j, candidate, sums);
    ++chain.workSinceCheck;
    if (stopRequested(chain, control)) return {true, false, 0, 0.0, 0.0};
  }
  const double diff = sums.prop - sums.cur;
  if (diff > 0.0 && uniforms.uniform(0.0, 1.0) < refusalProbability(diff))
    return {false, false, 0, sums.cur, chain.expCur};
  const int moves = commitProposals(chain, own, sink);
  return {false, true, moves, sums.prop, chain.expProp};
}

void record(double *slot, Index i, double value) {
  if (slot != nullptr) slot[i] = value;
}

void record(int *slot, Index i, int value) {
  if (slot != nullptr) slot[i] = value;
}

}  // namespace

ChainState *newChain(const LayerInput &layer1, const LayerInput &layer2, LinkRows links1,
                     LinkRows links2, double nObs, Index burnIn, Index firstIteration,
                     const Allocator &memory) {
  ChainState *chain = new (memory.allocate(memory.context, sizeof(ChainState))) ChainState();
  chain->layer1 = makeLayer(1, layer1, memory);
  chain->layer2 = makeLayer(2, layer2, memory);
  chain->links1 = links1;
  chain->links2 = links2;
  chain->nObs = nObs;
  chain->logNObs = std::log(nObs);
  chain->burnIn = burnIn;
  chain->iteration = firstIteration;
  for (Layer *layer : {&chain->layer1, &chain->layer2})
    std::fill(layer->runStart, layer->runStart + layer->n, firstIteration);
  chain->expCur = 0.0;
  chain->expProp = 0.0;
  chain->workSinceCheck = 0;
  scoreStartState(*chain, chain->layer1);
  scoreStartState(*chain, chain->layer2);
  return chain;
}

RunStatus runChain(ChainState &chain, int count, UniformStream &uniforms, TallySink &sink,
                   const IterationRecord &out, RunControl &control, Index *stoppedAt) {
  for (int i = 0; i < count; ++i) {
    chain.expCur = 0.0;
    chain.expProp = 0.0;
    const SweepResult r2 = sweepLayer(chain, uniforms, sink, control, chain.layer2,
                                      chain.links2, chain.layer1, chain.links1);
    if (r2.stopped) {
      *stoppedAt = chain.iteration;
      return RunStatus::stopped;
    }
    const SweepResult r1 = sweepLayer(chain, uniforms, sink, control, chain.layer1,
                                      chain.links1, chain.layer2, chain.links2);
    if (r1.stopped) {
      *stoppedAt = chain.iteration;
      return RunStatus::stopped;
    }
    record(out.score2, i, r2.score);
    record(out.exp2, i, r2.exp);
    record(out.score1, i, r1.score);
    record(out.exp1, i, r1.exp);
    record(out.committed2, i, r2.committed ? 1 : 0);
    record(out.committed1, i, r1.committed ? 1 : 0);
    record(out.moves2, i, r2.moves);
    record(out.moves1, i, r1.moves);
    control.iterationDone(chain.iteration);
    ++chain.iteration;
    ++chain.workSinceCheck;
    if (stopRequested(chain, control)) {
      *stoppedAt = chain.iteration - 1;
      return RunStatus::stopped;
    }
  }
  return RunStatus::completed;
}

void flushTallies(ChainState &chain, TallySink &sink) {
  for (Layer *layer : {&chain.layer1, &chain.layer2})
    for (int j = 0; j < layer->n; ++j) flushRun(chain, *layer, j, sink);
}

LayerView layerState(const ChainState &chain, int layer) {
  const Layer &l = layer == 1 ? chain.layer1 : chain.layer2;
  return {l.n, l.parent, l.hasParent};
}

Index currentIteration(const ChainState &chain) { return chain.iteration; }

}  // namespace orvanel
