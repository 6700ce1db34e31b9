#pragma once
// A fork-join pool with exactly N worker threads, owned by one call.
//
// Each worker keeps a deque of forked jobs: it pushes and pops at the back,
// idle workers steal from the front. A job lives on the stack of the thread
// that forked it, so forking allocates nothing. No pool outlives its call,
// which keeps the module usable in a child process after fork().
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "threads/outcome.hpp"

namespace dolvi::threads {

class Pool;

struct Job {
  void (*execute)(Job&) = nullptr;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
};

namespace detail {

struct WorkerContext {
  const Pool* pool = nullptr;
  std::size_t index = 0;
};
inline thread_local WorkerContext CURRENT_WORKER;

template <class F>
struct JobOf : Job {
  explicit JobOf(F& fn) : fn(fn) { execute = &run; }
  F& fn;
  static void run(Job& job) {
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
  // when a thread cannot be created; the threads already started are joined.
  explicit Pool(std::size_t n_threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t size() const { return workers_.size(); }

  // The calling worker's index in 0..size()-1, or size() for any other thread.
  std::size_t worker_index() const {
    const auto& ctx = detail::CURRENT_WORKER;
    return ctx.pool == this ? ctx.index : size();
  }

  // Runs fn on one of this pool's workers and returns its result; failures
  // are rethrown here. A worker of this pool runs fn inline.
  template <class F>
  auto install(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (worker_index() < size()) return fn();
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
    if (self == size()) {
      install([&] { join(a, b); });
      return;
    }
    detail::JobOf<std::remove_reference_t<B>> job_b(b);
    push_local(self, &job_b);
    std::exception_ptr failure_a;
    try {
      a();
    } catch (...) {
      failure_a = std::current_exception();
    }
    if (pop_local_if(self, &job_b)) {
      execute(job_b);
    } else {
      help_until(self, job_b.done);
    }
    if (failure_a) std::rethrow_exception(failure_a);
    if (job_b.failure) std::rethrow_exception(job_b.failure);
  }

 private:
  struct Worker {
    std::mutex lock;
    std::deque<Job*> jobs;
    std::thread thread;
  };

  template <class F>
  void run_injected(F& body) {
    detail::JobOf<F> job(body);
    {
      std::lock_guard<std::mutex> guard(injected_lock_);
      injected_.push_back(&job);
    }
    wake();
    wait_outside(job.done);
    if (job.failure) std::rethrow_exception(job.failure);
  }

  void execute(Job& job);
  void push_local(std::size_t self, Job* job);
  bool pop_local_if(std::size_t self, Job* job);
  Job* find_job(std::size_t self);
  void help_until(std::size_t self, const std::atomic<bool>& done);
  void wait_outside(const std::atomic<bool>& done);
  void sleep_unless(std::uint64_t seen_epoch, const std::atomic<bool>* done);
  void wake();
  void worker_main(std::size_t self);
  void stop_and_join();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex injected_lock_;
  std::deque<Job*> injected_;
  std::mutex sleep_lock_;
  std::condition_variable sleep_signal_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint64_t> sleepers_{0};
  std::atomic<bool> stopping_{false};
};

// The pool of one call, or "thread pool: <reason>" when it cannot be built.
Outcome<std::unique_ptr<Pool>> make_pool(std::uint64_t n_threads);

}  // namespace dolvi::threads
