#pragma once
// Code that the library's own checks keep from being reached was reached:
// an internal error, thrown as base::InvariantFailure (base/invariant.hpp).
// Real-time and noexcept code aborts through base::invariant_failure_abort.
#include <string>

#include "base/invariant.hpp"

namespace synth {

[[noreturn]] inline void entered_unreachable(const char* message) {
  base::invariant_failure(std::string("internal error: entered unreachable code: ") + message);
}

}  // namespace synth
