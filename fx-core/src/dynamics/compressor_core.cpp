/*
 * Computes compressor gains for a stereo signal and leaves applying them to the caller. Each frame
 * goes through the detector, which filters the input and measures a level per channel, then
 * through gain computers that turn levels into smoothed gain reduction in dB. One computer follows
 * the louder channel and two follow their own channel; the stereo link blends between them.
 * Settings may change while running, in which case the smoothers glide; before the first frame or
 * after reset() they snap to their targets.
 */
#include "fx/dynamics/compressor_core.hpp"

#include <cmath>
#include <cstdint>

#include "base/num.hpp"
#include "fx/history/buffer.hpp"

namespace fx {
namespace {

// Infinities take the fallback too, not the nearest bound: an infinite ratio becomes 4, not 100.
float replaced(float value, float fallback, float lo, float hi) noexcept {
  return base::fclamp(std::isfinite(value) ? value : fallback, lo, hi);
}

// Fraction of the remaining distance covered per sample, so about 63 percent is covered after the
// given time. For 10 ms at 48 kHz it is about 0.00208.
float one_pole(float seconds, float rate) noexcept {
  return 1.0f - std::exp(-1.0f / (base::fmax(seconds, 1e-6f) * rate));
}

bool same_levels(const DynamicsLevels& a, const DynamicsLevels& b) noexcept {
  return a.threshold_db == b.threshold_db && a.ratio == b.ratio && a.attack_ms == b.attack_ms &&
         a.release_ms == b.release_ms && a.knee_db == b.knee_db && a.makeup_db == b.makeup_db;
}

bool same_detection(const DetectionSettings& a, const DetectionSettings& b) noexcept {
  return a.low_cut_hz == b.low_cut_hz && a.high_cut_hz == b.high_cut_hz && a.detector_ms == b.detector_ms &&
         a.rms_blend == b.rms_blend && a.range_db == b.range_db && a.hold_ms == b.hold_ms &&
         a.program_release == b.program_release && a.stereo_link == b.stereo_link && a.listen == b.listen;
}

} // namespace

DynamicsLevels DynamicsLevels::sanitized() const noexcept {
  return {replaced(threshold_db, -20.0f, -120.0f, 0.0f), replaced(ratio, 4.0f, 1.0f, 100.0f),
          replaced(attack_ms, 10.0f, 0.01f, 1000.0f),    replaced(release_ms, 120.0f, 1.0f, 5000.0f),
          replaced(knee_db, 6.0f, 0.0f, 48.0f),          replaced(makeup_db, 0.0f, -24.0f, 48.0f)};
}

GainComputer::GainComputer(float sample_rate, const DynamicsLevels& levels) noexcept
    : rate_(base::fmax(sample_rate, 1000.0f)) {
  levels_ = levels.sanitized();
  recompute();
}

void GainComputer::recompute() noexcept {
  attack_coefficient_ = one_pole(levels_.attack_ms / 1000.0f, rate_);
  release_coefficient_ = one_pole(levels_.release_ms / 1000.0f, rate_);
  slow_release_coefficient_ = one_pole(4.0f * levels_.release_ms / 1000.0f, rate_);
  smooth_coefficient_ = 1.0f - std::exp(-1.0f / (0.12f * rate_));
  makeup_gain_ = db_to_gain_f32(levels_.makeup_db);
  // Gain change in dB per dB over the threshold. It is zero or negative because the ratio is at
  // least 1: ratio 4 gives -0.75.
  slope_ = 1.0f / levels_.ratio - 1.0f;
  // Below the knee the target is exactly +0: over = fl(fl(20 · L) − T) with
  // L = log10f(a), a = max(magnitude, 1e-6), at most −h = −knee / 2 leaves
  // both curve branches, and max(+0, −range) is +0. For a ≤ 1 (the
  // threshold T is at most 0 dB, so every a below the limit is), |L| ≤ 6:
  // glibc's log10f errs by at most 2 ulps; taking 8 ulps of 6, 2^-18, 20 · L
  // is within 20 · 2^-18 < 7.7e-5 of 20 · log10(a); rounding 20 · L (below
  // 128) adds at most 2^-18 and the subtraction (below 256) at most 2^-17,
  // in all under 1e-4 dB. A real 20 · log10(a) ≤ T − h − 1e-3 therefore
  // gives over ≤ −h. The limit 10^((T − h − 1e-3) / 20) is formed in
  // binary64 and lowered by a relative 1e-9 for its own rounding.
  const double edge = (static_cast<double>(levels_.threshold_db) - static_cast<double>(levels_.knee_db / 2.0f) - 1e-3) / 20.0;
  quiet_limit_ = std::pow(10.0, edge) * (1.0 - 1e-9);
}

void GainComputer::update(const DynamicsLevels& levels) noexcept {
  levels_ = levels.sanitized();
  recompute();
}

void GainComputer::set_release_behaviour(float range_db, float hold_ms, float program_release) noexcept {
  range_db_ = replaced(range_db, 0.0f, 0.0f, 72.0f);
  const float hold = replaced(hold_ms, 0.0f, 0.0f, 500.0f);
  hold_samples_ = base::saturating_cast<std::uint64_t>(std::round(hold * 0.001f * rate_));
  // A shortened hold also cuts a hold already under way.
  if (hold_counter_ > hold_samples_) hold_counter_ = hold_samples_;
  program_release_ = replaced(program_release, 0.0f, 0.0f, 1.0f);
}

template <class Log10>
[[gnu::always_inline]] inline float GainComputer::curve(float level, Log10&& log10) const noexcept {
  const float magnitude = std::fabs(level);
  // Skips the logarithm for levels that surely lie below the knee. With threshold -20 dB and knee
  // 6 dB the limit is about 0.0708. Any change to the curve below must keep its result at zero
  // there, or the two paths will disagree.
  if (std::isfinite(magnitude) && static_cast<double>(base::fmax(magnitude, 1e-6f)) <= quiet_limit_) return 0.0f;
  const float x = std::isfinite(magnitude) ? 20.0f * log10(base::fmax(magnitude, 1e-6f)) : -120.0f;
  const float over = x - levels_.threshold_db;
  const float slope = slope_;
  const float knee = levels_.knee_db;
  float t = 0.0f;
  if (knee > 0.0f && std::fabs(over) < knee / 2.0f) {
    // Quadratic that starts at zero at the lower knee edge and meets the straight line at the
    // upper one. With ratio 4 and knee 6, over = 0 gives -0.75 * 9 / 12 = -0.5625 dB, and over = 3
    // gives -2.25 dB, the same as slope * over.
    const float into = over + knee / 2.0f;
    t = slope * into * into / (2.0f * knee);
  } else if (over > 0.0f) {
    t = slope * over;
  }
  // A range of 0 means no limit; otherwise the reduction stops at that many dB.
  if (range_db_ > 0.0f) t = base::fmax(t, -range_db_);
  return t;
}

float GainComputer::target_db(float level) const noexcept {
  return curve(level, log10_f32);
}

void GainComputer::step(float level) noexcept {
  const float t = curve(level, log10_);
  if (program_release_ > 0.0f) {
    // Slow measure of how hard the compressor is working: a target of -6 dB pulls it towards 0.5,
    // and -12 dB or lower towards 1. It lengthens the release below.
    program_state_ = flush_subnormal(program_state_ + (base::fclamp(t / -12.0f, 0.0f, 1.0f) - program_state_) * smooth_coefficient_);
  } else {
    program_state_ = 0.0f;
  }
  float c;
  // Equality counts as attack, so a gain that has settled on its target keeps rearming the hold.
  // The countdown starts once the target rises above the gain.
  if (t < 0.0f && gain_db_ >= t) {
    c = attack_coefficient_;
    hold_counter_ = hold_samples_;
  } else if (hold_counter_ > 0) {
    --hold_counter_;
    // A zero coefficient freezes the gain for the length of the hold.
    c = 0.0f;
  } else {
    // Slides from the normal release to one four times as long. With the program amount and state
    // both at 1, a 120 ms release becomes 480 ms.
    c = release_coefficient_ + (slow_release_coefficient_ - release_coefficient_) * program_release_ * program_state_;
  }
  gain_db_ = flush_subnormal(gain_db_ + (t - gain_db_) * c);
}

// Copies the running state but not the settings, so both computers should already hold the same
// levels and release behaviour.
void GainComputer::follow(const GainComputer& other) noexcept {
  gain_db_ = other.gain_db_;
  program_state_ = other.program_state_;
  hold_counter_ = other.hold_counter_;
}

void GainComputer::clear() noexcept {
  gain_db_ = 0.0f;
  program_state_ = 0.0f;
  hold_counter_ = 0;
}

SidechainDetector::SidechainDetector(double sample_rate) noexcept
    : filters_(sample_rate),
      rate_(sample_rate),
      rms_coefficient_(OnePoleSmoother::make(1.0 - std::exp(-1000.0 / (12.0 * sample_rate)), 12.0, sample_rate)),
      rms_blend_(OnePoleSmoother::make(0.0, 12.0, sample_rate)) {}

void SidechainDetector::configure(double low_cut_hz, double high_cut_hz, double detector_ms, double rms_blend,
                                  bool running) noexcept {
  filters_.set_cutoffs(low_cut_hz, high_cut_hz, running);
  const double ms = base::fclamp(std::isfinite(detector_ms) ? detector_ms : 12.0, 1.0, 80.0);
  const double k = 1.0 - std::exp(-1000.0 / (ms * rate_));
  if (std::isfinite(k)) rms_coefficient_.set_target(k);
  const double blend = base::fclamp(rms_blend, 0.0, 1.0);
  if (std::isfinite(blend)) rms_blend_.set_target(blend);
  // Nothing has been heard yet, so there is no glide to hide and the first frame starts at the
  // requested values.
  if (!running) {
    rms_coefficient_.snap();
    rms_blend_.snap();
  }
}

void SidechainDetector::clear() noexcept {
  mean_square_ = {0.0, 0.0};
  filters_.reset();
  rms_coefficient_.snap();
  rms_blend_.snap();
}

DetectorOutput SidechainDetector::process(float left, float right) noexcept {
  // Non-finite samples become silence; a single NaN would otherwise stay in the recursive mean
  // square.
  const double in_left = std::isfinite(left) ? double(left) : 0.0;
  const double in_right = std::isfinite(right) ? double(right) : 0.0;
  const ChannelPair y = filters_.process({in_left, in_right});
  const double k = rms_coefficient_.step();
  const double b = rms_blend_.step();
  DetectorOutput out;
  for (std::size_t c = 0; c < 2; ++c) {
    double ms = mean_square_[c] + (y[c] * y[c] - mean_square_[c]) * k;
    // Cuts the decaying tail to an exact zero, at an RMS level of 1e-12.
    if (ms < 1e-24) ms = 0.0;
    mean_square_[c] = ms;
    const double peak = std::fabs(y[c]);
    // Crossfades from peak to RMS: peak 0.8, RMS 0.6 and b = 0.5 give 0.7. At b = 0 the peak is
    // used unaltered and no square root is needed.
    const double level = b == 0.0 ? peak : peak + (std::sqrt(ms) - peak) * b;
    out.sidechain[c] = static_cast<float>(y[c]);
    out.level[c] = static_cast<float>(level);
  }
  return out;
}

namespace {
float core_rate(float rate) noexcept { return base::fclamp(std::isfinite(rate) ? rate : 48000.0f, 8000.0f, 384000.0f); }
} // namespace

CompressorCore::CompressorCore(float sample_rate, const DynamicsLevels& levels) noexcept
    : detector_(core_rate(sample_rate)),
      linked_(core_rate(sample_rate), levels),
      left_(linked_),
      right_(linked_),
      link_(OnePoleSmoother::make(1.0, 16.0, core_rate(sample_rate))),
      listen_(OnePoleSmoother::make(0.0, 8.0, core_rate(sample_rate))) {}

void CompressorCore::set_levels(const DynamicsLevels& levels) noexcept {
  // Compares with the stored, sanitised levels, so out-of-range or NaN input does not match and is
  // applied again on each call. That costs time but leaves the gain state alone.
  if (same_levels(levels, linked_.levels())) return;
  linked_.update(levels);
  left_.update(levels);
  right_.update(levels);
}

void CompressorCore::set_detection(const DetectionSettings& settings) noexcept {
  // State 2 forces the settings through even if they compare equal. Applying them leaves 0 or 1,
  // after which repeats return early.
  if (detection_state_ != 2 && same_detection(settings, detection_)) return;
  detection_ = settings;
  detection_state_ = settings.listen ? 1 : 0;
  detector_.configure(settings.low_cut_hz, settings.high_cut_hz, settings.detector_ms, settings.rms_blend, running_);
  if (std::isfinite(settings.stereo_link)) link_.set_target(base::fclamp(double(settings.stereo_link), 0.0, 1.0));
  listen_.set_target(settings.listen ? 1.0 : 0.0);
  if (!running_) {
    link_.snap();
    listen_.snap();
  }
  // All three computers are kept in step, since the link can bring the per-channel ones into use
  // at any frame.
  for (GainComputer* g : {&linked_, &left_, &right_}) {
    g->set_release_behaviour(settings.range_db, settings.hold_ms, settings.program_release);
  }
}

void CompressorCore::reset() noexcept {
  detector_.clear();
  linked_.clear();
  left_.clear();
  right_.clear();
  link_.snap();
  listen_.snap();
  running_ = false;
}

[[gnu::flatten]] CoreOutput CompressorCore::process(float left, float right) noexcept {
  running_ = true;
  const DetectorOutput d = detector_.process(left, right);
  const double p = link_.value();
  const double l = link_.step();
  // The constant is 1 - 2^-25, the halfway point below 1 in single precision. Values under it no
  // longer round to 1.0f, so this fires on the same frame that the test on lf first takes the
  // per-channel branch. It must run before linked_ steps, so that all three advance from the same
  // state.
  if (static_cast<float>(p) == 1.0f && l < 0.9999999701976776) {
    // Leaving full link: the per-channel computers resume from the linked one.
    left_.follow(linked_);
    right_.follow(linked_);
  }
  // Steps at every link setting, because the blend below also reads it. The per-channel computers
  // stand still at full link, which is why they need follow() above.
  linked_.step(base::fmax(d.level[0], d.level[1]));
  CoreOutput out;
  out.left = left;
  out.right = right;
  const float makeup = linked_.makeup_gain();
  const float lf = static_cast<float>(l);
  if (lf == 1.0f) {
    const float g = linked_.gain() * makeup;
    out.gain_left = g;
    out.gain_right = g;
  } else {
    left_.step(d.level[0]);
    right_.step(d.level[1]);
    // Blends in dB, not in linear gain: own -6 dB and linked -12 dB at half link give -9 dB.
    const float gl = left_.gain_db() + (linked_.gain_db() - left_.gain_db()) * lf;
    const float gr = right_.gain_db() + (linked_.gain_db() - right_.gain_db()) * lf;
    out.gain_left = gain_left_(gl) * makeup;
    out.gain_right = gain_right_(gr) * makeup;
  }
  double s = listen_.step();
  // Ends the fade-out at an exact zero instead of letting it approach zero forever.
  if (listen_.target() == 0.0 && s < 1e-8) {
    listen_.set_target(0.0);
    listen_.snap();
    s = 0.0;
  }
  out.sidechain = d.sidechain;
  out.listen = static_cast<float>(s);
  return out;
}

} // namespace fx
