#pragma once
// The platform rows of the update service and the release record.
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/update/records.hpp"

namespace update {

// The release record; its `architecture` is the service's `arch`.
using Download = kit::update::Download;

enum class ReleasePlatform : std::uint8_t { Linux = 0, Windows = 1, MacOs = 2 };

struct PlatformRow {
  std::string_view platform;
  std::string_view arch;
  std::string_view kind;
  std::string_view installer_suffix;
  bool accepts_repairs; // the "/repairs" download path
};

const PlatformRow& row(ReleasePlatform platform);

// The row of this build.
inline constexpr ReleasePlatform kThisPlatform = ReleasePlatform::Linux;

// The installer's file name: product, "-", version, "-" and the row's suffix.
std::string installer_file_name(std::string_view product, std::string_view version, ReleasePlatform platform);

// Non-empty, only "a" to "z", "0" to "9" and "-".
bool is_product_identity(std::string_view product);

} // namespace update
