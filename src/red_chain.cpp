// The red sampler core: one Markov chain over two coupled single-parent networks.
#include "red_chain.h"
#include "threads.h"

#include "walks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace orvanel {

namespace {

// Walk end points collected per node of the layer before a node's draw
// switches to per-id path counts and a scan of the layer.
constexpr Index kWalkEndsPerNode = 16;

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
  PreferredParents preferred;
  const double *noParentTerm;  // the exp term of each node without a parent
  int *moved;                 // nodes whose proposal differs from their state
  int nMoved;
  Index *runStart;            // iteration from which each node holds its parent
  int *walkEnds;              // end points of a node with more walks than a slot holds
  Index walkCapacity;         // walks up to which such a node's end points are collected
  Index *weight;              // path counts of a node with more walks; zero between nodes
};

// One node's walks as its draw reads them: the end points, self excluded,
// in increasing order, so that the roulette's pick is one look-up. A node
// with more walks than a slot holds is marked and gathered by the sweep
// itself when its turn comes.
constexpr int kSlotEnds = 128;

// Whole cache lines, so that a thread writing one slot never takes the line
// another thread is reading a neighbouring slot from.
struct alignas(64) GatheredWalks {
  int node;
  int total;
  bool inSlot;
  int ends[kSlotEnds];
};

// Gathered nodes wait in a ring until their turn; the ring is what lets a
// sweep look ahead (and a second thread gather ahead).
constexpr int kRingSlots = 512;

// Nodes a worker claims at a time, and nodes the sweep decides between two
// reports of its progress to the worker.
constexpr int kWorkerClaim = 4;
constexpr int kReleaseBatch = 32;

// Without a worker the ring only needs to hold the nodes looked ahead at, and
// a small ring stays in the first-level cache.
constexpr int kOwnRingSlots = 8;

namespace {
class SweepGather;
}  // namespace

struct RedChain {
  Layer layer1;
  Layer layer2;
  GatheredWalks *ring;
  // With a worker: made by the first threaded run, parked between runs,
  // ended by endRedThreads().
  SweepGather *gather;
  Index sweep;          // sweeps begun, for the ring's tags
  int threads;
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
  return tableScore(layer.parentScore, layer.n, layer.forbidden, layer.preferred, child,
                    parentId - 1);
}

void prefetchParentScore(const Layer &layer, int child, int parentId) {
  prefetchTableScore(layer.parentScore, layer.n, child, parentId - 1);
}

// The term a node adds to the exp sums: for a score of the BIC form of a
// regression with k parents, its residual sum of squares over nObs.
double expTerm(const RedChain &chain, double score, int hasParent) {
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
  layer.preferred = in.preferred;
  layer.moved = memory.array<int>(n);
  layer.nMoved = 0;
  layer.runStart = memory.array<Index>(n);
  layer.walkCapacity = kWalkEndsPerNode * static_cast<Index>(n);
  layer.walkEnds = memory.array<int>(layer.walkCapacity);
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

void scoreStartState(const RedChain &chain, Layer &layer, const Allocator &memory) {
  double *noParentTerm = memory.array<double>(layer.n);
  for (int j = 0; j < layer.n; ++j) noParentTerm[j] = expTerm(chain, layer.noParentScore[j], 0);
  layer.noParentTerm = noParentTerm;
  for (int j = 0; j < layer.n; ++j) {
    const int has = layer.hasParent[j];
    layer.curScore[j] = has ? parentScoreOf(layer, j, layer.parent[j]) : layer.noParentScore[j];
    layer.curTerm[j] = expTerm(chain, layer.curScore[j], has);
  }
}

// ---- the walks ----

PartnerState partnerState(const Layer &layer) { return {layer.parent, layer.hasParent}; }

// What a sweep's gathering reads: the committed state before the sweep, which
// no node step of the sweep changes.
struct SweepInputs {
  int n;
  LinkRows ownLinks;
  PartnerState partner;
  LinkRows partnerLinks;
};

// Gathers node j's walks into a slot; safe on any thread, since it reads
// only the sweep's inputs and writes only the slot.
void gatherIntoSlot(const SweepInputs &in, int j, GatheredWalks &slot) {
  int collected[kSlotEnds];
  int keys[kRankSortLimit];
  Index walks = 0;
  int total = 0;
  forEachBackRow(j, in.ownLinks, in.partner, in.partnerLinks, [&](Index first, Index last) {
    walks += last - first;
    if (walks > kSlotEnds) return;
    for (Index f = first; f < last; ++f) {
      const int k = in.partnerLinks.ids[f];
      if (k != j) collected[total++] = k;
    }
  });
  slot.node = j;
  slot.inSlot = walks <= kSlotEnds;
  slot.total = slot.inSlot ? total : 0;
  if (!slot.inSlot) return;
  if (total > kRankSortLimit || in.n > kRankSortMaxNodes) {
    std::copy(collected, collected + total, slot.ends);
    std::sort(slot.ends, slot.ends + total);
  } else {
    sortByRank(collected, total, keys, slot.ends);
  }
}

// The walks of a node with more walks than a slot holds: collected and
// sorted in the layer's own scratch, or none when they outnumber even that
// (the draw then counts paths per id). Main thread only.
const int *gatherLargeNode(const SweepInputs &in, Layer &own, int j, Index *total) {
  Index walks = 0;
  Index kept = 0;
  int *ends = own.walkEnds;
  forEachBackRow(j, in.ownLinks, in.partner, in.partnerLinks, [&](Index first, Index last) {
    walks += last - first;
    if (walks > own.walkCapacity) return;
    for (Index f = first; f < last; ++f) {
      const int k = in.partnerLinks.ids[f];
      if (k != j) ends[kept++] = k;
    }
  });
  if (walks > own.walkCapacity) return nullptr;
  std::sort(ends, ends + kept);
  *total = kept;
  return ends;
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
// no candidate and no draw. Ids here are 1-based, 0 meaning none, as in the
// parent vectors.
int uniformOtherNodeId(UniformStream &uniforms, int j, int n) {
  if (n < 2) return 0;
  return otherNodeIndex(uniforms.uniform(0.0, static_cast<double>(n - 1)), j, n) + 1;
}

// Many walks (more than a few per node of the layer): path counts per id and a
// scan of the whole layer, which then costs little beside the walks.
int candidateFromPathCounts(UniformStream &uniforms, Layer &own, int j,
                            const SweepInputs &in) {
  Index *weight = own.weight;
  Index total = 0;
  forEachBackRow(j, in.ownLinks, in.partner, in.partnerLinks, [&](Index first, Index last) {
    for (Index f = first; f < last; ++f) ++weight[in.partnerLinks.ids[f]];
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
  if (total == 0) candidate = uniformOtherNodeId(uniforms, j, own.n);
  return candidate;
}

// The candidate a draw of u in (0, 1) gives a node of `total` sorted walk
// end points: what uniform(0, T) followed by the roulette, or for T = 0 the
// uniform draw among the other nodes, picks. 0 for none.
int candidateFromUniform(const int *ends, Index total, int j, int n, double u) {
  if (total == 0) {
    if (n < 2) return 0;
    return otherNodeIndex(static_cast<double>(n - 1) * u, j, n) + 1;
  }
  const double v = static_cast<double>(total) * u;
  if (!(v < static_cast<double>(total))) return 0;
  return ends[static_cast<Index>(v)] + 1;
}

// The node's candidate parent (1-based); 0 when it has none. The draw on
// (0, T) is made in every case; on (0, 0) it consumes no uniform.
int drawFromSortedEnds(UniformStream &uniforms, const int *ends, Index total, int j, int n) {
  const Index pick = drawWalkIndex(uniforms, total);
  if (total == 0) return uniformOtherNodeId(uniforms, j, n);
  if (pick < 0) return 0;
  return ends[pick] + 1;
}

int drawCandidate(UniformStream &uniforms, Layer &own, const GatheredWalks &walks,
                  const SweepInputs &in, Index *work) {
  const int j = walks.node;
  if (walks.inSlot) {
    *work += walks.total;
    return drawFromSortedEnds(uniforms, walks.ends, walks.total, j, own.n);
  }
  Index total = 0;
  const int *ends = gatherLargeNode(in, own, j, &total);
  *work += total;
  if (ends == nullptr) return candidateFromPathCounts(uniforms, own, j, in);
  return drawFromSortedEnds(uniforms, ends, total, j, own.n);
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
void decideNode(RedChain &chain, UniformStream &uniforms, Layer &own, int j, int candidate,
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
  own.propTerm[j] = reverted ? own.curTerm[j]
                   : propHas ? expTerm(chain, score, 1) : own.noParentTerm[j];
  if (propHas != hadParent || (propHas == 1 && propParent != own.parent[j]))
    own.moved[own.nMoved++] = j;

  sums.prop += score;
  sums.cur += current;
  chain.expCur += own.curTerm[j];
  chain.expProp += own.propTerm[j];
}

// ---- gathering ahead ----

// Hands a sweep's nodes their gathered walks in order. The nodes are gathered
// into a ring ahead of their turn, by this thread as it goes or, with a
// worker, by both threads: each node is claimed by whichever thread gets to
// it first. Gathering reads only state committed before the sweep, so the
// walks, and every result, are the same whoever gathers.
class SweepGather {
 public:
  SweepGather(GatheredWalks *ring, bool withWorker);
  ~SweepGather();
  SweepGather(const SweepGather &) = delete;
  SweepGather &operator=(const SweepGather &) = delete;

  void begin(const SweepInputs &in, Index sweep);
  // The run is over: the worker sleeps until the next begin().
  void park() { parked_.store(true); }
  bool hasWorker() const { return withWorker_; }
  // Node j's walks once gathered; null while they are not (without a worker,
  // this thread gathers up to j now, as far as the ring allows).
  const GatheredWalks *ready(int j) {
    if (j >= in_.n) return nullptr;
    if (!withWorker_) return gatheredByThisThread(j);
    if (tags_[slotOf(j)].load(std::memory_order_acquire) == tag(sweep_, j))
      return &ring_[slotOf(j)];
    return nullptr;
  }
  // Node j's walks, waiting or gathering them as needed.
  const GatheredWalks &wait(int j);
  // Asks for node j's slot, and the flag that says it is ready, ahead of
  // their use: with a worker they come from another core's cache.
  void prefetch(int j) const {
    if (j >= in_.n) return;
    const char *slot = reinterpret_cast<const char *>(&ring_[slotOf(j)]);
    __builtin_prefetch(&tags_[slotOf(j)]);
    for (int line = 0; line < 4; ++line) __builtin_prefetch(slot + 64 * line);
  }
  // Node j has been decided: its slot may take another node.
  void release(int j) {
    released_ = j + 1;
    // Told to the worker a batch at a time: a worker waiting for room would
    // otherwise take the line from this thread at every node.
    if (withWorker_ && released_ % kReleaseBatch == 0)
      consumed_.value.store(tag(sweep_, released_), std::memory_order_release);
  }

 private:
  // Atomics on cache lines of their own, so that one thread's writes do not
  // keep taking the line of another's reads away.
  // Sweeps are counted from 1, so a worker started before the first one
  // sees sweep 0 with no nodes to gather.
  struct alignas(64) Shared {
    std::atomic<std::int64_t> value{0};
  };

  static std::int64_t tag(Index sweep, int node) {
    return (static_cast<std::int64_t>(sweep) << 32) | static_cast<std::uint32_t>(node);
  }
  static int nodeOf(std::int64_t t) { return static_cast<int>(t & 0xffffffff); }
  static Index sweepOf(std::int64_t t) { return t >> 32; }
  int slotOf(int j) const { return j % ringSlots_; }

  const GatheredWalks *gatheredByThisThread(int j) {
    while (nextOwn_ <= j && nextOwn_ - released_ < ringSlots_) {
      gatherIntoSlot(in_, nextOwn_, ring_[slotOf(nextOwn_)]);
      ++nextOwn_;
    }
    return j < nextOwn_ ? &ring_[slotOf(j)] : nullptr;
  }
  bool claimAndGather(int limit);
  void workerLoop();
  void sleepWhileParked();

  // Where the worker sleeps between runs. Held by pointer: a forked child
  // leaves it alone, as a copy of a condition variable another thread
  // waited on cannot be destroyed.
  struct Parking {
    std::mutex mutex;
    std::condition_variable wake;
  };

  GatheredWalks *ring_;
  bool withWorker_;
  int ringSlots_;
  SweepInputs in_{};
  Index sweep_ = 0;
  int nextOwn_ = 0;   // without a worker: nodes gathered so far
  int released_ = 0;  // nodes decided so far
  Shared claim_;      // sweep and next node to gather
  Shared limit_;      // sweep and its node count
  Shared consumed_;   // sweep and nodes released
  alignas(64) std::atomic<std::int64_t> tags_[kRingSlots];  // sweep and node of each slot
  alignas(64) std::atomic<bool> quit_{false};
  std::atomic<bool> parked_{false};
  std::atomic<bool> workerSleeps_{false};
  Parking *parking_;
  long owner_;
  std::thread worker_;
};

SweepGather::SweepGather(GatheredWalks *ring, bool withWorker)
    : ring_(ring), withWorker_(withWorker), ringSlots_(withWorker ? kRingSlots : kOwnRingSlots),
      parking_(withWorker ? new (std::nothrow) Parking() : nullptr), owner_(processId()) {
  for (auto &t : tags_) t.store(-1, std::memory_order_relaxed);
  // Without a thread to spare, this thread gathers every node itself.
  if (withWorker && (parking_ == nullptr || !startThread(worker_, [this] { workerLoop(); }))) {
    withWorker_ = false;
    ringSlots_ = kOwnRingSlots;
    noteThreadShortfall(2, 1);
  }
}

SweepGather::~SweepGather() {
  if (owner_ != processId()) {
    // A forked child: the worker stayed in the parent.
    if (worker_.joinable()) worker_.detach();
    return;
  }
  quit_.store(true);
  if (parking_ != nullptr) {
    { std::lock_guard<std::mutex> lock(parking_->mutex); }
    parking_->wake.notify_one();
  }
  if (worker_.joinable()) worker_.join();
  delete parking_;
}

void SweepGather::sleepWhileParked() {
  std::unique_lock<std::mutex> lock(parking_->mutex);
  workerSleeps_.store(true);
  parking_->wake.wait(lock, [this] { return !parked_.load() || quit_.load(); });
  workerSleeps_.store(false);
}

void SweepGather::begin(const SweepInputs &in, Index sweep) {
  in_ = in;
  sweep_ = sweep;
  nextOwn_ = 0;
  released_ = 0;
  if (!withWorker_) return;
  if (parked_.load(std::memory_order_relaxed)) {
    parked_.store(false);
    if (workerSleeps_.load()) {
      { std::lock_guard<std::mutex> lock(parking_->mutex); }
      parking_->wake.notify_one();
    }
  }
  consumed_.value.store(tag(sweep, 0), std::memory_order_release);
  limit_.value.store(tag(sweep, in.n), std::memory_order_release);
  claim_.value.store(tag(sweep, 0), std::memory_order_release);
}

// Waits spin briefly, the other thread being usually a few hundred cycles
// away, then give the processor up: on a busy machine the two threads may
// share one, and spinning would only slow the other.
constexpr int kSpinsBeforeYield = 256;

// Claims the next node of this sweep when it is below `limit` and gathers
// it; false when there is none to claim.
bool SweepGather::claimAndGather(int limit) {
  std::int64_t c = claim_.value.load(std::memory_order_acquire);
  while (sweepOf(c) == sweep_ && nodeOf(c) < limit && nodeOf(c) < in_.n) {
    if (claim_.value.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
      const int k = nodeOf(c);
      gatherIntoSlot(in_, k, ring_[slotOf(k)]);
      tags_[slotOf(k)].store(tag(sweep_, k), std::memory_order_release);
      return true;
    }
  }
  return false;
}

const GatheredWalks &SweepGather::wait(int j) {
  for (int spins = 0;; ++spins) {
    if (const GatheredWalks *w = ready(j)) return *w;
    // The ring holds the nodes from j on; help with the next unclaimed one.
    if (claimAndGather(j + ringSlots_)) continue;
    if (spins < kSpinsBeforeYield) spinPause(); else std::this_thread::yield();
  }
}

void SweepGather::workerLoop() {
  int spins = 0;
  Index sweep = -1;
  int n = 0;
  int freeUpTo = 0;  // nodes below this have a free slot, as last seen
  while (!quit_.load(std::memory_order_acquire)) {
    std::int64_t c = claim_.value.load(std::memory_order_acquire);
    if (sweepOf(c) != sweep) {
      const std::int64_t limit = limit_.value.load(std::memory_order_acquire);
      if (sweepOf(limit) != sweepOf(c)) continue;
      sweep = sweepOf(c);
      n = nodeOf(limit);
      freeUpTo = kRingSlots;
    }
    const int j = nodeOf(c);
    bool idle = j >= n;
    if (!idle && j >= freeUpTo) {
      const std::int64_t done = consumed_.value.load(std::memory_order_acquire);
      freeUpTo = sweepOf(done) == sweep ? nodeOf(done) + kRingSlots : kRingSlots;
      idle = j >= freeUpTo;
    }
    if (idle) {
      if (parked_.load(std::memory_order_acquire)) {
        sleepWhileParked();
        spins = 0;
        continue;
      }
      if (++spins < kSpinsBeforeYield) spinPause(); else std::this_thread::yield();
      continue;
    }
    spins = 0;
    // A few nodes per claim: fewer exchanges on the shared counter.
    const int take = std::min({kWorkerClaim, n - j, freeUpTo - j});
    if (!claim_.value.compare_exchange_weak(c, c + take, std::memory_order_acq_rel)) continue;
    // A claim on this sweep holds the sweep open: in_ is its input until the
    // claimed nodes are gathered.
    for (int k = j; k < j + take; ++k) {
      gatherIntoSlot(in_, k, ring_[k % kRingSlots]);
      tags_[k % kRingSlots].store(tag(sweep, k), std::memory_order_release);
    }
  }
}

// Nodes ahead whose gathered slots are asked for, before their candidates are
// looked at.
constexpr int kPrefetchSlotsAhead = 8;

// Nodes ahead whose candidate scores are asked for before their turn.
constexpr int kLookahead = 2;

// Node j + d draws its candidate with the uniform d to 2d draws from now:
// each of the d nodes before it makes one draw for its candidate (in a layer
// of two or more nodes) and perhaps one for its local test. The table entry
// of each possible candidate is asked for now, so that it has arrived when
// the node's turn comes, whichever branch the nodes before it take.
void prefetchBranches(SweepGather &gather, UniformStream &uniforms, const Layer &own, int j,
                      int d) {
  const GatheredWalks *w = gather.ready(j + d);
  if (w == nullptr || !w->inSlot) return;
  for (int offset = d; offset <= 2 * d; ++offset) {
    double u;
    if (!uniforms.peek(offset, &u)) return;
    const int candidate = candidateFromUniform(w->ends, w->total, j + d, own.n, u);
    if (candidate != 0) prefetchParentScore(own, j + d, candidate);
  }
}

LayerSweep sweepLayer(RedChain &chain, UniformStream &uniforms, TallySink &sink,
                       RunControl &control, SweepGather &gather, Layer &own,
                       const LinkRows &ownLinks, const Layer &partner,
                       const LinkRows &partnerLinks) {
  const SweepInputs in{own.n, ownLinks, partnerState(partner), partnerLinks};
  gather.begin(in, ++chain.sweep);
  LayerSums sums{0.0, 0.0};
  own.nMoved = 0;
  const bool lookAhead = own.n >= 2 && uniforms.drawsAhead();
  for (int j = 0; j < own.n; ++j) {
    const GatheredWalks &walks = gather.wait(j);
    if (lookAhead) {
      gather.prefetch(j + kPrefetchSlotsAhead);
      for (int d = j == 0 ? 1 : kLookahead; d <= kLookahead; ++d)
        prefetchBranches(gather, uniforms, own, j, d);
    }
    Index work = 1;
    const int candidate = drawCandidate(uniforms, own, walks, in, &work);
    if (candidate != 0) prefetchParentScore(own, j, candidate);
    decideNode(chain, uniforms, own, j, candidate, sums);
    gather.release(j);
    chain.workSinceCheck += work;
    if (stopRequested(chain, control)) return {true, false, 0, 0.0, 0.0};
  }
  const double diff = sums.prop - sums.cur;
  if (diff > 0.0 && uniforms.uniform(0.0, 1.0) < refusalProbability(diff))
    return {false, false, 0, sums.cur, chain.expCur};
  const int moves = commitProposals(chain, own, sink);
  return {false, true, moves, sums.prop, chain.expProp};
}

}  // namespace

RedChain *newRedChain(const LayerInput &layer1, const LayerInput &layer2, LinkRows links1,
                     LinkRows links2, double nObs, Index burnIn, Index firstIteration,
                     const Allocator &memory) {
  RedChain *chain = new (memory.allocate(memory.context, sizeof(RedChain))) RedChain();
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
  scoreStartState(*chain, chain->layer1, memory);
  scoreStartState(*chain, chain->layer2, memory);
  // The slots sit on whole cache lines, so their block starts on one.
  chain->ring = memory.cacheAligned<GatheredWalks>(kRingSlots);
  std::uninitialized_default_construct_n(chain->ring, kRingSlots);
  chain->sweep = 0;
  chain->threads = 1;
  chain->gather = nullptr;
  return chain;
}

// The worker, when there is one, is started by the first threaded run and
// kept for the next ones; it is parked when the run ends, also when a tally
// throws. A chain made before a fork gathers alone in the child.
RunStatus runRedChain(RedChain &chain, int count, UniformStream &uniforms, TallySink &sink,
                   const IterationRecord &out, RunControl &control, Index *stoppedAt) {
  const bool threaded = chain.threads >= 2 && count > 0 && usableThreads(chain.threads) >= 2;
  if (threaded && chain.gather == nullptr)
    chain.gather = new (std::nothrow) SweepGather(chain.ring, true);
  SweepGather alone(chain.ring, false);
  SweepGather &gather = threaded && chain.gather != nullptr && chain.gather->hasWorker()
                            ? *chain.gather
                            : alone;
  struct ParkAtEnd {
    SweepGather *gather;
    ~ParkAtEnd() {
      if (gather != nullptr) gather->park();
    }
  } parkAtEnd{&gather != &alone ? &gather : nullptr};
  return runSweeps(
      chain, count, out, control, stoppedAt,
      [&] {
        chain.expCur = 0.0;
        chain.expProp = 0.0;
      },
      [&](Layer &own, const LinkRows &ownLinks, const Layer &partner,
          const LinkRows &partnerLinks) {
        return sweepLayer(chain, uniforms, sink, control, gather, own, ownLinks, partner,
                          partnerLinks);
      });
}

void setThreads(RedChain &chain, int threads) { chain.threads = threads; }

void endRedThreads(RedChain &chain) {
  delete chain.gather;
  chain.gather = nullptr;
}

void flushTallies(RedChain &chain, TallySink &sink) { flushAllRuns(chain, sink); }

LayerView layerState(const RedChain &chain, int layer) {
  const Layer &l = layer == 1 ? chain.layer1 : chain.layer2;
  return {l.n, l.parent, l.hasParent};
}

Index currentIteration(const RedChain &chain) { return chain.iteration; }

}  // namespace orvanel
