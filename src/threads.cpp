// Thread counts for every parallel region, with the guard against regions
// entered in a forked child.
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cctype>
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

#if defined(__linux__)
// The stack a new thread takes: OMP_STACKSIZE for the OpenMP runtime's
// threads when set (a number of kilobytes, or with a B, K, M or G suffix),
// else the stack limit, which the C library takes as its default (32 MB
// when the limit is unlimited).
double threadStackBytes() {
  if (const char *env = std::getenv("OMP_STACKSIZE")) {
    char *end = nullptr;
    const double v = std::strtod(env, &end);
    if (end != env && v > 0) {
      while (*end == ' ') ++end;
      switch (std::toupper(static_cast<unsigned char>(*end))) {
        case 'B': return v;
        case 'M': return v * 1024 * 1024;
        case 'G': return v * 1024 * 1024 * 1024;
        default: return v * 1024;
      }
    }
  }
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

}  // namespace orvanel
