// Preparing the gibbs sampler's per-node conditionals from the score tables.
#include "gibbs_conditionals.h"
#include "gibbs_draw.h"
#include "threads.h"

#include <memory>
#include <new>
#include <vector>

namespace orvanel {

using namespace gibbs_internal;

namespace {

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

// Node j's base from its row (the diagonal and forbidden parents already +Inf,
// preferred parents shifted).
// `kept` and `weight` hold 2 * (capacity + tierCapacity + 1) and
// capacity + tierCapacity + 1 entries of scratch. False for an unusable entry,
// which goes to *bad.
bool buildNodeConditional(const ParentConditionals &c, int j, const double *row, Ranked *kept,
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

struct ConditionalScratch {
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

void buildBlockConditionals(const ParentConditionals &c, int first, int count, ConditionalScratch &s,
                  const ConditionalTuning &tuning) {
  const int n = c.n;
  const auto run = [&](int k) { return c.parent + static_cast<Index>(k) * n + first; };
  // A layer without a table reads none: its rows start as zeros.
  const int columns = c.parent != nullptr ? n : 0;
  if (columns == 0) std::fill(s.rows, s.rows + static_cast<Index>(count) * n, 0.0);
  for (int k = 0; k < std::min(kColumnsAhead, columns); ++k) prefetchRun(run(k), count);
  for (int k = 0; k < columns; ++k) {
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
    // Preferred parents: their score shifts, as scoreOf() adds them.
    if (c.preferred.offset != nullptr)
      for (Index f = c.preferred.offset[j]; f < c.preferred.offset[j + 1]; ++f)
        row[c.preferred.ids[f]] += c.preferred.shift[f];
    BadScore bad{};
    if (!buildNodeConditional(c, j, row, s.kept, s.weight, tuning, &bad)) {
      if (s.bad.child < 0 || bad.child < s.bad.child) s.bad = bad;
      return;
    }
  }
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
void buildLayerConditionals(const ParentConditionals &c, int threads, const ConditionalTuning &tuning,
                  BadScore *bad) {
  const int n = c.n;
  const int perBlock = rowsPerBlock(n);
  const int blocks = (n + perBlock - 1) / perBlock;
  ThreadTeam team(std::min(threads, blocks));
  const int workers = team.size();
  // Scratch per worker; the arrays written are shared, every node written by
  // one worker.
  const Index keep = tuning.capacity + tuning.tierCapacity + 1;
  std::vector<ConditionalScratch> scratch(workers);
  std::vector<std::unique_ptr<double[]>> rows(workers), weights(workers);
  std::vector<std::unique_ptr<Ranked[]>> kept(workers);
  for (int w = 0; w < workers; ++w) {
    rows[w].reset(new double[static_cast<std::size_t>(perBlock) * n]);
    kept[w].reset(new Ranked[2 * keep]);
    weights[w].reset(new double[keep]);
    scratch[w] = ConditionalScratch{rows[w].get(), kept[w].get(), weights[w].get(), {-1, -1, 0.0}};
  }
  auto buildBlock = [&](int block, int w) {
    const int first = block * perBlock;
    buildBlockConditionals(c, first, std::min(perBlock, n - first), scratch[w], tuning);
  };
  parallelFor(team, blocks, buildBlock);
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
  // scan, the walk counts, list marks and reached parents.
  const Index perNode = sizeof(NodeBase) + sizeof(NodeTier) + 2 * sizeof(Index) +
                        tuning.tierCapacity * static_cast<Index>(sizeof(int)) + sizeof(double) +
                        sizeof(std::uint64_t) + sizeof(std::uint32_t) + sizeof(std::uint16_t) +
                        sizeof(int);
  return static_cast<Index>(sizeof(ParentConditionals)) + nodes * listEntries * perEntry +
         nodes * perNode + kGrowthTable * static_cast<Index>(sizeof(double)) +
         kKeptWalks * static_cast<Index>(sizeof(WalkMass)) +
         2 * kKeptWalks * static_cast<Index>(sizeof(int)) + 2 * sizeof(Index) + 3 * 64;
}

void gibbs_internal::setCoupling(ParentConditionals &c, double coupling,
                                 const Allocator &memory) {
  c.coupling = coupling;
  c.growth = memory.array<double>(kGrowthTable);
  for (int m = 0; m < kGrowthTable; ++m) c.growth[m] = std::exp(coupling * m) * std::expm1(coupling);
  c.logGrowth = coupling > 30.0 ? coupling + std::log1p(-std::exp(-coupling))
                                : std::log(std::expm1(coupling));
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
  c->preferred = layer.preferred;
  c->envelopeShare = tuning.envelopeShare;
  c->node = memory.cacheAligned<NodeBase>(n);
  c->tier = memory.array<NodeTier>(n);
  setCoupling(*c, coupling, memory);
  attachDrawScratch(*c, memory);
  c->walks = memory.array<WalkMass>(kKeptWalks);
  c->walkEnds = memory.array<int>(kKeptWalks);
  c->keptAt = memory.array<int>(kKeptWalks);
  *bad = {-1, -1, 0.0};
  SlotStaging staging(n, tuning);
  staging.attach(*c);
  if (n > 0) buildLayerConditionals(*c, threads, tuning, bad);
  packSlots(*c, bad->child < 0, memory);
  return c;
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

}  // namespace orvanel
