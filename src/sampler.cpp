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

// Committed state, proposals and per-node scratch of one layer.
struct Layer {
  int n;
  int *parent;         // meaningful while hasParent[j] == 1
  int *hasParent;      // 0 or 1
  int *propParent;     // 0 when the proposal has no parent
  int *propHasParent;
  const double *noParentScore;
  const double *parentScore;  // host column-major: (child j, parent k) at k * n + j
  int *tally;                 // host column-major n x n output
  Index *weight;              // path counts of the node in hand; all zero between nodes
  int *touched;               // ids (0-based) whose weight is non-zero
};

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

LinkRows packLinkRows(const int *links, int nRows, int nCols, int nNodes) {
  int *offset = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(nNodes) + 1, sizeof(int)));
  Index total = 0;
  offset[0] = 0;
  for (int r = 0; r < nNodes; ++r) {
    total += hostElement(links, nRows, r, nCols - 1);
    offset[r + 1] = static_cast<int>(total);
  }
  int *ids = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(std::max<Index>(total, 1)), sizeof(int)));
  for (int r = 0; r < nNodes; ++r)
    for (int c = 0; c < offset[r + 1] - offset[r]; ++c) ids[offset[r] + c] = hostElement(links, nRows, r, c);
  return {offset, ids};
}

template <typename T>
T *scratch(int n) {
  return reinterpret_cast<T *>(R_alloc(static_cast<std::size_t>(std::max(n, 1)), sizeof(T)));
}

Layer makeLayer(int n, const int *initialParents, const double *noParentScore,
                const double *parentScore, int *tally) {
  Layer layer;
  layer.n = n;
  layer.parent = scratch<int>(n);
  layer.hasParent = scratch<int>(n);
  layer.propParent = scratch<int>(n);
  layer.propHasParent = scratch<int>(n);
  layer.weight = scratch<Index>(n);
  layer.touched = scratch<int>(n);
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

double parentScoreOf(const Layer &layer, int child, int parentId) {
  return layer.parentScore[static_cast<Index>(parentId - 1) * layer.n + child];
}

// Probability that a move worse by `diff` (> 0) is refused.
double refusalProbability(double diff) {
  if (diff >= 30.0) return 1.0;
  const double e = std::exp(diff);
  return e / (e + 1.0);
}

// Adds the path counts of node j to own.weight and lists the ids touched.
// Walks that return to the node itself are left out, which is the same as
// counting them and then removing the node's own weight. Returns the total.
Index countPaths(Layer &own, int j, const LinkRows &ownLinks, const Layer &partner,
                 const LinkRows &partnerLinks, int *nTouched, Index *work) {
  Index total = 0;
  int touchedCount = 0;
  for (int e = ownLinks.offset[j]; e < ownLinks.offset[j + 1]; ++e) {
    const int a = ownLinks.ids[e] - 1;
    if (partner.hasParent[a] != 1) continue;
    const int p = partner.parent[a] - 1;
    const int end = partnerLinks.offset[p + 1];
    *work += end - partnerLinks.offset[p];
    for (int f = partnerLinks.offset[p]; f < end; ++f) {
      const int k = partnerLinks.ids[f] - 1;
      if (k == j) continue;
      if (own.weight[k] == 0) own.touched[touchedCount++] = k;
      ++own.weight[k];
      ++total;
    }
  }
  *nTouched = touchedCount;
  return total;
}

// The roulette over whole-number weights in increasing id order: the running
// value only ever loses whole numbers, so it stops at the first id whose
// cumulative weight exceeds floor(u). Zero weights neither stop the scan nor
// change the running value, so a scan over the touched ids alone, sorted, picks
// what a scan over all ids picks. A layer-wide scan is cheaper when most ids
// are touched.
int rouletteId(Layer &own, int nTouched, Index target) {
  Index cumulative = 0;
  if (static_cast<Index>(nTouched) * 8 >= own.n) {
    for (int k = 0; k < own.n; ++k) {
      cumulative += own.weight[k];
      if (target < cumulative) return k + 1;
    }
    return 0;
  }
  std::sort(own.touched, own.touched + nTouched);
  for (int t = 0; t < nTouched; ++t) {
    cumulative += own.weight[own.touched[t]];
    if (target < cumulative) return own.touched[t] + 1;
  }
  return 0;
}

void clearWeights(Layer &own, int nTouched) {
  for (int t = 0; t < nTouched; ++t) own.weight[own.touched[t]] = 0;
}

// Draws node j's candidate parent by path count; 0 when it has none (no walk
// leads to another node). The draw is made in every case; on (0, 0) it
// consumes no uniform.
int drawCandidate(Chain &chain, Layer &own, int j, const LinkRows &ownLinks,
                  const Layer &partner, const LinkRows &partnerLinks) {
  int nTouched = 0;
  const Index total =
      countPaths(own, j, ownLinks, partner, partnerLinks, &nTouched, &chain.workSinceCheck);
  const double u = Rf_runif(0.0, static_cast<double>(total));
  int candidate = 0;
  // u < total always, but for rounding at the top of the range: the scan would
  // then pass every id, and the node is left without a candidate.
  if (total > 0 && u < static_cast<double>(total))
    candidate = rouletteId(own, nTouched, static_cast<Index>(u));
  clearWeights(own, nTouched);
  return candidate;
}

struct LayerSums {
  double cur;
  double prop;
};

void stepNode(Chain &chain, Layer &own, int j, const LinkRows &ownLinks, const Layer &partner,
              const LinkRows &partnerLinks, LayerSums &sums) {
  const int candidate = drawCandidate(chain, own, j, ownLinks, partner, partnerLinks);
  const int hadParent = own.hasParent[j];
  const double current = hadParent == 1 ? parentScoreOf(own, j, own.parent[j]) : own.noParentScore[j];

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
  if (diff > 0.0 && Rf_runif(0.0, 1.0) < refusalProbability(diff)) {
    propHas = hadParent;
    propParent = hadParent == 1 ? own.parent[j] : 0;
    score = current;
  }
  own.propHasParent[j] = propHas;
  own.propParent[j] = propParent;

  sums.prop += score;
  sums.cur += current;
  chain.expCur += std::exp((current - chain.logNObs * (hadParent + 1)) / chain.nObs);
  chain.expProp += std::exp((score - chain.logNObs * (propHas + 1)) / chain.nObs);
}

void commitProposals(Layer &own) {
  std::memcpy(own.parent, own.propParent, sizeof(int) * static_cast<std::size_t>(own.n));
  std::memcpy(own.hasParent, own.propHasParent, sizeof(int) * static_cast<std::size_t>(own.n));
}

void checkInterruptSafely(void *) { R_CheckUserInterrupt(); }

void stopIfInterrupted(Chain &chain, int iteration, int nIter) {
  if (chain.workSinceCheck < kInterruptInterval) return;
  chain.workSinceCheck = 0;
  if (R_ToplevelExec(checkInterruptSafely, nullptr)) return;
  if (chain.generatorLoaded) PutRNGstate();
  Rf_error("Red: interrupted by the user in iteration %d of %d", iteration + 1, nIter);
}

void sweepLayer(Chain &chain, Layer &own, const LinkRows &ownLinks, const Layer &partner,
                const LinkRows &partnerLinks, int iteration, int nIter, double *scoreSlot,
                double *expSlot) {
  LayerSums sums{0.0, 0.0};
  for (int j = 0; j < own.n; ++j) {
    stepNode(chain, own, j, ownLinks, partner, partnerLinks, sums);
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
