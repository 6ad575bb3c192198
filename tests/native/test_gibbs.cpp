// The gibbs sampler's node step: every way a parent can be drawn (the list,
// proposals among unlisted parents, the scan after misses or at once, walk
// envelopes, the exact draw of reached parents, rescaled masses) must give
// the exact full conditional. And the preparation: the same for any number
// of threads, unusable entries reported.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "arena.h"
#include "gibbs.h"
#include "gibbs_estimate.h"
#include "key_sort.h"
#include "r_harness.h"
#include "tallies.h"
#include "uniforms.h"

namespace {

using orvanel::Index;

using orvanel::Arena;

// One layer's tables, column-major as the sampler reads them.
struct Tables {
  int n = 0;
  std::vector<double> noParent, parent;
  std::vector<std::pair<int, int>> forbidden;  // (child, parent), 0-based
  std::vector<Index> offset;
  std::vector<int> ids;

  double &at(int child, int k) { return parent[static_cast<std::size_t>(k) * n + child]; }
  double score(int child, int k) const {
    for (const auto &f : forbidden)
      if (f.first == child && f.second == k) return INFINITY;
    return parent[static_cast<std::size_t>(k) * n + child];
  }

  orvanel::LayerInput input() {
    orvanel::LayerInput in;
    in.n = n;
    in.noParent = noParent.data();
    in.parent = parent.data();
    if (!forbidden.empty()) {
      std::sort(forbidden.begin(), forbidden.end());
      offset.assign(n + 1, 0);
      ids.clear();
      for (const auto &f : forbidden) {
        ++offset[f.first + 1];
        ids.push_back(f.second);
      }
      for (int j = 0; j < n; ++j) offset[j + 1] += offset[j];
      in.forbidden = {offset.data(), ids.data()};
    }
    if (!preferred.empty()) {
      std::sort(preferred.begin(), preferred.end());
      prefOffset.assign(n + 1, 0);
      prefIds.clear();
      prefShift.clear();
      for (const auto &p : preferred) {
        ++prefOffset[std::get<0>(p) + 1];
        prefIds.push_back(std::get<1>(p));
        prefShift.push_back(std::get<2>(p));
      }
      for (int j = 0; j < n; ++j) prefOffset[j + 1] += prefOffset[j];
      in.preferred = {prefOffset.data(), prefIds.data(), prefShift.data()};
    }
    return in;
  }

  // (child, parent, score shift), 0-based; unique pairs.
  std::vector<std::tuple<int, int, double>> preferred;
  std::vector<Index> prefOffset;
  std::vector<int> prefIds;
  std::vector<double> prefShift;
};

Tables randomTables(int n, double spread, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> z(0.0, spread);
  Tables t;
  t.n = n;
  for (int j = 0; j < n; ++j) t.noParent.push_back(z(rng) + 1.0);
  t.parent.resize(static_cast<std::size_t>(n) * n);
  for (auto &s : t.parent) s = z(rng);
  return t;
}

// Node j's full conditional: [no parent, parent 0, parent 1, ...].
std::vector<double> exactConditional(const Tables &t, int j, double coupling,
                                     const std::vector<int> &reached,
                                     const std::vector<int> &paths) {
  std::vector<double> logWeight(t.n + 1, -INFINITY);
  logWeight[0] = -0.5 * t.noParent[j];
  for (int k = 0; k < t.n; ++k) {
    const double s = t.score(j, k);
    if (k != j && std::isfinite(s)) logWeight[k + 1] = -0.5 * s;
  }
  for (std::size_t i = 0; i < reached.size(); ++i)
    if (std::isfinite(logWeight[reached[i] + 1])) logWeight[reached[i] + 1] += coupling * paths[i];
  const double top = *std::max_element(logWeight.begin(), logWeight.end());
  std::vector<double> p(t.n + 1);
  double total = 0.0;
  for (int i = 0; i <= t.n; ++i) total += p[i] = std::exp(logWeight[i] - top);
  for (double &v : p) v /= total;
  return p;
}

struct Case {
  std::string name;
  Tables tables;
  int node;
  double coupling;
  std::vector<int> reached, paths;
  orvanel::ConditionalTuning tuning;
  // What the case is meant to exercise, checked on the prepared base.
  int listedAtMost = -1;
  int maxTrials = -2;  // -2: not checked
  int tiered = -1;     // -1: not checked
};

orvanel::ConditionalTuning tuningWith(int capacity, double trialsPerExpected,
                                      double envelopeShare, int tierCapacity = 0) {
  orvanel::ConditionalTuning t = orvanel::defaultTuning(40);
  t.capacity = capacity;
  t.tierCapacity = tierCapacity;
  t.proposalsPerDraw = 1e-9;  // the list grows to its capacity
  t.trialsPerExpected = trialsPerExpected;
  t.envelopeShare = envelopeShare;
  return t;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const orvanel::ConditionalTuning plain = tuningWith(3, 7.0, 0.5);
  out.push_back({"short list, proposals among the rest", randomTables(40, 2.0, 1), 5, 0.0, {},
                 {}, plain, 3, -2});
  out.push_back({"a scan after every missed proposal", randomTables(40, 2.0, 2), 7, 0.0, {}, {},
                 tuningWith(3, 0.0, 0.5), 3, 1});
  {
    // One unlisted parent carries nearly all of the unlisted mass: proposals
    // would mostly miss, so the rest is drawn by a scan at once.
    Tables t = randomTables(40, 0.3, 3);
    for (int k = 0; k < 40; ++k) t.at(9, k) = 60.0 + k;
    t.at(9, 1) = 0.0;
    t.at(9, 2) = 0.5;
    t.at(9, 3) = 2.0;
    out.push_back({"a scan at once", t, 9, 0.0, {}, {}, tuningWith(2, 7.0, 0.5), 2, 0});
  }
  {
    // Forbidden by an infinite score and by the overlay; the diagonal is
    // never an option however good.
    Tables t = randomTables(12, 1.0, 4);
    t.at(4, 4) = -100.0;
    t.at(4, 1) = INFINITY;
    t.at(4, 2) = -5.0;
    t.forbidden = {{4, 2}, {4, 7}};
    out.push_back({"forbidden parents", t, 4, 1.0, {2, 7, 8, 1}, {2, 1, 1, 3},
                   tuningWith(2, 7.0, 0.5), 2, -2});
  }
  {
    Tables t = randomTables(6, 1.0, 5);
    for (int k = 0; k < 6; ++k) t.at(3, k) = INFINITY;
    out.push_back({"no allowed parent", t, 3, 2.0, {0, 1}, {1, 2}, tuningWith(2, 7.0, 0.5), 0,
                   -1});
  }
  const std::vector<int> reached = {0, 11, 3, 20, 33, 5};
  const std::vector<int> paths = {1, 2, 1, 3, 1, 2};
  out.push_back({"walk envelopes in every round", randomTables(40, 2.0, 6), 8, 1.0, reached,
                 paths, tuningWith(3, 7.0, 1e9), 3, -2});
  out.push_back({"reached parents read exactly", randomTables(40, 2.0, 7), 8, 1.0, reached,
                 paths, tuningWith(3, 7.0, 0.0), 3, -2});
  {
    // Envelopes far above the reached parents' weights: most rounds are
    // refused, and the draws of later rounds and of the exact draw count.
    Tables t = randomTables(40, 0.5, 10);
    for (int k = 0; k < 40; ++k) t.at(8, k) = 12.0 + 0.1 * k;
    t.at(8, 0) = -4.0;
    t.at(8, 1) = -3.5;
    t.at(8, 2) = -3.0;
    t.at(8, 3) = 2.0;  // the bound
    out.push_back({"refused rounds", t, 8, 1.5, {1, 20, 21, 22, 23, 24, 25},
                   {1, 3, 3, 3, 3, 3, 3}, tuningWith(3, 7.0, 1e9), 3, -2});
  }
  {
    // coupling * paths beyond what masses hold unscaled, on parents whose
    // scores bring their weight back next to the others'.
    Tables t = randomTables(40, 1.0, 8);
    t.at(8, 4) = t.noParent[8] + 1220.0;
    t.at(8, 6) = t.noParent[8] + 1098.5;
    out.push_back({"strong coupling on a scale", t, 8, 61.0, {4, 6}, {10, 9}, plain, 3, -2});
  }
  {
    std::vector<int> many, counts;
    for (int k = 10; k < 39; ++k) {
      many.push_back(k);
      counts.push_back(1 + k % 4);  // more walks than a node keeps
    }
    out.push_back({"many walks, walked again", randomTables(40, 2.0, 9), 3, 0.3, many, counts,
                   plain, 3, -2});
    // Long lists are looked up by filter and search, or by marks when the
    // walks are walked again; envelope rounds only, where a listed parent
    // taken for an unlisted one would weigh too little.
    const orvanel::ConditionalTuning longList = tuningWith(30, 7.0, 1e9);
    out.push_back({"long list, few walks", randomTables(60, 2.0, 14), 3, 1.0,
                   std::vector<int>(many.begin(), many.begin() + 20),
                   std::vector<int>(counts.begin(), counts.begin() + 20), longList, 30, -2});
    std::vector<int> all, allCounts;
    for (int k = 0; k < 60; ++k) {
      if (k == 3) continue;
      all.push_back(k);
      allCounts.push_back(1 + k % 3);
    }
    out.push_back({"long list, many walks", randomTables(60, 2.0, 15), 3, 0.3, all, allCounts,
                   longList, 30, -2});
  }
  {
    // More listed and forbidden parents than are marked before the walks:
    // every walk's parent is looked up, repeats among them.
    Tables t = randomTables(600, 2.0, 21);
    for (int k = 10; k < 540; ++k) t.forbidden.push_back({6, k});
    const std::vector<int> reached = {12, 140, 3, 560, 570, 0, 599};
    const std::vector<int> paths = {2, 1, 1, 3, 1, 2, 1};
    out.push_back({"more listed and forbidden parents than are marked", t, 6, 1.0, reached,
                   paths, tuningWith(5, 7.0, 0.5), 5, -2});
  }
  {
    // A tier after a full list: the unlisted mass split between proposals
    // among the tier and among all nodes, each with its own bound and scan.
    const orvanel::ConditionalTuning tier = tuningWith(3, 7.0, 0.5, 10);
    const orvanel::ConditionalTuning tierScans = tuningWith(3, 0.0, 0.5, 10);
    out.push_back({"a tier, proposals among it and the rest", randomTables(40, 2.0, 16), 5, 0.0,
                   {}, {}, tier, 3, -2, 10});
    out.push_back({"a tier, scans after every missed proposal", randomTables(40, 2.0, 17), 7,
                   0.0, {}, {}, tierScans, 3, 1, 10});
    out.push_back({"a tier under walk envelopes", randomTables(40, 2.0, 18), 8, 1.0, reached,
                   paths, tuningWith(3, 7.0, 1e9, 10), 3, -2, 10});
    // A tier holding every kept parent but the one that bounds the rest.
    out.push_back({"a tier of all but one parent", randomTables(12, 1.5, 19), 2, 0.0, {}, {},
                   tuningWith(2, 7.0, 0.5, 40), 2, -2, 8});
    Tables t = randomTables(12, 1.0, 20);
    t.at(4, 1) = INFINITY;
    t.forbidden = {{4, 2}, {4, 7}};
    out.push_back({"a tier among forbidden parents", t, 4, 1.0, {2, 7, 8, 1}, {2, 1, 1, 3},
                   tuningWith(2, 0.0, 0.5, 4), 2, -2, 4});
  }
  return out;
}

TEST(GibbsNodeStep, DrawsTheExactFullConditionalEveryWay) {
  for (Case &c : cases()) {
    SCOPED_TRACE(c.name);
    Arena arena;
    orvanel::BadScore bad{};
    orvanel::ParentConditionals *cond = orvanel::newParentConditionals(
        c.tables.input(), c.coupling, 1, c.tuning, arena.allocator(), &bad);
    ASSERT_EQ(bad.child, -1);
    const orvanel::BaseShape shape = orvanel::baseShape(*cond, c.node);
    if (c.listedAtMost >= 0) EXPECT_LE(shape.listed, c.listedAtMost);
    if (c.maxTrials != -2) EXPECT_EQ(shape.maxTrials, c.maxTrials);
    if (c.tiered >= 0) EXPECT_EQ(shape.tiered, c.tiered);

    // Every draw on R's stream, and on the counter-based generator of the
    // chains (each draw from its own counter, as a node in an iteration).
    constexpr int kDraws = 200000;
    for (const bool counter : {false, true}) {
      SCOPED_TRACE(counter ? "counter-based draws" : "R's stream");
      std::vector<double> freq(c.tables.n + 1, 0.0);
      rtest::setSeed(11);
      orvanel::UniformStream stream(true);
      orvanel::CounterUniforms counted;
      const std::uint32_t key[] = {11u, 0x9e3779b9u, 7u, 0xffffffffu};
      counted.setKey(key);
      if (!counter) stream.open();
      Index work = 0;
      for (int d = 0; d < kDraws; ++d) {
        counted.start(d, 1, c.node);
        const orvanel::ParentDraw draw =
            counter ? orvanel::drawParent(*cond, c.node, c.reached.data(), c.paths.data(),
                                          static_cast<int>(c.reached.size()), counted, &work)
                    : orvanel::drawParent(*cond, c.node, c.reached.data(), c.paths.data(),
                                          static_cast<int>(c.reached.size()), stream, &work);
        ASSERT_GE(draw.parent, 0);
        ASSERT_LE(draw.parent, c.tables.n);
        const double expected = draw.parent == 0 ? c.tables.noParent[c.node]
                                                 : c.tables.score(c.node, draw.parent - 1);
        ASSERT_EQ(draw.score, expected) << "the drawn state's score";
        freq[draw.parent] += 1.0 / kDraws;
      }
      if (!counter) stream.close();
      const std::vector<double> p =
          exactConditional(c.tables, c.node, c.coupling, c.reached, c.paths);
      for (int i = 0; i <= c.tables.n; ++i) {
        const double se = std::sqrt(p[i] * (1.0 - p[i]) / kDraws);
        EXPECT_NEAR(freq[i], p[i], 5.0 * se + 1e-5) << "option " << i << " (0: no parent)";
      }
    }
  }
}

TEST(GibbsPreparation, IsTheSameOnAnyNumberOfThreads) {
  Tables t = randomTables(150, 2.0, 12);
  t.forbidden = {{3, 4}, {3, 9}, {100, 0}};
  const orvanel::ConditionalTuning tuning = tuningWith(5, 7.0, 0.5);
  std::vector<std::vector<int>> draws;
  for (int threads : {1, 3, 8}) {
    Arena arena;
    orvanel::BadScore bad{};
    orvanel::ParentConditionals *c =
        orvanel::newParentConditionals(t.input(), 1.0, threads, tuning, arena.allocator(), &bad);
    ASSERT_EQ(bad.child, -1);
    std::vector<int> out;
    rtest::setSeed(3);
    orvanel::UniformStream uniforms(true);
    uniforms.open();
    Index work = 0;
    const int reached[] = {1, 2, 3}, paths[] = {1, 1, 2};
    for (int j = 0; j < t.n; ++j) {
      out.push_back(orvanel::baseShape(*c, j).listed);
      for (int d = 0; d < 20; ++d)
        out.push_back(orvanel::drawParent(*c, j, reached, paths, j > 3 ? 3 : 0, uniforms, &work)
                          .parent);
    }
    uniforms.close();
    draws.push_back(out);
  }
  EXPECT_EQ(draws[0], draws[1]);
  EXPECT_EQ(draws[0], draws[2]);
}

TEST(GibbsNodeStep, PreferredParentsDrawAsTheEditedTable) {
  // Shifts on listed and on unlisted parents (read by proposals and scans),
  // and on a forbidden one, which stays forbidden.
  const Tables plain = randomTables(40, 2.0, 21);
  Tables preferred = plain;
  preferred.preferred = {{5, 1, -3.0}, {5, 9, 2.5}, {5, 30, -1.0}, {12, 3, -0.5}, {12, 20, 4.0}};
  preferred.forbidden = {{12, 20}};
  Tables edited = plain;
  edited.forbidden = {{12, 20}};
  for (const auto &p : preferred.preferred)
    edited.at(std::get<0>(p), std::get<1>(p)) += std::get<2>(p);
  const orvanel::ConditionalTuning tunings[] = {tuningWith(3, 7.0, 0.5), tuningWith(3, 0.0, 0.5),
                                                tuningWith(2, 0.0, 0.5, 4)};
  for (const orvanel::ConditionalTuning &tuning : tunings) {
    std::vector<std::vector<double>> runs;
    for (Tables *t : {&preferred, &edited}) {
      Arena arena;
      orvanel::BadScore bad{};
      orvanel::ParentConditionals *c =
          orvanel::newParentConditionals(t->input(), 1.0, 1, tuning, arena.allocator(), &bad);
      ASSERT_EQ(bad.child, -1);
      std::vector<double> out;
      rtest::setSeed(5);
      orvanel::UniformStream uniforms(true);
      uniforms.open();
      Index work = 0;
      const int reached[] = {1, 9, 30, 20}, paths[] = {1, 2, 1, 3};
      for (int j : {5, 12}) {
        for (int d = 0; d < 3000; ++d) {
          const orvanel::ParentDraw draw =
              orvanel::drawParent(*c, j, reached, paths, d % 2 == 0 ? 4 : 0, uniforms, &work);
          out.push_back(draw.parent);
          out.push_back(draw.score);
        }
      }
      uniforms.close();
      runs.push_back(out);
    }
    EXPECT_EQ(runs[0], runs[1]);
  }
}

TEST(GibbsPreparation, ReportsTheFirstUnusableScoreByChild) {
  Tables t = randomTables(80, 1.0, 13);
  t.at(50, 3) = NAN;
  t.at(20, 70) = -INFINITY;
  t.at(20, 20) = NAN;  // the diagonal is never read as an option
  t.at(10, 11) = NAN;
  t.forbidden = {{10, 11}};  // forbidden: not read either
  Arena arena;
  orvanel::BadScore bad{};
  orvanel::newParentConditionals(t.input(), 0.0, 4, orvanel::defaultTuning(80),
                                 arena.allocator(), &bad);
  EXPECT_EQ(bad.child, 20);
  EXPECT_EQ(bad.parent, 70);
  EXPECT_EQ(bad.value, -INFINITY);
}

}  // namespace

namespace {

TEST(CounterUniforms, DrawsDependOnlyOnKeyAndCounter) {
  const std::uint32_t key[] = {1u, 2u, 3u, 4u};
  const std::uint32_t other[] = {1u, 2u, 3u, 5u};
  orvanel::CounterUniforms a, b, c;
  a.setKey(key);
  b.setKey(key);
  c.setKey(other);
  const auto draws = [](orvanel::CounterUniforms &u, std::int64_t t, int layer, int node) {
    u.start(t, layer, node);
    std::vector<double> out, peeked;
    for (int i = 0; i < 11; ++i) {
      double ahead = 0.0;
      EXPECT_TRUE(u.peek(3, &ahead));
      peeked.push_back(ahead);
      out.push_back(u.uniform(0.0, 1.0));
    }
    for (int i = 0; i + 3 < 11; ++i) EXPECT_EQ(peeked[i], out[i + 3]);
    return out;
  };
  // Drawn in another order, after other nodes: the same values.
  const std::vector<double> first = draws(a, 7, 2, 40);
  draws(b, 7, 2, 41);
  draws(b, 8, 2, 40);
  EXPECT_EQ(draws(b, 7, 2, 40), first);
  for (const auto &changed : {draws(b, 7, 1, 40), draws(b, 7, 2, 39), draws(b, 6, 2, 40),
                              draws(c, 7, 2, 40)})
    EXPECT_NE(changed, first);
  // A peek is the value the draw it looks at takes.
  a.start(3, 1, 5);
  double ahead[6];
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(a.peek(i, &ahead[i]));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a.uniform(0.0, 1.0), ahead[i]);
  // Strictly inside (0, 1), and uniform there.
  a.start(0, 1, 0);
  std::vector<int> bins(16, 0);
  constexpr int kDraws = 160000;
  for (int i = 0; i < kDraws; ++i) {
    const double u = a.uniform(0.0, 1.0);
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
    ++bins[static_cast<int>(u * 16)];
  }
  for (int n : bins) EXPECT_NEAR(n, kDraws / 16, 5 * std::sqrt(kDraws / 16.0));
  EXPECT_EQ(a.uniform(2.5, 2.5), 2.5);
}

class NoStop final : public orvanel::RunControl {
 public:
  void iterationDone(Index) override {}
  bool stopRequested() override { return false; }
};

// Two layers of random tables, each layer-1 node linked to three layer-2
// nodes (a few hubs among them, so that some nodes have many walks).
struct ChainFixture {
  Tables t1, t2;
  std::vector<Index> off1, off2;
  std::vector<int> ids1, ids2;
  std::vector<int> start1, start2;

  ChainFixture(int n1, int n2) : t1(randomTables(n1, 2.0, 31)), t2(randomTables(n2, 2.0, 32)) {
    std::vector<std::vector<int>> rows1(n1), rows2(n2);
    for (int j = 0; j < n1; ++j)
      for (int a : {j % n2, (7 * j + 3) % n2, j % 3}) {
        if (std::find(rows1[j].begin(), rows1[j].end(), a) != rows1[j].end()) continue;
        rows1[j].push_back(a);
        rows2[a].push_back(j);
      }
    pack(rows1, off1, ids1);
    pack(rows2, off2, ids2);
    for (int j = 0; j < n1; ++j) start1.push_back((j + 1) % n1 + 1);
    for (int j = 0; j < n2; ++j) start2.push_back((j + 1) % n2 + 1);
    t1.forbidden = {{5, 6}, {5, 7}, {100, 2}};
  }
  static void pack(const std::vector<std::vector<int>> &rows, std::vector<Index> &off,
                   std::vector<int> &ids) {
    off.assign(1, 0);
    for (const auto &r : rows) {
      ids.insert(ids.end(), r.begin(), r.end());
      off.push_back(static_cast<Index>(ids.size()));
    }
  }
};

// A sink that takes its adds from one thread at a time only: the sweep then
// ends the runs of moving nodes after drawing the layer.
class OneThreadSink final : public orvanel::TallySink {
 public:
  explicit OneThreadSink(orvanel::TallySink &to) : to_(to) {}
  void add(int layer, int child, int parent, Index count) override {
    to_.add(layer, child, parent, count);
  }

 private:
  orvanel::TallySink &to_;
};

// What a run leaves: the traces, both layers' states and the tallies.
std::vector<double> runChain(ChainFixture &f, int threads, int iterations,
                             bool oneThreadSink = false) {
  Arena arena;
  orvanel::LayerInput in1 = f.t1.input(), in2 = f.t2.input();
  in1.startParent = f.start1.data();
  in2.startParent = f.start2.data();
  orvanel::BadScore bad{};
  int badLayer = 0;
  orvanel::GibbsChain *chain = orvanel::newGibbsChain(
      in1, in2, {f.off1.data(), f.ids1.data()}, {f.off2.data(), f.ids2.data()}, 50.0, 1.0,
      threads, 5, 0, arena.allocator(), &bad, &badLayer);
  EXPECT_NE(chain, nullptr);
  if (chain == nullptr) return {};
  const std::uint32_t key[] = {3u, 1u, 4u, 1u};
  orvanel::setGibbsKey(*chain, key);
  std::vector<double> s1(iterations), s2(iterations);
  std::vector<int> m1(iterations), m2(iterations);
  orvanel::IterationRecord record;
  record.score1 = s1.data();
  record.score2 = s2.data();
  record.moves1 = m1.data();
  record.moves2 = m2.data();
  orvanel::HashedTallies tallies(f.t1.n, f.t2.n);
  OneThreadSink oneThread(tallies);
  orvanel::TallySink &sink = oneThreadSink ? static_cast<orvanel::TallySink &>(oneThread) : tallies;
  NoStop control;
  Index stoppedAt = 0;
  EXPECT_EQ(orvanel::runGibbs(*chain, iterations, sink, record, control, &stoppedAt),
            orvanel::RunStatus::completed);
  orvanel::flushGibbsTallies(*chain, sink);
  orvanel::endGibbsThreads(*chain);
  std::vector<double> out(s1.begin(), s1.end());
  out.insert(out.end(), s2.begin(), s2.end());
  out.insert(out.end(), m1.begin(), m1.end());
  out.insert(out.end(), m2.begin(), m2.end());
  for (int l = 1; l <= 2; ++l) {
    const orvanel::LayerView v = orvanel::gibbsLayerState(*chain, l);
    for (int j = 0; j < v.n; ++j) out.push_back(v.hasParent[j] == 1 ? v.parent[j] : 0);
    const std::size_t size = tallies.size(l);
    std::vector<int> child(size), parent(size);
    std::vector<double> count(size);
    tallies.sortedInto(l, child.data(), parent.data(), count.data());
    out.insert(out.end(), child.begin(), child.end());
    out.insert(out.end(), parent.begin(), parent.end());
    out.insert(out.end(), count.begin(), count.end());
  }
  return out;
}

TEST(GibbsChain, IsTheSameOnAnyNumberOfThreads) {
  ChainFixture f(700, 450);
  const std::vector<double> one = runChain(f, 1, 30);
  ASSERT_FALSE(one.empty());
  int moves = 0;
  for (int i = 0; i < 30; ++i) moves += static_cast<int>(one[60 + i]);
  EXPECT_GT(moves, 0);
  for (int threads : {2, 4, 7}) EXPECT_EQ(runChain(f, threads, 30), one) << threads << " threads";
  // Runs ended at the end of each sweep, not as the nodes are drawn: the
  // same tallies.
  EXPECT_EQ(runChain(f, 4, 30, true), one);
}

TEST(HashedTallies, AddUpRunsOfEveryPairAndListThemInOrder) {
  // 300 children (blocks of kTallyBlock, the last one part full) of layer 2.
  orvanel::HashedTallies tallies(5, 300);
  std::vector<std::vector<Index>> expected(300, std::vector<Index>(300, 0));
  std::mt19937 rng(4);
  for (int i = 0; i < 50000; ++i) {
    const int child = static_cast<int>(rng() % 300), parent = static_cast<int>(rng() % 300);
    const Index count = 1 + rng() % 9;
    tallies.add(2, child, parent, count);
    expected[child][parent] += count;
  }
  tallies.add(2, 299, 299, Index(1) << 40);
  expected[299][299] += Index(1) << 40;
  tallies.add(1, 4, 2, 3);
  EXPECT_EQ(tallies.size(1), 1u);
  const std::size_t size = tallies.size(2);
  std::vector<int> child(size), parent(size);
  std::vector<double> count(size);
  tallies.sortedInto(2, child.data(), parent.data(), count.data());
  std::size_t k = 0;
  for (int c = 0; c < 300; ++c)
    for (int p = 0; p < 300; ++p) {
      if (expected[c][p] == 0) continue;
      ASSERT_LT(k, size);
      EXPECT_EQ(child[k], c + 1);
      EXPECT_EQ(parent[k], p + 1);
      EXPECT_EQ(count[k], static_cast<double>(expected[c][p]));
      ++k;
    }
  EXPECT_EQ(k, size);
}

}  // namespace

// Layers whose sweeps have different numbers of parts, swept many times on
// more threads than parts: a thread that looks for parts of a sweep just
// finished, while the next one is being announced, must never claim one of
// the next. When it did, a part was drawn twice and the sweep waited forever
// for a count that had gone past zero, so the run goes on a watchdog that
// ends the test process instead of hanging the suite.
TEST(GibbsChain, ManyShortSweepsOnManyThreadsAllFinish) {
  ChainFixture f(200, 130);
  const std::vector<double> one = runChain(f, 1, 6000);
  ASSERT_FALSE(one.empty());
  std::promise<std::vector<double>> result;
  std::future<std::vector<double>> done = result.get_future();
  std::thread run([&] { result.set_value(runChain(f, 7, 6000)); });
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "a gibbs run on 7 threads did not finish within 120 s\n");
    std::_Exit(1);
  }
  run.join();
  EXPECT_EQ(done.get(), one);
}

// Stops a run at its first look for a stop request, then never again.
class StopOnce final : public orvanel::RunControl {
 public:
  void iterationDone(Index) override {}
  bool stopRequested() override {
    const bool first = !asked_;
    asked_ = true;
    return first;
  }

 private:
  bool asked_ = false;
};

// A chain's averaged conditionals after `iterations`, reached in one run or
// (with `stopOnce`) in a run stopped at its first look for a stop, most
// likely within a sweep whose nodes had added their terms, and a second run
// from there: per layer the iteration counts, the shares and the changes.
std::vector<double> averagedSums(ChainFixture &f, int iterations, bool stopOnce) {
  Arena arena;
  orvanel::LayerInput in1 = f.t1.input(), in2 = f.t2.input();
  in1.startParent = f.start1.data();
  in2.startParent = f.start2.data();
  orvanel::BadScore bad{};
  int badLayer = 0;
  orvanel::GibbsChain *chain = orvanel::newGibbsChain(
      in1, in2, {f.off1.data(), f.ids1.data()}, {f.off2.data(), f.ids2.data()}, 50.0, 1.0, 2,
      0, 0, arena.allocator(), &bad, &badLayer);
  EXPECT_NE(chain, nullptr);
  if (chain == nullptr) return {};
  const std::uint32_t key[] = {3u, 1u, 4u, 1u};
  orvanel::setGibbsKey(*chain, key);
  orvanel::ConditionalSums sums(f.t1.n, f.t2.n);
  orvanel::setGibbsSums(*chain, &sums);
  orvanel::HashedTallies tallies(f.t1.n, f.t2.n);
  Index stoppedAt = 0;
  int left = iterations;
  if (stopOnce) {
    StopOnce control;
    const orvanel::RunStatus status =
        orvanel::runGibbs(*chain, left, tallies, orvanel::IterationRecord{}, control, &stoppedAt);
    EXPECT_EQ(status, orvanel::RunStatus::stopped);
    EXPECT_LT(stoppedAt, iterations);
    left -= static_cast<int>(stoppedAt);
  }
  NoStop control;
  EXPECT_EQ(orvanel::runGibbs(*chain, left, tallies, orvanel::IterationRecord{}, control,
                              &stoppedAt),
            orvanel::RunStatus::completed);
  std::vector<double> out;
  for (int l = 1; l <= 2; ++l) {
    const int n = l == 1 ? f.t1.n : f.t2.n;
    out.insert(out.end(), sums.iterations(l), sums.iterations(l) + n);
    out.insert(out.end(), sums.share(l), sums.share(l) + n);
    int first = 0;
    for (const orvanel::ChangeSums &b : sums.changes(l)) {
      std::vector<int> child(b.size()), parent(b.size());
      std::vector<double> value(b.size());
      const std::size_t kept = b.sortedInto(first, child.data(), parent.data(), value.data());
      out.insert(out.end(), child.begin(), child.begin() + kept);
      out.insert(out.end(), parent.begin(), parent.begin() + kept);
      out.insert(out.end(), value.begin(), value.begin() + kept);
      first += orvanel::kTallyBlock;
    }
  }
  return out;
}

TEST(GibbsAveragedConditionals, SumsSortByKeyAsAStableSortDoes) {
  // Keys as a block's pairs make them (place << 28 | parent), each pair met
  // twice at times (a hashed and a dense sum), the second after the first.
  struct Case {
    const char *name;
    int size;
    std::uint32_t places, parents;
  };
  const Case cases[] = {
      {"few pairs", 40, 16, 1000},
      {"one place", 3000, 1, 20000},
      {"parents below 256", 3000, 16, 200},
      {"every byte varies", 5000, 16, 1u << 27},
      {"one key", 600, 1, 1},
  };
  std::mt19937 random(11);
  for (const Case &c : cases) {
    std::vector<std::pair<std::uint32_t, double>> items;
    for (int i = 0; i < c.size; ++i) {
      const std::uint32_t key = (static_cast<std::uint32_t>(random() % c.places) << 28) |
                                static_cast<std::uint32_t>(random() % c.parents);
      items.emplace_back(key, i);
      if (i % 7 == 0) items.emplace_back(key, -i);
    }
    std::vector<std::pair<std::uint32_t, double>> expected = items;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    orvanel::sortByKey(items);
    EXPECT_EQ(items, expected) << c.name;
  }
}

TEST(GibbsAveragedConditionals, AStoppedSweepDrawnAgainAddsOnce) {
  // The fixture's hubs give some nodes thousands of walks: the run looks
  // for a stop request (about every 2^24 units of work) within its first
  // few iterations, every one of them tallied.
  ChainFixture f(700, 450);
  constexpr int kIterations = 12;
  const std::vector<double> whole = averagedSums(f, kIterations, false);
  ASSERT_FALSE(whole.empty());
  // Every node counts every iteration once.
  for (int j = 0; j < 700; ++j) ASSERT_EQ(whole[j], kIterations) << j;
  EXPECT_EQ(averagedSums(f, kIterations, true), whole);
}
