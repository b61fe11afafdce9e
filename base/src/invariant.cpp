/*
 * Reports a broken invariant, either by an exception or by a message on stderr followed by
 * termination.
 */
#include "base/invariant.hpp"

#include <cstdio>
#include <exception>

namespace base {

void invariant_failure(std::string_view message) { throw InvariantFailure(std::string(message)); }

void invariant_failure_abort(const char* message) noexcept {
  std::fprintf(stderr, "invariant failed: %s\n", message);
  std::fflush(stderr);
  std::terminate();
}

} // namespace base
