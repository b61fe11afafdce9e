// Any bytes either pass the composition WAV checks with a record of whole
// stereo frames or give one non-empty message; nothing crashes or reads out of
// bounds. The first input bytes choose the expected length, rate and state.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/service/acceptance/export_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint64_t frames = std::uint64_t{data[0]} | std::uint64_t{data[1]} << 8;
  const std::uint32_t rate = (data[2] & 0x7Fu) == 0 ? 48000u : 8000u * (data[2] & 0x7Fu);
  const bool all_rest = (data[2] & 0x80u) != 0;
  const auto bytes = std::span(data + 3, size - 3);
  const auto checked = engine::acceptance::artifacts::check_wav_bytes(bytes, frames, rate, all_rest);
  if (!checked) {
    if (checked.error().empty()) std::abort();
    return 0;
  }
  const auto& record = checked->as_object();
  if (record.at("frames").as_uint() != frames || record.at("sampleRate").as_uint() != rate ||
      frames * 8 > bytes.size())
    std::abort();
  return 0;
}
