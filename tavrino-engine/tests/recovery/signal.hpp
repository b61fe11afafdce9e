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
  // Waits (at most 10 s) until `pred` holds; it is checked after every wake.
  template <typename Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(); });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

} // namespace recovery_test
