// Thread counts for every parallel region, with the guard against regions
// entered in a forked child.
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#define ORVANEL_HAVE_POSIX 1
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace orvanel {
namespace {

#ifdef ORVANEL_HAVE_POSIX
// The process that first ran more than one thread here, and so owns the
// threading runtime's workers. A process whose id differs is a forked child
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

}  // namespace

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
  claimThreads();
  return n;
}

}  // namespace orvanel
