#pragma once
// How a running export learns that it should stop: the request's own cancel
// flag and the worker's shutdown flag, both written by another thread and
// read here between steps.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace engine::exports {

inline constexpr std::string_view kExportCancelled = "Export cancelled";

struct CancelFlags {
  const std::atomic<bool>* cancel = nullptr;
  const std::atomic<bool>* shutdown = nullptr;

  bool raised() const noexcept {
    return (cancel != nullptr && cancel->load(std::memory_order_relaxed)) ||
           (shutdown != nullptr && shutdown->load(std::memory_order_relaxed));
  }
};

// "Export cancelled" when either flag is set.
inline std::optional<std::string> cancellation_text(const CancelFlags& flags) {
  if (flags.raised()) return std::string(kExportCancelled);
  return std::nullopt;
}

}  // namespace engine::exports
