#pragma once

namespace fx {

// One stereo sample as it travels between effect nodes.
struct StereoFrame {
  float left = 0.0f;
  float right = 0.0f;

  friend constexpr bool operator==(const StereoFrame&, const StereoFrame&) = default;
};

} // namespace fx
