// The gibbs chain over parent sets: both layers swept in turn, each node's
// whole set drawn on every thread from its exact full conditional.
#include "gibbs_sets.h"
#include "chain_team.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "gibbs_conditionals.h"
#include "gibbs_draw.h"
#include "threads.h"

namespace orvanel {

using namespace gibbs_internal;

namespace {

constexpr int kMaxSetSize = 3;
constexpr int kSumBlock = kTallyBlock;

// Candidate positions whose pairs' weights are also kept in a row of their
// own: the walks mostly reach a node's best candidates, and a position's
// pairs are spread over the whole colex row of pairs.
constexpr int kLeadPositions = 2;

// Colex numbers of sets of candidate positions a < b (< c).
inline Index pairIndex(int a, int b) { return static_cast<Index>(b) * (b - 1) / 2 + a; }
inline Index tripleIndex(int a, int b, int c) {
  return static_cast<Index>(c) * (c - 1) * (c - 2) / 6 + pairIndex(a, b);
}

// One layer's sets, prepared once per chain: per node the cumulative
// weights of its sets (sets of 2 in colex order, then sets of 3), in units
// of exp(logTop), logTop being the largest -s / 2 over all the node's
// options; the single-parent base's weights times unit1 are in the same
// units.
struct SetBase {
  int maxParents;
  int stride;       // candidate slots per node
  Index pairs;      // sets of 2 per node
  Index perNode;    // sets per node
  int *candidate;   // stride per node, 0-based, -1 past the last
  int *count;       // candidates per node
  double *cum;      // perNode per node
  double *setTotal;  // per node: its sets' whole weight, cum's last entry
  // Per node kLeadPositions rows of stride: the weight of the pair of
  // positions {x, y} at row x, place y (as cum gives it; 0 for y == x).
  double *lead;
  double *unit1;
  // For the averaged conditionals: candidates by id and their log set
  // masses, and the log of every option's base mass (CandidateMass).
  int *sortedId;
  double *logMass;
  double *logBase;
  const SetTables *tables;
};

struct SetLayer {
  int id;  // 1 or 2
  int n;
  int maxParents;
  int *members;      // maxParents per node, 1-based ascending, 0 past the last
  int *propMembers;
  double *term;
  double *propTerm;
  Index *runStart;   // iteration from which the node holds its set
  ParentConditionals *conditionals;
  SetBase base;
};

// What a thread draws with.
struct alignas(64) SetScratch {
  ParentConditionals conditionals[2];
  CounterUniforms uniforms;
  std::uint32_t *mark;  // per parent: the weighing that reached it
  int *walks;           // and the walks of that weighing ending there
  std::uint32_t weighing;
  int *reached;         // the weighing's distinct reached parents
  double *mass;         // what each adds to the single parents' mass
  char *envelope;       // whether its mass is the bound's, not yet read
  std::size_t *slot;    // its slot in the averaged sums, when they are kept
  double *logGrowth;    // per candidate position: coupling * paths
  double *growth;       // and exp of it
  const double *pathExp;  // exp(coupling * walks), for few walks
  double *positionChange;  // per candidate position: its sets' added mass
  Index *touchedSet;    // sets holding a reached candidate
  double *touchedMass;  // what the walks add to them
  int *touchedAt;       // and their members' positions, kMaxSetSize each (-1 past the last)
  Index work;
};

}  // namespace

struct SetChain {
  SetLayer layer1;
  SetLayer layer2;
  LinkRows links1;
  LinkRows links2;
  double nObs;
  double logNObs;
  double coupling;
  Index burnIn;
  Index iteration;
  double expSum;
  Index workSinceCheck;
  int threads;
  int workerCount;
  SetScratch *workers;
  ThreadTeam *team;
  double *blockScore;
  double *blockTerm;
  int *blockMoved;
  Index *blockPaths;
  int pathThin;
  Index paths;
  Index pathsAt;
  ConditionalSums *sums;
};

Index setCount(int candidates, int m) {
  if (m > candidates || m < 0) return 0;
  Index c = 1;
  for (int i = 0; i < m; ++i) c = c * (candidates - i) / (i + 1);
  return c;
}

namespace {

// The members (0-based candidate positions) of set `index` of node j's sets.
int setPositions(const SetBase &b, Index index, int *position) {
  if (index < b.pairs) {
    int y = 1;
    while (pairIndex(0, y + 1) <= index) ++y;
    position[0] = static_cast<int>(index - pairIndex(0, y));
    position[1] = y;
    return 2;
  }
  const Index i = index - b.pairs;
  int z = 2;
  while (tripleIndex(0, 1, z + 1) <= i) ++z;
  const Index r = i - tripleIndex(0, 1, z);
  int y = 1;
  while (pairIndex(0, y + 1) <= r) ++y;
  position[0] = static_cast<int>(r - pairIndex(0, y));
  position[1] = y;
  position[2] = z;
  return 3;
}

// Calls visit(index, position, size) for every set of a node, in their
// order: sets of 2, then of 3, each in colex order of their positions.
template <typename Visit>
void forEachSet(const SetBase &b, Visit visit) {
  Index index = 0;
  int position[kMaxSetSize];
  for (position[1] = 1; position[1] < b.stride; ++position[1])
    for (position[0] = 0; position[0] < position[1]; ++position[0]) visit(index++, position, 2);
  if (b.maxParents < 3) return;
  for (position[2] = 2; position[2] < b.stride; ++position[2])
    for (position[1] = 1; position[1] < position[2]; ++position[1])
      for (position[0] = 0; position[0] < position[1]; ++position[0])
        visit(index++, position, 3);
}

// The score for node j of its set `index` of candidate positions
// `position` (`size` of them) as the sampler weighs it: the table's, the
// members' preferences and the size's shift; +Inf when it has no weight.
double setScoreAt(const SetBase &b, const ParentConditionals &c, int j, Index index,
                  const int *position, int size) {
  const SetTables &t = *b.tables;
  for (int m = 0; m < size; ++m)
    if (position[m] >= b.count[j]) return kInfinity;
  const Index local = size == 2 ? index : index - b.pairs;
  const Index rows = size == 2 ? b.pairs : b.perNode - b.pairs;
  double s = 0.0;
  if (t.score[size - 2] != nullptr) s = t.score[size - 2][static_cast<Index>(j) * rows + local];
  if (!std::isfinite(s)) return kInfinity;
  const int required = t.required != nullptr ? t.required[j] : 0;
  bool holdsRequired = false;
  for (int m = 0; m < size; ++m) {
    const int k = b.candidate[static_cast<Index>(j) * b.stride + position[m]];
    holdsRequired = holdsRequired || k == required - 1;
    if (required == 0 && c.forbidden.forbids(j, k)) return kInfinity;
    s += c.preferred.shiftOf(j, k);
  }
  if (required != 0 && !holdsRequired) return kInfinity;
  if (t.shift != nullptr) s += t.shift[static_cast<Index>(j) * (b.maxParents - 1) + size - 2];
  return std::isfinite(s) ? s : kInfinity;
}

double setScore(const SetBase &b, const ParentConditionals &c, int j, Index index) {
  int position[kMaxSetSize];
  const int size = setPositions(b, index, position);
  return setScoreAt(b, c, j, index, position, size);
}

double setWeight(const SetBase &b, int j, Index index) {
  const double *cum = b.cum + static_cast<Index>(j) * b.perNode;
  return index == 0 ? cum[0] : cum[index] - cum[index - 1];
}

// The weight of a touched set of node j (forEachTouchedSet()): a pair led by
// a lead position is read from its compact row.
double touchedWeight(const SetBase &b, int j, Index index, int p0, int p1, int p2) {
  if (p2 < 0 && p0 < kLeadPositions)
    return b.lead[(static_cast<Index>(j) * kLeadPositions + p0) * b.stride + p1];
  return setWeight(b, j, index);
}

// Asks for what the touched sets of node j will read: its lead rows, and
// the entries of cum that hold the other pairs of each reached position x
// (those of positions from kLeadPositions on: below x in one run, above x
// one per partner). Sets of 3, far more, are read as they come.
void prefetchTouchedWeights(const SetBase &b, int j, const double *logGrowth) {
  const char *lead = reinterpret_cast<const char *>(
      b.lead + static_cast<Index>(j) * kLeadPositions * b.stride);
  for (Index line = 0; line < kLeadPositions * b.stride * Index(sizeof(double)); line += 64)
    __builtin_prefetch(lead + line);
  const double *cum = b.cum + static_cast<Index>(j) * b.perNode;
  const int count = b.count[j];
  for (int x = kLeadPositions; x < count; ++x) {
    if (!(logGrowth[x] > 0.0)) continue;
    const char *from = reinterpret_cast<const char *>(cum + pairIndex(kLeadPositions, x) - 1);
    const char *to = reinterpret_cast<const char *>(cum + pairIndex(x - 1, x));
    for (const char *p = from; p <= to; p += 64) __builtin_prefetch(p);
    __builtin_prefetch(to);
    for (int y = x + 1; y < count; ++y) {
      __builtin_prefetch(cum + pairIndex(x, y) - 1);
      __builtin_prefetch(cum + pairIndex(x, y));
    }
  }
}

// Node j's sets: weights, their units against the single-parent base, and
// its candidates' set masses.
// scratch: perNode + stride doubles, order: stride ints.
void prepareNode(SetBase &b, const ParentConditionals &c, int j, double *scratch, int *order) {
  const Index row = static_cast<Index>(j) * b.perNode;
  const NodeBase &single = c.node[j];
  double top = single.logMax;
  forEachSet(b, [&](Index i, const int *position, int size) {
    scratch[i] = setScoreAt(b, c, j, i, position, size);
    if (scratch[i] < kInfinity) top = std::max(top, -0.5 * scratch[i]);
  });
  b.unit1[j] = std::exp(single.logMax - top);
  double sum = 0.0;
  double *mass = scratch + b.perNode;
  std::fill(mass, mass + b.stride, 0.0);
  forEachSet(b, [&](Index i, const int *position, int size) {
    const double w = scratch[i] < kInfinity ? std::exp(-0.5 * scratch[i] - top) : 0.0;
    sum += w;
    b.cum[row + i] = sum;
    if (w > 0.0)
      for (int m = 0; m < size; ++m) mass[position[m]] += w;
  });
  b.setTotal[j] = sum;
  double *lead = b.lead + static_cast<Index>(j) * kLeadPositions * b.stride;
  for (int x = 0; x < kLeadPositions; ++x) {
    for (int y = 0; y < b.stride; ++y) {
      const bool pair = x < b.stride && y != x;
      const Index index = pairIndex(std::min(x, y), std::max(x, y));
      lead[x * b.stride + y] = pair ? setWeight(b, j, index) : 0.0;
    }
  }
  b.logBase[j] = top + std::log(single.total * b.unit1[j] + sum);
  // Candidates by id for the final pass.
  const Index at = static_cast<Index>(j) * b.stride;
  const int count = b.count[j];
  for (int i = 0; i < count; ++i) order[i] = i;
  std::sort(order, order + count,
            [&](int x, int y) { return b.candidate[at + x] < b.candidate[at + y]; });
  for (int i = 0; i < b.stride; ++i) {
    b.sortedId[at + i] = i < count ? b.candidate[at + order[i]] : -1;
    b.logMass[at + i] = i < count && mass[order[i]] > 0.0 ? top + std::log(mass[order[i]])
                                                          : -kInfinity;
  }
}

SetBase newSetBase(const SetTables &t, const ParentConditionals &c, int threads,
                   const Allocator &memory) {
  const int n = c.n;
  SetBase b{};
  b.maxParents = t.maxParents;
  b.stride = t.candidates;
  b.pairs = setCount(t.candidates, 2);
  b.perNode = b.pairs + (t.maxParents >= 3 ? setCount(t.candidates, 3) : 0);
  b.tables = &t;
  b.candidate = memory.array<int>(static_cast<Index>(n) * b.stride);
  b.count = memory.array<int>(n);
  b.cum = memory.array<double>(static_cast<Index>(n) * b.perNode);
  b.setTotal = memory.array<double>(n);
  b.lead = memory.array<double>(static_cast<Index>(n) * kLeadPositions * b.stride);
  b.unit1 = memory.array<double>(n);
  b.sortedId = memory.array<int>(static_cast<Index>(n) * b.stride);
  b.logMass = memory.array<double>(static_cast<Index>(n) * b.stride);
  b.logBase = memory.array<double>(n);
  for (int j = 0; j < n; ++j) {
    int count = 0;
    for (int i = 0; i < b.stride; ++i) {
      const int id = t.candidate[static_cast<Index>(j) * b.stride + i];
      const bool usable = id >= 1 && id <= n && id - 1 != j && count == i;
      b.candidate[static_cast<Index>(j) * b.stride + i] = usable ? id - 1 : -1;
      count += usable ? 1 : 0;
    }
    b.count[j] = count;
  }
  const int workers = std::max(1, std::min(usableThreads(threads), n));
  const Index perWorker = b.perNode + b.stride;
  double *scratch = memory.array<double>(workers * perWorker);
  int *order = memory.array<int>(static_cast<Index>(workers) * std::max(b.stride, 1));
  auto prepare = [&](int j, int worker) {
    prepareNode(b, c, j, scratch + worker * perWorker,
                order + static_cast<Index>(worker) * std::max(b.stride, 1));
  };
  if (workers > 1 && n >= 256) {
    ThreadTeam team(workers);
    if (parallelFor(team, n, prepare)) return b;
  }
  for (int j = 0; j < n; ++j) prepare(j, 0);
  return b;
}

double expTerm(const SetChain &chain, double score, int size) {
  return std::exp((score - chain.logNObs * (size + 1)) / chain.nObs);
}

int setSize(const SetLayer &l, const int *members, int j) {
  int size = 0;
  while (size < l.maxParents && members[static_cast<Index>(j) * l.maxParents + size] != 0) ++size;
  return size;
}

SetLayer makeLayer(int id, const LayerInput &in, const SetTables &t, const Allocator &memory) {
  const int n = in.n;
  SetLayer l{};
  l.id = id;
  l.n = n;
  l.maxParents = t.maxParents;
  const Index slots = static_cast<Index>(n) * t.maxParents;
  l.members = memory.array<int>(slots);
  l.propMembers = memory.array<int>(slots);
  l.term = memory.array<double>(n);
  l.propTerm = memory.array<double>(n);
  l.runStart = memory.array<Index>(n);
  std::fill(l.members, l.members + slots, 0);
  for (int j = 0; j < n; ++j) {
    int *m = l.members + static_cast<Index>(j) * t.maxParents;
    if (t.start != nullptr) {
      for (int s = 0; s < t.maxParents; ++s) m[s] = t.start[static_cast<Index>(s) * n + j];
      std::sort(m, m + t.maxParents);
      // Ascending, none (0) last.
      std::rotate(m, std::find_if(m, m + t.maxParents, [](int v) { return v != 0; }),
                  m + t.maxParents);
    } else if (in.startHasParent == nullptr || in.startHasParent[j] == 1) {
      m[0] = in.startParent[j];
    }
  }
  return l;
}

// The set number of members (1-based, ascending) among node j's sets; -1
// when one is not a candidate.
Index setOfMembers(const SetBase &b, int j, const int *members, int size) {
  int position[kMaxSetSize];
  for (int m = 0; m < size; ++m) {
    position[m] = -1;
    for (int i = 0; i < b.count[j]; ++i)
      if (b.candidate[static_cast<Index>(j) * b.stride + i] == members[m] - 1) position[m] = i;
    if (position[m] < 0) return -1;
  }
  std::sort(position, position + size);
  return size == 2 ? pairIndex(position[0], position[1])
                   : b.pairs + tripleIndex(position[0], position[1], position[2]);
}

double stateScore(const SetLayer &l, const int *members, int j) {
  const ParentConditionals &c = *l.conditionals;
  const int size = setSize(l, members, j);
  const int *m = members + static_cast<Index>(j) * l.maxParents;
  if (size == 0) return c.noParent[j];
  if (size == 1) return scoreOf(c, j, m[0] - 1);
  const Index index = setOfMembers(l.base, j, m, size);
  return index < 0 ? kInfinity : setScore(l.base, c, j, index);
}

// ---- the walks ----

// Counts node j's walks through the partner's sets into the thread's marks:
// the distinct parents reached go to t.reached, their walks to t.walks;
// how many parents.
int collectWalks(SetScratch &t, const SetLayer &own, const LinkRows &ownLinks,
                 const SetLayer &partner, const LinkRows &partnerLinks, int j) {
  t.weighing = nextGeneration(t.weighing, t.mark, std::max(own.n, partner.n));
  int count = 0;
  Index steps = 0;
  for (Index e = ownLinks.offset[j]; e < ownLinks.offset[j + 1]; ++e) {
    const int a = ownLinks.ids[e];
    const int *m = partner.members + static_cast<Index>(a) * partner.maxParents;
    for (int s = 0; s < partner.maxParents && m[s] != 0; ++s) {
      const int p = m[s] - 1;
      for (Index f = partnerLinks.offset[p]; f < partnerLinks.offset[p + 1]; ++f) {
        const int k = partnerLinks.ids[f];
        if (k == j) continue;
        if (t.mark[k] != t.weighing) {
          t.mark[k] = t.weighing;
          t.walks[k] = 0;
          t.reached[count++] = k;
        }
        ++t.walks[k];
      }
      steps += partnerLinks.offset[p + 1] - partnerLinks.offset[p];
    }
  }
  t.work += steps + kScatteredWork;
  return count;
}

int walksTo(const SetScratch &t, int k) { return t.mark[k] == t.weighing ? t.walks[k] : 0; }

// ---- one node's draw ----

struct NodeMass {
  double single;   // the single-parent base
  double reached;  // added to the reached single parents
  double sets;     // the sets' base
  double touched;  // added to the sets holding a reached candidate
  int touchedCount;
  int reachedCount;
  int enveloped;   // reached parents weighed by the node's bound, not yet read
  double scale;    // masses are in units of exp(logTop + scale)
  double total() const { return single + reached + sets + touched; }
};

// The touched sets of node j (those holding a reached candidate), each
// once, with what the walks add to them. Positions x are taken in order,
// and a set goes with its first reached position.
template <typename Visit>
void forEachTouchedSet(const SetBase &b, int j, const double *logGrowth, Visit visit) {
  const int count = b.count[j];
  for (int x = 0; x < count; ++x) {
    if (!(logGrowth[x] > 0.0)) continue;
    const auto earlierReached = [&](int y) { return y < x && logGrowth[y] > 0.0; };
    for (int y = 0; y < count; ++y) {
      if (y == x || earlierReached(y)) continue;
      const int lo = std::min(x, y), hi = std::max(x, y);
      visit(pairIndex(lo, hi), logGrowth[x] + logGrowth[y], lo, hi, -1);
    }
    if (b.maxParents < 3) continue;
    for (int z = 1; z < count; ++z) {
      if (z == x || earlierReached(z)) continue;
      for (int y = 0; y < z; ++y) {
        if (y == x || earlierReached(y)) continue;
        int p[3] = {x, y, z};
        std::sort(p, p + 3);
        visit(b.pairs + tripleIndex(p[0], p[1], p[2]),
              logGrowth[x] + logGrowth[y] + logGrowth[z], p[0], p[1], p[2]);
      }
    }
  }
}

// exp(coupling * walks) for walk counts below kPathExpTable.
constexpr int kPathExpTable = 64;

// A reached parent's growth beyond its base weight, in the node's units.
double reachedGrowth(const SetScratch &t, double coupling, int walks, double scale) {
  if (scale == 0.0 && walks < kPathExpTable) return t.pathExp[walks] - 1.0;
  return std::exp(coupling * walks - scale) - std::exp(-scale);
}

// A hash of node j's reached parents and their walks, in order.
std::uint64_t walkSignature(const SetScratch &t, int reachedCount) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(reachedCount);
  for (int i = 0; i < reachedCount; ++i) {
    const int k = t.reached[i];
    const std::uint64_t word = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k)) << 32) |
                               static_cast<std::uint32_t>(t.walks[k]);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return h;
}

// Whether node j's walks reach the parents its held terms have, in the same
// order and by as many walks: its terms then repeat exactly.
bool sameWalks(const SetScratch &t, const HeldConditional &held, int reachedCount) {
  if (held.terms.size() != static_cast<std::size_t>(reachedCount)) return false;
  for (int i = 0; i < reachedCount; ++i) {
    const HeldTerm &term = held.terms[static_cast<std::size_t>(i)];
    if (term.parent != t.reached[i] || term.walks != t.walks[t.reached[i]]) return false;
  }
  return true;
}

// The slots of node j's reached parents into t.slot; the terms it held go to
// theirs first, and it holds none. The slots are mostly misses: have them
// all on their way first (the held parents mostly among them). A pair met
// for the first time reads its score from the table, mostly a miss too:
// asked for once every slot is found (they stay where they are once room is
// reserved), before any is read.
void findSlots(SetScratch &t, const ParentConditionals &c, ChangeSums &block,
               HeldConditional &held, int j, int reachedCount) {
  const int place = j % kTallyBlock;
  block.reserve(static_cast<std::size_t>(reachedCount));
  for (int i = 0; i < reachedCount; ++i) block.prefetch(place, t.reached[i]);
  if (held.repeats > 0) {
    for (const HeldTerm &term : held.terms) block.prefetch(place, term.parent);
    releaseHeld(block, place, held);
  }
  held.holding = false;
  for (int i = 0; i < reachedCount; ++i) {
    t.slot[i] = block.slot(place, t.reached[i]);
    if (std::isnan(block.weight(t.slot[i]))) prefetchScore(c, j, t.reached[i]);
  }
}

// The reached parents' masses into t.mass, their sum into m.reached: with
// sums (`block`) each parent's base weight from its slot, read from the
// table when the pair is new; without, an unlisted parent at the node's
// bound.
void weighReached(SetScratch &t, const ParentConditionals &c, int j, int reachedCount,
                  double coupling, double unit1, ChangeSums *block, NodeMass &m) {
  const NodeBase &single = c.node[j];
  const double *cum = c.listCum + c.listAt[j];
  for (int i = 0; i < reachedCount; ++i) {
    const int k = t.reached[i];
    double weight;
    t.envelope[i] = 0;
    if (block != nullptr) {
      double &kept = block->weight(t.slot[i]);
      if (std::isnan(kept)) kept = baseWeight(c, single, j, k);
      weight = kept;
    } else {
      const int position = positionOf(c, single, j, k);
      weight = position > 0 ? cum[position] - cum[position - 1] : position < 0 ? 0.0 : single.bound;
      t.envelope[i] = position == 0 ? 1 : 0;
      m.enveloped += t.envelope[i];
    }
    t.mass[i] =
        weight > 0.0 ? weight * unit1 * reachedGrowth(t, coupling, t.walks[k], m.scale) : 0.0;
    m.reached += t.mass[i];
    t.work += kScatteredWork;
  }
}

// Holds node j's terms as they stand (its held ones already released).
void holdWalks(const SetScratch &t, HeldConditional &held, int reachedCount) {
  held.holding = true;
  held.terms.resize(static_cast<std::size_t>(reachedCount));
  for (int i = 0; i < reachedCount; ++i)
    held.terms[static_cast<std::size_t>(i)] = {t.reached[i], t.walks[t.reached[i]], t.mass[i]};
}

// Node j's mass in its parts, given its walks (in t), in units of
// exp(logTop + scale); the parts' entries into t's scratch.
//
// With sums (after the burn-in) every reached parent is weighed exactly, its
// base weight kept in its slot of the sums, which it needs anyway, so that
// the table is read once per pair and not once per iteration; a node whose
// walks repeat its held ones (HeldConditional) takes their masses and reads
// no slot. Without, an unlisted parent weighs the node's bound (an
// envelope) until a draw lands on it: see drawNode().
NodeMass weighNode(SetScratch &t, const SetLayer &own, int j, int reachedCount, double coupling,
                   const LayerSums *sums) {
  const ParentConditionals &c = t.conditionals[own.id - 1];
  const SetBase &b = own.base;
  const NodeBase &single = c.node[j];
  const int count = b.count[j];
  const Index at = static_cast<Index>(j) * b.stride;
  // The largest growth any option can have: its members' walks at most.
  int most[kMaxSetSize] = {0, 0, 0};
  for (int i = 0; i < reachedCount; ++i) {
    int w = t.walks[t.reached[i]];
    for (int s = 0; s < b.maxParents; ++s)
      if (w > most[s]) std::swap(w, most[s]);
  }
  const double top = coupling * (most[0] + most[1] + most[2]);
  const double scale = top > kUnscaledGrowth ? top : 0.0;
  const double unit = scale == 0.0 ? 1.0 : std::exp(-scale);
  NodeMass m{};
  m.single = single.total * b.unit1[j] * unit;
  m.sets = b.perNode > 0 ? b.setTotal[j] * unit : 0.0;
  m.reachedCount = reachedCount;
  m.scale = scale;
  if (!(coupling > 0.0) || reachedCount == 0) return m;
  bool any = false;
  for (int i = 0; i < count; ++i) {
    const int walks = walksTo(t, b.candidate[at + i]);
    t.logGrowth[i] = coupling * walks;
    if (scale == 0.0)
      t.growth[i] = walks < kPathExpTable ? t.pathExp[walks] : std::exp(t.logGrowth[i]);
    any = any || walks > 0;
  }
  // Asked for while the reached parents are weighed.
  if (any) prefetchTouchedWeights(b, j, t.logGrowth);
  ChangeSums *block = sums != nullptr ? &sums->changes[j / kTallyBlock] : nullptr;
  HeldConditional *held = sums != nullptr ? &sums->held[j] : nullptr;
  bool repeated = false;
  if (held != nullptr) {
    const std::uint64_t signature = walkSignature(t, reachedCount);
    repeated = sums->signature[j] == signature;
    sums->signature[j] = signature;
  }
  if (repeated && held->holding && sameWalks(t, *held, reachedCount)) {
    for (int i = 0; i < reachedCount; ++i) {
      t.mass[i] = held->terms[static_cast<std::size_t>(i)].mass;
      t.envelope[i] = 0;
      m.reached += t.mass[i];
    }
    t.work += reachedCount;
  } else {
    if (block != nullptr) findSlots(t, c, *block, *held, j, reachedCount);
    weighReached(t, c, j, reachedCount, coupling, b.unit1[j], block, m);
    if (repeated) holdWalks(t, *held, reachedCount);
  }
  if (!any) return m;
  // Unscaled, a set's growth is the product of its members': no exp per set.
  const auto growthOf = [&](double logGrowth, int p0, int p1, int p2) {
    if (scale != 0.0) return std::exp(logGrowth - scale);
    return t.growth[p0] * t.growth[p1] * (p2 >= 0 ? t.growth[p2] : 1.0);
  };
  int touched = 0;
  forEachTouchedSet(b, j, t.logGrowth, [&](Index index, double growth, int p0, int p1, int p2) {
    const double w = touchedWeight(b, j, index, p0, p1, p2);
    const double added = w > 0.0 ? w * (growthOf(growth, p0, p1, p2) - unit) : 0.0;
    int *at = t.touchedAt + static_cast<Index>(touched) * kMaxSetSize;
    at[0] = p0;
    at[1] = p1;
    at[2] = p2;
    t.touchedSet[touched] = index;
    t.touchedMass[touched++] = added;
    m.touched += added;
  });
  m.touchedCount = touched;
  t.work += touched;
  return m;
}

// Writes set `index`'s members (1-based ascending) of node j into out.
void membersOf(const SetBase &b, int j, Index index, int *out) {
  int position[kMaxSetSize];
  const int size = setPositions(b, index, position);
  for (int m = 0; m < size; ++m)
    out[m] = b.candidate[static_cast<Index>(j) * b.stride + position[m]] + 1;
  std::sort(out, out + size);
}

// The reached parents weighed by the bound, weighed from the table.
void readEnveloped(SetScratch &t, const SetLayer &own, int j, double coupling, NodeMass &m) {
  const ParentConditionals &c = t.conditionals[own.id - 1];
  const NodeBase &single = c.node[j];
  m.reached = 0.0;
  for (int i = 0; i < m.reachedCount; ++i) {
    if (t.envelope[i]) {
      const int k = t.reached[i];
      const double s = scoreOf(c, j, k);
      const double weight = allowed(s) ? weightOf(single, s) : 0.0;
      t.mass[i] = weight > 0.0 ? weight * own.base.unit1[j] *
                                     reachedGrowth(t, coupling, t.walks[k], m.scale)
                               : 0.0;
      t.envelope[i] = 0;
      t.work += kScatteredWork;
    }
    m.reached += t.mass[i];
  }
  m.enveloped = 0;
}

// Rounds of the envelope draw before the enveloped parents are read.
constexpr int kSetEnvelopeRounds = 4;

// Draws node j's set into out (maxParents slots); its score. While some
// reached parents weigh the bound, a round that lands on one of them keeps
// it with probability weight / bound, else starts again: an accepted round
// is a draw from the exact conditional. After kSetEnvelopeRounds refused
// rounds their weights are read and the draw is exact.
double drawNode(SetScratch &t, const SetLayer &own, int j, NodeMass &m, double coupling,
                int *out) {
  ParentConditionals &c = t.conditionals[own.id - 1];
  const SetBase &b = own.base;
  std::fill(out, out + own.maxParents, 0);
  double u = 0.0;
  for (int round = 0;; ++round) {
    if (m.enveloped > 0 && round == kSetEnvelopeRounds) readEnveloped(t, own, j, coupling, m);
    u = t.uniforms.uniform(0.0, m.total());
    if (!(u >= m.single && u < m.single + m.reached)) break;
    double sum = m.single;
    int pick = -1;
    for (int i = 0; i < m.reachedCount; ++i) {
      if (!(t.mass[i] > 0.0)) continue;
      pick = i;
      sum += t.mass[i];
      if (u < sum) break;
    }
    if (pick < 0) break;
    const int k = t.reached[pick];
    if (!t.envelope[pick]) {
      out[0] = k + 1;
      return scoreOf(c, j, k);
    }
    const double s = scoreOf(c, j, k);
    const double v = t.uniforms.uniform(0.0, c.node[j].bound);
    t.work += kScatteredWork;
    if (allowed(s) && v < weightOf(c.node[j], s)) {
      out[0] = k + 1;
      return s;
    }
  }
  double at = m.single;
  if (u < at || !(m.total() > 0.0)) {
    const ParentDraw d = drawFromBase(c, j, t.uniforms, &t.work);
    out[0] = d.parent;
    return d.score;
  }
  at += m.reached;
  Index index = -1;
  const bool inBase = m.sets > 0.0 && (u < at + m.sets || m.touchedCount == 0);
  if (inBase) {
    const double *cum = b.cum + static_cast<Index>(j) * b.perNode;
    const double v = (u - at) / m.sets * cum[b.perNode - 1];
    index = std::upper_bound(cum, cum + b.perNode, v) - cum;
    if (index >= b.perNode) index = b.perNode - 1;
    while (index > 0 && !(setWeight(b, j, index) > 0.0)) --index;  // rounding at the top
    t.work += kScatteredWork;
  } else if (m.touchedCount > 0) {
    double sum = at + m.sets;
    for (int i = 0; i < m.touchedCount; ++i) {
      if (!(t.touchedMass[i] > 0.0)) continue;
      index = t.touchedSet[i];
      sum += t.touchedMass[i];
      if (u < sum) break;
    }
  }
  if (index < 0) {
    const ParentDraw d = drawFromBase(c, j, t.uniforms, &t.work);
    out[0] = d.parent;
    return d.score;
  }
  membersOf(b, j, index, out);
  return setScore(b, c, j, index);
}

// Node j's conditional in the averaged sums (gibbs_estimate.h): the base
// parts share out the candidates' base masses, the walks' parts go to their
// parents.
void addSetConditional(SetScratch &t, const SetLayer &own, int j, const NodeMass &m,
                       Index iteration, const LayerSums &sums) {
  if (sums.lastAdded[j] >= iteration) return;
  sums.lastAdded[j] = iteration;
  sums.iterations[j] += 1.0;
  const double z = m.total();
  sums.share[j] += (m.single + m.sets) / z;
  if (!(m.reached > 0.0) && !(m.touched > 0.0)) return;
  ChangeSums &block = sums.changes[j / kTallyBlock];
  const int place = j % kTallyBlock;
  const double inverse = 1.0 / z;
  HeldConditional &held = sums.held[j];
  if (held.holding) {
    held.inverse = inverse;
    ++held.repeats;
  } else {
    for (int i = 0; i < m.reachedCount; ++i)
      if (t.mass[i] > 0.0) block.sum(t.slot[i]) += t.mass[i] * inverse;
  }
  if (m.touchedCount == 0) return;
  const SetBase &b = own.base;
  const int count = b.count[j];
  std::fill(t.positionChange, t.positionChange + count, 0.0);
  for (int i = 0; i < m.touchedCount; ++i) {
    const int *at = t.touchedAt + static_cast<Index>(i) * kMaxSetSize;
    for (int s = 0; s < kMaxSetSize && at[s] >= 0; ++s) t.positionChange[at[s]] += t.touchedMass[i];
  }
  // Most of a node's candidates change in every iteration its walks reach
  // one of them: their sums are dense (setSetSums()).
  for (int i = 0; i < count; ++i)
    if (t.positionChange[i] > 0.0) block.addDense(place, i, t.positionChange[i] * inverse);
}

// ---- the sweep ----

// The tallied part of node j's run of its set, to the sink; a new run starts.
void flushSetRun(const SetChain &chain, SetLayer &l, int j, TallySink &sink) {
  const Index from = std::max<Index>(l.runStart[j], chain.burnIn);
  if (chain.iteration > from) {
    const int *m = l.members + static_cast<Index>(j) * l.maxParents;
    for (int s = 0; s < l.maxParents && m[s] != 0; ++s)
      sink.add(l.id, j, m[s] - 1, chain.iteration - from);
  }
  l.runStart[j] = chain.iteration;
}

struct SetSweep {
  SetChain *chain;
  SetLayer *own;
  const LinkRows *ownLinks;
  const SetLayer *partner;
  const LinkRows *partnerLinks;
  bool walk;  // the walks are needed: for the weights, or for the path count
  // Where the runs of moving nodes end as they are drawn, when the sink
  // takes whole blocks from several threads at once; else null, and they
  // end after the sweep.
  TallySink *sink;

  // What node j's draw reads is asked for from memory some nodes before it,
  // each step reading what the one before brought: the node's base and
  // links, the linked partner nodes' sets, the link rows of their members.
  void prefetchAhead(const SetScratch &t, const SetLayer &l, int j, int last) const {
    const ParentConditionals &c = t.conditionals[l.id - 1];
    constexpr int kBase = 8, kPartner = 6, kRows = 3;
    if (j + kBase < last) {
      const int a = j + kBase;
      __builtin_prefetch(&c.node[a]);
      __builtin_prefetch(c.listId + c.listAt[a]);
      __builtin_prefetch(c.listCum + c.listAt[a]);
      __builtin_prefetch(ownLinks->offset + a);
      __builtin_prefetch(l.base.candidate + static_cast<Index>(a) * l.base.stride);
    }
    if (!walk) return;
    if (j + kPartner < last) {
      const int a = j + kPartner;
      __builtin_prefetch(ownLinks->ids + ownLinks->offset[a]);
      for (Index e = ownLinks->offset[a]; e < ownLinks->offset[a + 1]; ++e)
        __builtin_prefetch(partner->members +
                           static_cast<Index>(ownLinks->ids[e]) * partner->maxParents);
    }
    if (j + kRows < last) {
      const int a = j + kRows;
      for (Index e = ownLinks->offset[a]; e < ownLinks->offset[a + 1]; ++e) {
        const int *m =
            partner->members + static_cast<Index>(ownLinks->ids[e]) * partner->maxParents;
        for (int s = 0; s < partner->maxParents && m[s] != 0; ++s)
          __builtin_prefetch(partnerLinks->ids + partnerLinks->offset[m[s] - 1]);
      }
    }
  }

  static bool part(void *context, int block, int worker) {
    const SetSweep &p = *static_cast<const SetSweep *>(context);
    try {
      p.drawBlock(block, p.chain->workers[worker]);
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }

  void drawBlock(int block, SetScratch &t) const {
    SetChain &ch = *chain;
    SetLayer &l = *own;
    const int first = block * kSumBlock;
    const int last = std::min(l.n, first + kSumBlock);
    ConditionalSums *s = ch.iteration >= ch.burnIn ? ch.sums : nullptr;
    const LayerSums layerSums = s != nullptr ? s->layer(l.id) : LayerSums{};
    double score = 0.0, term = 0.0;
    int moved = 0;
    Index paths = 0;
    for (int j = first; j < last; ++j) {
      prefetchAhead(t, l, j, last);
      const int reached = walk ? collectWalks(t, l, *ownLinks, *partner, *partnerLinks, j) : 0;
      NodeMass m = weighNode(t, l, j, reached, ch.coupling, s != nullptr ? &layerSums : nullptr);
      t.uniforms.start(ch.iteration, l.id, j);
      int *out = l.propMembers + static_cast<Index>(j) * l.maxParents;
      const double s0 = drawNode(t, l, j, m, ch.coupling, out);
      if (s != nullptr) addSetConditional(t, l, j, m, ch.iteration, layerSums);
      const int *now = l.members + static_cast<Index>(j) * l.maxParents;
      const bool changed = !std::equal(out, out + l.maxParents, now);
      int size = 0;
      Index nodePaths = 0;
      for (int k = 0; k < l.maxParents && out[k] != 0; ++k) {
        ++size;
        if (walk) nodePaths += walksTo(t, out[k] - 1);
      }
      l.propTerm[j] = changed ? expTerm(ch, s0, size) : l.term[j];
      // A run ended before a stop of the sweep counts the same: the node's
      // next run then starts where this one ended.
      if (changed && sink != nullptr) flushSetRun(ch, l, j, *sink);
      score += s0;
      term += l.propTerm[j];
      moved += changed ? 1 : 0;
      paths += nodePaths;
      t.work += kScatteredWork;
    }
    ch.blockScore[block] = score;
    ch.blockTerm[block] = term;
    ch.blockMoved[block] = moved;
    ch.blockPaths[block] = paths;
  }
};

bool runBlocks(SetChain &chain, int threads, int blocks, ThreadTeam::Task task, void *context) {
  if (chain.team != nullptr && threads > 1) return chain.team->run(blocks, task, context, threads);
  bool ok = true;
  for (int b = 0; b < blocks; ++b) ok = task(context, b, 0) && ok;
  return ok;
}

constexpr int kBlocksPerCheck = 2048;

LayerSweep sweepLayer(SetChain &chain, int threads, TallySink &sink, RunControl &control,
                      SetLayer &own, const LinkRows &ownLinks, const SetLayer &partner,
                      const LinkRows &partnerLinks) {
  const int n = own.n;
  const int blocks = (n + kSumBlock - 1) / kSumBlock;
  const bool countPaths = own.id == 1 && chain.pathThin > 0 &&
                          (chain.iteration + 1) % chain.pathThin == 0;
  const int block = sink.childrenPerBlock();
  TallySink *drawSink = block > 0 && kSumBlock % block == 0 ? &sink : nullptr;
  SetSweep sweep{&chain, &own, &ownLinks, &partner, &partnerLinks,
                 chain.coupling > 0.0 || countPaths, drawSink};
  if (chain.sums != nullptr && chain.iteration >= chain.burnIn) chain.sums->markUnsettled();
  for (int from = 0; from < blocks; from += kBlocksPerCheck) {
    const int count = std::min(kBlocksPerCheck, blocks - from);
    struct Offset {
      SetSweep *sweep;
      int from;
      static bool part(void *context, int b, int worker) {
        Offset &o = *static_cast<Offset *>(context);
        return SetSweep::part(o.sweep, o.from + b, worker);
      }
    } offset{&sweep, from};
    if (!runBlocks(chain, threads, count, Offset::part, &offset)) throw std::bad_alloc();
    for (int w = 0; w < chain.workerCount; ++w) {
      chain.workSinceCheck += chain.workers[w].work;
      chain.workers[w].work = 0;
    }
    if (stopRequested(chain, control)) return {true, false, 0, 0.0, 0.0};
  }
  double scoreSum = 0.0;
  int moved = 0;
  Index paths = 0;
  for (int b = 0; b < blocks; ++b) {
    scoreSum += chain.blockScore[b];
    chain.expSum += chain.blockTerm[b];
    moved += chain.blockMoved[b];
    paths += chain.blockPaths[b];
  }
  if (countPaths) {
    chain.paths = paths;
    chain.pathsAt = chain.iteration;
  }
  const int K = own.maxParents;
  for (int j = 0; drawSink == nullptr && j < n; ++j) {
    const int *now = own.members + static_cast<Index>(j) * K;
    const int *next = own.propMembers + static_cast<Index>(j) * K;
    if (!std::equal(next, next + K, now)) flushSetRun(chain, own, j, sink);
  }
  std::swap(own.members, own.propMembers);
  std::swap(own.term, own.propTerm);
  return {false, true, moved, scoreSum, chain.expSum};
}

}  // namespace

SetChain *newSetChain(const LayerInput &layer1, const SetTables &sets1, const LayerInput &layer2,
                      const SetTables &sets2, LinkRows links1, LinkRows links2, double nObs,
                      double coupling, int threads, Index burnIn, Index firstIteration,
                      const Allocator &memory, BadScore *bad, int *badLayer,
                      ParentConditionals *const *prepared) {
  auto *chain = new (memory.allocate(memory.context, sizeof(SetChain))) SetChain();
  chain->layer1 = makeLayer(1, layer1, sets1, memory);
  chain->layer2 = makeLayer(2, layer2, sets2, memory);
  chain->links1 = links1;
  chain->links2 = links2;
  chain->nObs = nObs;
  chain->logNObs = std::log(nObs);
  chain->coupling = coupling;
  chain->burnIn = burnIn;
  chain->iteration = firstIteration;
  chain->threads = threads;
  chain->workerCount = usableThreads(threads);
  chain->team = nullptr;
  chain->pathsAt = -1;
  const int blocks = (std::max(layer1.n, layer2.n) + kSumBlock - 1) / kSumBlock;
  chain->blockScore = memory.array<double>(blocks);
  chain->blockTerm = memory.array<double>(blocks);
  chain->blockMoved = memory.array<int>(blocks);
  chain->blockPaths = memory.array<Index>(blocks);
  const LayerInput *inputs[] = {&layer1, &layer2};
  const SetTables *tables[] = {&sets1, &sets2};
  SetLayer *layers[] = {&chain->layer1, &chain->layer2};
  for (int l = 0; l < 2; ++l) {
    SetLayer &layer = *layers[l];
    layer.conditionals = chainConditionals(*inputs[l], l, coupling, threads, memory, prepared, bad);
    if (layer.conditionals == nullptr) {
      *badLayer = l + 1;
      return nullptr;
    }
    layer.base = newSetBase(*tables[l], *layer.conditionals, threads, memory);
    std::fill(layer.runStart, layer.runStart + layer.n, firstIteration);
    for (int j = 0; j < layer.n; ++j) {
      layer.term[j] =
          expTerm(*chain, stateScore(layer, layer.members, j), setSize(layer, layer.members, j));
    }
  }
  const int most = std::max(layer1.n, layer2.n);
  const int slots = std::max(sets1.candidates, sets2.candidates);
  const Index touched =
      static_cast<Index>(slots) * slots + static_cast<Index>(slots) * setCount(slots, 2);
  double *pathExp = memory.array<double>(kPathExpTable);
  for (int w = 0; w < kPathExpTable; ++w) pathExp[w] = std::exp(coupling * w);
  chain->workers = memory.cacheAligned<SetScratch>(chain->workerCount);
  for (int w = 0; w < chain->workerCount; ++w) {
    SetScratch *t = new (&chain->workers[w]) SetScratch();
    for (int l = 0; l < 2; ++l) {
      t->conditionals[l] = *layers[l]->conditionals;
      setCoupling(t->conditionals[l], coupling, memory);
      attachDrawScratch(t->conditionals[l], memory);
    }
    t->mark = memory.array<std::uint32_t>(most);
    std::fill(t->mark, t->mark + most, std::uint32_t(0));
    t->walks = memory.array<int>(most);
    t->weighing = 0;
    t->reached = memory.array<int>(most);
    t->mass = memory.array<double>(most);
    t->envelope = memory.array<char>(most);
    t->slot = memory.array<std::size_t>(most);
    t->logGrowth = memory.array<double>(std::max(slots, 1));
    t->growth = memory.array<double>(std::max(slots, 1));
    t->pathExp = pathExp;
    t->positionChange = memory.array<double>(std::max(slots, 1));
    t->touchedSet = memory.array<Index>(std::max<Index>(touched, 1));
    t->touchedMass = memory.array<double>(std::max<Index>(touched, 1));
    t->touchedAt = memory.array<int>(std::max<Index>(touched, 1) * kMaxSetSize);
    t->work = 0;
  }
  setSetKey(*chain, nullptr);
  *badLayer = 0;
  return chain;
}

void setSetKey(SetChain &chain, const std::uint32_t *words) { setChainKey(chain, words); }

void setSetThreads(SetChain &chain, int threads) { setChainThreads(chain, threads); }

RunStatus runSets(SetChain &chain, int count, TallySink &sink, const IterationRecord &out,
                  RunControl &control, Index *stoppedAt) {
  const int blocks = (std::max(chain.layer1.n, chain.layer2.n) + kSumBlock - 1) / kSumBlock;
  const int threads = chainRunThreads(chain, count, blocks);
  return runSweeps(
      chain, count, out, control, stoppedAt, [&] { chain.expSum = 0.0; },
      [&](SetLayer &own, const LinkRows &ownLinks, const SetLayer &partner,
          const LinkRows &partnerLinks) {
        return sweepLayer(chain, threads, sink, control, own, ownLinks, partner, partnerLinks);
      });
}

void endSetThreads(SetChain &chain) { endChainTeam(chain); }

void flushSetTallies(SetChain &chain, TallySink &sink) {
  for (SetLayer *l : {&chain.layer1, &chain.layer2})
    for (int j = 0; j < l->n; ++j) flushSetRun(chain, *l, j, sink);
}

void setSetPathThin(SetChain &chain, int thin) { chain.pathThin = std::max(0, thin); }

Index setCoupledPaths(SetChain &chain) {
  if (chain.pathsAt == chain.iteration) return chain.paths;
  SetScratch &t = chain.workers[0];
  const SetLayer &l1 = chain.layer1;
  Index total = 0;
  for (int j = 0; j < l1.n; ++j) {
    const int *m = l1.members + static_cast<Index>(j) * l1.maxParents;
    if (m[0] == 0) continue;
    collectWalks(t, l1, chain.links1, chain.layer2, chain.links2, j);
    for (int s = 0; s < l1.maxParents && m[s] != 0; ++s) total += walksTo(t, m[s] - 1);
  }
  t.work = 0;
  return total;
}

SetView setLayerState(const SetChain &chain, int layer) {
  const SetLayer &l = layer == 1 ? chain.layer1 : chain.layer2;
  return {l.n, l.maxParents, l.members};
}

Index setIteration(const SetChain &chain) { return chain.iteration; }

void setSetSums(SetChain &chain, ConditionalSums *sums) {
  chain.sums = sums;
  if (sums == nullptr) return;
  const SetLayer *layers[] = {&chain.layer1, &chain.layer2};
  for (int l = 0; l < 2; ++l)
    sums->attachDense(l + 1, layers[l]->base.stride, layers[l]->base.candidate);
}

void settleSetSums(SetChain &chain) {
  ConditionalSums *sums = chain.sums;
  if (sums == nullptr || !sums->unsettled()) return;
  for (int layer = 1; layer <= 2; ++layer) {
    struct Settle {
      ConditionalSums *sums;
      int layer;
      static bool part(void *context, int block, int) {
        const Settle &s = *static_cast<const Settle *>(context);
        s.sums->settleBlock(s.layer, block);
        return true;
      }
    } settle{sums, layer};
    const int blocks = sums->blockCount(layer);
    runBlocks(chain, chainRunThreads(chain, 1, blocks), blocks, Settle::part, &settle);
  }
  sums->markSettled();
}

void setEdgeMass(const SetChain &chain, const ConditionalSums &sums, int layer, int threads,
                 EdgeMass *out) {
  const SetLayer &l = layer == 1 ? chain.layer1 : chain.layer2;
  CandidateMass sets;
  sets.stride = l.base.stride;
  sets.id = l.base.sortedId;
  sets.logMass = l.base.logMass;
  sets.logBase = l.base.logBase;
  averagedEdgeMass(*l.conditionals, sums, layer, threads, out, &sets);
}

}  // namespace orvanel
