#pragma once
// A shared, immutable stereo recording: a left and a right plane of f32
// frames and the recording's rate. The left plane's length is the frame
// count; either plane may be empty (a mono recording leaves the right one
// empty), so readers bound every read by the plane they read.
#include <cstdint>
#include <memory>
#include <vector>

namespace synth::sample {

struct SampleAsset {
  std::vector<float> left;
  std::vector<float> right;
  std::uint32_t sample_rate = 0;  // Hz
  // The identity of the resource pool the recording was admitted to; 0 when
  // it was admitted to none.
  std::uint64_t admission_identity = 0;

  std::uint64_t frame_count() const noexcept { return left.size(); }
};

using SharedSampleAsset = std::shared_ptr<const SampleAsset>;

}  // namespace synth::sample
