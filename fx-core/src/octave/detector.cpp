/*
 * Estimates the pitch of a stereo signal from its normalised autocorrelation. push filters each
 * frame, keeps one in decimation_ of them and updates running sums per lag, so the window is not
 * summed afresh each time. Every analysis_interval_ kept frames, analyse turns the sums into a
 * reading; between those, push returns a default one. History, sums and counters describe the same
 * frames and must be cleared together, as reset does.
 */
#include "fx/octave/detector.hpp"

#include <algorithm>
#include <cmath>

#include "base/num.hpp"
#include "fx/history/buffer.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

constexpr double kHighPassHz = 12.0;
constexpr double kHighPassQ = 0.7071067811865476;

std::uint64_t rounded(double x) noexcept { return base::saturating_cast<std::uint64_t>(std::round(x)); }

double tick_low(filter::SvfSection64& s, double x) noexcept {
  const double y = filter::svf_tick(s, x).low;
  s.state1 = flush_subnormal(s.state1);
  s.state2 = flush_subnormal(s.state2);
  return y;
}

double tick_high(filter::SvfSection64& s, double x) noexcept {
  const double y = filter::svf_tick(s, x).high;
  s.state1 = flush_subnormal(s.state1);
  s.state2 = flush_subnormal(s.state2);
  return y;
}

struct Candidate {
  double frequency;
  double confidence;
};

} // namespace

void clear_sections(std::span<filter::SvfSection64> sections) noexcept {
  for (auto& s : sections) {
    s.state1 = 0.0;
    s.state2 = 0.0;
  }
}

OctavePitchDetector::OctavePitchDetector(float sample_rate) noexcept {
  const double r = effective_rate(sample_rate);
  // The decimated rate lands at 3 kHz or above: 48000 Hz gives a factor of 16 and 3000 Hz, 44100
  // Hz gives 14 and 3150 Hz.
  decimation_ = std::max<std::uint64_t>(base::saturating_cast<std::uint64_t>(std::floor(r / 3000.0)), 1);
  decimated_rate_ = r / static_cast<double>(decimation_);
  const double b = decimated_rate_;
  low_pass_hz_ = base::fmin(0.28 * b, 920.0);
  for (std::size_t c = 0; c < 2; ++c) {
    high_pass_[c] = filter::tpt_f64_rate(static_cast<float>(r));
    filter::tpt_f64(high_pass_[c], kHighPassHz, kHighPassQ);
    for (std::size_t k = 0; k < 4; ++k) {
      low_pass_[c][k] = filter::tpt_f64_rate(static_cast<float>(r));
      filter::tpt_f64(low_pass_[c][k], low_pass_hz_, kLowPassQ[k]);
    }
  }
  maximum_lag_ = base::saturating_cast<std::uint64_t>(std::floor(b / 22.0)) + 1;
  // The largest lag is itself used as an index into sums_, so it must stay below kLags.
  if (maximum_lag_ >= kLags) maximum_lag_ = kLags - 1;
  window_ = rounded(0.036 * b);
  analysis_interval_ = std::max<std::uint64_t>(rounded(0.0035 * b), 1);
  skip_ = rounded(0.012 * b);
  reset();
}

void OctavePitchDetector::reset() noexcept {
  clear_sections(high_pass_);
  for (auto& run : low_pass_) clear_sections(run);
  history_ = {};
  sums_ = {};
  write_ = 0;
  filled_ = 0;
  decimation_countdown_ = decimation_;
  analysis_countdown_ = 1;
}

// Overwrites frame with its filtered samples on each call, including those that return early,
// since the filters must see every input sample.
PitchReading OctavePitchDetector::push(std::array<double, 2>& frame, double upper_limit_hz) noexcept {
  for (std::size_t c = 0; c < 2; ++c) {
    double x = tick_high(high_pass_[c], frame[c]);
    for (auto& s : low_pass_[c]) x = tick_low(s, x);
    frame[c] = x;
  }
  if (--decimation_countdown_ != 0) return {};
  decimation_countdown_ = decimation_;

  const std::size_t a = write_;
  const double l = frame[0], r = frame[1];
  history_[a] = frame;
  const std::size_t f = filled_;
  const std::size_t n = std::min<std::size_t>(maximum_lag_, f);
  const std::size_t w = window_;
  const bool leaving = f >= w;
  const auto& o = history_[(a + kHistory - w % kHistory) % kHistory];
  for (std::size_t i = 1; i <= n; ++i) {
    const auto& p = history_[(a + kHistory - i) % kHistory];
    Sums& s = sums_[i];
    // Each channel is multiplied with its own past, so channels of opposite polarity do not cancel
    // as they would in a mono mix.
    s.cross += l * p[0] + r * p[1];
    s.energy_now += l * l + r * r;
    s.energy_lagged += p[0] * p[0] + p[1] * p[1];
    // A pair leaving the window was added only if its older sample existed at that time, which
    // this tests. Without it, products never added would be subtracted. With w = 108 and lag 50,
    // removal starts at f = 158.
    if (leaving && f >= w + i) {
      const auto& q = history_[(a + 2 * kHistory - w - i) % kHistory];
      s.cross -= o[0] * q[0] + o[1] * q[1];
      s.energy_now -= o[0] * o[0] + o[1] * o[1];
      s.energy_lagged -= q[0] * q[0] + q[1] * q[1];
    }
  }
  filled_ = std::min(f + 1, kHistory);
  write_ = (a + 1) % kHistory;

  if (--analysis_countdown_ != 0) return {};
  analysis_countdown_ = analysis_interval_;
  return analyse(upper_limit_hz);
}

double OctavePitchDetector::correlation(std::size_t lag) const noexcept {
  const Sums& s = sums_[lag];
  const double denominator = s.energy_now + s.energy_lagged;
  // The negated comparison also catches NaN, and near silence yields 0 instead of a ratio of tiny
  // sums.
  if (!(denominator > 1e-10)) return 0.0;
  return base::fclamp(2.0 * s.cross / denominator, -1.0, 1.0);
}

PitchReading OctavePitchDetector::analyse(double upper_limit_hz) const noexcept {
  const std::size_t filled = filled_;
  std::size_t usable = filled > skip_ ? filled - skip_ : 0;
  // Limits lags to what the history supports: 60 frames with skip_ at 36 and maximum_lag_ at 137
  // give min(24, 137, 40) = 24.
  usable = std::min({usable, static_cast<std::size_t>(maximum_lag_), 2 * filled / 3});
  if (usable < 3) return {PitchReading::kNone, 0.0, 0.0};

  std::array<Candidate, kLags> candidates;
  std::size_t count = 0;
  double best = 0.0;
  const double b = decimated_rate_;
  for (std::size_t u = 2; u + 1 <= usable; ++u) {
    const double mid = correlation(u);
    const double before = correlation(u - 1);
    const double after = correlation(u + 1);
    if (!(mid >= 0.55 && mid > before && mid > after)) continue;
    // Fits a parabola through the three points to find the peak between lags. For 0.90, 0.98, 0.94
    // at lag 30, delta is 0.167 and confidence 0.9817; at 3000 Hz that is 99.4 Hz. The strict peak
    // test above keeps the divisor negative.
    const double delta = base::fclamp(0.5 * (before - after) / (before - 2.0 * mid + after), -0.5, 0.5);
    const double confidence = base::fmin(mid - 0.25 * (before - after) * delta, 1.0);
    candidates[count++] = {b / (static_cast<double>(u) + delta), confidence};
    best = base::fmax(best, confidence);
  }

  const Candidate* chosen = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const double ratio = candidates[i].frequency / b;
    // Multiples of the true period correlate almost as well, so the first candidate close to the
    // best wins, which is the shortest lag. The bar loosens as lags shorten: about 0.992 at lag
    // 10, 0.958 at lag 4.
    const double bar = 0.993 - base::fmin(9.0 * ratio * ratio * ratio * ratio, 0.05);
    if (candidates[i].confidence >= bar * best) {
      chosen = &candidates[i];
      break;
    }
  }
  if (chosen == nullptr) return {PitchReading::kNone, 0.0, 0.0};
  if (chosen->frequency > upper_limit_hz) return {PitchReading::kPitch, chosen->frequency, chosen->confidence};

  const Candidate base_choice = *chosen;
  for (std::size_t i = 0; i < count; ++i) {
    const Candidate& c = candidates[i];
    if (c.frequency <= upper_limit_hz) break;
    const double q = c.frequency / base_choice.frequency;
    // A strong candidate above the limit at a near-integer multiple suggests the choice is only
    // its subharmonic. With 200 Hz chosen and a limit of 500, a 600 Hz candidate has q = 3 and is
    // reported instead.
    if (q >= 1.95 && std::fabs(q - std::round(q)) < 0.05 && c.confidence >= 0.965 * base_choice.confidence) {
      chosen = &c;
      break;
    }
  }
  return {PitchReading::kPitch, chosen->frequency, chosen->confidence};
}

} // namespace fx
