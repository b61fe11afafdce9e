/*
 * Maps each release platform to the names used in the feed and in installer files, and checks
 * product names.
 */
#include "update/release/platform.hpp"

namespace update {

const PlatformRow& row(ReleasePlatform platform) {
  // The rows must stand in the order of the enumerators, whose values serve as the index.
  static constexpr PlatformRow kRows[] = {
      {"linux-x64", "x86_64", "appimage", "linux-x64.AppImage", true},
      {"windows-x64", "x86_64", "nsis", "windows-x64-setup.exe", false},
      {"macos-universal", "universal", "dmg", "macos-universal.dmg", false},
  };
  // The remainder keeps the index inside the table.
  return kRows[static_cast<std::size_t>(platform) % 3];
}

std::string installer_file_name(std::string_view product, std::string_view version, ReleasePlatform platform) {
  std::string name(product);
  name += '-';
  name += version;
  name += '-';
  name += row(platform).installer_suffix;
  return name;
}

bool is_product_identity(std::string_view product) {
  if (product.empty()) return false;
  for (const char c : product) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

} // namespace update
