/*
 * Runs pool jobs on worker threads, all sharing one mutex-guarded State. A new worker is started
 * only when no idle one can take an admitted job, and a worker retires after idle_retire without
 * work. submit admits a job when it fits the total, reserved and per-kind bounds, and otherwise
 * parks it in waiting. A worker that ends a job releases its slot and admits waiting jobs that now
 * fit. SerialThread is a separate single thread draining a FIFO.
 */
#include "core/elastic_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace kembry::core {
namespace {

// Swallows anything refuse throws, so a failing refuse cannot end a worker thread or escape
// submit.
void refuse_quietly(PoolJob& job, const std::string& cause) {
  if (!job.refuse) return;
  try {
    job.refuse(cause);
  } catch (...) {
  }
}

}  // namespace

struct ElasticPool::State {
  std::mutex mutex;
  std::condition_variable cv;
  PoolLimits limits;
  // Admitted jobs: each has an idle worker or one being started to take it.
  std::deque<PoolJob> ready;
  // Jobs over a bound; a worker whose job ends admits the oldest that fits.
  std::deque<PoolJob> waiting;
  std::size_t admitted = 0;  // ready and running
  std::map<std::string, std::size_t, std::less<>> admitted_per_kind;
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  std::list<Worker> workers;
  std::size_t idle = 0;
  bool stopping = false;

  // A job fits when admitted jobs stay under the cap and its kind under per_kind. Non-urgent jobs
  // lose the reserved slots: with the defaults, 256 minus 32 gives 224, so the 225th ordinary job
  // waits while a cancel still fits up to 256; the per-kind bound applies to urgent jobs too.
  bool fits(const PoolJob& job) const {
    std::size_t cap = limits.max_threads;
    if (!job.urgent) cap = cap > limits.reserved ? cap - limits.reserved : 0;
    if (admitted >= cap) return false;
    auto it = admitted_per_kind.find(job.kind);
    return it == admitted_per_kind.end() || it->second < limits.per_kind;
  }

  void admit(PoolJob job) {
    ++admitted;
    ++admitted_per_kind[job.kind];
    ready.push_back(std::move(job));
  }

  void release(const std::string& kind) {
    --admitted;
    auto it = admitted_per_kind.find(kind);
    if (it != admitted_per_kind.end() && --it->second == 0) admitted_per_kind.erase(it);
  }

  // Scans waiting oldest first and admits every job that fits, so a later job of another kind can
  // pass one whose kind is full; it only moves jobs to ready and starts no thread.
  void admit_waiting() {
    for (auto it = waiting.begin(); it != waiting.end() && admitted < limits.max_threads;) {
      if (fits(*it)) {
        admit(std::move(*it));
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool drained() const { return ready.empty() && waiting.empty(); }

  // Holds the lock except while a job runs. When stopping it keeps taking jobs until ready and
  // waiting are empty, then marks its node finished for submit to reap.
  void run(std::list<Worker>::iterator self) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (ready.empty()) {
        if (stopping && waiting.empty()) break;
        ++idle;
        bool woke = cv.wait_for(lock, limits.idle_retire, [&] { return !ready.empty() || (stopping && drained()); });
        --idle;
        // Timed out with nothing ready, so the worker leaves; a later submit joins it and erases
        // its node.
        if (!woke && !stopping) break;  // idle too long: retire
        continue;
      }
      auto job = std::move(ready.front());
      ready.pop_front();
      lock.unlock();
      std::optional<std::string> thrown;
      try {
        job.run();
      } catch (const std::exception& e) {
        thrown = e.what();
      } catch (...) {
        thrown = "unknown failure";
      }
      if (thrown) refuse_quietly(job, *thrown);
      std::string kind = std::move(job.kind);
      // Destroys the job's captures, such as the reply and ticket, before the slot is released and
      // before this worker takes anything else.
      job = PoolJob{};  // the job's captures go before the next one starts
      lock.lock();
      release(kind);
      admit_waiting();
      if (ready.size() > 1) cv.notify_all();
      if (stopping && drained()) cv.notify_all();
    }
    self->finished = true;
  }
};

ElasticPool::ElasticPool(PoolLimits limits) : state_(std::make_shared<State>()) {
  if (limits.max_threads == 0) limits.max_threads = 1;
  if (limits.per_kind == 0) limits.per_kind = 1;
  // Keeps at least one slot for non-urgent jobs: max_threads 4 with reserved 10 becomes reserved
  // 3, leaving one ordinary slot.
  if (limits.reserved >= limits.max_threads) limits.reserved = limits.max_threads - 1;
  state_->limits = std::move(limits);
}

// Sets stopping, wakes every worker, then joins workers front to back, popping each node only
// after its thread ends; workers finish all queued jobs first.
ElasticPool::~ElasticPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // Joining outside the lock; workers only touch their own list node under the lock.
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->workers.empty()) break;
      t = std::move(state_->workers.front().thread);
      // The node stays until joined so `self` remains valid for its thread.
    }
    if (t.joinable()) t.join();
    std::lock_guard lock(state_->mutex);
    state_->workers.pop_front();
  }
}

void ElasticPool::submit(PoolJob job) {
  std::vector<std::thread> retired;
  std::optional<PoolJob> refused;
  std::string cause;
  {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    for (auto it = s.workers.begin(); it != s.workers.end() && !s.stopping;) {
      if (it->finished) {
        retired.push_back(std::move(it->thread));
        it = s.workers.erase(it);
      } else {
        ++it;
      }
    }
    if (!s.fits(job)) {
      s.waiting.push_back(std::move(job));
    } else {
      s.admit(std::move(job));
      // When idle workers cover all ready jobs, waking one suffices. Otherwise a new worker is
      // started; its list iterator stays valid while other nodes come and go.
      if (s.ready.size() <= s.idle) {
        s.cv.notify_one();
      } else {
        auto it = s.workers.emplace(s.workers.end());
        State* raw = state_.get();
        try {
          it->thread = s.limits.start_thread([raw, it] { raw->run(it); });
        } catch (const std::exception& e) {
          cause = e.what();
        } catch (...) {
          cause = "unknown failure";
        }
        if (!it->thread.joinable()) {
          // No thread, so nobody takes the job just admitted (the last one): answer it now.
          s.workers.erase(it);
          // The job just admitted is still ready.back() because the lock has been held throughout;
          // it is taken back and refused after unlocking.
          refused = std::move(s.ready.back());
          s.ready.pop_back();
          s.release(refused->kind);
          if (cause.empty()) cause = "no thread was started";
          cause = "cannot start a worker thread: " + cause;
        }
      }
    }
  }
  for (auto& t : retired) {
    if (t.joinable()) t.join();
  }
  if (refused) refuse_quietly(*refused, cause);
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& w : state_->workers) n += w.finished ? 0 : 1;
  return n;
}

struct SerialThread::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;
};

SerialThread::SerialThread() : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->thread = std::thread([s] {
    std::unique_lock lock(s->mutex);
    for (;;) {
      s->cv.wait(lock, [&] { return !s->jobs.empty() || s->stopping; });
      // Even when stopping, the loop ends only once the queue is empty, so the destructor runs
      // every queued job first.
      if (s->jobs.empty()) break;
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  });
}

SerialThread::~SerialThread() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

void SerialThread::submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
}

}  // namespace kembry::core
