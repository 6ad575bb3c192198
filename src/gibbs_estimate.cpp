// The sums of the averaged conditionals and the pass that turns them into
// edge probabilities.
#include "gibbs_estimate.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "key_sort.h"
#include "threads.h"

namespace orvanel {

using namespace gibbs_internal;

// Rehashes the table so that the given number of pairs fills at most 70% of it. At 64 slots that
// allows 44 pairs (440 <= 448), while 45 doubles it to 128. The size starts at 64 and only
// doubles, so it stays a power of two, which the mask needs. The slots left empty are also what
// ends the linear probing.
void ChangeSums::grow(std::size_t pairs) {
  std::size_t size = std::max<std::size_t>(64, slots_.size());
  while (10 * pairs > 7 * size) size *= 2;
  std::vector<Slot> slots(size, Slot{kEmpty, 0.0, 0.0});
  // After the swap the local vector holds the old table, which is read below and freed on return.
  slots.swap(slots_);
  const std::size_t mask = size - 1;
  for (const Slot &s : slots) {
    if (s.key == kEmpty) continue;
    std::size_t i = slotOf(s.key, mask);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Writes the positive dense sums as 1-based triples, row by row, and returns how many. There is no
// bounds check: the arrays need room for denseCount() entries. Index i is row * stride + column,
// so with stride 5 entry 12 belongs to the child at first + 2, written as first + 3.
std::size_t ChangeSums::denseInto(int first, int *child, int *parent, double *value) const {
  std::size_t out = 0;
  for (std::size_t i = 0; i < dense_.size(); ++i) {
    const int id = denseIds_[i];
    // A negative id marks a column without a parent. The negated test drops NaN as well as zero
    // and negative sums.
    if (id < 0 || !(dense_[i] > 0.0)) continue;
    child[out] = first + static_cast<int>(i) / denseStride_ + 1;
    parent[out] = id + 1;
    value[out++] = dense_[i];
  }
  return out;
}

// Must apply the same test as denseInto, whose output it sizes.
std::size_t ChangeSums::denseCount() const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < dense_.size(); ++i)
    if (denseIds_[i] >= 0 && dense_[i] > 0.0) ++count;
  return count;
}

std::size_t ChangeSums::hashedCount() const {
  std::size_t count = 0;
  for (const Slot &s : slots_)
    if (s.key != kEmpty && s.sum > 0.0) ++count;
  return count;
}

// Gathers the hashed pairs and, if asked, the dense ones, sorts them by key and merges equal keys.
// The place within the block sits in the top 4 bits of a key and the 0-based parent in the low 28,
// so key order is child order and then parent order. With first = 0, key (2 << 28) | 6 comes out
// as child 3, parent 7.
std::size_t ChangeSums::sortedInto(int first, int *child, int *parent, double *value,
                                   bool dense) const {
  // (key, sum) of every pair of positive sum, a pair of both parts added.
  std::vector<std::pair<std::uint32_t, double>> pairs;
  pairs.reserve(used_ + dense_.size());
  for (const Slot &s : slots_)
    if (s.key != kEmpty && s.sum > 0.0) pairs.emplace_back(s.key, s.sum);
  for (std::size_t i = 0; dense && i < dense_.size(); ++i) {
    const int id = denseIds_[i];
    if (id >= 0 && dense_[i] > 0.0)
      pairs.emplace_back(keyOf(static_cast<int>(i) / denseStride_, id), dense_[i]);
  }
  sortByKey(pairs);
  std::size_t out = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    // Equal keys are neighbours after the sort, so comparing with the previous pair finds a pair
    // held in both parts. out > 0 also ensures that k - 1 exists.
    if (out > 0 && pairs[k].first == pairs[k - 1].first) {
      value[out - 1] += pairs[k].second;
      continue;
    }
    child[out] = first + static_cast<int>(pairs[k].first >> 28) + 1;
    parent[out] = static_cast<int>(pairs[k].first & ((1u << 28) - 1)) + 1;
    value[out++] = pairs[k].second;
  }
  return out;
}

// Sets up both layers with zero sums. A negative node count is taken as an empty layer.
ConditionalSums::ConditionalSums(int n1, int n2) {
  const int n[] = {n1, n2};
  for (int l = 0; l < 2; ++l) {
    const std::size_t size = static_cast<std::size_t>(std::max(n[l], 0));
    share_[l].assign(size, 0.0);
    iterations_[l].assign(size, 0.0);
    lastAdded_[l].assign(size, Index(-1));
    // Rounded up, so that children left over after the last full block get a block of their own.
    changes_[l].resize((size + kTallyBlock - 1) / kTallyBlock);
    held_[l].resize(size);
    signature_[l].assign(size, 0);
  }
}

// Layers are numbered from 1. The result points into this object's own vectors, so it must not
// outlive the object.
LayerSums ConditionalSums::layer(int layer) {
  const int l = layer - 1;
  return {share_[l].data(), iterations_[l].data(), lastAdded_[l].data(), changes_[l].data(),
          held_[l].data(), signature_[l].data()};
}

// Adds each held term to the block's sums once per repeat. Clearing repeats makes a second call do
// nothing, so no term is counted twice.
void releaseHeld(ChangeSums &block, int place, HeldConditional &held) {
  if (held.repeats == 0) return;
  for (const HeldTerm &term : held.terms) {
    if (!(term.mass > 0.0)) continue;
    const double value = term.mass * held.inverse;
    double &sum = block.sum(block.slot(place, term.parent));
    // Repeated addition and one multiplication can round differently: ten additions of 0.1 give
    // 0.9999999999999999, while 10 * 0.1 gives 1. Replacing the loop by a product could change the
    // sums in their last bits.
    for (Index r = 0; r < held.repeats; ++r) sum += value;
  }
  held.repeats = 0;
}

// Moves the held terms of one block's children into that block's sums. averagedEdgeMass reads the
// sums without settling them, so terms still held would be absent from its probabilities.
void ConditionalSums::settleBlock(int layer, int block) {
  const int l = layer - 1;
  const std::size_t first = static_cast<std::size_t>(block) * kTallyBlock;
  const std::size_t last = std::min(held_[l].size(), first + kTallyBlock);
  for (std::size_t j = first; j < last; ++j)
    releaseHeld(changes_[l][block], static_cast<int>(j - first), held_[l][j]);
}

std::size_t ConditionalSums::changeCount(int layer) const {
  std::size_t total = 0;
  for (const ChangeSums &b : changes_[layer - 1]) total += b.size();
  return total;
}

void ConditionalSums::setSums(int layer, const double *iterations, const double *share,
                              const int *child, const int *parent, const double *value,
                              Index count, const int *denseChild, const int *denseParent,
                              const double *denseValue, Index denseCount) {
  // The iterations and share arrays must hold one value per child of the layer. Child and parent
  // numbers are 1-based and are not range checked: (child - 1) / kTallyBlock picks the block and
  // the remainder the place in it.
  const int l = layer - 1;
  std::copy(iterations, iterations + iterations_[l].size(), iterations_[l].begin());
  std::copy(share, share + share_[l].size(), share_[l].begin());
  for (ChangeSums &b : changes_[l]) b = ChangeSums();
  // Terms held for the sums replaced would go to the new ones.
  for (HeldConditional &h : held_[l]) h = HeldConditional();
  std::fill(signature_[l].begin(), signature_[l].end(), 0);
  // The fresh blocks have lost their dense part, so it is attached again before the dense entries
  // are stored below.
  if (denseIds_[l] != nullptr) attachDense(layer, denseStride_[l], denseIds_[l]);
  for (Index e = 0; e < count; ++e)
    changes_[l][(child[e] - 1) / kTallyBlock].add((child[e] - 1) % kTallyBlock, parent[e] - 1,
                                                  value[e]);
  // An entry that the dense part cannot take goes to the hashed part instead, so its value is kept
  // either way.
  for (Index e = 0; e < denseCount; ++e) {
    ChangeSums &b = changes_[l][(denseChild[e] - 1) / kTallyBlock];
    const int place = (denseChild[e] - 1) % kTallyBlock;
    if (!b.hasDense() || !b.setDense(place, denseParent[e] - 1, denseValue[e]))
      b.add(place, denseParent[e] - 1, denseValue[e]);
  }
}

// Gives each block its own rows of ids, a table of stride entries per child; the last block may
// get fewer rows. Only the pointer is kept, and setSums uses it again, so the table must stay
// valid while these sums are in use.
void ConditionalSums::attachDense(int layer, int stride, const int *ids) {
  const int l = layer - 1;
  denseStride_[l] = stride;
  denseIds_[l] = ids;
  const std::size_t n = share_[l].size();
  for (std::size_t b = 0; b < changes_[l].size(); ++b) {
    const std::size_t first = b * kTallyBlock;
    changes_[l][b].attachDense(stride, ids + first * static_cast<std::size_t>(stride),
                               static_cast<int>(std::min<std::size_t>(kTallyBlock, n - first)));
  }
}

namespace {

struct Entry {
  int parent;
  double value;
};

// Trims one child's entries (in parent order) to its kMaxParentsKept most
// probable, ties to the lower parent, keeping the parent order.
void keepMostProbable(std::vector<Entry> &kept) {
  if (kept.size() <= static_cast<std::size_t>(kMaxParentsKept)) return;
  const auto moreProbable = [](const Entry &a, const Entry &b) {
    return a.value > b.value || (a.value == b.value && a.parent < b.parent);
  };
  // Parents are distinct within a child, so the comparison leaves no ties and the kept set is
  // fully determined. nth_element leaves the kept part in no particular order, hence the sort by
  // parent after it.
  std::nth_element(kept.begin(), kept.begin() + kMaxParentsKept, kept.end(), moreProbable);
  kept.resize(kMaxParentsKept);
  std::sort(kept.begin(), kept.end(),
            [](const Entry &a, const Entry &b) { return a.parent < b.parent; });
}

// The probabilities of one block of kTallyBlock children, by child and then
// parent. The table is column-major: the block's entries of one parent are
// next to each other, so the pass goes parent by parent.
void blockMass(const ParentConditionals &c, const ConditionalSums &sums, int layer, int block,
               const CandidateMass *sets, EdgeMass *out) {
  const int n = c.n;
  const int first = block * kTallyBlock;
  const int last = std::min(n, first + kTallyBlock);
  const ChangeSums &changes = sums.changes(layer)[block];
  std::vector<int> dChild(changes.size()), dParent(changes.size());
  std::vector<double> dValue(changes.size());
  // Merging can leave fewer entries than the arrays have room for, so the code below goes by the
  // returned size.
  const std::size_t size = changes.sortedInto(first, dChild.data(), dParent.data(), dValue.data());
  // Per child, the next of its changes in parent order.
  std::size_t next[kTallyBlock];
  // One sweep serves all children because the changes are sorted by child. A child without changes
  // gets the position of a later child's change, or size; the child test in the main loop rejects
  // it.
  for (int j = first, e = 0; j < last; ++j) {
    while (static_cast<std::size_t>(e) < size && dChild[e] - 1 < j) ++e;
    next[j - first] = static_cast<std::size_t>(e);
  }
  // Per child, its next candidate in id order.
  int nextCandidate[kTallyBlock];
  // A cursor moves on only when its candidate's id equals the current parent, so each row's ids
  // must ascend. An id out of order would hold back the rest of its row.
  for (int j = first; j < last; ++j) nextCandidate[j - first] = 0;
  const double *iterations = sums.iterations(layer);
  const double *share = sums.share(layer);
  double factor[kTallyBlock];
  // Scores above a child's cutoff give base parts below half the floor: such
  // a pair without a change needs no exp.
  double cutoff[kTallyBlock];
  for (int j = first; j < last; ++j) {
    // With candidate sets the weights are rescaled from the node's own maximum to the base of the
    // sets, so that both parts share one scale. Without them the node's total normalises.
    const double f = sets != nullptr
                         ? share[j] * std::exp(c.node[j].logMax - sets->logBase[j])
                         : share[j] / c.node[j].total;
    factor[j - first] = f;
    // Solves f * exp(-s / 2 - logMax) / iterations = kMassFloor / 2 for the score s. Stopping at
    // half the floor leaves a margin for rounding, and pairs between the two still get the exact
    // test. Where f or iterations is not positive, minus infinity avoids the division and the
    // logarithm and rules out every finite score.
    cutoff[j - first] =
        f > 0.0 && iterations[j] > 0.0
            ? -2.0 * (std::log(0.5 * kMassFloor * iterations[j] / f) + c.node[j].logMax)
            : -kInfinity;
  }
  // The pass goes parent by parent, so each child's entries come in parent
  // order.
  std::vector<Entry> kept[kTallyBlock];
  // The block's entries of a parent are a line or two of the table, a whole
  // column (n doubles) from the last parent's: too far apart for the
  // processor to see coming, so they are asked for some parents ahead.
  constexpr int kColumnsAhead = 16;
  for (int k = 0; k < n; ++k) {
    if (k + kColumnsAhead < n) {
      prefetchScore(c, first, k + kColumnsAhead);
      prefetchScore(c, last - 1, k + kColumnsAhead);
    }
    for (int j = first; j < last; ++j) {
      std::size_t &at = next[j - first];
      double change = 0.0;
      // Both cursors move before any of the skips below. If a skipped pair left its change or
      // candidate unread, the cursor would stay on it and the child's later ones would never
      // match.
      if (at < size && dChild[at] - 1 == j && dParent[at] - 1 == k) change = dValue[at++];
      double inSets = 0.0;
      if (sets != nullptr) {
        int &i = nextCandidate[j - first];
        const Index row = static_cast<Index>(j) * sets->stride;
        if (i < sets->stride && sets->id[row + i] == k) {
          inSets = share[j] * std::exp(sets->logMass[row + i++] - sets->logBase[j]);
        }
      }
      // A node is never its own parent, and a child without iterations has nothing to divide by,
      // so it yields no entries.
      if (k == j || !(iterations[j] > 0.0)) continue;
      // A parent may have no weight alone and some in sets (the candidates
      // of a node with a required parent).
      const double s = scoreOf(c, j, k);
      if (!allowed(s) && inSets == 0.0 && change == 0.0) continue;
      if (change == 0.0 && inSets == 0.0 && s > cutoff[j - first]) continue;
      const double alone = allowed(s) ? weightOf(c.node[j], s) * factor[j - first] : 0.0;
      // The three parts are sums over iterations, so dividing gives the average: 3 alone, 0 in
      // sets and a change of 1 over 10 iterations make 0.4.
      const double p = (alone + inSets + change) / iterations[j];
      if (p >= kMassFloor) kept[j - first].push_back(Entry{k, p});
    }
  }
  std::size_t total = 0;
  for (int j = first; j < last; ++j) {
    keepMostProbable(kept[j - first]);
    total += kept[j - first].size();
  }
  out->child.reserve(total);
  out->parent.reserve(total);
  out->probability.reserve(total);
  for (int j = first; j < last; ++j) {
    for (const Entry &e : kept[j - first]) {
      out->child.push_back(j + 1);
      out->parent.push_back(e.parent + 1);
      out->probability.push_back(e.value);
    }
  }
}

}  // namespace

// Blocks are worked out in parallel, each into its own part, and joined in block order. The result
// is therefore sorted by child and then parent, whatever the number of threads or the order in
// which they finish.
void averagedEdgeMass(const ParentConditionals &c, const ConditionalSums &sums, int layer,
                      int threads, EdgeMass *out, const CandidateMass *sets) {
  *out = EdgeMass();
  const int blocks = (c.n + kTallyBlock - 1) / kTallyBlock;
  std::vector<EdgeMass> parts(static_cast<std::size_t>(blocks));
  std::atomic<int> nextBlock{0};
  // An exception leaving a helper thread would end the program, so a failed allocation is only
  // noted there and thrown again on the calling thread after the joins.
  std::atomic<bool> failed{false};
  const auto work = [&] {
    // The atomic increment hands each block to exactly one thread.
    for (int b = nextBlock++; b < blocks; b = nextBlock++) {
      try {
        blockMass(c, sums, layer, b, sets, &parts[static_cast<std::size_t>(b)]);
      } catch (const std::bad_alloc &) {
        failed.store(true);
      }
    }
  };
  // The calling thread works too, hence the minus one: 8 usable threads and 3 blocks give 2
  // helpers. With no blocks this is -1 and no helper starts.
  const int helpers = std::min(usableThreads(threads), blocks) - 1;
  std::vector<std::thread> team;
  team.reserve(static_cast<std::size_t>(std::max(helpers, 0)));
  for (int t = 0; t < helpers; ++t) {
    std::thread helper;
    // A helper that cannot be started is no error: blocks come from the shared counter, so the
    // running threads take them all.
    if (!startThread(helper, work)) break;
    team.push_back(std::move(helper));
  }
  work();
  // The joins must come before failed and parts are read, and before the locals that the helpers
  // refer to go away.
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
