// What every sampling core shares with its callers and with the other
// cores: a layer's inputs, the allocator of its arrays, the sink of its
// tallies, the record of its iterations and the hooks of a run, and the steps
// of a sweep that both samplers take alike.
//
// A core owns no memory: every array comes from the caller's allocator (R's
// scratch for Red, an arena for the R interface). Nothing in a run may raise
// an R error: interrupts are looked for through RunControl (R_ToplevelExec in
// the callers), and every failure comes back as a status or an exception that
// the caller turns into an R error once the run's objects are gone.
#ifndef ORVANEL_SAMPLER_CONTRACT_H
#define ORVANEL_SAMPLER_CONTRACT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core_types.h"
#include "uniforms.h"
#include "walks.h"

namespace orvanel {

// Forbidden parents of each child (0-based, sorted, per child from
// offset[child] to offset[child + 1]); none at all when offset is null.
struct ForbiddenParents {
  const Index *offset = nullptr;
  const int *ids = nullptr;

  // Inline: both samplers ask once per candidate in their hot loops.
  bool forbids(int child, int parent) const {
    if (offset == nullptr) return false;
    const int *first = ids + offset[child];
    const int *last = ids + offset[child + 1];
    return first != last && std::binary_search(first, last, parent);
  }
};

// Shifts of the scores of some (child, parent) pairs, laid out as the
// forbidden parents are, with shift[i] for ids[i]: prior knowledge that makes
// a parent more (a negative shift) or less likely is added wherever the
// table is read, so the table itself is never copied or changed.
struct PreferredParents {
  const Index *offset = nullptr;
  const int *ids = nullptr;
  const double *shift = nullptr;

  // The shift of the pair; 0 for a pair not listed.
  double shiftOf(int child, int parent) const {
    if (offset == nullptr) return 0.0;
    const int *first = ids + offset[child];
    const int *last = ids + offset[child + 1];
    const int *at = std::lower_bound(first, last, parent);
    return at != last && *at == parent ? shift[at - ids] : 0.0;
  }
};

// How both samplers read a parent score: entry (child j, parent k), 0-based,
// of a column-major n x n table, +Inf when the pair is forbidden, else
// shifted by the pair's preference.
inline double tableScore(const double *parent, int n, const ForbiddenParents &forbidden,
                         const PreferredParents &preferred, int j, int k) {
  if (forbidden.forbids(j, k)) return kInfinity;
  return parent[static_cast<Index>(k) * n + j] + preferred.shiftOf(j, k);
}

// The table is read at one scattered entry per node and parent, almost
// always a cache miss in a large layer: ask for it while other work goes on.
inline void prefetchTableScore(const double *parent, int n, int j, int k) {
  __builtin_prefetch(parent + static_cast<Index>(k) * n + j);
}

// One layer's inputs, all read in place. The start state is copied.
struct LayerInput {
  int n = 0;
  const double *noParent = nullptr;
  // Column-major n x n: (child j, parent k) at k * n + j. Null for a gibbs
  // layer without a table, whose allowed parents all score 0.
  const double *parent = nullptr;
  ForbiddenParents forbidden;
  PreferredParents preferred;
  const int *startParent = nullptr;  // 1-based, read where the node starts with a parent
  const int *startHasParent = nullptr;  // null: every node starts with its parent
};

// Memory for the chain's arrays; never released by the core.
struct Allocator {
  void *(*allocate)(void *context, std::size_t bytes);
  void *context;

  template <typename T>
  T *array(Index n) const {
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 1;
    return static_cast<T *>(allocate(context, count * sizeof(T)));
  }

  // An array starting on a cache line, for types kept one to a line
  // (allocate() promises only a double's alignment).
  template <typename T>
  T *cacheAligned(Index n) const {
    constexpr std::uintptr_t kLine = 64;
    static_assert(alignof(T) <= kLine, "a cache line aligns the type");
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 1;
    auto *raw = static_cast<unsigned char *>(allocate(context, count * sizeof(T) + kLine));
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(raw) + kLine - 1) / kLine * kLine;
    return reinterpret_cast<T *>(at);
  }
};

// A list matrix as its callers hold it: column-major with `stride` rows,
// row r listing count(r) 1-based ids of the other layer's nodes in its first
// columns and that count in the last of its `columns` (at least 1) columns.
struct LinkMatrix {
  const int *m = nullptr;
  int stride = 0;
  int columns = 0;

  int count(int r) const { return m[static_cast<Index>(columns - 1) * stride + r]; }
  int id(int r, int c) const { return m[static_cast<Index>(c) * stride + r]; }
};

// The first entry of rows 0..rows-1 that is out of range: a count outside
// 0..columns-1 (column -1), or a counted id outside 1..nOther. Its row is -1
// when every entry is in range.
struct LinkFault {
  int row = -1;
  int column = -1;
  int value = 0;
};
LinkFault findLinkFault(const LinkMatrix &links, int rows, int nOther);

// Rows 0..rows-1 of checked links as the cores read them (0-based ids).
LinkRows packLinkRows(const LinkMatrix &links, int rows, const Allocator &memory);

// Children per block of the package's tally sink (tallies.h); the gibbs
// sweep hands out nodes in whole blocks.
constexpr int kTallyBlock = 16;

// Receives tallied parent counts: `count` more tallied iterations in which
// `child` of `layer` (1 or 2) held `parent` (both 0-based).
class TallySink {
 public:
  virtual void add(int layer, int child, int parent, Index count) = 0;
  // Children per block of a layer (child / childrenPerBlock()) to which
  // different threads may add at the same time, each block on one thread;
  // 0 when every add must come from one thread at a time.
  virtual int childrenPerBlock() const { return 0; }

 protected:
  ~TallySink() = default;
};

// Where a run writes its per-iteration results, indexed from the run's first
// iteration; null members are not recorded.
struct IterationRecord {
  double *score1 = nullptr;
  double *score2 = nullptr;
  double *exp1 = nullptr;
  double *exp2 = nullptr;
  int *committed1 = nullptr;
  int *committed2 = nullptr;
  int *moves1 = nullptr;
  int *moves2 = nullptr;
};

// What one sweep of a layer gives its iteration: whether the run stopped in
// it, whether the layer took its proposals, how many nodes moved, the
// layer's summed score, and the running sum of exp terms: this layer's added
// to those of the layer swept before it in the same iteration.
struct LayerSweep {
  bool stopped;
  bool committed;
  int moves;
  double score;
  double exp;
};

// Writes iteration i's results of both layers wherever `out` asks for them.
inline void recordIteration(const IterationRecord &out, Index i, const LayerSweep &layer1,
                            const LayerSweep &layer2) {
  const auto put = [i](auto *slot, auto value) {
    if (slot != nullptr) slot[i] = value;
  };
  put(out.score1, layer1.score);
  put(out.score2, layer2.score);
  put(out.exp1, layer1.exp);
  put(out.exp2, layer2.exp);
  put(out.committed1, layer1.committed ? 1 : 0);
  put(out.committed2, layer2.committed ? 1 : 0);
  put(out.moves1, layer1.moves);
  put(out.moves2, layer2.moves);
}

// Hooks of a run, called on the thread that runs it.
class RunControl {
 public:
  // After every iteration (global 0-based index).
  virtual void iterationDone(Index iteration) = 0;
  // Asked about every tenth of a second of work; true stops the run.
  virtual bool stopRequested() = 0;

 protected:
  ~RunControl() = default;
};

enum class RunStatus { completed, stopped };

// The committed state of one layer (1 or 2): parent ids (1-based) and flags.
struct LayerView {
  int n;
  const int *parent;
  const int *hasParent;
};

// ---- shared by the samplers' sweeps ----
// A chain has iteration, burnIn and workSinceCheck; a layer has id, parent,
// hasParent, runStart, the proposal arrays and its moved nodes.

// Work units (walk steps and node steps) between two looks for a stop
// request: some tens of milliseconds of sweeping.
constexpr Index kStopCheckInterval = Index(1) << 24;

// The runs of unchanged parents: node j has held its state since
// runStart[j]; the tallied part of that run goes to the sink.
template <typename Chain, typename LayerState>
void flushRun(const Chain &chain, LayerState &layer, int j, TallySink &sink) {
  const Index from = std::max<Index>(layer.runStart[j], chain.burnIn);
  if (layer.hasParent[j] == 1 && chain.iteration > from)
    sink.add(layer.id, j, layer.parent[j] - 1, chain.iteration - from);
  layer.runStart[j] = chain.iteration;
}

// Every node's open run, at the end of a run of the chain.
template <typename Chain>
void flushAllRuns(Chain &chain, TallySink &sink) {
  for (auto *layer : {&chain.layer1, &chain.layer2})
    for (int j = 0; j < layer->n; ++j) flushRun(chain, *layer, j, sink);
}

// The proposals become the committed state; the old state's storage takes the
// next sweep's proposals. Runs end for the nodes that move, in the iteration
// being swept: its tally already sees the new state.
template <typename LayerState>
void takeProposals(LayerState &own) {
  std::swap(own.parent, own.propParent);
  std::swap(own.hasParent, own.propHasParent);
  std::swap(own.curScore, own.propScore);
  std::swap(own.curTerm, own.propTerm);
}

template <typename Chain, typename LayerState>
int commitProposals(const Chain &chain, LayerState &own, TallySink &sink) {
  for (int m = 0; m < own.nMoved; ++m) flushRun(chain, own, own.moved[m], sink);
  takeProposals(own);
  return own.nMoved;
}

template <typename Chain>
bool stopRequested(Chain &chain, RunControl &control) {
  if (chain.workSinceCheck < kStopCheckInterval) return false;
  chain.workSinceCheck = 0;
  return control.stopRequested();
}

// Runs `count` iterations of a chain that also has layer1, layer2, links1
// and links2: layer 2 is swept first, then layer 1, and iteration i goes to
// entry i of `out`. `startIteration()` clears the iteration's sums;
// `sweep(own, ownLinks, partner, partnerLinks)` sweeps `own` given its
// partner's committed state. A stop leaves the chain at the end of its last
// whole iteration, *stoppedAt the first one not done.
template <typename Chain, typename StartIteration, typename Sweep>
RunStatus runSweeps(Chain &chain, int count, const IterationRecord &out, RunControl &control,
                    Index *stoppedAt, StartIteration startIteration, Sweep sweep) {
  for (int i = 0; i < count; ++i) {
    startIteration();
    const LayerSweep r2 = sweep(chain.layer2, chain.links2, chain.layer1, chain.links1);
    if (r2.stopped) {
      *stoppedAt = chain.iteration;
      return RunStatus::stopped;
    }
    const LayerSweep r1 = sweep(chain.layer1, chain.links1, chain.layer2, chain.links2);
    if (r1.stopped) {
      *stoppedAt = chain.iteration;
      return RunStatus::stopped;
    }
    recordIteration(out, i, r1, r2);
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

}  // namespace orvanel

#endif  // ORVANEL_SAMPLER_CONTRACT_H
