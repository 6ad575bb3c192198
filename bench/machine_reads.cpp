// How far this machine's memory lets scattered reads scale with threads, at
// the moment it runs: the ceiling for a sampler whose iterations are mostly
// misses (a node's walks, its sums' slots, its table entries). Each thread
// makes the same number of independent reads at random over a table of
// 1 GiB, so that with T threads the work is T times one thread's; the
// speed-up is T times one thread's time over T threads' time. A loop of
// arithmetic alone, which should scale with the cores, is timed beside it.
// On a shared machine the figures move from one hour to the next: run this
// beside a thread-scaling benchmark (bench/gibbs/r_path_threads.R) to read
// that one's speed-ups against what the memory gave in the same hour.
//
//   build/bench/machine_reads [threads, comma-separated] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kTableWords = std::size_t(1) << 27;  // 1 GiB of 64-bit words
constexpr long kReadsPerThread = 50'000'000;
constexpr long kStepsPerThread = 200'000'000;

std::uint64_t nextState(std::uint64_t x) {
  return x * 6364136223846793005ull + 1442695040888963407ull;
}

// Sums of what each thread read or computed.
std::uint64_t scatteredReads(const std::vector<std::uint64_t> &table, int thread) {
  std::uint64_t x = static_cast<std::uint64_t>(thread) + 1, sum = 0;
  for (long i = 0; i < kReadsPerThread; ++i) {
    x = nextState(x);
    sum += table[(x >> 20) & (kTableWords - 1)];
  }
  return sum;
}

std::uint64_t arithmetic(int thread) {
  std::uint64_t x = static_cast<std::uint64_t>(thread) + 1, sum = 0;
  for (long i = 0; i < kStepsPerThread; ++i) {
    x = nextState(x);
    sum += x >> 33;
  }
  return sum;
}

template <typename Work>
double secondsOn(int threads, Work work) {
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t) team.emplace_back([&, t] { sums[t] = work(t); });
  for (std::thread &t : team) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Kept, so that no loop is optimised away.
  static volatile std::uint64_t kept;
  for (std::uint64_t s : sums) kept = kept + s;
  return seconds;
}

std::vector<int> threadCounts(const char *text) {
  std::vector<int> counts;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const int count = std::atoi(item.c_str());
    if (count > 0) counts.push_back(count);
  }
  return counts;
}

}  // namespace

int main(int argc, char **argv) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<int> counts = argc > 1 ? threadCounts(argv[1]) : std::vector<int>{};
  if (counts.empty()) counts = {1, 2, 4, 8, static_cast<int>(cores)};
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  if (std::find(counts.begin(), counts.end(), 1) == counts.end()) counts.insert(counts.begin(), 1);

  std::vector<std::uint64_t> table(kTableWords);
  for (std::size_t i = 0; i < kTableWords; ++i) table[i] = i * 0x9E3779B97F4A7C15ull;

  // The lowest of the repeats: other work on the machine only adds time.
  const auto best = [&](int threads, auto work) {
    double lowest = 1e300;
    for (int r = 0; r < repeats; ++r) lowest = std::min(lowest, secondsOn(threads, work));
    return lowest;
  };
  const auto reads = [&](int t) { return scatteredReads(table, t); };
  const double readsOne = best(1, reads);
  const double arithmeticOne = best(1, arithmetic);
  std::printf("threads  scattered reads: s, speed-up   arithmetic: s, speed-up\n");
  for (int threads : counts) {
    const double r = threads == 1 ? readsOne : best(threads, reads);
    const double a = threads == 1 ? arithmeticOne : best(threads, arithmetic);
    std::printf("%7d  %8.3f %8.2fx            %8.3f %8.2fx\n", threads, r, threads * readsOne / r, a,
                threads * arithmeticOne / a);
  }
  return 0;
}
