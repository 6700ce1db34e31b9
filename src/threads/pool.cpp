#include "threads/pool.hpp"

#include <system_error>

#include "threads/count.hpp"

namespace dolvi::threads {

namespace {
// Yields before sleeping: forked jobs are usually picked up within microseconds.
constexpr int SPINS_BEFORE_SLEEP = 64;
}  // namespace

Pool::Pool(std::size_t n_threads) {
  if (n_threads == 0) n_threads = 1;
  workers_.reserve(n_threads);
  for (std::size_t i = 0; i < n_threads; ++i) workers_.push_back(std::make_unique<Worker>());
  try {
    for (std::size_t i = 0; i < n_threads; ++i) {
      workers_[i]->thread = std::thread([this, i] { worker_main(i); });
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
}

Pool::~Pool() { stop_and_join(); }

void Pool::stop_and_join() {
  stopping_.store(true);
  wake();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void Pool::execute(Job& job) {
  job.execute(job);
  job.done.store(true, std::memory_order_release);
  // Someone may be sleeping while it waits for exactly this job.
  wake();
}

void Pool::push_local(std::size_t self, Job* job) {
  {
    std::lock_guard<std::mutex> guard(workers_[self]->lock);
    workers_[self]->jobs.push_back(job);
  }
  wake();
}

bool Pool::pop_local_if(std::size_t self, Job* job) {
  std::lock_guard<std::mutex> guard(workers_[self]->lock);
  auto& jobs = workers_[self]->jobs;
  if (jobs.empty() || jobs.back() != job) return false;
  jobs.pop_back();
  return true;
}

Job* Pool::find_job(std::size_t self) {
  {
    std::lock_guard<std::mutex> guard(workers_[self]->lock);
    auto& jobs = workers_[self]->jobs;
    if (!jobs.empty()) {
      Job* job = jobs.back();
      jobs.pop_back();
      return job;
    }
  }
  const std::size_t n = workers_.size();
  for (std::size_t step = 1; step < n; ++step) {
    Worker& victim = *workers_[(self + step) % n];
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

void Pool::wake() {
  epoch_.fetch_add(1);
  if (sleepers_.load() > 0) {
    std::lock_guard<std::mutex> guard(sleep_lock_);
    sleep_signal_.notify_all();
  }
}

void Pool::sleep_unless(std::uint64_t seen_epoch, const std::atomic<bool>* done) {
  std::unique_lock<std::mutex> guard(sleep_lock_);
  sleepers_.fetch_add(1);
  // Pairs with wake(): either it sees us sleeping, or we see its new epoch.
  if (epoch_.load() == seen_epoch && !stopping_.load() &&
      !(done && done->load(std::memory_order_acquire))) {
    sleep_signal_.wait_for(guard, std::chrono::milliseconds(50));
  }
  sleepers_.fetch_sub(1);
}

void Pool::help_until(std::size_t self, const std::atomic<bool>& done) {
  int idle = 0;
  while (!done.load(std::memory_order_acquire)) {
    const std::uint64_t seen = epoch_.load();
    if (Job* job = find_job(self)) {
      execute(*job);
      idle = 0;
    } else if (++idle < SPINS_BEFORE_SLEEP) {
      std::this_thread::yield();
    } else {
      sleep_unless(seen, &done);
    }
  }
}

void Pool::wait_outside(const std::atomic<bool>& done) {
  while (!done.load(std::memory_order_acquire)) {
    const std::uint64_t seen = epoch_.load();
    if (done.load(std::memory_order_acquire)) break;
    sleep_unless(seen, &done);
  }
}

void Pool::worker_main(std::size_t self) {
  detail::CURRENT_WORKER = {this, self};
  int idle = 0;
  while (!stopping_.load()) {
    const std::uint64_t seen = epoch_.load();
    if (Job* job = find_job(self)) {
      execute(*job);
      idle = 0;
    } else if (++idle < SPINS_BEFORE_SLEEP) {
      std::this_thread::yield();
    } else {
      sleep_unless(seen, nullptr);
    }
  }
  detail::CURRENT_WORKER = {};
}

Outcome<std::unique_ptr<Pool>> make_pool(std::uint64_t n_threads) {
  try {
    return std::make_unique<Pool>(static_cast<std::size_t>(count(n_threads)));
  } catch (const std::system_error& error) {
    return Failure{std::string("thread pool: ") + error.what()};
  } catch (const std::exception& error) {
    return Failure{std::string("thread pool: ") + error.what()};
  }
}

}  // namespace dolvi::threads
