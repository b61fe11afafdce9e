#pragma once
// Asks the update service for the latest release of a product and checks the
// reply into no update, a failure message or a verified release record.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "update/release/platform.hpp"
#include "update/release/settings.hpp"

namespace update::feed {

inline constexpr std::size_t kReplyLimit = 131072;
inline constexpr std::string_view kTooLarge = "Update information exceeds the size limit.";
inline constexpr std::string_view kInconsistent = "The update service returned inconsistent release information.";

struct NoUpdate {
  bool operator==(const NoUpdate&) const = default;
};
struct Failure {
  std::string message;
  bool operator==(const Failure&) const = default;
};
using CheckResult = std::variant<NoUpdate, Failure, Download>;

// "/api/products/<product>/updates/latest" below the service base.
std::string latest_path(std::string_view product);
// currentVersion, platform, arch and channel, form-urlencoded, in that order.
std::string latest_query(std::string_view current_version, ReleasePlatform platform);

// One request, never retried; the whole request within the feed limit.
// A set `stop` ends the request at its next progress callback.
CheckResult fetch_latest(const UpdateSettings& settings, std::string_view product, std::string_view current_version,
                         ReleasePlatform platform, const std::atomic<bool>* stop = nullptr);

// The consistency check of a reply body.
CheckResult check_release(std::string_view download_base, std::string_view product, std::string_view current_version,
                          ReleasePlatform platform, std::string_view body);

} // namespace update::feed
