/*
 * Sizes the storage of one cloud, accepting 1 to 64 grains.
 */
#include "synth/sample/grain/voice_storage.hpp"

#include <bit>

#include "synth/sample/grain.hpp"

namespace synth::grain_cloud {

std::expected<GrainVoiceStorage, dsp::StorageLayoutError> voice_storage(std::uint64_t count) noexcept {
  if (count < 1 || count > 64) return std::unexpected(dsp::StorageLayoutError::InvalidShape);
  GrainVoiceStorage out;
  out.count = count;
  out.record_bytes = count * sizeof(sample::GrainVoice);
  if (count >= 4) {
    // A power of two lets capacity minus one serve as the mask: 5 grains give 1024.
    out.ring_capacity = 2 * std::bit_ceil(64 * count);
    out.ring_mask = out.ring_capacity - 1;
  }
  return out;
}

}  // namespace synth::grain_cloud
