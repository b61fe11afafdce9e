/*
 * Compresses a stereo signal in three frequency bands and sums them again. Parameters arrive as
 * one flat list; the constructor applies it whole, and refresh() compares it with the stored copy
 * to redo only what changed. In process(), each band's core supplies gains, which are floored,
 * blended with unity and applied to the split samples. Smoothed gates per band carry out soloing.
 */
#include "fx/multiband/compressor.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

// Positions 0 to 4 hold the two crossovers, mix, stereo link and solo. Nine values per band
// follow, so the bands start at 5, 14 and 23.
constexpr std::size_t kBandBase = 5;
constexpr std::size_t kBandValues = 9;

BandSettings band_values(std::span<const double> v, std::size_t band) noexcept {
  const std::size_t i = kBandBase + kBandValues * band;
  return {static_cast<float>(v[i]),     static_cast<float>(v[i + 1]), static_cast<float>(v[i + 2]),
          static_cast<float>(v[i + 3]), static_cast<float>(v[i + 4]), static_cast<float>(v[i + 5]),
          static_cast<float>(v[i + 6]), static_cast<float>(v[i + 7]), static_cast<float>(v[i + 8])};
}

// Unequal as binary64, NaN always counting as a change.

std::span<const double> checked_multiband(std::span<const double> values) {
  // Returning the span lets the constructor check the length within its initialiser list, ahead of
  // its body.
  if (values.size() != MultibandCompressor::kParameterCount) base::invariant_failure("multiband descriptor shape");
  return values;
}

} // namespace

void MultibandCompressor::apply_band(BandCompressor& band, const BandSettings& s, float stereo_link) noexcept {
  // A band whose reduction cap is 0 dB does not compress.
  const float ratio = s.range_db == 0.0f ? 1.0f : s.ratio;
  band.core.set_levels({s.threshold_db, ratio, s.attack_ms, s.release_ms, s.knee_db, s.makeup_db});
  DetectionSettings d;
  d.low_cut_hz = 0.0f;
  d.high_cut_hz = 0.0f;
  d.detector_ms = s.detector_ms;
  d.rms_blend = s.rms_blend;
  d.range_db = s.range_db;
  d.hold_ms = 0.0f;
  d.program_release = 0.0f;
  d.stereo_link = stereo_link;
  d.listen = false;
  band.core.set_detection(d);
  if (s.range_db != band.range_db || s.makeup_db != band.makeup_db) {
    // The lowest gain process() will accept, measured from the makeup gain. A range of 12 dB with
    // 6 dB of makeup gives -6 dB, about 0.501. It is cached because the power is costly.
    band.floor_gain = static_cast<float>(std::pow(10.0, double(s.makeup_db - s.range_db) / 20.0));
    band.range_db = s.range_db;
    band.makeup_db = s.makeup_db;
  }
  ++band.applications;
}

BandCompressor MultibandCompressor::build_band(float sample_rate, const BandSettings& settings,
                                               float stereo_link) noexcept {
  // The floor of 1 matches the zero range and makeup stored beside it. apply_band() skips the
  // calculation when both really are zero, so these three must agree.
  BandCompressor band{CompressorCore(sample_rate, {-20.0f, 4.0f, 10.0f, 120.0f, 6.0f, 0.0f}), 1.0f, 0.0f, 0.0f, 0};
  apply_band(band, settings, stereo_link);
  return band;
}

MultibandCompressor::MultibandCompressor(float sample_rate, std::span<const double> values)
    : crossover_(crossover_frequencies(sample_rate, checked_multiband(values)[0], values[1])),
      splitters_{ThreeBandSplitter(sample_rate, crossover_), ThreeBandSplitter(sample_rate, crossover_)},
      rate_(sample_rate) {
  const float link = static_cast<float>(values[3]);
  for (std::size_t b = 0; b < 3; ++b) bands_[b] = build_band(sample_rate, band_values(values, b), link);
  solo_ = base::saturating_cast<std::uint64_t>(values[4]);
  for (auto& g : gates_) g = OnePoleSmoother::make(0.0, 4.0, sample_rate);
  // set_gates() reads solo_, so it has to follow that assignment. Snapping starts the gates at
  // their targets instead of fading in from zero.
  set_gates(true);
  mix_ = values[2];
  for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = values[i];
}

void MultibandCompressor::set_gates(bool snap) noexcept {
  const bool all = solo_ == 0;
  for (std::size_t b = 0; b < 3; ++b) {
    // Solo 0 opens all gates, and 2 opens only the band at index 1. A value above 3 matches no
    // band and closes them all.
    gates_[b].set_target(all || solo_ == b + 1 ? 1.0 : 0.0);
    if (snap) gates_[b].snap();
  }
}

void MultibandCompressor::refresh(std::span<const double> v) noexcept {
  if (v.size() < kParameterCount) base::invariant_failure_abort("multiband parameter index out of range");
  bool changed = false;
  for (std::size_t i = 0; i < kParameterCount && !changed; ++i) changed = differs(v[i], values_[i]);
  if (!changed) return;
  if (differs(v[0], values_[0]) || differs(v[1], values_[1])) {
    const CrossoverFrequencies designed = crossover_frequencies(rate_, v[0], v[1]);
    // Different raw values can lead to the same design, in which case the splitters are left
    // alone.
    if (!(designed == crossover_)) {
      splitters_[0].retune(designed);
      splitters_[1].retune(designed);
      crossover_ = designed;
    }
  }
  mix_ = v[2];
  const std::uint64_t solo = base::saturating_cast<std::uint64_t>(v[4]);
  if (solo != solo_) {
    solo_ = solo;
    set_gates(false);
  }
  const float link = static_cast<float>(v[3]);
  const bool link_changed = differs(v[3], values_[3]);
  for (std::size_t b = 0; b < 3; ++b) {
    // The link setting is passed to every band's core, so a change to it reapplies all three.
    bool band_changed = link_changed;
    const std::size_t first = kBandBase + kBandValues * b;
    for (std::size_t j = 0; j < kBandValues && !band_changed; ++j) band_changed = differs(v[first + j], values_[first + j]);
    if (band_changed) apply_band(bands_[b], band_values(v, b), link);
  }
  // Comes last because the tests above compare against the previous values.
  for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = v[i];
}

StereoFrame MultibandCompressor::process(float left, float right) noexcept {
  const BandSamples l = splitters_[0].split(left);
  const BandSamples r = splitters_[1].split(right);
  const std::array<double, 3> lb{l.low, l.mid, l.high};
  const std::array<double, 3> rb{r.low, r.mid, r.high};
  double out_l = 0.0;
  double out_r = 0.0;
  for (std::size_t b = 0; b < 3; ++b) {
    BandCompressor& band = bands_[b];
    // Runs for gated bands too, so their detectors are current when the gate opens.
    const CoreOutput o = band.core.process(static_cast<float>(lb[b]), static_cast<float>(rb[b]));
    const double s = gates_[b].step();
    const double gl = base::fmax(o.gain_left, band.floor_gain);
    const double gr = base::fmax(o.gain_right, band.floor_gain);
    // Mixing is done on the gain, not on two signals: a gain of 0.5 at mix 0.5 becomes 0.75, and
    // mix 0 leaves the band at unity whatever the core reports.
    out_l += lb[b] * ((gl - 1.0) * mix_ + 1.0) * s;
    out_r += rb[b] * ((gr - 1.0) * mix_ + 1.0) * s;
  }
  return {static_cast<float>(out_l), static_cast<float>(out_r)};
}

void MultibandCompressor::reset() noexcept {
  splitters_[0].clear();
  splitters_[1].clear();
  for (auto& band : bands_) band.core.reset();
  // Finishes any solo fade at once; the parameters themselves are kept.
  for (auto& g : gates_) g.snap();
}

} // namespace fx
