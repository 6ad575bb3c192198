// The network sampler: a Markov chain over two coupled single-parent
// networks, run from R through .C("Red", ...), and the parent-frequency
// tallies exported for native callers.
//
// Everything Red works on lives either in the caller's vectors (the score
// tables are read in place, the tallies are written in place) or in R_alloc
// scratch taken before the first iteration. No frame below Red owns an object
// with a destructor, so Rf_error (argument checks, user interrupts) may unwind
// from anywhere in it.
#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <R.h>
#include <R_ext/Utils.h>
#include <Rmath.h>
#include <Rinternals.h>

namespace {

using Index = std::int64_t;

// A list matrix packed row by row: the counted ids of row r are
// ids[offset[r]] .. ids[offset[r + 1] - 1], 1-based ids of the other layer.
struct LinkRows {
  const int *offset;
  const int *ids;
};

// Committed state, proposals and per-node scratch of one layer. The score of
// each node's current state and its exp term are kept beside the state: a
// commit makes the proposal current, and the proposal's score and term are
// exactly what the table and the term of the new state give.
struct Layer {
  int n;
  int *parent;         // meaningful while hasParent[j] == 1
  int *hasParent;      // 0 or 1
  double *curScore;
  double *curTerm;
  int *propParent;     // 0 when the proposal has no parent
  int *propHasParent;
  double *propScore;
  double *propTerm;
  const double *noParentScore;
  const double *parentScore;  // host column-major: (child j, parent k) at k * n + j
  int *tally;                 // host column-major n x n output
  int *walkEnds;              // end points of two nodes' walks, walkCapacity each
  int *sortedEnds;            // the same sorted, for two nodes with few walks
  int *rankKeys;              // sort keys of one node's walk end points
  Index walkCapacity;         // walks per node up to which end points are collected
  Index *weight;              // path counts of a node with more walks; zero between nodes
};

// Walk end points collected per node of the layer before a node's draw
// switches to per-id path counts and a scan of the layer.
constexpr Index kWalkEndsPerNode = 16;

// Walk counts up to which end points are sorted by counting ranks, and the
// layer size up to which their sort keys fit in an int.
constexpr int kRankSortLimit = 64;
constexpr int kRankSortMaxNodes = std::numeric_limits<int>::max() / kRankSortLimit - 1;

// Work units (walk steps and node steps) between two looks for a user
// interrupt: some tens of milliseconds of sweeping.
constexpr Index kInterruptInterval = Index(1) << 24;

struct Chain {
  Layer layer1;
  Layer layer2;
  LinkRows links1;  // row i: layer-2 ids linked to layer-1 node i + 1
  LinkRows links2;  // row j: layer-1 ids linked to layer-2 node j + 1
  double nObs;
  double logNObs;
  double expCur;
  double expProp;
  Index workSinceCheck;
  bool generatorLoaded;
};

// ---- argument checks ----

int hostElement(const int *matrix, Index nRow, Index row, Index col) {
  return matrix[col * nRow + row];
}

void checkLinkList(const char *name, const int *links, int nRows, int nCols, int nNodes,
                   const char *rowsName, const char *colsName, const char *nodesName,
                   int nOther, const char *otherLayer) {
  if (nRows < nNodes)
    Rf_error("Red: '%s' (%d) is less than '%s' (%d): every node needs a row of '%s'",
             rowsName, nRows, nodesName, nNodes, name);
  if (nCols < 1)
    Rf_error("Red: '%s' must be at least 1, the last column holding the counts (got %d)",
             colsName, nCols);
  for (int r = 0; r < nNodes; ++r) {
    const int count = hostElement(links, nRows, r, nCols - 1);
    if (count < 0 || count > nCols - 1)
      Rf_error("Red: '%s' row %d has count %d, outside 0..%d", name, r + 1, count,
               nCols - 1);
    for (int c = 0; c < count; ++c) {
      const int id = hostElement(links, nRows, r, c);
      if (id < 1 || id > nOther)
        Rf_error("Red: '%s' row %d, column %d holds id %d, outside the %s nodes 1..%d",
                 name, r + 1, c + 1, id, otherLayer, nOther);
    }
  }
}

void checkParents(const char *name, const int *parents, int n) {
  for (int j = 0; j < n; ++j)
    if (parents[j] < 1 || parents[j] > n)
      Rf_error("Red: '%s'[%d] is %d, outside the layer's nodes 1..%d", name, j + 1,
               parents[j], n);
}

void checkNodeCount(const char *name, int n) {
  if (n < 0) Rf_error("Red: '%s' must be >= 0 (got %d)", name, n);
}

// ---- set-up ----

template <typename T>
T *scratch(Index n) {
  return reinterpret_cast<T *>(R_alloc(static_cast<std::size_t>(std::max<Index>(n, 1)), sizeof(T)));
}

LinkRows packLinkRows(const int *links, int nRows, int nCols, int nNodes) {
  int *offset = scratch<int>(Index(nNodes) + 1);
  Index total = 0;
  offset[0] = 0;
  for (int r = 0; r < nNodes; ++r) {
    total += hostElement(links, nRows, r, nCols - 1);
    offset[r + 1] = static_cast<int>(total);
  }
  int *ids = scratch<int>(total);
  for (int r = 0; r < nNodes; ++r)
    for (int c = 0; c < offset[r + 1] - offset[r]; ++c) ids[offset[r] + c] = hostElement(links, nRows, r, c);
  return {offset, ids};
}

Layer makeLayer(int n, const int *initialParents, const double *noParentScore,
                const double *parentScore, int *tally) {
  Layer layer;
  layer.n = n;
  layer.parent = scratch<int>(n);
  layer.hasParent = scratch<int>(n);
  layer.curScore = scratch<double>(n);
  layer.curTerm = scratch<double>(n);
  layer.propParent = scratch<int>(n);
  layer.propHasParent = scratch<int>(n);
  layer.propScore = scratch<double>(n);
  layer.propTerm = scratch<double>(n);
  layer.walkCapacity = kWalkEndsPerNode * static_cast<Index>(n);
  layer.walkEnds = scratch<int>(2 * layer.walkCapacity);
  layer.sortedEnds = scratch<int>(2 * kRankSortLimit);
  layer.rankKeys = scratch<int>(kRankSortLimit);
  layer.weight = scratch<Index>(n);
  layer.noParentScore = noParentScore;
  layer.parentScore = parentScore;
  layer.tally = tally;
  for (int j = 0; j < n; ++j) {
    layer.parent[j] = initialParents[j];
    layer.hasParent[j] = 1;
    layer.weight[j] = 0;
  }
  std::memset(tally, 0, sizeof(int) * static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  return layer;
}

// ---- the layer sweep ----

const double *parentScoreAddress(const Layer &layer, int child, int parentId) {
  return layer.parentScore + static_cast<Index>(parentId - 1) * layer.n + child;
}

double parentScoreOf(const Layer &layer, int child, int parentId) {
  return *parentScoreAddress(layer, child, parentId);
}

// The score table is read at one scattered entry per node and parent, almost
// always a cache miss in a large layer: ask for it while other work goes on.
void prefetchParentScore(const Layer &layer, int child, int parentId) {
  __builtin_prefetch(parentScoreAddress(layer, child, parentId));
}

// The term a node adds to the exp sums: for a score of the BIC form of a
// regression with k parents, its residual sum of squares over nObs.
double expTerm(const Chain &chain, double score, int hasParent) {
  return std::exp((score - chain.logNObs * (hasParent + 1)) / chain.nObs);
}

void scoreInitialState(const Chain &chain, Layer &layer) {
  for (int j = 0; j < layer.n; ++j) {
    layer.curScore[j] = parentScoreOf(layer, j, layer.parent[j]);
    layer.curTerm[j] = expTerm(chain, layer.curScore[j], 1);
  }
}

// Probability that a move worse by `diff` (> 0) is refused.
double refusalProbability(double diff) {
  if (diff >= 30.0) return 1.0;
  const double e = std::exp(diff);
  return e / (e + 1.0);
}

// The walks from node j go to a linked partner node, to that node's current
// parent, and back through the parent's links. Calls visit(first, last) with
// the range of partnerLinks.ids holding those back links, once per linked
// partner node that has a parent.
template <typename Visit>
void forEachBackRow(int j, const LinkRows &ownLinks, const Layer &partner,
                    const LinkRows &partnerLinks, Visit visit) {
  for (int e = ownLinks.offset[j]; e < ownLinks.offset[j + 1]; ++e) {
    const int a = ownLinks.ids[e] - 1;
    if (partner.hasParent[a] != 1) continue;
    const int p = partner.parent[a] - 1;
    visit(partnerLinks.offset[p], partnerLinks.offset[p + 1]);
  }
}

// Calls visit(k) with the end point k (0-based own id) of every walk from j.
template <typename Visit>
void forEachWalkEnd(int j, const LinkRows &ownLinks, const Layer &partner,
                    const LinkRows &partnerLinks, Visit visit) {
  forEachBackRow(j, ownLinks, partner, partnerLinks, [&](int first, int last) {
    for (int f = first; f < last; ++f) visit(partnerLinks.ids[f] - 1);
  });
}

// Draws u on (0, T) for T walks (self excluded) and returns the index
// floor(u) of the walk the roulette stops at, or -1 for none. The roulette
// runs over whole-number weights in increasing id order and the running value
// only ever loses whole numbers, so it stops at the first id whose cumulative
// weight exceeds floor(u): the floor(u)-th smallest walk end point, counted
// with multiplicity. u < T always, but for rounding at the top of the range,
// where the scan would pass every id.
Index drawWalkIndex(Index total) {
  const double u = Rf_runif(0.0, static_cast<double>(total));
  if (total == 0 || !(u < static_cast<double>(total))) return -1;
  return static_cast<Index>(u);
}

// Sorts a few node ids (count <= kRankSortLimit) by counting each one's rank.
// A comparison sort mispredicts about once per element, which would dominate
// for the few dozen walks a node typically has; counting has no
// data-dependent branch. The key id * kRankSortLimit + position is unique, so
// one comparison per pair gives the rank. The keys are padded to whole blocks
// with keys above every real one and counted a block at a time in vector
// registers.
constexpr int kRankBlock = 4;

#if defined(__GNUC__)
// Four lanes: one SSE2 or NEON register, which every 64-bit target has.
typedef int IntLanes __attribute__((vector_size(kRankBlock * sizeof(int))));

int rankOf(const int *keys, int padded, int key) {
  const IntLanes broadcast = IntLanes{} + key;
  IntLanes below = {};
  for (int k = 0; k < padded; k += kRankBlock) {
    IntLanes lanes;
    std::memcpy(&lanes, keys + k, sizeof lanes);
    below -= lanes < broadcast;  // a true comparison is -1 in its lane
  }
  int rank = 0;
  for (int lane = 0; lane < kRankBlock; ++lane) rank += below[lane];
  return rank;
}
#else
int rankOf(const int *keys, int padded, int key) {
  int rank = 0;
  for (int k = 0; k < padded; ++k) rank += keys[k] < key;
  return rank;
}
#endif

void sortByRank(const int *ids, int count, int *keys, int *sorted) {
  const int padded = (count + kRankBlock - 1) / kRankBlock * kRankBlock;
  for (int i = 0; i < count; ++i) keys[i] = ids[i] * kRankSortLimit + i;
  for (int i = count; i < padded; ++i) keys[i] = std::numeric_limits<int>::max();
  for (int i = 0; i < count; ++i) sorted[rankOf(keys, padded, keys[i])] = ids[i];
}

// The walks of one node, gathered before its draw: the end points, self
// excluded, in increasing order, so that the roulette's pick is one look-up;
// or none for a node with too many walks to collect, whose draw then counts
// paths per id instead.
struct NodeWalks {
  int node;
  const int *ends;
  Index total;
};

NodeWalks gatherWalks(Chain &chain, const Layer &own, int j, int slot,
                      const LinkRows &ownLinks, const Layer &partner,
                      const LinkRows &partnerLinks) {
  int *ends = own.walkEnds + slot * own.walkCapacity;
  Index walks = 0;
  Index total = 0;
  forEachBackRow(j, ownLinks, partner, partnerLinks, [&](int first, int last) {
    walks += last - first;
    if (walks > own.walkCapacity) return;  // too many to collect: counted per id instead
    for (int f = first; f < last; ++f) {
      const int k = partnerLinks.ids[f] - 1;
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

// Many walks (more than a few per node of the layer): path counts per id and a
// scan of the whole layer, which then costs little beside the walks.
int candidateFromPathCounts(Layer &own, int j, const LinkRows &ownLinks, const Layer &partner,
                            const LinkRows &partnerLinks) {
  Index *weight = own.weight;
  Index total = 0;
  forEachWalkEnd(j, ownLinks, partner, partnerLinks, [&](int k) {
    ++weight[k];
    ++total;
  });
  total -= weight[j];
  weight[j] = 0;
  const Index pick = drawWalkIndex(total);
  int candidate = 0;
  if (pick >= 0) {
    Index cumulative = 0;
    for (int k = 0; k < own.n && candidate == 0; ++k) {
      cumulative += weight[k];
      if (pick < cumulative) candidate = k + 1;
    }
  }
  std::fill(weight, weight + own.n, Index(0));
  return candidate;
}

// The node's candidate parent drawn by path count; 0 when it has none (no
// walk leads to another node). The draw is made in every case; on (0, 0) it
// consumes no uniform.
int drawCandidate(Layer &own, const NodeWalks &walks, const LinkRows &ownLinks,
                  const Layer &partner, const LinkRows &partnerLinks) {
  if (walks.ends == nullptr)
    return candidateFromPathCounts(own, walks.node, ownLinks, partner, partnerLinks);
  const Index pick = drawWalkIndex(walks.total);
  if (pick < 0) return 0;
  return walks.ends[pick] + 1;
}

struct LayerSums {
  double cur;
  double prop;
};

// Node j's choice between no parent and its candidate, the local test, and
// its share of the layer's sums.
void decideNode(Chain &chain, Layer &own, int j, int candidate, LayerSums &sums) {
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
  if (diff > 0.0 && Rf_runif(0.0, 1.0) < refusalProbability(diff)) {
    reverted = true;
    propHas = hadParent;
    propParent = hadParent == 1 ? own.parent[j] : 0;
    score = current;
  }
  own.propHasParent[j] = propHas;
  own.propParent[j] = propParent;
  own.propScore[j] = score;
  own.propTerm[j] = reverted ? own.curTerm[j] : expTerm(chain, score, propHas);

  sums.prop += score;
  sums.cur += current;
  chain.expCur += own.curTerm[j];
  chain.expProp += own.propTerm[j];
}

// The proposals become the committed state; the old state's storage takes the
// next sweep's proposals.
void commitProposals(Layer &own) {
  std::swap(own.parent, own.propParent);
  std::swap(own.hasParent, own.propHasParent);
  std::swap(own.curScore, own.propScore);
  std::swap(own.curTerm, own.propTerm);
}

void checkInterruptSafely(void *) { R_CheckUserInterrupt(); }

void stopIfInterrupted(Chain &chain, int iteration, int nIter) {
  if (chain.workSinceCheck < kInterruptInterval) return;
  chain.workSinceCheck = 0;
  if (R_ToplevelExec(checkInterruptSafely, nullptr)) return;
  if (chain.generatorLoaded) PutRNGstate();
  Rf_error("Red: interrupted by the user in iteration %d of %d", iteration + 1, nIter);
}

// Node steps are pipelined by one: the walks of node j + 1 are gathered (no
// draw) while node j's candidate score is on its way from memory, so the order
// of draws is unchanged.
void sweepLayer(Chain &chain, Layer &own, const LinkRows &ownLinks, const Layer &partner,
                const LinkRows &partnerLinks, int iteration, int nIter, double *scoreSlot,
                double *expSlot) {
  LayerSums sums{0.0, 0.0};
  NodeWalks walks{};
  if (own.n > 0) walks = gatherWalks(chain, own, 0, 0, ownLinks, partner, partnerLinks);
  for (int j = 0; j < own.n; ++j) {
    const int candidate = drawCandidate(own, walks, ownLinks, partner, partnerLinks);
    if (candidate != 0) prefetchParentScore(own, j, candidate);
    if (j + 1 < own.n)
      walks = gatherWalks(chain, own, j + 1, (j + 1) & 1, ownLinks, partner, partnerLinks);
    decideNode(chain, own, j, candidate, sums);
    ++chain.workSinceCheck;
    stopIfInterrupted(chain, iteration, nIter);
  }
  const double diff = sums.prop - sums.cur;
  if (diff > 0.0 && Rf_runif(0.0, 1.0) < refusalProbability(diff)) {
    *scoreSlot = sums.cur;
    *expSlot = chain.expCur;
    return;
  }
  *scoreSlot = sums.prop;
  *expSlot = chain.expProp;
  commitProposals(own);
}

void tallyParents(Layer &layer) {
  for (int i = 0; i < layer.n; ++i)
    if (layer.hasParent[i] == 1)
      ++layer.tally[static_cast<Index>(layer.parent[i] - 1) * layer.n + i];
}

// Iterations after which a progress line is printed: (k + 1) * (nIter / 100)
// for the first 99, and the last iteration.
struct Progress {
  int checkpoint[100];
  int cursor;
};

void initProgress(Progress &progress, int nIter) {
  const int step = nIter / 100;
  for (int k = 0; k < 99; ++k) progress.checkpoint[k] = (k + 1) * step;
  progress.checkpoint[99] = nIter - 1;
  progress.cursor = 0;
}

void reportProgress(Progress &progress, int iteration) {
  if (progress.cursor < 100 && iteration == progress.checkpoint[progress.cursor]) {
    ++progress.cursor;
    Rprintf("Percentage of iterations completed: %d \n", progress.cursor);
  }
}

}  // namespace

extern "C" {

void Red(int *parents1, int *nNodes1, int *parents2, int *nNodes2, int *links1,
         int *links1Rows, int *links1Cols, int *links2, int *links2Rows, int *links2Cols,
         double * /*spareMatrix1*/, int * /*spareMatrix1Rows*/, int * /*spareMatrix1Cols*/,
         double * /*spareMatrix2*/, int * /*spareMatrix2Rows*/, int * /*spareMatrix2Cols*/,
         int * /*spareInts*/, int * /*spareIntsLen*/, int * /*spareObs*/, int *nObs,
         int *nIter, int *burnIn, int *parentFreq2, int *parentFreq1, double *scoreTrace2,
         double *scoreTrace1, double *expTrace2, double *expTrace1, double *noParentScore2,
         double *parentScore2, double *noParentScore1, double *parentScore1) {
  const int n1 = *nNodes1;
  const int n2 = *nNodes2;
  checkNodeCount("nNodes1", n1);
  checkNodeCount("nNodes2", n2);
  checkLinkList("links1", links1, *links1Rows, *links1Cols, n1, "links1Rows", "links1Cols",
                "nNodes1", n2, "layer-2");
  checkLinkList("links2", links2, *links2Rows, *links2Cols, n2, "links2Rows", "links2Cols",
                "nNodes2", n1, "layer-1");
  checkParents("parents1", parents1, n1);
  checkParents("parents2", parents2, n2);
  if (*nObs < 1) Rf_error("Red: 'nObs' must be >= 1 (got %d)", *nObs);

  Chain chain;
  chain.layer1 = makeLayer(n1, parents1, noParentScore1, parentScore1, parentFreq1);
  chain.layer2 = makeLayer(n2, parents2, noParentScore2, parentScore2, parentFreq2);
  chain.links1 = packLinkRows(links1, *links1Rows, *links1Cols, n1);
  chain.links2 = packLinkRows(links2, *links2Rows, *links2Cols, n2);
  chain.nObs = static_cast<double>(*nObs);
  chain.logNObs = std::log(chain.nObs);
  chain.workSinceCheck = 0;
  chain.generatorLoaded = false;
  scoreInitialState(chain, chain.layer1);
  scoreInitialState(chain, chain.layer2);

  const int iterations = *nIter;
  const int firstTallied = *burnIn;
  Progress progress;
  initProgress(progress, iterations);

  // Every node draws once per iteration, so the run draws iff it has an
  // iteration and a node; only then is the generator loaded and saved.
  chain.generatorLoaded = iterations > 0 && (n1 > 0 || n2 > 0);
  if (chain.generatorLoaded) GetRNGstate();
  for (int it = 0; it < iterations; ++it) {
    chain.expCur = 0.0;
    chain.expProp = 0.0;
    sweepLayer(chain, chain.layer2, chain.links2, chain.layer1, chain.links1, it, iterations,
               &scoreTrace2[it], &expTrace2[it]);
    sweepLayer(chain, chain.layer1, chain.links1, chain.layer2, chain.links2, it, iterations,
               &scoreTrace1[it], &expTrace1[it]);
    if (it >= firstTallied) {
      tallyParents(chain.layer1);
      tallyParents(chain.layer2);
    }
    reportProgress(progress, it);
    ++chain.workSinceCheck;
    stopIfInterrupted(chain, it, iterations);
  }
  if (chain.generatorLoaded) PutRNGstate();
}

void RedPromPreBIC(int n, int *hasParent, int *parent, int **counts) {
  for (int i = 0; i < n; ++i)
    if (hasParent[i] == 1) ++counts[i][parent[i] - 1];
}

void RedProm(int n, int *nParents, int **parLists, int **counts) {
  for (int i = 0; i < n; ++i)
    for (int e = 0; e < nParents[i]; ++e) ++counts[i][parLists[i][e] - 1];
}

}  // extern "C"
