// The runner thread: result or failure text, stop flag, pool build failure,
// and use after fork().
#include "threads/runner.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threads/parallel.hpp"

namespace dolvi::threads {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True when built with the address or thread sanitizer, as these macros report.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// What the waiting side does: wait in slices until the outcome is there.
template <class R>
Outcome<R> wait_and_finish(RunnerThread<R>& runner) {
  // wait_for returns true once the outcome is ready. finish is called only after that.
  while (!runner.wait_for(10ms)) {
  }
  return runner.finish();
}

// A thrown type that carries no message.
struct Thing {};

TEST(PanicMessage, OwnMessageOrTheStandardText) {
  // The argument is thrown by value, and panic_message is given the captured exception.
  auto message_of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return panic_message(std::current_exception());
    }
  };
  EXPECT_EQ(message_of(std::runtime_error("index 7 out of range")), "index 7 out of range");
  EXPECT_EQ(message_of(std::logic_error("bad")), "bad");
  EXPECT_EQ(message_of(std::string("from a string")), "from a string");
  // The literal is thrown as a const char pointer.
  EXPECT_EQ(message_of("from a literal"), "from a literal");
  // An empty message falls back to the standard text, as an empty string does below.
  EXPECT_EQ(message_of(std::runtime_error("")), "a panic without a message");
  EXPECT_EQ(message_of(42), "a panic without a message");
  EXPECT_EQ(message_of(Thing{}), "a panic without a message");
  EXPECT_EQ(message_of(std::string()), "a panic without a message");
  // A null exception pointer also gives the standard text.
  EXPECT_EQ(panic_message(nullptr), "a panic without a message");
}

TEST(Runner, ResultOfWorkThatUsesThePool) {
  for (std::uint64_t threads : {1, 2, 7}) {
    RunnerThread<std::uint64_t> runner(threads, [threads](Pool& pool, const StopFlag& stop) {
      EXPECT_FALSE(stop.load());
      EXPECT_EQ(pool.size(), threads);
      // The work is called on one of the pool's own workers.
      EXPECT_LT(pool.worker_index(), pool.size());  // work runs inside the pool
      return parallel_reduce(
          pool, 0, 100000, 100, std::uint64_t{0},
          [](std::size_t lo, std::size_t hi) {
            std::uint64_t s = 0;
            for (std::size_t i = lo; i < hi; ++i) s += i;
            return s;
          },
          [](std::uint64_t a, std::uint64_t b) { return a + b; });
    });
    auto outcome = wait_and_finish(runner);
    ASSERT_TRUE(outcome.ok()) << outcome.failure();
    // 0 + 1 + ... + 99999 = 4999950000.
    EXPECT_EQ(outcome.value(), 99999ull * 100000ull / 2);
    EXPECT_FALSE(runner.late_failure());
  }
}

TEST(Runner, FailuresBecomeText) {
  struct Case {
    std::function<int(Pool&, const StopFlag&)> work;
    const char* text;
  };
  // A thrown message is kept. Throws without a message become the standard text, including
  // failures raised inside parallel_for and on the second side of a join.
  const Case cases[] = {
      {[](Pool&, const StopFlag&) -> int { throw std::out_of_range("seq_offsets decrease"); },
       "seq_offsets decrease"},
      {[](Pool&, const StopFlag&) -> int { throw 17; }, "a panic without a message"},
      {[](Pool& pool, const StopFlag&) -> int {
         parallel_for(pool, 0, 100000, [](std::size_t i) {
           if (i == 77777) throw std::runtime_error("invariant broken at 77777");
         });
         return 0;
       },
       "invariant broken at 77777"},
      {[](Pool& pool, const StopFlag&) -> int {
         pool.join([] {}, [] { throw Thing{}; });
         return 0;
       },
       "a panic without a message"},
  };
  for (const Case& c : cases) {
    RunnerThread<int> runner(3, c.work);
    auto outcome = wait_and_finish(runner);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure(), c.text);
  }
}

TEST(Runner, PoolThatCannotBeBuilt) {
  std::atomic<bool> ran{false};
  // A pool of 2^62 threads cannot be built, so the work must never run.
  RunnerThread<int> runner(std::uint64_t{1} << 62, [&](Pool&, const StopFlag&) {
    ran = true;
    return 1;
  });
  // Even a zero wait reports the outcome as ready, because the failure is settled as soon as
  // construction returns.
  EXPECT_TRUE(runner.wait_for(0ms));
  auto outcome = runner.finish();
  ASSERT_FALSE(outcome.ok());
  // The failure text starts with the same prefix that make_pool uses by default.
  EXPECT_EQ(outcome.failure().rfind("thread pool: ", 0), 0u) << outcome.failure();
  EXPECT_FALSE(ran);
}

TEST(Runner, WorkSeesTheStopFlag) {
  std::atomic<int> rounds{0};
  RunnerThread<int> runner(2, [&](Pool& pool, const StopFlag& stop) {
    int seen = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      parallel_for(pool, 0, 64, [](std::size_t) {});
      seen = ++rounds;
      std::this_thread::sleep_for(1ms);
    }
    return seen;
  });
  // The work never ends on its own: wait until it is under way, then stop it.
  while (rounds < 3) EXPECT_FALSE(runner.wait_for(1ms));
  // Once the flag is set, the loop exits at its next check and returns the rounds it saw.
  runner.request_stop();
  auto outcome = wait_and_finish(runner);
  ASSERT_TRUE(outcome.ok());
  EXPECT_GE(outcome.value(), 3);
}

TEST(Runner, ManyCallsOneAfterAnotherAndSideBySide) {
  for (int round = 0; round < 300; ++round) {
    // 300 runners are created and finished one after another, with thread counts cycling from 1 to
    // 4.
    RunnerThread<int> runner(1 + round % 4, [round](Pool&, const StopFlag&) { return round; });
    auto outcome = wait_and_finish(runner);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), round);
  }
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      RunnerThread<int> runner(3, [t](Pool& pool, const StopFlag&) {
        std::atomic<int> sum{0};
        // Each of the 1000 items adds t, so the result must be 1000 * t.
        parallel_for(pool, 0, 1000, [&](std::size_t) { sum += t; });
        return sum.load();
      });
      auto outcome = wait_and_finish(runner);
      if (outcome.ok() && outcome.value() == 1000 * t) ++good;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(good, 4);
}

// Runs `child` in a forked child process and returns its exit code.
template <class Child>
int in_child(Child child) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  // _exit skips stdio flushing and exit handlers, so the child ends without writing the parent's
  // leftovers.
  if (pid == 0) _exit(child());
  int status = 0;
  // -1 marks a failed fork, a failed wait or an abnormal exit. This keeps it apart from the
  // child's own exit codes.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Runner, WorksInAChildAfterFork) {
  // The parent has run (and released) pools before forking.
  RunnerThread<int> before(4, [](Pool& pool, const StopFlag&) { return pool.install([] { return 1; }); });
  ASSERT_TRUE(wait_and_finish(before).ok());
  const int code = in_child([] {
    RunnerThread<long> runner(4, [](Pool& pool, const StopFlag&) {
      std::atomic<long> sum{0};
      parallel_for(pool, 0, 10000, [&](std::size_t i) { sum += static_cast<long>(i); });
      return sum.load();
    });
    auto outcome = wait_and_finish(runner);
    // 0 + 1 + ... + 9999 = 49995000.
    return outcome.ok() && outcome.value() == 9999L * 10000 / 2 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(Runner, ThreadsThatCannotBeCreated) {
  if (SANITIZED) GTEST_SKIP() << "address-space limits break the sanitizer runtimes";
  // In a child with little address space left, thread stacks cannot be
  // mapped: the pool gives up, joins the threads it had, and says why.
  const int code = in_child([] {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    // The first field of statm is the process's current size in pages.
    statm >> pages;
    // The address-space cap is the current size plus 48 MiB.
    const rlim_t bytes = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (48u << 20);
    const rlimit limit{bytes, bytes};
    // Codes 2, 3 and 4 each name a different way the child went wrong.
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    RunnerThread<int> runner(64, [](Pool&, const StopFlag&) { return 1; });
    auto outcome = wait_and_finish(runner);
    if (outcome.ok()) return 3;
    // The expected text is the "thread pool: " prefix followed by the system's message for EAGAIN.
    return outcome.failure() == "thread pool: Resource temporarily unavailable" ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace dolvi::threads
