#include "core/elastic_pool.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace kembry::core {

struct ElasticPool::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  std::list<Worker> workers;
  std::size_t idle = 0;
  bool stopping = false;
  std::chrono::milliseconds idle_retire;

  void run(std::list<Worker>::iterator self) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (jobs.empty()) {
        if (stopping) break;
        ++idle;
        bool woke = cv.wait_for(lock, idle_retire, [&] { return !jobs.empty() || stopping; });
        --idle;
        if (!woke) break;  // idle too long: retire
        continue;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    self->finished = true;
  }
};

ElasticPool::ElasticPool(std::chrono::milliseconds idle_retire) : state_(std::make_shared<State>()) {
  state_->idle_retire = idle_retire;
}

ElasticPool::~ElasticPool() {
  std::list<State::Worker> workers;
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

void ElasticPool::submit(std::function<void()> job) {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->workers.begin(); it != state_->workers.end() && !state_->stopping;) {
      if (it->finished) {
        retired.push_back(std::move(it->thread));
        it = state_->workers.erase(it);
      } else {
        ++it;
      }
    }
    state_->jobs.push_back(std::move(job));
    if (state_->jobs.size() > state_->idle) {
      auto it = state_->workers.emplace(state_->workers.end());
      State* s = state_.get();
      it->thread = std::thread([s, it] { s->run(it); });
    } else {
      state_->cv.notify_one();
    }
  }
  for (auto& t : retired) {
    if (t.joinable()) t.join();
  }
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
