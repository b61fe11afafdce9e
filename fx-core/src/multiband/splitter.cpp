/*
 * Splits a signal into low, mid and high bands whose sum has a flat magnitude, because each band
 * ends up with the same all-pass phase. crossover_frequencies makes a requested pair finite,
 * ordered and below Nyquist, and retune turns such a pair into coefficients. split advances the
 * filter states by one sample, so calls must follow sample order.
 */
#include "fx/multiband/splitter.hpp"

#include <cmath>

#include "base/num.hpp"
#include "fx/history/buffer.hpp"

namespace fx {
namespace {

constexpr double kButterworthQ = 0.7071067811865476;
// 2^(1/6): two semitones.
constexpr double kTwoSemitones = 1.122462048309373;

struct SectionOut {
  double low;
  double all_pass;
};

SectionOut tick(filter::TptSection& s, double x) noexcept {
  const double bp = s.a1 * s.state1 + s.a2 * (x - s.state2);
  const double lp = s.state2 + s.a2 * s.state1 + s.a3 * (x - s.state2);
  s.state1 = flush_subnormal(2.0 * bp - s.state1);
  s.state2 = flush_subnormal(2.0 * lp - s.state2);
  return {lp, x - 2.0 * s.k * bp};
}

} // namespace

Lr4Split lr4_split(filter::TptSection& first, filter::TptSection& second, double x) noexcept {
  const SectionOut a = tick(first, x);
  const double low = tick(second, a.low).low;
  // Two Butterworth low-passes in series plus their matching high-pass equal the first section's
  // all-pass, so subtracting low yields the high band without filters of its own.
  return {low, a.all_pass - low};
}

CrossoverFrequencies crossover_frequencies(float sample_rate, double low_hz, double high_hz) noexcept {
  const double f_max = std::isfinite(sample_rate)
                           ? base::fmin(0.45 * base::fclamp(double(sample_rate), 8000.0, 384000.0), 20000.0)
                           : 20000.0;
  CrossoverFrequencies c;
  c.high_hz = base::fclamp(std::isfinite(high_hz) ? high_hz : 2800.0, 80.0, f_max);
  // Keeps low at least two semitones under high: with high at 2800 Hz, a request for 3000 Hz
  // becomes about 2494.5 Hz.
  const double low_max = base::fmin(c.high_hz / kTwoSemitones, 18000.0);
  c.low_hz = base::fclamp(std::isfinite(low_hz) ? low_hz : 180.0, 30.0, low_max);
  return c;
}

ThreeBandSplitter::ThreeBandSplitter(double sample_rate, const CrossoverFrequencies& frequencies) noexcept {
  for (auto& s : sections_) s = filter::tpt_f64_rate(static_cast<float>(sample_rate));
  retune(frequencies);
}

void ThreeBandSplitter::retune(const CrossoverFrequencies& frequencies) noexcept {
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    filter::tpt_f64(sections_[i], i < 2 ? frequencies.low_hz : frequencies.high_hz, kButterworthQ);
  }
}

BandSamples ThreeBandSplitter::split(double x) noexcept {
  const Lr4Split first = lr4_split(sections_[0], sections_[1], x);
  const Lr4Split second = lr4_split(sections_[2], sections_[3], first.rest);
  // The low band skips the second crossover, so section 4, tuned to high_hz, gives it the phase
  // shift that mid plus high carry. Without it the bands would partly cancel when summed.
  return {tick(sections_[4], first.low).all_pass, second.low, second.rest};
}

bool ThreeBandSplitter::is_silent() const noexcept {
  for (const auto& s : sections_) {
    // A NaN state compares unequal to zero, so it counts as not silent.
    if (s.state1 != 0.0 || s.state2 != 0.0) return false;
  }
  return true;
}

void ThreeBandSplitter::clear() noexcept {
  for (auto& s : sections_) {
    s.state1 = 0.0;
    s.state2 = 0.0;
  }
}

} // namespace fx
