/*
 * Supplies the acoustic reverb with per-line decay filters and a ducker driven by the dry signal.
 * set_controls stores the bass settings and duck coefficients, and retune_lines then turns decay
 * times into three gains per line, so controls must be set first. filter_line and duck run per
 * frame and carry the filter and envelope state.
 */
#include "fx/spatial/room_core.hpp"

#include <cmath>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/history/buffer.hpp"
#include "fx/smoother.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

// Coefficient for a trapezoidal one-pole filter; the tangent puts the cutoff exactly at hz, which
// must stay below half the rate. A quarter of the rate gives 0.5.
float room_one_pole(double hz, double rate) noexcept {
  const double g = std::tan(std::numbers::pi * hz / rate);
  return static_cast<float>(g / (1.0 + g));
}

} // namespace

AcousticRoomCore::AcousticRoomCore(double sample_rate) noexcept
    : sample_rate_(sample_rate), attack_fraction_(static_cast<float>(time_constant_coefficient(6.0, sample_rate))) {}

void AcousticRoomCore::set_controls(double reflection_width, double bass_ratio, double bass_crossover_hz,
                                    double duck_depth_db, double duck_recovery_ms) noexcept {
  reflection_width_ = static_cast<float>(reflection_width);
  bass_ratio_ = bass_ratio;
  bass_crossover_ = bass_crossover_hz;
  // The power and exponential are recomputed only on a change. New bass values have no such
  // shortcut and act at the next retune_lines.
  if (differs(duck_depth_db, cached_depth_)) {
    duck_depth_term_ = static_cast<float>(std::pow(10.0, duck_depth_db / 20.0) - 1.0);
  }
  if (differs(duck_recovery_ms, cached_recovery_)) {
    release_fraction_ = static_cast<float>(time_constant_coefficient(duck_recovery_ms, sample_rate_));
  }
  cached_depth_ = duck_depth_db;
  cached_recovery_ = duck_recovery_ms;
}

void AcousticRoomCore::retune_lines(const std::array<double, 8>& base_times_ms, double room_size, double mid_rt60_s,
                                    double treble_ratio, double treble_crossover_hz) noexcept {
  constexpr double kLnThousandth = -6.907755278982137;
  low_coefficient_ = room_one_pole(bass_crossover_, sample_rate_);
  high_coefficient_ = room_one_pole(treble_crossover_hz, sample_rate_);
  for (std::size_t i = 0; i < 8; ++i) {
    // Rounded to whole samples like the reads in the loop, so the gains fit the real line length.
    const double n = std::round(sample_rate_ * base_times_ms[i] * room_size * 0.001);
    const double r = (n / sample_rate_) * kLnThousandth / mid_rt60_s;
    // The ratios scale decay time: with 1.5 s in the middle, a bass ratio of 0.82 gives 1.23 s.
    lines_[i].bass_gain = static_cast<float>(std::exp(r / bass_ratio_));
    lines_[i].mid_gain = static_cast<float>(std::exp(r));
    lines_[i].treble_gain = static_cast<float>(std::exp(r / treble_ratio));
  }
}

float AcousticRoomCore::filter_line(std::size_t line, float x) noexcept {
  if (line >= lines_.size()) base::invariant_failure_abort("room line index above 7");
  RoomLineFilter& f = lines_[line];
  // Each state moves by twice u while the output moves by one, which is the trapezoidal rule.
  const float u1 = (x - f.bass_state) * low_coefficient_;
  const float low1 = f.bass_state + u1;
  f.bass_state = flush_subnormal(low1 + u1);
  const float u2 = (x - f.treble_state) * high_coefficient_;
  const float low2 = f.treble_state + u2;
  f.treble_state = flush_subnormal(low2 + u2);
  // Lows pass both filters and get the bass gain, the middle passes only the second and gets the
  // mid gain, and highs pass neither and get the treble gain.
  return low1 * (f.bass_gain - f.mid_gain) + (low2 * (f.mid_gain - f.treble_gain) + x * f.treble_gain);
}

std::pair<float, float> AcousticRoomCore::duck(float dry_left, float dry_right, float wet_left,
                                               float wet_right) noexcept {
  const float level = base::fmax(std::fabs(dry_left), std::fabs(dry_right));
  // Compresses the level below 1: 0.125 gives 0.5 and 1.0 gives 0.889. With 12 dB depth, a steady
  // full-scale input lowers the wet gain to about 0.27.
  const float t = level / (0.125f + level);
  const float f = t > duck_envelope_ ? attack_fraction_ : release_fraction_;
  duck_envelope_ = flush_subnormal(duck_envelope_ + (t - duck_envelope_) * f);
  const float gain = 1.0f / (duck_envelope_ * duck_depth_term_ + 1.0f);
  return {wet_left * gain, wet_right * gain};
}

// Covers the filters only; the caller checks the duck envelope itself.
bool AcousticRoomCore::is_silent() const noexcept {
  for (const RoomLineFilter& f : lines_) {
    if (!(f.bass_state == 0.0f && f.treble_state == 0.0f)) return false;
  }
  return true;
}

void AcousticRoomCore::clear_states() noexcept {
  for (RoomLineFilter& f : lines_) f.bass_state = f.treble_state = 0.0f;
  duck_envelope_ = 0.0f;
}

} // namespace fx
