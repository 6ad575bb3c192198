// The network sampler's .C entry Red, a thin adapter over the sampler core
// (red_chain.h), and the parent-frequency tallies exported for native callers.
//
// Red reads the score tables in place and writes the tallies in place; the
// rest of its working memory is R_alloc scratch taken before the first
// iteration. Its R errors (argument checks, the interrupt it reports) are
// raised in Red's own frame, outside the run: the run's helper objects,
// which own a thread, live in the core's frames only, and nothing there
// calls R beyond the generator and an interrupt check through
// R_ToplevelExec.
#include "sampler.h"

#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "red_chain.h"
#include "rapi.h"
#include "uniforms.h"

namespace {

using orvanel::Index;

// ---- argument checks ----

void checkLinkList(const char *name, const orvanel::LinkMatrix &links, int nNodes,
                   const char *rowsName, const char *colsName, const char *nodesName,
                   int nOther, const char *otherLayer) {
  if (links.stride < nNodes)
    Rf_error("Red: '%s' (%d) is less than '%s' (%d): every node needs a row of '%s'",
             rowsName, links.stride, nodesName, nNodes, name);
  if (links.columns < 1)
    Rf_error("Red: '%s' must be at least 1, the last column holding the counts (got %d)",
             colsName, links.columns);
  const orvanel::LinkFault fault = orvanel::findLinkFault(links, nNodes, nOther);
  if (fault.row >= 0 && fault.column < 0)
    Rf_error("Red: '%s' row %d has count %d, outside 0..%d", name, fault.row + 1, fault.value,
             links.columns - 1);
  if (fault.row >= 0)
    Rf_error("Red: '%s' row %d, column %d holds id %d, outside the %s nodes 1..%d", name,
             fault.row + 1, fault.column + 1, fault.value, otherLayer, nOther);
}

// A start parent per node, another node of the layer: the sampler never
// proposes a node as its own parent, so a start at itself would be kept and
// tallied as an edge no move can give. A one-node layer has only itself to
// name, and its start is accepted as before.
void checkParents(const char *name, const int *parents, int n) {
  for (int j = 0; j < n; ++j) {
    if (parents[j] < 1 || parents[j] > n)
      Rf_error("Red: '%s'[%d] is %d, outside the layer's nodes 1..%d", name, j + 1,
               parents[j], n);
    if (n > 1 && parents[j] == j + 1)
      Rf_error("Red: '%s'[%d] starts node %d at itself; start it at another node", name,
               j + 1, j + 1);
  }
}

// Any whole number is a valid iteration count or first tallied iteration
// (<= 0 meaning none or all), but an NA would silently run no iteration or
// tally every one; for the other counts it says more than its value would.
void checkNotNA(const char *name, int value, const char *meaning) {
  if (value == NA_INTEGER) Rf_error("Red: '%s' is NA; give %s", name, meaning);
}

void checkNodeCount(const char *name, int n) {
  checkNotNA(name, n, "the number of nodes of the layer");
  if (n < 0) Rf_error("Red: '%s' must be >= 0 (got %d)", name, n);
}

// ---- set-up ----

void *scratchBytes(void *, std::size_t bytes) { return R_alloc(bytes, 1); }

const orvanel::Allocator kScratch{scratchBytes, nullptr};

// The caller's column-major tallies of both layers, cleared first.
class DenseTallies final : public orvanel::TallySink {
 public:
  DenseTallies(int *counts1, int n1, int *counts2, int n2)
      : counts_{counts1, counts2}, n_{n1, n2} {
    clear(counts1, n1);
    clear(counts2, n2);
  }
  void add(int layer, int child, int parent, Index count) override {
    const int l = layer - 1;
    counts_[l][static_cast<Index>(parent) * n_[l] + child] += static_cast<int>(count);
  }

 private:
  static void clear(int *counts, Index n) {
    std::memset(counts, 0, sizeof(int) * static_cast<std::size_t>(n * n));
  }

  int *counts_[2];
  Index n_[2];
};

// Progress lines after (k + 1) * (nIter / 100) iterations for the first 99
// and after the last; a look for a user interrupt when the core asks.
class RedControl final : public orvanel::RunControl {
 public:
  explicit RedControl(int nIter) {
    const int step = nIter / 100;
    for (int k = 0; k < 99; ++k) checkpoint_[k] = (k + 1) * step;
    checkpoint_[99] = nIter - 1;
  }
  void iterationDone(Index iteration) override {
    if (cursor_ < 100 && iteration == checkpoint_[cursor_]) {
      ++cursor_;
      Rprintf("Percentage of iterations completed: %d \n", cursor_);
    }
  }
  bool stopRequested() override { return orvanel::rapi::userInterrupted(); }

 private:
  int checkpoint_[100];
  int cursor_ = 0;
};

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
  const orvanel::LinkMatrix list1{links1, *links1Rows, *links1Cols};
  const orvanel::LinkMatrix list2{links2, *links2Rows, *links2Cols};
  checkLinkList("links1", list1, n1, "links1Rows", "links1Cols", "nNodes1", n2, "layer-2");
  checkLinkList("links2", list2, n2, "links2Rows", "links2Cols", "nNodes2", n1, "layer-1");
  checkParents("parents1", parents1, n1);
  checkParents("parents2", parents2, n2);
  checkNotNA("nObs", *nObs, "the number of observations");
  if (*nObs < 1) Rf_error("Red: 'nObs' must be >= 1 (got %d)", *nObs);
  checkNotNA("nIter", *nIter, "the number of iterations");
  checkNotNA("burnIn", *burnIn, "the 0-based index of the first tallied iteration");

  orvanel::LayerInput layer1;
  layer1.n = n1;
  layer1.noParent = noParentScore1;
  layer1.parent = parentScore1;
  layer1.startParent = parents1;
  orvanel::LayerInput layer2;
  layer2.n = n2;
  layer2.noParent = noParentScore2;
  layer2.parent = parentScore2;
  layer2.startParent = parents2;
  orvanel::RedChain *chain = orvanel::newRedChain(
      layer1, layer2, orvanel::packLinkRows(list1, n1, kScratch),
      orvanel::packLinkRows(list2, n2, kScratch), static_cast<double>(*nObs), *burnIn, 0, kScratch);
  const int iterations = *nIter;
  Index stoppedAt = 0;
  orvanel::RunStatus status;
  {  // the run's objects end here, before the interrupt is raised
    DenseTallies tallies(parentFreq1, n1, parentFreq2, n2);
    orvanel::IterationRecord traces;
    traces.score1 = scoreTrace1;
    traces.score2 = scoreTrace2;
    traces.exp1 = expTrace1;
    traces.exp2 = expTrace2;
    RedControl control(iterations);

    // Every node draws once per iteration, so the run draws iff it has an
    // iteration and a node; only then is the generator loaded and saved.
    const bool draws = iterations > 0 && (n1 > 0 || n2 > 0);
    orvanel::UniformStream uniforms(true);
    if (draws) uniforms.open();
    status = orvanel::runRedChain(*chain, iterations, uniforms, tallies, traces, control, &stoppedAt);
    if (status == orvanel::RunStatus::completed) orvanel::flushTallies(*chain, tallies);
    if (draws) uniforms.close();
  }
  if (status == orvanel::RunStatus::stopped)
    Rf_error("Red: interrupted by the user in iteration %d of %d", static_cast<int>(stoppedAt) + 1,
             iterations);
}

// Both tallies check every id they would add before adding any: an id below
// 1 would write in front of its row, and a tally half added is no tally.
void RedPromPreBIC(int n, int *hasParent, int *parent, int **counts) {
  if (n <= 0 || hasParent == nullptr || parent == nullptr || counts == nullptr) return;
  for (int i = 0; i < n; ++i)
    if (hasParent[i] == 1 && parent[i] < 1) return;
  for (int i = 0; i < n; ++i)
    if (hasParent[i] == 1) ++counts[i][parent[i] - 1];
}

void RedProm(int n, int *nParents, int **parLists, int **counts) {
  if (n <= 0 || nParents == nullptr || parLists == nullptr || counts == nullptr) return;
  for (int i = 0; i < n; ++i)
    for (int e = 0; e < nParents[i]; ++e)
      if (parLists[i][e] < 1) return;
  for (int i = 0; i < n; ++i)
    for (int e = 0; e < nParents[i]; ++e) ++counts[i][parLists[i][e] - 1];
}

}  // extern "C"
