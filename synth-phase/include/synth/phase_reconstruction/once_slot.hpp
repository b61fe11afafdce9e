#pragma once
// A value computed at most once: empty until first set, then fixed. Setting
// it a second time is a broken invariant and stops the render thread.
#include "base/invariant.hpp"

namespace synth {

template <class T>
class OnceSlot {
 public:
  constexpr bool is_set() const noexcept { return set_; }
  // The stored value; reading an empty slot is a broken invariant.
  const T& get() const noexcept {
    if (!set_) base::invariant_failure_abort("once-settable slot read before it was set");
    return value_;
  }
  const T& set(const T& value) noexcept {
    if (set_) base::invariant_failure_abort("once-settable slot set twice");
    value_ = value;
    set_ = true;
    return value_;
  }
  template <class Make>
  const T& get_or_init(Make&& make) noexcept {
    if (!set_) set(make());
    return value_;
  }

 private:
  T value_{};
  bool set_ = false;
};

}  // namespace synth
