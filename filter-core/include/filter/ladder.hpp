#pragma once
// Four-stage transistor-ladder lowpass with resonance feedback and a blendable
// tanh saturation per stage, solved without a unit delay in the loop: exactly
// when the saturation is off, by damped Newton iteration otherwise. Each
// sample yields four lowpass, four highpass and two bandpass taps.
#include <array>
#include <cstdint>
#include <variant>

namespace filter {

template <class T>
struct LadderParametersT {
  T cutoff = T(1200);      // Hz, 20 … 0.45 × rate
  T resonance = T(0.2);    // 0 … 1.25, k = 4 × resonance
  T drive = T(0);          // dB, −24 … 36
  T saturation = T(1);     // 0 … 1, blend of the stage nonlinearity
  T compensation = T(0);   // 0 … 1
};
using LadderParameters32 = LadderParametersT<float>;
using LadderParameters64 = LadderParametersT<double>;
// The precision that was set last; the other form is not kept.
using LadderParameters = std::variant<LadderParameters32, LadderParameters64>;

template <class T>
struct LadderOutputT {
  std::array<T, 4> lp{};  // LP1…LP4
  std::array<T, 4> hp{};  // HP1…HP4
  T bp2 = T(0);
  T bp4 = T(0);
};
using LadderOutput = LadderOutputT<double>;
using LadderOutput32 = LadderOutputT<float>;

struct LadderFilter {
  LadderParameters parameters;
  double sample_rate = 48000.0;
  double g = 0.0;
  double k = 0.0;
  double input_gain = 1.0;
  std::array<double, 4> s{};  // stage states
  std::array<double, 4> y{};  // last stage outputs, the next solve's first guess
  double residual = 0.0;      // largest |R| after the last solve
  std::uint64_t nonconvergence_count = 0;  // saturating
  std::uint64_t clamp_count = 0;           // saturating
  std::uint8_t iterations = 0;             // of the last solve, 0 … 16
};

// Rate: non-finite → 48000, then clamped to 8000 … 1536000 Hz; default
// parameters (f32) with cutoff min(0.45 × rate, 1200).
LadderFilter ladder_new(float sample_rate) noexcept;
inline LadderFilter ladder_init(float sample_rate) noexcept { return ladder_new(sample_rate); }

// Sanitise and store the parameters; the tangent is recomputed only when the
// cutoff or the precision changed.
void ladder_f32(LadderFilter& filter, const LadderParameters32& parameters) noexcept;
void ladder_f64(LadderFilter& filter, const LadderParameters64& parameters) noexcept;

// One sample. The f64 form tests convergence relative to each equation's
// terms, the f32 form against an absolute bound.
LadderOutput ladder_stages_f64(LadderFilter& filter, double x) noexcept;
LadderOutput32 ladder_stages_f32(LadderFilter& filter, float x) noexcept;

}  // namespace filter
