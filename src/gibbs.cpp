// The Gibbs sampler: exact full-conditional draws of every node's parent.
#include "gibbs.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <new>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace orvanel {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Work units (table entries read, walk steps, node steps) between two looks
// for a stop request, as in the red sampler: some tens of milliseconds.
constexpr Index kStopCheckInterval = Index(1) << 24;

// Nodes whose walks are gathered, and whose table entries are asked for,
// before the node being drawn: enough to keep a few dozen cache misses in
// flight while the draws go on.
constexpr int kLookAhead = 4;

// Proposals among the unlisted parents whose table entries are asked for
// ahead of the proposal being tested.
constexpr int kProposalLookAhead = 12;

// Path counts below this have their factor 1 - exp(-coupling * paths) in a table.
constexpr int kGainTable = 64;

// A node's options ranked by score (lower first), ties by id.
struct Ranked {
  double score;
  int id;
};

bool ranksBefore(const Ranked &a, const Ranked &b) {
  return a.score < b.score || (a.score == b.score && a.id < b.id);
}

}  // namespace

// The base distribution of one node: every option k weighted by
// b_k = exp(-s_k / 2 - logMax), so that the heaviest weighs 1. The list holds
// the no-parent option and the `listed` heaviest parents (in rank order); the
// others, the unlisted parents, are those ranked after the last listed one.
struct NodeBase {
  double logMax;     // largest -s / 2 over the node's options
  double total;      // summed weight of every option
  double listMass;   // summed weight of the listed options
  double bound;      // weight of the heaviest unlisted parent: bounds every unlisted weight
  double lastScore;  // score of the last listed parent; -Inf when none is listed
  int lastId;        // its id; -1 when none is listed
  int listed;        // parents listed
  int maxTrials;     // proposals among unlisted parents before a scan; 0: scan at
                     // once; -1: no unlisted parent has weight
  int unused[3];     // one cache line per node
};
static_assert(sizeof(NodeBase) == 64, "a node's base fills one cache line");

struct ParentConditionals {
  int n;
  const double *noParent;
  const double *parent;  // column-major: (child j, parent k) at k * n + j
  ForbiddenParents forbidden;
  double coupling;
  int stride;            // list entries per node: the no-parent option, then parents
  NodeBase *node;
  double *listCum;       // cumulative weight of the list, per node
  double *listScore;
  int *listId;           // -1 for no parent
  double *gain;          // 1 - exp(-coupling * c) for c < kGainTable
  // Scratch of one draw.
  double *reachedScore;
  double *reachedCum;
  double *scanCum;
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

bool unlisted(const NodeBase &b, double score, int k) {
  return allowed(score) && (score > b.lastScore || (score == b.lastScore && k > b.lastId));
}

double weightOf(const NodeBase &b, double score) { return std::exp(-0.5 * score - b.logMax); }

double gainOf(const ParentConditionals &c, int paths) {
  if (paths < kGainTable) return c.gain[paths];
  return -std::expm1(-c.coupling * paths);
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

// Rows of the table copied per block of children: each column then gives a
// short contiguous run, so the table is read once and in order, and a block's
// rows stay in cache for the passes over them.
int rowsPerBlock(int n) {
  const int fit = (1 << 18) / std::max(n, 1);  // about 2 MB of rows
  return std::max(8, std::min(64, fit) / 8 * 8);
}

// Node j's base from its row (the diagonal and forbidden parents already +Inf).
// `kept` holds capacity + 1 entries of scratch. False for an unusable entry,
// which goes to *bad.
bool prepareNode(ParentConditionals &c, int j, const double *row, Ranked *kept,
                 const BaseListLimits &limits, BadScore *bad) {
  const int n = c.n;
  const int keep = limits.capacity + 1;  // one more than listed at most: the bound
  int size = 0;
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
    if (size < keep) {
      kept[size++] = r;
      std::push_heap(kept, kept + size, ranksBefore);
    } else if (ranksBefore(r, kept[0])) {
      std::pop_heap(kept, kept + size, ranksBefore);
      kept[size - 1] = r;
      std::push_heap(kept, kept + size, ranksBefore);
    }
  }
  std::sort_heap(kept, kept + size, ranksBefore);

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
  double *weight = c.reachedCum;  // scratch of the draws, free while preparing
  for (int i = 0; i < size; ++i) weight[i] = weightOf(b, kept[i].score);
  const double noParentWeight = weightOf(b, s0);
  double total = noParentWeight + beyond;
  for (int i = 0; i < size; ++i) total += weight[i];

  // The shortest list after which a base draw expects at most
  // proposalsPerDraw proposals among the unlisted parents.
  const double proposalsFor = static_cast<double>(n - 1);
  int listed = 0;
  while (listed < size && listed < limits.capacity &&
         proposalsFor * weight[listed] > limits.proposalsPerDraw * total)
    ++listed;

  double rest = beyond;
  for (int i = size - 1; i >= listed; --i) rest += weight[i];

  const Index at = static_cast<Index>(j) * c.stride;
  c.listCum[at] = noParentWeight;
  c.listScore[at] = s0;
  c.listId[at] = -1;
  for (int i = 0; i < listed; ++i) {
    c.listCum[at + i + 1] = c.listCum[at + i] + weight[i];
    c.listScore[at + i + 1] = kept[i].score;
    c.listId[at + i + 1] = kept[i].id;
  }
  b.listMass = c.listCum[at + listed];
  b.total = b.listMass + rest;
  b.listed = listed;
  b.lastScore = listed > 0 ? kept[listed - 1].score : -kInfinity;
  b.lastId = listed > 0 ? kept[listed - 1].id : -1;
  b.bound = rest > 0.0 ? weight[listed] : 0.0;
  if (!(rest > 0.0)) {
    b.maxTrials = -1;
  } else {
    // A proposal is accepted with probability rest / ((n - 1) * bound). When
    // that takes more proposals than an eighth of a row, a scan is cheaper;
    // otherwise enough proposals that a scan is needed with probability
    // below n^-1.5.
    const double expected = proposalsFor * b.bound / rest;
    if (expected > n / 8.0) {
      b.maxTrials = 0;
    } else {
      const double trials = std::ceil(expected * 1.5 * std::log(static_cast<double>(n))) + 1.0;
      b.maxTrials = static_cast<int>(std::min(trials, 1e9));
    }
  }
  c.node[j] = b;
  return true;
}

struct BlockScratch {
  double *rows;
  Ranked *kept;
  BadScore bad;
};

void prepareBlock(ParentConditionals &c, int first, int count, BlockScratch &s,
                  const BaseListLimits &limits) {
  const int n = c.n;
  for (int k = 0; k < n; ++k) {
    const double *column = c.parent + static_cast<Index>(k) * n + first;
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
    if (!prepareNode(c, j, row, s.kept, limits, &bad)) {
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

void prefetchProposal(const ParentConditionals &c, UniformStream &uniforms, int j, int ahead) {
  double u;
  if (uniforms.peek(ahead, &u)) prefetchScore(c, j, otherNode((c.n - 1.0) * u, j, c.n));
}

// An unlisted parent by an exact scan of the row.
ParentDraw scanUnlisted(const ParentConditionals &c, int j, UniformStream &uniforms,
                        Index *work) {
  const NodeBase &b = c.node[j];
  constexpr int kScanAhead = 16;
  double sum = 0.0;
  int lastUnlisted = -1;
  for (int k = 0; k < c.n; ++k) {
    if (k + kScanAhead < c.n) prefetchScore(c, j, k + kScanAhead);
    if (k != j) {
      const double s = scoreOf(c, j, k);
      if (unlisted(b, s, k)) {
        sum += weightOf(b, s);
        lastUnlisted = k;
      }
    }
    c.scanCum[k] = sum;
  }
  *work += c.n;
  const double u = uniforms.uniform(0.0, sum);
  int k = static_cast<int>(std::upper_bound(c.scanCum, c.scanCum + c.n, u) - c.scanCum);
  if (k >= c.n) k = lastUnlisted;  // rounding at the top of the range
  if (k < 0) return {0, c.noParent[j]};  // no unlisted weight after all: cannot happen
  return {k + 1, scoreOf(c, j, k)};
}

// An unlisted parent: uniform proposals among the other nodes, each accepted
// with probability weight / bound, so that an accepted one is drawn in
// proportion to its weight; after maxTrials misses, exactly by a scan. Every
// proposal takes two uniforms, so that the entries of those ahead are known.
ParentDraw drawUnlisted(const ParentConditionals &c, int j, UniformStream &uniforms,
                        Index *work) {
  const NodeBase &b = c.node[j];
  const int trials = b.maxTrials;
  for (int t = 0; t < std::min(trials, kProposalLookAhead); ++t)
    prefetchProposal(c, uniforms, j, 2 * t);
  for (int t = 0; t < trials; ++t) {
    if (t + kProposalLookAhead < trials)
      prefetchProposal(c, uniforms, j, 2 * kProposalLookAhead);
    const int k = otherNode(uniforms.uniform(0.0, c.n - 1.0), j, c.n);
    const double v = uniforms.uniform(0.0, b.bound);
    const double s = scoreOf(c, j, k);
    ++*work;
    if (unlisted(b, s, k) && v < weightOf(b, s)) return {k + 1, s};
  }
  return scanUnlisted(c, j, uniforms, work);
}

ParentDraw drawFromBase(const ParentConditionals &c, int j, UniformStream &uniforms,
                        Index *work) {
  const NodeBase &b = c.node[j];
  const double u = uniforms.uniform(0.0, b.total);
  if (u >= b.listMass && b.maxTrials >= 0) return drawUnlisted(c, j, uniforms, work);
  const Index at = static_cast<Index>(j) * c.stride;
  const double *cum = c.listCum + at;
  int i = static_cast<int>(std::upper_bound(cum, cum + b.listed + 1, u) - cum);
  if (i > b.listed) i = b.listed;  // rounding at the top of the range
  return {c.listId[at + i] + 1, c.listScore[at + i]};
}

}  // namespace

BaseListLimits defaultBaseListLimits(int n) {
  return {std::max(8, std::min(256, n / 128)), 0.25};
}

Index conditionalsBytes(int n, const BaseListLimits &limits) {
  const Index nodes = std::max(n, 1);
  const Index stride = limits.capacity + 1;
  return nodes * static_cast<Index>(sizeof(NodeBase)) +
         nodes * stride * static_cast<Index>(2 * sizeof(double) + sizeof(int)) +
         3 * nodes * static_cast<Index>(sizeof(double)) + kGainTable * sizeof(double);
}

ParentConditionals *newParentConditionals(const LayerInput &layer, double coupling,
                                          int threads, const BaseListLimits &limits,
                                          const Allocator &memory, BadScore *bad) {
  const int n = layer.n;
  auto *c = new (memory.allocate(memory.context, sizeof(ParentConditionals)))
      ParentConditionals();
  c->n = n;
  c->noParent = layer.noParent;
  c->parent = layer.parent;
  c->forbidden = layer.forbidden;
  c->coupling = coupling;
  c->stride = limits.capacity + 1;
  c->node = cacheAligned<NodeBase>(memory, n);
  const Index entries = static_cast<Index>(std::max(n, 1)) * c->stride;
  c->listCum = memory.array<double>(entries);
  c->listScore = memory.array<double>(entries);
  c->listId = memory.array<int>(entries);
  c->gain = memory.array<double>(kGainTable);
  for (int p = 0; p < kGainTable; ++p) c->gain[p] = -std::expm1(-coupling * p);
  c->reachedScore = memory.array<double>(n);
  c->reachedCum = memory.array<double>(std::max(n, limits.capacity + 1));
  c->scanCum = memory.array<double>(n);
  *bad = {-1, -1, 0.0};
  if (n == 0) return c;

  const int perBlock = rowsPerBlock(n);
  const int blocks = (n + perBlock - 1) / perBlock;
  int workers = 1;
#ifdef _OPENMP
  workers = std::max(1, std::min(threads, blocks));
#else
  (void)threads;
#endif
  // Scratch per worker; the draw scratch of the conditionals serves one
  // worker, so the others get their own.
  BlockScratch *scratch = memory.array<BlockScratch>(workers);
  ParentConditionals *views = memory.array<ParentConditionals>(workers);
  for (int w = 0; w < workers; ++w) {
    scratch[w].rows = memory.array<double>(static_cast<Index>(perBlock) * n);
    scratch[w].kept = memory.array<Ranked>(limits.capacity + 1);
    scratch[w].bad = {-1, -1, 0.0};
    views[w] = *c;
    if (w > 0) views[w].reachedCum = memory.array<double>(limits.capacity + 1);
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
    prepareBlock(views[w], first, std::min(perBlock, n - first), scratch[w], limits);
  }
  for (int w = 0; w < workers; ++w)
    if (scratch[w].bad.child >= 0 && (bad->child < 0 || scratch[w].bad.child < bad->child))
      *bad = scratch[w].bad;
  return c;
}

ParentDraw drawParent(const ParentConditionals &c, int j, const int *reached,
                      const int *paths, int count, UniformStream &uniforms, Index *work) {
  if (c.coupling > 0.0 && count > 0) {
    const NodeBase &b = c.node[j];
    // Reached parent k weighs b_k * exp(coupling * paths) in all, b_k of it in
    // the base; its extra b_k * (exp(coupling * paths) - 1) is taken on a
    // scale exp(-top) that keeps the largest term at most 1.
    double top = 0.0;
    for (int i = 0; i < count; ++i) {
      const double s = scoreOf(c, j, reached[i]);
      c.reachedScore[i] = s;
      const double logTerm =
          allowed(s) ? -0.5 * s - b.logMax + c.coupling * paths[i] : -kInfinity;
      c.reachedCum[i] = logTerm;
      top = std::max(top, logTerm);
    }
    *work += count;
    double extra = 0.0;
    for (int i = 0; i < count; ++i) {
      if (c.reachedCum[i] > -kInfinity)
        extra += std::exp(c.reachedCum[i] - top) * gainOf(c, paths[i]);
      c.reachedCum[i] = extra;
    }
    if (extra > 0.0) {
      const double baseMass = top > 0.0 ? b.total * std::exp(-top) : b.total;
      const double u = uniforms.uniform(0.0, extra + baseMass);
      if (u < extra) {
        const int i = static_cast<int>(
            std::upper_bound(c.reachedCum, c.reachedCum + count, u) - c.reachedCum);
        return {reached[i] + 1, c.reachedScore[i]};
      }
    }
  }
  return drawFromBase(c, j, uniforms, work);
}

BaseShape baseShape(const ParentConditionals &c, int j) {
  const NodeBase &b = c.node[j];
  BaseShape shape{};
  shape.listed = b.listed;
  shape.maxTrials = b.maxTrials;
  shape.restShare = (b.total - b.listMass) / b.total;
  shape.proposalsPerDraw = (c.n - 1.0) * b.bound / b.total;
  return shape;
}

// ---- the chain ----

namespace {

// The distinct nodes a node's walks reach and their path counts.
struct Reach {
  int *node;
  int *paths;
  int count;
};

}  // namespace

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
  int *pathCount;  // per node of the layer; zero between gathers
  Reach reach[kLookAhead + 1];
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
  layer.pathCount = memory.array<int>(n);
  for (Reach &r : layer.reach) {
    r.node = memory.array<int>(n);
    r.paths = memory.array<int>(n);
    r.count = 0;
  }
  for (int j = 0; j < n; ++j) {
    const bool has = in.startHasParent == nullptr || in.startHasParent[j] == 1;
    layer.hasParent[j] = has ? 1 : 0;
    layer.parent[j] = has ? in.startParent[j] : 0;
    layer.pathCount[j] = 0;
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

// Node j's walks, gathered ahead of its draw: the table entries of the nodes
// they reach, and the node's base, are asked for from memory meanwhile.
void gatherWalks(GibbsChain &chain, GibbsLayer &own, int j, Reach &reach,
                 const LinkRows &ownLinks, const GibbsLayer &partner,
                 const LinkRows &partnerLinks) {
  const ParentConditionals &c = *own.conditionals;
  __builtin_prefetch(&c.node[j]);
  __builtin_prefetch(c.listCum + static_cast<Index>(j) * c.stride);
  reach.count = 0;
  if (!(chain.coupling > 0.0)) return;
  int *count = own.pathCount;
  int found = 0;
  Index walks = 0;
  forEachBackRow(j, ownLinks, PartnerState{partner.parent, partner.hasParent}, partnerLinks,
                 [&](Index first, Index last) {
                   walks += last - first;
                   for (Index f = first; f < last; ++f) {
                     const int k = partnerLinks.ids[f];
                     if (k != j && count[k]++ == 0) reach.node[found++] = k;
                   }
                 });
  for (int i = 0; i < found; ++i) {
    const int k = reach.node[i];
    reach.paths[i] = count[k];
    count[k] = 0;
    prefetchScore(c, j, k);
  }
  reach.count = found;
  chain.workSinceCheck += walks;
}

void flushRun(const GibbsChain &chain, GibbsLayer &layer, int j, TallySink &sink) {
  const Index from = std::max(layer.runStart[j], chain.burnIn);
  if (layer.hasParent[j] == 1 && chain.iteration > from)
    sink.add(layer.id, j, layer.parent[j] - 1, chain.iteration - from);
  layer.runStart[j] = chain.iteration;
}

int commitDraws(const GibbsChain &chain, GibbsLayer &own, TallySink &sink) {
  for (int m = 0; m < own.nMoved; ++m) flushRun(chain, own, own.moved[m], sink);
  std::swap(own.parent, own.propParent);
  std::swap(own.hasParent, own.propHasParent);
  std::swap(own.curScore, own.propScore);
  std::swap(own.curTerm, own.propTerm);
  return own.nMoved;
}

bool stopRequested(GibbsChain &chain, RunControl &control) {
  if (chain.workSinceCheck < kStopCheckInterval) return false;
  chain.workSinceCheck = 0;
  return control.stopRequested();
}

struct SweepResult {
  bool stopped;
  int moves;
  double score;
  double exp;
};

// Draws every node of `own` given the partner layer. The draws of a sweep
// read only the partner's state, so they go to the proposal arrays and become
// the state together at the end (a stop in between leaves the layer as it was).
SweepResult sweepLayer(GibbsChain &chain, UniformStream &uniforms, TallySink &sink,
                       RunControl &control, GibbsLayer &own, const LinkRows &ownLinks,
                       const GibbsLayer &partner, const LinkRows &partnerLinks) {
  const ParentConditionals &c = *own.conditionals;
  own.nMoved = 0;
  double scoreSum = 0.0;
  for (int j = 0; j < std::min(kLookAhead, own.n); ++j)
    gatherWalks(chain, own, j, own.reach[j % (kLookAhead + 1)], ownLinks, partner, partnerLinks);
  for (int j = 0; j < own.n; ++j) {
    const int ahead = j + kLookAhead;
    if (ahead < own.n)
      gatherWalks(chain, own, ahead, own.reach[ahead % (kLookAhead + 1)], ownLinks, partner,
                  partnerLinks);
    const Reach &r = own.reach[j % (kLookAhead + 1)];
    const ParentDraw d =
        drawParent(c, j, r.node, r.paths, r.count, uniforms, &chain.workSinceCheck);
    const int has = d.parent != 0 ? 1 : 0;
    const bool changed = has != own.hasParent[j] || (has == 1 && d.parent != own.parent[j]);
    own.propParent[j] = d.parent;
    own.propHasParent[j] = has;
    own.propScore[j] = d.score;
    own.propTerm[j] = changed ? expTerm(chain, d.score, has) : own.curTerm[j];
    if (changed) own.moved[own.nMoved++] = j;
    scoreSum += d.score;
    chain.expSum += own.propTerm[j];
    ++chain.workSinceCheck;
    if (stopRequested(chain, control)) return {true, 0, 0.0, 0.0};
  }
  const int moves = commitDraws(chain, own, sink);
  return {false, moves, scoreSum, chain.expSum};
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
                          BadScore *bad, int *badLayer) {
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
  const LayerInput *inputs[] = {&layer1, &layer2};
  GibbsLayer *layers[] = {&chain->layer1, &chain->layer2};
  for (int l = 0; l < 2; ++l) {
    GibbsLayer &layer = *layers[l];
    layer.conditionals = newParentConditionals(*inputs[l], coupling, threads,
                                               defaultBaseListLimits(layer.n), memory, bad);
    if (bad->child >= 0) {
      *badLayer = l + 1;
      return nullptr;
    }
    std::fill(layer.runStart, layer.runStart + layer.n, firstIteration);
    scoreStartState(*chain, layer);
  }
  *badLayer = 0;
  return chain;
}

RunStatus runGibbs(GibbsChain &chain, int count, UniformStream &uniforms, TallySink &sink,
                   const IterationRecord &out, RunControl &control, Index *stoppedAt) {
  for (int i = 0; i < count; ++i) {
    chain.expSum = 0.0;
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
