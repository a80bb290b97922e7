#pragma once
// Threads made on demand and retired when idle, so hours-long downloads never starve short
// calls such as pause or cancel.
#include <chrono>
#include <functional>
#include <memory>

namespace kembry::core {

class ElasticPool {
 public:
  explicit ElasticPool(std::chrono::milliseconds idle_retire = std::chrono::seconds(30));
  ~ElasticPool();  // waits for queued and running jobs, then joins every thread
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void submit(std::function<void()> job);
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
