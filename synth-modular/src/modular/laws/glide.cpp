/*
 * Checks glide times against the range for their kind.
 */
#include "synth/modular/laws/glide.hpp"

#include <cmath>

namespace synth {

namespace {
bool glide_within(float value, float lo, float hi) noexcept { return std::isfinite(value) && value >= lo && value <= hi; }
}  // namespace

// Kind 1 accepts 0 to 1e9, kind 2 needs 0.01 to 60000, and other kinds are refused.
bool glide_law::validate_pair(std::uint8_t kind, float rise, float fall) noexcept {
  switch (kind) {
    case 1:
      return glide_within(rise, 0.0f, 1e9f) && glide_within(fall, 0.0f, 1e9f);
    case 2:
      return glide_within(rise, 0.01f, 60000.0f) && glide_within(fall, 0.01f, 60000.0f);
    default:
      return false;
  }
}

bool glide_law::validate(const GlideLaw& law) noexcept {
  // Off passes whatever its rise and fall hold.
  if (law.kind == GlideKind::Off) return true;
  return validate_pair(static_cast<std::uint8_t>(law.kind), law.rise, law.fall);
}

}  // namespace synth
