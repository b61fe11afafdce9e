#include "update/settings.hpp"

namespace update {

UpdateSettings UpdateSettings::from_build() {
  UpdateSettings settings;
  settings.service_base = TAVRINO_UPDATE_SERVICE_BASE;
  settings.download_base = TAVRINO_UPDATE_DOWNLOAD_BASE;
  return settings;
}

bool is_https_base(std::string_view base) {
  constexpr std::string_view kScheme = "https://";
  if (!base.starts_with(kScheme)) return false;
  const std::string_view host = base.substr(kScheme.size());
  if (host.empty()) return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return true;
}

std::optional<std::string> check_bases(const UpdateSettings& settings) {
  if (!is_https_base(settings.service_base)) return std::string(kServiceBaseUnset);
  if (!is_https_base(settings.download_base)) return std::string(kDownloadBaseUnset);
  return std::nullopt;
}

} // namespace update
