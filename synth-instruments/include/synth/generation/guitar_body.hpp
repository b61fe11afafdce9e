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
  float process(float x, float mix) noexcept;
  void clear() noexcept;

  // Sections 0..2 bandpass resonances, 3 the highpass, 4 the lowpass.
  const std::array<filter::SvfSection, kSectionCount>& sections() const noexcept { return sections_; }

 private:
  std::array<filter::SvfSection, kSectionCount> sections_{};
};

}  // namespace synth
