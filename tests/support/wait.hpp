#pragma once
// Waiting for a state in tests: poll a condition with a generous bound, never a guessed sleep.
// The caller asserts on the result with a message, so a state that never comes fails the test
// instead of hanging it until the CTest time-out:
//   ASSERT_TRUE(test::wait_until([&] { return done(); })) << "the job never finished";
#include <chrono>
#include <thread>

namespace kembry::test {

// Long enough for a cold, busy machine; only a failing test ever waits this long.
inline constexpr std::chrono::milliseconds kWaitLimit{20000};

template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit = kWaitLimit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace kembry::test
