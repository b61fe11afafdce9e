#pragma once
// The glide law of a monophonic voice and its validation.
#include <cstdint>

namespace synth {

enum class GlideKind : std::uint8_t { Off = 0, Linear = 1, Exponential = 2 };

struct GlideLaw {
  GlideKind kind = GlideKind::Off;
  // Linear: semitones per second; exponential: time constants in ms.
  float rise = 0.0f;
  float fall = 0.0f;

  friend constexpr bool operator==(const GlideLaw&, const GlideLaw&) = default;
};

namespace glide_law {
// Off is valid; linear rates finite in 0..1e9; exponential times finite in
// 0.01..60000 ms.
bool validate(const GlideLaw& law) noexcept;
// The same test for a kind (1 linear, 2 exponential) and two values; any
// other kind is refused.
bool validate_pair(std::uint8_t kind, float rise, float fall) noexcept;
}  // namespace glide_law

}  // namespace synth
