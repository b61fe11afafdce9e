#pragma once
// Broken internal invariants. `invariant_failure` throws the one project type
// that each worker thread's entry catches, so the worker ends and its service
// reports that it stopped. Real-time and noexcept code uses
// `invariant_failure_abort`, which prints the message and terminates.
#include <string>
#include <string_view>

namespace base {

class InvariantFailure {
public:
  explicit InvariantFailure(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

private:
  std::string message_;
};

[[noreturn]] void invariant_failure(std::string_view message);
[[noreturn]] void invariant_failure_abort(const char* message) noexcept;

} // namespace base
