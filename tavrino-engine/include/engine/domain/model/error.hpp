#pragma once
// The error of a document check or edit: one finished English sentence that
// the application shows as it is.
#include <string>
#include <string_view>
#include <utility>

namespace engine::domain {

struct DocumentError {
  std::string text;

  DocumentError() = default;
  explicit DocumentError(std::string message) : text(std::move(message)) {}
  explicit DocumentError(std::string_view message) : text(message) {}
  explicit DocumentError(const char* message) : text(message) {}

  friend bool operator==(const DocumentError&, const DocumentError&) = default;
};

inline const std::string& display_text(const DocumentError& error) noexcept { return error.text; }

} // namespace engine::domain
