// The Gibbs sampler: exact full-conditional draws of every node's parent.
#include "gibbs.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace orvanel {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Work units between two looks for a stop request (kStopCheckInterval) are
// about a walk step or an entry of a scanned row each; a scattered read of
// the table and a node's own step cost about kScatteredWork units.
constexpr Index kScatteredWork = 16;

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

// A node's options ranked by score (lower first), ties by id.
struct Ranked {
  double score;
  int id;
};

bool ranksBefore(const Ranked &a, const Ranked &b) {
  return a.score < b.score || (a.score == b.score && a.id < b.id);
}

// ranksBefore as a type, so that the selection of kept parents inlines it
// rather than calling through a pointer for every comparison.
struct RankOrder {
  bool operator()(const Ranked &a, const Ranked &b) const { return ranksBefore(a, b); }
};

}  // namespace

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

struct WalkMass;

// What one thread tells a node's walks apart by: per parent, the number of
// the last weighing that marked it (as listed or forbidden for the node
// weighed, or as reached by one of its walks).
struct WalkMarks {
  std::uint32_t *last;
  int size;  // parents of the largest layer weighed
  std::uint32_t weighing;
};

struct ParentConditionals {
  int n;
  const double *noParent;
  const double *parent;  // column-major: (child j, parent k) at k * n + j
  ForbiddenParents forbidden;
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
};

// The walks of a node, weighed for its draw. The m-th walk (counted from 0,
// in a fixed order) that ends at parent k adds
// b_k * exp(coupling * m) * (exp(coupling) - 1), so that the walks ending at
// k add b_k * (exp(coupling * paths) - 1) in all: what k weighs in the
// conditional beyond its base weight b_k. For a listed parent b_k is known;
// for an unlisted one the node's bound stands for it (an envelope) until its
// table entry is read. Walks are kept when few (kKeptWalks); more are walked
// again, in the same order, for each pass (the partner layer does not change
// during a sweep).

// One walk's share: the parent it ends at (0-based), its position in the
// node's list (0 unlisted, -1 forbidden) and its mass.
struct WalkMass {
  int parent;
  int position;
  int earlier;   // walks to the same parent before this one
  double mass;
  double score;  // of an unlisted parent, once read
};

struct Reach {
  WalkMass *walk;   // the walks with their masses, when at most kKeptWalks
  int kept;         // walks kept with their masses; -1 when there were more
  int *ends;        // every walk's parent, in walk order (kKeptWalks slots)
  int *keptAt;      // the places in ends of the kept walks, ascending (as many)
  int plain;        // plain walks, drawn after the kept ones: each of mass plainMass
  double plainMass;
  double scale;     // masses are in units of exp(scale)
  double baseMass;  // the base's mass in those units
  double reached;   // the walks' masses, summed in walk order
  double listed;    // the part of it on listed parents
  bool exact;       // unlisted masses from the table, not envelopes
  Index steps;      // walk steps taken to weigh them
};


namespace {

// ---- reading the table ----

double scoreOf(const ParentConditionals &c, int j, int k) {
  if (c.forbidden.forbids(j, k)) return kInfinity;
  return c.parent[static_cast<Index>(k) * c.n + j];
}

void prefetchScore(const ParentConditionals &c, int j, int k) {
  __builtin_prefetch(c.parent + static_cast<Index>(k) * c.n + j);
}

// A parent with a finite score; NaN never reaches the sampler (see prepareNode).
bool allowed(double score) { return score < kInfinity; }

// Whether k is among the rest: ranked after the tier's last parent.
bool inRest(const NodeTier &t, double score, int k) {
  return allowed(score) && (score > t.lastScore || (score == t.lastScore && k > t.lastId));
}

double weightOf(const NodeBase &b, double score) { return std::exp(-0.5 * score - b.logMax); }

// exp(coupling * m) * (exp(coupling) - 1), the growth of the m-th walk to a
// parent (from 0), in units of exp(scale).
double growthOf(const ParentConditionals &c, int m, double scale) {
  if (scale == 0.0 && m < kGrowthTable) return c.growth[m];
  return std::exp(c.coupling * m + c.logGrowth - scale);
}

// ---- preparing the base distributions ----

// An array starting on a cache line (the allocators promise less).
template <typename T>
T *cacheAligned(const Allocator &memory, Index n) {
  constexpr std::uintptr_t kLine = 64;
  auto *raw = static_cast<unsigned char *>(
      memory.allocate(memory.context, static_cast<std::size_t>(std::max<Index>(n, 1)) * sizeof(T) + kLine));
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(raw) + kLine - 1) / kLine * kLine;
  return reinterpret_cast<T *>(at);
}

WalkMarks newWalkMarks(int n, const Allocator &memory) {
  WalkMarks m{memory.array<std::uint32_t>(n), n, 0};
  std::fill(m.last, m.last + n, std::uint32_t(0));
  return m;
}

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
std::uint32_t newWeighing(WalkMarks &m) { return nextGeneration(m.weighing, m.last, m.size); }

// Rows of the table copied per block of children: each column then gives a
// short contiguous run, so the table is read once and in order, and a block's
// rows stay in cache for the passes over them.
int rowsPerBlock(int n) {
  const int fit = (1 << 18) / std::max(n, 1);  // about 2 MB of rows
  return std::max(8, std::min(64, fit) / 8 * 8);
}

// The best `keep` of `size` ranked options moved to the front (in no order);
// how many remain.
int keepBest(Ranked *ranked, int size, int keep) {
  if (size <= keep) return size;
  std::nth_element(ranked, ranked + keep - 1, ranked + size, RankOrder());
  return keep;
}

// Node j's base from its row (the diagonal and forbidden parents already +Inf).
// `kept` and `weight` hold 2 * (capacity + tierCapacity + 1) and
// capacity + tierCapacity + 1 entries of scratch. False for an unusable entry,
// which goes to *bad.
bool prepareNode(const ParentConditionals &c, int j, const double *row, Ranked *kept,
                 double *weight, const ConditionalTuning &tuning, BadScore *bad) {
  const int n = c.n;
  // One more than listed and tiered at most: the bound of what follows.
  const int keep = tuning.capacity + tuning.tierCapacity + 1;
  // Candidates gather in a buffer of twice the kept size, cut back to the
  // best when full: constant work per candidate, where a heap of the kept
  // parents takes a logarithm of their number.
  int size = 0;
  bool trimmed = false;
  Ranked worst{};
  for (int k = 0; k < n; ++k) {
    const double s = row[k];
    if (!allowed(s)) {
      if (std::isnan(s)) {
        *bad = {j, k, s};
        return false;
      }
      continue;
    }
    if (s == -kInfinity) {
      *bad = {j, k, s};
      return false;
    }
    const Ranked r{s, k};
    if (trimmed && !ranksBefore(r, worst)) continue;
    kept[size++] = r;
    if (size == 2 * keep) {
      size = keepBest(kept, size, keep);
      worst = kept[keep - 1];
      trimmed = true;
    }
  }
  size = keepBest(kept, size, keep);
  std::sort(kept, kept + size, RankOrder());

  const double s0 = c.noParent[j];
  NodeBase b{};
  b.logMax = size > 0 ? std::max(-0.5 * s0, -0.5 * kept[0].score) : -0.5 * s0;

  // Weight beyond the kept parents, in id order.
  double beyond = 0.0;
  if (size == keep) {
    const Ranked &last = kept[size - 1];
    for (int k = 0; k < n; ++k) {
      const double s = row[k];
      if (allowed(s) && ranksBefore(last, Ranked{s, k})) beyond += weightOf(b, s);
    }
  }
  for (int i = 0; i < size; ++i) weight[i] = weightOf(b, kept[i].score);
  const double noParentWeight = weightOf(b, s0);
  double total = noParentWeight + beyond;
  for (int i = 0; i < size; ++i) total += weight[i];

  // The shortest list after which a base draw expects at most
  // proposalsPerDraw proposals among the unlisted parents.
  const double proposalsFor = static_cast<double>(n - 1);
  int listed = 0;
  while (listed < size && listed < tuning.capacity &&
         proposalsFor * weight[listed] > tuning.proposalsPerDraw * total)
    ++listed;

  // A full list that still leaves too many proposals is followed by a tier,
  // which leaves at least one kept parent after it to bound the rest.
  const bool listFull = listed < size && proposalsFor * weight[listed] > tuning.proposalsPerDraw * total;
  const int tiered = listFull ? std::max(0, std::min(tuning.tierCapacity, size - listed - 1)) : 0;
  double rest = beyond;
  for (int i = size - 1; i >= listed + tiered; --i) rest += weight[i];
  NodeTier tier{};
  for (int i = listed; i < listed + tiered; ++i) tier.mass += weight[i];

  // The bounds and the last listed and tiered parents come from the rank
  // order; the list itself goes in id order.
  b.lastScore = listed > 0 ? kept[listed - 1].score : -kInfinity;
  b.lastId = listed > 0 ? kept[listed - 1].id : -1;
  b.bound = rest + tier.mass > 0.0 ? weight[listed] : 0.0;
  tier.count = tiered;
  tier.lastScore = tiered > 0 ? kept[listed + tiered - 1].score : b.lastScore;
  tier.lastId = tiered > 0 ? kept[listed + tiered - 1].id : b.lastId;
  tier.restBound = rest > 0.0 ? weight[listed + tiered] : 0.0;
  int *tierIds = c.tierId + c.tierAt[j];
  for (int i = 0; i < tiered; ++i) tierIds[i] = kept[listed + i].id;
  if (tiered > 0) {
    const double expected = tiered * b.bound / tier.mass;
    tier.maxTrials =
        static_cast<int>(std::min(std::ceil(expected * tuning.trialsPerExpected) + 1.0, 1e9));
    tier.lookAhead = static_cast<int>(std::min<double>(kProposalLookAhead, std::ceil(expected / 2)));
  }
  for (int i = 0; i < listed; ++i) kept[i].score = weight[i];  // now (weight, id)
  std::sort(kept, kept + listed, [](const Ranked &x, const Ranked &y) { return x.id < y.id; });
  const Index at = c.listAt[j];
  c.listCum[at] = noParentWeight;
  c.listScore[at] = s0;
  c.listId[at] = -1;
  for (int i = 0; i < listed; ++i) {
    const int k = kept[i].id;
    c.listCum[at + i + 1] = c.listCum[at + i] + kept[i].score;
    c.listScore[at + i + 1] = row[k];
    c.listId[at + i + 1] = k;
  }
  b.listMass = c.listCum[at + listed];
  b.total = b.listMass + tier.mass + rest;
  b.listed = listed;
  if (!(rest > 0.0)) {
    b.maxTrials = -1;
  } else {
    // A proposal is accepted with probability rest / ((n - 1) * restBound).
    // When that takes more proposals than an eighth of a row, a scan is
    // cheaper; otherwise enough proposals that a scan is needed with
    // probability below n^-1.5.
    const double expected = proposalsFor * tier.restBound / rest;
    if (expected > n / 8.0) {
      b.maxTrials = 0;
    } else {
      const double trials = std::ceil(expected * tuning.trialsPerExpected) + 1.0;
      b.maxTrials = static_cast<int>(std::min(trials, 1e9));
    }
    b.lookAhead = static_cast<int>(std::min<double>(kProposalLookAhead, std::ceil(expected / 2)));
  }
  c.node[j] = b;
  c.tier[j] = tier;
  return true;
}

struct BlockScratch {
  double *rows;
  Ranked *kept;
  double *weight;
  BadScore bad;
};

// A block's runs of consecutive columns lie a whole column apart in the
// table, on different pages, where no hardware prefetcher follows: each run
// is asked for this many columns before it is copied.
constexpr int kColumnsAhead = 16;

void prefetchRun(const double *first, int count) {
  const char *line = reinterpret_cast<const char *>(first);
  const char *end = reinterpret_cast<const char *>(first + count);
  for (; line < end; line += 64) __builtin_prefetch(line);
  __builtin_prefetch(end - 1);
}

void prepareBlock(const ParentConditionals &c, int first, int count, BlockScratch &s,
                  const ConditionalTuning &tuning) {
  const int n = c.n;
  const auto run = [&](int k) { return c.parent + static_cast<Index>(k) * n + first; };
  for (int k = 0; k < std::min(kColumnsAhead, n); ++k) prefetchRun(run(k), count);
  for (int k = 0; k < n; ++k) {
    if (k + kColumnsAhead < n) prefetchRun(run(k + kColumnsAhead), count);
    const double *column = run(k);
    for (int r = 0; r < count; ++r) s.rows[static_cast<Index>(r) * n + k] = column[r];
  }
  for (int r = 0; r < count; ++r) {
    const int j = first + r;
    double *row = s.rows + static_cast<Index>(r) * n;
    row[j] = kInfinity;
    if (c.forbidden.offset != nullptr)
      for (Index f = c.forbidden.offset[j]; f < c.forbidden.offset[j + 1]; ++f)
        row[c.forbidden.ids[f]] = kInfinity;
    BadScore bad{};
    if (!prepareNode(c, j, row, s.kept, s.weight, tuning, &bad)) {
      if (s.bad.child < 0 || bad.child < s.bad.child) s.bad = bad;
      return;
    }
  }
}

// ---- one draw ----

// The other node that a uniform on (0, n - 1) stands for.
int otherNode(double w, int j, int n) {
  Index c = static_cast<Index>(w);
  if (c >= n - 1) c = n - 2;  // rounding at the top of the range
  return static_cast<int>(c < j ? c : c + 1);
}

template <typename Uniforms>
void prefetchProposal(const ParentConditionals &c, Uniforms &uniforms, int j, int ahead) {
  double u;
  if (uniforms.peek(ahead, &u)) prefetchScore(c, j, otherNode((c.n - 1.0) * u, j, c.n));
}

// A parent of the rest by an exact scan of the row.
template <typename Uniforms>
ParentDraw scanRest(const ParentConditionals &c, int j, Uniforms &uniforms, Index *work) {
  const NodeBase &b = c.node[j];
  const NodeTier &t = c.tier[j];
  constexpr int kScanAhead = 16;
  double sum = 0.0;
  int lastInRest = -1;
  for (int k = 0; k < c.n; ++k) {
    if (k + kScanAhead < c.n) prefetchScore(c, j, k + kScanAhead);
    if (k != j) {
      const double s = scoreOf(c, j, k);
      if (inRest(t, s, k)) {
        sum += weightOf(b, s);
        lastInRest = k;
      }
    }
    c.scanCum[k] = sum;
  }
  *work += c.n;
  const double u = uniforms.uniform(0.0, sum);
  int k = static_cast<int>(std::upper_bound(c.scanCum, c.scanCum + c.n, u) - c.scanCum);
  if (k >= c.n) k = lastInRest;  // rounding at the top of the range
  if (k < 0) return {0, c.noParent[j]};  // no weight in the rest after all: cannot happen
  return {k + 1, scoreOf(c, j, k)};
}

// A parent of the rest: uniform proposals among the other nodes, each
// accepted with probability weight / restBound, so that an accepted one is
// drawn in proportion to its weight; after maxTrials misses, exactly by a
// scan. Every proposal takes two uniforms, so that the entries of those ahead
// are known.
template <typename Uniforms>
ParentDraw drawRest(const ParentConditionals &c, int j, Uniforms &uniforms, Index *work) {
  const NodeBase &b = c.node[j];
  const NodeTier &tier = c.tier[j];
  const int trials = b.maxTrials;
  const int ahead = b.lookAhead;
  for (int t = 0; t < std::min(trials, ahead); ++t) prefetchProposal(c, uniforms, j, 2 * t);
  for (int t = 0; t < trials; ++t) {
    if (t + ahead < trials) prefetchProposal(c, uniforms, j, 2 * ahead);
    const int k = otherNode(uniforms.uniform(0.0, c.n - 1.0), j, c.n);
    const double v = uniforms.uniform(0.0, tier.restBound);
    const double s = scoreOf(c, j, k);
    *work += kScatteredWork;
    if (inRest(tier, s, k) && v < weightOf(b, s)) return {k + 1, s};
  }
  return scanRest(c, j, uniforms, work);
}

// The tier's entry that a uniform on (0, count) stands for.
int tierEntry(double w, int count) { return std::min(static_cast<int>(w), count - 1); }

template <typename Uniforms>
void prefetchTierProposal(const ParentConditionals &c, const int *ids, int count,
                          Uniforms &uniforms, int j, int ahead) {
  double u;
  if (uniforms.peek(ahead, &u)) prefetchScore(c, j, ids[tierEntry(count * u, count)]);
}

// A parent of the tier: uniform proposals among its parents, each accepted
// with probability weight / bound (the tier's head weighs the bound); after
// maxTrials misses, exactly by a scan of the tier.
template <typename Uniforms>
ParentDraw drawTier(const ParentConditionals &c, int j, Uniforms &uniforms, Index *work) {
  const NodeBase &b = c.node[j];
  const NodeTier &tier = c.tier[j];
  const int *ids = c.tierId + c.tierAt[j];
  const int count = tier.count;
  const int trials = tier.maxTrials;
  const int ahead = tier.lookAhead;
  for (int t = 0; t < std::min(trials, ahead); ++t)
    prefetchTierProposal(c, ids, count, uniforms, j, 2 * t);
  for (int t = 0; t < trials; ++t) {
    if (t + ahead < trials) prefetchTierProposal(c, ids, count, uniforms, j, 2 * ahead);
    const int k = ids[tierEntry(uniforms.uniform(0.0, count), count)];
    const double v = uniforms.uniform(0.0, b.bound);
    const double s = scoreOf(c, j, k);
    *work += kScatteredWork;
    if (v < weightOf(b, s)) return {k + 1, s};
  }
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    sum += weightOf(b, scoreOf(c, j, ids[i]));
    c.scanCum[i] = sum;
  }
  *work += count * kScatteredWork;
  const double u = uniforms.uniform(0.0, sum);
  const int i = tierEntry(std::upper_bound(c.scanCum, c.scanCum + count, u) - c.scanCum, count);
  return {ids[i] + 1, scoreOf(c, j, ids[i])};
}

template <typename Uniforms>
ParentDraw drawFromBase(const ParentConditionals &c, int j, Uniforms &uniforms,
                        Index *work) {
  const NodeBase &b = c.node[j];
  const double u = uniforms.uniform(0.0, b.total);
  if (u >= b.listMass) {
    const NodeTier &tier = c.tier[j];
    if (u < b.listMass + tier.mass) return drawTier(c, j, uniforms, work);
    if (b.maxTrials >= 0) return drawRest(c, j, uniforms, work);
  }
  const Index at = c.listAt[j];
  const double *cum = c.listCum + at;
  int i = static_cast<int>(std::upper_bound(cum, cum + b.listed + 1, u) - cum);
  if (i > b.listed) i = b.listed;  // rounding at the top of the range
  return {c.listId[at + i] + 1, c.listScore[at + i]};
}

// A layer's tiers and lists while they are prepared: a slot of the largest
// size per node, so that the nodes may be prepared in any order, on any
// thread. Freed once the slots are packed.
class SlotStaging {
 public:
  SlotStaging(int n, const ConditionalTuning &tuning)
      : nodes_(std::max(n, 1)),
        listSlot_(tuning.capacity + 1),
        tierSlot_(std::max(tuning.tierCapacity, 1)),
        listAt_(new Index[nodes_ + 1]),
        tierAt_(new Index[nodes_ + 1]),
        cum_(new double[static_cast<std::size_t>(nodes_ * listSlot_)]),
        score_(new double[static_cast<std::size_t>(nodes_ * listSlot_)]),
        id_(new int[static_cast<std::size_t>(nodes_ * listSlot_)]),
        tierId_(new int[static_cast<std::size_t>(nodes_ * tierSlot_)]) {
    for (Index j = 0; j <= nodes_; ++j) {
      listAt_[j] = j * listSlot_;
      tierAt_[j] = j * tierSlot_;
    }
  }

  void attach(ParentConditionals &c) const {
    c.listAt = listAt_.get();
    c.tierAt = tierAt_.get();
    c.listCum = cum_.get();
    c.listScore = score_.get();
    c.listId = id_.get();
    c.tierId = tierId_.get();
  }

 private:
  Index nodes_, listSlot_, tierSlot_;
  std::unique_ptr<Index[]> listAt_, tierAt_;
  std::unique_ptr<double[]> cum_, score_;
  std::unique_ptr<int[]> id_, tierId_;
};

// Copies node j's entries from its slot to their packed place.
template <typename T>
void packSlot(const T *slots, const Index *slotAt, T *packed, const Index *packedAt, int j) {
  std::copy(slots + slotAt[j], slots + slotAt[j] + (packedAt[j + 1] - packedAt[j]),
            packed + packedAt[j]);
}

// Moves the prepared tiers and lists from their slots to the conditionals'
// memory, each node's right after the one before. Without `usable` (a score
// could not be weighed) every list and tier is left empty.
void packSlots(ParentConditionals &c, bool usable, const Allocator &memory) {
  const int n = c.n;
  Index *listAt = memory.array<Index>(Index(n) + 1);
  Index *tierAt = memory.array<Index>(Index(n) + 1);
  listAt[0] = 0;
  tierAt[0] = 0;
  for (int j = 0; j < n; ++j) {
    listAt[j + 1] = listAt[j] + (usable ? c.node[j].listed + 1 : 0);
    tierAt[j + 1] = tierAt[j] + (usable ? c.tier[j].count : 0);
  }
  double *cum = memory.array<double>(listAt[n]);
  double *score = memory.array<double>(listAt[n]);
  int *id = memory.array<int>(listAt[n]);
  int *tierId = memory.array<int>(tierAt[n]);
  for (int j = 0; j < n; ++j) {
    packSlot(c.listCum, c.listAt, cum, listAt, j);
    packSlot(c.listScore, c.listAt, score, listAt, j);
    packSlot(c.listId, c.listAt, id, listAt, j);
    packSlot(c.tierId, c.tierAt, tierId, tierAt, j);
  }
  c.listAt = listAt;
  c.tierAt = tierAt;
  c.listCum = cum;
  c.listScore = score;
  c.listId = id;
  c.tierId = tierId;
}

// Prepares every node's base, tier and list, in blocks of consecutive nodes
// on up to `threads` threads; the first unusable score, by child, to *bad.
void prepareNodes(const ParentConditionals &c, int threads, const ConditionalTuning &tuning,
                  BadScore *bad) {
  const int n = c.n;
  const int perBlock = rowsPerBlock(n);
  const int blocks = (n + perBlock - 1) / perBlock;
  int workers = 1;
#ifdef _OPENMP
  workers = std::max(1, std::min(usableThreads(threads), blocks));
#else
  (void)threads;
#endif
  // Scratch per worker; the arrays written are shared, every node written by
  // one worker.
  const Index keep = tuning.capacity + tuning.tierCapacity + 1;
  std::vector<BlockScratch> scratch(workers);
  std::vector<std::unique_ptr<double[]>> rows(workers), weights(workers);
  std::vector<std::unique_ptr<Ranked[]>> kept(workers);
  for (int w = 0; w < workers; ++w) {
    rows[w].reset(new double[static_cast<std::size_t>(perBlock) * n]);
    kept[w].reset(new Ranked[2 * keep]);
    weights[w].reset(new double[keep]);
    scratch[w] = BlockScratch{rows[w].get(), kept[w].get(), weights[w].get(), {-1, -1, 0.0}};
  }
#ifdef _OPENMP
#pragma omp parallel for num_threads(workers) schedule(dynamic, 1)
#endif
  for (int block = 0; block < blocks; ++block) {
    int w = 0;
#ifdef _OPENMP
    w = omp_get_thread_num();
#endif
    const int first = block * perBlock;
    prepareBlock(c, first, std::min(perBlock, n - first), scratch[w], tuning);
  }
  for (int w = 0; w < workers; ++w)
    if (scratch[w].bad.child >= 0 && (bad->child < 0 || scratch[w].bad.child < bad->child))
      *bad = scratch[w].bad;
}

}  // namespace

ConditionalTuning defaultTuning(int n) {
  ConditionalTuning t{};
  t.capacity = std::max(8, std::min(256, n / 128));
  t.tierCapacity = 4 * t.capacity;
  t.proposalsPerDraw = 0.25;
  t.trialsPerExpected = 1.5 * std::log(std::max(n, 2));
  // A round then reads the table with probability at most 1/3.
  t.envelopeShare = 0.5;
  return t;
}

// At most: as when every node's list and tier are full.
Index conditionalsBytes(int n, const ConditionalTuning &tuning) {
  const Index nodes = std::max(n, 1);
  const Index listEntries = tuning.capacity + 1;
  const Index perEntry = 2 * sizeof(double) + sizeof(int);  // cumulative weight, score, id
  // Per node: its base and tier, where its list and tier start, a row of the
  // scan, the walk counts and list marks.
  const Index perNode = sizeof(NodeBase) + sizeof(NodeTier) + 2 * sizeof(Index) +
                        tuning.tierCapacity * static_cast<Index>(sizeof(int)) + sizeof(double) +
                        sizeof(std::uint64_t) + sizeof(std::uint32_t) + sizeof(std::uint16_t);
  return static_cast<Index>(sizeof(ParentConditionals)) + nodes * listEntries * perEntry +
         nodes * perNode + kGrowthTable * static_cast<Index>(sizeof(double)) +
         kKeptWalks * static_cast<Index>(sizeof(WalkMass)) +
         2 * kKeptWalks * static_cast<Index>(sizeof(int)) + 2 * sizeof(Index) + 3 * 64;
}

ParentConditionals *newParentConditionals(const LayerInput &layer, double coupling,
                                          int threads, const ConditionalTuning &tuning,
                                          const Allocator &memory, BadScore *bad) {
  const int n = layer.n;
  auto *c = new (memory.allocate(memory.context, sizeof(ParentConditionals)))
      ParentConditionals();
  c->n = n;
  c->noParent = layer.noParent;
  c->parent = layer.parent;
  c->forbidden = layer.forbidden;
  c->coupling = coupling;
  c->envelopeShare = tuning.envelopeShare;
  c->node = cacheAligned<NodeBase>(memory, n);
  c->tier = memory.array<NodeTier>(n);
  c->growth = memory.array<double>(kGrowthTable);
  for (int m = 0; m < kGrowthTable; ++m)
    c->growth[m] = std::exp(coupling * m) * std::expm1(coupling);
  c->scanCum = memory.array<double>(n);
  c->listMark = memory.array<std::uint16_t>(n);
  std::fill(c->listMark, c->listMark + n, std::uint16_t(0));
  c->marks = newWalkMarks(n, memory);
  c->seen = memory.array<std::uint64_t>(n);
  std::fill(c->seen, c->seen + n, std::uint64_t(0));
  c->pass = 0;
  c->walks = memory.array<WalkMass>(kKeptWalks);
  c->walkEnds = memory.array<int>(kKeptWalks);
  c->keptAt = memory.array<int>(kKeptWalks);
  c->logGrowth = coupling > 30.0 ? coupling + std::log1p(-std::exp(-coupling))
                                 : std::log(std::expm1(coupling));
  *bad = {-1, -1, 0.0};
  SlotStaging staging(n, tuning);
  staging.attach(*c);
  if (n > 0) prepareNodes(*c, threads, tuning, bad);
  packSlots(*c, bad->child < 0, memory);
  return c;
}

namespace {

// ---- the reached parents ----

// k's position in node j's list (0 when unlisted): a search with no branch
// on the data.
int searchList(const ParentConditionals &c, const NodeBase &b, int j, int k) {
  if (b.listed == 0) return 0;
  const int *ids = c.listId + c.listAt[j];
  const int *first = ids + 1;
  int count = b.listed;
  while (count > 1) {
    const int half = count / 2;
    first = first[half] <= k ? first + half : first;
    count -= half;
  }
  return *first == k ? static_cast<int>(first - ids) : 0;
}

// A parent's list position (0 when unlisted) made -1 when it is forbidden.
int unlessForbidden(const ParentConditionals &c, int j, int k, int position) {
  return position == 0 && c.forbidden.offset != nullptr && c.forbidden.forbids(j, k) ? -1
                                                                                    : position;
}

// k's position in node j's list: 0 when unlisted, -1 when forbidden.
int positionOf(const ParentConditionals &c, const NodeBase &b, int j, int k) {
  return unlessForbidden(c, j, k, searchList(c, b, j, k));
}

// A parent's weight in the base from its position in the list (the bound
// for an unlisted one, nothing for a forbidden one).
double weightAt(const double *cum, const NodeBase &b, int position) {
  return position > 0 ? cum[position] - cum[position - 1] : position == 0 ? b.bound : 0.0;
}

// The list of node j opened for look-ups of parents by id through the
// layer's marks, for nodes of many walks, where marking the list costs little
// beside them; opened without look-ups it sets no marks and searches.
class OpenList {
 public:
  OpenList(const ParentConditionals &c, int j, bool lookUps = true)
      : c_(c), j_(j), b_(c.node[j]), ids_(c.listId + c.listAt[j]),
        cum_(c.listCum + c.listAt[j]), marked_(lookUps) {
    if (marked_)
      for (int p = 1; p <= b_.listed; ++p) c_.listMark[ids_[p]] = static_cast<std::uint16_t>(p);
  }

  // Marks are cleared by hand, not by a destructor: the list is opened in
  // frames that must own nothing with one.
  void close() const {
    if (marked_)
      for (int p = 1; p <= b_.listed; ++p) c_.listMark[ids_[p]] = 0;
  }

  // k's position in the list; 0 when unlisted, -1 when forbidden.
  int position(int k) const {
    if (!marked_) return positionOf(c_, b_, j_, k);
    return unlessForbidden(c_, j_, k, c_.listMark[k]);
  }

  double weight(int position) const { return cum_[position] - cum_[position - 1]; }

 private:
  const ParentConditionals &c_;
  int j_;
  const NodeBase &b_;
  const int *ids_;
  const double *cum_;
  bool marked_;
};

// Starts a pass over a node's walks: per parent, the walks ending there so far.
std::uint32_t newPass(ParentConditionals &c) { return nextGeneration(c.pass, c.seen, c.n); }

// The walks ending at k before this one in the current pass, counted per
// parent of the layer.
int nextWalkTo(ParentConditionals &c, std::uint32_t pass, int k) {
  const std::uint64_t v = c.seen[k];
  const int m = (v >> 32) == pass ? static_cast<int>(v & 0xffffffffu) : 0;
  c.seen[k] = (static_cast<std::uint64_t>(pass) << 32) | static_cast<std::uint32_t>(m + 1);
  return m;
}

// Calls visit(WalkMass) for every walk of node j in walk order, until visit
// returns true. Unlisted parents weigh the bound, or with `exact` their
// weight from the table.
template <typename Ends, typename Visit>
void forEachWalkMass(ParentConditionals &c, int j, const Ends &ends, const OpenList &list,
                     double scale, bool exact, Visit visit) {
  const NodeBase &b = c.node[j];
  const std::uint32_t pass = newPass(c);
  bool done = false;
  ends([&](int k) {
    if (done) return;
    const int m = nextWalkTo(c, pass, k);
    const int position = list.position(k);
    WalkMass w{k, position, m, 0.0, kInfinity};
    if (position > 0) {
      w.mass = list.weight(position) * growthOf(c, m, scale);
    } else if (position == 0) {
      double weight = b.bound;
      if (exact) {
        w.score = scoreOf(c, j, k);
        weight = allowed(w.score) ? weightOf(b, w.score) : 0.0;
      }
      w.mass = weight * growthOf(c, m, scale);
    }
    done = visit(w);
  });
}


// The i-th plain walk's parent: the plain walks are the node's walks in walk
// order with the kept ones (at ascending places keptAt) left out.
int plainEnd(const Reach &r, int i) {
  int at = i;
  for (int e = 0; e < r.kept && r.keptAt[e] <= at; ++e) ++at;
  return r.ends[at];
}

// The plain walks kept with their masses too, after the others: the order
// they are drawn in stays the same.
void keepEveryWalk(Reach &r) {
  const int walks = r.kept + r.plain;
  int next = 0;  // the next kept walk's place among keptAt
  int appended = r.kept;
  for (int i = 0; i < walks; ++i) {
    if (next < r.kept && r.keptAt[next] == i) {
      ++next;
      continue;
    }
    r.walk[appended++] = WalkMass{r.ends[i], 0, 0, r.plainMass, kInfinity};
  }
  r.kept = walks;
  r.plain = 0;
}

// The masses of the kept walks, from their parents' positions and counts.
void weighKept(const ParentConditionals &c, int j, Reach &r) {
  const NodeBase &b = c.node[j];
  const double *cum = c.listCum + c.listAt[j];
  double reached = 0.0;
  double listed = 0.0;
  for (int i = 0; i < r.kept; ++i) {
    WalkMass &w = r.walk[i];
    w.mass = weightAt(cum, b, w.position) * growthOf(c, w.earlier, r.scale);
    reached += w.mass;
    listed += w.position > 0 ? w.mass : 0.0;
  }
  r.reached = reached;
  r.listed = listed;
}

// The walks before walk i that end at its parent k.
int earlierWalksTo(const int *ends, int i, int k) {
  int earlier = 0;
  for (int e = 0; e < i; ++e) earlier += ends[e] == k;
  return earlier;
}

// A node's walk end points in walk order into r.ends, while there are at most
// kKeptWalks of them, and the places of the walks to a parent already marked
// in this weighing into r.keptAt; every parent reached is marked. The number
// of walks (beyond kKeptWalks only counted) and, in *flagged, of marked walks.
template <typename Ends>
int collectFewEnds(const Ends &ends, std::uint32_t *last, std::uint32_t weighing, Reach &r,
                   int *flagged) {
  const int self = ends.self();
  int *walkEnds = r.ends;
  int *keptAt = r.keptAt;
  int count = 0;
  int marked = 0;
  const auto collect = [&](int k) {
    walkEnds[count] = k;
    keptAt[marked] = count;
    marked += last[k] == weighing ? 1 : 0;
    last[k] = weighing;
    ++count;
  };
  ends.rows([&](const int *ids, Index length) {
    if (count + length <= kKeptWalks) {
      for (Index f = 0; f < length; ++f)
        if (ids[f] != self) collect(ids[f]);
      return;
    }
    for (Index f = 0; f < length; ++f) {
      if (ids[f] == self) continue;
      if (count < kKeptWalks) collect(ids[f]); else ++count;
    }
  });
  *flagged = marked;
  return count;
}

int forbiddenCount(const ParentConditionals &c, int j) {
  const ForbiddenParents &f = c.forbidden;
  return f.offset == nullptr ? 0 : static_cast<int>(f.offset[j + 1] - f.offset[j]);
}

// Marks node j's listed and forbidden parents as reached in this weighing.
void markListedAndForbidden(const ParentConditionals &c, const NodeBase &b, int j,
                            std::uint32_t *last, std::uint32_t weighing) {
  const int *listed = c.listId + c.listAt[j] + 1;
  for (int i = 0; i < b.listed; ++i) last[listed[i]] = weighing;
  const ForbiddenParents &f = c.forbidden;
  if (f.offset == nullptr) return;
  for (Index e = f.offset[j]; e < f.offset[j + 1]; ++e) last[f.ids[e]] = weighing;
}

// With the listed and forbidden parents left unmarked: the places of the
// walks to keep, the `repeats` marked ones (r.keptAt) and those whose parent
// is listed or forbidden, in walk order into r.keptAt; how many.
int keepLookedUp(const ParentConditionals &c, const NodeBase &b, int j, int count, int repeats,
                 Reach &r) {
  int repeat[kKeptWalks];
  std::copy(r.keptAt, r.keptAt + repeats, repeat);
  int next = 0;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const bool again = next < repeats && repeat[next] == i;
    next += again ? 1 : 0;
    if (again || positionOf(c, b, j, r.ends[i]) != 0) r.keptAt[kept++] = i;
  }
  return kept;
}

// A node of few walks. Most walks end at an unlisted parent no earlier walk
// reached: such a plain walk weighs the bound, as every other plain walk, so
// plain walks need no more than their parent, kept in r.ends, and are found
// by arithmetic. The others, walks to listed or forbidden parents and walks
// after the first to a parent, are kept with their masses in r.walk, before
// the plain walks in the order they are drawn in.
//
// The walks are told apart while they are collected, through the thread's
// marks: the node's listed and forbidden parents are marked first, so that a
// walk is kept exactly when its parent was marked before it, and only the
// kept walks are looked at again. Where the marks would outnumber the walks
// by far, every walk's parent is looked up instead.
template <typename Ends>
bool keepFewWalks(const ParentConditionals &c, WalkMarks &marks, int j, const Ends &ends,
                  Reach &r) {
  static_assert(kKeptWalks <= kGrowthTable, "kept walks find their growth in the table");
  const NodeBase &b = c.node[j];
  const bool marksTell = b.listed + forbiddenCount(c, j) <= kMarkedParents;
  const std::uint32_t weighing = newWeighing(marks);
  std::uint32_t *last = marks.last;
  if (marksTell) markListedAndForbidden(c, b, j, last, weighing);
  int flagged = 0;
  const int count = collectFewEnds(ends, last, weighing, r, &flagged);
  if (count > kKeptWalks) return false;
  if (!marksTell) flagged = keepLookedUp(c, b, j, count, flagged, r);
  const double *cum = c.listCum + c.listAt[j];
  int most = count > 0 ? 1 : 0;
  double keptMass = 0.0;
  double listed = 0.0;
  for (int e = 0; e < flagged; ++e) {
    const int i = r.keptAt[e];
    const int k = r.ends[i];
    const int position = positionOf(c, b, j, k);
    const int earlier = earlierWalksTo(r.ends, i, k);
    most = std::max(most, earlier + 1);
    const double mass = weightAt(cum, b, position) * c.growth[earlier];
    r.walk[e] = WalkMass{k, position, earlier, mass, kInfinity};
    keptMass += mass;
    listed += position > 0 ? mass : 0.0;
  }
  r.kept = flagged;
  r.plain = count - flagged;
  r.plainMass = b.bound * c.growth[0];
  r.reached = keptMass + r.plain * r.plainMass;
  r.listed = listed;
  r.scale = 0.0;
  if (c.coupling * most > kUnscaledGrowth) {
    keepEveryWalk(r);
    r.scale = c.coupling * most;
    weighKept(c, j, r);
  }
  return true;
}

// The base's mass in the walks' units, and whether the draw is exact from the
// start: when the unlisted parents' envelopes would make a round read the
// table too often.
void settleReach(const ParentConditionals &c, int j, Reach &r) {
  const NodeBase &b = c.node[j];
  r.baseMass = r.scale == 0.0 ? b.total : b.total * std::exp(-r.scale);
  r.exact = r.reached - r.listed > c.envelopeShare * (r.baseMass + r.listed);
}

// Weighs node j's walks when they are few, with the calling thread's marks:
// what a thread other than the sweep's may do, as it reads only what no draw
// writes. False, with nothing weighed, when the node has more walks.
template <typename Ends>
bool weighFewReached(const ParentConditionals &c, WalkMarks &marks, int j, const Ends &ends,
                     Reach &r) {
  if (!keepFewWalks(c, marks, j, ends, r)) return false;
  settleReach(c, j, r);
  if (r.exact) keepEveryWalk(r);  // their masses then come from the table
  return true;
}

// Weighs node j's many walks: walked in order, counted per parent; with many
// walks to one parent, walked again on a scale. On the sweep's thread only,
// as it uses the layer's marks.
template <typename Ends>
void weighManyReached(ParentConditionals &c, int j, const Ends &ends, Reach &r) {
  int most = 0;  // walks to one parent
  const OpenList list(c, j);
  r.scale = 0.0;
  for (;;) {
    double reached = 0.0;
    double listed = 0.0;
    forEachWalkMass(c, j, ends, list, r.scale, false, [&](const WalkMass &w) {
      reached += w.mass;
      listed += w.position > 0 ? w.mass : 0.0;
      most = std::max(most, w.earlier + 1);
      return false;
    });
    r.reached = reached;
    r.listed = listed;
    if (r.scale > 0.0 || !(c.coupling * most > kUnscaledGrowth)) break;
    r.scale = c.coupling * most;
  }
  r.kept = -1;
  r.plain = 0;
  list.close();
  settleReach(c, j, r);
}

// An exact draw reads the table entry of every unlisted parent reached: ask
// for them while the nodes before are drawn.
template <typename Ends>
void prefetchExactEntries(ParentConditionals &c, int j, const Ends &ends, const Reach &r) {
  if (!r.exact) return;
  if (r.kept >= 0) {
    for (int i = 0; i < r.kept; ++i)
      if (r.walk[i].position == 0) prefetchScore(c, j, r.walk[i].parent);
  } else {
    const OpenList list(c, j);
    ends([&](int k) {
      if (list.position(k) == 0) prefetchScore(c, j, k);
    });
    list.close();
  }
}

// Weighs node j's walks (see Reach) on the sweep's thread.
template <typename Ends>
void weighReached(ParentConditionals &c, int j, const Ends &ends, Reach &r) {
  if (!weighFewReached(c, c.marks, j, ends, r)) weighManyReached(c, j, ends, r);
  prefetchExactEntries(c, j, ends, r);
}

// The walk whose mass holds u, in walk order.
template <typename Ends>
bool walkAt(ParentConditionals &c, int j, const Ends &ends, const OpenList &list,
            const Reach &r, double u, WalkMass *found) {
  double cumulative = 0.0;
  if (r.kept >= 0) {
    for (int i = 0; i < r.kept; ++i) {
      cumulative += r.walk[i].mass;
      if (u < cumulative) {
        *found = r.walk[i];
        return true;
      }
    }
    if (r.plain == 0 || !(u >= cumulative)) return false;
    const double at = (u - cumulative) / r.plainMass;
    if (!(at < r.plain)) return false;  // rounding at the top of the range
    *found = WalkMass{plainEnd(r, static_cast<int>(at)), 0, 0, r.plainMass, kInfinity};
    return true;
  }
  bool hit = false;
  forEachWalkMass(c, j, ends, list, r.scale, r.exact, [&](const WalkMass &w) {
    cumulative += w.mass;
    if (u < cumulative) {
      *found = w;
      hit = true;
    }
    return hit;
  });
  return hit;
}

ParentDraw listedDraw(const ParentConditionals &c, int j, int position) {
  const Index at = c.listAt[j] + position;
  return {c.listId[at] + 1, c.listScore[at]};
}

// Node j's parent from its full conditional. Envelope rounds: the base and
// the walks' masses are drawn from together; a walk to an unlisted parent k
// is accepted with probability b_k / bound once its entry is read, else the
// round starts again. An accepted round is a draw from the conditional; after
// kEnvelopeRounds refused ones, or from the start when the envelopes weigh
// too much, the exact draw reads every unlisted parent's entry.
template <typename Ends, typename Uniforms>
ParentDraw drawReached(ParentConditionals &c, int j, const Ends &ends, Reach &r,
                       Uniforms &uniforms, Index *work) {
  if (!(r.reached > 0.0)) return drawFromBase(c, j, uniforms, work);
  const NodeBase &b = c.node[j];
  const OpenList list(c, j, r.kept < 0);  // kept walks carry their positions
  WalkMass w{};
  if (!r.exact) {
    for (int round = 0; round < kEnvelopeRounds; ++round) {
      const double u = uniforms.uniform(0.0, r.baseMass + r.reached);
      if (!(u < r.reached) || !walkAt(c, j, ends, list, r, u, &w)) {
        list.close();
        return drawFromBase(c, j, uniforms, work);
      }
      if (w.position > 0) {
        list.close();
        return listedDraw(c, j, w.position);
      }
      const double s = scoreOf(c, j, w.parent);
      const double v = uniforms.uniform(0.0, b.bound);
      *work += kScatteredWork;
      if (allowed(s) && v < weightOf(b, s)) {
        list.close();
        return {w.parent + 1, s};
      }
    }
    r.exact = true;
    keepEveryWalk(r);
  }
  double reached = 0.0;
  if (r.kept >= 0) {
    for (int i = 0; i < r.kept; ++i) {
      WalkMass &m = r.walk[i];
      if (m.position == 0) {
        m.score = scoreOf(c, j, m.parent);
        const double weight = allowed(m.score) ? weightOf(b, m.score) : 0.0;
        m.mass = weight * growthOf(c, m.earlier, r.scale);
        *work += kScatteredWork;
      }
      reached += m.mass;
    }
  } else {
    forEachWalkMass(c, j, ends, list, r.scale, true, [&](const WalkMass &m) {
      reached += m.mass;
      *work += kScatteredWork;
      return false;
    });
  }
  r.reached = reached;
  if (reached > 0.0) {
    const double u = uniforms.uniform(0.0, r.baseMass + reached);
    if (u < reached && walkAt(c, j, ends, list, r, u, &w)) {
      list.close();
      return w.position > 0 ? listedDraw(c, j, w.position) : ParentDraw{w.parent + 1, w.score};
    }
  }
  list.close();
  return drawFromBase(c, j, uniforms, work);
}

// Calls visit(k) for every walk of `ends`, in walk order, from its rows.
template <typename Ends, typename Visit>
void visitWalks(const Ends &ends, Visit visit) {
  const int self = ends.self();
  ends.rows([&](const int *ids, Index length) {
    for (Index f = 0; f < length; ++f)
      if (ids[f] != self) visit(ids[f]);
  });
}

// The walks of a node given as distinct parents and their path counts.
struct CountedEnds {
  const int *node;
  const int *paths;
  int count;

  template <typename Visit>
  void operator()(Visit visit) const {
    visitWalks(*this, visit);
  }

  // The walks as rows of ids (here of one id each); none ends at self().
  template <typename VisitRow>
  void rows(VisitRow visit) const {
    for (int i = 0; i < count; ++i)
      for (int m = 0; m < paths[i]; ++m) visit(node + i, Index(1));
  }
  int self() const { return -1; }
};

template <typename Uniforms>
ParentDraw drawParentWith(ParentConditionals &c, int j, const int *reached, const int *paths,
                          int count, Uniforms &uniforms, Index *work) {
  if (!(c.coupling > 0.0) || count == 0) return drawFromBase(c, j, uniforms, work);
  const CountedEnds ends{reached, paths, count};
  Reach r{};
  r.walk = c.walks;
  r.ends = c.walkEnds;
  r.keptAt = c.keptAt;
  weighReached(c, j, ends, r);
  return drawReached(c, j, ends, r, uniforms, work);
}

}  // namespace

ParentDraw drawParent(ParentConditionals &c, int j, const int *reached, const int *paths,
                      int count, UniformStream &uniforms, Index *work) {
  return drawParentWith(c, j, reached, paths, count, uniforms, work);
}

ParentDraw drawParent(ParentConditionals &c, int j, const int *reached, const int *paths,
                      int count, CounterUniforms &uniforms, Index *work) {
  return drawParentWith(c, j, reached, paths, count, uniforms, work);
}

BaseShape baseShape(const ParentConditionals &c, int j) {
  const NodeBase &b = c.node[j];
  BaseShape shape{};
  const NodeTier &t = c.tier[j];
  shape.listed = b.listed;
  shape.tiered = t.count;
  shape.maxTrials = b.maxTrials;
  shape.restShare = (b.total - b.listMass) / b.total;
  shape.proposalsPerDraw = (t.count * b.bound + (c.n - 1.0) * t.restBound) / b.total;
  return shape;
}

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
// and scratch of its own for the draws.
ParentConditionals threadConditionals(const ParentConditionals &shared, const Allocator &memory) {
  const int n = shared.n;
  ParentConditionals c = shared;
  c.scanCum = memory.array<double>(n);
  c.listMark = memory.array<std::uint16_t>(n);
  std::fill(c.listMark, c.listMark + n, std::uint16_t(0));
  c.marks = newWalkMarks(n, memory);
  c.seen = memory.array<std::uint64_t>(n);
  std::fill(c.seen, c.seen + n, std::uint64_t(0));
  c.pass = 0;
  c.walks = memory.array<WalkMass>(kKeptWalks);
  c.walkEnds = memory.array<int>(kKeptWalks);
  c.keptAt = memory.array<int>(kKeptWalks);
  return c;
}

void allocateWorkers(GibbsChain &chain, const Allocator &memory) {
  chain.workers = cacheAligned<SweepThread>(memory, chain.workerCount);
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
// nodes cover whole), ends the runs of the nodes that move into it. Node j + kReachAhead's walks are
// weighed, and node j + kBaseAhead's base asked for, before node j is drawn;
// none of this draws. Each node draws from its own stream, so that the
// result depends on nothing but the node, whichever thread draws it.
void drawPart(const GibbsChain &chain, SweepThread &t, GibbsLayer &own,
              const LinkRows &ownLinks, const GibbsLayer &partner,
              const LinkRows &partnerLinks, int first, int last, TallySink *sink) {
  ParentConditionals &c = t.conditionals[own.id - 1];
  const bool coupled = chain.coupling > 0.0;
  const WeighInputs in{&c, &ownLinks, PartnerState{partner.parent, partner.hasParent},
                       &partnerLinks};
  const auto slot = [&](int j) -> Reach & { return t.reach[j % (kReachAhead + 1)]; };
  const auto weigh = [&](int a) {
    Reach &r = slot(a);
    r.steps = 0;
    weighReached(c, a, endsOf(in, a, &r.steps), r);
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

struct SweepResult {
  bool stopped;
  int moves;
  double score;
  double exp;
};

// Draws every node of `own` given the partner layer, on `threads` threads.
// The draws of a sweep read only the partner's state, so they go to the
// proposal arrays and become the state together at the end (a stop in
// between leaves the layer as it was). The sums and the moved nodes are
// taken in node order afterwards, the same for any number of threads. The
// runs of moving nodes end as they are drawn when the sink takes them from
// several threads at once, else at the end.
SweepResult sweepLayer(GibbsChain &chain, int threads, TallySink &sink, RunControl &control,
                       GibbsLayer &own, const LinkRows &ownLinks, const GibbsLayer &partner,
                       const LinkRows &partnerLinks) {
  const int n = own.n;
  const int perPart = nodesPerPart(n, threads);
  const int perCheck = std::max(perPart, kNodesPerCheck / perPart * perPart);
  const int block = sink.childrenPerBlock();
  TallySink *drawSink = block > 0 && perPart % block == 0 ? &sink : nullptr;
  for (int from = 0; from < n; from += perCheck) {
    const int to = std::min(n, from + perCheck);
    const int parts = (to - from + perPart - 1) / perPart;
    const int workers = std::min(threads, parts);
    // A tally table that cannot grow throws; no exception may leave the
    // parallel region, so it is thrown again after it, on this thread.
    std::atomic<bool> outOfMemory{false};
#ifdef _OPENMP
#pragma omp parallel for num_threads(workers) schedule(dynamic, 1) if (workers > 1)
#endif
    for (int part = 0; part < parts; ++part) {
      int w = 0;
#ifdef _OPENMP
      w = omp_get_thread_num();
#endif
      const int first = from + part * perPart;
      try {
        drawPart(chain, chain.workers[w], own, ownLinks, partner, partnerLinks, first,
                 std::min(to, first + perPart), drawSink);
      } catch (const std::bad_alloc &) {
        outOfMemory.store(true);
      }
    }
    (void)workers;
    if (outOfMemory.load()) throw std::bad_alloc();
    for (int w = 0; w < threads; ++w) {
      chain.workSinceCheck += chain.workers[w].work;
      chain.workers[w].work = 0;
    }
    if (stopRequested(chain, control)) return {true, 0, 0.0, 0.0};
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
  return {false, own.nMoved, scoreSum, chain.expSum};
}

void record(double *slot, Index i, double value) {
  if (slot != nullptr) slot[i] = value;
}

void record(int *slot, Index i, int value) {
  if (slot != nullptr) slot[i] = value;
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
  for (int i = 0; i < count; ++i) {
    chain.expSum = 0.0;
    const SweepResult r2 = sweepLayer(chain, threads, sink, control, chain.layer2, chain.links2,
                                      chain.layer1, chain.links1);
    if (r2.stopped) {
      *stoppedAt = chain.iteration;
      return RunStatus::stopped;
    }
    const SweepResult r1 = sweepLayer(chain, threads, sink, control, chain.layer1, chain.links1,
                                      chain.layer2, chain.links2);
    if (r1.stopped) {
      *stoppedAt = chain.iteration;
      return RunStatus::stopped;
    }
    record(out.score2, i, r2.score);
    record(out.exp2, i, r2.exp);
    record(out.score1, i, r1.score);
    record(out.exp1, i, r1.exp);
    record(out.committed2, i, 1);
    record(out.committed1, i, 1);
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

void flushGibbsTallies(GibbsChain &chain, TallySink &sink) {
  for (GibbsLayer *layer : {&chain.layer1, &chain.layer2})
    for (int j = 0; j < layer->n; ++j) flushRun(chain, *layer, j, sink);
}

LayerView gibbsLayerState(const GibbsChain &chain, int layer) {
  const GibbsLayer &l = layer == 1 ? chain.layer1 : chain.layer2;
  return {l.n, l.parent, l.hasParent};
}

Index gibbsIteration(const GibbsChain &chain) { return chain.iteration; }

}  // namespace orvanel
