/*
 * Adds harmonics to a stereo signal separately in three bands. set_parameters() compares the
 * incoming list with the last one applied and refreshes the affected splitters, gains and smoother
 * targets. process_frame() splits both channels, and run_band() shapes each band at four times the
 * rate, then blends it with a delayed dry copy. The bands share one ring position, index_, and one
 * set of monitor weights per frame.
 */
#include "fx/multiband/drive.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/history/buffer.hpp"
#include "fx/parameters.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

constexpr double kWeightTimeMs = 4.0;
constexpr double kSnap = 1e-7;

// Parameter positions.
constexpr std::size_t kLowCrossover = 0, kHighCrossover = 1, kParallelMix = 2, kOutput = 3, kCompensation = 4,
                      kMonitor = 5, kFirstBand = 6, kDriveBandValues = 5;

struct BandDefaults {
  double drive_db, mix, level_db, protection;
};
constexpr BandDefaults kBandDefaults[3] = {{3.0, 0.22, 0.0, 0.3}, {8.0, 0.45, 0.0, 0.4}, {4.0, 0.2, 0.0, 0.2}};

// A choice value as an index: truncated, negative and NaN giving 0.
std::size_t choice(double v) noexcept { return static_cast<std::size_t>(base::saturating_cast<std::uint64_t>(v)); }

// One smoother step that lands exactly on a finite target once within 1e-7.
float weight_step(OnePoleSmoother& s) noexcept {
  const double v = s.step();
  // A one-pole smoother only approaches its target, while shaped() tests for weights of exactly 1
  // and 0. Without the snap its single-curve shortcuts might not be taken after a curve change.
  if (std::isfinite(s.target()) && std::fabs(v - s.target()) <= kSnap) s.snap();
  return static_cast<float>(s.value());
}

void snap_if_finite(OnePoleSmoother& s) noexcept {
  // A smoother with a non-finite target keeps its current value.
  if (std::isfinite(s.target())) s.snap();
}

// Blends three saturation curves by weight, returning early when one curve holds all of it, so
// only a crossfade pays for all three. Each curve maps zero to zero with a slope of 1 there, so
// quiet signals keep their level when the curve changes.
float shaped(float x, float gain, const std::array<float, 3>& w) noexcept {
  const float u = x * gain;
  if (w[0] == 1.0f && w[1] == 0.0f && w[2] == 0.0f) return u / std::sqrt(u * u + 1.0f);
  const float a = base::fclamp(u, -1.0f, 1.0f);
  // The clamp stops the cubic at its turning points, so its output levels off at ±2/3 instead of
  // folding back.
  const float cubic = a - a * a * a / 3.0f;
  if (w[1] == 1.0f && w[0] == 0.0f && w[2] == 0.0f) return cubic;
  const float v = u + 0.42f;
  // The bias of 0.42 makes the halves of the wave saturate differently. The subtracted constant is
  // the curve's value at that bias, 0.42 / sqrt(1.1764), and the factor is the reciprocal of its
  // slope there, 1.1764^1.5.
  const float asym = (v / std::sqrt(v * v + 1.0f) - 0.38723248f) * 1.2759466f;
  if (w[2] == 1.0f && w[0] == 0.0f && w[1] == 0.0f) return asym;
  const float soft = u / std::sqrt(u * u + 1.0f);
  return w[0] * soft + w[1] * cubic + w[2] * asym;
}

} // namespace

HarmonicDrive::HarmonicDrive(float sample_rate, std::span<const double> values)
    : sample_rate_(std::isfinite(sample_rate) ? base::fmax(sample_rate, 8000.0f) : 48000.0f) {
  if (values.size() != kParameterCount) base::invariant_failure("harmonic drive descriptor shape");
  const double rate = sample_rate_;
  frequencies_ = crossover_frequencies(sample_rate_, values[kLowCrossover], values[kHighCrossover]);
  for (auto& s : splitters_) s = ThreeBandSplitter(rate, frequencies_);
  for (auto& s : monitor_) s = OnePoleSmoother::make(0.0, kWeightTimeMs, rate);
  for (Band& band : bands_) {
    for (auto& s : band.curve) s = OnePoleSmoother::make(0.0, kWeightTimeMs, rate);
    // NaN equals nothing, so the first update_band() call is bound to compute the drive gain.
    // applied_ is filled with it below for the same reason, marking each parameter as changed.
    band.drive_for = std::numeric_limits<double>::quiet_NaN();
    band.fast_coef = static_cast<float>(1.0 - std::exp(-1000.0 / (0.6 * rate)));
    band.slow_coef = static_cast<float>(1.0 - std::exp(-1000.0 / (24.0 * rate)));
    band.dc_coef = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 5.0 / rate));
  }
  applied_.fill(std::numeric_limits<double>::quiet_NaN());
  set_parameters(values);
  // Snapping after set_parameters() makes the first frame use the selected monitor and curves
  // without a fade from zero.
  for (auto& s : monitor_) s.snap();
  for (Band& band : bands_) {
    for (auto& s : band.curve) s.snap();
  }
}

void HarmonicDrive::update_band(std::size_t b, std::span<const double> values, double compensation) noexcept {
  Band& band = bands_[b];
  const BandDefaults& d = kBandDefaults[b];
  const std::size_t curve = choice(values[1]);
  if (curve != band.curve_index) {
    for (std::size_t i = 0; i < 3; ++i) band.curve[i].set_target(i == curve ? 1.0 : 0.0);
    band.curve_index = curve;
  }
  const double drive_db = sanitised_parameter(values[0], d.drive_db, 0.0, 36.0);
  // Written as a negated equality so that the initial NaN counts as different.
  if (!(drive_db == band.drive_for)) {
    band.drive = db_to_gain(drive_db);
    band.drive_for = drive_db;
  }
  // Recomputed on each call because compensation can change while the drive does not. A drive of 8
  // dB with compensation 0.55 gives -4.4 dB.
  band.compensation = db_to_gain(-compensation * drive_db);
  band.mix = static_cast<float>(sanitised_parameter(values[2], d.mix, 0.0, 1.0));
  band.level = db_to_gain(sanitised_parameter(values[3], d.level_db, -18.0, 18.0));
  band.protection = static_cast<float>(sanitised_parameter(values[4], d.protection, 0.0, 1.0));
}

void HarmonicDrive::set_parameters(std::span<const double> values) noexcept {
  if (values.size() != kParameterCount) base::invariant_failure_abort("harmonic drive descriptor shape");
  bool changed[kParameterCount];
  bool any = false;
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    // A NaN input never equals its stored copy, so it is treated as changed on every call.
    changed[i] = !(values[i] == applied_[i]);
    any = any || changed[i];
  }
  if (!any) return;

  if (changed[kLowCrossover] || changed[kHighCrossover]) {
    const CrossoverFrequencies f = crossover_frequencies(sample_rate_, values[kLowCrossover], values[kHighCrossover]);
    if (!(f == frequencies_)) {
      for (auto& s : splitters_) s.retune(f);
      frequencies_ = f;
    }
  }
  parallel_mix_ = static_cast<float>(sanitised_parameter(values[kParallelMix], 1.0, 0.0, 1.0));
  if (changed[kOutput]) output_gain_ = db_to_gain(sanitised_parameter(values[kOutput], 0.0, -18.0, 18.0));
  if (changed[kMonitor]) {
    const std::size_t m = choice(values[kMonitor]);
    for (std::size_t i = 0; i < monitor_.size(); ++i) monitor_[i].set_target(i == m ? 1.0 : 0.0);
  }
  const double compensation = sanitised_parameter(values[kCompensation], 0.55, 0.0, 1.0);
  for (std::size_t b = 0; b < 3; ++b) {
    const std::size_t first = kFirstBand + b * kDriveBandValues;
    // Compensation enters the gain of each band, so a change to it updates all three.
    bool band_changed = changed[kCompensation];
    for (std::size_t i = first; i < first + kDriveBandValues; ++i) band_changed = band_changed || changed[i];
    if (band_changed) update_band(b, values.subspan(first, kDriveBandValues), compensation);
  }
  for (std::size_t i = 0; i < kParameterCount; ++i) applied_[i] = values[i];
}

std::array<float, 5> HarmonicDrive::advance_monitor_smoothers() noexcept {
  std::array<float, 5> w;
  // Weight 0 passes the full result, 1 passes only what the processing added, and 2 to 4 solo the
  // low, mid and high bands.
  for (std::size_t i = 0; i < 5; ++i) w[i] = weight_step(monitor_[i]);
  return w;
}

std::array<float, 3> HarmonicDrive::advance_curve_smoothers(std::size_t band) noexcept {
  std::array<float, 3> w;
  for (std::size_t i = 0; i < 3; ++i) w[i] = weight_step(bands_[band].curve[i]);
  return w;
}

std::array<float, 2> HarmonicDrive::run_band(Band& band, float l, float r, float solo,
                                             const std::array<float, 5>& monitor) noexcept {
  const float peak = base::fmax(std::fabs(l), std::fabs(r));
  band.fast = flush_subnormal(band.fast + (peak - band.fast) * band.fast_coef);
  band.slow = flush_subnormal(band.slow + (peak - band.slow) * band.slow_coef);
  // Estimates how sharply the level is rising, from 0 to just under 1: fast 0.5 and slow 0.1 give
  // about 0.78. The added 0.01 prevents division by zero in silence.
  const float ratio_now = base::fmax(band.fast - band.slow, 0.0f) / (band.fast + 0.01f);
  // Read before the overwrite below, so this is the estimate from kLatency frames ago, the same
  // age as the dry samples.
  const float ratio_old = band.ratio[index_];
  band.ratio[index_] = flush_subnormal(ratio_now);
  // Rising levels pull the mix down. With an estimate of 0.78, protection 0.4 and mix 0.45, m is
  // about 0.31.
  const float m = (1.0f - ratio_old * band.protection) * band.mix;

  std::array<float, 2>& slot = band.dry[index_];
  // Has to be a copy, not a reference, because the slot is overwritten with the current input
  // before the delayed samples are used.
  const std::array<float, 2> dry = slot;
  const std::array<float, 2> stored = {flush_subnormal(l), flush_subnormal(r)};
  for (std::size_t c = 0; c < 2; ++c) {
    // Counts out the departing sample and counts in the new one, so is_silent() can judge the dry
    // ring without scanning it.
    band.dry_nonzero = band.dry_nonzero - (slot[c] != 0.0f ? 1 : 0) + (stored[c] != 0.0f ? 1 : 0);
  }
  slot = stored;

  // The index comes from pointer subtraction, so band must be an element of bands_. The weights
  // advance once per frame and serve both channels and all four oversampled values.
  const std::array<float, 3> w = advance_curve_smoothers(static_cast<std::size_t>(&band - bands_.data()));
  const float pm = parallel_mix_;
  const float x[2] = {l, r};
  std::array<float, 2> out;
  for (std::size_t c = 0; c < 2; ++c) {
    std::array<float, 4> up = band.path[c].upsample(x[c]);
    for (float& s : up) s = shaped(s, band.drive, w);
    float y = band.path[c].downsample(up);
    // Tracks the slow average of the shaped signal, and the next line removes it; the asymmetric
    // curve in particular creates such an offset.
    band.dc[c] = flush_subnormal(band.dc[c] + (y - band.dc[c]) * band.dc_coef);
    y -= band.dc[c];
    const float d = dry[c];
    // The change from dry to processed. With a compensated y of 0.6, d = 0.2, m = 0.5 and unit
    // level, it is 0.4 - 0.2 = 0.2; parallel_mix_ then scales it.
    const float diff = ((y * band.compensation - d) * m + d) * band.level - d;
    out[c] = (d + pm * diff) * (solo + monitor[0]) + monitor[1] * pm * diff;
  }
  return out;
}

std::pair<float, float> HarmonicDrive::process_frame(float left, float right) noexcept {
  const BandSamples sl = splitters_[0].split(left);
  const BandSamples sr = splitters_[1].split(right);
  // Advanced once here rather than in run_band(), which would step the weights three times per
  // frame.
  const std::array<float, 5> monitor = advance_monitor_smoothers();
  const auto low = run_band(bands_[0], static_cast<float>(sl.low), static_cast<float>(sr.low), monitor[2], monitor);
  const auto mid = run_band(bands_[1], static_cast<float>(sl.mid), static_cast<float>(sr.mid), monitor[3], monitor);
  const auto high = run_band(bands_[2], static_cast<float>(sl.high), static_cast<float>(sr.high), monitor[4], monitor);
  // Moves only after all three bands have used the same slot; moving it earlier would give the
  // bands different delays.
  index_ = index_ + 1 == kLatency ? 0 : index_ + 1;
  return {(low[0] + mid[0] + high[0]) * output_gain_, (low[1] + mid[1] + high[1]) * output_gain_};
}

void HarmonicDrive::reset() noexcept {
  for (auto& s : splitters_) s.clear();
  for (Band& band : bands_) {
    for (auto& p : band.path) p.reset();
    for (auto& d : band.dry) d = {0.0f, 0.0f};
    band.dry_nonzero = 0;
    band.ratio.fill(0.0f);
    band.dc = {0.0f, 0.0f};
    band.fast = 0.0f;
    band.slow = 0.0f;
    // Ends a curve fade at its target; the parameters and the gains derived from them stay as they
    // are.
    for (auto& s : band.curve) snap_if_finite(s);
  }
  for (auto& s : monitor_) snap_if_finite(s);
  index_ = 0;
}

// The level followers and stored estimates are not examined, since they only scale the mix and
// cannot produce sound by themselves.
bool HarmonicDrive::is_silent() const noexcept {
  if (!splitters_[0].is_silent() || !splitters_[1].is_silent()) return false;
  for (const Band& band : bands_) {
    if (band.dry_nonzero != 0 || band.dc[0] != 0.0f || band.dc[1] != 0.0f) return false;
    if (!band.path[0].is_silent() || !band.path[1].is_silent()) return false;
  }
  return true;
}

} // namespace fx
