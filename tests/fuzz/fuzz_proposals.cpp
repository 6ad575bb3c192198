// Potential-parent proposals, parent-set size proposals and the tallies on
// random valid link tables. Link rows are runs of repeated ids, some of them
// tens of thousands long, so path counts and weights pass INT_MAX and are
// checked against references that count per id in 64 bits; every draw is
// checked against R's own uniform stream and the generator state it leaves.
//
// Input: nNodes = take(1, 8), nPartners = take(1, 6), node = take(0, nNodes-1);
// per own node a links row of take(0, 5) runs (id take(1, nPartners), length
// count()); per partner take(0, min(3, nPartners)) parent ids take(1,
// nPartners) (repeats dropped); per partner a back-links row of take(0, 5)
// runs (id take(1, nNodes), length count()); seed take(0, 65535); a source
// triple for the size proposals (take(0, 3) ids, each take(1, 20), and
// frequencies count()); a tally (n take(0, 6), per node flag take(0, 2),
// parent take(1, n), list length take(0, 3), ids take(1, n)).
#include <algorithm>
#include <climits>
#include <optional>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "proposals.h"
#include "sampler.h"

namespace {

using Count = std::int64_t;

// Ids in all three tables are one-based, while node is a zero-based row index into links. links
// has one row per own node holding partner ids, parents has up to three distinct partner ids per
// partner, and back has one row per partner holding own-node ids.
struct Network {
  int nNodes = 1;
  int nPartners = 1;
  int node = 0;
  std::vector<std::vector<int>> links;
  std::vector<std::vector<int>> parents;
  std::vector<std::vector<int>> back;
};

// An id can turn up again in a later run, so its multiplicity may be split across the row: runs
// (2, 3), (1, 1), (2, 2) give 2 2 2 1 2 2, in which id 2 occurs five times. A row with no runs, or
// with runs of length zero only, is empty.
std::vector<int> readRuns(fuzz::Reader &in, int maxId) {
  std::vector<int> row;
  for (int r = in.take(0, 5); r > 0; --r) {
    const int id = in.take(1, maxId);
    row.insert(row.end(), static_cast<std::size_t>(in.count()), id);
  }
  return row;
}

Network readNetwork(fuzz::Reader &in) {
  Network net;
  net.nNodes = in.take(1, 8);
  net.nPartners = in.take(1, 6);
  net.node = in.take(0, net.nNodes - 1);
  for (int n = 0; n < net.nNodes; ++n) net.links.push_back(readRuns(in, net.nPartners));
  for (int q = 0; q < net.nPartners; ++q) {
    std::vector<int> p;
    // Three is the most a parent triple can hold, and parentTriples relies on that limit. A
    // repeated id is dropped without another being read, so the set may end up smaller than the
    // number drawn here.
    for (int k = in.take(0, std::min(3, net.nPartners)); k > 0; --k) {
      const int id = in.take(1, net.nPartners);
      if (std::find(p.begin(), p.end(), id) == p.end()) p.push_back(id);
    }
    net.parents.push_back(p);
  }
  for (int p = 0; p < net.nPartners; ++p) net.back.push_back(readRuns(in, net.nNodes));
  return net;
}

// List matrix: ids, the count, then a junk column that must not be read.
struct ListMatrix {
  fuzz::IntRows rows;
  int countCol;
};

// The count sits in the same column for all rows, just after the longest list. Lists of lengths 2
// and 0 give rows four wide: ids in columns 0 and 1, the count in column 2, junk in column 3.
// countCol is then 3, one more than the zero-based index of the count.
ListMatrix listMatrix(const std::vector<std::vector<int>> &lists) {
  std::size_t width = 0;
  for (const auto &l : lists) width = std::max(width, l.size());
  std::vector<std::vector<int>> rows;
  for (const auto &l : lists) {
    // The filler also covers the gap between a short list and its count, so reading beyond the
    // row's own length meets a value that cannot be an id.
    std::vector<int> row(width + 2, -7777);
    std::copy(l.begin(), l.end(), row.begin());
    row[width] = static_cast<int>(l.size());
    rows.push_back(row);
  }
  return {fuzz::IntRows(rows), static_cast<int>(width) + 1};
}

// Fixed layout of three id slots, the count at index 3 and junk at index 4. Unused id slots hold
// the filler, not zero, so the count alone tells how many ids are valid. A list longer than three
// would be overwritten by the count.
fuzz::IntRows parentTriples(const std::vector<std::vector<int>> &parents) {
  std::vector<std::vector<int>> rows;
  for (const auto &p : parents) {
    std::vector<int> row(5, -7777);
    std::copy(p.begin(), p.end(), row.begin());
    row[3] = static_cast<int>(p.size());
    rows.push_back(row);
  }
  return fuzz::IntRows(rows);
}

// The tables in the form the proposals take. The references work from the Network instead, so
// expected values do not depend on these matrices.
struct Tables {
  explicit Tables(const Network &net)
      : links(listMatrix(net.links)), parents(parentTriples(net.parents)), back(listMatrix(net.back)) {}
  ListMatrix links;
  fuzz::IntRows parents;
  ListMatrix back;
};

// ---- references: counts per id, grouped by id rather than by run ----

std::vector<Count> occurrences(const std::vector<int> &row, int n) {
  // Ids must lie in 1..n, since they index the array directly after subtracting one.
  std::vector<Count> occ(static_cast<std::size_t>(n), 0);
  for (int id : row) ++occ[id - 1];
  return occ;
}

// Counts the ways from the node through a linked partner q to a parent p of q and on to own node
// t. With links {1, 1, 2}, partner 2 as the parent of both 1 and 2, and back row {1, 1, 1} for
// partner 2, node 1 gets 2*3 + 1*3 = 9. The starting node itself is not left out.
std::vector<Count> pathCounts(const Network &net) {
  const std::vector<Count> linked = occurrences(net.links[net.node], net.nPartners);
  std::vector<Count> count(net.nNodes, 0);
  for (int q = 1; q <= net.nPartners; ++q)
    for (int p : net.parents[q - 1]) {
      const std::vector<Count> occ = occurrences(net.back[p - 1], net.nNodes);
      for (int t = 0; t < net.nNodes; ++t) count[t] += linked[q - 1] * occ[t];
    }
  return count;
}

// Here the links reaching a parent p are summed over its children first, and that sum is squared
// before it is multiplied by the back-link count. In the example at pathCounts, parent 2 is
// reached 3 times, so node 1 weighs 3*3*3 = 27 rather than 9.
std::vector<Count> multiplicityWeights(const Network &net) {
  const std::vector<Count> linked = occurrences(net.links[net.node], net.nPartners);
  std::vector<Count> mult(net.nPartners, 0);
  for (int q = 1; q <= net.nPartners; ++q)
    for (int p : net.parents[q - 1]) mult[p - 1] += linked[q - 1];
  std::vector<Count> weight(net.nNodes, 0);
  for (int p = 1; p <= net.nPartners; ++p) {
    const std::vector<Count> occ = occurrences(net.back[p - 1], net.nNodes);
    for (int t = 0; t < net.nNodes; ++t) weight[t] += mult[p - 1] * mult[p - 1] * occ[t];
  }
  return weight;
}

// The rising id order matters: the drawing references turn a position in this list into an id, so
// another order would change which id a given uniform picks.
std::vector<int> candidates(const std::vector<Count> &weight) {
  std::vector<int> ids;
  for (std::size_t i = 0; i < weight.size(); ++i)
    if (weight[i] != 0) ids.push_back(static_cast<int>(i) + 1);
  return ids;
}

// Takes at most three ids, because index 3 is the count. Ids {5, 2} become {5, 2, 0, 2}.
std::vector<int> asTriple(const std::vector<int> &ids) {
  std::vector<int> out(4, 0);
  for (std::size_t l = 0; l < ids.size(); ++l) out[l] = ids[l];
  out[3] = static_cast<int>(ids.size());
  return out;
}

int wanted(std::size_t m) { return m > 2 ? 3 : static_cast<int>(m); }

std::vector<int> expectedMostFrequent(const std::vector<Count> &count) {
  std::vector<int> ids = candidates(count);
  // The stable sort keeps equal counts in rising id order, so the lower id wins a tie. Sorting
  // uses the 64-bit counts, so two counts above INT_MAX are still ranked correctly before they are
  // cut to the same value below.
  std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return count[a - 1] > count[b - 1]; });
  std::vector<int> out(7, 0);
  const int n = wanted(ids.size());
  for (int r = 0; r < n; ++r) {
    out[r] = ids[r];
    // Slots 4 to 6 carry the frequencies as int, so a count of 3000000000 is expected as
    // 2147483647.
    out[4 + r] = static_cast<int>(std::min<Count>(count[ids[r] - 1], INT_MAX));
  }
  out[3] = n;
  return out;
}

std::vector<int> expectedByRejection(fuzz::Uniforms &s, const std::vector<Count> &weight) {
  const std::vector<int> ids = candidates(weight);
  const double m = static_cast<double>(ids.size());
  std::vector<bool> taken(ids.size(), false);
  std::vector<int> out;
  // Ends only because wanted never exceeds the number of candidates. A rejected position still
  // uses up a uniform: with three candidates, draws 1.4, 1.9 and 0.2 pick the second, reject it
  // once and then pick the first.
  while (static_cast<int>(out.size()) < wanted(ids.size())) {
    double u = s.next(0.0, m);
    // A draw equal to the upper end would index one past the last candidate, so it is mapped to
    // the last one.
    if (u == m) u = m - 1;
    const std::size_t i = static_cast<std::size_t>(u);
    if (taken[i]) continue;
    taken[i] = true;
    out.push_back(ids[i]);
  }
  return asTriple(out);
}

// u lands in [cum, cum + w) of one candidate not yet drawn, in rising id
// order. Below 2^53 the intervals are laid out by subtracting from u as
// doubles, which is exact there; above, floor(u) is compared in 64 bits.
std::vector<int> expectedByWeight(fuzz::Uniforms &s, const std::vector<Count> &weight) {
  const std::vector<int> ids = candidates(weight);
  std::vector<Count> w;
  Count total = 0;
  for (int id : ids) {
    w.push_back(weight[id - 1]);
    total += weight[id - 1];
  }
  std::vector<int> out;
  // The branch is chosen anew for each draw, because total shrinks: the first draw may need the
  // 64-bit comparison and a later one the subtraction. For weights {2, 3, 4} and u = 4.5,
  // subtracting 2 leaves 2.5, which is below 3, so the second candidate is taken and total falls
  // to 6.
  for (int l = 0; l < wanted(ids.size()); ++l) {
    const double u = s.next(0.0, static_cast<double>(total));
    std::size_t pick = ids.size();
    if (total < (Count(1) << 53)) {
      double r = u;
      for (std::size_t i = 0; i < ids.size() && pick == ids.size(); ++i) {
        if (static_cast<double>(w[i]) > r) pick = i;
        else r -= static_cast<double>(w[i]);
      }
    } else {
      // Converting total to double can round it up, as 2^53 + 3 becomes 2^53 + 4, so the floor of
      // u may reach total. The cap keeps it inside the last interval.
      const Count unit = std::min(static_cast<Count>(u), total - 1);
      Count cum = 0;
      for (std::size_t i = 0; i < ids.size() && pick == ids.size(); ++i) {
        cum += w[i];
        if (cum > unit) pick = i;
      }
    }
    fuzz::check(pick < ids.size(), "reference weighted draw picked nothing");
    out.push_back(ids[pick]);
    // The weight has to be taken off total before it is cleared. A cleared entry stays in the list
    // as an empty interval, which neither branch can pick, so the other candidates keep their
    // order.
    total -= w[pick];
    w[pick] = 0;
  }
  return asTriple(out);
}

// SampleFun's rule: the entry at floor(remaining * u), refilled from the end.
std::vector<int> expectedUniformPicks(fuzz::Uniforms &s, int nDraw, std::vector<int> values) {
  std::vector<int> out;
  for (int j = 0; j < nDraw; ++j) {
    // For values {1, 2, 3, 4} and a uniform of 0.3, the index is floor(1.2) = 1, so 2 is picked
    // and the pool becomes {1, 4, 3}. Later picks depend on this rearranged order. nDraw must not
    // exceed the pool size.
    const std::size_t i = static_cast<std::size_t>(values.size() * s.next(0.0, 1.0));
    out.push_back(values[i]);
    values[i] = values.back();
    values.pop_back();
  }
  return out;
}

// SamplePesoFun's rule on double weights, rearranged in step with the pool.
std::vector<int> expectedWeightedPicks(fuzz::Uniforms &s, int nDraw, std::vector<int> values,
                                       std::vector<double> weights) {
  double total = 0.0;
  for (double w : weights) total += w;
  std::vector<int> out;
  for (int j = 0; j < nDraw; ++j) {
    double r = s.next(0.0, total);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Weights {5, 3, 2} with r = 6 leave r = 1 after the first entry, so the second is picked;
      // the last entry then fills its place, giving weights {5, 2} and total 7. Unlike
      // expectedByWeight, the order changes between draws.
      if (weights[i] > r) {
        out.push_back(values[i]);
        total -= weights[i];
        values[i] = values.back();
        weights[i] = weights.back();
        values.pop_back();
        weights.pop_back();
        // The pool has just been rearranged and r belongs to the old layout, so going on with the
        // scan could take a second value from one uniform.
        break;
      }
      r -= weights[i];
    }
  }
  return out;
}

// ---- calls ----

using EightArgs = int *(*)(int, int, int, int, int **, int **, int **, int *);

std::vector<int> callEight(EightArgs f, Tables &t, const Network &net, int slots,
                           bool draws = true) {
  // The filler makes a slot that the proposal leaves unwritten differ from the expected zero or
  // id. The buffer is allocated before the heap balance starts, so it is not part of what is
  // measured.
  std::vector<int> result(static_cast<std::size_t>(slots), -9);
  // A proposal that draws goes through R's generator, whose saved state is
  // new R memory; the others must give back every heap block they take.
  std::optional<fuzz::HeapBalance> balance;
  if (!draws) balance.emplace("a most-frequent proposal");
  int *back = f(net.node, net.nNodes, t.links.countCol, t.back.countCol, t.links.rows.get(),
                t.parents.get(), t.back.rows.get(), result.data());
  fuzz::check(back == result.data(), "proposal returns its result pointer");
  return result;
}

// This proposal also takes nPartners, so it does not fit EightArgs; the wrapper gives it the
// signature that the table of drawing proposals needs.
std::vector<int> callLinks(Tables &t, const Network &net) {
  std::vector<int> result(4, -9);
  GrpPtnclPdrsIdsALEAwLinks(net.node, net.nNodes, net.nPartners, t.links.countCol,
                            t.back.countCol, t.links.rows.get(), t.parents.get(),
                            t.back.rows.get(), result.data());
  return result;
}

std::string show(const std::vector<int> &v) {
  std::string s = "{";
  for (int x : v) s += std::to_string(x) + " ";
  return s + "}";
}

void checkDrawn(const std::string &name, const std::vector<int> &got,
                const std::vector<int> &expected, const std::vector<int> &start,
                const fuzz::Uniforms &stream) {
  fuzz::check(got == expected, name + ": got " + show(got) + ", expected " + show(expected));
  // Ids distinct, in range, slots past the count zero.
  for (int l = 0; l < 3; ++l) {
    if (l >= got[3]) {
      fuzz::check(got[l] == 0, name + ": slot past the count holds an id");
      continue;
    }
    fuzz::check(got[l] >= 1, name + ": id out of range");
    for (int k = 0; k < l; ++k) fuzz::check(got[k] != got[l], name + ": repeated id");
  }
  // Equal ids do not prove equal draws, so the state must also match a generator advanced by
  // exactly as many uniforms as the reference used. This requires start to be read after seeding
  // and before the call.
  fuzz::check(fuzz::randomSeed() == fuzz::stateAfter(start, stream.used()),
              name + ": generator state differs from R's after " +
                  std::to_string(stream.used()) + " uniforms");
}

void checkPotentialParents(const Network &net, int seed) {
  Tables t(net);
  const std::vector<Count> count = pathCounts(net);
  const std::vector<Count> linkWeight = multiplicityWeights(net);
  std::string counts;
  for (std::size_t i = 0; i < count.size(); ++i)
    counts += " " + std::to_string(count[i]) + "/" + std::to_string(linkWeight[i]);
  fuzz::note("node " + std::to_string(net.node + 1) + ", path counts/multiplicity weights:" + counts);

  // Most frequent: no draw, all four names agree with the reference.
  fuzz::setSeed(seed);
  const std::vector<int> before = fuzz::randomSeed();
  const std::vector<int> extended = expectedMostFrequent(count);
  // The plain variants return the first four slots of the extended result, without the
  // frequencies.
  const std::vector<int> plain(extended.begin(), extended.begin() + 4);
  fuzz::check(callEight(GrpPtnclPdrsIds, t, net, 4, false) == plain, "GrpPtnclPdrsIds");
  fuzz::check(callEight(GenPtnclPdrsIdsMAX, t, net, 4, false) == plain, "GenPtnclPdrsIdsMAX");
  fuzz::check(callEight(GrpPtnclPdrsIdsMAXRnd, t, net, 7, false) == extended,
              "GrpPtnclPdrsIdsMAXRnd: expected " + show(extended));
  fuzz::check(callEight(GenPtnclPdrsIdsMAXRnd, t, net, 7, false) == extended, "GenPtnclPdrsIdsMAXRnd");
  fuzz::check(fuzz::randomSeed() == before, "most-frequent proposals touched the generator");

  // Pairs a proposal with the weights and the drawing rule its reference uses. weight points at
  // the local vectors above, so the table must not outlive this function.
  struct Drawn {
    const char *name;
    std::vector<int> (*call)(Tables &, const Network &);
    const std::vector<Count> *weight;
    int rule;  // 0 rejection, 1 weighted, 2 through SampleFun
  };
  const Drawn drawn[] = {
      {"GrpPtnclPdrsIdsALEA",
       [](Tables &tt, const Network &n) { return callEight(GrpPtnclPdrsIdsALEA, tt, n, 4); },
       &count, 0},
      {"GrpPtnclPdrsIdsALEAw",
       [](Tables &tt, const Network &n) { return callEight(GrpPtnclPdrsIdsALEAw, tt, n, 4); },
       &count, 1},
      {"GrpPtnclPdrsIdsALEAwLinks", callLinks, &linkWeight, 1},
      {"GenPtnclPdrsIds",
       [](Tables &tt, const Network &n) { return callEight(GenPtnclPdrsIds, tt, n, 4); },
       &count, 2},
  };
  for (const Drawn &d : drawn) {
    // Seeding again for each proposal makes its result independent of the ones before it. The
    // start state and the uniforms are taken before the call, which must begin from that same
    // state.
    fuzz::setSeed(seed);
    const std::vector<int> start = fuzz::randomSeed();
    // Three ids need three uniforms, but the rejection rule may use many more, hence the large
    // supply.
    fuzz::Uniforms stream(fuzz::peekUniforms(400));
    const std::vector<int> got = d.call(t, net);
    std::vector<int> expected;
    if (candidates(*d.weight).empty()) {
      // The reference takes nothing from the stream here, so checkDrawn expects the generator to
      // be where it started.
      expected = {0, 0, 0, 0};
    } else if (d.rule == 0) {
      expected = expectedByRejection(stream, *d.weight);
    } else if (d.rule == 1) {
      expected = expectedByWeight(stream, *d.weight);
    } else {
      std::vector<int> positions;
      for (int id : candidates(*d.weight)) positions.push_back(id);
      expected = asTriple(expectedUniformPicks(stream, wanted(positions.size()), positions));
    }
    checkDrawn(d.name, got, expected, start, stream);
    if (stream.used() == 0)
      fuzz::check(fuzz::randomSeed() == start, std::string(d.name) + " drew without candidates");
  }
}

// ---- parent-set size proposals ----

void checkSizeProposals(const std::vector<int> &source, const std::vector<int> &freqs, int seed) {
  using Two = int *(*)(int *, int *);
  // cutToCount changes two things: the size is limited to source[3], and an empty source is
  // recognised by that count instead of by a zero in the first slot.
  struct Leading {
    const char *name;
    Two f;
    bool fromZeroToFour;  // k = floor(runif(0, 4)) instead of floor(4 * runif(0, 1))
    bool cutToCount;
  };
  const Leading leading[] = {{"GenSrcRedPropFun", GenSrcRedPropFun, false, false},
                             {"GenSrcRedPropFunMAX", GenSrcRedPropFunMAX, false, true},
                             {"GrpSrcRedPropFun", GrpSrcRedPropFun, true, true}};
  for (const Leading &v : leading) {
    fuzz::setSeed(seed);
    const std::vector<int> start = fuzz::randomSeed();
    fuzz::Uniforms stream(fuzz::peekUniforms(1));
    int k = v.fromZeroToFour ? static_cast<int>(stream.next(0.0, 4.0))
                             : static_cast<int>(4 * stream.next(0.0, 1.0));
    k = std::min(k, 3);
    std::vector<int> expected(4, 0);
    const bool empty = v.cutToCount ? source[3] == 0 : source[0] == 0;
    if (k != 0 && !empty) {
      // With source {7, 0, 0, 1} and k = 3, a variant that cuts gives {7, 0, 0, 1}, while one that
      // does not gives {7, 0, 0, 3}: the count follows k and the zeros are copied along.
      const int kept = v.cutToCount ? std::min(k, source[3]) : k;
      for (int i = 0; i < kept; ++i) expected[i] = source[i];
      expected[3] = kept;
    }
    std::vector<int> triple = source;
    std::vector<int> result(4, -9);
    v.f(triple.data(), result.data());
    fuzz::check(triple == source, std::string(v.name) + " changed its source");
    fuzz::check(result == expected, std::string(v.name) + ": got " + show(result) +
                                        ", expected " + show(expected));
    // One uniform is used in every case, even when k is 0 or the source is empty.
    fuzz::check(fuzz::randomSeed() == fuzz::stateAfter(start, 1), std::string(v.name) + " state");
  }

  using Three = int *(*)(int *, int *, int *);
  const std::pair<const char *, Three> weighted[] = {
      {"GrpSrcRedPropFunMAXRnd", GrpSrcRedPropFunMAXRnd},
      {"GenSrcRedPropFunMAXRnd", GenSrcRedPropFunMAXRnd}};
  for (const auto &[name, f] : weighted) {
    fuzz::setSeed(seed);
    const std::vector<int> start = fuzz::randomSeed();
    // One uniform for the size and at most three for the picks.
    fuzz::Uniforms stream(fuzz::peekUniforms(4));
    const int k = static_cast<int>(4 * stream.next(0.0, 1.0));
    std::vector<int> expected(4, 0);
    // When k is 0 or the first slot is zero, the result stays all zero and only the size draw is
    // used.
    if (k != 0 && source[0] != 0) {
      const int held = source[3];
      const int kept = std::min(k, held);
      const std::vector<int> picks = expectedWeightedPicks(
          stream, kept, std::vector<int>(source.begin(), source.begin() + held),
          std::vector<double>(freqs.begin(), freqs.begin() + held));
      // The ids appear in the order drawn, not in the order of the source.
      std::copy(picks.begin(), picks.end(), expected.begin());
      expected[3] = kept;
    }
    std::vector<int> triple = source;
    std::vector<int> f3 = freqs;
    std::vector<int> result(4, -9);
    f(triple.data(), f3.data(), result.data());
    fuzz::check(triple == source && f3 == freqs, std::string(name) + " changed its source");
    fuzz::check(result == expected,
                std::string(name) + ": got " + show(result) + ", expected " + show(expected));
    fuzz::check(fuzz::randomSeed() == fuzz::stateAfter(start, stream.used()),
                std::string(name) + " state");
  }
}

// ---- tallies ----

void checkTallies(fuzz::Reader &in) {
  const int n = in.take(0, 6);
  std::vector<int> hasParent(n), parent(n), nParents(n);
  std::vector<std::vector<int>> lists(n, std::vector<int>(3, -7777));
  std::vector<std::vector<int>> start(n, std::vector<int>(n > 0 ? n : 1, 0));
  for (int i = 0; i < n; ++i) {
    // The flag can also be 2, which must not be tallied: only the value 1 counts as having a
    // parent.
    hasParent[i] = in.take(0, 2);
    parent[i] = in.take(1, n);
    nParents[i] = in.take(0, 3);
    for (int e = 0; e < nParents[i]; ++e) lists[i][e] = in.take(1, n);
    // Starting from values other than zero shows that the tallies add to the matrix rather than
    // overwrite it.
    for (int k = 0; k < n; ++k) start[i][k] = in.take(0, 3);
  }
  std::vector<std::vector<int>> expectedPre = start;
  std::vector<std::vector<int>> expectedMulti = start;
  for (int i = 0; i < n; ++i) {
    if (hasParent[i] == 1) ++expectedPre[i][parent[i] - 1];
    // Repeated ids in a list count each time, so {2, 2} raises the second column by two. Entries
    // past nParents keep the filler and must not be used as an index.
    for (int e = 0; e < nParents[i]; ++e) ++expectedMulti[i][lists[i][e] - 1];
  }
  fuzz::IntRows pre(start);
  RedPromPreBIC(n, hasParent.data(), parent.data(), pre.get());
  fuzz::IntRows multi(start);
  fuzz::IntRows parLists(lists);
  RedProm(n, nParents.data(), parLists.get(), multi.get());
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) {
      fuzz::check(pre.get()[i][k] == expectedPre[i][k], "RedPromPreBIC tally");
      fuzz::check(multi.get()[i][k] == expectedMulti[i][k], "RedProm tally");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::startR();
  return 0;
}

// The order of the reads fixes what the input bytes mean, so moving a read or adding one in
// between changes what saved inputs test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Reader in(data, size);
  const Network net = readNetwork(in);
  const int seed = in.take(0, 65535);
  checkPotentialParents(net, seed);

  // Size proposals from what the most-frequent proposal delivers, and from a
  // source read from the input.
  {
    Tables t(net);
    const std::vector<int> ext = callEight(GrpPtnclPdrsIdsMAXRnd, t, net, 7);
    // The seven slots split into the source triple with its count and the three frequencies, which
    // line up with the ids by position.
    checkSizeProposals(std::vector<int>(ext.begin(), ext.begin() + 4),
                       std::vector<int>(ext.begin() + 4, ext.end()), seed);
  }
  std::vector<int> source(4, 0), freqs(3, 0);
  source[3] = in.take(0, 3);
  // Ids start at 1, so the first slot is zero exactly when the count is zero, and both ways of
  // recognising an empty source agree. Unlike the delivered triples, this one may repeat an id.
  for (int i = 0; i < source[3]; ++i) {
    source[i] = in.take(1, 20);
    freqs[i] = in.count();
  }
  // Another seed gives this source different draws from the delivered one.
  checkSizeProposals(source, freqs, seed + 1);
  checkTallies(in);
  return 0;
}
