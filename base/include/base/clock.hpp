#pragma once
// An injectable monotonic clock, so that time-driven workers can be tested
// without sleeping.
#include <chrono>

namespace base {

class Clock {
public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

} // namespace base
