// The sums of the averaged conditionals and the pass that turns them into
// edge probabilities.
#include "gibbs_estimate.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "threads.h"

namespace orvanel {

using namespace gibbs_internal;

ConditionalSums::ConditionalSums(int n1, int n2, int workers) {
  const int n[] = {n1, n2};
  for (int l = 0; l < 2; ++l) {
    share_[l].assign(static_cast<std::size_t>(std::max(n[l], 0)), 0.0);
    pending_[l].assign(static_cast<std::size_t>(std::max(n[l], 0)), 0.0);
    changes_[l].resize((std::max(n[l], 0) + kTallyBlock - 1) / kTallyBlock);
  }
  const int larger = std::max(std::max(n1, n2), 1);
  staged_.resize(static_cast<std::size_t>(std::max(workers, 1)));
  scratch_.resize(staged_.size());
  for (auto &s : scratch_) s.assign(static_cast<std::size_t>(larger), 0);
}

void ConditionalSums::beginSweep() {
  for (auto &s : staged_) s.clear();
}

void ConditionalSums::commitSweep(int layer, Index iteration) {
  const int l = layer - 1;
  if (iteration <= lastAdded_[l]) return;
  lastAdded_[l] = iteration;
  ++iterations_[l];
  std::vector<double> &share = share_[l];
  const std::vector<double> &pending = pending_[l];
  for (std::size_t j = 0; j < share.size(); ++j) share[j] += pending[j];
  for (const auto &s : staged_)
    for (const StagedChange &e : s)
      changes_[l][e.child / kTallyBlock].add(e.child % kTallyBlock, e.parent, e.value);
}

std::size_t ConditionalSums::changeCount(int layer) const {
  std::size_t total = 0;
  for (const PairSums &b : changes_[layer - 1]) total += b.size();
  return total;
}

void ConditionalSums::setSums(int layer, Index iterations, const double *share,
                              const int *child, const int *parent, const double *value,
                              Index count) {
  const int l = layer - 1;
  iterations_[l] = iterations;
  std::copy(share, share + share_[l].size(), share_[l].begin());
  for (PairSums &b : changes_[l]) b = PairSums();
  for (Index e = 0; e < count; ++e)
    changes_[l][(child[e] - 1) / kTallyBlock].add((child[e] - 1) % kTallyBlock, parent[e] - 1,
                                                  value[e]);
}

namespace {

// The probabilities of one block of kTallyBlock children, by child and then
// parent. The table is column-major: the block's entries of one parent are
// next to each other, so the pass goes parent by parent.
void blockMass(const ParentConditionals &c, const ConditionalSums &sums, int layer, int block,
               EdgeMass *out) {
  const int n = c.n;
  const int first = block * kTallyBlock;
  const int last = std::min(n, first + kTallyBlock);
  const PairSums &changes = sums.changes(layer)[block];
  const std::size_t size = changes.size();
  std::vector<int> dChild(size), dParent(size);
  std::vector<double> dValue(size);
  changes.sortedInto(first, dChild.data(), dParent.data(), dValue.data());
  // Per child, the next of its changes in parent order.
  std::size_t next[kTallyBlock];
  for (int j = first, e = 0; j < last; ++j) {
    while (static_cast<std::size_t>(e) < size && dChild[e] - 1 < j) ++e;
    next[j - first] = static_cast<std::size_t>(e);
  }
  const double iterations = static_cast<double>(sums.iterations(layer));
  const double *share = sums.share(layer);
  double factor[kTallyBlock];
  for (int j = first; j < last; ++j) factor[j - first] = share[j] / c.node[j].total;
  std::vector<StagedChange> kept;
  for (int k = 0; k < n; ++k) {
    for (int j = first; j < last; ++j) {
      std::size_t &at = next[j - first];
      double change = 0.0;
      if (at < size && dChild[at] - 1 == j && dParent[at] - 1 == k) change = dValue[at++];
      if (k == j) continue;
      const double s = scoreOf(c, j, k);
      if (!allowed(s)) continue;
      const double p = (weightOf(c.node[j], s) * factor[j - first] + change) / iterations;
      if (p >= kMassFloor) kept.push_back(StagedChange{j, k, p});
    }
  }
  std::sort(kept.begin(), kept.end(), [](const StagedChange &a, const StagedChange &b) {
    return a.child < b.child || (a.child == b.child && a.parent < b.parent);
  });
  out->child.resize(kept.size());
  out->parent.resize(kept.size());
  out->probability.resize(kept.size());
  for (std::size_t e = 0; e < kept.size(); ++e) {
    out->child[e] = kept[e].child + 1;
    out->parent[e] = kept[e].parent + 1;
    out->probability[e] = kept[e].value;
  }
}

}  // namespace

void averagedEdgeMass(const ParentConditionals &c, const ConditionalSums &sums, int layer,
                      int threads, EdgeMass *out) {
  *out = EdgeMass();
  if (sums.iterations(layer) == 0) return;
  const int blocks = (c.n + kTallyBlock - 1) / kTallyBlock;
  std::vector<EdgeMass> parts(static_cast<std::size_t>(blocks));
  std::atomic<int> nextBlock{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (int b = nextBlock++; b < blocks; b = nextBlock++) {
      try {
        blockMass(c, sums, layer, b, &parts[static_cast<std::size_t>(b)]);
      } catch (const std::bad_alloc &) {
        failed.store(true);
      }
    }
  };
  const int helpers = std::min(usableThreads(threads), blocks) - 1;
  std::vector<std::thread> team;
  team.reserve(static_cast<std::size_t>(std::max(helpers, 0)));
  for (int t = 0; t < helpers; ++t) {
    std::thread helper;
    if (!startThread(helper, work)) break;
    team.push_back(std::move(helper));
  }
  work();
  for (std::thread &t : team) t.join();
  if (failed.load()) throw std::bad_alloc();
  std::size_t total = 0;
  for (const EdgeMass &p : parts) total += p.child.size();
  out->child.reserve(total);
  out->parent.reserve(total);
  out->probability.reserve(total);
  for (const EdgeMass &p : parts) {
    out->child.insert(out->child.end(), p.child.begin(), p.child.end());
    out->parent.insert(out->parent.end(), p.parent.begin(), p.parent.end());
    out->probability.insert(out->probability.end(), p.probability.begin(),
                            p.probability.end());
  }
}

}  // namespace orvanel
