// The fork-join pool itself: join, install, nesting, failures, sleeping.
#include "threads/pool.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dolvi::threads {
namespace {

using namespace std::chrono_literals;

// Waits for `parties` threads; false if they did not all come within a
// minute (a deadlock turns into a failure instead of a hang).
class Gate {
 public:
  explicit Gate(std::size_t parties) : parties_(parties) {}
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> guard(lock_);
    if (++arrived_ == parties_) signal_.notify_all();
    return signal_.wait_for(guard, 60s, [&] { return arrived_ >= parties_; });
  }

 private:
  std::size_t parties_;
  std::size_t arrived_ = 0;
  std::mutex lock_;
  std::condition_variable signal_;
};

long fib(Pool& pool, int n) {
  if (n < 2) return n;
  long a = 0, b = 0;
  pool.join([&] { a = fib(pool, n - 1); }, [&] { b = fib(pool, n - 2); });
  return a + b;
}

long fib_plain(int n) { return n < 2 ? n : fib_plain(n - 1) + fib_plain(n - 2); }

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The scheduler state letter of one of our threads ('S' sleeping, 'R' running).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// True once every thread sleeps in three samples running (checked for up to
// twenty seconds: a spinning thread never gets there).
bool all_come_to_sleep(const std::vector<pid_t>& tids) {
  int calm = 0;
  for (int round = 0; round < 2000 && calm < 3; ++round) {
    bool sleeping = true;
    for (pid_t tid : tids) sleeping = sleeping && thread_state(tid) == 'S';
    calm = sleeping ? calm + 1 : 0;
    std::this_thread::sleep_for(10ms);
  }
  return calm == 3;
}

class PoolSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PoolSizes, JoinRecursionGivesPlainResult) {
  Pool pool(GetParam());
  EXPECT_EQ(pool.size(), GetParam());
  for (int n : {0, 1, 2, 10, 22}) EXPECT_EQ(fib(pool, n), fib_plain(n)) << n;
}

TEST_P(PoolSizes, ExactlyThatManyWorkersRunAtOnce) {
  // Every worker must be inside a task at the same moment for the gate to
  // open; the indices seen are 0..n-1, each once.
  const std::size_t n = GetParam();
  Pool pool(n);
  Gate gate(n);
  std::mutex lock;
  std::multiset<std::size_t> seen;
  std::atomic<bool> all_came{true};
  std::function<void(std::size_t, std::size_t)> spread = [&](std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) {
      {
        std::lock_guard<std::mutex> guard(lock);
        seen.insert(pool.worker_index());
      }
      if (!gate.arrive_and_wait()) all_came = false;
      return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    pool.join([&] { spread(lo, mid); }, [&] { spread(mid, hi); });
  };
  pool.install([&] { spread(0, n); });
  ASSERT_TRUE(all_came);
  std::multiset<std::size_t> expected;
  for (std::size_t i = 0; i < n; ++i) expected.insert(i);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(pool.worker_index(), n);  // the test thread is no worker
}

TEST_P(PoolSizes, InstallReturnsValueAndRunsOnAWorker) {
  Pool pool(GetParam());
  const std::size_t index = pool.install([&] { return pool.worker_index(); });
  EXPECT_LT(index, pool.size());
  // A worker installing into its own pool runs inline.
  const bool same = pool.install([&] {
    const std::size_t outer = pool.worker_index();
    return pool.install([&] { return pool.worker_index(); }) == outer;
  });
  EXPECT_TRUE(same);
  pool.install([] {});  // void work
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolSizes, ::testing::Values(1, 2, 3, 8, 16, 64));

TEST(Pool, FailureOfEitherSideReachesTheCallerAfterBothEnded) {
  Pool pool(4);
  for (int round = 0; round < 50; ++round) {
    // b is slow and probably stolen; a throws at once. b's frame data must
    // stay valid until b has ended, and the join must wait for it.
    std::atomic<bool> b_ended{false};
    try {
      pool.join([] { throw std::runtime_error("left"); },
                [&] {
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                  b_ended = true;
                });
      FAIL() << "no failure";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "left");
      EXPECT_TRUE(b_ended);
    }
  }
  // Both fail: a's failure wins. Only b fails: b's failure arrives.
  EXPECT_THROW(pool.join([] { throw std::logic_error("a"); }, [] { throw std::runtime_error("b"); }),
               std::logic_error);
  EXPECT_THROW(pool.join([] {}, [] { throw std::runtime_error("b"); }), std::runtime_error);
  EXPECT_THROW(pool.install([]() -> int { throw 7; }), int);
  EXPECT_EQ(fib(pool, 18), fib_plain(18));  // still usable
}

TEST(Pool, InstallFromSeveralOutsideThreadsAtOnce) {
  Pool pool(3);
  std::vector<std::thread> callers;
  std::vector<long> results(8, -1);
  for (std::size_t t = 0; t < results.size(); ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        results[t] = pool.install([&] { return fib(pool, 15 + static_cast<int>(t % 3)); });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(results[t], fib_plain(15 + static_cast<int>(t % 3)));
  }
}

TEST(Pool, InstallWhileWorkersSleep) {
  Pool pool(4);
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(20ms);  // long enough for the workers to fall asleep
    EXPECT_EQ(fib(pool, 12), fib_plain(12));
  }
}

TEST(Pool, WorkerOfAnotherPoolKeepsServingItsOwnPool) {
  // outer's only worker waits for inner, whose work needs outer again: the
  // waiting worker must run that job itself or nothing ever finishes.
  Pool outer(1), inner(1);
  const int result = outer.install([&] {
    return inner.install([&] { return outer.install([&] { return 40; }) + 2; });
  });
  EXPECT_EQ(result, 42);
  // A join issued from the other pool's worker runs on this pool.
  std::size_t a_index = 99, b_index = 99;
  outer.install([&] {
    inner.join([&] { a_index = inner.worker_index(); }, [&] { b_index = inner.worker_index(); });
  });
  EXPECT_EQ(a_index, 0u);
  EXPECT_EQ(b_index, 0u);
  // Failures cross the pools as well.
  EXPECT_THROW(outer.install([&] { inner.install([] { throw std::runtime_error("x"); }); }),
               std::runtime_error);
}

TEST(Pool, ManyShortLivedPools) {
  for (int round = 0; round < 2000; ++round) {
    Pool pool(1 + round % 5);
    if (round % 2 == 0) {
      EXPECT_EQ(fib(pool, 6), 8);  // odd rounds: never used
    }
  }
}

TEST(Pool, IdleWorkersAndAWaitingCallerSleep) {
  Pool pool(6);
  std::vector<pid_t> workers(pool.size());
  Gate gate(pool.size());
  std::function<void(std::size_t, std::size_t)> record = [&](std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) {
      workers[pool.worker_index()] = thread_id();
      gate.arrive_and_wait();
      return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    pool.join([&] { record(lo, mid); }, [&] { record(mid, hi); });
  };
  pool.install([&] { record(0, pool.size()); });
  EXPECT_TRUE(all_come_to_sleep(workers));

  // A caller waiting for a long job sleeps too, and so do the workers with
  // nothing to do.
  std::atomic<bool> release{false};
  std::atomic<pid_t> busy{0}, caller{0};
  std::thread waiting([&] {
    caller = thread_id();
    pool.install([&] {
      busy = thread_id();
      while (!release) std::this_thread::sleep_for(1ms);
    });
  });
  while (busy == 0 || caller == 0) std::this_thread::sleep_for(1ms);
  std::vector<pid_t> quiet{caller.load()};
  for (pid_t tid : workers) {
    if (tid != busy) quiet.push_back(tid);
  }
  EXPECT_TRUE(all_come_to_sleep(quiet));
  release = true;
  waiting.join();
}

// Set once; waited for with a deadline, so that a lost wake-up shows as a
// failure instead of a hang.
class Flag {
 public:
  void set() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = true;
    signal_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(lock_);
    return signal_.wait_for(guard, 20s, [&] { return set_; });
  }

 private:
  bool set_ = false;
  std::mutex lock_;
  std::condition_variable signal_;
};

TEST(Pool, AWakeUpForANewJobGoesToAWorkerThatLooksForIt) {
  // Three workers play three parts. The forker forks J and falls asleep
  // waiting for it while the thief runs J; the third worker has nothing left
  // to do and sleeps too. The moment J ends, its thief forks c and waits for
  // c to start elsewhere, and the forker, woken by J's end, waits for c as
  // well: only the sleeper can run c. If the wake-up for c went to the
  // forker (already woken, it looks for no work), c would never start.
  // Which sleeper a wake-up tries first rotates, so the rounds try both.
  Pool pool(3);
  for (int round = 0; round < 24; ++round) {
    Flag k_started, j_started, c_started;
    std::atomic<pid_t> forker{0}, sleeper{0};
    std::atomic<bool> all_met{true};
    auto expect = [&](Flag& flag) {
      if (!flag.wait()) all_met = false;
    };
    pool.install([&] {
      pool.join(
          [&] {  // the forker
            forker = thread_id();
            expect(k_started);
            pool.join([&] { expect(j_started); },
                      [&] {  // J, which only the thief is free to take
                        j_started.set();
                        all_come_to_sleep({forker.load(), sleeper.load()});
                      });
            expect(c_started);
          },
          [&] {  // the thief
            pool.join([&] { expect(k_started); },
                      [&] {  // K, on the third worker: keeps it busy until J is taken
                        sleeper = thread_id();
                        k_started.set();
                        expect(j_started);
                      });
            pool.join([&] { expect(c_started); }, [&] { c_started.set(); });
          });
    });
    ASSERT_TRUE(all_met) << "round " << round;
  }
}

TEST(Pool, AWakeUpForANewJobIsPassedOnByAWaiterWhoseJobEnded) {
  // The same three parts, but c comes from outside the pool just as J ends:
  // the forker may be woken for c and find J ended before it looks for
  // work. Then it must pass the wake-up on to the sleeper, as the forker and
  // the thief both wait for c to start.
  Pool pool(3);
  for (int round = 0; round < 24; ++round) {
    Flag k_started, j_started, c_started, inject;
    std::atomic<bool> injecting{false};
    std::atomic<pid_t> forker{0}, sleeper{0};
    std::atomic<bool> all_met{true};
    auto expect = [&](Flag& flag) {
      if (!flag.wait()) all_met = false;
    };
    std::thread outside([&] {
      expect(inject);
      injecting = true;
      pool.install([&] { c_started.set(); });
    });
    pool.install([&] {
      pool.join(
          [&] {  // the forker
            forker = thread_id();
            expect(k_started);
            pool.join([&] { expect(j_started); },
                      [&] {  // J, which only the thief is free to take
                        j_started.set();
                        all_come_to_sleep({forker.load(), sleeper.load()});
                        inject.set();
                        while (!injecting) std::this_thread::yield();
                      });
            expect(c_started);
          },
          [&] {  // the thief
            pool.join([&] { expect(k_started); },
                      [&] {  // K, on the third worker, which then sleeps
                        sleeper = thread_id();
                        k_started.set();
                        expect(j_started);
                      });
            expect(c_started);
          });
    });
    outside.join();
    ASSERT_TRUE(all_met) << "round " << round;
  }
}

TEST(Pool, ZeroThreadsMeansOne) {
  Pool pool(0);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(fib(pool, 10), 55);
}

TEST(MakePool, AbsurdCountFailsWithItsReason) {
  auto made = make_pool(std::uint64_t{1} << 62);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.failure().rfind("thread pool: ", 0), 0u) << made.failure();
  EXPECT_GT(made.failure().size(), std::string("thread pool: ").size());
  auto other = make_pool(std::uint64_t{1} << 62, "pool failed: ");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.failure().rfind("pool failed: ", 0), 0u) << other.failure();

  auto fine = make_pool(3);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine.value()->size(), 3u);
}

}  // namespace
}  // namespace dolvi::threads
