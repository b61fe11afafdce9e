#pragma once
// Where the updater connects and how long it waits. The paths below the two
// bases are fixed by the feed and the download code; nothing else names a host.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace update {

struct UpdateSettings {
  std::string service_base;  // "https://" and the update service's host
  std::string download_base; // "https://" and the download host
  // PEM text of the only roots to trust; empty: the system's store.
  std::string trusted_roots;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{45'000}; // each wait for response data
  std::chrono::milliseconds feed_timeout{20'000}; // the whole feed request

  // The bases this build was configured with (empty unless the deployment set them).
  static UpdateSettings from_build();
};

inline constexpr std::string_view kServiceBaseUnset =
    "The update service address is not configured, so no update check was made.";
inline constexpr std::string_view kDownloadBaseUnset =
    "The download address is not configured as an https:// address, so no update check was made.";

// Whether `base` is a scheme, "://" and a host (and optional port) alone.
bool is_base_address(std::string_view base);
// Whether `base` is such an address with the scheme "https".
bool is_https_base(std::string_view base);
// Nothing when both bases can be used; else the sentence for the first that
// cannot. A service base of another scheme is left to the client, which
// refuses it without contacting it.
std::optional<std::string> check_bases(const UpdateSettings& settings);

} // namespace update
