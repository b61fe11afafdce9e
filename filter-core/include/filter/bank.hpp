#pragma once
// Fourteen-band filter bank: a fourth-order lowpass, twelve fourth-order
// bandpasses and a fourth-order highpass, each two f32 state-variable
// sections in series. Retuning touches only the bands that changed.
#include <array>
#include <cstdint>

#include "filter/svf.hpp"

namespace filter {

inline constexpr int kBankBands = 14;

// 0 … 11 band centres (Hz), 12 shift (semitones), 13 Q of the bandpasses,
// 14 spread exponent, 15 lowpass cutoff (Hz), 16 highpass cutoff (Hz).
using FilterBankParameters = std::array<float, 17>;
inline constexpr FilterBankParameters kFilterBankDefaults = {
    125.0f, 175.0f, 250.0f, 350.0f, 500.0f, 700.0f, 1000.0f, 1400.0f, 2000.0f,
    2800.0f, 4000.0f, 5600.0f, 0.0f, 7.0f, 1.0f, 100.0f, 7500.0f};

enum class BandMode : std::uint8_t { Lowpass = 0, Bandpass = 1, Highpass = 2 };

struct FilterBankBand {
  float gain = 1.0f;
  SvfSection first;
  SvfSection second;
  BandMode mode = BandMode::Bandpass;
};

struct FilterBank {
  std::array<FilterBankBand, kBankBands> bands;
  float sample_rate = 48000.0f;
  FilterBankParameters parameters{};  // last applied, sanitised
  std::array<float, kBankBands> frequencies{};  // effective: lowpass, twelve centres, highpass

  static FilterBank create(float sample_rate) noexcept;
  std::array<float, kBankBands> process_sample(float x) noexcept;
};

// Rate: non-finite → 48000, clamped to 8000 … 1536000 Hz; default
// parameters, every band tuned.
FilterBank bank_new(float sample_rate) noexcept;
FilterBankParameters bank_sanitize(const FilterBankParameters& parameters, float sample_rate) noexcept;
void bank_tune(FilterBank& bank, const FilterBankParameters& sanitized, bool force) noexcept;
void bank_prepare(FilterBank& bank, const FilterBankParameters& parameters) noexcept;
std::array<float, kBankBands> bank_process(FilterBank& bank, float x) noexcept;
void bank_reset(FilterBank& bank) noexcept;
void bank_copy_from(FilterBank& bank, const FilterBank& source) noexcept;

inline FilterBank FilterBank::create(float rate) noexcept { return bank_new(rate); }
inline std::array<float, kBankBands> FilterBank::process_sample(float x) noexcept { return bank_process(*this, x); }

}  // namespace filter
