// The one place that decides how many threads a parallel region may use.
// Every OpenMP region and every helper thread of the package asks here first.
#ifndef ORVANEL_THREADS_H
#define ORVANEL_THREADS_H

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace orvanel {

// The most threads any region ever starts, whatever is asked: a count past
// what a machine can run only costs memory, and a runtime that fails to start
// a thread ends the process.
constexpr int kMaxThreads = 1024;

// The threads a parallel region may use when `requested` are asked for: at
// least 1, at most kMaxThreads, at most the processors this process can run
// on, and no more than the address space left under the process's memory
// limit can hold the stacks of (the OpenMP runtime ends the process when it
// cannot start a thread); and 1 in a process forked after this library first
// ran threads (a forked child inherits the OpenMP runtime's state but not its
// threads, and its next parallel region would wait for them forever). Call it
// on the calling thread before the region, never inside one.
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

// Tells the processor that this thread spins on a flag another one sets.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace orvanel

#endif
