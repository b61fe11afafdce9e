// Notes, hold, choke, the crossfade tail and the render loop of the guitar
// string.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/num.hpp"
#include "synth/instruments/guitar_string/synth.hpp"

#define GUITAR_LANE_TARGET
#include "instruments/guitar_string/lane_access.hpp"
#include "instruments/guitar_string/lane_kernel.hpp"

namespace synth {

namespace {

// Compared with the smoothed square of the output, so 1e-10 stands for an amplitude of about 1e-5.
constexpr float kEnvelopeFloor = 1e-10f;
constexpr float kSmootherSnap = 1e-30f;

}  // namespace

void StringSmoother::step() noexcept {
  current = current + (target - current) * q;
  if (std::fabs(target - current) <= kSmootherSnap) current = target;
}

// Gives the closed form of many calls to step: each step multiplies the gap to the target by 1 -
// q, so r steps multiply it by that factor to the power r.
void StringSmoother::jump(std::uint64_t frames) noexcept {
  // At the target a jump changes nothing; the power is skipped.
  if (frames == 0 || current == target) return;
  const std::uint64_t r = std::min<std::uint64_t>(frames, std::numeric_limits<std::int32_t>::max());
  current = target + (current - target) * std::pow(1.0f - q, static_cast<float>(r));
  if (std::fabs(target - current) <= kSmootherSnap) current = target;
}

// Shapes the loop's output with the curve 3e² - 2e³, which is 0 at e = 0, 0.5 at e = 0.5 and 1 at
// e = 1. The phase advances even when the loop is too quiet to render.
float GuitarStringSynth::windowed_loop_sample() noexcept {
  const float e = fade_in_phase_;
  fade_in_phase_ = base::fmin(e + fade_in_increment_, 1.0f);
  // Written as a negated comparison so that a NaN energy also returns silence.
  if (!(loop_.energy() > GuitarStringSynth::kLoopFloor)) return 0.0f;
  return loop_.render_sample() * ((3.0f - 2.0f * e) * e * e);
}

// Lets the string ring out faster rather than stopping it: the default 110 ms becomes a decay of
// 0.11 s, and settings under 50 ms are raised to 0.05 s. The released_ flag keeps set_zone on this
// decay if the settings change later.
void GuitarStringSynth::release_step() noexcept {
  const float decay = config_.release_ms * 0.001f;
  loop_.set_decay(std::isfinite(decay) ? base::fclamp(decay, 0.05f, 20.0f) : 2.5f);
  loop_.tune_delay_line();
  released_ = true;
}

// Ramps from the present gain, so a choke reversed halfway has no jump. At 48000 Hz the length is
// 144 samples, and a full choke moves by -1/144 a sample.
void GuitarStringSynth::start_choke(float target) noexcept {
  choke_target_ = target;
  choke_samples_ = choke_length_;
  choke_step_ = (target - choke_gain_) / static_cast<float>(choke_length_);
}

// Every rejection comes before the first change of state, so a refused note leaves the sounding
// one alone.
void GuitarStringSynth::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  if (!std::isfinite(velocity)) return;
  if (velocity <= 0.0f) {
    if (keyed_ && key == key_) {
      release_pending_ = true;
      if (!hold_ && !released_) release_step();
    }
    return;
  }
  if (!std::isfinite(detune_cents)) return;
  const KeyZone zone = KeyZone::locate(config_.open_key, config_.capo, key);
  if (zone.zone == KeyZone::kNone) return;
  // Key 69 with a detune of 100 cents gives pitch 70, about 466.2 Hz. The clamp below keeps the
  // power finite for extreme detunes.
  float pitch = detune_cents / 100.0f + static_cast<float>(key);
  if (!std::isfinite(pitch)) pitch = 69.0f;
  const float frequency = 440.0f * std::exp2((base::fclamp(pitch, -150.0f, 150.0f) - 69.0f) / 12.0f);
  if (!std::isfinite(frequency) || frequency < 20.0f || frequency > rate_ * 0.125f) return;

  if (!sounding_) {
    loop_.reset();
    fade_in_phase_ = 0.0f;
  } else if (!keyed_ || key != key_ || detune_cents != detune_) {
    // Must run before excite, because it renders the old pitch out of the same loop. A repeat of
    // the same key and detune skips it and strikes the ringing loop.
    fade_out_tail();
  }
  keyed_ = true;
  key_ = key;
  detune_ = detune_cents;
  zone_ = zone;
  // Cleared before set_zone, which would otherwise choose the release decay for the new note.
  released_ = false;
  release_pending_ = false;
  // excite retunes the loop at the new frequency, so the zone's retune is
  // left to it.
  set_zone(zone.zone, zone.fret);
  // A velocity of 0.5 excites at 0.25 and scales brightness by 0.875; full velocity scales it by
  // 1.1, hence the clamp.
  const float v = base::fmin(velocity, 1.0f);
  loop_.excite(frequency, v * v, base::fclamp((0.45f * v + 0.65f) * config_.brightness, 0.0f, 1.0f),
               config_.pick_position);
  if (choke_target_ == 0.0f) start_choke(1.0f);
  sounding_ = loop_.energy() > GuitarStringSynth::kLoopFloor || tail_remaining_ > 0 || envelope_ >= kEnvelopeFloor;
}

void GuitarStringSynth::note_off(std::uint8_t key) noexcept {
  if (!keyed_ || key != key_) return;
  release_pending_ = true;
  if (!hold_ && !released_) release_step();
}

void GuitarStringSynth::set_hold(bool on) noexcept {
  hold_ = on;
  if (!on && release_pending_ && !released_) release_step();
}

void GuitarStringSynth::all_notes_off() noexcept {
  hold_ = false;
  release_pending_ = true;
  if (!released_) release_step();
}

// Fades over the choke length; stop_if_done clears the state once the gain is zero. A choke
// already under way is not restarted.
void GuitarStringSynth::all_sound_off() noexcept {
  hold_ = false;
  release_pending_ = true;
  if (sounding_ && choke_target_ != 0.0f) start_choke(0.0f);
}

// Renders the next stretch of the old loop ahead of time into the ring, added to what is left of
// an earlier tail. Writing starts at the read position, so both stay aligned in time. The weight
// falls from 1 to 0, then the loop is free for a new note.
void GuitarStringSynth::fade_out_tail() noexcept {
  const std::size_t length = tail_.size();
  const float last = static_cast<float>(length - 1);
  std::size_t index = tail_position_;
  for (std::size_t i = 0; i < length; ++i) {
    const float w = static_cast<float>(i) / last;
    const float s = windowed_loop_sample();
    tail_[index] = (s + tail_[index]) * (1.0f - (3.0f - 2.0f * w) * w * w);
    index = index + 1 == length ? 0 : index + 1;
  }
  tail_remaining_ = length;
  loop_.reset();
  fade_in_phase_ = 0.0f;
}

void GuitarStringSynth::render_step(float& left, float& right) noexcept {
  float s = windowed_loop_sample();
  if (tail_remaining_ > 0) {
    s += tail_[tail_position_];
    // The slot must be emptied, since fade_out_tail adds to what it finds there.
    tail_[tail_position_] = 0.0f;
    tail_position_ = tail_position_ + 1 == tail_.size() ? 0 : tail_position_ + 1;
    --tail_remaining_;
  }
  body_mix_.step();
  const float y = body_.process(s, body_mix_.current);
  // Follows the signal before choke and gain, so turning the gain down does not end the note.
  envelope_ = envelope_ + (y * y - envelope_) * envelope_coefficient_;
  gain_.step();
  left_.step();
  right_.step();
  const float o = (y * choke_gain_) * gain_.current;
  left += left_.current * o;
  right += right_.current * o;
  if (choke_samples_ > 0) {
    --choke_samples_;
    if (choke_samples_ == 0) {
      // Lands on the exact target, because stop_if_done tests the gain for equality with zero and
      // summed steps could miss it.
      choke_gain_ = choke_target_;
    } else {
      choke_gain_ += choke_step_;
    }
  }
  stop_if_done();
}

void GuitarStringSynth::stop_if_done() noexcept {
  if (choke_gain_ == 0.0f || (envelope_ < kEnvelopeFloor && loop_.energy() <= GuitarStringSynth::kLoopFloor && tail_remaining_ == 0)) {
    clear_sound();
  }
}

// Moves the smoothers over the frames left unrendered after the string fell silent, so their
// glides keep pace with time.
void GuitarStringSynth::end_render(std::uint64_t rest) noexcept {
  gain_.jump(rest);
  left_.jump(rest);
  right_.jump(rest);
  body_mix_.jump(rest);
}

void GuitarStringSynth::render_sample_by_sample(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  std::size_t i = 0;
  for (; i < n && sounding_; ++i) render_step(left[i], right[i]);
  end_render(n - i);
}

void GuitarStringSynth::render(std::span<float> left, std::span<float> right) noexcept {
  // While the string rings with nothing moving but its loop, its body and
  // its envelope, stretches run through the one-lane kernel with the state
  // in registers; every other sample is a whole step.
  const std::size_t n = std::min(left.size(), right.size());
  std::size_t i = 0;
  while (i < n && sounding_) {
    if (GuitarLaneAccess::ready(*this)) {
      GuitarLaneBlock<1> block;
      block.lanes = 1;
      GuitarLaneAccess::load(*this, block, 0, left.data() + i, right.data() + i);
      i += guitar_lanes_run<float, 1>(block, n - i);
      // The state goes back into the synth before ready and sounding_ are looked at again.
      GuitarLaneAccess::store(*this, block, 0);
      continue;
    }
    render_step(left[i], right[i]);
    ++i;
  }
  end_render(n - i);
}

}  // namespace synth
