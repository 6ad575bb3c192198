// The preconditions the exported functions check: sizes, counts, null
// pointers and ids read by the walk. A failed check gives the answer of
// storage that cannot be had (no draw, dst as it was, a result of zeros, a
// NaN score) instead of reading or writing outside the arrays.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proposals.h"
#include "r_harness.h"
#include "scoring.h"
#include "test_proposals_support.h"

namespace {

using proptest::Network;
using proptest::Tables;
using proptest::touchesGenerator;

TEST(Preconditions, DrawsRefuseMoreDrawsThanPositionsAndMissingArrays) {
  // Kept in ascending order because the last check sorts a full draw and compares it with this
  // vector directly.
  std::vector<int> values = {10, 20, 30};
  std::vector<double> weights = {1, 2, 3};
  struct Case {
    const char *name;
    int nDraw;
    int nPool;
    int *values;
    bool nullDst;
  };
  // Each row breaks one precondition and leaves the other arguments usable, so a refusal can be
  // traced to that one. 4 draws from 3 positions is the tightest miss; a pool of 0 or -5 can
  // supply no draw at all.
  const std::vector<Case> cases = {
      {"one more draw than positions", 4, 3, values.data(), false},
      {"many more draws than positions", 1000, 3, values.data(), false},
      {"draws from an empty pool", 2, 0, values.data(), false},
      {"draws from a negative pool", 1, -5, values.data(), false},
      {"no values", 2, 3, nullptr, false},
      {"no dst", 2, 3, values.data(), true},
  };
  for (const Case &c : cases) {
    // Sized for the largest request, 1000 draws, so that a draw which was wrongly allowed would
    // still land inside the vector and show up as a value other than -9.
    std::vector<int> dst(1000, -9);
    int *out = c.nullDst ? nullptr : dst.data();
    int *uniform = nullptr;
    EXPECT_FALSE(touchesGenerator([&] { uniform = SampleFun(c.nDraw, c.nPool, 3, c.values, out); }))
        << c.name;
    // Both functions hand back the dst they were given even when they refuse, which in the "no
    // dst" case means a null pointer.
    EXPECT_EQ(uniform, out) << c.name;
    int *weighted = nullptr;
    // The weights go in through a non-const pointer, so each case gets its own copy, and comparing
    // it with the original afterwards shows that a refusal leaves them as they were.
    std::vector<double> w = weights;
    EXPECT_FALSE(touchesGenerator([&] {
      weighted = SamplePesoFun(c.nDraw, c.nPool, 3, c.values, w.data(), out);
    })) << c.name;
    EXPECT_EQ(weighted, out) << c.name;
    EXPECT_EQ(dst, std::vector<int>(1000, -9)) << c.name;
    EXPECT_EQ(w, weights) << c.name;
  }
  // Without weights only the weighted draw refuses.
  std::vector<int> dst(2, -9);
  EXPECT_FALSE(touchesGenerator([&] { SamplePesoFun(2, 3, 3, values.data(), nullptr, dst.data()); }));
  EXPECT_EQ(dst, std::vector<int>(2, -9));
  // The largest valid draw still draws every position.
  rtest::setSeed(3);
  // Three draws from three positions must return each value once, in some order, hence the sort
  // before comparing.
  std::vector<int> all(3, -9);
  SampleFun(3, 3, 3, values.data(), all.data());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, values);
}

// The length stays at 3, so the null pointer alone has to trigger the fallback: 0 from the index
// scans and -320000.0 from maximo.
TEST(Preconditions, ScansOfNoArrayReadNothing) {
  EXPECT_EQ(minimo_ind_int(3, nullptr), 0);
  EXPECT_EQ(minimo_ind(3, nullptr), 0);
  EXPECT_EQ(maximo_ind(3, nullptr), 0);
  EXPECT_EQ(maximo(3, nullptr), -320000.0);
}

// Every walk proposal under one signature (nPartners is passed to the one
// that takes it), with the slots it fills.
struct WalkProposal {
  const char *name;
  // Four slots hold three ids and, at index 3, how many of them are filled; the seven-slot form
  // adds a path count for each id.
  int slots;
  std::function<int *(int, int, int, int, int, int **, int **, int **, int *)> call;
};

std::vector<WalkProposal> walkProposals() {
  // Adapts the functions without a partner count by dropping the third argument. The function
  // pointer is captured by value, so the returned lambdas stay valid after this function ends.
  auto eight = [](int *(*f)(int, int, int, int, int **, int **, int **, int *)) {
    return [f](int node, int nNodes, int, int lc, int bc, int **l, int **p, int **b, int *r) {
      return f(node, nNodes, lc, bc, l, p, b, r);
    };
  };
  return {
      {"GrpPtnclPdrsIds", 4, eight(GrpPtnclPdrsIds)},
      {"GenPtnclPdrsIdsMAX", 4, eight(GenPtnclPdrsIdsMAX)},
      {"GrpPtnclPdrsIdsMAXRnd", 7, eight(GrpPtnclPdrsIdsMAXRnd)},
      {"GenPtnclPdrsIdsMAXRnd", 7, eight(GenPtnclPdrsIdsMAXRnd)},
      {"GrpPtnclPdrsIdsALEA", 4, eight(GrpPtnclPdrsIdsALEA)},
      {"GrpPtnclPdrsIdsALEAw", 4, eight(GrpPtnclPdrsIdsALEAw)},
      {"GenPtnclPdrsIds", 4, eight(GenPtnclPdrsIds)},
      {"GrpPtnclPdrsIdsALEAwLinks", 4, GrpPtnclPdrsIdsALEAwLinks},
  };
}

// Node 0 reaches own ids 1, 2, 3 and 4 through partners 1 and 2.
Network reachingFour() {
  Network net;
  net.nNodes = 4;
  net.nPartners = 2;
  // The walk goes link, parent, back link: partner 1 has parent 2, which gives ids 3 and 4, and
  // partner 2 has parent 1, which gives ids 1 and 2. Every partner row is therefore read from node
  // 0.
  net.links = {{1, 2}, {}, {}, {}};
  net.parents = {{2}, {1}};
  net.back = {{1, 2}, {3, 4}};
  return net;
}

// Arguments as passed, from a network; a case edits them or the tables.
struct WalkCall {
  int node = 0;
  int nNodes;
  int nPartners;
  // Must stay declared before the two count columns: members are initialised in declaration order,
  // and those columns are read out of the tables.
  Tables tables;
  int linksCountCol;
  int backCountCol;
  // Applied when the call is made, where a null pointer replaces the links rows; the tables
  // themselves stay intact.
  bool nullLinks = false;
  explicit WalkCall(const Network &net)
      : nNodes(net.nNodes), nPartners(net.nPartners), tables(net),
        linksCountCol(tables.links.countCol), backCountCol(tables.back.countCol) {}
};

TEST(Preconditions, WalkProposalsRefuseBadSizesAndIdsWithZerosAndNoDraw) {
  struct Case {
    const char *name;
    std::function<void(WalkCall &)> edit;
  };
  // The table edits hit entries that node 0's walk reaches, since only ids that are read can be
  // refused. For example, back[1][1] turns id 4 into 5, one past the 4 own nodes, and column 3 of
  // a parent row is its count, which may not exceed 3.
  const std::vector<Case> cases = {
      {"no own node", [](WalkCall &c) { c.nNodes = 0; }},
      {"negative node", [](WalkCall &c) { c.node = -1; }},
      {"count column 0 of links", [](WalkCall &c) { c.linksCountCol = 0; }},
      {"count column 0 of back links", [](WalkCall &c) { c.backCountCol = 0; }},
      {"no links table", [](WalkCall &c) { c.nullLinks = true; }},
      {"back-link id past nNodes", [](WalkCall &c) { c.tables.back.rows.get()[1][1] = 5; }},
      {"back-link id 0", [](WalkCall &c) { c.tables.back.rows.get()[0][0] = 0; }},
      {"partner id 0", [](WalkCall &c) { c.tables.links.rows.get()[0][1] = 0; }},
      {"parent id 0", [](WalkCall &c) { c.tables.parents.get()[1][0] = 0; }},
      {"parent count above 3", [](WalkCall &c) { c.tables.parents.get()[0][3] = 4; }},
  };
  for (const WalkProposal &f : walkProposals()) {
    {  // the fixture itself proposes ids
      // Without this control, the zeros expected below could come from a network that never
      // proposes anything.
      WalkCall c(reachingFour());
      std::vector<int> result(f.slots, -9);
      rtest::setSeed(1);
      f.call(c.node, c.nNodes, c.nPartners, c.linksCountCol, c.backCountCol,
             c.tables.links.rows.get(), c.tables.parents.get(), c.tables.back.rows.get(),
             result.data());
      // Four ids are reachable but only three fit, so the count stops at 3 whichever ids are
      // chosen.
      EXPECT_EQ(result[3], 3) << f.name;
    }
    for (const Case &k : cases) {
      // Edits write into the tables, so each case starts from a newly built network.
      WalkCall c(reachingFour());
      k.edit(c);
      // Prefilled with -9 so that a slot the refusal forgot to zero cannot pass for one it
      // cleared.
      std::vector<int> result(f.slots, -9);
      int *out = nullptr;
      EXPECT_FALSE(touchesGenerator([&] {
        out = f.call(c.node, c.nNodes, c.nPartners, c.linksCountCol, c.backCountCol,
                     c.nullLinks ? nullptr : c.tables.links.rows.get(), c.tables.parents.get(),
                     c.tables.back.rows.get(), result.data());
      })) << f.name << ": " << k.name;
      EXPECT_EQ(out, result.data()) << f.name << ": " << k.name;
      EXPECT_EQ(result, std::vector<int>(f.slots, 0)) << f.name << ": " << k.name;
    }
    // With valid input and no result array there is nowhere to write the answer, so the null
    // pointer itself comes back.
    WalkCall c(reachingFour());
    EXPECT_EQ(f.call(c.node, c.nNodes, c.nPartners, c.linksCountCol, c.backCountCol,
                     c.tables.links.rows.get(), c.tables.parents.get(), c.tables.back.rows.get(),
                     nullptr),
              nullptr)
        << f.name;
  }
}

TEST(Preconditions, MultiplicityWeightsRefusePartnerIdsPastNPartners) {
  struct Case {
    const char *name;
    int nPartners;
    std::function<void(WalkCall &)> edit;
  };
  // The second case relinks node 0 to partner 1 twice. Otherwise link 2 would already exceed
  // nPartners = 1 and the parent id, 2, would never be the cause of the refusal.
  const std::vector<Case> cases = {
      {"no partner layer", 0, [](WalkCall &) {}},
      {"parent id past nPartners", 1, [](WalkCall &c) { c.tables.links.rows.get()[0][1] = 1; }},
      {"linked partner past nPartners", 2, [](WalkCall &c) { c.tables.links.rows.get()[0][0] = 3; }},
  };
  for (const Case &k : cases) {
    WalkCall c(reachingFour());
    k.edit(c);
    std::vector<int> result(4, -9);
    EXPECT_FALSE(touchesGenerator([&] {
      // Takes k.nPartners and not the network's own count, so the limit can shrink while the
      // tables keep both partners.
      GrpPtnclPdrsIdsALEAwLinks(c.node, c.nNodes, k.nPartners, c.linksCountCol, c.backCountCol,
                                c.tables.links.rows.get(), c.tables.parents.get(),
                                c.tables.back.rows.get(), result.data());
    })) << k.name;
    EXPECT_EQ(result, std::vector<int>(4, 0)) << k.name;
  }
}

TEST(Preconditions, SizeProposalsRefuseCountsOutside0To3AndNonPositiveFrequencies) {
  using Two = int *(*)(int *, int *);
  using Three = int *(*)(int *, int *, int *);
  struct Case {
    const char *name;
    // Three ids followed by their count at index 3, the same layout the walk proposals write.
    std::vector<int> triple;
    std::vector<int> freqs;
  };
  const std::vector<Case> bad = {
      {"count 4", {5, 9, 4, 4}, {1, 1, 1}},
      {"count -1", {5, 9, 4, -1}, {1, 1, 1}},
      {"count 2^30", {5, 9, 4, 1 << 30}, {1, 1, 1}},
  };
  const std::vector<std::pair<const char *, Two>> counted = {
      {"GenSrcRedPropFunMAX", GenSrcRedPropFunMAX}, {"GrpSrcRedPropFun", GrpSrcRedPropFun}};
  const std::vector<std::pair<const char *, Three>> weighted = {
      {"GrpSrcRedPropFunMAXRnd", GrpSrcRedPropFunMAXRnd},
      {"GenSrcRedPropFunMAXRnd", GenSrcRedPropFunMAXRnd}};
  // Shared check for a refusal: no random draw, the result pointer returned, and all four slots
  // set to 0 over the -9 fill.
  auto expectRefused = [](const std::string &what, std::function<int *(int *)> call) {
    std::vector<int> result(4, -9);
    int *out = nullptr;
    EXPECT_FALSE(touchesGenerator([&] { out = call(result.data()); })) << what;
    EXPECT_EQ(out, result.data()) << what;
    EXPECT_EQ(result, std::vector<int>(4, 0)) << what;
  };
  // Copied by value because the functions take non-const pointers and the case list is const.
  for (Case c : bad) {
    for (const auto &f : counted)
      expectRefused(std::string(f.first) + ": " + c.name,
                    [&](int *r) { return f.second(c.triple.data(), r); });
    for (const auto &f : weighted)
      expectRefused(std::string(f.first) + ": " + c.name,
                    [&](int *r) { return f.second(c.triple.data(), c.freqs.data(), r); });
  }
  // The weighted pair also needs positive frequencies for the counted ids;
  // the uncounted slot's frequency is not read.
  std::vector<int> triple = {4, 7, 0, 2};
  for (const auto &f : weighted) {
    // With a count of 2, only the first two frequencies matter. Their sums, 6 + 0 and -1 + 3, are
    // both positive, so checking the total would not be enough; each one has to be at least 1.
    for (std::vector<int> freqs : {std::vector<int>{6, 0, 1}, std::vector<int>{-1, 3, 1}}) {
      expectRefused(std::string(f.first) + ": frequency below 1",
                    [&](int *r) { return f.second(triple.data(), freqs.data(), r); });
    }
    expectRefused(std::string(f.first) + ": no frequencies",
                  [&](int *r) { return f.second(triple.data(), nullptr, r); });
    // The 0 sits in the third slot, beyond the count of 2, so this call must go ahead and draw.
    std::vector<int> freqs = {6, 1, 0};
    std::vector<int> result(4, -9);
    EXPECT_TRUE(touchesGenerator([&] { f.second(triple.data(), freqs.data(), result.data()); }))
        << f.first;
    // Any count from 0 up is accepted, as the outcome is random; it only has to have replaced the
    // -9.
    EXPECT_GE(result[3], 0) << f.first;
  }
  for (const auto &f : counted) {
    expectRefused(std::string(f.first) + ": no triple", [&](int *r) { return f.second(nullptr, r); });
    EXPECT_EQ(f.second(triple.data(), nullptr), nullptr) << f.first;
  }
}

TEST(Preconditions, ScoresOfUnusableSizesAreNaN) {
  // One row per variable, one column per observation. With two rows of four values, the 2s in ids
  // and the 1 to 4 in obs are positions counted from 1, while the response row is counted from 0.
  std::vector<std::vector<double>> rows = {{1, 2, 3, 5}, {2, 1, 4, 3}};
  std::vector<double *> data = {rows[0].data(), rows[1].data()};
  std::vector<int> obs = {1, 2, 3, 4};
  int ids[3] = {2, 2, 2};
  struct Case {
    const char *name;
    int nObs;
    int nPar;
    int respRow;
    bool nullData;
  };
  const std::vector<Case> cases = {
      {"no observation", 0, 1, 0, false},
      {"negative observations", -3, 1, 0, false},
      {"negative parent count", 4, -1, 0, false},
      {"negative response row", 4, 1, -1, false},
      {"no data", 4, 1, 0, true},
  };
  for (const Case &c : cases) {
    double **d = c.nullData ? nullptr : data.data();
    EXPECT_TRUE(std::isnan(lmBIC_Chol(d, obs.data(), obs.data(), ids, c.respRow, c.nObs, c.nPar)))
        << c.name;
    if (c.nPar < 0) continue;  // the all-subsets scorer takes no parent count
    // One score for each subset of three parents, 2^3 = 8. They start at 1.0 so that a slot left
    // unwritten fails the NaN check.
    std::vector<double> scores(8, 1.0);
    EXPECT_EQ(lmBIC_Chol_Todos(d, obs.data(), obs.data(), ids, c.respRow, c.nObs, scores.data()),
              scores.data())
        << c.name;
    for (double s : scores) EXPECT_TRUE(std::isnan(s)) << c.name;
  }
  // The same data with valid sizes gives a finite score, so the NaNs above come from the sizes and
  // the null pointer, not from the numbers.
  EXPECT_TRUE(std::isfinite(lmBIC_Chol(data.data(), obs.data(), obs.data(), ids, 0, 4, 1)));
  EXPECT_EQ(lmBIC_Chol_Todos(data.data(), obs.data(), obs.data(), ids, 0, 4, nullptr), nullptr);
}

}  // namespace
