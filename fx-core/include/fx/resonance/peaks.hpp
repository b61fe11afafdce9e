#pragma once
// The resonant peaks one spectral analysis reports and the detector settings
// that decide them.
#include <array>
#include <span>

namespace fx {

struct ResonancePeak {
  double frequency = 0.0;  // Hz
  double depth = 0.0;      // cut in dB; 0 is an empty slot
};

using ResonancePeakList = std::array<ResonancePeak, 4>;

struct ResonanceDetectorSettings {
  double low_hz = 1400.0;
  double high_hz = 5800.0;
  double prominence_db = 9.0;
  double floor_db = -48.0;
  double maximum_cut_db = 10.0;
  double q = 14.0;
};

// Deepest first by insertion, so equal depths keep their order; depths are
// compared as totally ordered binary64 values.
void sort_peak_list(ResonancePeakList& peaks) noexcept;

// Picks at most four peaks from a power spectrum of `power.size()` bins with
// its running sums (`prefix[k + 1] = prefix[k] + power[k]`, one more entry
// than `power`) at `bin_width` Hz per bin.
ResonancePeakList pick_resonance_peaks(std::span<const double> power, std::span<const double> prefix,
                                       double bin_width, const ResonanceDetectorSettings& settings) noexcept;

} // namespace fx
