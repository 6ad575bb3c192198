// Time per iteration of the gibbs sampler on 1, 2, 4 and 8 threads (those
// this machine has) against the red sampler on 1 and 2, on the same layers
// from the same start, for 2,000 and 10,000 nodes per layer with five links
// per layer-1 node (links2 the transpose of links1, as the gibbs model
// needs), coupling 1. Both run through the sampler core with R embedded (for
// red's generator), each with the tally sink the package uses, so that the
// cost of tallying a growing number of (child, parent) pairs counts.
//
// Two kinds of score tables:
//  - bic (the default): scores of the BIC form of a one-parent regression on
//    200 observations: a spurious parent adds log(200) + 200 log(1 - r^2)
//    with r^2 of a null correlation, 80% of the nodes have a true parent
//    worth about 180 score points, and layer 2 mirrors layer 1 through each
//    node's first link, so that the walks lead to true parents;
//  - random: every score drawn from N(10, 3), as in bench_red; each node's
//    score distribution is then spread thinly over the whole layer, the hard
//    case for the gibbs sampler's truncated lists.
//
// Each sampler is timed soon after the start ("early") and again after 2,000
// iterations more ("late"): a chain drifts into other states, and its
// tallies grow, as it goes. Cores used are CPU time over wall time in the
// timed stretches. Printed ratios: gibbs on 1 thread over gibbs on each
// count (the speed-up), gibbs over red on 2 threads, late over early.
//
// ORVANEL_BENCH_GIBBS_SIZES (e.g. "2000" or "2000,10000,20000"),
// ORVANEL_BENCH_GIBBS_SCORES ("bic", "random" or "both"),
// ORVANEL_BENCH_GIBBS_THREADS (e.g. "1,4") and ORVANEL_BENCH_GIBBS_SETTLE (the
// iterations between the early and the late timing; 0: no late timing)
// choose fewer or other cases.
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
#include <time.h>

#include <R.h>
#include <Rembedded.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "arena.h"
#include "red_chain.h"
#include "gibbs.h"
#include "gibbs_estimate.h"
#include "tallies.h"
#include "threads.h"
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

using orvanel::Arena;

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

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

struct Stretch {
  double ms = 0.0;     // per iteration, the best of three stretches
  double cores = 0.0;  // CPU time over wall time in that stretch
};

// Three timed stretches of `iters` iterations from where the chain is.
template <typename Run>
Stretch timeStretches(int iters, Run run) {
  Stretch best;
  for (int rep = 0; rep < 3; ++rep) {
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    run(iters);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double ms = 1e3 * seconds / iters;
    if (rep == 0 || ms < best.ms) best = {ms, (cpuSeconds() - cpu) / seconds};
  }
  return best;
}

struct Row {
  const char *sampler;
  int threads;
  Stretch early, late;
  double prepareSeconds;
};

// Mean walks per node (the node itself left out) in a chain's state, given
// its two layers: what a sweep reads.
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

struct Settings {
  int warm, iters, settle;
  std::vector<int> threads;
};

// Red on 1 and 2 threads: one chain, timed early on each count, run `settle`
// iterations more, timed late on each.
std::vector<Row> measureRed(const Instance &in, const Settings &s, double *walksEarly,
                            double *walksLate, Index *pairs) {
  const orvanel::LinkRows links1{in.offset1.data(), in.ids1.data()};
  const orvanel::LinkRows links2{in.offset2.data(), in.ids2.data()};
  Arena arena;
  orvanel::RedChain *red = orvanel::newRedChain(layerInput(in.layer1, in.n),
                                               layerInput(in.layer2, in.n), links1, links2, kObs,
                                               0, 0, arena.allocator());
  orvanel::HashedTallies tallies(in.n, in.n);
  NoStop control;
  Index stoppedAt = 0;
  orvanel::UniformStream uniforms(true);
  setSeed(2024);
  uniforms.open();
  const auto run = [&](int count) {
    orvanel::runRedChain(*red, count, uniforms, tallies, orvanel::IterationRecord{}, control,
                      &stoppedAt);
  };
  const auto walks = [&] {
    return walksPerNode([&](int layer) { return orvanel::layerState(*red, layer); }, in);
  };
  std::vector<Row> rows;
  orvanel::setThreads(*red, 2);
  run(s.warm);
  for (int t : {1, 2}) {
    orvanel::setThreads(*red, t);
    rows.push_back({"red", t, timeStretches(s.iters, run), {}, 0.0});
  }
  *walksEarly = walks();
  if (s.settle > 0) {
    orvanel::setThreads(*red, 2);
    run(s.settle);
    for (Row &r : rows) {
      orvanel::setThreads(*red, r.threads);
      r.late = timeStretches(s.iters, run);
    }
  }
  *walksLate = walks();
  uniforms.close();
  orvanel::endRedThreads(*red);
  orvanel::flushTallies(*red, tallies);
  *pairs = static_cast<Index>(tallies.size(1) + tallies.size(2));
  return rows;
}

// Gibbs on every thread count: the preparation timed on each; one chain,
// made with the most threads, timed early on each count, run `settle`
// iterations more, timed late on each (the chain is the same on any count).
// Each timing is taken without and then with the averaged conditionals
// (rows "gibbs+av"); *massSeconds and *massEntries receive the final pass
// over both tables on the most threads, at the end.
std::vector<Row> measureGibbs(const Instance &in, const Settings &s, double *walksLate,
                              Index *pairs, double *massSeconds, Index *massEntries) {
  const orvanel::LinkRows links1{in.offset1.data(), in.ids1.data()};
  const orvanel::LinkRows links2{in.offset2.data(), in.ids2.data()};
  const orvanel::LayerInput l1 = layerInput(in.layer1, in.n);
  const orvanel::LayerInput l2 = layerInput(in.layer2, in.n);
  std::vector<Row> rows;
  int most = 1;
  for (int t : s.threads) {
    Arena arena;
    orvanel::BadScore bad{};
    int badLayer = 0;
    const auto start = Clock::now();
    orvanel::newGibbsChain(l1, l2, links1, links2, kObs, 1.0, t, 0, 0, arena.allocator(), &bad,
                           &badLayer);
    rows.push_back({"gibbs", t, {}, {},
                    std::chrono::duration<double>(Clock::now() - start).count()});
    most = std::max(most, t);
  }
  Arena arena;
  orvanel::BadScore bad{};
  int badLayer = 0;
  orvanel::GibbsChain *gibbs = orvanel::newGibbsChain(l1, l2, links1, links2, kObs, 1.0, most, 0,
                                                      0, arena.allocator(), &bad, &badLayer);
  const std::uint32_t key[] = {2024u, 1u, 2u, 3u};
  orvanel::setGibbsKey(*gibbs, key);
  orvanel::HashedTallies tallies(in.n, in.n);
  NoStop control;
  Index stoppedAt = 0;
  const auto run = [&](int count) {
    orvanel::runGibbs(*gibbs, count, tallies, orvanel::IterationRecord{}, control, &stoppedAt);
  };
  orvanel::ConditionalSums sums(in.n, in.n);
  std::vector<Row> averaged = rows;
  for (Row &r : averaged) r.sampler = "gibbs+av";
  // Each count timed without the sums and then with them, the chain going on
  // with them attached in between.
  const auto timeBoth = [&](Stretch Row::*when) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      orvanel::setGibbsThreads(*gibbs, rows[i].threads);
      orvanel::setGibbsSums(*gibbs, nullptr);
      rows[i].*when = timeStretches(s.iters, run);
      orvanel::setGibbsSums(*gibbs, &sums);
      averaged[i].*when = timeStretches(s.iters, run);
    }
  };
  orvanel::setGibbsThreads(*gibbs, most);
  orvanel::setGibbsSums(*gibbs, &sums);
  run(s.warm);
  timeBoth(&Row::early);
  if (s.settle > 0) {
    orvanel::setGibbsThreads(*gibbs, most);
    run(s.settle);
    timeBoth(&Row::late);
  }
  *walksLate = walksPerNode([&](int layer) { return orvanel::gibbsLayerState(*gibbs, layer); }, in);
  orvanel::flushGibbsTallies(*gibbs, tallies);
  orvanel::endGibbsThreads(*gibbs);
  *pairs = static_cast<Index>(tallies.size(1) + tallies.size(2));
  const auto start = Clock::now();
  *massEntries = 0;
  for (int layer = 1; layer <= 2; ++layer) {
    orvanel::EdgeMass mass;
    orvanel::averagedEdgeMass(orvanel::gibbsConditionals(*gibbs, layer), sums, layer, most, &mass);
    *massEntries += static_cast<Index>(mass.child.size());
  }
  *massSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  rows.insert(rows.end(), averaged.begin(), averaged.end());
  return rows;
}

std::vector<int> listOf(const char *text) {
  std::vector<int> out;
  for (const char *p = text; *p != '\0';) {
    out.push_back(std::atoi(p));
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main() {
  setenv("R_HOME", ORVANEL_R_HOME, 0);
  char arg0[] = "bench_gibbs", vanilla[] = "--vanilla", silent[] = "--silent",
       noSave[] = "--no-save";
  char *argv[] = {arg0, vanilla, silent, noSave};
  R_SignalHandlers = 0;
  Rf_initEmbeddedR(4, argv);

  std::vector<int> sizes = {2000, 10000};
  if (const char *only = std::getenv("ORVANEL_BENCH_GIBBS_SIZES")) sizes = listOf(only);
  const int cores = orvanel::availableProcessors();
  std::vector<int> threads;
  for (int t : {1, 2, 4, 8})
    if (t <= cores) threads.push_back(t);
  if (threads.back() < std::min(cores, 8)) threads.push_back(std::min(cores, 8));
  if (const char *only = std::getenv("ORVANEL_BENCH_GIBBS_THREADS")) threads = listOf(only);
  int settle = 2000;
  if (const char *text = std::getenv("ORVANEL_BENCH_GIBBS_SETTLE")) settle = std::atoi(text);
  const char *kind = std::getenv("ORVANEL_BENCH_GIBBS_SCORES");
  if (kind == nullptr) kind = "bic";

  std::printf("ms per iteration (best of three stretches), early (after a short warm-up) and "
              "late (after %d iterations more); %d processors available\n", settle, cores);
  for (int n : sizes) {
    const Settings s{n <= 2000 ? 20 : 5, n <= 2000 ? 200 : n <= 10000 ? 40 : 20, settle, threads};
    for (bool bic : {true, false}) {
      if (std::strcmp(kind, "both") != 0 && std::strcmp(kind, bic ? "bic" : "random") != 0)
        continue;
      const Instance in = makeInstance(n, bic, 17u + n);
      double redWalks = 0, redWalksLate = 0, gibbsWalks = 0;
      Index redPairs = 0, gibbsPairs = 0, massEntries = 0;
      double massSeconds = 0;
      std::vector<Row> rows = measureRed(in, s, &redWalks, &redWalksLate, &redPairs);
      const double red2 = rows.back().early.ms, red2Late = rows.back().late.ms;
      const std::vector<Row> g =
          measureGibbs(in, s, &gibbsWalks, &gibbsPairs, &massSeconds, &massEntries);
      const double gibbs1 = g.front().early.ms, gibbs1Late = g.front().late.ms;
      rows.insert(rows.end(), g.begin(), g.end());
      std::printf("\n%d nodes per layer, %s scores\n", n, bic ? "bic" : "random");
      std::printf("%-8s %7s %10s %6s %10s %6s %10s %10s %12s %12s %9s\n", "sampler", "threads",
                  "early ms", "cores", "late ms", "cores", "late/early", "speed-up",
                  "vs red 2 th", "(late)", "prepare");
      for (const Row &r : rows) {
        const bool isGibbs = std::strncmp(r.sampler, "gibbs", 5) == 0;
        std::printf("%-8s %7d %10.3f %6.2f %10.3f %6.2f %10.2f", r.sampler, r.threads, r.early.ms,
                    r.early.cores, r.late.ms, r.late.cores,
                    r.early.ms > 0 ? r.late.ms / r.early.ms : 0.0);
        if (isGibbs)
          std::printf(" %9.2fx %12.2f %12.2f %8.2fs\n", gibbs1 / r.early.ms, r.early.ms / red2,
                      r.late.ms / red2Late, r.prepareSeconds);
        else
          std::printf("\n");
      }
      std::printf("walks per node: red %.1f early, %.1f late; gibbs %.1f late. Pairs tallied: "
                  "red %lld, gibbs %lld (%.0f per node). Gibbs 1 thread late %.3f ms\n",
                  redWalks, redWalksLate, gibbsWalks, static_cast<long long>(redPairs),
                  static_cast<long long>(gibbsPairs), gibbsPairs / (2.0 * n), gibbs1Late);
      std::printf("averaged conditionals: gibbs+av rows draw with them; the final pass over "
                  "both tables took %.3f s on %d threads and kept %lld pairs (%.1f per node)\n",
                  massSeconds, threads.back(), static_cast<long long>(massEntries),
                  massEntries / (2.0 * n));
      std::printf("gibbs memory beside the tables: at most %.1f%% of them (one thread's "
                  "scratch)\n",
                  100.0 * orvanel::conditionalsBytes(n, orvanel::defaultTuning(n)) /
                      (8.0 * n * n));
      std::fflush(stdout);
    }
  }
  Rf_endEmbeddedR(0);
  return 0;
}
