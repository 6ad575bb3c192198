// Edge probabilities of the gibbs sampler from its full conditionals: the
// probability of k -> j is the average, over the tallied iterations t, of
// P(parent of j = k | other layer at t), which the draw of node j knows
// exactly. That reaches every possible parent, where the share of iterations
// that visited it leaves most pairs at 0.
//
// Parent k weighs its base weight b_k in node j's conditional, plus
// change_k = b_k (exp(coupling * paths(j, k)) - 1) when some walk reaches it
// (set R_t). With Z_t the base total plus the changes,
//   P(k | t) = (b_k / total) * (total / Z_t) + [k in R_t] change_k / Z_t.
// So a node keeps one sum, share_j = sum over t of total / Z_t, and sparse
// sums change_jk = sum over t of change_k / Z_t over the parents its walks
// reached; at the end
//   p(k -> j) = ((b_k / total) * share_j + change_jk) / T
// for every allowed k, in one pass over the table. The no-parent option is
// the same with b_0 and no change.
//
// The sums of a sweep are staged while its nodes are drawn and added once it
// is committed, so that a sweep a stop throws away adds nothing. Each sum
// gets one term per tallied iteration, in iteration order, whichever thread
// drew the node: the sums, and so the probabilities, are the same for any
// number of threads, and a chain continued from its sums (setSums) ends with
// exactly the sums of one long run.
#ifndef ORVANEL_GIBBS_ESTIMATE_H
#define ORVANEL_GIBBS_ESTIMATE_H

#include <cmath>
#include <vector>

#include "gibbs_draw.h"
#include "tallies.h"

namespace orvanel {

// Probabilities below this are left out of the sparse result: at 20,000
// nodes a layer has 4e8 pairs, nearly all of them about as likely as
// nothing.
constexpr double kMassFloor = 1e-6;

// One staged term of a sweep: node `child`'s change on `parent` (0-based)
// over that iteration's normaliser.
struct StagedChange {
  int child;
  int parent;
  double value;
};

// The averaged conditionals of a chain's two layers.
class ConditionalSums {
 public:
  // Layers of n1 and n2 nodes, drawn on at most `workers` threads.
  ConditionalSums(int n1, int n2, int workers);

  int workers() const { return static_cast<int>(staged_.size()); }

  // Where the draws of a sweep of `layer` put node j's share term.
  double *pendingShare(int layer) { return pending_[layer - 1].data(); }
  // Worker w's staged changes of the sweep, and its scratch for a node's
  // reached parents (room for every node of the larger layer).
  std::vector<StagedChange> &staged(int worker) { return staged_[worker]; }
  int *reachedScratch(int worker) { return scratch_[worker].data(); }

  // Forgets whatever a sweep staged before it stopped.
  void beginSweep();
  // Adds the sweep of `layer` in (0-based) iteration `iteration`; a sweep of
  // an iteration already added (redrawn after a stop, with the same draws)
  // adds nothing again.
  void commitSweep(int layer, Index iteration);

  // The sums as a run left them, or as a continued chain starts from them.
  Index iterations(int layer) const { return iterations_[layer - 1]; }
  const double *share(int layer) const { return share_[layer - 1].data(); }
  const std::vector<PairSums> &changes(int layer) const { return changes_[layer - 1]; }
  // Pairs with a change in a layer.
  std::size_t changeCount(int layer) const;
  // Replaces a layer's sums: `iterations` averaged, the share per node and
  // `count` changes as 1-based (child, parent, value).
  void setSums(int layer, Index iterations, const double *share, const int *child,
               const int *parent, const double *value, Index count);

 private:
  std::vector<double> share_[2];
  std::vector<double> pending_[2];
  std::vector<PairSums> changes_[2];
  Index iterations_[2] = {0, 0};
  Index lastAdded_[2] = {-1, -1};
  std::vector<std::vector<StagedChange>> staged_;
  std::vector<std::vector<int>> scratch_;
};

// Node j's conditional given the walks `ends`, as share and change terms:
// its share into *share, its changes appended to `staged`. `reached` has
// room for every node of the layer.
template <typename Ends>
void stageConditional(ParentConditionals &c, int j, const Ends &ends, int *reached,
                      double *share, std::vector<StagedChange> &staged) {
  using namespace gibbs_internal;
  if (!(c.coupling > 0.0)) {
    *share = 1.0;
    return;
  }
  const std::uint32_t pass = newPass(c);
  int count = 0;
  ends([&](int k) {
    if (nextWalkTo(c, pass, k) == 0) reached[count++] = k;
  });
  if (count == 0) {
    *share = 1.0;
    return;
  }
  int most = 0;
  for (int i = 0; i < count; ++i)
    most = std::max(most, static_cast<int>(c.seen[reached[i]] & 0xffffffffu));
  // Masses in units of exp(scale) where exp(coupling * paths) would overflow.
  const double scale = c.coupling * most > kUnscaledGrowth ? c.coupling * most : 0.0;
  const NodeBase &b = c.node[j];
  const double *cum = c.listCum + c.listAt[j];
  const std::size_t first = staged.size();
  double z = scale == 0.0 ? b.total : b.total * std::exp(-scale);
  const double base = z;
  for (int i = 0; i < count; ++i) {
    const int k = reached[i];
    const int position = positionOf(c, b, j, k);
    if (position < 0) continue;
    double weight = 0.0;
    if (position > 0) {
      weight = cum[position] - cum[position - 1];
    } else {
      const double s = scoreOf(c, j, k);
      if (allowed(s)) weight = weightOf(b, s);
    }
    if (!(weight > 0.0)) continue;
    const double paths = static_cast<double>(c.seen[k] & 0xffffffffu);
    const double growth = scale == 0.0
                              ? std::expm1(c.coupling * paths)
                              : std::exp(c.coupling * paths - scale) - std::exp(-scale);
    const double change = weight * growth;
    z += change;
    staged.push_back(StagedChange{j, k, change});
  }
  *share = base / z;
  for (std::size_t e = first; e < staged.size(); ++e) staged[e].value /= z;
}

// The averaged probabilities of `layer`'s edges from `sums` and the
// layer's conditionals, on up to `threads` threads, as 1-based (child,
// parent) pairs in child and then parent order, those of at least
// kMassFloor only. Throws std::bad_alloc when out of memory.
struct EdgeMass {
  std::vector<int> child;
  std::vector<int> parent;
  std::vector<double> probability;
};
void averagedEdgeMass(const ParentConditionals &c, const ConditionalSums &sums, int layer,
                      int threads, EdgeMass *out);

}  // namespace orvanel

#endif  // ORVANEL_GIBBS_ESTIMATE_H
