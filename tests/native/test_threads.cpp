// The thread getter's caps, helper threads that cannot start, and the .Call
// boundary that turns an escaping C++ exception into an R error.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <R_ext/Utils.h>

#include "r_harness.h"
#include "rapi.h"
#include "threads.h"

namespace {

TEST(UsableThreads, WithinOneAndTheProcessors) {
  EXPECT_EQ(orvanel::usableThreads(0), 1);
  EXPECT_EQ(orvanel::usableThreads(-5), 1);
  EXPECT_EQ(orvanel::usableThreads(1), 1);
  const int cores = orvanel::availableProcessors();
  EXPECT_GE(cores, 1);
  // A request of 2^30 is above both caps, so the smaller of the two decides the result.
  EXPECT_EQ(orvanel::usableThreads(1 << 30), std::min(cores, orvanel::kMaxThreads));
}

// Under a memory limit that leaves no room for another thread's stack and
// allocation arena, a region runs on this thread alone.
TEST(UsableThreads, OneWhenTheAddressSpaceLeftHoldsNoThread) {
  if (orvanel::availableProcessors() < 2) GTEST_SKIP() << "one processor";
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  long pages = 0;
  if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
    ASSERT_EQ(std::fscanf(f, "%ld", &pages), 1);
    std::fclose(f);
  }
  // The first field of statm is the whole mapped size in pages, the quantity RLIMIT_AS limits, so
  // it is scaled to bytes.
  const rlim_t used = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE);
  struct rlimit tight = old;
  // Leaves 32 MiB of new mappings. Only the soft limit drops, so the process may raise it again
  // afterwards.
  tight.rlim_cur = used + (32u << 20);
  if (old.rlim_max != RLIM_INFINITY && tight.rlim_cur > old.rlim_max) GTEST_SKIP();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  // Kept in a variable so that the old limit is back before an expectation can fail and allocate
  // its message.
  const int n = orvanel::usableThreads(8);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_EQ(n, 1);
  // The same process now gets two, so the earlier answer came from the limit and was not
  // remembered.
  EXPECT_EQ(orvanel::usableThreads(2), 2);
}

TEST(StartThread, RunsTheBodyOrLeavesTheThreadEmpty) {
  std::atomic<bool> ran{false};
  std::thread t;
  // Asserted, since joining a thread that never started would throw.
  ASSERT_TRUE(orvanel::startThread(t, [&ran] { ran = true; }));
  t.join();
  EXPECT_TRUE(ran);
}

// Bodies in the form R_ToplevelExec calls. The lambdas spell out SEXP because one that only throws
// would deduce void.
struct Throwing {
  static void body(void *) {
    orvanel::rapi::guarded("entry", []() -> SEXP { throw std::runtime_error("it broke"); });
  }
  static void outOfMemory(void *) {
    orvanel::rapi::guarded("entry", []() -> SEXP { throw std::bad_alloc(); });
  }
};

TEST(Guarded, AnEscapingExceptionBecomesAnRError) {
  // R_ToplevelExec returns FALSE when an R error ends the body, which keeps the jump from leaving
  // the test.
  EXPECT_FALSE(R_ToplevelExec(Throwing::body, nullptr));
  EXPECT_NE(std::string(CHAR(STRING_ELT(rtest::eval("geterrmessage()"), 0))).find("entry: it broke"),
            std::string::npos);
  EXPECT_FALSE(R_ToplevelExec(Throwing::outOfMemory, nullptr));
  EXPECT_NE(std::string(CHAR(STRING_ELT(rtest::eval("geterrmessage()"), 0)))
                .find("entry: not enough memory"),
            std::string::npos);
  SEXP value = orvanel::rapi::guarded("entry", [] { return Rf_ScalarInteger(7); });
  EXPECT_EQ(INTEGER(value)[0], 7);
}

}  // namespace
