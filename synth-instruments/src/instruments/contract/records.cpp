/*
 * Brings note input into fixed ranges, finds the start data inside a note event and does
 * work-count arithmetic that sticks at the maximum instead of wrapping.
 */
#include "synth/instruments/contract/records.hpp"

#include <cmath>

#include "base/num.hpp"

namespace synth {

// Maps 0..1 to 0..127, rounding halves up: 0.5 gives 63.5, hence 64. NaN and infinities give 0.
std::uint8_t velocity_byte(float velocity) noexcept {
  const float v = std::isfinite(velocity) ? base::fclamp(velocity, 0.0f, 1.0f) : 0.0f;
  return base::saturating_cast<std::uint8_t>(std::round(v * 127.0f));
}

namespace note_expression {

namespace {
float finite_or_zero(float value) noexcept { return std::isfinite(value) ? value : 0.0f; }
}  // namespace

// Non-finite fields become 0 before the clamp, so an infinite pitch offset yields 0, not 120,
// while 130 yields 120.
NoteExpression sanitize(const NoteExpression& expression) noexcept {
  return {
      base::fclamp(finite_or_zero(expression.pitch_offset), -120.0f, 120.0f),
      base::fclamp(finite_or_zero(expression.pressure), 0.0f, 1.0f),
      base::fclamp(finite_or_zero(expression.timbre), 0.0f, 1.0f),
      base::fclamp(finite_or_zero(expression.fourth), 0.0f, 1.0f),
  };
}

std::array<float, 4> values(const NoteExpression& expression) noexcept {
  return {expression.pitch_offset, expression.pressure, expression.timbre, expression.fourth};
}

}  // namespace note_expression

// The pointer refers into this event's own variant, so it lasts only while that alternative does;
// null means the event starts no note.
const IdentifiedNoteEvent::Start* IdentifiedNoteEvent::start() const noexcept {
  if (const auto* plain = std::get_if<Start>(&kind)) return plain;
  if (const auto* layered = std::get_if<StartWithUpdateLayer>(&kind)) return &layered->start;
  return nullptr;
}

GraphWork GraphWork::saturating_scale(std::uint64_t count) const noexcept {
  GraphWork scaled;
  for (std::size_t i = 0; i < kDimensionCount; ++i) {
    // The builtin stores the wrapped product and reports overflow; only that dimension is then
    // raised to the maximum.
    if (__builtin_mul_overflow(counts[i], count, &scaled.counts[i])) scaled.counts[i] = UINT64_MAX;
  }
  return scaled;
}

GraphWork GraphWork::saturating_add(const GraphWork& other) const noexcept {
  GraphWork sum;
  for (std::size_t i = 0; i < kDimensionCount; ++i) {
    if (__builtin_add_overflow(counts[i], other.counts[i], &sum.counts[i])) sum.counts[i] = UINT64_MAX;
  }
  return sum;
}

}  // namespace synth
