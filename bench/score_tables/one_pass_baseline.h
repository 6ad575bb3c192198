// The score-table builder the blocked kernel replaced, kept as the benchmark's
// reference point: one parent per pass over all responses, so every response
// value is loaded once per parent (the pass is bound by memory bandwidth).
// Centred sums with the direct residual sum where Syy - Sxy^2 / Sxx cancels,
// no scaling, RSS exactly 0 as the only exact fit.
#ifndef ORVANEL_BENCH_ONE_PASS_BASELINE_H
#define ORVANEL_BENCH_ONE_PASS_BASELINE_H

#include <vector>

class OnePassBaseline {
 public:
  // data: column-major nRow x nNode; nObs = nRow - lag paired rows.
  OnePassBaseline(const double *data, int nRow, int nNode, int lag);

  double noParent(int j) const;
  // Column k of the parent table (every node with parent k) into column[0 .. nNode).
  void parentColumn(int k, double *column);

 private:
  int nObs_;
  int nNode_;
  std::vector<double> responses_;  // nObs x nNode, observation-major
  std::vector<double> parents_;    // nNode x nObs, node-major
  std::vector<double> syy_;
  std::vector<double> sxx_;
  std::vector<char> constantParent_;
  std::vector<double> sxy_;
};

#endif  // ORVANEL_BENCH_ONE_PASS_BASELINE_H
