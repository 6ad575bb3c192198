// Parent-set scores from the candidates' cross products. Each node's
// candidates are residualised once on its fixed columns; their Gram matrix
// and products with the response then give every set's fit by a 2 x 2 or
// 3 x 3 Cholesky solve, with no further pass over the data. Work is shared
// by helper threads item by item; every item is computed by one thread in a
// fixed order, so the results do not depend on the thread count.
#include "set_scores.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core_types.h"
#include "threads.h"

namespace orvanel {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// The single-parent kernel's rounding rules (score_tables.cpp).
constexpr double kExactFitShare = 16 * kEpsilon;
constexpr double kCancellationShare = 1e-4;

// Nodes per item of the candidate scan: a block of consecutive rows of the
// column-major table, read column by column, a few cache lines at a time.
constexpr int kScanBlock = 64;
// Items between two looks at the stop callback.
constexpr int kScanItemsPerPoll = 64;
constexpr int kSetNodesPerPoll = 2048;

// Runs body(item, worker) for every item of [0, nItems) on up to nThreads
// threads (worker 0 is the calling thread), itemsPerChunk items between two
// looks at `stop`. body must not throw.
template <typename Body>
TableStatus onHelperThreads(int nItems, int nThreads, int itemsPerChunk, StopRequested stop, Body &&body) {
  for (int begin = 0; begin < nItems; begin += itemsPerChunk) {
    const int end = std::min(nItems, begin + itemsPerChunk);
    std::atomic<int> next(begin);
    auto work = [&](int worker) {
      for (int item; (item = next.fetch_add(1)) < end;) body(item, worker);
    };
    const int helpers = std::min(nThreads, end - begin) - 1;
    std::vector<std::thread> threads(std::max(0, helpers));
    int started = 0;
    for (; started < helpers; ++started)
      if (!startThread(threads[started], [&work, started] { work(started + 1); })) break;
    work(0);
    for (int t = 0; t < started; ++t) threads[t].join();
    if (end < nItems && stop != nullptr && stop()) return TableStatus::interrupted;
  }
  return TableStatus::ok;
}

// A running log-sum-exp, fed in a fixed order.
class LogSum {
 public:
  void add(double x) {
    if (std::isnan(x) || x == -kInfinity) return;
    if (x == kInfinity) {
      infinite_ = true;
      return;
    }
    if (x > max_) {
      sum_ = sum_ * std::exp(max_ - x) + 1.0;
      max_ = x;
    } else {
      sum_ += std::exp(x - max_);
    }
  }
  double value() const {
    if (infinite_) return kInfinity;
    if (max_ == -kInfinity) return -kInfinity;
    return max_ + std::log(sum_);
  }

 private:
  double max_ = -kInfinity;
  double sum_ = 0.0;
  bool infinite_ = false;
};

// The best `capacity` (score, id) pairs seen, lower score first, then lower id.
class BestParents {
 public:
  explicit BestParents(int capacity) : capacity_(capacity), score_(capacity), id_(capacity) {}

  void clear() { size_ = 0; }

  void offer(double score, int id) {
    if (capacity_ == 0) return;
    if (size_ < capacity_) {
      score_[size_] = score;
      id_[size_] = id;
      siftUp(size_++);
    } else if (worse(0, score, id)) {
      score_[0] = score;
      id_[0] = id;
      siftDown(0);
    }
  }

  // The ids best first into ids[0 .. size); returns size.
  int sorted(int *ids) {
    std::vector<int> order(size_);
    for (int i = 0; i < size_; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](int a, int b) {
      return score_[a] < score_[b] || (score_[a] == score_[b] && id_[a] < id_[b]);
    });
    for (int i = 0; i < size_; ++i) ids[i] = id_[order[i]];
    return size_;
  }

 private:
  // Whether entry i is worse than (score, id).
  bool worse(int i, double score, int id) const {
    return score_[i] > score || (score_[i] == score && id_[i] > id);
  }
  void swapEntries(int a, int b) {
    std::swap(score_[a], score_[b]);
    std::swap(id_[a], id_[b]);
  }
  void siftUp(int i) {
    while (i > 0) {
      const int up = (i - 1) / 2;
      if (!worse(i, score_[up], id_[up])) return;
      swapEntries(i, up);
      i = up;
    }
  }
  void siftDown(int i) {
    for (;;) {
      int worst = i;
      for (int c = 2 * i + 1; c <= 2 * i + 2 && c < size_; ++c)
        if (worse(c, score_[worst], id_[worst])) worst = c;
      if (worst == i) return;
      swapEntries(i, worst);
      i = worst;
    }
  }

  int capacity_;
  int size_ = 0;
  std::vector<double> score_;
  std::vector<int> id_;
};

void scanCandidateBlock(const double *parent, int nNode, const ForbiddenByChild &forbidden, const int *nodes,
                        int r0, int r1, int maxCandidates, int *ids, int *count, double *logSums,
                        std::vector<BestParents> &best, std::vector<LogSum> &sums,
                        std::vector<std::size_t> &cursor) {
  const int width = r1 - r0;
  for (int b = 0; b < width; ++b) {
    best[b].clear();
    sums[b] = LogSum();
    cursor[b] = forbidden.start[nodes[r0 + b]];
  }
  for (int k = 0; k < nNode; ++k) {
    const double *column = parent + static_cast<std::size_t>(k) * nNode;
    for (int b = 0; b < width; ++b) {
      const int j = nodes[r0 + b];
      if (j == k) continue;
      std::size_t &at = cursor[b];
      const std::size_t last = forbidden.start[j + 1];
      while (at < last && forbidden.parent[at] < k) ++at;
      if (at < last && forbidden.parent[at] == k) continue;
      const double v = column[j];
      if (logSums != nullptr) sums[b].add(-0.5 * v);
      if (std::isfinite(v)) best[b].offer(v, k);
    }
  }
  for (int b = 0; b < width; ++b) {
    int *out = ids + static_cast<std::size_t>(r0 + b) * maxCandidates;
    const int n = best[b].sorted(out);
    std::fill(out + n, out + maxCandidates, -1);
    count[r0 + b] = n;
    if (logSums != nullptr) logSums[r0 + b] = sums[b].value();
  }
}

inline double dot(const double *x, const double *y, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

// One node's candidates residualised on its fixed columns, their Gram
// matrix and their products with the residualised response.
struct NodeCrossProducts {
  int nObs;
  int capacity;
  std::vector<double> response;    // nObs
  std::vector<double> candidates;  // candidate a at [a * nObs]
  std::vector<double> gram;        // [a * capacity + b]
  std::vector<double> product;     // capacity

  NodeCrossProducts(int nObservations, int maxCandidates)
      : nObs(nObservations),
        capacity(maxCandidates),
        response(nObservations),
        candidates(static_cast<std::size_t>(maxCandidates) * nObservations),
        gram(static_cast<std::size_t>(maxCandidates) * maxCandidates),
        product(maxCandidates) {}

  const double *candidate(int a) const { return &candidates[static_cast<std::size_t>(a) * nObs]; }

  void fill(const PreparedColumns &columns, int j, const int *ids, int c) {
    const double *own = columns.parent(j);
    const double *y = columns.response(j);
    const double ownSlope = columns.ownLag ? columns.syl[j] / columns.sxx[j] : 0.0;
    for (int i = 0; i < nObs; ++i) response[i] = y[i] - ownSlope * own[i];
    for (int a = 0; a < c; ++a) {
      const double *x = columns.parent(ids[a]);
      double *r = &candidates[static_cast<std::size_t>(a) * nObs];
      const double slope = columns.ownLag ? dot(own, x, nObs) / columns.sxx[j] : 0.0;
      for (int i = 0; i < nObs; ++i) r[i] = x[i] - slope * own[i];
    }
    for (int a = 0; a < c; ++a) {
      for (int b = 0; b <= a; ++b) {
        const double g = dot(candidate(a), candidate(b), nObs);
        gram[static_cast<std::size_t>(a) * capacity + b] = g;
        gram[static_cast<std::size_t>(b) * capacity + a] = g;
      }
      product[a] = dot(response.data(), candidate(a), nObs);
    }
  }
  double g(int a, int b) const { return gram[static_cast<std::size_t>(a) * capacity + b]; }
};

// The score of node j with the candidates at positions members[0 .. size).
double setScore(const PreparedColumns &columns, int j, const int *ids, const NodeCrossProducts &xp,
                const int *members, int size) {
  double l[kMaxSetParents][kMaxSetParents] = {};
  for (int i = 0; i < size; ++i) {
    for (int r = i; r < size; ++r) {
      double v = xp.g(members[r], members[i]);
      for (int q = 0; q < i; ++q) v -= l[r][q] * l[i][q];
      if (r == i) {
        // Member i is fitted by the earlier members and the fixed columns.
        if (!(v > kExactFitShare * columns.sxx[ids[members[i]]])) return kInfinity;
        l[i][i] = std::sqrt(v);
      } else {
        l[r][i] = v / l[i][i];
      }
    }
  }
  double z[kMaxSetParents];
  double explained = 0.0;
  for (int i = 0; i < size; ++i) {
    double v = xp.product[members[i]];
    for (int q = 0; q < i; ++q) v -= l[i][q] * z[q];
    z[i] = v / l[i][i];
    explained += z[i] * z[i];
  }
  const double syy = columns.syy[j];
  double rss = syy - explained;
  if (!(rss >= kCancellationShare * syy)) {
    // Cancelled: sum the residuals themselves.
    double coefficient[kMaxSetParents];
    for (int i = size - 1; i >= 0; --i) {
      double v = z[i];
      for (int q = i + 1; q < size; ++q) v -= l[q][i] * coefficient[q];
      coefficient[i] = v / l[i][i];
    }
    rss = 0.0;
    for (int t = 0; t < xp.nObs; ++t) {
      double e = xp.response[t];
      for (int i = 0; i < size; ++i) e -= coefficient[i] * xp.candidate(members[i])[t];
      rss += e * e;
    }
  }
  if (rss <= columns.exactFitFloor[j]) return -kInfinity;
  const double n = columns.nObs;
  return n * std::log(rss) + columns.offsetParent[j] + (size - 1) * std::log(n);
}

void scoreNodeSets(const PreparedColumns &columns, int j, const int *ids, int c, int maxCandidates,
                   int maxParents, int r, NodeCrossProducts &xp, double *const *sets) {
  if (c < 2) return;
  xp.fill(columns, j, ids, c);
  double *pairs = sets[0] + static_cast<std::size_t>(r) * choose(maxCandidates, 2);
  std::size_t at = 0;
  for (int b = 1; b < c; ++b)
    for (int a = 0; a < b; ++a) {
      const int members[2] = {a, b};
      pairs[at++] = setScore(columns, j, ids, xp, members, 2);
    }
  if (maxParents < 3 || c < 3) return;
  double *triples = sets[1] + static_cast<std::size_t>(r) * choose(maxCandidates, 3);
  at = 0;
  for (int m3 = 2; m3 < c; ++m3)
    for (int m2 = 1; m2 < m3; ++m2)
      for (int m1 = 0; m1 < m2; ++m1) {
        const int members[3] = {m1, m2, m3};
        triples[at++] = setScore(columns, j, ids, xp, members, 3);
      }
}

}  // namespace

std::size_t choose(int n, int k) {
  if (k < 0 || n < k) return 0;
  std::size_t value = 1;
  for (int i = 0; i < k; ++i) value = value * static_cast<std::size_t>(n - i) / static_cast<std::size_t>(i + 1);
  return value;
}

std::size_t colexRank(const int *members, int size) {
  std::size_t rank = 0;
  for (int i = 0; i < size; ++i) rank += choose(members[i], i + 1);
  return rank;
}

ForbiddenByChild::ForbiddenByChild(const int *forbiddenChild, const int *forbiddenParent, std::size_t nListed,
                                   int nNode)
    : start(static_cast<std::size_t>(nNode) + 1, 0), parent(nListed) {
  for (std::size_t e = 0; e < nListed; ++e) ++start[forbiddenChild[e]];
  for (int j = 1; j <= nNode; ++j) start[j] += start[j - 1];
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (std::size_t e = 0; e < nListed; ++e) parent[next[forbiddenChild[e] - 1]++] = forbiddenParent[e] - 1;
  for (int j = 0; j < nNode; ++j) std::sort(parent.begin() + start[j], parent.begin() + start[j + 1]);
}

TableStatus bestCandidates(const double *parent, int nNode, const ForbiddenByChild &forbidden,
                           const int *nodes, int nNodes, int maxCandidates, int threads, int *ids, int *count,
                           double *logSums, StopRequested stop) {
  try {
    const int nThreads = usableThreads(threads);
    const int nBlocks = (nNodes + kScanBlock - 1) / kScanBlock;
    std::vector<std::vector<BestParents>> best(nThreads, std::vector<BestParents>(kScanBlock, BestParents(maxCandidates)));
    std::vector<std::vector<LogSum>> sums(nThreads, std::vector<LogSum>(kScanBlock));
    std::vector<std::vector<std::size_t>> cursor(nThreads, std::vector<std::size_t>(kScanBlock));
    return onHelperThreads(nBlocks, nThreads, kScanItemsPerPoll, stop, [&](int block, int worker) {
      const int r0 = block * kScanBlock;
      scanCandidateBlock(parent, nNode, forbidden, nodes, r0, std::min(nNodes, r0 + kScanBlock), maxCandidates,
                         ids, count, logSums, best[worker], sums[worker], cursor[worker]);
    });
  } catch (...) {
    return TableStatus::outOfMemory;
  }
}

TableStatus setScores(const PreparedColumns &columns, const int *nodes, int nNodes, const int *ids,
                      const int *count, int maxCandidates, int maxParents, int threads, double *const *sets,
                      StopRequested stop) {
  try {
    const int nThreads = usableThreads(threads);
    std::vector<NodeCrossProducts> scratch(nThreads, NodeCrossProducts(columns.nObs, maxCandidates));
    return onHelperThreads(nNodes, nThreads, kSetNodesPerPoll, stop, [&](int r, int worker) {
      scoreNodeSets(columns, nodes[r], ids + static_cast<std::size_t>(r) * maxCandidates, count[r], maxCandidates,
                    maxParents, r, scratch[worker], sets);
    });
  } catch (...) {
    return TableStatus::outOfMemory;
  }
}

double logSumOfHalfExp(const double *scores, std::size_t n) {
  LogSum sum;
  for (std::size_t i = 0; i < n; ++i) sum.add(-0.5 * scores[i]);
  return sum.value();
}

}  // namespace orvanel
