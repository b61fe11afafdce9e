/*
 * Splits a signal into low and high bands with two state variable filters in series, both tuned
 * alike by set_frequency(), and offers a separate stereo gain with limits.
 */
#include "fx/spatial/crossover.hpp"

#include <cmath>

#include "base/num.hpp"
#include "fx/history/buffer.hpp"

namespace fx {

LinkwitzRileyCrossover::LinkwitzRileyCrossover(float sample_rate) noexcept
    : first_(filter::tpt_f64_rate(sample_rate)), second_(filter::tpt_f64_rate(sample_rate)) {}

void LinkwitzRileyCrossover::set_frequency(double hz) noexcept {
  filter::tpt_f64(first_, hz, kQ);
  filter::tpt_f64(second_, hz, kQ);
}

BandSplit LinkwitzRileyCrossover::split(double x) noexcept {
  const auto one = filter::svf_process(first_, x);
  const auto two = filter::svf_process(second_, one.low);
  first_.state1 = flush_subnormal(first_.state1);
  first_.state2 = flush_subnormal(first_.state2);
  second_.state1 = flush_subnormal(second_.state1);
  second_.state2 = flush_subnormal(second_.state2);
  // The high band is what the low band leaves of x − 2k·band, so the two add up to that all-pass
  // of the first filter.
  return {two.low, x - 2.0 * first_.k * one.band - two.low};
}

void LinkwitzRileyCrossover::reset() noexcept {
  first_.state1 = first_.state2 = 0.0;
  second_.state1 = second_.state2 = 0.0;
}

bool LinkwitzRileyCrossover::is_silent() const noexcept {
  return first_.state1 == 0.0 && first_.state2 == 0.0 && second_.state1 == 0.0 && second_.state2 == 0.0;
}

std::pair<float, float> stereo_gain_clamped(float left, float right, float gain) noexcept {
  auto one = [gain](float x) -> float {
    if (!std::isfinite(x)) return 0.0f;
    const float y = x * gain;
    // Zero times an infinite gain lands here; an infinite product is instead clamped to ±1e6.
    if (std::isnan(y)) return 0.0f;
    return base::fclamp(y, -1.0e6f, 1.0e6f);
  };
  return {one(left), one(right)};
}

} // namespace fx
