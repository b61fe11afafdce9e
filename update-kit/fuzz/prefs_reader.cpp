// Feeds arbitrary texts to the update preferences reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/preferences/preferences.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto prefs = update::update_prefs::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (prefs) {
    // What is read is written back and reads as the same record.
    const auto again = update::update_prefs::parse(update::update_prefs::to_json(*prefs));
    if (!again || !(*again == *prefs)) __builtin_trap();
  }
  return 0;
}
