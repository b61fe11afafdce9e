/*
 * Plays a region of a sample one frame per call, as a one-shot, a crossfaded loop or a
 * back-and-forth sweep. Each call to render resolves the region, decides whether to start, adapts
 * the playhead if region or mode changed, reads the sound and then advances for the next frame. In
 * BackAndForth the playhead is derived from phase_, which also carries the direction.
 */
#include "synth/sample/playback/player.hpp"

#include <cmath>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth::sample {
namespace {

std::uint64_t frames_of(const std::shared_ptr<const PreparedSample>& sample) noexcept {
  return sample ? sample->asset()->frame_count() : 0;
}

// x modulo m, in [0, m).
double wrap(double x, double m) noexcept {
  double r = std::fmod(x, m);
  if (r < 0.0) r += m;
  // Adding m to a tiny negative remainder can round to m itself, which is outside the range.
  return r >= m ? 0.0 : r;
}

LoopMode mode_of(std::uint8_t byte) noexcept {
  return byte == 0 ? LoopMode::OneShot : (byte == 1 ? LoopMode::Loop : LoopMode::BackAndForth);
}

float mix(float partner, float current, double x) noexcept {
  return static_cast<float>(static_cast<double>(partner) * x + static_cast<double>(current) * (1.0 - x));
}

}  // namespace

SamplePlayer SamplePlayer::create(std::shared_ptr<const PreparedSample> sample, double voice_rate) noexcept {
  SamplePlayer p;
  const double sample_rate = sample ? static_cast<double>(sample->asset()->sample_rate) : 0.0;
  p.sample_ = std::move(sample);
  p.end_ = frames_of(p.sample_);
  p.step_ratio_ = sample_rate / engine_rate(voice_rate);
  return p;
}

void SamplePlayer::reset() noexcept {
  first_ = 0;
  end_ = frames_of(sample_);
  playhead_ = 0.0;
  phase_ = 0.0;
  loop_mode_ = LoopMode::OneShot;
  started_ = false;
  finished_ = false;
  pending_first_ = false;
  previous_gate_ = false;
  previous_trigger_ = false;
}

// The sample is not copied, so both players must hold the same one for the positions to fit.
void SamplePlayer::copy_from(const SamplePlayer& twin) noexcept {
  first_ = twin.first_;
  end_ = twin.end_;
  step_ratio_ = twin.step_ratio_;
  playhead_ = twin.playhead_;
  phase_ = twin.phase_;
  loop_mode_ = twin.loop_mode_;
  started_ = twin.started_;
  finished_ = twin.finished_;
  pending_first_ = twin.pending_first_;
  previous_gate_ = twin.previous_gate_;
  previous_trigger_ = twin.previous_trigger_;
}

SamplePlayerFrame SamplePlayer::render(const SamplePlayerSettings& s, double rate, float position_modulation,
                                       bool gate, bool trigger) noexcept {
  const auto region = SampleRegion::create(s.sample_start, s.sample_end, frames_of(sample_));
  if (!region) base::invariant_failure_abort("prepared sample has frames");
  const double first = static_cast<double>(region->first);
  const double end = static_cast<double>(region->end);
  const double w = static_cast<double>(region->span());
  const double u = std::isfinite(rate) ? base::fclamp(rate, -1e6, 1e6) * step_ratio_ : 0.0;
  const LoopMode mode = mode_of(s.loop_mode);

  // Start or continue.
  const bool trigger_edge = trigger && !previous_trigger_;
  const bool gate_edge = gate && !previous_gate_;
  previous_trigger_ = trigger;
  previous_gate_ = gate;
  bool start = trigger_edge;
  // A later gate restarts playback only with retrigger set, because started_ stays true after a
  // one-shot has finished.
  if (!start && (gate_edge || pending_first_)) start = s.retrigger != 0 || !started_;
  pending_first_ = false;
  if (start) {
    const double t = std::isfinite(s.sample_offset) ? base::fclamp(static_cast<double>(s.sample_offset), 0.0, 1.0)
                                                    : 0.0;
    // Backward playback measures the offset from the far end, so offset 0 starts at first + w.
    playhead_ = first + w * (u < 0.0 ? 1.0 - t : t);
    phase_ = playhead_ - first;
    started_ = true;
    finished_ = false;
  } else if (region->first != first_ || region->end != end_ || mode != loop_mode_) {
    // The old phase beyond the old span means the playhead was moving back;
    // the new phase keeps that direction.
    const double old_span = static_cast<double>(end_ - 1 - first_);
    playhead_ = base::fclamp(playhead_, first, end - 1.0);
    if (mode == LoopMode::BackAndForth) {
      const double d = playhead_ - first;
      // With an old span of 100, phase 130 means position 70, moving back. For a new w of 80 and
      // first at 0, the phase becomes 160 - 70 = 90, which is again 70 moving back.
      phase_ = phase_ > old_span ? 2.0 * w - d : d;
    }
  }
  first_ = region->first;
  end_ = region->end;
  loop_mode_ = mode;

  SamplePlayerFrame out;
  out.playhead = playhead_;
  out.finished = finished_;
  if (!started_ || finished_) return out;

  // Read, with the loop crossfade.
  const double offset = std::isfinite(position_modulation)
                            ? base::fclamp(static_cast<double>(position_modulation), -4.0, 4.0) * w
                            : 0.0;
  // Modulation shifts where the sound is read and leaves the playhead alone.
  SincPair x = sample_->read(playhead_ + offset, u);
  double overlap = 0.0;
  if (mode == LoopMode::Loop) {
    const double ms = s.crossfade != s.crossfade ? 0.0 : base::fclamp(static_cast<double>(s.crossfade), 0.0, 2000.0);
    // Capped at half the region, so the loop length used in the advance step stays above zero.
    overlap = base::fmin(ms * static_cast<double>(sample_->asset()->sample_rate) / 1000.0, (end - first) * 0.5);
    double o = 0.0;
    double partner = 0.0;
    bool blend = false;
    // Take a region from 0 to 1000 with overlap 100. At playhead 950, o is 0.5 and the partner
    // reads at 50. At the end the partner has full weight and stands at 100, where the advance
    // step lands, so the sound carries on across the jump.
    if (overlap > 0.0 && u >= 0.0 && playhead_ >= end - overlap) {
      o = (playhead_ - (end - overlap)) / overlap;
      partner = first + playhead_ - (end - overlap);
      blend = true;
    } else if (overlap > 0.0 && u < 0.0 && playhead_ < first + overlap) {
      o = (first + overlap - playhead_) / overlap;
      partner = (end - overlap) + playhead_ - first;
      blend = true;
    }
    if (blend) {
      const double c = s.crossfade_curve != s.crossfade_curve
                           ? 1.0
                           : base::fclamp(static_cast<double>(s.crossfade_curve), 0.0, 1.0);
      // Curve 1 gives a raised cosine and curve 0 a straight line; both run from 0 to 1.
      const double weight = c * (0.5 - 0.5 * std::cos(std::numbers::pi * o)) + (1.0 - c) * o;
      const SincPair y = sample_->read(partner + offset, u);
      x = {mix(y[0], x[0], weight), mix(y[1], x[1], weight)};
    }
  }
  out.left = x[0];
  out.right = x[1];

  // Advance.
  if (s.freeze == 0) {
    switch (mode) {
      case LoopMode::OneShot:
        playhead_ += u;
        // The sound for this frame is already read and still goes out; the next call returns
        // early.
        if (playhead_ < first || playhead_ >= end) finished_ = true;
        break;
      case LoopMode::Loop: {
        playhead_ += u;
        const double length = end - first - overlap;
        if (playhead_ >= end) {
          // With the same region, 1003 becomes 100 + 3 = 103, skipping the start that the
          // crossfade has already played.
          playhead_ = first + overlap + wrap(playhead_ - end, length);
        } else if (playhead_ < first) {
          playhead_ = (end - overlap) - wrap(first - playhead_, length);
          // Without overlap, a remainder of zero lands on end, which lies outside the half-open
          // region.
          if (playhead_ == end) playhead_ = first;
        }
        break;
      }
      case LoopMode::BackAndForth:
        // One frame leaves nothing to sweep across, so the phase is pinned instead of wrapped.
        if (region->end - region->first == 1) {
          playhead_ = first;
          phase_ = 0.0;
        } else {
          phase_ = wrap(phase_ + u, 2.0 * w);
          // Phases past w run backward: with w = 100, phase 130 gives first + 70.
          playhead_ = first + (phase_ <= w ? phase_ : 2.0 * w - phase_);
        }
        break;
    }
  }
  out.finished = finished_;
  return out;
}

}  // namespace synth::sample
