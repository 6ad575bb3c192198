// The Gibbs sampler's chain: both layers swept in turn, a layer's nodes drawn
// on every thread from their exact full conditionals.
#include "gibbs.h"
#include "gibbs_conditionals.h"
#include "gibbs_draw.h"
#include "gibbs_estimate.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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

// What one thread of a sweep draws with: its own view of each layer's
// conditionals (the prepared arrays shared, the scratch of a draw its own),
// the nodes it has weighed ahead of their draws, and the nodes' streams.
struct alignas(64) SweepThread {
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
  int workerCount;       // threads a sweep may use, each with its SweepThread
  SweepThread *workers;
  ConditionalSums *sums;  // null: no averaged conditionals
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
ParentConditionals threadConditionals(const ParentConditionals &shared, const Allocator &memory) {
  ParentConditionals c = shared;
  attachDrawScratch(c, memory);
  c.walks = nullptr;
  c.walkEnds = nullptr;
  c.keptAt = nullptr;
  return c;
}

void allocateWorkers(GibbsChain &chain, const Allocator &memory) {
  chain.workers = memory.cacheAligned<SweepThread>(chain.workerCount);
  for (int w = 0; w < chain.workerCount; ++w) {
    SweepThread *t = new (&chain.workers[w]) SweepThread();
    t->conditionals[0] = threadConditionals(*chain.layer1.conditionals, memory);
    t->conditionals[1] = threadConditionals(*chain.layer2.conditionals, memory);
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
void drawPart(const GibbsChain &chain, SweepThread &t, GibbsLayer &own,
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

// The threads that draw a sweep's parts with the calling thread (worker 0),
// for one run. Between sweeps they sleep on a condition variable: threads
// that spin while they wait take the processors the drawing threads need
// whenever other work shares the machine, and a sweep then waits for every
// thread that lost its processor. Parts are claimed through one counter that
// carries the sweep's number, so that a thread that wakes late never takes a
// part of a later sweep for one of an earlier one.
class SweepTeam {
 public:
  // The task: draw part `part` on worker `worker`; false when it ran out of
  // memory.
  using Task = bool (*)(void *context, int part, int worker);

  // A thread the system will not start leaves the team smaller: the draws
  // are the same on any number.
  explicit SweepTeam(int threads) {
    try {
      workers_.reserve(static_cast<std::size_t>(std::max(threads - 1, 0)));
    } catch (const std::bad_alloc &) {
      return;
    }
    for (int w = 1; w < threads; ++w) {
      std::thread worker;
      if (!startThread(worker, [this, w] { workerLoop(w); })) break;
      workers_.push_back(std::move(worker));
    }
  }
  ~SweepTeam() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_) t.join();
  }
  SweepTeam(const SweepTeam &) = delete;
  SweepTeam &operator=(const SweepTeam &) = delete;

  // Runs task on every part in [0, parts), on the calling thread and the
  // team; returns once every part is drawn. False when a part ran out of
  // memory.
  bool run(int parts, Task task, void *context) {
    failed_.store(false);
    if (workers_.empty() || parts <= 1) {
      for (int part = 0; part < parts; ++part)
        if (!task(context, part, 0)) failed_.store(true);
      return !failed_.load();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++sweep_;
      announced_.store(sweep_);
      task_ = task;
      context_ = context;
      parts_ = parts;
      remaining_ = parts;
      next_.store(tag(sweep_, 0));
    }
    wake_.notify_all();
    drawParts(sweep_, parts, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return remaining_ == 0; });
    return !failed_.load();
  }

 private:
  static std::int64_t tag(std::int64_t sweep, int part) { return (sweep << 32) | part; }

  // Claims and draws parts of `sweep`, which has `parts` parts, until none is
  // left. The count is the one the thread read with the sweep's number: a
  // thread still looking for parts of a finished sweep must not compare its
  // last part against the count of the next sweep, or it could claim a part
  // of that sweep as one of its own and draw it twice.
  void drawParts(std::int64_t sweep, int parts, int worker) {
    int drawn = 0;
    for (;;) {
      std::int64_t t = next_.load();
      if ((t >> 32) != sweep || static_cast<int>(t & 0xffffffff) >= parts) break;
      if (!next_.compare_exchange_weak(t, t + 1)) continue;
      if (!task_(context_, static_cast<int>(t & 0xffffffff), worker)) failed_.store(true);
      ++drawn;
    }
    if (drawn == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    remaining_ -= drawn;
    if (remaining_ == 0) done_.notify_one();
  }

  void workerLoop(int worker) {
    std::int64_t seen = 0;
    for (;;) {
      // The next sweep usually follows within microseconds (the other
      // layer's): a short spin spares the wake-up, and is too short to
      // matter to other work.
      for (int spin = 0; spin < kSpins && announced_.load() == seen; ++spin) spinPause();
      std::int64_t sweep;
      int parts;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || sweep_ != seen; });
        if (quit_) return;
        sweep = seen = sweep_;
        parts = parts_;
      }
      drawParts(sweep, parts, worker);
    }
  }

  static constexpr int kSpins = 2000;

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::atomic<std::int64_t> announced_{0};  // sweep_, read without the lock
  std::int64_t sweep_ = 0;  // sweeps begun
  Task task_ = nullptr;
  void *context_ = nullptr;
  int parts_ = 0;           // of the sweep in progress
  int remaining_ = 0;       // parts not yet drawn
  bool quit_ = false;
  std::atomic<std::int64_t> next_{0};  // sweep << 32 | next part to claim
  std::atomic<bool> failed_{false};
  std::vector<std::thread> workers_;
};

// Draws every node of `own` given the partner layer, on `threads` threads.
// The draws of a sweep read only the partner's state, so they go to the
// proposal arrays and become the state together at the end (a stop in
// between leaves the layer as it was). The sums and the moved nodes are
// taken in node order afterwards, the same for any number of threads. The
// runs of moving nodes end as they are drawn when the sink takes them from
// several threads at once, else at the end.
// The parts of one stretch of a sweep, as the team's task.
struct SweepParts {
  const GibbsChain *chain;
  GibbsLayer *own;
  const LinkRows *ownLinks;
  const GibbsLayer *partner;
  const LinkRows *partnerLinks;
  int from, to, perPart;
  TallySink *sink;

  // A tally table that cannot grow throws; no exception may leave a
  // thread, so it comes back as false.
  static bool draw(void *context, int part, int worker) {
    const SweepParts &p = *static_cast<const SweepParts *>(context);
    const int first = p.from + part * p.perPart;
    try {
      drawPart(*p.chain, p.chain->workers[worker], *p.own, *p.ownLinks, *p.partner,
               *p.partnerLinks, first, std::min(p.to, first + p.perPart), p.sink);
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }
};

LayerSweep sweepLayer(GibbsChain &chain, SweepTeam &team, int threads, TallySink &sink,
                       RunControl &control, GibbsLayer &own, const LinkRows &ownLinks,
                       const GibbsLayer &partner, const LinkRows &partnerLinks) {
  const int n = own.n;
  const int perPart = nodesPerPart(n, threads);
  const int perCheck = std::max(perPart, kNodesPerCheck / perPart * perPart);
  const int block = sink.childrenPerBlock();
  TallySink *drawSink = block > 0 && perPart % block == 0 ? &sink : nullptr;
  for (int from = 0; from < n; from += perCheck) {
    const int to = std::min(n, from + perCheck);
    SweepParts parts{&chain, &own, &ownLinks, &partner, &partnerLinks, from, to, perPart,
                     drawSink};
    if (!team.run((to - from + perPart - 1) / perPart, SweepParts::draw, &parts))
      throw std::bad_alloc();
    for (int w = 0; w < threads; ++w) {
      chain.workSinceCheck += chain.workers[w].work;
      chain.workers[w].work = 0;
    }
    if (stopRequested(chain, control)) return {true, false, 0, 0.0, 0.0};
  }
  own.nMoved = 0;
  double scoreSum = 0.0;
  for (int j = 0; j < n; ++j) {
    const int has = own.propHasParent[j];
    if (has != own.hasParent[j] || (has == 1 && own.propParent[j] != own.parent[j]))
      own.moved[own.nMoved++] = j;
    scoreSum += own.propScore[j];
    chain.expSum += own.propTerm[j];
  }
  if (drawSink == nullptr) {
    commitProposals(chain, own, sink);
  } else {
    takeProposals(own);
  }
  return {false, true, own.nMoved, scoreSum, chain.expSum};
}

}  // namespace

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
  chain->sums = nullptr;
  const LayerInput *inputs[] = {&layer1, &layer2};
  GibbsLayer *layers[] = {&chain->layer1, &chain->layer2};
  for (int l = 0; l < 2; ++l) {
    GibbsLayer &layer = *layers[l];
    *bad = {-1, -1, 0.0};
    layer.conditionals = prepared != nullptr
                             ? prepared[l]
                             : newParentConditionals(*inputs[l], coupling, threads,
                                                     defaultTuning(layer.n), memory, bad);
    if (bad->child >= 0) {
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

void setGibbsKey(GibbsChain &chain, const std::uint32_t *words) {
  for (int w = 0; w < chain.workerCount; ++w) chain.workers[w].uniforms.setKey(words);
}

void setGibbsThreads(GibbsChain &chain, int threads) {
  chain.threads = std::max(1, std::min(threads, chain.workerCount));
}

RunStatus runGibbs(GibbsChain &chain, int count, TallySink &sink, const IterationRecord &out,
                   RunControl &control, Index *stoppedAt) {
  // Asked again at every run: a chain made before a fork runs on one thread
  // in the child.
  const int threads = std::min(chain.workerCount, usableThreads(chain.threads));
  // Its threads live for this run only: they are joined when `team` goes out
  // of scope, also when a tally throws.
  SweepTeam team(count > 0 ? threads : 1);
  return runSweeps(
      chain, count, out, control, stoppedAt, [&] { chain.expSum = 0.0; },
      [&](GibbsLayer &own, const LinkRows &ownLinks, const GibbsLayer &partner,
          const LinkRows &partnerLinks) {
        return sweepLayer(chain, team, threads, sink, control, own, ownLinks, partner,
                          partnerLinks);
      });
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
