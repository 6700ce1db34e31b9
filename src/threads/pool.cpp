#include "threads/pool.hpp"

#include <string>
#include <system_error>

#include "threads/count.hpp"

namespace dolvi::threads {

namespace {
// Rounds of looking for a job before sleeping: forked jobs are usually
// picked up within microseconds, a sleep and wake-up costs more.
constexpr int SPINS_BEFORE_SLEEP = 64;
}  // namespace

namespace detail {

void wake(Sleeper& s) noexcept {
  if (s.asleep.load(std::memory_order_relaxed)) {
    s.asleep.store(false, std::memory_order_relaxed);
    s.sleepers->fetch_sub(1);
  }
  s.notified = true;
  s.signal.notify_one();
}

}  // namespace detail

Pool::Pool(std::size_t n_threads) : size_(n_threads == 0 ? 1 : n_threads) {
  try {
    workers_.reserve(size_);
    // A worker and its thread are made together, so that an absurd count
    // fails at the first thread the system refuses, not after allocating
    // bookkeeping for all of them.
    for (std::size_t i = 0; i < size_; ++i) {
      workers_.push_back(std::make_unique<Worker>());
      workers_.back()->sleep.sleepers = &sleepers_;
      workers_.back()->thread = std::thread([this, i] { worker_main(i); });
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
  std::lock_guard<std::mutex> guard(start_lock_);
  started_ = true;
  start_signal_.notify_all();
}

Pool::~Pool() { stop_and_join(); }

void Pool::stop_and_join() noexcept {
  {
    std::lock_guard<std::mutex> guard(start_lock_);
    stopping_.store(true);
    start_signal_.notify_all();
  }
  for (auto& worker : workers_) {
    std::lock_guard<std::mutex> guard(worker->sleep.lock);
    worker->sleep.notified = true;
    worker->sleep.signal.notify_one();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void Pool::execute(Job& job) noexcept {
  detail::Sleeper* waiter = job.waiter;
  job.execute(job);
  // done is set under the waiter's lock: the waiter (and the job's frame)
  // cannot go away before this thread has let go of both.
  std::lock_guard<std::mutex> guard(waiter->lock);
  job.done.store(true, std::memory_order_release);
  detail::wake(*waiter);
}

void Pool::push_local(std::size_t self, Job* job) {
  {
    std::lock_guard<std::mutex> guard(workers_[self]->lock);
    workers_[self]->jobs.push_back(job);  // may throw before the job is visible
  }
  wake_one();
}

void Pool::inject(Job* job) {
  {
    std::lock_guard<std::mutex> guard(injected_lock_);
    injected_.push_back(job);  // may throw before the job is visible
  }
  wake_one();
}

bool Pool::pop_local_if(std::size_t self, Job* job) noexcept {
  std::lock_guard<std::mutex> guard(workers_[self]->lock);
  auto& jobs = workers_[self]->jobs;
  if (jobs.empty() || jobs.back() != job) return false;
  jobs.pop_back();
  return true;
}

Job* Pool::find_job(std::size_t self) noexcept {
  {
    std::lock_guard<std::mutex> guard(workers_[self]->lock);
    auto& jobs = workers_[self]->jobs;
    if (!jobs.empty()) {
      Job* job = jobs.back();
      jobs.pop_back();
      return job;
    }
  }
  for (std::size_t step = 1; step < size_; ++step) {
    Worker& victim = *workers_[(self + step) % size_];
    std::lock_guard<std::mutex> guard(victim.lock);
    if (!victim.jobs.empty()) {
      Job* job = victim.jobs.front();
      victim.jobs.pop_front();
      return job;
    }
  }
  std::lock_guard<std::mutex> guard(injected_lock_);
  if (injected_.empty()) return nullptr;
  Job* job = injected_.front();
  injected_.pop_front();
  return job;
}

bool Pool::has_work() noexcept {
  for (auto& worker : workers_) {
    std::lock_guard<std::mutex> guard(worker->lock);
    if (!worker->jobs.empty()) return true;
  }
  std::lock_guard<std::mutex> guard(injected_lock_);
  return !injected_.empty();
}

// A pusher publishes its job under a deque lock and then reads sleepers_; a
// sleeper raises sleepers_ and then looks at every deque under its lock. If
// the sleeper missed the job, its count was raised before the pusher read it,
// so the pusher wakes someone, who looks for work or passes the wake-up on:
// no job is left with every worker asleep.
void Pool::wake_one() noexcept {
  if (sleepers_.load() == 0) return;
  const std::size_t start = next_wake_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t step = 0; step < size_; ++step) {
    detail::Sleeper& s = workers_[(start + step) % size_]->sleep;
    if (!s.asleep.load(std::memory_order_relaxed)) continue;
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.asleep.load(std::memory_order_relaxed)) continue;
    detail::wake(s);
    s.for_new_job = true;
    return;
  }
}

bool Pool::sleep(std::size_t self, const Job* awaited) noexcept {
  detail::Sleeper& s = workers_[self]->sleep;
  std::unique_lock<std::mutex> guard(s.lock);
  if (!s.notified) {
    s.asleep.store(true, std::memory_order_relaxed);
    sleepers_.fetch_add(1);
    if (!has_work() && !stopping_.load() &&
        !(awaited && awaited->done.load(std::memory_order_acquire))) {
      s.signal.wait(guard, [&] { return s.notified; });
    }
    if (s.asleep.load(std::memory_order_relaxed)) {  // did not wait, or the pool stops
      s.asleep.store(false, std::memory_order_relaxed);
      sleepers_.fetch_sub(1);
    }
  }
  s.notified = false;
  const bool for_new_job = s.for_new_job;
  s.for_new_job = false;
  return for_new_job;
}

void Pool::help_until(std::size_t self, Job& job) noexcept {
  int idle = 0;
  bool owes_wake_up = false;
  while (!job.done.load(std::memory_order_acquire)) {
    owes_wake_up = false;
    if (Job* other = find_job(self)) {
      execute(*other);
      idle = 0;
    } else if (++idle < SPINS_BEFORE_SLEEP) {
      std::this_thread::yield();
    } else {
      owes_wake_up = sleep(self, &job);
      idle = 0;
    }
  }
  // Woken for a new job just as our own ended: we will not look for it, so
  // another sleeper must.
  if (owes_wake_up) wake_one();
  // The completer may still hold our lock; it must be done with it before
  // our frame (or, for a job of another pool, this pool) can end.
  std::lock_guard<std::mutex> barrier(job.waiter->lock);
}

void Pool::wait_outside(Job& job) noexcept {
  detail::Sleeper& s = *job.waiter;
  std::unique_lock<std::mutex> guard(s.lock);
  s.signal.wait(guard, [&] { return job.done.load(std::memory_order_acquire); });
}

void Pool::worker_main(std::size_t self) noexcept {
  {
    std::unique_lock<std::mutex> guard(start_lock_);
    start_signal_.wait(guard, [&] { return started_ || stopping_.load(); });
  }
  detail::CURRENT_WORKER = {this, self};
  int idle = 0;
  while (!stopping_.load()) {
    if (Job* job = find_job(self)) {
      execute(*job);
      idle = 0;
    } else if (++idle < SPINS_BEFORE_SLEEP) {
      std::this_thread::yield();
    } else {
      sleep(self, nullptr);
      idle = 0;
    }
  }
  detail::CURRENT_WORKER = {};
}

Outcome<std::unique_ptr<Pool>> make_pool(std::uint64_t n_threads, std::string_view prefix) {
  try {
    return std::make_unique<Pool>(static_cast<std::size_t>(count(n_threads)));
  } catch (const std::exception& error) {
    return Failure{std::string(prefix) + error.what()};
  }
}

}  // namespace dolvi::threads
