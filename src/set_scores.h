// Scores of parent sets of two and three parents: each node's best
// single parents as its candidates, the score of every set of 2 to
// maxParents of them, and per node and set size the log of the summed
// exp(-score / 2). Plain C++ on caller-owned arrays, on helper threads of
// their own; the results are the same for any thread count.
#ifndef ORVANEL_SET_SCORES_H
#define ORVANEL_SET_SCORES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "score_tables.h"

namespace orvanel {

constexpr int kMaxSetParents = 3;

// n choose k for the small k of parent sets (k <= 3); 0 when k > n.
std::size_t choose(int n, int k);

// The position of a set in colex order among the sets of its size:
// members[0] < members[1] < ... (0-based candidate positions), rank
// sum_i choose(members[i], i + 1). Colex order lists every set of the first
// c candidates before any set holding candidate c, so the sets of a node
// with fewer candidates are a prefix of the order.
std::size_t colexRank(const int *members, int size);

// Forbidden (child, parent) pairs grouped by child: child j's parents are
// parent[start[j] .. start[j + 1]), ascending, 0-based.
struct ForbiddenByChild {
  std::vector<std::size_t> start;
  std::vector<int> parent;

  // From 1-based pairs, each in 1..nNode; repeats allowed.
  ForbiddenByChild(const int *forbiddenChild, const int *forbiddenParent, std::size_t nListed, int nNode);
};

// For each node of nodes[0 .. nNodes) (0-based, ascending): its up to
// maxCandidates allowed parents with the lowest finite scores in `parent`
// (column-major nNode x nNode), best first, ties to the lower index, into
// ids[r * maxCandidates ..] for the r-th node (-1 after the last), and their
// number into count[r]. A node is never its own candidate, nor a forbidden
// parent of it. With logSums, also the log of the sum of exp(-score / 2)
// over all its allowed parents into logSums[r] (-Inf when none).
TableStatus bestCandidates(const double *parent, int nNode, const ForbiddenByChild &forbidden,
                           const int *nodes, int nNodes, int maxCandidates, int threads, int *ids, int *count,
                           double *logSums, StopRequested stop);

// The scores of every set of 2 to maxParents candidates of each node
// nodes[r], from `columns`: node r's sets of size k go, in colex order of
// their candidate positions, to sets[k - 2] + r * choose(maxCandidates, k);
// the rows past its own choose(count[r], k) sets are left as they are. A set is fitted
// with the node's fixed columns (intercept, covariates, own lag), by the
// normal equations of its residualised members solved by Cholesky, with the
// single-parent rules: a member fitted by the other members and the fixed
// columns up to rounding (its pivot at most 16 eps times its sum of squares)
// makes the set +Inf, an RSS at most exactFitFloor -Inf.
TableStatus setScores(const PreparedColumns &columns, const int *nodes, int nNodes, const int *ids,
                      const int *count, int maxCandidates, int maxParents, int threads, double *const *sets,
                      StopRequested stop);

// The log of the sum of exp(-score / 2) over the n finite-or-infinite,
// non-NaN scores of `scores`; -Inf when there are none (or all are +Inf).
double logSumOfHalfExp(const double *scores, std::size_t n);

}  // namespace orvanel

#endif  // ORVANEL_SET_SCORES_H
