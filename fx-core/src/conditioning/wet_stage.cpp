/*
 * Shapes a wet stereo pair with two cuts and a smoothed width, both set here and applied in the
 * inlined process.
 */
#include "fx/conditioning/wet_stage.hpp"

#include <cmath>

#include "base/num.hpp"

namespace fx {

WetStage::WetStage(double sample_rate) noexcept
    : cuts_(sample_rate), width_(OnePoleSmoother::make(1.0, 12.0, sample_rate)) {}

void WetStage::set(double low_cut_hz, double high_cut_hz, double width) noexcept {
  // While started_ is false the cuts jump to their targets and drop their states; afterwards they
  // glide and keep them.
  cuts_.set_cutoffs(low_cut_hz, high_cut_hz, started_);
  if (std::isfinite(width)) {
    width_.set_target(base::fclamp(width, 0.0, 2.0));
    if (!started_) width_.snap();
  }
}

std::pair<double, double> WetStage::process(double left, double right) noexcept {
  return process_inlined(left, right);
}

std::pair<float, float> WetStage::process(float left, float right) noexcept { return process_inlined(left, right); }

void WetStage::reset() noexcept {
  cuts_.reset();
  if (std::isfinite(width_.target())) width_.snap();
  started_ = false;
}

} // namespace fx
