#pragma once
// The native half of released-lock execution: a runner thread that owns a
// private pool, runs one computation inside it and hands back a result or a
// failure text. The waiting side (which polls for signals) lives in the
// module frame; nothing here touches Python.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "threads/outcome.hpp"
#include "threads/pool.hpp"

namespace dolvi::threads {

// Set once by the waiting thread; read by the computation at its own cadence.
using StopFlag = std::atomic<bool>;

// The failure's own message, or "a panic without a message".
std::string panic_message(std::exception_ptr failure);

template <class R>
class RunnerThread {
 public:
  using Work = std::function<R(Pool&, const StopFlag&)>;

  // Builds the pool and starts the runner thread. When the pool cannot be
  // built no thread starts and the outcome is that failure. Throws
  // std::system_error when the runner thread itself cannot start.
  RunnerThread(std::uint64_t n_threads, Work work) {
    auto made = make_pool(n_threads);
    if (!made.ok()) {
      early_failure_ = made.failure();
      return;
    }
    std::promise<Outcome<R>> channel;
    result_ = channel.get_future();
    thread_ = std::thread(
        [this, pool = std::move(made.value()), channel = std::move(channel),
         work = std::move(work)]() mutable {
          send(channel, *pool, work);
          try {
            pool.reset();
          } catch (...) {
            late_failure_ = panic_message(std::current_exception());
          }
        });
  }

  ~RunnerThread() {
    if (thread_.joinable()) thread_.join();
  }
  RunnerThread(const RunnerThread&) = delete;
  RunnerThread& operator=(const RunnerThread&) = delete;

  // True once a result or failure is ready (or the runner ended without one).
  bool wait_for(std::chrono::milliseconds slice) {
    if (early_failure_) return true;
    return result_.wait_for(slice) == std::future_status::ready;
  }

  void request_stop() { stop_.store(true, std::memory_order_release); }

  // Waits for the runner thread to end and returns what it sent.
  Outcome<R> finish() {
    if (early_failure_) return Failure{*early_failure_};
    Outcome<R> outcome = take();
    if (thread_.joinable()) thread_.join();
    return outcome;
  }

  // Whether the outcome is a failure of the work itself (not of the pool's
  // construction or of the runner). Valid after finish().
  bool work_failed() const { return work_failed_; }

  // A failure of the runner thread after it had sent its outcome.
  const std::optional<std::string>& late_failure() const { return late_failure_; }

 private:
  // Sends the result of work, or the text of its failure. Should even the
  // sending fail, nothing is sent and the waiting side reports that the
  // runner ended without a result.
  void send(std::promise<Outcome<R>>& channel, Pool& pool, Work& work) noexcept {
    try {
      try {
        channel.set_value(Outcome<R>(pool.install([&] { return work(pool, stop_); })));
      } catch (...) {
        work_failed_ = true;  // published to the waiting side by set_value
        channel.set_value(Outcome<R>(Failure{panic_message(std::current_exception())}));
      }
    } catch (...) {
    }
  }

  Outcome<R> take() {
    try {
      return result_.get();
    } catch (const std::future_error&) {
      return Failure{"the worker thread ended without a result"};
    }
  }

  StopFlag stop_{false};
  std::optional<std::string> early_failure_;
  std::optional<std::string> late_failure_;
  bool work_failed_ = false;
  std::future<Outcome<R>> result_;
  std::thread thread_;
};

}  // namespace dolvi::threads
