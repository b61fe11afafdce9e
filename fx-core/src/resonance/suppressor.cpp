/*
 * Cuts resonances from a stereo signal with a bank of tracking notches in series. process_sample()
 * feeds the analyzer, and whenever a peak list comes back, take_peaks() assigns peaks to slots and
 * sets target frequencies and depths. The per-sample loop then moves each slot towards its targets
 * and filters the sample, so assignment itself never switches a cut on abruptly. update() must
 * supply the full set of parameters; it turns them into detector settings and smoothing fractions.
 */
#include "fx/resonance/suppressor.hpp"

#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/history/buffer.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

constexpr double kTimerCapMs = 500.0;

// Non-finite input takes the fallback, everything else is clamped to [lo, hi]. update() reads the
// table by index: low and high edge, maximum cut, prominence, floor, q, persistence, attack,
// release, mix, listen.
struct Domain {
  double fallback, lo, hi;
};
// Descriptor order.
constexpr Domain kDomains[ResonanceSuppressorNode::kParameters] = {
    {1400.0, 90.0, 10000.0}, {5800.0, 300.0, 12500.0}, {10.0, 0.0, 18.0}, {9.0, 3.0, 30.0},
    {-48.0, -75.0, -12.0},   {14.0, 3.0, 26.0},        {18.0, 0.0, 100.0}, {7.0, 1.0, 120.0},
    {100.0, 8.0, 1200.0},    {1.0, 0.0, 1.0},          {0.0, 0.0, 1.0},
};

double sanitised(double v, std::size_t i) noexcept {
  const Domain& d = kDomains[i];
  return std::isfinite(v) ? base::fclamp(v, d.lo, d.hi) : d.fallback;
}

// The per-sample step fraction of a time constant, rounded to binary32.
double suppressor_fraction(double ms, double rate) noexcept {
  // 7 ms at 48000 Hz is 336 samples and a fraction of about 0.003. A zero or non-finite time gives
  // 1, a jump straight to the target.
  const double samples = ms * rate / 1000.0;
  if (!(samples > 0.0) || !std::isfinite(samples)) return 1.0;
  return static_cast<float>(-std::expm1(-1000.0 / (ms * rate)));
}

double band_tick(filter::TptSection& s, double x) noexcept {
  const double d = x - s.state2;
  const double band = s.a1 * s.state1 + s.a2 * d;
  const double low = s.state2 + s.a2 * s.state1 + s.a3 * d;
  s.state1 = flush_subnormal(2.0 * band - s.state1);
  s.state2 = flush_subnormal(2.0 * low - s.state2);
  return band;
}


} // namespace

NotchSlot NotchSlot::make(float sample_rate) noexcept {
  NotchSlot slot;
  slot.left = filter::tpt_f64_rate(sample_rate);
  slot.right = filter::tpt_f64_rate(sample_rate);
  return slot;
}

std::expected<dsp::StorageSize, dsp::StorageLayoutError> ResonanceSuppressorNode::storage_size(
    const ResonanceAnalysisConfig& config) noexcept {
  auto analyzer = resonance_analyzer_storage(config);
  if (!analyzer) return analyzer;
  return analyzer->checked_add({2120, 1});
}

ResonanceSuppressorNode::ResonanceSuppressorNode(const ResonanceAnalysisConfig& config, std::span<const double> values)
    : analyzer_(config),
      sample_rate_(config.sample_rate),
      bin_width_(config.bin_width()) {
  if (values.size() != kParameters) base::invariant_failure("resonance descriptor shape");
  for (NotchSlot& slot : slots_) slot = NotchSlot::make(sample_rate_);
  settings_.q = 1.0;
  steal_release_ = suppressor_fraction(2.5, sample_rate_);
  glide_ = suppressor_fraction(7.0, sample_rate_);
  listen_ = OnePoleSmoother::make(values[10], 4.0, sample_rate_);
  // NaN equals nothing, so the first update() sees every parameter as changed and computes attack_
  // and release_ too.
  values_.fill(std::numeric_limits<double>::quiet_NaN());
  update(values);
}

void ResonanceSuppressorNode::update(std::span<const double> raw) noexcept {
  if (raw.size() != kParameters) base::invariant_failure_abort("resonance descriptor shape");
  bool changed = false;
  // Raw values are compared with raw values, so an out-of-range input that stays the same does not
  // trigger new work.
  for (std::size_t i = 0; i < kParameters; ++i) changed = changed || !(raw[i] == values_[i]);
  if (!changed) return;
  std::array<double, kParameters> v;
  for (std::size_t i = 0; i < kParameters; ++i) v[i] = sanitised(raw[i], i);

  const double high_limit = base::fmin(0.42 * static_cast<double>(sample_rate_), 12500.0);
  settings_.high_hz = base::fclamp(v[1], 300.0, base::fmax(high_limit, 300.0));
  // The low edge depends on the high edge just computed, so that one has to be set first. The
  // inner fmax keeps the clamp bounds in order.
  const double low_limit = base::fmin(settings_.high_hz / kSemitone, 10000.0);
  settings_.low_hz = base::fclamp(v[0], 90.0, base::fmax(low_limit, 90.0));
  settings_.prominence_db = v[3];
  settings_.floor_db = v[4];
  settings_.maximum_cut_db = v[2];
  settings_.q = v[5];
  mix_ = v[9];
  persistence_ms_ = v[6];
  listen_.set_target(v[10]);
  if (!(raw[7] == values_[7])) attack_ = suppressor_fraction(v[7], sample_rate_);
  if (!(raw[8] == values_[8])) release_ = suppressor_fraction(v[8], sample_rate_);
  for (std::size_t i = 0; i < kParameters; ++i) values_[i] = raw[i];
}

void ResonanceSuppressorNode::open(NotchSlot& slot, const ResonancePeak& peak, bool tracked) noexcept {
  // Time accumulates only while a slot is matched in consecutive analyses. With a 10.7 ms hop and
  // 18 ms persistence the timer reads 0, 10.7, 21.3, so the cut begins at the third sighting.
  slot.timer_ms = tracked && slot.active ? base::fmin(slot.timer_ms + hop_ms(), kTimerCapMs) : 0.0;
  slot.active = 1;
  slot.steal = 0;
  slot.target_frequency = peak.frequency;
  // Converts dB to the share of the band to remove: 6 dB gives 1 - 0.501 = 0.499.
  slot.target_depth = slot.timer_ms >= persistence_ms_ ? 1.0 - std::pow(10.0, -0.05 * peak.depth) : 0.0;
}

void ResonanceSuppressorNode::take_peaks(ResonancePeakList peaks) noexcept {
  sort_peak_list(peaks);
  std::array<bool, 4> consumed{};
  std::array<bool, kSlots> handled{};

  // Existing slots choose first, each taking the nearest unclaimed peak in tolerance, so a moving
  // resonance keeps its filter. A target frequency of 0 marks an unused slot.
  for (std::size_t s = 0; s < kSlots; ++s) {
    NotchSlot& slot = slots_[s];
    const double t = slot.target_frequency;
    if (t == 0.0) continue;
    const double tolerance = base::fmax(t / (2.0 * settings_.q), 1.4 * bin_width_);
    std::size_t best = peaks.size();
    double best_distance = 0.0;
    for (std::size_t j = 0; j < peaks.size(); ++j) {
      if (consumed[j] || !(peaks[j].depth > 0.0)) continue;
      const double distance = std::fabs(peaks[j].frequency - t);
      if (distance <= tolerance && (best == peaks.size() || distance < best_distance)) {
        best = j;
        best_distance = distance;
      }
    }
    if (best == peaks.size()) {
      slot.target_depth = 0.0;
      slot.timer_ms = 0.0;
      slot.active = 0;
      // A fading slot keeps its frequency until its depth is exactly 0, so a peak that returns
      // meanwhile can claim it again.
      if (slot.depth == 0.0) slot.target_frequency = 0.0;
      continue;
    }
    open(slot, peaks[best], true);
    consumed[best] = true;
    handled[s] = true;
  }

  for (std::size_t j = 0; j < peaks.size(); ++j) {
    if (consumed[j] || !(peaks[j].depth > 0.0)) continue;
    std::size_t free = kSlots;
    for (std::size_t s = 0; s < kSlots && free == kSlots; ++s) {
      // A slot matched above may still have depth 0 while it waits out the persistence time;
      // handled keeps it from being taken.
      if (!handled[s] && slots_[s].depth <= kFreeDepth) free = s;
    }
    if (free < kSlots) {
      NotchSlot& slot = slots_[free];
      // A new peak starts at its own frequency instead of gliding from the old one, with
      // coefficients set and states cleared to match.
      slot.frequency = peaks[j].frequency;
      slot.depth = 0.0;
      slot.timer_ms = 0.0;
      slot.active = 0;
      slot.steal = 0;
      for (filter::TptSection* section : {&slot.left, &slot.right}) {
        filter::tpt_f64(*section, slot.frequency, settings_.q);
        section->state1 = section->state2 = 0.0;
      }
      open(slot, peaks[j], false);
      handled[free] = true;
      continue;
    }
    // With no slot free, the shallowest inactive one is marked to fade faster. The peak is not
    // stored, so it must show up in a later analysis to claim a slot.
    std::size_t victim = kSlots;
    for (std::size_t s = 0; s < kSlots; ++s) {
      if (slots_[s].active || slots_[s].steal) continue;
      if (victim == kSlots || slots_[s].depth < slots_[victim].depth) victim = s;
    }
    if (victim < kSlots) slots_[victim].steal = 1;
  }
}

std::array<float, 2> ResonanceSuppressorNode::process_sample(float left, float right) noexcept {
  if (auto peaks = analyzer_.push(left, right, settings_)) take_peaks(*peaks);

  double x[2] = {left, right};
  const std::uint8_t k = retune_counter_;
  retune_counter_ = static_cast<std::uint8_t>((k + 1) % 8);
  for (NotchSlot& slot : slots_) {
    if (slot.depth != 0.0 || slot.target_depth != 0.0) {
      double step = attack_;
      // The larger fraction is the faster one, so stealing can shorten a release but never
      // lengthen it.
      if (!(slot.target_depth > slot.depth)) step = slot.steal ? base::fmax(release_, steal_release_) : release_;
      slot.depth += (slot.target_depth - slot.depth) * step;
    }
    if (slot.depth >= 1e-7 || slot.target_depth != 0.0) {
      slot.frequency += (slot.target_frequency - slot.frequency) * glide_;
      filter::TptSection* sections[2] = {&slot.left, &slot.right};
      for (std::size_t ch = 0; ch < 2; ++ch) {
        filter::TptSection& s = *sections[ch];
        // Coefficients follow the gliding frequency only every eighth sample, which spares the
        // cost of recomputing them each time.
        if (k == 0) filter::tpt_f64(s, slot.frequency, settings_.q);
        const double band = band_tick(s, x[ch]);
        x[ch] = x[ch] - s.k * band * slot.depth;
      }
    } else {
      // Snapping to exactly 0 lets take_peaks() retire the slot, and the cleared states let
      // is_silent() report true.
      slot.depth = 0.0;
      slot.left.state1 = slot.left.state2 = 0.0;
      slot.right.state1 = slot.right.state2 = 0.0;
    }
  }

  const double l = listen_.step();
  // Returns the input bit for bit. The test comes after the filters and the smoother, so their
  // states keep running at zero mix.
  if (l == 0.0 && mix_ == 0.0) return {left, right};
  const double in[2] = {left, right};
  std::array<float, 2> out;
  for (std::size_t ch = 0; ch < 2; ++ch) {
    // d is the removed part. With input 1.0, filtered 0.6 and mix 0.5 it is 0.2: the output is 0.8
    // normally and 0.2 when listening.
    const double d = (in[ch] - x[ch]) * mix_;
    out[ch] = static_cast<float>((1.0 - l) * (in[ch] - d) + l * d);
  }
  return out;
}

void ResonanceSuppressorNode::reset() noexcept {
  analyzer_.reset();
  // Fresh slots drop both tracking and filter memory, while settings_ and values_ stay, so no new
  // update() is needed.
  for (NotchSlot& slot : slots_) slot = NotchSlot::make(sample_rate_);
  if (std::isfinite(listen_.target())) listen_.snap();
  retune_counter_ = 0;
}

bool ResonanceSuppressorNode::is_silent() const noexcept {
  for (const NotchSlot& slot : slots_) {
    if (slot.left.state1 != 0.0 || slot.left.state2 != 0.0 || slot.right.state1 != 0.0 || slot.right.state2 != 0.0) {
      return false;
    }
  }
  return true;
}

} // namespace fx
