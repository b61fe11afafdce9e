/*
 * Reads a fractional position from a plane with a four-point cubic. Neighbours beyond either end
 * repeat the edge sample, and an empty plane or a non-finite position gives 0.
 */
#include "synth/interpolate/catmull_rom.hpp"

#include <cmath>
#include <cstdint>

namespace synth::catmull_rom {

float read(std::span<const float> plane, double position) noexcept {
  if (!std::isfinite(position) || plane.empty()) return 0.0f;
  const double i = std::floor(position);
  const float t = static_cast<float>(position - i);
  const double last = static_cast<double>(plane.size() - 1);
  auto at = [&](double index) {
    const double clamped = index < 0.0 ? 0.0 : (index > last ? last : index);
    return plane[static_cast<std::size_t>(clamped)];
  };
  const float p0 = at(i - 1.0), p1 = at(i), p2 = at(i + 1.0), p3 = at(i + 2.0);
  // t = 0 returns p1; t = 0.5 weighs the four points -1, 9, 9, -1 over 16.
  return p1 + t * (0.5f * p2 - 0.5f * p0) + t * t * (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) +
         t * t * t * (-0.5f * p0 + 1.5f * p1 - 1.5f * p2 + 0.5f * p3);
}

}  // namespace synth::catmull_rom
