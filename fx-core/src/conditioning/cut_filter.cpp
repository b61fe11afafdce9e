/*
 * Turns a cutoff in hertz into the target of a smoothed one-pole coefficient and moves a separate
 * engage value between 0 and 1 to bring the cut in or out. The pair applies the same steps to a
 * low and a high cut at one stored sample rate.
 */
#include "fx/conditioning/cut_filter.hpp"

#include <cmath>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace fx {

CutFilter::CutFilter(double sample_rate) noexcept
    : coefficient_(OnePoleSmoother::make(0.0, 12.0, sample_rate)), engage_(coefficient_) {}

void CutFilter::set_cutoff(double hz, double sample_rate, bool keep) noexcept {
  if (std::isfinite(hz) && hz > 0.0) {
    const double limit = 0.45 * sample_rate;
    if (!(limit >= 10.0)) base::invariant_failure_abort("cut filter clamp failure: limit below 10 Hz");
    const double fc = base::fclamp(hz, 10.0, limit);
    // The tangent prewarps the cutoff: 1000 Hz at 48 kHz gives t ≈ 0.0655 and g ≈ 0.0615.
    const double t = std::tan(std::numbers::pi * fc / sample_rate);
    const double g = t / (t + 1.0);
    if (std::isfinite(g)) coefficient_.set_target(g);
    engage_.set_target(1.0);
  } else {
    // Zero, negative or non-finite hertz leaves the coefficient target alone, so the last cutoff
    // stays in place while engage falls.
    engage_.set_target(0.0);
  }
  if (!keep) {
    engage_.snap();
    if (std::isfinite(coefficient_.target())) coefficient_.snap();
    state_ = {0.0, 0.0};
  }
}

void CutFilter::reset() noexcept {
  coefficient_.snap();
  engage_.snap();
  state_ = {0.0, 0.0};
}

double CutFilterPair::step_for(double sample_rate) noexcept {
  // 12 ms in samples is max(rate, 1) × 0.012 exactly as the smoother forms it.
  return OnePoleSmoother::coefficient_for(12.0, sample_rate);
}

CutFilterPair::CutFilterPair(double sample_rate) noexcept
    : low_cut_(sample_rate), high_cut_(sample_rate), sample_rate_(sample_rate) {}

void CutFilterPair::set_cutoffs(double low_cut_hz, double high_cut_hz, bool keep) noexcept {
  low_cut_.set_cutoff(low_cut_hz, sample_rate_, keep);
  high_cut_.set_cutoff(high_cut_hz, sample_rate_, keep);
}

void CutFilterPair::reset() noexcept {
  low_cut_.reset();
  high_cut_.reset();
}

} // namespace fx
