// The straightforward sampler of red_baseline.h, the benchmark's reference
// point for Red: same inputs, same draws, same results, none of the speed-ups.
#include "red_baseline.h"

#include <cmath>

#include <R.h>
#include <Rmath.h>

#include "matrix.h"

namespace {

// Keeps a layer's current state in parent and hasParent, and the state under construction in
// propParent and propHasParent, so a sweep can be dropped as a whole. Rows of score and tally are
// children and columns are parents, with 1-based id p in column p - 1. The arrays are R scratch
// memory and are not freed here.
struct BaselineLayer {
  int n;
  int *parent, *hasParent, *propParent, *propHasParent;
  double *noParent;
  double **score;
  double *weight;
  int **tally;
};

BaselineLayer makeLayer(int n, int *parents, double *noParent, double *score) {
  BaselineLayer l;
  l.n = n;
  l.parent = array1Intsrce(parents, n);
  l.hasParent = arrayInt1(n);
  l.propParent = arrayInt1(n);
  l.propHasParent = arrayInt1(n);
  l.noParent = array1srce(noParent, n);
  l.score = array2srce(score, n, n);
  l.weight = array1(n);
  l.tally = arrayInt2(n, n);
  for (int i = 0; i < n; ++i) {
    // Each node starts with its given parent; the tally is cleared because arrayInt2 returns
    // uninitialised memory.
    l.hasParent[i] = 1;
    for (int k = 0; k < n; ++k) l.tally[i][k] = 0;
  }
  return l;
}

// Rf_runif returns a without using the generator when a equals b, so a call on (0, 0) consumes no
// draw.
double bracketedUniform(double a, double b) {
  GetRNGstate();
  const double u = Rf_runif(a, b);
  PutRNGstate();
  return u;
}

// Chance of refusing a change that worsens the score by d: d = 2 gives 7.39 / 8.39, about 0.88.
// The cut at 30, where the ratio is 1 to about 13 digits, also keeps exp from overflowing into inf
// / inf.
double refusal(double d) { return d >= 30 ? 1.0 : std::exp(d) / (std::exp(d) + 1.0); }

// Proposes a parent for each node from the walks through the partner layer, then accepts or
// refuses the new layer as a whole. The partner is only read. expCur and expProp are added to, not
// reset, so the second sweep of an iteration includes the first one's terms.
void sweep(BaselineLayer &own, int **ownLinks, int ownCols, BaselineLayer &partner,
           int **partnerLinks, int partnerCols, double nObs, double &expCur, double &expProp,
           double *scoreSlot, double *expSlot) {
  const double logN = std::log(nObs);
  double sumCur = 0, sumProp = 0;
  for (int j = 0; j < own.n; ++j) {
    for (int k = 0; k < own.n; ++k) own.weight[k] = 0;
    double total = 0;
    for (int e = 0; e < ownLinks[j][ownCols - 1]; ++e) {
      const int a = ownLinks[j][e];
      if (partner.hasParent[a - 1] != 1) continue;
      const int p = partner.parent[a - 1];
      for (int f = 0; f < partnerLinks[p - 1][partnerCols - 1]; ++f) {
        own.weight[partnerLinks[p - 1][f] - 1] += 1;
        total += 1;
      }
    }
    // Walks that return to j are removed from both total and weight before the draw, so a node
    // cannot draw itself.
    total -= own.weight[j];
    own.weight[j] = 0;
    double u = bracketedUniform(0, total);
    int drawn = 0;
    // Subtracts weights until u falls inside one: for weights 0, 2, 0, 3 and u = 2.6, the second
    // leaves 0.6, which is below 3, so id 4 is drawn. Zero weights cannot be picked.
    for (int k = 0; k < own.n; ++k) {
      if (u < own.weight[k]) {
        drawn = k + 1;
        break;
      }
      u -= own.weight[k];
    }
    if (total == 0 && own.n >= 2) {
      int c = static_cast<int>(bracketedUniform(0, own.n - 1));
      if (c >= own.n - 1) c = own.n - 2;
      // Skips j among the n - 1 choices: with j = 2, c = 1 gives id 2 and c = 2 gives id 4,
      // passing over id 3, the node itself.
      drawn = c < j ? c + 1 : c + 2;
    }
    const double cur = own.hasParent[j] == 1 ? own.score[j][own.parent[j] - 1] : own.noParent[j];
    double s = own.noParent[j], d = s - cur;
    int propHas = 0, propParent = 0;
    // The drawn parent must beat having no parent strictly; a tie leaves the node without one.
    if (drawn > 0 && own.score[j][drawn - 1] - cur < d) {
      s = own.score[j][drawn - 1];
      d = s - cur;
      propHas = 1;
      propParent = drawn;
    }
    // The uniform is drawn only when d > 0. Drawing it unconditionally would shift the random
    // stream and break agreement with Red.
    if (d > 0 && bracketedUniform(0, 1) < refusal(d)) {
      propHas = own.hasParent[j];
      propParent = own.hasParent[j] == 1 ? own.parent[j] : 0;
      s = cur;
    }
    own.propHasParent[j] = propHas;
    own.propParent[j] = propParent;
    sumProp += s;
    sumCur += cur;
    // For a score nObs * log(RSS / nObs) + (parents + 1) * log(nObs), this removes the penalty and
    // leaves RSS / nObs.
    expCur += std::exp((cur - logN * (own.hasParent[j] + 1)) / nObs);
    expProp += std::exp((s - logN * (propHas + 1)) / nObs);
  }
  const double diff = sumProp - sumCur;
  // Refusal returns before the copy below, so the old state stands and the traces record its sums.
  if (diff > 0 && bracketedUniform(0, 1) < refusal(diff)) {
    *scoreSlot = sumCur;
    *expSlot = expCur;
    return;
  }
  *scoreSlot = sumProp;
  *expSlot = expProp;
  for (int k = 0; k < own.n; ++k) {
    own.parent[k] = own.propParent[k];
    own.hasParent[k] = own.propHasParent[k];
  }
}

void tally(BaselineLayer &l) {
  for (int i = 0; i < l.n; ++i)
    if (l.hasParent[i] == 1) l.tally[i][l.parent[i] - 1] += 1;
}

// Back to R's column-major order, child in row: with n = 500, row 2 and column 3 go to 3 * 500 + 2
// = 1502.
void writeOut(BaselineLayer &l, int *dst) {
  for (int r = 0; r < l.n; ++r)
    for (int c = 0; c < l.n; ++c) dst[static_cast<long>(c) * l.n + r] = l.tally[r][c];
}

}  // namespace

extern "C" void RedBaseline(int *parents1, int *nNodes1, int *parents2, int *nNodes2, int *links1,
                 int *links1Rows, int *links1Cols, int *links2, int *links2Rows,
                 int *links2Cols, int *nObs, int *nIter, int *burnIn, int *parentFreq2,
                 int *parentFreq1, double *scoreTrace2, double *scoreTrace1, double *expTrace2,
                 double *expTrace1, double *noParentScore2, double *parentScore2,
                 double *noParentScore1, double *parentScore1) {
  BaselineLayer l1 = makeLayer(*nNodes1, parents1, noParentScore1, parentScore1);
  BaselineLayer l2 = makeLayer(*nNodes2, parents2, noParentScore2, parentScore2);
  int **lk1 = array2Intsrce(links1, *links1Rows, *links1Cols);
  int **lk2 = array2Intsrce(links2, *links2Rows, *links2Cols);
  for (int it = 0; it < *nIter; ++it) {
    double expCur = 0, expProp = 0;
    // Layer 2 goes first, so the sweep of layer 1 already walks through its updated parents.
    // Swapping them would change the chain.
    sweep(l2, lk2, *links2Cols, l1, lk1, *links1Cols, *nObs, expCur, expProp, &scoreTrace2[it],
          &expTrace2[it]);
    sweep(l1, lk1, *links1Cols, l2, lk2, *links2Cols, *nObs, expCur, expProp, &scoreTrace1[it],
          &expTrace1[it]);
    if (it >= *burnIn) {
      tally(l1);
      tally(l2);
    }
  }
  writeOut(l1, parentFreq1);
  writeOut(l2, parentFreq2);
}
