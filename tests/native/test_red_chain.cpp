// The red sampler core driven through its own API (chain.h) on R's
// generator: its chains against a plain transcription of the sweep, against
// the .C entry Red, and across threads, pieces and ways of drawing; the rule
// for a node whose walks reach no other node, draw by draw; and forbidden or
// infinite-score parents, never held or tallied.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "arena.h"
#include "red_chain.h"
#include "r_harness.h"
#include "sampler.h"
#include "uniforms.h"

namespace {

using orvanel::Index;

constexpr int kNone = -1;

// ---- fixtures (0-based ids throughout) ----

struct LayerFixture {
  int n = 0;
  std::vector<double> noParent;
  std::vector<double> parent;               // (child j, parent k) at k * n + j
  std::vector<std::vector<int>> links;      // per node, linked nodes of the other layer
  std::vector<int> start;                   // each node's start parent, kNone for none
  std::vector<std::pair<int, int>> forbidden;  // (child, parent)

  double &at(int j, int k) { return parent[static_cast<std::size_t>(k) * n + j]; }
  // The score the sweep rule reads: a forbidden parent scores +Inf.
  double score(int j, int k) const {
    for (const auto &f : forbidden)
      if (f.first == j && f.second == k) return INFINITY;
    return parent[static_cast<std::size_t>(k) * n + j];
  }
};

LayerFixture flatLayer(int n, double parentScore, double noParentScore) {
  LayerFixture l;
  l.n = n;
  l.noParent.assign(n, noParentScore);
  l.parent.assign(static_cast<std::size_t>(n) * n, parentScore);
  l.links.assign(n, {});
  l.start.assign(n, kNone);
  return l;
}

struct Fixture {
  std::string name;
  LayerFixture layer1, layer2;
  double nObs = 30;
  Index burnIn = 0;
  Index firstIteration = 0;
  int iterations = 20;
};

// What random fixtures look like.
struct Shape {
  int maxLinks = 3;           // links per node: 0..maxLinks, drawn with replacement
  double noParentMean = 11;   // parent scores have mean 10: lower makes nodes drop parents
  double withoutParent = 0;   // share of nodes starting without a parent
  bool selfStarts = false;    // whether a node may start at itself
  double forbiddenShare = 0;  // share of pairs forbidden, each scored -100 in the table
  double nanShare = 0;        // share of NaN table entries
};

LayerFixture randomLayer(int n, int nOther, const Shape &s, std::mt19937 &rng) {
  std::normal_distribution<double> score(10.0, 3.0), noParent(s.noParentMean, 3.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> linkCount(0, s.maxLinks);
  LayerFixture l = flatLayer(n, 0.0, 0.0);
  for (double &v : l.noParent) v = noParent(rng);
  for (double &v : l.parent) v = unit(rng) < s.nanShare ? NAN : score(rng);
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k)
      if (k != j && unit(rng) < s.forbiddenShare) {
        l.forbidden.push_back({j, k});
        l.at(j, k) = -100.0;
      }
  for (auto &row : l.links) {
    const int count = nOther > 0 ? linkCount(rng) : 0;
    for (int c = 0; c < count; ++c) row.push_back(static_cast<int>(unit(rng) * nOther));
  }
  for (int j = 0; j < n; ++j) {
    if (unit(rng) < s.withoutParent) continue;
    std::vector<int> allowed;
    for (int k = 0; k < n; ++k)
      if ((k != j || s.selfStarts) && !(l.score(j, k) == INFINITY)) allowed.push_back(k);
    if (!allowed.empty())
      l.start[j] = allowed[static_cast<std::size_t>(unit(rng) * allowed.size())];
  }
  return l;
}

Fixture randomFixture(std::string name, int n1, int n2, const Shape &s, unsigned seed) {
  std::mt19937 rng(seed);
  Fixture f;
  f.name = std::move(name);
  f.layer1 = randomLayer(n1, n2, s, rng);
  f.layer2 = randomLayer(n2, n1, s, rng);
  return f;
}

// Every node linked to every node of the other layer, `times` over.
void linkAll(Fixture &f, int times) {
  const auto link = [times](LayerFixture &own, const LayerFixture &other) {
    for (auto &row : own.links) {
      row.clear();
      for (int t = 0; t < times; ++t)
        for (int k = 0; k < other.n; ++k) row.push_back(k);
    }
  };
  link(f.layer1, f.layer2);
  link(f.layer2, f.layer1);
}

// The fixtures the chains are compared on: few and many walks per node (in
// a gathered slot, gathered apart, by path counts), walks that lead nowhere,
// layers of one node, NaN and forbidden entries, chains that go on from an
// earlier run, and more nodes than the gathering ring holds.
std::vector<Fixture> chainFixtures() {
  std::vector<Fixture> out;
  Shape selfStarts;
  selfStarts.selfStarts = true;
  out.push_back(randomFixture("three and four nodes", 3, 4, selfStarts, 11));
  out.back().burnIn = 5;
  out.back().iterations = 40;

  Shape sparse;
  sparse.withoutParent = 0.5;
  sparse.noParentMean = 6;
  out.push_back(randomFixture("walks often lead nowhere", 6, 5, sparse, 12));
  out.back().iterations = 60;

  Shape holes;
  holes.forbiddenShare = 0.15;
  holes.nanShare = 0.05;
  holes.maxLinks = 4;
  out.push_back(randomFixture("forbidden pairs and NaN scores", 6, 7, holes, 13));
  out.back().iterations = 60;

  out.push_back(randomFixture("a layer of one node", 1, 4, selfStarts, 14));

  out.push_back(randomFixture("continued from iteration 7, burn-in 3", 5, 5, Shape{}, 15));
  out.back().firstIteration = 7;
  out.back().burnIn = 3;
  out.push_back(out.back());
  out.back().name = "continued from iteration 7, burn-in 10";
  out.back().burnIn = 10;

  Shape keepers;
  keepers.noParentMean = 30;
  out.push_back(randomFixture("walks beyond a slot", 12, 12, keepers, 16));
  linkAll(out.back(), 1);
  out.push_back(randomFixture("walks beyond the collected ends", 5, 5, keepers, 17));
  linkAll(out.back(), 3);

  Shape wide;
  wide.maxLinks = 4;
  out.push_back(randomFixture("more nodes than the ring", 700, 650, wide, 18));
  out.back().iterations = 6;
  out.back().burnIn = 2;
  std::mt19937 rng(19);
  for (LayerFixture *l : {&out.back().layer1, &out.back().layer2})
    for (std::size_t j = 0; j < l->links.size(); j += 50)
      for (int h = 0; h < 40; ++h) l->links[j].push_back(static_cast<int>(rng() % 600));
  return out;
}

bool redCanRun(const Fixture &f) {
  for (const LayerFixture *l : {&f.layer1, &f.layer2}) {
    if (!l->forbidden.empty()) return false;
    // Red takes every node with a parent, and refuses a node started at
    // itself (a layer of one node has no other choice).
    for (std::size_t j = 0; j < l->start.size(); ++j)
      if (l->start[j] == kNone || (l->n > 1 && l->start[j] == static_cast<int>(j))) return false;
  }
  return f.firstIteration == 0;
}

// ---- a chain's results ----

struct Outcome {
  std::vector<Index> tally1, tally2;  // (child j, parent k) at k * n + j
  std::vector<double> score1, score2, exp1, exp2;
  std::vector<int> committed1, committed2, moves1, moves2;
  std::vector<int> state1, state2;  // final parents, kNone for none
  std::vector<int> seed;            // .Random.seed after the run
};

Outcome emptyOutcome(const Fixture &f) {
  Outcome o;
  const std::size_t n1 = f.layer1.n, n2 = f.layer2.n, t = f.iterations;
  o.tally1.assign(n1 * n1, 0);
  o.tally2.assign(n2 * n2, 0);
  for (auto *v : {&o.score1, &o.score2, &o.exp1, &o.exp2}) v->assign(t, 0.0);
  for (auto *v : {&o.committed1, &o.committed2, &o.moves1, &o.moves2}) v->assign(t, -1);
  return o;
}

// Equal values, a NaN equal to a NaN.
::testing::AssertionResult sameValues(const std::vector<double> &got,
                                      const std::vector<double> &want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " values, not " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))))
      return ::testing::AssertionFailure()
             << "[" << i << "] is " << got[i] << ", not " << want[i];
  return ::testing::AssertionSuccess();
}

// Tallies, traces and the generator's final state; with `whole`, also what
// only the core reports: commits, moves and the final state.
void expectSameChain(const Outcome &got, const Outcome &want, const std::string &what,
                     bool whole = true) {
  EXPECT_EQ(got.tally1, want.tally1) << what;
  EXPECT_EQ(got.tally2, want.tally2) << what;
  EXPECT_TRUE(sameValues(got.score1, want.score1)) << what << ": score1";
  EXPECT_TRUE(sameValues(got.score2, want.score2)) << what << ": score2";
  EXPECT_TRUE(sameValues(got.exp1, want.exp1)) << what << ": exp1";
  EXPECT_TRUE(sameValues(got.exp2, want.exp2)) << what << ": exp2";
  EXPECT_EQ(got.seed, want.seed) << what << ": generator state";
  if (!whole) return;
  EXPECT_EQ(got.committed1, want.committed1) << what;
  EXPECT_EQ(got.committed2, want.committed2) << what;
  EXPECT_EQ(got.moves1, want.moves1) << what;
  EXPECT_EQ(got.moves2, want.moves2) << what;
  EXPECT_EQ(got.state1, want.state1) << what;
  EXPECT_EQ(got.state2, want.state2) << what;
}

// ---- the core ----

using orvanel::Arena;

// A layer packed as the core reads it; the chain points into these arrays
// and into the fixture's tables.
class PackedLayer {
 public:
  explicit PackedLayer(const LayerFixture &f) {
    offset_.push_back(0);
    for (const auto &row : f.links) {
      ids_.insert(ids_.end(), row.begin(), row.end());
      offset_.push_back(static_cast<Index>(ids_.size()));
    }
    for (int s : f.start) {
      startParent_.push_back(s == kNone ? 0 : s + 1);
      startHas_.push_back(s == kNone ? 0 : 1);
    }
    input_.n = f.n;
    input_.noParent = f.noParent.data();
    input_.parent = f.parent.data();
    input_.startParent = startParent_.data();
    input_.startHasParent = startHas_.data();
    if (!f.forbidden.empty()) {
      auto pairs = f.forbidden;
      std::sort(pairs.begin(), pairs.end());
      forbidOffset_.assign(f.n + 1, 0);
      for (const auto &p : pairs) {
        ++forbidOffset_[p.first + 1];
        forbidIds_.push_back(p.second);
      }
      std::partial_sum(forbidOffset_.begin(), forbidOffset_.end(), forbidOffset_.begin());
      input_.forbidden = {forbidOffset_.data(), forbidIds_.data()};
    }
  }
  const orvanel::LayerInput &input() const { return input_; }
  orvanel::LinkRows links() const { return {offset_.data(), ids_.data()}; }

 private:
  std::vector<Index> offset_;
  std::vector<int> ids_;
  std::vector<int> startParent_, startHas_;
  std::vector<Index> forbidOffset_;
  std::vector<int> forbidIds_;
  orvanel::LayerInput input_;
};

class DenseSink final : public orvanel::TallySink {
 public:
  using Hook = std::function<void(int layer, int child, int parent, Index count)>;
  DenseSink(Outcome &out, int n1, int n2, Hook hook)
      : counts_{&out.tally1, &out.tally2}, n_{n1, n2}, hook_(std::move(hook)) {}
  void add(int layer, int child, int parent, Index count) override {
    EXPECT_GT(count, 0) << "layer " << layer << ", child " << child << ", parent " << parent;
    if (hook_) hook_(layer, child, parent, count);
    (*counts_[layer - 1])[static_cast<std::size_t>(parent) * n_[layer - 1] + child] += count;
  }

 private:
  std::vector<Index> *counts_[2];
  int n_[2];
  Hook hook_;
};

class WatchingControl final : public orvanel::RunControl {
 public:
  explicit WatchingControl(std::function<void(Index)> watch) : watch_(std::move(watch)) {}
  void iterationDone(Index iteration) override {
    if (watch_) watch_(iteration);
  }
  bool stopRequested() override { return false; }

 private:
  std::function<void(Index)> watch_;
};

// How a chain is run: the R interface runs it in pieces, one stream per
// piece, and may look at its tallies between them.
struct Way {
  std::string name = "one run on one thread";
  int threads = 1;
  int pieces = 1;  // at most the fixture's iterations
  bool drawAhead = true;
  bool flushEachPiece = false;
};

struct Hooks {
  // After every iteration: the chain and the iteration's global index.
  std::function<void(const orvanel::RedChain &, Index)> watch;
  DenseSink::Hook tally;
};

std::vector<int> parentsOf(const orvanel::LayerView &v) {
  std::vector<int> out(v.n);
  for (int j = 0; j < v.n; ++j) out[j] = v.hasParent[j] == 1 ? v.parent[j] - 1 : kNone;
  return out;
}

Outcome runCore(const Fixture &f, int seed, const Way &way = {}, const Hooks &hooks = {}) {
  Outcome out = emptyOutcome(f);
  Arena arena;
  const PackedLayer p1(f.layer1), p2(f.layer2);
  orvanel::RedChain *chain =
      orvanel::newRedChain(p1.input(), p2.input(), p1.links(), p2.links(), f.nObs, f.burnIn,
                        f.firstIteration, arena.allocator());
  orvanel::setThreads(*chain, way.threads);
  DenseSink sink(out, f.layer1.n, f.layer2.n, hooks.tally);
  WatchingControl control([&](Index i) {
    if (hooks.watch) hooks.watch(*chain, i);
  });
  rtest::setSeed(seed);
  int done = 0;
  for (int p = 0; p < way.pieces; ++p) {
    const int count = f.iterations * (p + 1) / way.pieces - done;
    orvanel::IterationRecord record;
    record.score1 = out.score1.data() + done;
    record.score2 = out.score2.data() + done;
    record.exp1 = out.exp1.data() + done;
    record.exp2 = out.exp2.data() + done;
    record.committed1 = out.committed1.data() + done;
    record.committed2 = out.committed2.data() + done;
    record.moves1 = out.moves1.data() + done;
    record.moves2 = out.moves2.data() + done;
    orvanel::UniformStream uniforms(way.drawAhead);
    uniforms.open();
    Index stoppedAt = -1;
    const orvanel::RunStatus status =
        orvanel::runRedChain(*chain, count, uniforms, sink, record, control, &stoppedAt);
    uniforms.close();
    EXPECT_EQ(status, orvanel::RunStatus::completed) << f.name << ", " << way.name;
    if (way.flushEachPiece) orvanel::flushTallies(*chain, sink);
    done += count;
  }
  orvanel::endRedThreads(*chain);
  EXPECT_EQ(orvanel::currentIteration(*chain), f.firstIteration + f.iterations);
  orvanel::flushTallies(*chain, sink);
  out.state1 = parentsOf(orvanel::layerState(*chain, 1));
  out.state2 = parentsOf(orvanel::layerState(*chain, 2));
  out.seed = rtest::randomSeed();
  return out;
}

// ---- the sweep rule, written out plainly ----

// Per-id path counts and a roulette over them, one call of R's runif per
// draw, the tallies counted iteration by iteration.
Outcome referenceChain(const Fixture &f, int seed) {
  Outcome out = emptyOutcome(f);
  std::vector<int> state1 = f.layer1.start, state2 = f.layer2.start;
  const double logN = std::log(f.nObs);
  double expCur = 0.0, expProp = 0.0;
  const auto term = [&](double s, int has) { return std::exp((s - logN * (has + 1)) / f.nObs); };
  const auto refusal = [](double d) { return d >= 30.0 ? 1.0 : std::exp(d) / (std::exp(d) + 1.0); };
  struct Swept {
    double score, exp;
    int committed, moves;
  };
  const auto sweep = [&](const LayerFixture &own, std::vector<int> &state,
                         const LayerFixture &partner, const std::vector<int> &partnerState) {
    const int n = own.n;
    std::vector<int> proposal(n);
    double sumCur = 0.0, sumProp = 0.0;
    for (int j = 0; j < n; ++j) {
      // Walks: j, a linked partner node, its parent, back to a node b.
      std::vector<Index> weight(n, 0);
      Index total = 0;
      for (int a : own.links[j]) {
        if (partnerState[a] == kNone) continue;
        for (int b : partner.links[partnerState[a]]) {
          ++weight[b];
          ++total;
        }
      }
      total -= weight[j];
      weight[j] = 0;
      double u = Rf_runif(0.0, static_cast<double>(total));
      int drawn = kNone;
      for (int k = 0; k < n; ++k) {
        if (u < weight[k]) {
          drawn = k;
          break;
        }
        u -= weight[k];
      }
      if (total == 0 && n >= 2) {
        double c = std::floor(Rf_runif(0.0, n - 1.0));
        if (c >= n - 1) c = n - 2;
        drawn = c < j ? static_cast<int>(c) : static_cast<int>(c) + 1;
      }
      const int had = state[j];
      const double cur = had != kNone ? own.score(j, had) : own.noParent[j];
      double s = own.noParent[j];
      double d = s - cur;
      int pick = kNone;
      if (drawn != kNone && own.score(j, drawn) - cur < d) {
        s = own.score(j, drawn);
        d = s - cur;
        pick = drawn;
      }
      if (d > 0.0 && Rf_runif(0.0, 1.0) < refusal(d)) {
        pick = had;
        s = cur;
      }
      proposal[j] = pick;
      sumProp += s;
      sumCur += cur;
      expCur += term(cur, had != kNone);
      expProp += term(s, pick != kNone);
    }
    const double d = sumProp - sumCur;
    if (d > 0.0 && Rf_runif(0.0, 1.0) < refusal(d)) return Swept{sumCur, expCur, 0, 0};
    int moves = 0;
    for (int j = 0; j < n; ++j) moves += proposal[j] != state[j];
    state = proposal;
    return Swept{sumProp, expProp, 1, moves};
  };

  rtest::setSeed(seed);
  GetRNGstate();
  for (int i = 0; i < f.iterations; ++i) {
    expCur = expProp = 0.0;
    const Swept r2 = sweep(f.layer2, state2, f.layer1, state1);
    const Swept r1 = sweep(f.layer1, state1, f.layer2, state2);
    out.score2[i] = r2.score;
    out.exp2[i] = r2.exp;
    out.committed2[i] = r2.committed;
    out.moves2[i] = r2.moves;
    out.score1[i] = r1.score;
    out.exp1[i] = r1.exp;
    out.committed1[i] = r1.committed;
    out.moves1[i] = r1.moves;
    if (f.firstIteration + i < f.burnIn) continue;
    for (int j = 0; j < f.layer1.n; ++j)
      if (state1[j] != kNone) ++out.tally1[static_cast<std::size_t>(state1[j]) * f.layer1.n + j];
    for (int j = 0; j < f.layer2.n; ++j)
      if (state2[j] != kNone) ++out.tally2[static_cast<std::size_t>(state2[j]) * f.layer2.n + j];
  }
  PutRNGstate();
  out.state1 = state1;
  out.state2 = state2;
  out.seed = rtest::randomSeed();
  return out;
}

// ---- the .C entry ----

// A layer's links as Red's caller holds them: a list matrix, column-major,
// 1-based ids in the first columns and the count in the last.
std::vector<int> listMatrix(const LayerFixture &l, int *rows, int *cols) {
  std::size_t width = 0;
  for (const auto &row : l.links) width = std::max(width, row.size());
  *rows = l.n;
  *cols = static_cast<int>(width) + 1;
  std::vector<int> m(static_cast<std::size_t>(*rows) * *cols, 0);
  for (int r = 0; r < l.n; ++r) {
    for (std::size_t c = 0; c < l.links[r].size(); ++c) m[c * l.n + r] = l.links[r][c] + 1;
    m[width * l.n + r] = static_cast<int>(l.links[r].size());
  }
  return m;
}

struct RedCall {
  int *parents1, *n1, *parents2, *n2;
  int *links1, *rows1, *cols1, *links2, *rows2, *cols2;
  double *spareDoubles;
  int *spareRows, *spareCols, *spareInts, *spareLen, *obs, *nObs, *nIter, *burnIn;
  int *freq2, *freq1;
  double *score2, *score1, *exp2, *exp1, *noParent2, *parent2, *noParent1, *parent1;
};

// Under R_ToplevelExec, so that an R error in Red would unwind only this
// frame, which owns nothing.
void callRed(void *data) {
  RedCall &c = *static_cast<RedCall *>(data);
  Red(c.parents1, c.n1, c.parents2, c.n2, c.links1, c.rows1, c.cols1, c.links2, c.rows2,
      c.cols2, c.spareDoubles, c.spareRows, c.spareCols, c.spareDoubles, c.spareRows,
      c.spareCols, c.spareInts, c.spareLen, c.obs, c.nObs, c.nIter, c.burnIn, c.freq2, c.freq1,
      c.score2, c.score1, c.exp2, c.exp1, c.noParent2, c.parent2, c.noParent1, c.parent1);
}

// Red on the fixture exactly as .C calls it: every argument a pointer into
// the caller's vector.
Outcome runRed(const Fixture &f, int seed) {
  LayerFixture l1 = f.layer1, l2 = f.layer2;  // Red takes its tables as non-const
  std::vector<int> parents1(l1.start), parents2(l2.start);
  for (int &p : parents1) ++p;
  for (int &p : parents2) ++p;
  int n1 = l1.n, n2 = l2.n;
  int rows1, cols1, rows2, cols2;
  std::vector<int> links1 = listMatrix(l1, &rows1, &cols1);
  std::vector<int> links2 = listMatrix(l2, &rows2, &cols2);
  double spareDoubles[4] = {0, 0, 0, 0};
  int spareRows = 2, spareCols = 2, spareInts[4] = {1, 2, 3, 4}, spareLen = 4;
  int nObs = static_cast<int>(f.nObs), nIter = f.iterations, burnIn = static_cast<int>(f.burnIn);
  std::vector<int> obs(nObs);
  std::iota(obs.begin(), obs.end(), 1);
  // Red clears its tallies before counting.
  std::vector<int> freq1(static_cast<std::size_t>(n1) * n1, -7);
  std::vector<int> freq2(static_cast<std::size_t>(n2) * n2, -7);
  Outcome out = emptyOutcome(f);
  RedCall call{parents1.data(), &n1, parents2.data(), &n2, links1.data(), &rows1, &cols1,
               links2.data(), &rows2, &cols2, spareDoubles, &spareRows, &spareCols, spareInts,
               &spareLen, obs.data(), &nObs, &nIter, &burnIn, freq2.data(), freq1.data(),
               out.score2.data(), out.score1.data(), out.exp2.data(), out.exp1.data(),
               l2.noParent.data(), l2.parent.data(), l1.noParent.data(), l1.parent.data()};
  rtest::ScratchScope scratch;
  rtest::eval("sink(nullfile())");  // its progress lines
  rtest::setSeed(seed);
  EXPECT_TRUE(R_ToplevelExec(callRed, &call)) << f.name << ": Red raised an error";
  out.seed = rtest::randomSeed();
  rtest::eval("sink()");
  out.tally1.assign(freq1.begin(), freq1.end());
  out.tally2.assign(freq2.begin(), freq2.end());
  return out;
}

// ---- the tests ----

TEST(RedChain, FollowsThePlainSweepRule) {
  for (const Fixture &f : chainFixtures())
    for (int seed : {1, 2}) {
      const Outcome got = runCore(f, seed);
      expectSameChain(got, referenceChain(f, seed), f.name + ", seed " + std::to_string(seed));
      // The comparison means something only if the chain moves.
      int moves = 0;
      for (const auto *v : {&got.moves1, &got.moves2})
        moves += std::accumulate(v->begin(), v->end(), 0);
      EXPECT_GT(moves, 0) << f.name;
    }
}

TEST(RedChain, RedEntryRunsTheSameChain) {
  int compared = 0;
  std::vector<Fixture> fixtures = chainFixtures();
  // Red refuses starts at the node itself, so the small fixture comes again
  // without them.
  fixtures.push_back(randomFixture("three and four nodes, no self starts", 3, 4, Shape{}, 11));
  fixtures.back().iterations = 40;
  for (const Fixture &f : fixtures) {
    if (!redCanRun(f)) continue;
    ++compared;
    Way way;
    way.name = "three pieces on two threads";
    way.threads = 2;
    way.pieces = 3;
    expectSameChain(runRed(f, 3), runCore(f, 3, way), f.name, false);
  }
  EXPECT_GE(compared, 4);
}

TEST(RedChain, SameChainOnOneAndTwoThreads) {
  std::vector<Way> ways(4);
  ways[0].name = "two threads";
  ways[0].threads = 2;
  ways[1].name = "two threads, a run per iteration";
  ways[1].threads = 2;
  ways[1].pieces = -1;  // set per fixture
  ways[2].name = "two threads, drawn one at a time";
  ways[2].threads = 2;
  ways[2].drawAhead = false;
  ways[3].name = "one thread, three pieces, tallies flushed between them";
  ways[3].pieces = 3;
  ways[3].flushEachPiece = true;
  for (const Fixture &f : chainFixtures()) {
    const Outcome one = runCore(f, 4);
    for (Way way : ways) {
      if (way.pieces < 0) way.pieces = f.iterations;
      expectSameChain(runCore(f, 4, way), one, f.name + ", " + way.name);
    }
  }
}

// The candidate of node j of n whose walks reach no other node: one of the
// other nodes (its 0-based index), from one uniform.
int otherNodeIndex(int j, int n, double u) {
  int c = static_cast<int>(std::floor((n - 1) * u));
  if (c >= n - 1) c = n - 2;
  return c < j ? c : c + 1;
}

TEST(RedChain, FirstSweepByHand) {
  // Layer 1 as it starts: node 0 without a parent, 1 -> 0, 2 -> 1. Layer 2
  // sweeps first, so its walks read that state and it draws first.
  Fixture f;
  f.name = "by hand";
  f.iterations = 1;
  f.layer1 = flatLayer(3, 0.0, 5.0);
  f.layer1.start = {kNone, 0, 1};
  f.layer1.links = {{2}, {0, 0}, {4}};
  f.layer2 = flatLayer(5, 0.0, 100.0);
  f.layer2.start = {1, 2, 3, 4, 3};
  f.layer2.links = {
      {},      // node 0: no links, no walks
      {0},     // node 1: through layer-1 node 0, which has no parent
      {1},     // node 2: 1 -> 0 -> links1[0] = {2}, back to itself only
      {1, 2},  // node 3: {2} through node 1, {0, 0} through node 2: ends 0, 0, 2
      {2},     // node 4: ends 0, 0
  };
  // Every parent scores 0 and no parent 100, so a node takes its candidate
  // without a test; but node 4's only candidate, 0, scores 1: worse than its
  // current parent by 1, it faces the local test, and if it moves, its layer
  // faces the layer test.
  f.layer2.at(4, 0) = 1.0;
  const double refusalOfOne = std::exp(1.0) / (std::exp(1.0) + 1.0);

  bool seen[2][2] = {{false, false}, {false, false}};  // [node 4 moved][layer committed]
  for (int seed = 1; seed <= 60; ++seed) {
    const std::vector<double> u = rtest::uniformsAfterSeed(seed, 8);
    int next = 0;
    std::vector<int> expected(5);
    expected[0] = otherNodeIndex(0, 5, u[next++]);
    expected[1] = otherNodeIndex(1, 5, u[next++]);
    expected[2] = otherNodeIndex(2, 5, u[next++]);
    const int ends3[] = {0, 0, 2};
    expected[3] = ends3[static_cast<int>(3 * u[next++])];
    ++next;  // node 4 draws among ends 0, 0: always 0
    const bool moved4 = !(u[next++] < refusalOfOne);
    expected[4] = moved4 ? 0 : f.layer2.start[4];
    const bool committed = !(moved4 && u[next++] < refusalOfOne);
    if (!committed) expected = f.layer2.start;
    seen[moved4][committed] = true;

    const Outcome got = runCore(f, seed);
    const std::string what = "seed " + std::to_string(seed);
    EXPECT_EQ(got.state2, expected) << what;
    EXPECT_EQ(got.committed2[0], committed ? 1 : 0) << what;
    int moves = 0;
    for (int j = 0; j < 5; ++j) moves += expected[j] != f.layer2.start[j];
    EXPECT_EQ(got.moves2[0], moves) << what;
    EXPECT_EQ(got.score2[0], committed && moved4 ? 1.0 : 0.0) << what;
    for (int j = 0; j < 5; ++j) EXPECT_NE(got.state2[j], j) << what << ", node " << j;
  }
  EXPECT_TRUE(seen[0][1] && seen[1][0] && seen[1][1]) << "some branch never taken";
}

TEST(RedChain, NodeWhoseWalksReachNoOtherNodeDrawsUniformlyAmongTheOthers) {
  // No links at all: every walk count is zero. Every parent scores the same,
  // so each node takes its candidate and holds it for the iteration.
  Fixture f;
  f.name = "no links";
  f.layer1 = flatLayer(3, 0.0, 100.0);
  f.layer1.start = {1, 2, 0};
  f.layer2 = flatLayer(4, 0.0, 100.0);
  f.layer2.start = {kNone, kNone, kNone, kNone};
  f.iterations = 3000;
  const int perIteration = f.layer2.n + f.layer1.n;
  const int seed = 7;
  const std::vector<double> u = rtest::uniformsAfterSeed(seed, perIteration * f.iterations);
  // Where R's generator stands after that many uniforms.
  rtest::setSeed(seed);
  rtest::eval("invisible(runif(" + std::to_string(perIteration * f.iterations) + "))");
  const std::vector<int> seedAfterAll = rtest::randomSeed();

  // One uniform per node, layer 2 first: a draw on (0, 0) takes none.
  int mismatches = 0;
  Hooks hooks;
  hooks.watch = [&](const orvanel::RedChain &chain, Index i) {
    const double *draws = u.data() + i * perIteration;
    for (int l : {2, 1}) {
      const std::vector<int> got = parentsOf(orvanel::layerState(chain, l));
      for (int j = 0; j < static_cast<int>(got.size()); ++j)
        if (got[j] != otherNodeIndex(j, static_cast<int>(got.size()), *draws++) && mismatches++ < 5)
          ADD_FAILURE() << "iteration " << i << ", layer " << l << ", node " << j;
    }
  };
  const Outcome got = runCore(f, seed, Way{}, hooks);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(got.seed, seedAfterAll);

  // Each other node equally often, never the node itself.
  for (const auto &[tally, n] : {std::make_pair(&got.tally1, 3), std::make_pair(&got.tally2, 4)})
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) {
        const Index count = (*tally)[static_cast<std::size_t>(k) * n + j];
        if (k == j) {
          EXPECT_EQ(count, 0) << "node " << j << " of " << n;
        } else {
          const double expected = f.iterations / (n - 1.0);
          EXPECT_NEAR(count, expected, 5 * std::sqrt(expected))
              << j << " -> " << k << " of " << n;
        }
      }
}

TEST(RedChain, ForbiddenAndInfiniteParentsAreNeverHeldOrTallied) {
  // Well-linked layers whose parents are all better than none; each node's
  // best parent by far is forbidden: listed in layer 1, scored Inf in layer 2.
  Shape linked;
  linked.maxLinks = 4;
  linked.noParentMean = 20;
  Fixture base = randomFixture("forbidden best parents", 6, 5, linked, 21);
  base.iterations = 400;
  const std::vector<int> banned1 = {1, 2, 0, 4, 5, 3}, banned2 = {4, 0, 1, 2, 3};
  for (int j = 0; j < 6; ++j) base.layer1.at(j, banned1[j]) = -100.0;
  for (int j = 0; j < 5; ++j) base.layer2.at(j, banned2[j]) = -100.0;
  for (int j = 0; j < 6; ++j) base.layer1.at(j, j) = -1000.0;  // never a candidate either
  for (LayerFixture *l : {&base.layer1, &base.layer2})
    for (int j = 0; j < l->n; ++j) l->start[j] = (j + 2) % l->n;

  Fixture listed = base;
  for (int j = 0; j < 6; ++j) listed.layer1.forbidden.push_back({j, banned1[j]});
  for (int j = 0; j < 5; ++j) listed.layer2.at(j, banned2[j]) = INFINITY;
  // The same chain with layer 1's pairs scored Inf instead of listed.
  Fixture infinite = listed;
  infinite.layer1.forbidden.clear();
  for (int j = 0; j < 6; ++j) infinite.layer1.at(j, banned1[j]) = INFINITY;

  const auto bannedFor = [&](int layer, int j) { return layer == 1 ? banned1[j] : banned2[j]; };
  for (int seed : {1, 2, 3}) {
    const std::string what = "seed " + std::to_string(seed);
    int held = 0, tallied = 0;
    Hooks hooks;
    hooks.watch = [&](const orvanel::RedChain &chain, Index) {
      for (int l : {1, 2}) {
        const std::vector<int> state = parentsOf(orvanel::layerState(chain, l));
        for (int j = 0; j < static_cast<int>(state.size()); ++j)
          held += state[j] == bannedFor(l, j) || state[j] == j;
      }
    };
    hooks.tally = [&](int layer, int child, int parent, Index) {
      tallied += parent == bannedFor(layer, child) || parent == child;
    };
    const Outcome got = runCore(listed, seed, Way{}, hooks);
    EXPECT_EQ(held, 0) << what;
    EXPECT_EQ(tallied, 0) << what;
    Index total = 0;
    for (Index c : got.tally1) total += c;
    EXPECT_GT(total, 0) << what;

    // A listed pair and an infinite score are one and the same.
    expectSameChain(runCore(infinite, seed), got, what + ": Inf instead of listed pairs");

    // Left free, the same parents are held most of the time.
    const Outcome free = runCore(base, seed);
    Index best = 0;
    for (int j = 0; j < 6; ++j) best += free.tally1[static_cast<std::size_t>(banned1[j]) * 6 + j];
    for (int j = 0; j < 5; ++j) best += free.tally2[static_cast<std::size_t>(banned2[j]) * 5 + j];
    EXPECT_GT(best, 11 * base.iterations / 2) << what;
  }

  // A start at a forbidden parent is left in the layer's first sweep, untallied.
  Fixture started = listed;
  started.iterations = 1;
  started.layer1.start = banned1;
  started.layer2.start = banned2;
  const Outcome got = runCore(started, 1);
  for (int j = 0; j < 6; ++j) {
    EXPECT_NE(got.state1[j], banned1[j]);
    EXPECT_EQ(got.tally1[static_cast<std::size_t>(banned1[j]) * 6 + j], 0);
  }
  for (int j = 0; j < 5; ++j) {
    EXPECT_NE(got.state2[j], banned2[j]);
    EXPECT_EQ(got.tally2[static_cast<std::size_t>(banned2[j]) * 5 + j], 0);
  }
}

}  // namespace
