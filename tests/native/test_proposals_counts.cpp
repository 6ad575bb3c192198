// Path counts and weights past INT_MAX. Rows that repeat an entry a few
// thousand times are enough: the counts multiply along the walk.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proposals.h"
#include "test_proposals_support.h"

namespace {

using proptest::Network;
using proptest::Tables;
using Count = std::int64_t;

std::vector<int> repeated(int id, int times) { return std::vector<int>(times, id); }

std::vector<int> concat(std::vector<int> a, const std::vector<int> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Own node 0 linked `links` times to partner 1, whose one parent (1) links
// back to own id 1 `first` times and then to own id 2 `second` times.
// Path counts: links * first and links * second; weights with multiplicity:
// links^2 * first and links^2 * second.
Network repeatedChain(int links, int first, int second) {
  Network net;
  net.nNodes = 2;
  net.nPartners = 1;
  net.links = {repeated(1, links), {}};
  net.parents = {{1}};
  net.back = {concat(repeated(1, first), repeated(2, second))};
  return net;
}

using EightArgs = int *(*)(int, int, int, int, int **, int **, int **, int *);

std::vector<int> callEight(EightArgs f, const Network &net, int slots) {
  Tables t(net);
  std::vector<int> result(slots, -9);
  f(0, net.nNodes, t.links.countCol, t.back.countCol, t.links.rows.get(), t.parents.get(),
    t.back.rows.get(), result.data());
  return result;
}

std::vector<int> callLinks(const Network &net) {
  Tables t(net);
  std::vector<int> result(4, -9);
  GrpPtnclPdrsIdsALEAwLinks(0, net.nNodes, net.nPartners, t.links.countCol, t.back.countCol,
                            t.links.rows.get(), t.parents.get(), t.back.rows.get(),
                            result.data());
  return result;
}

// The int sums of these weights overflowed: 1000^2 * 2200 = 2.2e9 once gave
// {0, 0, 0, 1}, a count of one and no id.
TEST(CountsPastIntMax, MultiplicityWeightOfOneCandidate) {
  proptest::UniformStream stream(5, 1);
  EXPECT_EQ(callLinks(repeatedChain(1000, 2200, 0)), (std::vector<int>{1, 0, 0, 1}));
  stream.next(0.0, 1.0);
  proptest::expectStateAfter(rtest::randomSeed(), stream);
}

// Weights 3 * 2^30 (id 1) and 2^30 (id 2), total 2^32: a unit uniform that is
// a multiple of 2^-32 puts u on a whole number, so the draw can be placed on
// either side of the boundary at 3 * 2^30 exactly.
TEST(CountsPastIntMax, WeightedDrawsSplitAtTheExactBoundary) {
  struct Variant {
    std::string name;
    std::function<std::vector<int>()> call;
  };
  // Path counts 2^15 * (3 * 2^15) and 2^15 * 2^15; with multiplicity
  // (2^10)^2 * (3 * 2^10) and (2^10)^2 * 2^10.
  const Network byPaths = repeatedChain(1 << 15, 3 << 15, 1 << 15);
  const Network byLinks = repeatedChain(1 << 10, 3 << 10, 1 << 10);
  const std::vector<Variant> variants{
      {"ALEAw", [&] { return callEight(GrpPtnclPdrsIdsALEAw, byPaths, 4); }},
      {"ALEAwLinks", [&] { return callLinks(byLinks); }},
  };
  const double boundary = 0.75;
  const double justBelow = 0.75 - std::ldexp(1.0, -32);
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.name);
    ASSERT_NO_FATAL_FAILURE(proptest::setNextUniforms({boundary, 0.5}));
    EXPECT_EQ(v.call(), (std::vector<int>{2, 1, 0, 2}));
    ASSERT_NO_FATAL_FAILURE(proptest::setNextUniforms({justBelow, 0.5}));
    EXPECT_EQ(v.call(), (std::vector<int>{1, 2, 0, 2}));
  }
}

// 2^16 * 2^16 = 2^32 walks to id 1 wrapped an int count to exactly 0, and id
// 1 dropped out of the candidates.
TEST(CountsPastIntMax, CandidateWithTwoToThe32WalksStaysACandidate) {
  const Network net = repeatedChain(1 << 16, 1 << 16, 1);
  struct Variant {
    std::string name;
    EightArgs f;
  };
  for (const Variant &v : std::vector<Variant>{{"ALEA", GrpPtnclPdrsIdsALEA},
                                               {"ALEAw", GrpPtnclPdrsIdsALEAw},
                                               {"GenPtnclPdrsIds", GenPtnclPdrsIds}}) {
    SCOPED_TRACE(v.name);
    for (int seed = 1; seed <= 5; ++seed) {
      rtest::setSeed(seed);
      const std::vector<int> got = callEight(v.f, net, 4);
      EXPECT_EQ(got[3], 2);
      EXPECT_EQ(std::min(got[0], got[1]), 1);
      EXPECT_EQ(std::max(got[0], got[1]), 2);
      EXPECT_EQ(got[2], 0);
    }
  }
}

// Billions of walks are counted per id, with no list of one entry per walk
// (a 16 GB request here, which failed and left all zeros); a path count above
// INT_MAX is stored as INT_MAX in the extended triple.
TEST(CountsPastIntMax, MostFrequentRanksExactlyAndSaturatesTheStoredCount) {
  Network net;
  net.nNodes = 3;
  net.nPartners = 2;
  // Id 1: 2^16 * 2^16 walks; id 2: 2^16 * 2^15 + 1; id 3: 2^16 * 2^15.
  net.links = {concat(repeated(1, 1 << 16), {2}), {}, {}};
  net.parents = {{1}, {2}};
  net.back = {concat(concat(repeated(1, 1 << 16), repeated(3, 1 << 15)), repeated(2, 1 << 15)),
              {2}};
  const std::vector<int> extended{1, 2, 3, 3, INT_MAX, INT_MAX, INT_MAX};
  const std::vector<int> plain{1, 2, 3, 3};
  EXPECT_EQ(callEight(GrpPtnclPdrsIds, net, 4), plain);
  EXPECT_EQ(callEight(GenPtnclPdrsIdsMAX, net, 4), plain);
  EXPECT_EQ(callEight(GrpPtnclPdrsIdsMAXRnd, net, 7), extended);
  EXPECT_EQ(callEight(GenPtnclPdrsIdsMAXRnd, net, 7), extended);

  // Counts that fit are stored as they are, next to one that does not.
  Network mixed = repeatedChain(1 << 16, 1 << 16, 3);
  EXPECT_EQ(callEight(GrpPtnclPdrsIdsMAXRnd, mixed, 7),
            (std::vector<int>{1, 2, 0, 2, INT_MAX, 3 << 16, 0}));
}

// Runs of repeated entries are counted a run at a time: the counts agree with
// walking every entry, for rows that mix long runs with scattered repeats.
TEST(CountsPastIntMax, RunsOfRepeatsCountLikeSingleEntries) {
  std::mt19937 gen(77);
  auto below = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  auto row = [&](int nIds, int entries) {
    std::vector<int> r;
    while (static_cast<int>(r.size()) < entries) {
      const int id = 1 + below(nIds);
      for (int k = below(3) == 0 ? 1 + below(40) : 1; k > 0; --k) r.push_back(id);
    }
    return r;
  };
  for (int trial = 0; trial < 40; ++trial) {
    Network net;
    net.nNodes = 1 + below(6);
    net.nPartners = 1 + below(4);
    for (int n = 0; n < net.nNodes; ++n) net.links.push_back(row(net.nPartners, below(120)));
    for (int q = 0; q < net.nPartners; ++q) {
      std::vector<int> p;
      for (int id = 1; id <= net.nPartners && p.size() < 3; ++id)
        if (below(2) == 0) p.push_back(id);
      net.parents.push_back(p);
    }
    for (int p = 0; p < net.nPartners; ++p) net.back.push_back(row(net.nNodes, below(150)));

    std::vector<Count> count(net.nNodes, 0);
    for (int q : net.links[0])
      for (int p : net.parents[q - 1])
        for (int t : net.back[p - 1]) ++count[t - 1];
    std::vector<int> order;
    for (int id = 1; id <= net.nNodes; ++id)
      if (count[id - 1] > 0) order.push_back(id);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return count[a - 1] > count[b - 1]; });
    std::vector<int> expected(7, 0);
    for (std::size_t r = 0; r < order.size() && r < 3; ++r) {
      expected[r] = order[r];
      expected[4 + r] = static_cast<int>(count[order[r] - 1]);
      expected[3] = static_cast<int>(r) + 1;
    }
    SCOPED_TRACE("trial " + std::to_string(trial));
    EXPECT_EQ(callEight(GrpPtnclPdrsIdsMAXRnd, net, 7), expected);
  }
}

}  // namespace
