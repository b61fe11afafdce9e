#pragma once
// Three fixed body resonances mixed with the dry string, then a 48 Hz
// highpass and a lowpass: five state-variable sections. No transcendental
// at render time; a section's tangent is taken only when its cutoff changes.
#include <array>

#include "filter/svf.hpp"

namespace synth {

class GuitarBody {
 public:
  static constexpr std::size_t kSectionCount = 5;

  // scale: the body scale (larger is a bigger body, lower resonances).
  static GuitarBody create(float rate, float scale) noexcept;

  // Re-designs the three resonances; the highpass, the lowpass and every
  // state are untouched.
  void set_scale(float scale) noexcept;
  // One output sample; mix scales the resonances against the dry 0.72.
  // Inline, so that a render loop keeps the sections in registers.
  float process(float x, float mix) noexcept {
    const float b0 = filter::svf_tick(sections_[0], x).band;
    const float b1 = filter::svf_tick(sections_[1], x).band;
    const float b2 = filter::svf_tick(sections_[2], x).band;
    const float y = mix * (b0 * 0.54f / 6.5f + b1 * 0.3f / 8.5f + b2 * 0.18f / 7.0f) + x * 0.72f;
    const float high = filter::svf_tick(sections_[3], y).high;
    return filter::svf_tick(sections_[4], high).low;
  }
  void clear() noexcept;

  // Sections 0..2 bandpass resonances, 3 the highpass, 4 the lowpass.
  const std::array<filter::SvfSection, kSectionCount>& sections() const noexcept { return sections_; }

 private:
  friend struct GuitarLaneAccess;
  std::array<filter::SvfSection, kSectionCount> sections_{};
};

}  // namespace synth
