// Any bytes either decode to preferences that encode and decode back to the
// same bits, or give one non-empty message; nothing crashes or hangs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto read = engine::preferences::decode(bytes);
  if (!read) {
    if (read.error().empty()) std::abort();
    return 0;
  }
  const auto text = engine::preferences::encode(*read);
  if (!text) std::abort();
  const auto again = engine::preferences::decode(*text);
  if (!again || !(*again == *read)) std::abort();
  if (std::memcmp(&again->audition.sound, &read->audition.sound, sizeof read->audition.sound) != 0) std::abort();
  return 0;
}
