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
//   p(k -> j) = ((b_k / total) * share_j + change_jk) / T_j
// for every allowed k, in one pass over the table, T_j being the
// iterations node j added. The no-parent option is
// the same with b_0 and no change.
//
// A node adds its terms as it is drawn, on the drawing thread (whose part
// of the layer holds whole blocks of the sums), once per iteration: a sweep
// that a stop throws away is drawn again, exactly the same, when the chain
// goes on, and its nodes drawn before the stop do not add again. Each node
// counts the iterations it added, so that its averages stay right even then.
// Every sum gets its terms in iteration order, whichever thread drew the
// node: the sums, and so the probabilities, are the same for any number of
// threads, and a chain continued from its sums (setSums) ends with exactly
// the sums of one long run.
#ifndef ORVANEL_GIBBS_ESTIMATE_H
#define ORVANEL_GIBBS_ESTIMATE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "gibbs_draw.h"
#include "sampler_contract.h"

namespace orvanel {

// Probabilities below this are left out of the sparse result: at 20,000
// nodes a layer has 4e8 pairs, nearly all of them about as likely as
// nothing.
constexpr double kMassFloor = 1e-6;

// At most this many parents per node are kept, the most probable: a node
// without a strong parent spreads its mass over the whole layer, and at
// 20,000 nodes every parent would then pass the floor (gigabytes per chain).
// The parents left out hold little mass each, and rank after the kept ones.
constexpr int kMaxParentsKept = 256;

// The change sums of one block of kTallyBlock children, hashed by (child's
// place in the block, parent) as the tallies are (tallies.h). Each pair also
// keeps its parent's base weight, read from the table when the pair is first
// met: a node reaches much the same parents from one iteration to the next,
// and the slot, which the sum needs anyway, then saves a scattered read of
// the table.
class ChangeSums {
 public:
  // Room for `more` new pairs without growing, so that the slots found next
  // stay where they are.
  void reserve(std::size_t more) {
    if (10 * (used_ + more) > 7 * slots_.size()) grow(used_ + more);
  }
  // The slot of (place, parent), made with an unknown weight (NaN) when new;
  // reserve() first.
  std::size_t slot(int place, int parent) {
    const std::uint32_t key = keyOf(place, parent);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
      Slot &s = slots_[i];
      if (s.key == key) return i;
      if (s.key == kEmpty) {
        s = Slot{key, 0.0, std::numeric_limits<double>::quiet_NaN()};
        ++used_;
        return i;
      }
    }
  }
  double &sum(std::size_t slot) { return slots_[slot].sum; }
  double &weight(std::size_t slot) { return slots_[slot].weight; }
  // Asks for the slot of (place, parent) from memory, ahead of its use.
  void prefetch(int place, int parent) const {
    if (!slots_.empty())
      __builtin_prefetch(&slots_[slotOf(keyOf(place, parent), slots_.size() - 1)]);
  }
  // Adds to a pair's sum (its weight read when needed).
  void add(int place, int parent, double value) {
    reserve(1);
    slots_[slot(place, parent)].sum += value;
  }
  // Pairs held, some of which may have a sum of 0 (parents of no weight),
  // those of the dense sums included.
  std::size_t size() const { return used_ + dense_.size(); }

  // Dense sums beside the hashed ones, for parents that take a change in
  // most iterations (a set chain's candidates): per place `stride` of them,
  // parent ids[place * stride + i] (0-based, -1 for none) for the block's
  // first `places` places, which must outlive the sums. Their sums join the
  // hashed ones in sortedInto().
  bool hasDense() const { return denseIds_ != nullptr; }
  void attachDense(int stride, const int *ids, int places) {
    denseStride_ = stride;
    denseIds_ = ids;
    dense_.assign(static_cast<std::size_t>(places) * static_cast<std::size_t>(stride), 0.0);
  }
  void addDense(int place, int i, double value) {
    dense_[static_cast<std::size_t>(place) * static_cast<std::size_t>(denseStride_) +
           static_cast<std::size_t>(i)] += value;
  }
  // The pairs of positive sum, by child and then parent, 1-based, the block
  // starting at child `first` (0-based), into arrays of size() entries; how
  // many. The dense sums are added to the hashed ones (`dense` true), or
  // left out (false: denseInto() gives them). Throws std::bad_alloc when out
  // of memory.
  std::size_t sortedInto(int first, int *child, int *parent, double *value,
                         bool dense = true) const;
  // The dense sums alone, as sortedInto() gives pairs.
  std::size_t denseInto(int first, int *child, int *parent, double *value) const;
  // How many pairs sortedInto(..., false) and denseInto() give.
  std::size_t hashedCount() const;
  std::size_t denseCount() const;
  // Sets the dense sum of (place, parent); false when the parent has none.
  bool setDense(int place, int parent, double value) {
    for (int i = 0; i < denseStride_; ++i) {
      if (denseIds_[place * denseStride_ + i] != parent) continue;
      dense_[static_cast<std::size_t>(place * denseStride_ + i)] = value;
      return true;
    }
    return false;
  }

 private:
  static constexpr std::uint32_t kEmpty = ~std::uint32_t(0);
  static std::uint32_t keyOf(int place, int parent) {
    return (static_cast<std::uint32_t>(place) << 28) | static_cast<std::uint32_t>(parent);
  }
  static std::size_t slotOf(std::uint32_t key, std::size_t mask) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 24) & mask;
  }
  void grow(std::size_t pairs);

  // A pair's key, sum and weight together (24 bytes): one read of memory
  // mostly finds all. Aligned to 32 they would never straddle two cache
  // lines, at a third more memory and no measurable gain.
  struct Slot {
    std::uint32_t key;
    double sum;
    double weight;
  };
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::vector<double> dense_;
  const int *denseIds_ = nullptr;
  int denseStride_ = 0;
};

// A node's change terms, held back from its slots while they repeat. A
// node whose walks reach the same parents by as many walks as in its
// previous iteration adds exactly the same terms. Many nodes of a settled
// chain repeat for long runs of iterations, while the others change in
// nearly every iteration (simulated layers of 10,000 nodes: a sixth of the
// iterations of nodes with walks at coupling 1, a third at coupling 6, are
// the third or later of such a run; runs of two are rare). So a node
// holds its terms from the second iteration of a run on (its walks'
// signature, one word per node, tells), and its slots, scattered over the
// block's hash and mostly misses in a large layer, are left alone until its
// walks change or the sums are read (ConditionalSums::settleBlock()). A
// pair's sum is its child's alone, and still takes its terms one by one in
// iteration order: the sums are those of adding each iteration's terms at
// once.
struct HeldTerm {
  int parent;
  int walks;
  double mass;  // the parent's change in the node's mass, before 1 / Z
};
struct HeldConditional {
  std::vector<HeldTerm> terms;  // in the walks' order
  bool holding = false;         // the terms are the node's walks' as they stand
  double inverse = 0.0;         // 1 / Z of the iterations held
  Index repeats = 0;            // iterations that added the terms, not yet in the slots
};

// Adds a held node's repeated terms to its slots (place `place` of
// `block`), which its iterations made.
void releaseHeld(ChangeSums &block, int place, HeldConditional &held);

// One layer's sums as the draws write them: per node its share sum, the
// iterations it added and the last of them, and its held terms; the changes
// per block of kTallyBlock children.
struct LayerSums {
  double *share;
  double *iterations;
  Index *lastAdded;
  ChangeSums *changes;
  HeldConditional *held;
  std::uint64_t *signature;  // of the walks of the node's last iteration
};

// The averaged conditionals of a chain's two layers.
class ConditionalSums {
 public:
  // Layers of n1 and n2 nodes.
  ConditionalSums(int n1, int n2);

  LayerSums layer(int layer);

  // Whether some node may hold terms back from the change sums: the
  // changes, and what is made from them, are complete only once settled.
  // A chain whose draws hold terms marks the sums unsettled (on the calling
  // thread, before its draws), and settles them block by block (on its
  // threads) before they are read.
  void markUnsettled() { unsettled_ = true; }
  bool unsettled() const { return unsettled_; }
  int blockCount(int layer) const { return static_cast<int>(changes_[layer - 1].size()); }
  void settleBlock(int layer, int block);
  void markSettled() { unsettled_ = false; }

  // The sums as a run left them, or as a continued chain starts from them:
  // per node the iterations averaged and the share sum; the changes.
  const double *iterations(int layer) const { return iterations_[layer - 1].data(); }
  const double *share(int layer) const { return share_[layer - 1].data(); }
  const std::vector<ChangeSums> &changes(int layer) const { return changes_[layer - 1]; }
  // Pairs held in a layer's change sums (at least those with a change).
  std::size_t changeCount(int layer) const;
  // Replaces a layer's sums: per node the iterations and the share, and
  // `count` changes as 1-based (child, parent, value); `denseCount` more go
  // to the dense sums (to the hashed ones where the layer has none).
  void setSums(int layer, const double *iterations, const double *share, const int *child,
               const int *parent, const double *value, Index count,
               const int *denseChild = nullptr, const int *denseParent = nullptr,
               const double *denseValue = nullptr, Index denseCount = 0);

  // Gives every block of a layer dense sums (ChangeSums::attachDense): node
  // j's parents at ids[j * stride], kept through setSums().
  void attachDense(int layer, int stride, const int *ids);

 private:
  std::vector<double> share_[2];
  std::vector<double> iterations_[2];
  std::vector<Index> lastAdded_[2];
  std::vector<ChangeSums> changes_[2];
  std::vector<HeldConditional> held_[2];
  std::vector<std::uint64_t> signature_[2];
  bool unsettled_ = false;
  int denseStride_[2] = {0, 0};
  const int *denseIds_[2] = {nullptr, nullptr};
};

// Parent k's weight in node j's base (0 when forbidden or not allowed).
inline double baseWeight(const ParentConditionals &c, const NodeBase &b, int j, int k) {
  using namespace gibbs_internal;
  const int position = positionOf(c, b, j, k);
  if (position > 0) {
    const double *cum = c.listCum + c.listAt[j];
    return cum[position] - cum[position - 1];
  }
  if (position < 0) return 0.0;
  const double s = scoreOf(c, j, k);
  return allowed(s) ? weightOf(b, s) : 0.0;
}

// exp(coupling * paths) - 1, what paths walks add to a parent beyond its
// base weight, in units of exp(scale).
inline double pathGrowth(const ParentConditionals &c, int paths, double scale) {
  if (scale != 0.0) return std::exp(c.coupling * paths - scale) - std::exp(-scale);
  return paths == 1 ? c.growth[0] : std::expm1(c.coupling * paths);
}

// The walks of a node of few walks as its weighing kept them (Reach::ends,
// in walk order): walking them again through the partner layer would read
// what the weighing read.
struct KeptEnds {
  const int *ends;
  int count;

  template <typename Visit>
  void operator()(Visit visit) const {
    for (int i = 0; i < count; ++i) visit(ends[i]);
  }
};

// Whether r kept every walk's parent in r.ends; then r.kept + r.plain of them.
inline bool keptEveryEnd(const Reach &r) { return r.kept >= 0; }

// Adds node j's conditional in (0-based) iteration `iteration` given its
// walks `ends` to `sums`, unless it was added already.
template <typename Ends>
void addConditional(ParentConditionals &c, int j, const Ends &ends, Index iteration,
                    const LayerSums &sums) {
  using namespace gibbs_internal;
  int *reached = c.reached;
  if (sums.lastAdded[j] >= iteration) return;
  sums.lastAdded[j] = iteration;
  sums.iterations[j] += 1.0;
  if (!(c.coupling > 0.0)) {
    sums.share[j] += 1.0;
    return;
  }
  const std::uint32_t pass = newPass(c);
  int count = 0;
  ends([&](int k) {
    if (nextWalkTo(c, pass, k) == 0) reached[count++] = k;
  });
  int most = 0;
  for (int i = 0; i < count; ++i)
    most = std::max(most, static_cast<int>(c.seen[reached[i]] & 0xffffffffu));
  // Masses in units of exp(scale) where exp(coupling * paths) would overflow.
  const double scale = c.coupling * most > kUnscaledGrowth ? c.coupling * most : 0.0;
  const NodeBase &b = c.node[j];
  const double base = scale == 0.0 ? b.total : b.total * std::exp(-scale);
  double z = base;
  // Every reached parent's slot and mass first (the block does not move
  // once room is reserved), its change added once z is known. The slots
  // take the places of the parents' ids (a block holds at most 16 n pairs,
  // far below 2^31 slots), the masses the scan's scratch.
  ChangeSums &block = sums.changes[j / kTallyBlock];
  block.reserve(static_cast<std::size_t>(count));
  const int place = j % kTallyBlock;
  double *mass = c.scanCum;
  // The slots are mostly misses: have them all on their way first. A pair
  // met for the first time reads its score from the table, mostly a miss
  // too: asked for once every slot is found (found again below, in cache),
  // before any is read.
  for (int i = 0; i < count; ++i) block.prefetch(place, reached[i]);
  for (int i = 0; i < count; ++i)
    if (std::isnan(block.weight(block.slot(place, reached[i])))) prefetchScore(c, j, reached[i]);
  for (int i = 0; i < count; ++i) {
    const int k = reached[i];
    const std::size_t at = block.slot(place, k);
    double &weight = block.weight(at);
    if (std::isnan(weight)) weight = baseWeight(c, b, j, k);
    const int paths = static_cast<int>(c.seen[k] & 0xffffffffu);
    mass[i] = weight > 0.0 ? weight * pathGrowth(c, paths, scale) : 0.0;
    z += mass[i];
    reached[i] = static_cast<int>(at);
  }
  sums.share[j] += base / z;
  const double inverse = 1.0 / z;
  for (int i = 0; i < count; ++i) block.sum(static_cast<std::size_t>(reached[i])) += mass[i] * inverse;
}

// An estimate reads the slots of the parents node j's walks reach, mostly
// misses in a large layer: ask for those of a node of few walks when they
// are weighed, ahead of its draw.
inline void prefetchReachedSlots(const LayerSums &sums, int j, const Reach &r) {
  if (r.kept < 0) return;
  const ChangeSums &block = sums.changes[j / kTallyBlock];
  const int walks = r.exact ? r.kept : r.kept + r.plain;
  for (int i = 0; i < walks; ++i)
    block.prefetch(j % kTallyBlock, r.exact ? r.walk[i].parent : r.ends[i]);
}

// The averaged probabilities of `layer`'s edges from `sums` and the
// layer's conditionals, on up to `threads` threads, as 1-based (child,
// parent) pairs in child and then parent order, those of at least
// kMassFloor only and at most kMaxParentsKept per child. Throws
// std::bad_alloc when out of memory.
struct EdgeMass {
  std::vector<int> child;
  std::vector<int> parent;
  std::vector<double> probability;
};
// What a layer's candidates weigh in the sets of several parents that hold
// them (gibbs_sets.h), in no iteration's walks: node j's candidates at
// j * stride, ids 0-based ascending (-1 past its last), each with the log
// of its summed set weights exp(-s / 2) (absolute, not in the base's units).
// The node's probabilities then share out, in each tallied iteration, the
// base part of its mass over all options, whose log (absolute) is logBase.
struct CandidateMass {
  int stride = 0;
  const int *id = nullptr;
  const double *logMass = nullptr;
  const double *logBase = nullptr;
};

void averagedEdgeMass(const ParentConditionals &c, const ConditionalSums &sums, int layer,
                      int threads, EdgeMass *out, const CandidateMass *sets = nullptr);

}  // namespace orvanel

#endif  // ORVANEL_GIBBS_ESTIMATE_H
