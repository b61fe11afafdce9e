#pragma once
// A counter that test threads wait on instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace engine::test {

// How long a wait may take before the test counts it as a hang: far longer
// than any step takes on a slow, busy machine.
inline constexpr std::chrono::minutes kHangLimit{2};

class Signal {
public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }

  // True once the count has reached `target`; false only after the hang
  // limit, so that a broken test fails instead of hanging.
  bool wait_for(std::uint64_t target) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return count_ >= target; });
  }

  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

// A door that stays shut until opened once (or, in a test that failed before
// opening it, until the hang limit, so that the worker can still be joined).
class Gate {
public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kHangLimit, [&] { return open_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

} // namespace engine::test
