#pragma once
// Threads made on demand and retired when idle, up to a bound. Calls beyond it wait in order.
// Jobs come in kinds (one per command); no kind may hold more than its share of the workers,
// so a burst of one call cannot keep the others waiting, and the last workers are kept for
// urgent jobs, so hours-long downloads never starve short calls such as cancel or stop.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kembry::core {

struct PoolLimits {
  std::size_t max_threads = 256;  // workers at most, all kinds together
  std::size_t reserved = 32;      // of those, kept for urgent jobs
  std::size_t per_kind = 64;      // workers one kind of job may hold at once
  std::chrono::milliseconds idle_retire = std::chrono::seconds(30);
  // Starts one worker. Tests put a failing one in its place.
  std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

struct PoolJob {
  std::function<void()> run;
  // Called instead of `run` when no worker could be started for the job, or after `run` when
  // it threw; the cause as text. Never called while the pool's lock is held.
  std::function<void(const std::string& cause)> refuse;
  std::string kind;
  bool urgent = false;
};

class ElasticPool {
 public:
  explicit ElasticPool(PoolLimits limits = {});
  ~ElasticPool();  // waits for queued and running jobs, then joins every thread
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void submit(PoolJob job);
  std::size_t thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One thread that runs jobs strictly one after another, in arrival order.
class SerialThread {
 public:
  SerialThread();
  ~SerialThread();  // runs what is queued, then joins
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;
  void submit(std::function<void()> job);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kembry::core
