// The one place that decides how many threads a parallel region may use,
// and the package's one way of running a region on several threads: a team
// of threads that stays parked between regions. Every parallel region and
// every helper thread of the package asks here first.
#ifndef ORVANEL_THREADS_H
#define ORVANEL_THREADS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvanel {

// The most threads any region ever starts, whatever is asked: a count past
// what a machine can run only costs memory, and a runtime that fails to start
// a thread ends the process.
constexpr int kMaxThreads = 1024;

// The threads a parallel region may use when `requested` are asked for: at
// least 1, at most kMaxThreads, at most the processors this process can run
// on, and no more than the address space left under the process's memory
// limit can hold the stacks of (a thread that cannot map its stack fails to
// start, and a region would run short-handed); and 1 in a process forked
// after this library first ran threads (a forked child inherits the parked
// teams' state but not their threads, which it would wait for forever). Call
// it on the calling thread before the region, never inside one.
int usableThreads(int requested);

// The processors this process may run on (its affinity mask where the system
// has one), at least 1.
int availableProcessors();

// Starts `thread` running `body`. False, with `thread` left empty, when the
// system cannot start one: the caller then does the work alone, which gives
// the same results.
template <typename Body>
bool startThread(std::thread &thread, Body &&body) noexcept {
  try {
    thread = std::thread(std::forward<Body>(body));
    return true;
  } catch (const std::system_error &) {
    return false;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// This process's id (0 where there is none): an object that starts threads
// keeps the id, and a forked child, whose id differs, leaves them alone.
long processId();

// Tells the processor that this thread spins on a flag another one sets.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Helper threads asked for and started, when the system refused some (the
// process limit on threads, ulimit -u): the largest shortfall since the last
// takeThreadShortfall(), which clears it. Kept for the caller's main thread
// to report once the region is over; {0, 0} when every thread started.
struct ThreadShortfall {
  int asked;    // threads, counting the calling one
  int started;  // of them, counting the calling one
};
void noteThreadShortfall(int asked, int started);
ThreadShortfall takeThreadShortfall();

// Threads that run the parts of one region at a time with the calling
// thread, and stay parked between regions. A thread that waits spins a few
// microseconds (the next region, such as the other layer's sweep, usually
// follows that soon) and then sleeps on a condition variable, so that a
// loaded machine does not lose its cores to threads that only wait.
//
// The team is made and used on one thread (the caller), which takes part in
// every region as worker 0. A thread the system will not start leaves the
// team smaller, noted for takeThreadShortfall(); the parts are the same on
// any number. In a process forked from the one that made the team, whose
// copy has the team's state but none of its threads, every region runs on
// the calling thread, and the destructor leaves the threads and their
// parking place alone.
class ThreadTeam {
 public:
  // Runs part `part` on worker `worker` (0 .. size() - 1); false when it
  // failed, which run() reports. It must not throw.
  using Task = bool (*)(void *context, int part, int worker);

  // A team of at most `threads` threads counting the caller, after
  // usableThreads().
  explicit ThreadTeam(int threads);
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam &) = delete;
  ThreadTeam &operator=(const ThreadTeam &) = delete;

  // Threads counting the caller.
  int size() const { return 1 + static_cast<int>(helpers_.size()); }

  // Runs task on every part in [0, parts), on the calling thread and the
  // team's first `active` - 1 threads, and returns when every part is done:
  // false when a part failed.
  bool run(int parts, Task task, void *context, int active);
  bool run(int parts, Task task, void *context) { return run(parts, task, context, size()); }

 private:
  static std::int64_t tag(std::int64_t region, int value) {
    return (region << 32) | static_cast<std::uint32_t>(value);
  }
  static std::int64_t regionOf(std::int64_t t) { return t >> 32; }
  static int valueOf(std::int64_t t) { return static_cast<int>(t & 0xffffffff); }

  bool ownedHere() const;
  void runParts(std::int64_t region, int parts, int worker);
  std::int64_t awaitRegion(std::int64_t seen);
  void awaitParts();
  void helperLoop(int worker);

  // Where threads sleep. Held by pointer: a forked child leaves it alone,
  // as a copy of a condition variable other threads waited on cannot be
  // destroyed.
  struct Parking {
    std::mutex mutex;
    std::condition_variable wake, done;
  };
  Parking *parking_;
  Task task_ = nullptr;
  void *context_ = nullptr;
  std::int64_t region_ = 0;  // regions begun, on the calling thread
  long owner_;               // the process that started the threads
  // The region in progress and its part count; its active threads; its next
  // part to claim (each tagged with the region's number, so that a thread
  // that wakes late never takes a part of a later region for one of its
  // own); its parts not yet done.
  alignas(64) std::atomic<std::int64_t> limit_{0};
  std::atomic<std::int64_t> active_{0};
  alignas(64) std::atomic<std::int64_t> next_{0};
  alignas(64) std::atomic<int> pending_{0};
  std::atomic<bool> failed_{false};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> callerSleeps_{false};
  std::atomic<bool> quit_{false};
  std::vector<std::thread> helpers_;
};

// Calls body(item, worker) for every item in [0, items) on `team`, items
// claimed one at a time; worker (below team.size()) indexes the caller's
// per-thread scratch. False when a body threw (the others still ran).
template <typename Body>
bool parallelFor(ThreadTeam &team, int items, Body &body) {
  struct Call {
    static bool part(void *context, int item, int worker) {
      try {
        (*static_cast<Body *>(context))(item, worker);
        return true;
      } catch (...) {
        return false;
      }
    }
  };
  return team.run(items, Call::part, &body);
}

}  // namespace orvanel

#endif
