// Potential parents of a node: most frequent by path count, and drawn at
// random among the nodes its walks reach.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proposals.h"
#include "test_proposals_support.h"

namespace {

using proptest::candidatesOf;
using proptest::Network;
using proptest::Tables;
using proptest::UniformStream;

using EightArgs = int *(*)(int, int, int, int, int **, int **, int **, int *);

// Runs one of the functions that share this signature on a network laid out as row-pointer tables
// and hands back what it wrote. The result starts as -9 in each slot, a value no expectation
// contains, so a slot left unwritten makes the comparison fail. Callers pass 4 slots for the plain
// triple and 7 for the form extended with counts.
std::vector<int> callEight(EightArgs f, const Network &net, int node, int slots) {
  // This local must outlive the call, since only raw pointers into its rows are passed.
  Tables t(net);
  std::vector<int> result(slots, -9);
  int *back = f(node, net.nNodes, t.links.countCol, t.back.countCol, t.links.rows.get(),
                t.parents.get(), t.back.rows.get(), result.data());
  EXPECT_EQ(back, result.data());
  return result;
}

// Separate from callEight because this function also takes nPartners and so does not fit
// EightArgs.
std::vector<int> callLinks(const Network &net, int node) {
  Tables t(net);
  std::vector<int> result(4, -9);
  int *back = GrpPtnclPdrsIdsALEAwLinks(node, net.nNodes, net.nPartners, t.links.countCol,
                                        t.back.countCol, t.links.rows.get(), t.parents.get(),
                                        t.back.rows.get(), result.data());
  EXPECT_EQ(back, result.data());
  return result;
}

// One partner (1) whose one parent (1) links back to the listed own ids.
Network singleChain(int nNodes, const std::vector<int> &backIds) {
  Network net;
  net.nNodes = nNodes;
  net.nPartners = 1;
  // Only node 0 gets a link, so calls on this network use node 0. With one link and one parent,
  // the path count of an id is the number of times it stands in backIds, and its multiplicity
  // weight is the same number.
  net.links.assign(nNodes, {});
  net.links[0] = {1};
  net.parents = {{1}};
  net.back = {backIds};
  return net;
}

// ---- most frequent ----

// Up to three ids by falling count, ties by rising id; extended with counts.
std::vector<int> expectedMostFrequent(const std::vector<int> &count) {
  // candidatesOf returns rising ids, and the stable sort keeps that order among equal counts: 3 5
  // 5 1 gives ids 2, 3, 1, 4.
  std::vector<int> ids = candidatesOf(count);
  std::stable_sort(ids.begin(), ids.end(),
                   [&](int a, int b) { return count[a - 1] > count[b - 1]; });
  // Slots 0 to 2 hold ids, slot 3 how many are held, slots 4 to 6 their counts; unused slots stay
  // 0.
  std::vector<int> out(7, 0);
  const int n = std::min<int>(3, static_cast<int>(ids.size()));
  for (int r = 0; r < n; ++r) {
    out[r] = ids[r];
    out[4 + r] = count[ids[r] - 1];
  }
  out[3] = n;
  return out;
}

TEST(MostFrequentParents, WorkedCases) {
  struct Case {
    std::string name;
    Network net;
    int node;
    std::vector<int> expected;  // extended triple
  };
  Network noLinks = singleChain(3, {1, 2});
  noLinks.links[0] = {};
  Network noParents = singleChain(3, {1, 2});
  noParents.parents = {{}};
  Network emptyBack = singleChain(3, {});
  // Partner 1 listed twice doubles the walks: id 3 goes from 1 to 2 and id 4 from 2 to 4, which
  // the extended slots must show.
  Network twice = singleChain(4, {3, 4, 4});
  twice.links[0] = {1, 1};
  // Node 0 has own id 1, so the walk ends where it began; the node is expected to stay among its
  // own potential parents.
  Network selfReached = singleChain(2, {1});
  const std::vector<Case> cases{
      {"no links", noLinks, 0, {0, 0, 0, 0, 0, 0, 0}},
      {"partners without parents", noParents, 0, {0, 0, 0, 0, 0, 0, 0}},
      {"parents without back links", emptyBack, 0, {0, 0, 0, 0, 0, 0, 0}},
      {"counts 3 5 5 1", singleChain(4, {1, 2, 2, 3, 3, 1, 2, 3, 4, 2, 3, 1, 2, 3}), 0,
       {2, 3, 1, 3, 5, 5, 3}},
      {"two ids", singleChain(5, {4, 2, 4}), 0, {4, 2, 0, 2, 2, 1, 0}},
      {"partner listed twice", twice, 0, {4, 3, 0, 2, 4, 2, 0}},
      {"own id reached", selfReached, 0, {1, 0, 0, 1, 1, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> plain(c.expected.begin(), c.expected.begin() + 4);
    EXPECT_EQ(callEight(GrpPtnclPdrsIds, c.net, c.node, 4), plain);
    EXPECT_EQ(callEight(GenPtnclPdrsIdsMAX, c.net, c.node, 4), plain);
    EXPECT_EQ(callEight(GrpPtnclPdrsIdsMAXRnd, c.net, c.node, 7), c.expected);
    EXPECT_EQ(callEight(GenPtnclPdrsIdsMAXRnd, c.net, c.node, 7), c.expected);
  }
}

TEST(MostFrequentParents, RandomNetworksMatchPathCountsAndDrawNothing) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    const Network net = proptest::randomNetwork(seed);
    const int node = static_cast<int>(seed % net.nNodes);
    const std::vector<int> expected = expectedMostFrequent(proptest::pathCounts(net, node));
    const std::vector<int> plain(expected.begin(), expected.begin() + 4);
    SCOPED_TRACE("network " + std::to_string(seed));
    EXPECT_EQ(callEight(GrpPtnclPdrsIds, net, node, 4), plain);
    EXPECT_EQ(callEight(GenPtnclPdrsIdsMAX, net, node, 4), plain);
    EXPECT_EQ(callEight(GrpPtnclPdrsIdsMAXRnd, net, node, 7), expected);
    EXPECT_EQ(callEight(GenPtnclPdrsIdsMAXRnd, net, node, 7), expected);
    // touchesGenerator removes .Random.seed and reseeds R with 1 afterwards. That does not disturb
    // this loop, because its expected values use no R draws.
    if (seed <= 20) {
      EXPECT_FALSE(proptest::touchesGenerator([&] { callEight(GrpPtnclPdrsIds, net, node, 4); }));
      EXPECT_FALSE(
          proptest::touchesGenerator([&] { callEight(GrpPtnclPdrsIdsMAXRnd, net, node, 7); }));
    }
  }
}

// ---- drawn at random ----

std::vector<int> asTriple(const std::vector<int> &ids) {
  // Has room for three ids: a fourth would land in the count slot and be overwritten. The callers
  // keep within this through wanted().
  std::vector<int> out(4, 0);
  for (std::size_t l = 0; l < ids.size(); ++l) out[l] = ids[l];
  out[3] = static_cast<int>(ids.size());
  return out;
}

int wanted(std::size_t m) { return m > 2 ? 3 : static_cast<int>(m); }

// Uniform over the slots of the candidate list; a draw on a taken slot is
// thrown away and drawn again.
std::vector<int> expectedByRejection(UniformStream &s, const std::vector<int> &weight) {
  const std::vector<int> ids = candidatesOf(weight);
  const double m = static_cast<double>(ids.size());
  std::vector<bool> taken(ids.size(), false);
  std::vector<int> out;
  // A rejected slot still costs a uniform, so the number of uniforms used can exceed the number of
  // ids returned. The loop can end because wanted() never asks for more ids than there are
  // candidates.
  while (static_cast<int>(out.size()) < wanted(ids.size())) {
    double u = s.next(0.0, m);
    // A value equal to m would index one past the end of taken, so it is folded into the last
    // slot.
    if (u == m) u = m - 1;
    const std::size_t i = static_cast<std::size_t>(std::floor(u));
    if (taken[i]) continue;
    taken[i] = true;
    out.push_back(ids[i]);
  }
  return asTriple(out);
}

// u = total * unit uniform falls in [cum, cum + w) of one candidate not yet
// drawn, candidates laid out in rising id order.
std::vector<int> expectedByWeight(UniformStream &s, const std::vector<int> &weight) {
  const std::vector<int> ids = candidatesOf(weight);
  std::vector<int> w;
  int total = 0;
  for (int id : ids) {
    w.push_back(weight[id - 1]);
    total += weight[id - 1];
  }
  std::vector<int> out;
  for (int l = 0; l < wanted(ids.size()); ++l) {
    // The total shrinks by each drawn weight while the other candidates keep their places. With
    // weights 3, 5, 5, 1 the total is 14 and a unit uniform of 0.5 gives 7.0, inside [3, 8), so id
    // 2 is drawn. The total is then 9, and another 0.5 gives 4.5, inside [3, 8) of id 3 now that
    // id 2 has no width.
    const double u = s.next(0.0, total);
    int cum = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (w[i] == 0) continue;
      if (u < cum + w[i]) {
        out.push_back(ids[i]);
        total -= w[i];
        w[i] = 0;
        break;
      }
      cum += w[i];
    }
  }
  return asTriple(out);
}

// Unlike expectedByRejection, this spends exactly one uniform per id, because expectedUniform
// closes the gap after each pick. The pool holds 0-based positions, so 1 is added back to turn the
// picks into ids.
std::vector<int> expectedThroughSampleFun(UniformStream &s, const std::vector<int> &weight) {
  const std::vector<int> ids = candidatesOf(weight);
  std::vector<int> positions;
  for (int id : ids) positions.push_back(id - 1);
  std::vector<int> drawn = proptest::expectedUniform(s, wanted(ids.size()), positions);
  for (int &d : drawn) d += 1;
  return asTriple(drawn);
}

// Pairs a function under test with its reference. weight gives the candidates and their weights
// for the same network and node as call, and expected turns them into a triple while consuming the
// stream, so the uniforms it uses can be checked as well as the ids.
struct DrawnVariant {
  std::string name;
  std::function<std::vector<int>(const Network &, int)> call;
  std::function<std::vector<int>(const Network &, int)> weight;
  std::function<std::vector<int>(UniformStream &, const std::vector<int> &)> expected;
};

std::vector<DrawnVariant> drawnVariants() {
  auto eight = [](EightArgs f) {
    // Captures f by value, as the returned callable outlives the parameter.
    return [f](const Network &net, int node) { return callEight(f, net, node, 4); };
  };
  return {
      {"ALEA", eight(GrpPtnclPdrsIdsALEA), proptest::pathCounts, expectedByRejection},
      {"ALEAw", eight(GrpPtnclPdrsIdsALEAw), proptest::pathCounts, expectedByWeight},
      {"ALEAwLinks", callLinks, proptest::multiplicityWeights, expectedByWeight},
      {"GenPtnclPdrsIds", eight(GenPtnclPdrsIds), proptest::pathCounts,
       expectedThroughSampleFun},
  };
}

TEST(DrawnParents, RandomNetworksMatchRStreamAndStoredState) {
  for (const DrawnVariant &v : drawnVariants()) {
    SCOPED_TRACE(v.name);
    int withDraws = 0;
    for (int seed = 1; seed <= 250; ++seed) {
      const Network net = proptest::randomNetwork(static_cast<unsigned>(seed) * 7919u);
      const int node = seed % net.nNodes;
      const std::vector<int> weight = v.weight(net, node);
      // Without candidates there is nothing to draw, so the generator must stay untouched and the
      // slots must be zeroed.
      if (candidatesOf(weight).empty()) {
        EXPECT_FALSE(proptest::touchesGenerator([&] { v.call(net, node); }));
        EXPECT_EQ(v.call(net, node), (std::vector<int>{0, 0, 0, 0}));
        continue;
      }
      ++withDraws;
      // No setSeed follows, so the call relies on R standing at the start of this seed once the
      // stream is built. The 400 uniforms leave room for rejected draws.
      UniformStream stream(seed, 400);
      const std::vector<int> got = v.call(net, node);
      // Taken before expectStateAfter, which reseeds R itself. v.expected must also run before it,
      // because the check reads how many uniforms the stream has handed out.
      const std::vector<int> stateNow = rtest::randomSeed();
      EXPECT_EQ(got, v.expected(stream, weight)) << "seed " << seed;
      proptest::expectStateAfter(stateNow, stream);
    }
    EXPECT_GT(withDraws, 100);  // the random networks do exercise the draws
  }
}

// Partners q1, q2 (ids 1, 2); parents of q1 {p1}, of q2 {p1, p2} (ids 3, 4);
// back links of p1 {t1}, of p2 {t1, t2} (own ids 1, 2).
Network sharedParentExample() {
  Network net;
  net.nNodes = 2;
  net.nPartners = 4;
  net.links = {{1, 2}, {}};
  net.parents = {{3}, {3, 4}, {}, {}};
  net.back = {{}, {}, {1}, {1, 2}};
  return net;
}

TEST(DrawnParents, SharedParentExampleWeights) {
  const Network net = sharedParentExample();
  // Walks to t1 are q1-p1, q2-p1 and q2-p2, which makes 3; t2 is reached only through q2-p2.
  ASSERT_EQ(proptest::pathCounts(net, 0), (std::vector<int>{3, 1}));
  // p1 is a parent of both partners, so its multiplicity is 2 and it adds 4 to t1; p2 adds 1 to t1
  // and 1 to t2.
  ASSERT_EQ(proptest::multiplicityWeights(net, 0), (std::vector<int>{5, 1}));
  EXPECT_EQ(callEight(GrpPtnclPdrsIds, net, 0, 4), (std::vector<int>{1, 2, 0, 2}));

  // Weights 3:1 and 5:1 fix the first pick from the first uniform.
  struct Case {
    std::string name;
    std::function<std::vector<int>()> call;
    double firstWeight;
  };
  const std::vector<Case> cases{
      {"ALEAw", [&] { return callEight(GrpPtnclPdrsIdsALEAw, net, 0, 4); }, 3.0},
      {"ALEAwLinks", [&] { return callLinks(net, 0); }, 5.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int seed = 1; seed <= 60; ++seed) {
      UniformStream stream(seed, 2);
      const std::vector<int> got = c.call();
      // The other id weighs 1 in both cases, so the total is firstWeight + 1 and id 1 owns [0,
      // firstWeight).
      const double u = stream.next(0.0, c.firstWeight + 1.0);
      const std::vector<int> expected =
          u < c.firstWeight ? std::vector<int>{1, 2, 0, 2} : std::vector<int>{2, 1, 0, 2};
      EXPECT_EQ(got, expected) << "seed " << seed;
      // With one candidate left the second pick is forced, yet it still costs a uniform; this call
      // makes the stream count it.
      stream.next(0.0, 1.0);
      proptest::expectStateAfter(rtest::randomSeed(), stream);
    }
  }
}

TEST(DrawnParents, WeightedDrawOnABoundaryTakesTheLaterId) {
  // Weights 3 (t1) and 1 (t2), total 4: u = 0.75 lands at exactly 3.0.
  ASSERT_NO_FATAL_FAILURE(proptest::setNextUniforms({0.75, 0.5}));
  // The intervals are half open, so 3.0 is outside [0, 3) and goes to id 2. The second uniform
  // then gives 0.5 * 3 = 1.5, which takes id 1.
  EXPECT_EQ(callEight(GrpPtnclPdrsIdsALEAw, sharedParentExample(), 0, 4),
            (std::vector<int>{2, 1, 0, 2}));
  ASSERT_NO_FATAL_FAILURE(proptest::setNextUniforms({0.75, 0.5}));
  EXPECT_EQ(callLinks(singleChain(2, {1, 1, 1, 2}), 0), (std::vector<int>{2, 1, 0, 2}));
  // Just below the boundary the first id is taken.
  ASSERT_NO_FATAL_FAILURE(proptest::setNextUniforms({0.7421875, 0.5}));
  // 0.7421875 * 4 = 2.96875, still inside [0, 3). The value is a multiple of 2^-32, as
  // setNextUniforms requires.
  EXPECT_EQ(callLinks(singleChain(2, {1, 1, 1, 2}), 0), (std::vector<int>{1, 2, 0, 2}));
}

TEST(DrawnParents, CandidateCountSetsHowManyAreDrawn) {
  struct Case {
    std::vector<int> backIds;
    int count;
  };
  // The repeated 3 raises a weight but not the number of candidates, so {3, 1, 3} yields two ids.
  for (const Case &c : std::vector<Case>{{{2}, 1}, {{3, 1, 3}, 2}, {{1, 2, 3, 4, 5}, 3}}) {
    const Network net = singleChain(5, c.backIds);
    for (const DrawnVariant &v : drawnVariants()) {
      SCOPED_TRACE(v.name + " with " + std::to_string(c.count));
      for (int seed = 1; seed <= 20; ++seed) {
        rtest::setSeed(seed);
        const std::vector<int> got = v.call(net, 0);
        EXPECT_EQ(got[3], c.count);
        std::vector<int> ids(got.begin(), got.begin() + c.count);
        std::sort(ids.begin(), ids.end());
        // After sorting, a repeated id would stand next to its twin, so finding no equal
        // neighbours proves the draw is without replacement.
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
        for (int id : ids)
          EXPECT_NE(std::find(c.backIds.begin(), c.backIds.end(), id), c.backIds.end());
        for (int l = c.count; l < 3; ++l) EXPECT_EQ(got[l], 0);
      }
    }
  }
}

TEST(DrawnParents, UniformVariantsIgnorePathCounts) {
  // Id 1 has path count 9, ids 2 and 3 count 1: the uniform variants still
  // put each first a third of the time, the weighted one favours id 1.
  std::vector<int> backIds(9, 1);
  backIds.push_back(2);
  backIds.push_back(3);
  const Network net = singleChain(3, backIds);
  // Seeded once for the whole loop: the three variants draw in turn from one stream, so the
  // frequencies are the same on every run.
  rtest::setSeed(2024);
  const int calls = 3000;
  int firstIsOne[3] = {0, 0, 0};
  for (int i = 0; i < calls; ++i) {
    firstIsOne[0] += callEight(GrpPtnclPdrsIdsALEA, net, 0, 4)[0] == 1;
    firstIsOne[1] += callEight(GenPtnclPdrsIds, net, 0, 4)[0] == 1;
    firstIsOne[2] += callEight(GrpPtnclPdrsIdsALEAw, net, 0, 4)[0] == 1;
  }
  // The standard error of a share near 1/3 over 3000 calls is about 0.009, so 0.04 leaves more
  // than four of them.
  EXPECT_NEAR(firstIsOne[0] / double(calls), 1.0 / 3, 0.04);
  EXPECT_NEAR(firstIsOne[1] / double(calls), 1.0 / 3, 0.04);
  // Nine of the eleven walks end at id 1.
  EXPECT_NEAR(firstIsOne[2] / double(calls), 9.0 / 11, 0.04);
}

}  // namespace
