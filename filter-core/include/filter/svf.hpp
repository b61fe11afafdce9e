#pragma once
// Trapezoidal (zero-delay-feedback) two-pole state-variable sections: set-up,
// retuning and the one-sample recurrence. g = tan(π·fc/fs), k = 1/Q and
// a1 = 1/(1 + g·(g + k)), a2 = g·a1, a3 = g·a2. Retuning takes the tangent
// only when the cutoff changes and never touches the states.
#include <cmath>

namespace filter {

struct SvfSection {
  float sample_rate = 48000.0f;
  float g = 0.0f;
  float cutoff = 1000.0f;
  float k = 2.0f;
  float a1 = 1.0f;
  float a2 = 0.0f;
  float a3 = 0.0f;
  float state1 = 0.0f;
  float state2 = 0.0f;
};

struct SvfSection64 {
  double sample_rate = 48000.0;
  double cutoff = 1000.0;
  double k = 1.0;
  double g = 0.0;
  double a1 = 1.0;
  double a2 = 0.0;
  double a3 = 0.0;
  double state1 = 0.0;
  double state2 = 0.0;
};
using TptSection = SvfSection64;

// New f32 section: a non-finite rate becomes 48000, else at least 8000;
// cutoff min(0.45·rate, 1000), k = 2, zero states.
SvfSection one_pole_prewarp(float sample_rate) noexcept;
inline SvfSection svf_init(float sample_rate) noexcept { return one_pole_prewarp(sample_rate); }

// k = 2 − 1.9·clamp(resonance, 0, 1); cutoff clamped to 20…0.45·rate.
void svf_prewarp(SvfSection& section, float cutoff, float resonance) noexcept;
// k = 1 / clamp(Q, 0.25, 32).
void svf_prewarp_checked(SvfSection& section, float cutoff, float q) noexcept;

// New f64 section, as one_pole_prewarp with k = 1.
SvfSection64 tpt_f64_rate(float sample_rate) noexcept;
void tpt_f64(SvfSection64& section, double cutoff, double q) noexcept;
void svf_f64(SvfSection64& section, float cutoff, float q) noexcept;
// Tunes for a bell built from the band output: k = 1/(clamp(Q)·A) with
// A = 10^(gain/40); returns A² − 1, the band output's scale, even when
// nothing changed.
double shelf_f64(SvfSection64& section, double cutoff, double q, double gain_db) noexcept;

template <class T>
struct SvfOutput {
  T low;
  T band;
  T high;
};

// One sample through a section.
template <class Section, class T>
inline SvfOutput<T> svf_tick(Section& s, T x) noexcept {
  constexpr T kTiny = T(1e-30);
  const T d = x - s.state2;
  const T band = s.a1 * s.state1 + s.a2 * d;
  const T low = s.state2 + s.a2 * s.state1 + s.a3 * d;
  T s1 = T(2) * band - s.state1;
  T s2 = T(2) * low - s.state2;
  if (std::fabs(s1) < kTiny) s1 = T(0);
  if (std::fabs(s2) < kTiny) s2 = T(0);
  s.state1 = s1;
  s.state2 = s2;
  return {low, band, x - s.k * band - low};
}

inline SvfOutput<float> svf_process(SvfSection& s, float x) noexcept { return svf_tick(s, x); }
inline SvfOutput<double> svf_process(SvfSection64& s, double x) noexcept { return svf_tick(s, x); }

}  // namespace filter
