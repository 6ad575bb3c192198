// The Gibbs sampler's chain: both layers swept in turn, a layer's nodes drawn
// on every thread from their exact full conditionals.
#include "gibbs.h"
#include "chain_team.h"
#include "gibbs_conditionals.h"
#include "gibbs_draw.h"
#include "gibbs_estimate.h"
#include "threads.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <new>

namespace orvanel {

using namespace gibbs_internal;

namespace {

// A node's base and list are asked for from memory this many nodes before its
// draw; its walks are weighed (and the table entries an exact draw needs asked
// for) kReachAhead nodes before it. What the walks read is asked for in steps
// before that, each step reading what the one before brought: the linked
// partner nodes' parents, the offsets of those parents' link rows, the rows.
constexpr int kBaseAhead = 8;
constexpr int kPartnerAhead = 12;
constexpr int kOffsetAhead = 9;
constexpr int kRowAhead = 6;
constexpr int kReachAhead = 3;

}  // namespace

// ---- the chain ----

struct GibbsLayer {
  int id;  // 1 or 2
  int n;
  int *parent;  // 1-based, meaningful while hasParent[j] == 1
  int *hasParent;
  double *curScore;
  double *curTerm;
  int *propParent;
  int *propHasParent;
  double *propScore;
  double *propTerm;
  Index *runStart;  // iteration from which each node holds its parent
  int *moved;
  int nMoved;
  ParentConditionals *conditionals;
};

// The scratch one thread of a sweep draws with: its own view of each layer's
// conditionals (the prepared arrays shared, the scratch of a draw its own),
// the nodes it has weighed ahead of their draws, and the nodes' streams.
struct alignas(64) SweepScratch {
  ParentConditionals conditionals[2];
  Reach reach[kReachAhead + 1];  // of the nodes from the one drawn on, by node % size
  CounterUniforms uniforms;
  Index work;  // since the sweep last collected it
};

struct GibbsChain {
  GibbsLayer layer1;
  GibbsLayer layer2;
  LinkRows links1;
  LinkRows links2;
  double nObs;
  double logNObs;
  double coupling;
  Index burnIn;
  Index iteration;
  double expSum;
  Index workSinceCheck;
  int threads;           // asked for
  int workerCount;       // threads a sweep may use, each with its SweepScratch
  SweepScratch *workers;
  // Made by the first run that uses more than one thread, parked between
  // runs, ended by endGibbsThreads().
  ThreadTeam *team;
  // Per block of kSumBlock nodes of the layer being swept, written by the
  // thread that drew the block: its summed scores and terms, in node order,
  // and its moved nodes. The layer's sums add them in block order, the same
  // for any number of threads.
  double *blockScore;
  double *blockTerm;
  int *blockMoved;
  // The path count of the iterations t with (t + 1) % pathThin == 0 (none
  // when 0), taken per block by the threads that sweep layer 1: paths of
  // iteration pathsAt (-1: none yet).
  int pathThin;
  Index *blockPaths;
  Index paths;
  Index pathsAt;
  ConditionalSums *sums;  // null: no averaged conditionals
  int *partStart;  // the parts of the stretch being swept (guidedParts())
};

namespace {

double expTerm(const GibbsChain &chain, double score, int hasParent) {
  return std::exp((score - chain.logNObs * (hasParent + 1)) / chain.nObs);
}

GibbsLayer makeLayer(int id, const LayerInput &in, const Allocator &memory) {
  const int n = in.n;
  GibbsLayer layer{};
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
  layer.runStart = memory.array<Index>(n);
  layer.moved = memory.array<int>(n);
  for (int j = 0; j < n; ++j) {
    const bool has = in.startHasParent == nullptr || in.startHasParent[j] == 1;
    layer.hasParent[j] = has ? 1 : 0;
    layer.parent[j] = has ? in.startParent[j] : 0;
  }
  return layer;
}

void scoreStartState(const GibbsChain &chain, GibbsLayer &layer) {
  const ParentConditionals &c = *layer.conditionals;
  for (int j = 0; j < layer.n; ++j) {
    const int has = layer.hasParent[j];
    layer.curScore[j] = has ? scoreOf(c, j, layer.parent[j] - 1) : c.noParent[j];
    layer.curTerm[j] = expTerm(chain, layer.curScore[j], has);
  }
}

void prefetchBase(const ParentConditionals &c, int j) {
  const Index at = c.listAt[j];
  __builtin_prefetch(&c.node[j]);
  __builtin_prefetch(&c.tier[j]);
  __builtin_prefetch(c.listId + at);
  __builtin_prefetch(c.listCum + at);
  __builtin_prefetch(c.listScore + at);
}

// The walks of node j through the partner layer's state, the node itself
// left out, in walk order.
struct WalkEnds {
  int j;
  const LinkRows *own;
  PartnerState partner;
  const LinkRows *back;
  Index *steps;  // walk steps taken

  template <typename Visit>
  void operator()(Visit visit) const {
    visitWalks(*this, visit);
  }

  // The walks as rows of ids: every id of a row other than self() ends one.
  // The step count goes through a local: visit() writes through pointers,
  // which would otherwise have it read and written at every row.
  template <typename VisitRow>
  void rows(VisitRow visit) const {
    const int *ids = back->ids;
    Index taken = 0;
    forEachBackRow(j, *own, partner, *back, [&](Index first, Index last) {
      taken += last - first;
      visit(ids + first, last - first);
    });
    *steps += taken;
  }
  int self() const { return j; }
};

// One step of asking for what node j's walks read (see kPartnerAhead).
void prefetchWalkStep(int step, int j, const LinkRows &own, const GibbsLayer &partner,
                      const LinkRows &back) {
  for (Index e = own.offset[j]; e < own.offset[j + 1]; ++e) {
    const int a = own.ids[e];
    if (step == 0) {
      __builtin_prefetch(partner.parent + a);
      __builtin_prefetch(partner.hasParent + a);
      continue;
    }
    if (partner.hasParent[a] != 1) continue;
    const int p = partner.parent[a] - 1;
    if (step == 1) {
      __builtin_prefetch(back.offset + p);
    } else {
      __builtin_prefetch(back.ids + back.offset[p]);
      __builtin_prefetch(back.ids + back.offset[p + 1] - 1);
    }
  }
}


// ---- the sweep ----

// What a sweep's weighing reads: the partner's state committed before the
// sweep, which no draw of it changes, and the prepared part of the layer's
// conditionals.
struct WeighInputs {
  ParentConditionals *c;
  const LinkRows *own;
  PartnerState partner;
  const LinkRows *back;
};

WalkEnds endsOf(const WeighInputs &in, int j, Index *steps) {
  return {j, in.own, in.partner, in.back, steps};
}

// A thread's view of a layer's conditionals: the shared, prepared arrays
// and scratch of its own for the draws. Its walks are kept in the thread's
// Reach scratch, not in the conditionals' (which drawParent() uses).
ParentConditionals threadConditionals(const ParentConditionals &shared, double coupling,
                                      const Allocator &memory) {
  ParentConditionals c = shared;
  setCoupling(c, coupling, memory);
  attachDrawScratch(c, memory);
  c.walks = nullptr;
  c.walkEnds = nullptr;
  c.keptAt = nullptr;
  return c;
}

void allocateWorkers(GibbsChain &chain, const Allocator &memory) {
  chain.workers = memory.cacheAligned<SweepScratch>(chain.workerCount);
  for (int w = 0; w < chain.workerCount; ++w) {
    SweepScratch *t = new (&chain.workers[w]) SweepScratch();
    t->conditionals[0] = threadConditionals(*chain.layer1.conditionals, chain.coupling, memory);
    t->conditionals[1] = threadConditionals(*chain.layer2.conditionals, chain.coupling, memory);
    for (Reach &r : t->reach) {
      r = Reach{};
      r.walk = memory.array<WalkMass>(kKeptWalks);
      r.ends = memory.array<int>(kKeptWalks);
      r.keptAt = memory.array<int>(kKeptWalks);
    }
    t->work = 0;
  }
}

// Draws nodes first..last - 1 of `own` given the partner layer, on the
// calling thread, into the proposal arrays; with a `sink` (whose blocks the
// nodes cover whole), ends the runs of the nodes that move into it. Node
// j + kReachAhead's walks are weighed, and node j + kBaseAhead's base asked
// for, before node j is drawn; none of this draws. Each node draws from its
// own stream, so that the result depends on nothing but the node, whichever
// thread draws it.
void drawPart(const GibbsChain &chain, SweepScratch &t, GibbsLayer &own,
              const LinkRows &ownLinks, const GibbsLayer &partner,
              const LinkRows &partnerLinks, int first, int last, TallySink *sink) {
  ParentConditionals &c = t.conditionals[own.id - 1];
  const bool coupled = chain.coupling > 0.0;
  ConditionalSums *sums = chain.iteration >= chain.burnIn ? chain.sums : nullptr;
  const LayerSums layerSums = sums != nullptr ? sums->layer(own.id) : LayerSums{};
  const WeighInputs in{&c, &ownLinks, PartnerState{partner.parent, partner.hasParent},
                       &partnerLinks};
  const auto slot = [&](int j) -> Reach & { return t.reach[j % (kReachAhead + 1)]; };
  const auto weigh = [&](int a) {
    Reach &r = slot(a);
    r.steps = 0;
    weighReached(c, a, endsOf(in, a, &r.steps), r);
    if (sums != nullptr) prefetchReachedSlots(layerSums, a, r);
  };
  for (int j = first; j < std::min(first + kBaseAhead, last); ++j) prefetchBase(c, j);
  if (coupled)
    for (int j = first; j < std::min(first + kReachAhead, last); ++j) weigh(j);
  for (int j = first; j < last; ++j) {
    if (j + kBaseAhead < last) prefetchBase(c, j + kBaseAhead);
    if (coupled) {
      const int steps[] = {kPartnerAhead, kOffsetAhead, kRowAhead};
      for (int step = 0; step < 3; ++step)
        if (j + steps[step] < last)
          prefetchWalkStep(step, j + steps[step], ownLinks, partner, partnerLinks);
      if (j + kReachAhead < last) weigh(j + kReachAhead);
    }
    t.uniforms.start(chain.iteration, own.id, j);
    ParentDraw d;
    if (coupled) {
      Reach &r = slot(j);
      t.work += r.steps;
      d = drawReached(c, j, endsOf(in, j, &t.work), r, t.uniforms, &t.work);
    } else {
      d = drawFromBase(c, j, t.uniforms, &t.work);
    }
    if (sums != nullptr) {
      const Reach &r = slot(j);
      if (coupled && keptEveryEnd(r))
        addConditional(c, j, KeptEnds{r.ends, r.kept + r.plain}, chain.iteration, layerSums);
      else
        addConditional(c, j, endsOf(in, j, &t.work), chain.iteration, layerSums);
    }
    const int has = d.parent != 0 ? 1 : 0;
    const bool changed = has != own.hasParent[j] || (has == 1 && d.parent != own.parent[j]);
    own.propParent[j] = d.parent;
    own.propHasParent[j] = has;
    own.propScore[j] = d.score;
    own.propTerm[j] = changed ? expTerm(chain, d.score, has) : own.curTerm[j];
    // A run ended before a stop of the sweep counts the same: the node's
    // next run then starts where this one ended.
    if (changed && sink != nullptr) flushRun(chain, own, j, *sink);
    t.work += kScatteredWork;
  }
}

// Nodes a thread takes at a time: enough that its look-ahead pays, few
// enough that the threads finish together, whole blocks of the tallies; and
// nodes drawn between two looks for a stop request.
int nodesPerPart(int n, int threads) {
  return kTallyBlock * std::max(1, std::min(8, n / (8 * threads * kTallyBlock)));
}
constexpr int kNodesPerCheck = 1 << 15;

// Nodes per block of the sweep's sums: the parts are made of whole blocks.
constexpr int kSumBlock = kTallyBlock;

// The path count of layer-1 nodes first..last - 1 in the state
// (parent, hasParent), given layer 2's committed state.
Index pathsOf(const GibbsChain &chain, const int *parent, const int *hasParent, int first,
              int last) {
  const GibbsLayer &l2 = chain.layer2;
  const PartnerState partner{l2.parent, l2.hasParent};
  Index total = 0;
  for (int j = first; j < last; ++j) {
    if (hasParent[j] != 1) continue;
    const int p = parent[j] - 1;
    forEachBackRow(j, chain.links1, partner, chain.links2, [&](Index from, Index to) {
      for (Index e = from; e < to; ++e) total += chain.links2.ids[e] == p;
    });
  }
  return total;
}

// Splits nodes from..to - 1 into parts that shrink as the stretch is used
// up: a part takes its share of what is left among the threads (halved), in
// whole blocks, at most perPart and at least one block. The threads then run
// out of work together, within a block's draws of one another, and wait
// little for the next sweep. start[p] .. start[p + 1] - 1 are part p's
// nodes; returns the number of parts.
int guidedParts(int from, int to, int perPart, int threads, int *start) {
  int parts = 0;
  for (int at = from; at < to; ++parts) {
    start[parts] = at;
    const int share = (to - at) / (2 * threads) / kSumBlock * kSumBlock;
    at = std::min(to, at + std::max(kSumBlock, std::min(perPart, share)));
  }
  start[parts] = to;
  return parts;
}

// The sums of nodes first..last - 1 (whole blocks but perhaps the layer's
// last) of a swept layer into the chain's block sums.
void sumBlocks(const GibbsChain &chain, const GibbsLayer &own, int first, int last) {
  for (int from = first; from < last; from += kSumBlock) {
    const int to = std::min(last, from + kSumBlock);
    double score = 0.0, term = 0.0;
    int moved = 0;
    for (int j = from; j < to; ++j) {
      const int has = own.propHasParent[j];
      moved += has != own.hasParent[j] || (has == 1 && own.propParent[j] != own.parent[j]);
      score += own.propScore[j];
      term += own.propTerm[j];
    }
    const int b = from / kSumBlock;
    chain.blockScore[b] = score;
    chain.blockTerm[b] = term;
    chain.blockMoved[b] = moved;
  }
}

// The parts of one stretch of a sweep, as the team's task.
struct SweepParts {
  const GibbsChain *chain;
  GibbsLayer *own;
  const LinkRows *ownLinks;
  const GibbsLayer *partner;
  const LinkRows *partnerLinks;
  const int *start;  // of each part, and the stretch's end
  TallySink *sink;
  bool countPaths;  // the layer-1 sweep of an iteration whose path count is kept

  // A tally table that cannot grow throws; no exception may leave a
  // thread, so it comes back as false.
  static bool draw(void *context, int part, int worker) {
    const SweepParts &p = *static_cast<const SweepParts *>(context);
    const int first = p.start[part];
    const int last = p.start[part + 1];
    try {
      drawPart(*p.chain, p.chain->workers[worker], *p.own, *p.ownLinks, *p.partner,
               *p.partnerLinks, first, last, p.sink);
    } catch (const std::bad_alloc &) {
      return false;
    }
    sumBlocks(*p.chain, *p.own, first, last);
    // The walks were weighed moments ago: their rows are still in cache.
    if (p.countPaths)
      for (int from = first; from < last; from += kSumBlock)
        p.chain->blockPaths[from / kSumBlock] =
            pathsOf(*p.chain, p.own->propParent, p.own->propHasParent, from,
                    std::min(last, from + kSumBlock));
    return true;
  }
};

int maxParts(const GibbsChain &chain) {
  const int n = std::max(chain.layer1.n, chain.layer2.n);
  return (n + kSumBlock - 1) / kSumBlock;
}

bool runParts(GibbsChain &chain, int threads, int parts, ThreadTeam::Task task, void *context) {
  if (chain.team != nullptr) return chain.team->run(parts, task, context, threads);
  bool ok = true;
  for (int part = 0; part < parts; ++part) ok = task(context, part, 0) && ok;
  return ok;
}

// Draws every node of `own` given the partner layer, on `threads` threads.
// The draws of a sweep read only the partner's state, so they go to the
// proposal arrays and become the state together at the end (a stop in
// between leaves the layer as it was). The sums and the moved nodes are
// taken per block by the drawing threads and added in block order, the same
// for any number of threads. The runs of moving nodes end as they are drawn
// when the sink takes them from several threads at once, else at the end.
LayerSweep sweepLayer(GibbsChain &chain, int threads, TallySink &sink, RunControl &control,
                      GibbsLayer &own, const LinkRows &ownLinks, const GibbsLayer &partner,
                      const LinkRows &partnerLinks) {
  const int n = own.n;
  const int perPart = nodesPerPart(n, threads);
  const int perCheck = std::max(perPart, kNodesPerCheck / perPart * perPart);
  const int block = sink.childrenPerBlock();
  TallySink *drawSink = block > 0 && kSumBlock % block == 0 ? &sink : nullptr;
  const bool countPaths = own.id == 1 && chain.pathThin > 0 &&
                          (chain.iteration + 1) % chain.pathThin == 0;
  for (int from = 0; from < n; from += perCheck) {
    const int to = std::min(n, from + perCheck);
    const int count = guidedParts(from, to, perPart, threads, chain.partStart);
    SweepParts parts{&chain, &own, &ownLinks, &partner, &partnerLinks, chain.partStart,
                     drawSink, countPaths};
    if (!runParts(chain, threads, count, SweepParts::draw, &parts))
      throw std::bad_alloc();
    for (int w = 0; w < threads; ++w) {
      chain.workSinceCheck += chain.workers[w].work;
      chain.workers[w].work = 0;
    }
    if (stopRequested(chain, control)) return {true, false, 0, 0.0, 0.0};
  }
  double scoreSum = 0.0;
  int moved = 0;
  for (int b = 0; b < (n + kSumBlock - 1) / kSumBlock; ++b) {
    scoreSum += chain.blockScore[b];
    chain.expSum += chain.blockTerm[b];
    moved += chain.blockMoved[b];
  }
  own.nMoved = moved;
  if (countPaths) {
    chain.paths = 0;
    for (int b = 0; b < (n + kSumBlock - 1) / kSumBlock; ++b) chain.paths += chain.blockPaths[b];
    chain.pathsAt = chain.iteration;
  }
  if (drawSink == nullptr) {
    own.nMoved = 0;
    for (int j = 0; j < n; ++j) {
      const int has = own.propHasParent[j];
      if (has != own.hasParent[j] || (has == 1 && own.propParent[j] != own.parent[j]))
        own.moved[own.nMoved++] = j;
    }
    commitProposals(chain, own, sink);
  } else {
    takeProposals(own);
  }
  return {false, true, own.nMoved, scoreSum, chain.expSum};
}

}  // namespace

ParentConditionals *chainConditionals(const LayerInput &layer, int l, double coupling,
                                      int threads, const Allocator &memory,
                                      ParentConditionals *const *prepared, BadScore *bad) {
  *bad = {-1, -1, 0.0};
  if (prepared != nullptr) return prepared[l];
  ParentConditionals *c = newParentConditionals(layer, coupling, threads,
                                                defaultTuning(layer.n), memory, bad);
  return bad->child >= 0 ? nullptr : c;
}

GibbsChain *newGibbsChain(const LayerInput &layer1, const LayerInput &layer2, LinkRows links1,
                          LinkRows links2, double nObs, double coupling, int threads,
                          Index burnIn, Index firstIteration, const Allocator &memory,
                          BadScore *bad, int *badLayer, ParentConditionals *const *prepared) {
  auto *chain = new (memory.allocate(memory.context, sizeof(GibbsChain))) GibbsChain();
  chain->layer1 = makeLayer(1, layer1, memory);
  chain->layer2 = makeLayer(2, layer2, memory);
  chain->links1 = links1;
  chain->links2 = links2;
  chain->nObs = nObs;
  chain->logNObs = std::log(nObs);
  chain->coupling = coupling;
  chain->burnIn = burnIn;
  chain->iteration = firstIteration;
  chain->expSum = 0.0;
  chain->workSinceCheck = 0;
  chain->threads = threads;
  chain->workerCount = usableThreads(threads);
  chain->workers = nullptr;
  chain->team = nullptr;
  const int blocks = (std::max(layer1.n, layer2.n) + kSumBlock - 1) / kSumBlock;
  chain->blockScore = memory.array<double>(blocks);
  chain->blockTerm = memory.array<double>(blocks);
  chain->blockMoved = memory.array<int>(blocks);
  chain->blockPaths = memory.array<Index>(blocks);
  chain->partStart = memory.array<int>(blocks + 1);
  chain->pathThin = 0;
  chain->paths = 0;
  chain->pathsAt = -1;
  chain->sums = nullptr;
  const LayerInput *inputs[] = {&layer1, &layer2};
  GibbsLayer *layers[] = {&chain->layer1, &chain->layer2};
  for (int l = 0; l < 2; ++l) {
    GibbsLayer &layer = *layers[l];
    layer.conditionals = chainConditionals(*inputs[l], l, coupling, threads, memory, prepared, bad);
    if (layer.conditionals == nullptr) {
      *badLayer = l + 1;
      return nullptr;
    }
    std::fill(layer.runStart, layer.runStart + layer.n, firstIteration);
    scoreStartState(*chain, layer);
  }
  allocateWorkers(*chain, memory);
  setGibbsKey(*chain, nullptr);
  *badLayer = 0;
  return chain;
}

void setGibbsKey(GibbsChain &chain, const std::uint32_t *words) { setChainKey(chain, words); }

void setGibbsThreads(GibbsChain &chain, int threads) { setChainThreads(chain, threads); }

RunStatus runGibbs(GibbsChain &chain, int count, TallySink &sink, const IterationRecord &out,
                   RunControl &control, Index *stoppedAt) {
  const int threads = chainRunThreads(chain, count, maxParts(chain));
  return runSweeps(
      chain, count, out, control, stoppedAt, [&] { chain.expSum = 0.0; },
      [&](GibbsLayer &own, const LinkRows &ownLinks, const GibbsLayer &partner,
          const LinkRows &partnerLinks) {
        return sweepLayer(chain, threads, sink, control, own, ownLinks, partner, partnerLinks);
      });
}

void endGibbsThreads(GibbsChain &chain) { endChainTeam(chain); }

void setGibbsPathThin(GibbsChain &chain, int thin) { chain.pathThin = std::max(0, thin); }

Index gibbsCoupledPaths(GibbsChain &chain) {
  if (chain.pathsAt == chain.iteration) return chain.paths;
  // Blocks of nodes whose sums are whole numbers: the total is the same in
  // any order, on any number of threads.
  constexpr int kPathBlock = 1024;
  const GibbsLayer &l1 = chain.layer1;
  const int n = l1.n;
  const int blocks = (n + kPathBlock - 1) / kPathBlock;
  const int threads = std::min(chain.workerCount, usableThreads(chain.threads));
  if (chain.team == nullptr || threads < 2 || blocks < 2)
    return pathsOf(chain, l1.parent, l1.hasParent, 0, n);
  struct Count {
    const GibbsChain *chain;
    int n;
    Index perWorker[kMaxThreads];
    static bool part(void *context, int b, int worker) {
      Count &c = *static_cast<Count *>(context);
      const GibbsLayer &l = c.chain->layer1;
      c.perWorker[worker] += pathsOf(*c.chain, l.parent, l.hasParent, b * kPathBlock,
                                     std::min(c.n, (b + 1) * kPathBlock));
      return true;
    }
  };
  Count count{&chain, n, {}};
  chain.team->run(blocks, Count::part, &count, threads);
  Index total = 0;
  for (Index t : count.perWorker) total += t;
  return total;
}

void flushGibbsTallies(GibbsChain &chain, TallySink &sink) { flushAllRuns(chain, sink); }

LayerView gibbsLayerState(const GibbsChain &chain, int layer) {
  const GibbsLayer &l = layer == 1 ? chain.layer1 : chain.layer2;
  return {l.n, l.parent, l.hasParent};
}

Index gibbsIteration(const GibbsChain &chain) { return chain.iteration; }

void setGibbsSums(GibbsChain &chain, ConditionalSums *sums) { chain.sums = sums; }

const ParentConditionals &gibbsConditionals(const GibbsChain &chain, int layer) {
  return *(layer == 1 ? chain.layer1 : chain.layer2).conditionals;
}

}  // namespace orvanel
