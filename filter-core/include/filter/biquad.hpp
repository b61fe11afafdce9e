#pragma once
// Second-order filter design (the audio-equalizer cookbook formulas) in f64,
// with sanitised front ends that cache the last design so that retuning with
// unchanged values does no work. The per-sample filtering belongs to callers.
#include <array>
#include <cstdint>

namespace filter {

enum class BiquadKind : std::uint8_t {
  Peaking = 0,
  LowShelf = 1,
  HighShelf = 2,
  Lowpass = 3,
  Highpass = 4,
};  // any other value designs as Peaking

struct BiquadParameters {
  double frequency = 1000.0;  // Hz
  double gain = 0.0;          // dB
  double q = 0.707;
  BiquadKind kind = BiquadKind::Peaking;
};

// Normalized so that a0 = 1: y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2.
struct BiquadCoefficients {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
};

struct BiquadFilter {
  std::array<double, 8> state{};  // the processor's filter memory
  double sample_rate = 48000.0;
  BiquadCoefficients coefficients;
  // The sanitised values of the current design.
  double frequency = 1000.0;
  double gain = 0.0;
  double q = 0.707;
  BiquadKind kind = BiquadKind::Peaking;
};

BiquadCoefficients peaking(double frequency, double gain_db, double q, double rate) noexcept;
BiquadCoefficients low_shelf(double frequency, double gain_db, double q, double rate) noexcept;
BiquadCoefficients high_shelf(double frequency, double gain_db, double q, double rate) noexcept;
BiquadCoefficients lowpass(double frequency, double q, double rate) noexcept;
BiquadCoefficients highpass(double frequency, double q, double rate) noexcept;

// Dispatches on the kind; the values are used as given (not sanitised).
BiquadCoefficients biquad_coefficients(const BiquadParameters& parameters, double rate) noexcept;

// A new filter with zero state. The rate becomes 48000 when not finite and is
// then clamped to 8000…384000 Hz.
BiquadFilter biquad_from_rate(float sample_rate, const BiquadParameters& parameters) noexcept;

// Retunes at the stored rate, keeping the state. Returns false, touching
// nothing, when the sanitised values equal the current design's.
bool biquad_checked(BiquadFilter& filter, const BiquadParameters& parameters) noexcept;

// True when all eight state values are zero (−0.0 counts, NaN does not).
bool biquad_is_silent(const BiquadFilter& filter) noexcept;
inline bool is_bypass(const BiquadFilter& filter) noexcept { return biquad_is_silent(filter); }

}  // namespace filter
