/*
 * Takes the update addresses from build-time macros and checks their form before use.
 */
#include "update/release/settings.hpp"

namespace update {

UpdateSettings UpdateSettings::from_build() {
  UpdateSettings settings;
  settings.service_base = TAVRINO_UPDATE_SERVICE_BASE;
  settings.download_base = TAVRINO_UPDATE_DOWNLOAD_BASE;
  return settings;
}

bool is_base_address(std::string_view base) {
  const std::size_t colon = base.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (const char c : base.substr(0, colon)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  const std::string_view host = base.substr(colon + 3);
  if (host.empty()) return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return true;
}

bool is_https_base(std::string_view base) { return base.starts_with("https://") && is_base_address(base); }

std::optional<std::string> check_bases(const UpdateSettings& settings) {
  // Any scheme made of letters passes for the service; HttpClient::get later refuses all but
  // https. The download base must be https already here.
  if (!is_base_address(settings.service_base)) return std::string(kServiceBaseUnset);
  if (!is_https_base(settings.download_base)) return std::string(kDownloadBaseUnset);
  return std::nullopt;
}

} // namespace update
