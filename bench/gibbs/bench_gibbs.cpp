// Time per iteration of the gibbs sampler against the red sampler, on the
// same layers from the same start, for 2,000 and 10,000 nodes per layer with
// five links per layer-1 node (links2 the transpose of links1, as the gibbs
// model needs). Both run through the sampler core with R embedded for its
// generator, with a tally sink that only adds up counts.
//
// Two kinds of score tables:
//  - random: every score drawn from N(10, 3), as in bench_red; each node's
//    score distribution is then spread thinly over the whole layer, the hard
//    case for the gibbs sampler's truncated lists;
//  - bic: scores of the BIC form of a one-parent regression on 200
//    observations: a spurious parent adds log(200) + 200 log(1 - r^2) with
//    r^2 of a null correlation, 80% of the nodes have a true parent worth
//    about 180 score points, and layer 2 mirrors layer 1 through each node's
//    first link, so that the walks lead to true parents.
//
// Both samplers run on 1 and on 2 threads (the second gathers or weighs the
// walks ahead of the draws). Each is timed soon after the start and again
// after a longer run (2,000 iterations more at 2,000 nodes, 1,000 at 10,000):
// the red chain drifts into denser states, with more walks per node, and its
// iterations grow dearer as it goes, while the gibbs chain's cost settles
// within a few iterations. Set ORVANEL_BENCH_GIBBS_SIZES (e.g. "2000"),
// ORVANEL_BENCH_GIBBS_SCORES ("random" or "bic") or ORVANEL_BENCH_GIBBS_THREADS
// ("1" or "2") to run fewer cases, and ORVANEL_BENCH_GIBBS_SETTLE to set the
// longer run's length (0: not run).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <R.h>
#include <Rembedded.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "chain.h"
#include "gibbs.h"
#include "uniforms.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvanel::Index;

constexpr int kLinksPerNode = 5;
constexpr double kObs = 200.0;

// A score table as bic_scores() leaves it: huge pages asked for before the
// first write (ORVANEL_BENCH_SMALL_PAGES=1 keeps the kernel's default pages).
class Table {
 public:
  void resize(std::size_t count) {
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    const std::size_t bytes = (count * sizeof(double) + kHuge - 1) / kHuge * kHuge;
    void *p = nullptr;
    if (posix_memalign(&p, kHuge, bytes) != 0) std::abort();
    if (std::getenv("ORVANEL_BENCH_SMALL_PAGES") == nullptr) madvise(p, bytes, MADV_HUGEPAGE);
    data_.reset(static_cast<double *>(p));
    size_ = count;
  }
  double &operator[](std::size_t i) { return data_.get()[i]; }
  const double *data() const { return data_.get(); }
  double *begin() { return data_.get(); }
  double *end() { return data_.get() + size_; }

 private:
  struct Free {
    void operator()(double *p) const { std::free(p); }
  };
  std::unique_ptr<double, Free> data_;
  std::size_t size_ = 0;
};

struct Layer {
  std::vector<double> noParent;
  Table parent;
  std::vector<int> start;
};

struct Instance {
  int n;
  Layer layer1, layer2;
  std::vector<Index> offset1, offset2;
  std::vector<int> ids1, ids2;
};

// links1: each layer-1 node i to kLinksPerNode distinct layer-2 nodes, the
// first one layer-2 node i (its counterpart in the bic tables); links2 its
// transpose.
void makeLinks(Instance &in, std::mt19937 &rng) {
  const int n = in.n;
  std::uniform_int_distribution<int> node(0, n - 1);
  std::vector<std::vector<int>> rows1(n), rows2(n);
  for (int i = 0; i < n; ++i) {
    rows1[i].push_back(i);
    while (static_cast<int>(rows1[i].size()) < kLinksPerNode) {
      const int a = node(rng);
      if (std::find(rows1[i].begin(), rows1[i].end(), a) == rows1[i].end()) rows1[i].push_back(a);
    }
    for (int a : rows1[i]) rows2[a].push_back(i);
  }
  auto pack = [](const std::vector<std::vector<int>> &rows, std::vector<Index> &offset,
                 std::vector<int> &ids) {
    offset.assign(1, 0);
    for (const auto &r : rows) {
      ids.insert(ids.end(), r.begin(), r.end());
      offset.push_back(static_cast<Index>(ids.size()));
    }
  };
  pack(rows1, in.offset1, in.ids1);
  pack(rows2, in.offset2, in.ids2);
}

void randomScores(Layer &l, int n, std::mt19937 &rng) {
  std::normal_distribution<double> score(10.0, 3.0);
  std::uniform_int_distribution<int> other(0, n - 2);
  l.noParent.resize(n);
  l.start.resize(n);
  for (int j = 0; j < n; ++j) {
    l.noParent[j] = score(rng) + 2.0;
    const int c = other(rng);
    l.start[j] = (c < j ? c : c + 1) + 1;
  }
  l.parent.resize(static_cast<std::size_t>(n) * n);
  for (auto &s : l.parent) s = score(rng);
}

// truth[j]: node j's true parent (0-based), -1 for none.
void bicScores(Layer &l, int n, const std::vector<int> &truth, std::mt19937 &rng) {
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> var(0.5, 2.0);
  std::uniform_int_distribution<int> other(0, n - 2);
  const double logN = std::log(kObs);
  l.noParent.resize(n);
  l.start.resize(n);
  for (int j = 0; j < n; ++j) {
    l.noParent[j] = kObs * std::log(var(rng)) + logN;
    const int c = other(rng);
    l.start[j] = (c < j ? c : c + 1) + 1;
  }
  l.parent.resize(static_cast<std::size_t>(n) * n);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j) {
      const double e = z(rng);
      const double r2 = std::min(e * e / kObs, 0.99);
      l.parent[static_cast<std::size_t>(k) * n + j] =
          l.noParent[j] + logN + kObs * std::log(1.0 - r2);
    }
  for (int j = 0; j < n; ++j)
    if (truth[j] >= 0)
      l.parent[static_cast<std::size_t>(truth[j]) * n + j] =
          l.noParent[j] + logN + kObs * std::log(1.0 - 0.6);
}

Instance makeInstance(int n, bool bic, unsigned seed) {
  std::mt19937 rng(seed);
  Instance in;
  in.n = n;
  makeLinks(in, rng);
  if (!bic) {
    randomScores(in.layer1, n, rng);
    randomScores(in.layer2, n, rng);
    return in;
  }
  // Layer 2 node i mirrors layer-1 node i (its first link): the same parents.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> other(0, n - 2);
  std::vector<int> truth(n);
  for (int j = 0; j < n; ++j) {
    const int c = other(rng);
    truth[j] = unit(rng) < 0.8 ? (c < j ? c : c + 1) : -1;
  }
  bicScores(in.layer1, n, truth, rng);
  bicScores(in.layer2, n, truth, rng);
  return in;
}

orvanel::LayerInput layerInput(const Layer &l, int n) {
  orvanel::LayerInput in;
  in.n = n;
  in.noParent = l.noParent.data();
  in.parent = l.parent.data();
  in.startParent = l.start.data();
  return in;
}

class Heap {
 public:
  static void *allocate(void *self, std::size_t bytes) {
    auto &blocks = static_cast<Heap *>(self)->blocks_;
    blocks.emplace_back(new unsigned char[bytes]);
    return blocks.back().get();
  }
  orvanel::Allocator allocator() { return {allocate, this}; }

 private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

class SumSink final : public orvanel::TallySink {
 public:
  void add(int, int, int, Index count) override { total += count; }
  Index total = 0;
};

class NoStop final : public orvanel::RunControl {
 public:
  void iterationDone(Index) override {}
  bool stopRequested() override { return false; }
};

void setSeed(int seed) {
  SEXP call = PROTECT(Rf_lang2(Rf_install("set.seed"), Rf_ScalarInteger(seed)));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

// Three timed stretches of `iters` from where the chain and `uniforms` are;
// the best stretch in ms per iteration. The per-iteration records of the last
// stretch go to `moves` (layer-1 and layer-2 moves summed).
template <typename Run>
double timeStretches(int iters, orvanel::UniformStream &uniforms, Run run,
                     double *movesPerIteration) {
  std::vector<double> score1(iters), score2(iters), exp1(iters), exp2(iters);
  std::vector<int> moves1(iters), moves2(iters);
  orvanel::IterationRecord record;
  record.score1 = score1.data();
  record.score2 = score2.data();
  record.exp1 = exp1.data();
  record.exp2 = exp2.data();
  record.moves1 = moves1.data();
  record.moves2 = moves2.data();
  double best = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto start = Clock::now();
    run(iters, uniforms, record);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (rep == 0 || seconds < best) best = seconds;
  }
  double moves = 0;
  for (int i = 0; i < iters; ++i) moves += moves1[i] + moves2[i];
  *movesPerIteration = moves / iters;
  return 1e3 * best / iters;
}

// A chain's cost per iteration soon after its start and, when `settle` > 0,
// once it has run `settle` iterations more: a chain that drifts into denser
// states costs more per iteration as it goes.
struct Timing {
  double early = 0.0, late = 0.0;
};

// Runs `warm` iterations and times three stretches of `iters` (the best in ms
// per iteration); with `settle` > 0, runs that many more and times three
// stretches again. `moves` gets the moves per iteration of the last stretch.
template <typename Run, typename AfterEarly>
Timing timeRuns(int warm, int iters, int settle, Run run, AfterEarly afterEarly,
                double *movesPerIteration) {
  orvanel::UniformStream uniforms(true);
  setSeed(2024);
  uniforms.open();
  Timing t;
  run(warm, uniforms, orvanel::IterationRecord{});
  t.early = timeStretches(iters, uniforms, run, movesPerIteration);
  afterEarly();
  if (settle > 0) {
    run(settle, uniforms, orvanel::IterationRecord{});
    t.late = timeStretches(iters, uniforms, run, movesPerIteration);
  }
  uniforms.close();
  return t;
}

struct Figures {
  double redMs, gibbsMs[3], prepareSeconds[2], movesRed, movesGibbs;
  double redLateMs, gibbsLateMs;
  double listed, unlistedShare, proposals, walksRed, walksRedLate, walksGibbs;
};

// Mean walks per node (the node itself left out) in a chain's final state,
// given its two layers: what a sweep's weighing or gathering reads. The
// samplers settle in states of different density, so that the same
// iteration costs them different numbers of walks.
template <typename View>
double walksPerNode(View layerOf, const Instance &in) {
  const orvanel::LinkRows links1{in.offset1.data(), in.ids1.data()};
  const orvanel::LinkRows links2{in.offset2.data(), in.ids2.data()};
  double total = 0;
  for (int layer = 1; layer <= 2; ++layer) {
    const orvanel::LayerView partner = layerOf(3 - layer);
    const orvanel::LinkRows &own = layer == 1 ? links1 : links2;
    const orvanel::LinkRows &back = layer == 1 ? links2 : links1;
    for (int j = 0; j < in.n; ++j)
      orvanel::forEachBackRow(j, own, {partner.parent, partner.hasParent}, back,
                              [&](Index first, Index last) {
                                for (Index e = first; e < last; ++e) total += back.ids[e] != j;
                              });
  }
  return total / (2.0 * in.n);
}

Figures measure(const Instance &in, int warm, int iters, int settle, int runThreads) {
  Figures f{};
  const orvanel::LinkRows links1{in.offset1.data(), in.ids1.data()};
  const orvanel::LinkRows links2{in.offset2.data(), in.ids2.data()};
  const orvanel::LayerInput l1 = layerInput(in.layer1, in.n);
  const orvanel::LayerInput l2 = layerInput(in.layer2, in.n);
  SumSink sink;
  NoStop control;
  Index stoppedAt = 0;
  {
    Heap heap;
    orvanel::ChainState *red =
        orvanel::newChain(l1, l2, links1, links2, kObs, 0, 0, heap.allocator());
    orvanel::setThreads(*red, runThreads);
    const auto redWalks = [&] {
      return walksPerNode([&](int layer) { return orvanel::layerState(*red, layer); }, in);
    };
    const Timing t = timeRuns(warm, iters, settle, [&](int count, orvanel::UniformStream &u,
                                                       const orvanel::IterationRecord &r) {
      orvanel::runChain(*red, count, u, sink, r, control, &stoppedAt);
    }, [&] { f.walksRed = redWalks(); }, &f.movesRed);
    f.redMs = t.early;
    f.redLateMs = t.late;
    f.walksRedLate = redWalks();
  }
  const double couplings[] = {1.0, 0.0, 3.0};
  for (int c = 0; c < 3; ++c) {
    // Prepared on 1 and 4 threads for the timing of the preparation (the
    // same conditionals either way), and run on runThreads: a chain runs on
    // the threads it was made with.
    for (int threads : {1, 4, 0}) {
      if (threads > 0 && c > 0) continue;
      Heap heap;
      orvanel::BadScore bad{};
      int badLayer = 0;
      const auto start = Clock::now();
      orvanel::GibbsChain *gibbs =
          orvanel::newGibbsChain(l1, l2, links1, links2, kObs, couplings[c],
                                 threads > 0 ? threads : runThreads, 0, 0, heap.allocator(),
                                 &bad, &badLayer);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (threads > 0) {
        f.prepareSeconds[threads == 1 ? 0 : 1] = seconds;
        continue;
      }
      double moves = 0;
      // The settled cost is timed for the coupling of the main comparison.
      const Timing t = timeRuns(warm, iters, c == 0 ? settle : 0,
                                [&](int count, orvanel::UniformStream &u,
                                    const orvanel::IterationRecord &r) {
        orvanel::runGibbs(*gibbs, count, u, sink, r, control, &stoppedAt);
      }, [] {}, &moves);
      f.gibbsMs[c] = t.early;
      if (c == 0) {
        f.gibbsLateMs = t.late;
        f.movesGibbs = moves;
        f.walksGibbs =
            walksPerNode([&](int layer) { return orvanel::gibbsLayerState(*gibbs, layer); }, in);
      }
    }
  }
  return f;
}

// The base shape of the nodes, from a chain prepared for it.
void baseFigures(const Instance &in, Figures &f) {
  Heap heap;
  orvanel::BadScore bad{};
  const orvanel::ConditionalTuning tuning = orvanel::defaultTuning(in.n);
  double listed = 0, unlisted = 0, proposals = 0;
  for (const Layer *layer : {&in.layer1, &in.layer2}) {
    orvanel::ParentConditionals *c = orvanel::newParentConditionals(
        layerInput(*layer, in.n), 1.0, 4, tuning, heap.allocator(), &bad);
    for (int j = 0; j < in.n; ++j) {
      const orvanel::BaseShape s = orvanel::baseShape(*c, j);
      listed += s.listed;
      unlisted += s.restShare;
      proposals += s.proposalsPerDraw;
    }
  }
  f.listed = listed / (2.0 * in.n);
  f.unlistedShare = unlisted / (2.0 * in.n);
  f.proposals = proposals / (2.0 * in.n);
}

}  // namespace

int main() {
  setenv("R_HOME", ORVANEL_R_HOME, 0);
  char arg0[] = "bench_gibbs", vanilla[] = "--vanilla", silent[] = "--silent",
       noSave[] = "--no-save";
  char *argv[] = {arg0, vanilla, silent, noSave};
  R_SignalHandlers = 0;
  Rf_initEmbeddedR(4, argv);

  struct Size {
    int n, warm, iters, settle;
  };
  std::vector<Size> sizes = {{2000, 20, 200, 2000}, {10000, 5, 40, 1000}};
  if (const char *settle = std::getenv("ORVANEL_BENCH_GIBBS_SETTLE"))
    for (Size &s : sizes) s.settle = std::atoi(settle);
  if (const char *only = std::getenv("ORVANEL_BENCH_GIBBS_SIZES")) {
    const int n = std::atoi(only);
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [&](const Size &s) { return s.n != n; }),
                sizes.end());
  }
  std::vector<int> threadCounts = {1, 2};
  if (const char *only = std::getenv("ORVANEL_BENCH_GIBBS_THREADS"))
    threadCounts = {std::atoi(only)};
  std::printf("ms per iteration (best of three stretches), both samplers on the same threads\n");
  std::printf("%6s %7s %7s %9s %11s %8s %11s %11s %13s %13s %10s %10s %10s %10s %9s %9s\n",
              "nodes", "scores", "threads", "red ms/it", "gibbs ms/it", "ratio", "gibbs g=0",
              "gibbs g=3", "prepare 1 th", "prepare 4 th", "moves red", "moves gib",
              "walks red", "walks gib", "listed", "unlisted");
  for (const Size &s : sizes) {
    for (bool bic : {false, true}) {
      const char *kind = std::getenv("ORVANEL_BENCH_GIBBS_SCORES");
      if (kind != nullptr && std::strcmp(kind, bic ? "bic" : "random") != 0) continue;
      const Instance in = makeInstance(s.n, bic, 17u + s.n);
      for (int runThreads : threadCounts) {
        Figures f = measure(in, s.warm, s.iters, s.settle, runThreads);
        baseFigures(in, f);
        std::printf("%6d %7s %7d %9.3f %11.3f %8.2f %11.3f %11.3f %12.2fs %12.2fs %10.1f %10.1f "
                    "%10.1f %10.1f %9.1f %8.1f%%\n",
                    s.n, bic ? "bic" : "random", runThreads, f.redMs, f.gibbsMs[0],
                    f.gibbsMs[0] / f.redMs, f.gibbsMs[1], f.gibbsMs[2], f.prepareSeconds[0],
                    f.prepareSeconds[1], f.movesRed, f.movesGibbs, f.walksRed, f.walksGibbs,
                    f.listed, 100 * f.unlistedShare);
        const double tableBytes = 8.0 * s.n * s.n;
        std::printf("%6s %7s %7s expected proposals among unlisted parents per base draw: %.2f; "
                    "gibbs memory beside the tables: at most %.1f%% of them\n",
                    "", "", "", f.proposals,
                    100.0 * orvanel::conditionalsBytes(s.n, orvanel::defaultTuning(s.n)) /
                        tableBytes);
        if (s.settle > 0)
          std::printf("%6s %7s %7s after %d iterations more: red %.3f ms/it (%.1f walks per node), "
                      "gibbs %.3f ms/it, ratio %.2f\n",
                      "", "", "", s.settle, f.redLateMs, f.walksRedLate, f.gibbsLateMs,
                      f.gibbsLateMs / f.redLateMs);
        std::fflush(stdout);
      }
    }
  }
  Rf_endEmbeddedR(0);
  return 0;
}
