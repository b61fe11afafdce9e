/*
 * Computes coefficients for state-variable filter sections in float and double. The entry points
 * sanitise cutoff and damping, then pass both to retune, which compares them with the values
 * stored in the section and recomputes what depends on a change. A section must come from one of
 * the two constructors first, because retuning reads its sample_rate, cutoff and k.
 */
#include "filter/svf.hpp"

#include <numbers>

#include "base/num.hpp"

namespace filter {
namespace {

template <class T>
T section_rate(float sample_rate) noexcept {
  if (!std::isfinite(sample_rate)) return T(48000);
  return base::fmax(static_cast<T>(sample_rate), T(8000));
}

template <class T>
T clamp_cutoff(T cutoff, T rate) noexcept {
  const T c = std::isfinite(cutoff) ? cutoff : T(1000);
  // The ceiling is applied last and so wins over the floor; at the lowest rate, 8000, it is 3600,
  // still well above 20.
  return base::fmin(T(0.45) * rate, base::fmax(T(20), c));
}

template <class Section, class T>
void mix(Section& s) noexcept {
  s.a1 = T(1) / (T(1) + s.g * (s.g + s.k));
  s.a2 = s.g * s.a1;
  s.a3 = s.g * s.a2;
}

template <class Section, class T>
void retune(Section& s, T cutoff, T k) noexcept {
  // The negated equality also counts a stored NaN as changed. A new k alone skips the costly
  // tangent but still refreshes a1 to a3, which depend on g and k.
  const bool cutoff_changed = !(cutoff == s.cutoff);
  if (!cutoff_changed && k == s.k) return;
  if (cutoff_changed) {
    s.cutoff = cutoff;
    s.g = std::tan(std::numbers::pi_v<T> * cutoff / s.sample_rate);
  }
  s.k = k;
  mix<Section, T>(s);
}

// A new section at the given rate, tuned to min(0.45·rate, 1000) with damping k.
template <class Section, class T>
Section new_section(float sample_rate, T k) noexcept {
  Section s;
  s.sample_rate = section_rate<T>(sample_rate);
  s.cutoff = base::fmin(T(0.45) * s.sample_rate, T(1000));
  s.k = k;
  s.g = std::tan(std::numbers::pi_v<T> * s.cutoff / s.sample_rate);
  mix<Section, T>(s);
  return s;
}

template <class T>
T k_from_q(T q) noexcept {
  const T qq = std::isfinite(q) ? q : T(1);
  return T(1) / base::fclamp(qq, T(0.25), T(32));
}

}  // namespace

SvfSection one_pole_prewarp(float sample_rate) noexcept {
  return new_section<SvfSection, float>(sample_rate, 2.0f);
}

void svf_prewarp(SvfSection& section, float cutoff, float resonance) noexcept {
  const float r = std::isfinite(resonance) ? resonance : 0.0f;
  // Resonance 0 gives k = 2 and resonance 1 gives about 0.1, so the damping stays positive.
  const float k = 2.0f - 1.9f * base::fclamp(r, 0.0f, 1.0f);
  retune<SvfSection, float>(section, clamp_cutoff(cutoff, section.sample_rate), k);
}

void svf_prewarp_checked(SvfSection& section, float cutoff, float q) noexcept {
  retune<SvfSection, float>(section, clamp_cutoff(cutoff, section.sample_rate), k_from_q(q));
}

SvfSection64 tpt_f64_rate(float sample_rate) noexcept {
  return new_section<SvfSection64, double>(sample_rate, 1.0);
}

void tpt_f64(SvfSection64& section, double cutoff, double q) noexcept {
  retune<SvfSection64, double>(section, clamp_cutoff(cutoff, section.sample_rate), k_from_q(q));
}

void svf_f64(SvfSection64& section, float cutoff, float q) noexcept {
  tpt_f64(section, static_cast<double>(cutoff), static_cast<double>(q));
}

double shelf_f64(SvfSection64& section, double cutoff, double q, double gain_db) noexcept {
  const double g = std::isfinite(gain_db) ? gain_db : 0.0;
  const double a = std::pow(10.0, base::fclamp(g, -48.0, 48.0) * 0.025);
  const double qq = std::isfinite(q) ? q : 1.0;
  const double k = 1.0 / (base::fclamp(qq, 0.25, 32.0) * a);
  retune<SvfSection64, double>(section, clamp_cutoff(cutoff, section.sample_rate), k);
  // a is 10^(dB/40), so a² is the linear gain: 20 dB gives a ≈ 3.162 and returns about 9, while 0
  // dB returns 0.
  return a * a - 1.0;
}

}  // namespace filter
