// Time per iteration of the sampler against the straightforward baseline, for
// growing layers with five links per node. Both run on the same input from the
// same seed in this process; their tallies, traces and generator states must
// agree exactly.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <R.h>
#include <R_ext/Random.h>
#include <Rembedded.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "red_baseline.h"
#include "sampler.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds one random two-layer problem, built once per size and passed to the runs of both samplers.
// A run must leave it unchanged, or later runs would start from another problem. Parent and link
// ids are 1-based, and the lower of two scores is the better one.
struct Instance {
  int n;
  int linksPerNode;
  std::vector<int> parents1, parents2, links1, links2;
  std::vector<double> noParent1, noParent2, score1, score2;
};

// Column-major list matrix: n rows, linksPerNode id columns, one count column.
std::vector<int> randomLinks(int n, int linksPerNode, std::mt19937 &rng) {
  std::uniform_int_distribution<int> id(1, n);
  std::vector<int> m(static_cast<std::size_t>(n) * (linksPerNode + 1));
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < linksPerNode; ++c) m[static_cast<std::size_t>(c) * n + r] = id(rng);
    // The count sits in the last column, where the baseline reads it at index cols - 1. With n =
    // 500 and 5 links, row 2 has its count at 5 * 500 + 2 = 2502.
    m[static_cast<std::size_t>(linksPerNode) * n + r] = linksPerNode;
  }
  return m;
}

// The order of the draws is part of the input: moving one changes the values that follow from the
// same seed.
Instance makeInstance(int n, int linksPerNode, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> score(10.0, 3.0);
  std::uniform_int_distribution<int> node(1, n);
  Instance in{n, linksPerNode, {}, {}, {}, {}, {}, {}, {}, {}};
  for (int i = 0; i < n; ++i) {
    in.parents1.push_back(node(rng));
    in.parents2.push_back(node(rng));
    in.noParent1.push_back(score(rng) + 2.0);
    in.noParent2.push_back(score(rng) + 2.0);
  }
  in.links1 = randomLinks(n, linksPerNode, rng);
  in.links2 = randomLinks(n, linksPerNode, rng);
  // Widened before the product, since 46341 * 46341 already exceeds the largest int.
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  in.score1.resize(nn);
  in.score2.resize(nn);
  for (auto &s : in.score1) s = score(rng);
  for (auto &s : in.score2) s = score(rng);
  return in;
}

struct Outcome {
  std::vector<int> freq1, freq2, seedState;
  std::vector<double> trace[4];
  double seconds;
};

// Needs an earlier set.seed, which creates the variable. Returning a copy keeps this run's state
// when the next run overwrites it.
std::vector<int> storedSeed() {
  SEXP s = Rf_findVar(Rf_install(".Random.seed"), R_GlobalEnv);
  return std::vector<int>(INTEGER(s), INTEGER(s) + Rf_length(s));
}

void setSeed(int seed) {
  // Nothing else in R refers to the call object, so it must be protected from the garbage
  // collector while it is evaluated.
  SEXP call = PROTECT(Rf_lang2(Rf_install("set.seed"), Rf_ScalarInteger(seed)));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

// Sends the sampler's progress lines to /dev/null while it runs, so that the
// table below stays readable.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    // Text buffered before the switch belongs on the real stdout, so it has to leave the buffer
    // first.
    std::fflush(stdout);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
  }
  ~QuietStdout() {
    // Flushed while descriptor 1 still points to /dev/null; after the dup2 below, leftover
    // progress lines would land in the table.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

 private:
  int saved_;
};

template <typename Run>
Outcome runTimed(Instance &in, int nIter, Run run) {
  Outcome out;
  const std::size_t nn = static_cast<std::size_t>(in.n) * in.n;
  out.freq1.assign(nn, 0);
  out.freq2.assign(nn, 0);
  for (auto &t : out.trace) t.assign(nIter, 0.0);
  setSeed(2024);
  // No .C call surrounds the run, so R would not reclaim its R_alloc memory by itself. For 10000
  // nodes the baseline copies two score tables of 800 MB and takes two tallies of 400 MB, which
  // vmaxset gives back before the next run.
  const void *mark = vmaxget();
  QuietStdout quiet;
  // Clearing the outputs, seeding and redirecting stdout are done by now, so the clock covers the
  // sampler call alone.
  const auto start = Clock::now();
  run(out);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  vmaxset(mark);
  out.seedState = storedSeed();
  return out;
}

Outcome runRed(Instance &in, int nIter) {
  // Half the iterations are burn-in: of 40, the first 20 leave the tallies untouched and the other
  // 20 are counted.
  int n = in.n, cols = in.linksPerNode + 1, nObs = 50, burnIn = nIter / 2;
  int spareLen = 0, spareInt = 0, one = 1;
  double spare = 0;
  return runTimed(in, nIter, [&](Outcome &o) {
    // Scalars go by address, as .C passes them. The traces are score 2, score 1, exp 2, exp 1;
    // runBaseline must fill the same slots, because identical compares them by index.
    Red(in.parents1.data(), &n, in.parents2.data(), &n, in.links1.data(), &n, &cols,
        in.links2.data(), &n, &cols, &spare, &one, &one, &spare, &one, &one, &spareInt,
        &spareLen, &spareInt, &nObs, &nIter, &burnIn, o.freq2.data(), o.freq1.data(),
        o.trace[0].data(), o.trace[1].data(), o.trace[2].data(), o.trace[3].data(),
        in.noParent2.data(), in.score2.data(), in.noParent1.data(), in.score1.data());
  });
}

Outcome runBaseline(Instance &in, int nIter) {
  int n = in.n, cols = in.linksPerNode + 1, nObs = 50, burnIn = nIter / 2;
  return runTimed(in, nIter, [&](Outcome &o) {
    RedBaseline(in.parents1.data(), &n, in.parents2.data(), &n, in.links1.data(), &n, &cols,
                in.links2.data(), &n, &cols, &nObs, &nIter, &burnIn, o.freq2.data(),
                o.freq1.data(), o.trace[0].data(), o.trace[1].data(), o.trace[2].data(),
                o.trace[3].data(), in.noParent2.data(), in.score2.data(), in.noParent1.data(),
                in.score1.data());
  });
}

// Compares exactly, without a tolerance, and leaves the time out. A NaN in a trace counts as a
// difference, since it is unequal to itself.
bool identical(const Outcome &a, const Outcome &b) {
  if (a.freq1 != b.freq1 || a.freq2 != b.freq2 || a.seedState != b.seedState) return false;
  for (int t = 0; t < 4; ++t)
    if (a.trace[t] != b.trace[t]) return false;
  return true;
}

}  // namespace

int main() {
  // The final 0 keeps an R_HOME that the environment already sets. It has to be in place before R
  // starts.
  setenv("R_HOME", ORVANEL_R_HOME, 0);
  char arg0[] = "bench_red", vanilla[] = "--vanilla", silent[] = "--silent",
       noSave[] = "--no-save";
  char *argv[] = {arg0, vanilla, silent, noSave};
  // Set before the start-up call, so that R does not install its own signal handlers in this
  // process.
  R_SignalHandlers = 0;
  Rf_initEmbeddedR(4, argv);

  struct Size {
    int n, iterBaseline, iterRed;
  };
  // The baseline runs a few iterations; the sampler runs them too, to show the
  // two agree, and then a longer run that spreads its set-up over many
  // iterations for the timing.
  const Size sizes[] = {{500, 40, 2000}, {2000, 20, 500}, {10000, 6, 100}};
  // With this variable set, no baseline is run and nothing is compared; the baseline time and the
  // ratio print as 0.
  const bool redOnly = std::getenv("ORVANEL_BENCH_RED_ONLY") != nullptr;
  std::printf("%8s %6s %10s %16s %16s %8s %10s\n", "nodes", "links", "Red iters",
              "baseline ms/it", "Red ms/it", "ratio", "identical");
  bool allIdentical = true;
  for (const Size &s : sizes) {
    Instance in = makeInstance(s.n, 5, 17u + s.n);
    bool same = true;
    double baseMs = 0;
    if (!redOnly) {
      // Best of three here too: on a shared machine single timings wander.
      const Outcome base = runBaseline(in, s.iterBaseline);
      // Uses the baseline's iteration count, since traces of different lengths could not be equal.
      same = identical(runRed(in, s.iterBaseline), base);
      double baseSeconds = base.seconds;
      for (int rep = 0; rep < 2; ++rep)
        baseSeconds = std::min(baseSeconds, runBaseline(in, s.iterBaseline).seconds);
      baseMs = 1e3 * baseSeconds / s.iterBaseline;
    }
    allIdentical = allIdentical && same;
    double bestSeconds = 0;
    for (int rep = 0; rep < 3; ++rep) {
      const double seconds = runRed(in, s.iterRed).seconds;
      if (rep == 0 || seconds < bestSeconds) bestSeconds = seconds;
    }
    // Seconds per run to milliseconds per iteration: 0.5 s over 2000 iterations gives 0.25 ms.
    const double redMs = 1e3 * bestSeconds / s.iterRed;
    std::printf("%8d %6d %10d %16.3f %16.4f %8.1f %10s\n", s.n, 5, s.iterRed, baseMs, redMs,
                baseMs / redMs, same ? "yes" : "NO");
  }
  Rf_endEmbeddedR(0);
  // A disagreement at one size is enough for a non-zero exit status, so scripts can detect it.
  return allIdentical ? 0 : 1;
}
