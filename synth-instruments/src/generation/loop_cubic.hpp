#pragma once
// The string loop's cubic read, shared by the portable render and the AVX2
// reads so both compute it with one expression.

namespace synth {
namespace {

// The cubic read between p1 and p2 at the fraction t (t2 = t·t, t3 = t2·t),
// on one sample or several neighbouring ones with the same arithmetic.
template <class T>
[[gnu::always_inline]] inline T loop_cubic_read(T p0, T p1, T p2, T p3, float t, float t2, float t3) noexcept {
  return p1 + t * (0.5f * p2 - 0.5f * p0) + t2 * (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) +
         t3 * (-0.5f * p0 + 1.5f * p1 - 1.5f * p2 + 0.5f * p3);
}

}  // namespace
}  // namespace synth
