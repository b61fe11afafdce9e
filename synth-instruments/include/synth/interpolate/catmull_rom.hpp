#pragma once
// Four-point Catmull-Rom read of one plane of f32 frames at a fractional
// position, indices clamped to the plane's own length.
#include <span>

namespace synth::catmull_rom {

// 0 for a non-finite position or an empty plane.
float read(std::span<const float> plane, double position) noexcept;

}  // namespace synth::catmull_rom
