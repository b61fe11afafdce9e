/*
 * Decides the attenuation of one expander gate sample by sample and provides the delay line for
 * lookahead. update chooses a target in dB from level, hysteresis and hold, then glides towards
 * it. The delay is a ring of four-value frames that also counts its nonzero cells.
 */
#include "fx/gate/lookahead.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace fx {

void ExpanderGate::update(double x, const GateSettings& s) noexcept {
  const double t = s.threshold_db;
  const double c = t - s.hysteresis_db;
  double reference = t;
  bool keep_target = false;
  if (x >= t) open = true;
  if (x >= t && x >= c) {
    hold_counter = s.hold_samples;
    // While open, expansion is measured from the lower threshold. With threshold -40 and
    // hysteresis 6, a level of -43 is not attenuated when open but lies 3 dB under when closed.
    reference = c;
  } else if (open && x < t && x >= c) {
    // Inside the hysteresis band an open gate stays open.
    hold_counter = s.hold_samples;
    reference = c;
  } else if (open) {
    // Capping by the current setting lets a shortened hold affect a count already running.
    const std::uint64_t h = hold_counter < s.hold_samples ? hold_counter : s.hold_samples;
    if (h > 0) {
      hold_counter = h - 1;
      keep_target = true;
    } else {
      open = false;
    }
  }
  if (!keep_target) {
    double e = reference - x;
    const double k = s.knee_db;
    if (e <= -k / 2.0) {
      e = 0.0;
    } else if (e < k / 2.0) {
      const double a = e + k / 2.0;
      // Quadratic knee: width 6 and e 0 give 9 / 12 = 0.75. Width 0 never gets here, so there is
      // no division by zero.
      e = a * a / (2.0 * k);
    }
    const double wanted = (s.ratio - 1.0) * e;
    target_db = std::isnan(wanted) ? s.range_db : base::fmin(s.range_db, wanted);
  }
  double g = 0.0;
  if (s.ratio != 1.0) g = std::isnan(target_db) ? s.range_db : base::fmin(s.range_db, target_db);
  const double coefficient = g >= attenuation_db ? s.close_coefficient : s.open_coefficient;
  // A subnormal never reaches zero by the glide; it would keep the gate
  // from settling exactly.
  const double next = attenuation_db + (g - attenuation_db) * coefficient;
  attenuation_db = std::fpclassify(next) == FP_SUBNORMAL ? 0.0 : next;
}

std::uint64_t lookahead_frames(ExpanderLookahead lookahead) noexcept {
  switch (lookahead) {
    case ExpanderLookahead::off: return 0;
    case ExpanderLookahead::short_: return 96;
    case ExpanderLookahead::medium: return 240;
    case ExpanderLookahead::long_: return 480;
  }
  base::invariant_failure_abort("expander lookahead out of range");
}

LookaheadDelay::LookaheadDelay(ExpanderLookahead lookahead) : frames_(lookahead_frames(lookahead)) {
  if (frames_ > 0) buffer_ = std::make_unique<float[]>(4 * frames_);
}

LookaheadDelay::Frame LookaheadDelay::exchange(const Frame& frame) noexcept {
  if (frames_ == 0) return frame;
  const std::uint64_t d = 4 * position_;
  Frame out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (d + i >= 4 * frames_) base::invariant_failure_abort("lookahead delay index out of range");
    const float old = buffer_[d + i];
    // Adjusting the count by the incoming and outgoing values avoids a scan of the buffer.
    nonzero_ = nonzero_ + (frame[i] != 0.0f ? 1u : 0u) - (old != 0.0f ? 1u : 0u);
    buffer_[d + i] = frame[i];
    out[i] = old;
  }
  position_ = (position_ + 1) % frames_;
  return out;
}

void LookaheadDelay::clear() noexcept {
  for (std::uint64_t i = 0; i < 4 * frames_; ++i) buffer_[i] = 0.0f;
  nonzero_ = 0;
  position_ = 0;
}

} // namespace fx
