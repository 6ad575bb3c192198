// Time per node step of the sampler core at genome-like sizes, with one and
// two threads, on score tables laid out as the R interface gets them (huge
// pages advised where the system allows). Every configuration of a size runs
// the same chain from the same seed; their tallies, traces and generator
// states must agree exactly.
//
// Usage: bench_steps [nodes ...]   (default: 2000 10000 20000)
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <R.h>
#include <Rembedded.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "red_chain.h"
#include "uniforms.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvanel::Index;

// A table of n x n doubles in memory advised for huge pages before its first
// write, as the score tables the R interface builds.
struct Table {
  double *data = nullptr;
  std::size_t bytes = 0;
  // The byte count is formed in size_t, so n * n cannot overflow an int. A failed mapping ends the
  // program, so a constructed Table always holds a usable mapping.
  explicit Table(Index n) : bytes(static_cast<std::size_t>(n) * n * sizeof(double)) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
#ifdef MADV_HUGEPAGE
    // The result is not checked because this is only advice: if the system refuses it, the mapping
    // still works with ordinary pages.
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    data = static_cast<double *>(p);
  }
  ~Table() { munmap(data, bytes); }
  // The destructor unmaps the memory, so a copy would unmap the same range twice.
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;
};

// One layer's inputs, owned here while a chain reads them through raw pointers, so a Layer must
// outlive the run. The links of node j are linkIds[linkOffset[j]] up to, but not including,
// linkIds[linkOffset[j + 1]].
struct Layer {
  std::vector<double> noParent;
  std::unique_ptr<Table> parent;
  std::vector<int> start;
  std::vector<Index> linkOffset;
  std::vector<int> linkIds;
};

// Scores of a weak signal: every candidate competes, so nodes keep moving.
Layer makeLayer(int n, int linksPerNode, int nOther, std::mt19937 &rng) {
  std::normal_distribution<double> score(10.0, 3.0);
  std::uniform_int_distribution<int> other(0, nOther - 1);
  std::uniform_int_distribution<int> node(1, n);
  Layer l;
  l.parent = std::make_unique<Table>(n);
  for (Index k = 0; k < Index(n) * n; ++k) l.parent->data[k] = score(rng);
  for (int j = 0; j < n; ++j) {
    l.noParent.push_back(score(rng) + 2.0);
    int p = node(rng);
    // Ids are 1-based, so node j has id j + 1. A node drawn as its own parent gets the next id,
    // wrapping at the end: with n = 2000, 5 becomes 6 and 2000 becomes 1.
    if (p == j + 1) p = p % n + 1;
    l.start.push_back(p);
  }
  // The leading 0 gives n + 1 offsets, so the last node needs no special case. With 5 links per
  // node, node 2 owns entries 10 to 14.
  l.linkOffset.push_back(0);
  for (int j = 0; j < n; ++j) {
    for (int c = 0; c < linksPerNode; ++c) l.linkIds.push_back(other(rng));
    l.linkOffset.push_back(static_cast<Index>(l.linkIds.size()));
  }
  return l;
}

// Folds the tallies into one weighted sum per layer, so no n x n count table is needed. Addition
// makes the result independent of the order of the calls. Layers count from 1: add(1, 8, 6, 3)
// adds 3 * 2 * 2 = 12 to sum[0].
struct Counts final : orvanel::TallySink {
  std::vector<Index> sum{0, 0};
  void add(int layer, int child, int parent, Index count) override {
    sum[layer - 1] += count * (1 + child % 7) * (1 + parent % 5);
  }
};

struct Quiet final : orvanel::RunControl {
  void iterationDone(Index) override {}
  bool stopRequested() override { return false; }
};

// The arena owns every block until it is destroyed. Growing the vector moves only the owning
// pointers, so addresses handed out earlier stay valid.
void *heapBytes(void *arena, std::size_t bytes) {
  auto *blocks = static_cast<std::vector<std::unique_ptr<char[]>> *>(arena);
  blocks->emplace_back(new char[bytes]);
  return blocks->back().get();
}

struct Outcome {
  double seconds;
  std::vector<Index> tallies;
  std::vector<double> traces;
  std::vector<int> seed;
};

// Needs .Random.seed to exist, which setSeed ensures earlier in run. The values are copied because
// the next run changes the generator state.
std::vector<int> storedSeed() {
  SEXP s = Rf_findVar(Rf_install(".Random.seed"), R_GlobalEnv);
  return std::vector<int>(INTEGER(s), INTEGER(s) + Rf_length(s));
}

void setSeed(int seed) {
  SEXP call = PROTECT(Rf_lang2(Rf_install("set.seed"), Rf_ScalarInteger(seed)));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

Outcome run(Layer &l1, Layer &l2, int n, int nIter, int threads) {
  std::vector<std::unique_ptr<char[]>> arena;
  const orvanel::Allocator memory{heapBytes, &arena};
  auto input = [&](Layer &l) {
    orvanel::LayerInput in;
    in.n = n;
    in.noParent = l.noParent.data();
    in.parent = l.parent->data;
    in.startParent = l.start.data();
    return in;
  };
  orvanel::RedChain *chain = orvanel::newRedChain(
      input(l1), input(l2), {l1.linkOffset.data(), l1.linkIds.data()},
      {l2.linkOffset.data(), l2.linkIds.data()}, 50.0, nIter / 2, 0, memory);
  orvanel::setThreads(*chain, threads);
  // One block holds the four traces end to end, so a single comparison covers them all. With nIter
  // = 200 they start at 0, 200, 400 and 600.
  std::vector<double> traces(4 * static_cast<std::size_t>(nIter));
  orvanel::IterationRecord record;
  record.score1 = traces.data();
  record.score2 = traces.data() + nIter;
  record.exp1 = traces.data() + 2 * nIter;
  record.exp2 = traces.data() + 3 * nIter;
  Counts counts;
  Quiet quiet;
  // Reseeding before the stream opens starts every run from the same generator state, without
  // which the outcomes could not be compared.
  setSeed(2024);
  orvanel::UniformStream uniforms(true);
  uniforms.open();
  Index stopped = 0;
  // Only the iterations are timed; building the chain, ending its threads and flushing the tallies
  // stay outside.
  const auto start = Clock::now();
  orvanel::runRedChain(*chain, nIter, uniforms, counts, record, quiet, &stopped);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  orvanel::endRedThreads(*chain);
  orvanel::flushTallies(*chain, counts);
  uniforms.close();
  return {seconds, counts.sum, traces, storedSeed()};
}

// Compares doubles exactly, with no tolerance, and leaves out the time. A NaN in a trace makes the
// outcomes differ, since NaN never equals itself.
bool same(const Outcome &a, const Outcome &b) {
  return a.tallies == b.tallies && a.traces == b.traces && a.seed == b.seed;
}

}  // namespace

int main(int argc, char **argv) {
  // The final 0 keeps an R_HOME already set in the environment. This must come before R is
  // initialised, which reads it.
  setenv("R_HOME", ORVANEL_R_HOME, 0);
  char arg0[] = "bench_steps", vanilla[] = "--vanilla", silent[] = "--silent",
       noSave[] = "--no-save";
  char *rArgv[] = {arg0, vanilla, silent, noSave};
  R_SignalHandlers = 0;
  Rf_initEmbeddedR(4, rArgv);

  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {2000, 10000, 20000};

  std::printf("%8s %6s %8s %14s %14s %14s %10s\n", "nodes", "links", "threads", "ns/node step",
              "ms/iteration", "iterations", "identical");
  bool allSame = true;
  for (int n : sizes) {
    // The seed depends only on n, so a size gets the same tables whichever other sizes are run.
    std::mt19937 rng(17u + static_cast<unsigned>(n));
    Layer l1 = makeLayer(n, 5, n, rng);
    Layer l2 = makeLayer(n, 5, n, rng);
    // Keeps the work per size roughly constant: 200 iterations at 2000 nodes, 40 at 10000, 20 at
    // 20000, and never fewer than 10.
    const int nIter = std::max(10, static_cast<int>(4e5 / n));
    run(l1, l2, n, 2, 1);  // touch the tables once
    Outcome reference{};
    std::vector<int> threadCounts = {1, 2};
    if (const char *only = std::getenv("ORVANEL_BENCH_THREADS")) threadCounts = {std::atoi(only)};
    for (int threads : threadCounts) {
      Outcome best{};
      for (int rep = 0; rep < 3; ++rep) {
        Outcome o = run(l1, l2, n, nIter, threads);
        if (std::getenv("ORVANEL_BENCH_VERBOSE")) std::printf("  rep %d: %.3f ms/iteration\n", rep, 1e3 * o.seconds / nIter);
        // Keeps the fastest repetition, the one least disturbed by other load. The rep == 0 test
        // is needed because best starts with 0 seconds, which no run could beat.
        if (rep == 0 || o.seconds < best.seconds) best = o;
      }
      if (threads == 1) reference = best;
      const bool ok = same(best, reference);
      allSame = allSame && ok;
      const double perIter = best.seconds / nIter;
      // An iteration is counted as 2n node steps, n per layer: 0.5 ms at 2000 nodes is 500000 /
      // 4000 = 125 ns per step.
      std::printf("%8d %6d %8d %14.1f %14.3f %14d %10s\n", n, 5, threads,
                  1e9 * perIter / (2.0 * n), 1e3 * perIter, nIter, ok ? "yes" : "NO");
      std::fflush(stdout);
    }
  }
  Rf_endEmbeddedR(0);
  // A mismatch at any size or thread count makes the exit status 1, so a script can detect it
  // without reading the table.
  return allSame ? 0 : 1;
}
