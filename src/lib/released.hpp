#pragma once
// Released-lock execution: a computation runs on a private pool owned by a
// runner thread while the calling thread, without the interpreter lock,
// waits and looks for signals between slices.
#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors.hpp"
#include "lib/python.hpp"
#include "threads/count.hpp"
#include "threads/runner.hpp"

namespace dolvi::lib {

// Takes the interpreter lock back. A finalizing interpreter ends a daemon
// thread that asks for the lock by unwinding it; unwinding through C++
// frames here would abort the process, so the thread is parked instead.
inline void retake_lock(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    for (;;) pause();
  }
}

// Holds the interpreter lock released for its lifetime.
class ReleasedLock {
 public:
  ReleasedLock() : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { retake_lock(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Runs fn with the lock taken back, then releases it again.
  template <class F>
  auto with_lock(F&& fn) {
    struct Retaken {
      ReleasedLock& outer;
      explicit Retaken(ReleasedLock& o) : outer(o) { retake_lock(outer.state_); }
      ~Retaken() { outer.state_ = PyEval_SaveThread(); }
    } retaken(*this);
    return fn();
  }

 private:
  PyThreadState* state_;
};

inline constexpr std::chrono::milliseconds WAIT_SLICE{100};

// Runs work(pool, stop) on a private pool of `n_threads` (by the thread-count
// rule) with the lock released, and returns its value. Called and returning
// with the lock held; nullopt means an exception is pending:
// - a signal handler's exception (Ctrl-C: KeyboardInterrupt), after the
//   work has stopped or finished; its value is discarded;
// - RuntimeError "<label>: <text>" when the pool cannot be built, the work
//   fails, or the runner ends without a result;
// - the internal-error exception when the runner thread cannot start or
//   fails after sending its outcome.
// `work` must not touch any Python object.
template <class R>
std::optional<R> run_released(std::string_view label, std::uint64_t n_threads,
                              typename threads::RunnerThread<R>::Work work) {
  std::optional<threads::RunnerThread<R>> runner;
  std::optional<Outcome<R>> outcome;
  std::optional<std::string> start_failure;
  PyObject* pending = nullptr;  // owned; the exception a signal handler raised
  // The environment is read while the lock is held: another Python thread
  // may change it (and free the old array) once the lock is released.
  n_threads = threads::count(n_threads);
  {
    ReleasedLock released;
    try {
      runner.emplace(n_threads, std::move(work));
    } catch (...) {
      start_failure = threads::panic_message(std::current_exception());
    }
    if (runner) {
      while (!runner->wait_for(WAIT_SLICE)) {
        if (pending != nullptr) continue;
        released.with_lock([&] {
          if (PyErr_CheckSignals() < 0) {
            pending = PyErr_GetRaisedException();
            runner->request_stop();
          }
        });
      }
      outcome.emplace(runner->finish());
    }
  }
  if (pending != nullptr) {
    PyErr_SetRaisedException(pending);
    return std::nullopt;
  }
  if (start_failure) {
    raise_internal(std::string(label) + ": the runner thread could not start: " + *start_failure);
    return std::nullopt;
  }
  if (const auto& late = runner->late_failure()) {
    raise_internal(std::string(label) + ": " + *late, "the runner thread");
    return std::nullopt;
  }
  if (!outcome->ok()) {
    if (runner->work_failed()) report_failure(label, outcome->failure());
    raise(PyExc_RuntimeError, std::string(label) + ": " + outcome->failure());
    return std::nullopt;
  }
  return std::move(outcome->value());
}

}  // namespace dolvi::lib
