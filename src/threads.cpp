// Thread counts for every parallel region, with the guard against regions
// entered in a forked child, and the team that runs the regions.
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#define ORVANEL_HAVE_POSIX 1
#endif
#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#endif

namespace orvanel {
namespace {

#ifdef ORVANEL_HAVE_POSIX
// The process that first ran more than one thread here, and so owns the
// teams' threads. A process whose id differs is a forked child
// (or a child's child). Comparing process ids needs no fork handler, which
// could outlive this library if it is unloaded.
std::atomic<pid_t> threadsOwner{0};

bool inForkedChild() {
  const pid_t owner = threadsOwner.load();
  return owner != 0 && owner != getpid();
}

void claimThreads() {
  pid_t none = 0;
  threadsOwner.compare_exchange_strong(none, getpid());
}
#else
bool inForkedChild() { return false; }
void claimThreads() {}
#endif


#if defined(__linux__)
// The stack a new thread takes: the stack limit, which the C library takes
// as its default (32 MB when the limit is unlimited).
double threadStackBytes() {
  struct rlimit stack;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    return static_cast<double>(stack.rlim_cur);
  return 32.0 * 1024 * 1024;
}

// Threads beyond this one that fit in half the address space left under the
// process's limit (ulimit -v), each with its stack and the 64 MB the C
// library reserves for a thread's allocations; kMaxThreads when unlimited.
int threadsTheAddressSpaceHolds() {
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return kMaxThreads;
  double used = 0;
  if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) == 1) used = static_cast<double>(pages) * sysconf(_SC_PAGESIZE);
    std::fclose(f);
  }
  const double room = (static_cast<double>(as.rlim_cur) - used) / 2;
  const double perThread = threadStackBytes() + 64.0 * 1024 * 1024;
  if (room <= perThread) return 0;
  return static_cast<int>(std::min<double>(room / perThread, kMaxThreads));
}
#else
int threadsTheAddressSpaceHolds() { return kMaxThreads; }
#endif

}  // namespace

long processId() {
#ifdef ORVANEL_HAVE_POSIX
  return static_cast<long>(getpid());
#else
  return 0;
#endif
}

int availableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(std::min<unsigned>(n, kMaxThreads)) : 1;
}

int usableThreads(int requested) {
  int n = std::max(1, std::min(requested, kMaxThreads));
  n = std::min(n, availableProcessors());
  if (n <= 1 || inForkedChild()) return 1;
  n = std::min(n, 1 + threadsTheAddressSpaceHolds());
  if (n <= 1) return 1;
  claimThreads();
  return n;
}

// ---- threads that did not start ----

namespace {
std::mutex shortfallMutex;
ThreadShortfall worstShortfall{0, 0};
}  // namespace

void noteThreadShortfall(int asked, int started) {
  if (started >= asked) return;
  std::lock_guard<std::mutex> lock(shortfallMutex);
  if (asked - started > worstShortfall.asked - worstShortfall.started)
    worstShortfall = {asked, started};
}

ThreadShortfall takeThreadShortfall() {
  std::lock_guard<std::mutex> lock(shortfallMutex);
  const ThreadShortfall s = worstShortfall;
  worstShortfall = {0, 0};
  return s;
}

// ---- the team ----

namespace {

// How long a waiting thread spins before it sleeps: long enough to span the
// gap between two sweeps of a chain, short enough that threads parked
// between runs give their cores back at once.
constexpr std::chrono::nanoseconds kSpinFor(20000);

// Spins until ready() or kSpinFor has passed; whether ready() held.
template <typename Ready>
bool spinUntil(Ready ready) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      spinPause();
    }
    if (Clock::now() >= until) return ready();
  }
}

}  // namespace

ThreadTeam::ThreadTeam(int threads)
    : parking_(new (std::nothrow) Parking()), owner_(processId()) {
  const int wanted = usableThreads(threads);
  try {
    if (parking_ == nullptr) throw std::bad_alloc();
    helpers_.reserve(static_cast<std::size_t>(wanted - 1));
  } catch (const std::bad_alloc &) {
    noteThreadShortfall(wanted, 1);
    return;
  }
  for (int w = 1; w < wanted; ++w) {
    std::thread helper;
    if (!startThread(helper, [this, w] { helperLoop(w); })) break;
    helpers_.push_back(std::move(helper));
  }
  noteThreadShortfall(wanted, size());
}

ThreadTeam::~ThreadTeam() {
  if (!ownedHere()) {
    // A forked child: the threads stayed in the parent, and the copy of
    // their parking place still counts them as waiting.
    for (std::thread &t : helpers_) t.detach();
    return;
  }
  quit_.store(true);
  if (parking_ != nullptr) {
    { std::lock_guard<std::mutex> lock(parking_->mutex); }
    parking_->wake.notify_all();
  }
  for (std::thread &t : helpers_) t.join();
  delete parking_;
}

bool ThreadTeam::ownedHere() const { return owner_ == processId(); }

bool ThreadTeam::run(int parts, Task task, void *context, int active) {
  active = std::min(active, size());
  if (active <= 1 || parts <= 1 || !ownedHere()) {
    bool ok = true;
    for (int part = 0; part < parts; ++part) ok = task(context, part, 0) && ok;
    return ok;
  }
  ++region_;
  task_ = task;
  context_ = context;
  failed_.store(false, std::memory_order_relaxed);
  pending_.store(parts, std::memory_order_relaxed);
  active_.store(tag(region_, active), std::memory_order_relaxed);
  next_.store(tag(region_, 0), std::memory_order_release);
  limit_.store(tag(region_, parts));  // announces the region
  if (sleepers_.load() > 0) {
    { std::lock_guard<std::mutex> lock(parking_->mutex); }
    parking_->wake.notify_all();
  }
  runParts(region_, parts, 0);
  awaitParts();
  return !failed_.load();
}

// Claims and runs parts of `region` until none is left. The part count is
// the one read with the region's number: a thread still looking for parts of
// a finished region must not compare against the count of the next one.
void ThreadTeam::runParts(std::int64_t region, int parts, int worker) {
  int ran = 0;
  std::int64_t t = next_.load(std::memory_order_acquire);
  while (regionOf(t) == region && valueOf(t) < parts) {
    if (!next_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
    if (!task_(context_, valueOf(t), worker)) failed_.store(true, std::memory_order_relaxed);
    ++ran;
    t = next_.load(std::memory_order_acquire);
  }
  if (ran == 0) return;
  if (pending_.fetch_sub(ran) == ran && callerSleeps_.load()) {
    { std::lock_guard<std::mutex> lock(parking_->mutex); }
    parking_->done.notify_one();
  }
}

// The caller's wait for the parts the helpers still run.
void ThreadTeam::awaitParts() {
  const auto finished = [this] { return pending_.load() == 0; };
  if (spinUntil(finished)) return;
  std::unique_lock<std::mutex> lock(parking_->mutex);
  callerSleeps_.store(true);
  parking_->done.wait(lock, finished);
  callerSleeps_.store(false);
}

// A helper's wait for the next region: its announcement, or -1 to quit.
std::int64_t ThreadTeam::awaitRegion(std::int64_t seen) {
  const auto announced = [&] { return quit_.load() || limit_.load() != seen; };
  if (!spinUntil(announced)) {
    std::unique_lock<std::mutex> lock(parking_->mutex);
    sleepers_.fetch_add(1);
    parking_->wake.wait(lock, announced);
    sleepers_.fetch_sub(1);
  }
  return quit_.load() ? -1 : limit_.load();
}

void ThreadTeam::helperLoop(int worker) {
  std::int64_t seen = 0;
  for (;;) {
    const std::int64_t limit = awaitRegion(seen);
    if (limit < 0) return;
    seen = limit;
    const std::int64_t region = regionOf(limit);
    const std::int64_t active = active_.load(std::memory_order_acquire);
    if (regionOf(active) == region && worker >= valueOf(active)) continue;
    runParts(region, valueOf(limit), worker);
  }
}

}  // namespace orvanel
