#pragma once
// A wake callback target that lets a test wait for the worker's next report
// instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace recovery_test {

class Signal {
public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }
  // Waits until `pred` holds; it is checked after every wake. False only
  // after two minutes, a limit for a hang, not for a slow machine.
  template <typename Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [&] { return pred(); });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

} // namespace recovery_test
