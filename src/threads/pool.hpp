#pragma once
// A fork-join pool with exactly N worker threads, owned by one call.
//
// Each worker keeps a deque of forked jobs: it pushes and pops at the back,
// idle workers steal from the front. A job lives on the stack of the thread
// that forked it, so forking allocates nothing. No pool outlives its call,
// which keeps the module usable in a child process after fork().
//
// Idle workers spin briefly, then sleep until a new job is pushed (one
// sleeper is woken per job) or until the job they wait for completes (its
// waiter alone is woken). A thread waiting for work it handed to a pool costs
// no CPU while it waits.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "threads/outcome.hpp"

namespace dolvi::threads {

class Pool;

namespace detail {

// Where one thread sleeps. A job's completer sets `done` and signals the
// waiter under this lock; a waiter that saw `done` takes the lock once more
// before it may go away, so the completer is finished with it by then.
struct Sleeper {
  std::mutex lock;
  std::condition_variable signal;
  bool notified = false;            // guarded by lock
  bool for_new_job = false;         // guarded by lock: the wake-up came from a push
  std::atomic<bool> asleep{false};  // written under lock; counted in *sleepers while set
  // The count of the pool this thread works for; null for a thread outside
  // every pool, which is never counted.
  std::atomic<std::size_t>* sleepers = nullptr;
};

// Wakes s; the caller holds s.lock. Whoever wakes a counted sleeper first
// uncounts it, so a pusher's wake-up never goes to a thread already woken
// for another reason (which would not look for the pushed job).
void wake(Sleeper& s) noexcept;

}  // namespace detail

struct Job {
  void (*execute)(Job&) = nullptr;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  // The thread to wake once done is set; it outlives the job.
  detail::Sleeper* waiter = nullptr;
};

namespace detail {

struct WorkerContext {
  Pool* pool = nullptr;
  std::size_t index = 0;
};
inline thread_local WorkerContext CURRENT_WORKER;

template <class F>
struct JobOf : Job {
  explicit JobOf(F& body) : fn(body) { execute = &run; }
  F& fn;
  // Never throws: a failure is kept for the thread that waits for the job.
  static void run(Job& job) noexcept {
    auto& self = static_cast<JobOf&>(job);
    try {
      self.fn();
    } catch (...) {
      self.failure = std::current_exception();
    }
  }
};

}  // namespace detail

class Pool {
 public:
  // Starts exactly n_threads workers (at least 1). Throws std::system_error
  // when a thread cannot be created (std::bad_alloc or std::length_error
  // when the bookkeeping cannot be allocated); the threads already started
  // are stopped and joined first.
  explicit Pool(std::size_t n_threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t size() const { return size_; }

  // The calling worker's index in 0..size()-1, or size() for any other thread.
  std::size_t worker_index() const {
    const auto& ctx = detail::CURRENT_WORKER;
    return ctx.pool == this ? ctx.index : size_;
  }

  // Runs fn on one of this pool's workers and returns its result; failures
  // are rethrown here. A worker of this pool runs fn inline; a worker of
  // another pool keeps running its own pool's jobs while it waits.
  template <class F>
  auto install(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (worker_index() < size_) return fn();
    if constexpr (std::is_void_v<R>) {
      auto body = [&] { fn(); };
      run_injected(body);
    } else {
      std::optional<R> result;
      auto body = [&] { result.emplace(fn()); };
      run_injected(body);
      return std::move(*result);
    }
  }

  // Runs a and b, b possibly on another worker; returns when both are done.
  // A failure of a is rethrown before one of b.
  template <class A, class B>
  void join(A&& a, B&& b) {
    const std::size_t self = worker_index();
    if (self == size_) {
      install([&] { join(a, b); });
      return;
    }
    detail::JobOf<std::remove_reference_t<B>> job_b(b);
    job_b.waiter = &workers_[self]->sleep;
    push_local(self, &job_b);  // from here on job_b must outlive every thief
    std::exception_ptr failure_a;
    try {
      a();
    } catch (...) {
      failure_a = std::current_exception();
    }
    if (pop_local_if(self, &job_b)) {
      job_b.execute(job_b);
    } else {
      help_until(self, job_b);
    }
    if (failure_a) std::rethrow_exception(failure_a);
    if (job_b.failure) std::rethrow_exception(job_b.failure);
  }

 private:
  struct Worker {
    std::mutex lock;
    std::deque<Job*> jobs;
    detail::Sleeper sleep;
    std::thread thread;
  };

  template <class F>
  void run_injected(F& body) {
    detail::JobOf<F> job(body);
    detail::Sleeper outside;
    const detail::WorkerContext ctx = detail::CURRENT_WORKER;
    job.waiter = ctx.pool ? &ctx.pool->workers_[ctx.index]->sleep : &outside;
    inject(&job);
    if (ctx.pool) {
      // A worker of another pool: its own pool may need it to make progress.
      ctx.pool->help_until(ctx.index, job);
    } else {
      wait_outside(job);
    }
    if (job.failure) std::rethrow_exception(job.failure);
  }

  void inject(Job* job);
  void execute(Job& job) noexcept;
  void push_local(std::size_t self, Job* job);
  bool pop_local_if(std::size_t self, Job* job) noexcept;
  Job* find_job(std::size_t self) noexcept;
  bool has_work() noexcept;
  void help_until(std::size_t self, Job& job) noexcept;
  static void wait_outside(Job& job) noexcept;
  // True when woken for a pushed job: the caller must look for it or pass
  // the wake-up on.
  bool sleep(std::size_t self, const Job* awaited) noexcept;
  void wake_one() noexcept;
  void worker_main(std::size_t self) noexcept;
  void stop_and_join() noexcept;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t size_ = 0;
  std::mutex injected_lock_;
  std::deque<Job*> injected_;
  // Workers counted asleep; a pusher wakes one only when this is above 0.
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<std::size_t> next_wake_{0};
  // Workers wait at this gate until every thread has started (or the pool
  // gave up), so none looks at workers_ while it still grows.
  std::mutex start_lock_;
  std::condition_variable start_signal_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
};

// The pool of one call, or `prefix` followed by the reason when it cannot be
// built ("thread pool: Resource temporarily unavailable").
Outcome<std::unique_ptr<Pool>> make_pool(std::uint64_t n_threads,
                                         std::string_view prefix = "thread pool: ");

}  // namespace dolvi::threads
