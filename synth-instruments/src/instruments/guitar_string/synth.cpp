// Construction, settings, fretboard zones and reset of the guitar string.
#include "synth/instruments/guitar_string/synth.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/num.hpp"
#include "base/sanitize.hpp"

namespace synth {

namespace {

constexpr float kMinimumFrequency = 20.0f;
constexpr std::uint32_t kFallbackLoopSeed = 795749149u;
constexpr std::uint32_t kStringDefaultSeed = 1730458497u;

// The multipliers at one fret counted from the nut. Rows must stay in ascending order, because
// neighbours are interpolated and their distance is a divisor.
struct FretRow {
  float fret;
  ZoneMultipliers values;
};

constexpr std::array<FretRow, 4> kFretTable{{
    {1.0f, {0.88f, 0.065f, 1.22f}},
    {7.0f, {1.08f, -0.025f, 0.92f}},
    {12.0f, {1.02f, 0.01f, 1.04f}},
    {24.0f, {0.92f, 0.045f, 1.14f}},
}};

float interpolate(float from, float to, float h) noexcept { return from + (to - from) * h; }

// The 15 ms glide coefficient.
float smoother_coefficient(float rate) noexcept {
  // At 48000 Hz this is 720 frames, giving a coefficient of about 0.00139 a sample.
  const float frames = base::fmax(rate, 1.0f) * 0.015f;
  if (frames <= 1.1920929e-7f) return 1.0f;
  return 1.0f - std::exp(-1.0f / frames);
}

}  // namespace

// Works on a copy and leaves open_key, capo and string as given; KeyZone::locate checks the first
// two when a note arrives.
GuitarConfig GuitarConfig::sanitize(const GuitarConfig& config) noexcept {
  GuitarConfig out = config;
  out.decay_s = base::fsanitize<float>(config.decay_s, 4.2f, 0.05f, 20.0f);
  out.damping = base::fsanitize<float>(config.damping, 0.3f, 0.0f, 1.0f);
  out.brightness = base::fsanitize<float>(config.brightness, 0.72f, 0.0f, 1.0f);
  out.pick_position = base::fsanitize<float>(config.pick_position, 0.18f, 0.02f, 0.48f);
  out.attack_ms = base::fsanitize<float>(config.attack_ms, 0.6f, 0.1f, 8.0f);
  out.release_ms = base::fsanitize<float>(config.release_ms, 110.0f, 20.0f, 500.0f);
  out.body = base::fsanitize<float>(config.body, 0.65f, 0.0f, 1.0f);
  out.body_scale = base::fsanitize<float>(config.body_scale, 1.0f, 0.7f, 1.4f);
  out.pan = base::fsanitize<float>(config.pan, 0.0f, -1.0f, 1.0f);
  out.gain = base::fsanitize<float>(config.gain, 0.75f, 0.0f, 4.0f);
  // Replaced here, so seed 0 and the default seed compare as equal in apply_config.
  if (out.seed == 0) out.seed = kStringDefaultSeed;
  return out;
}

// Maps a key to a fret above the capo, up to fret 24 of the bare string. With open key 40 and capo
// 2 the base is 42, the highest key is 64, and key 45 is fret 3. Keys outside give an empty zone,
// which note_on refuses.
KeyZone KeyZone::locate(std::uint8_t open_key, std::uint8_t capo, std::uint8_t key) noexcept {
  if (open_key < 24 || open_key > 96 || capo > 12) return {};
  const int base = open_key + capo;
  if (key < base || key - base > 24 - capo) return {};
  const auto fret = static_cast<std::uint8_t>(key - base);
  if (fret > 0) return {kFretted, fret};
  return {capo == 0 ? kOpen : kCapo, 0};
}

// Fret 3 with capo 2 is absolute fret 5, between the rows for 1 and 7: h = 4/6, so the decay
// factor is 0.88 + 0.2 * 0.667, about 1.013.
ZoneMultipliers KeyZone::multipliers(std::uint8_t zone, std::uint8_t fret, std::uint8_t capo) noexcept {
  if (zone == kCapo) return {1.04f, 0.025f, 1.08f};
  if (zone != kFretted) return {};
  const int absolute = fret + capo;
  // Fret 7 uses the first pair with h = 1 and fret 12 the second with h = 1, so each meets its own
  // row exactly.
  const std::size_t r = absolute < 8 ? 0 : absolute < 13 ? 1 : 2;
  const FretRow& low = kFretTable[r];
  const FretRow& high = kFretTable[r + 1];
  const float h = base::fclamp((static_cast<float>(absolute) - low.fret) / (high.fret - low.fret), 0.0f, 1.0f);
  return {interpolate(low.values.decay_factor, high.values.decay_factor, h),
          interpolate(low.values.damping_offset, high.values.damping_offset, h),
          interpolate(low.values.attack_factor, high.values.attack_factor, h)};
}

// Adding 1 lets string 0 change the seed too, and the fallback keeps the result from being zero.
std::uint32_t GuitarStringSynth::loop_seed(std::uint8_t string, std::uint32_t seed) noexcept {
  const std::uint32_t mixed = ((static_cast<std::uint32_t>(string) + 1u) * 2654435769u) ^ seed;
  return mixed == 0 ? kFallbackLoopSeed : mixed;
}

GuitarStringSynth GuitarStringSynth::create(float rate, const GuitarConfig& config) {
  return GuitarStringSynth(rate, config);
}

// The initializers of loop_ and body_ read config_ and rate_, so those two must be declared before
// them in the class.
GuitarStringSynth::GuitarStringSynth(float rate, const GuitarConfig& config)
    : config_(GuitarConfig::sanitize(config)),
      rate_(std::isfinite(rate) ? base::fclamp(rate, 8000.0f, 384000.0f) : 48000.0f),
      loop_(Waveguide::create(rate_, kMinimumFrequency, loop_seed(config_.string, config_.seed))),
      body_(GuitarBody::create(rate_, config_.body_scale)) {
  loop_.set_decay(base::fsanitize<float>(config_.decay_s, 2.5f, 0.05f, 20.0f));
  loop_.set_damping(base::fsanitize<float>(config_.damping, 0.35f, 0.0f, 1.0f) * 0.6f);
  loop_.tune_delay_line();

  const double rate64 = rate_;
  // Four milliseconds, 192 samples at 48000 Hz. The lowest rate of 8000 still gives 32, so the
  // division by length - 1 in fade_out_tail has a nonzero divisor.
  tail_.assign(static_cast<std::size_t>(base::fmax(1.0, std::ceil(rate64 * 4.0 / 1000.0))), 0.0f);
  choke_length_ = static_cast<std::uint64_t>(base::fmax(1.0, std::ceil(rate64 * 3.0 / 1000.0)));
  envelope_coefficient_ = 1.0f - std::exp(-1.0f / (0.02f * rate_));
  const float q = smoother_coefficient(rate_);
  for (StringSmoother* s : {&gain_, &left_, &right_, &body_mix_}) s->q = q;
  smoothers_at_rest();
}

// Sets current and target together so nothing glides. The squares of the pan gains add up to 2:
// centre gives 1 and 1, hard right gives 0 and about 1.414.
void GuitarStringSynth::smoothers_at_rest() noexcept {
  gain_.current = gain_.target = config_.gain;
  left_.current = left_.target = std::sqrt(1.0f - config_.pan);
  right_.current = right_.target = std::sqrt(1.0f + config_.pan);
  body_mix_.current = body_mix_.target = config_.body;
}

// Leaves the loop untuned: the caller must follow with tune_delay_line, as apply_zone does, or
// with excite, as note_on does.
void GuitarStringSynth::set_zone(std::uint8_t zone, std::uint8_t fret) noexcept {
  const ZoneMultipliers m = KeyZone::multipliers(zone, fret, config_.capo);
  const float damping = config_.damping + m.damping_offset;
  loop_.set_damping(std::isfinite(damping) ? base::fclamp(damping, 0.0f, 1.0f) * 0.6f : 0.21f);
  const float decay = released_ ? config_.release_ms * 0.001f : m.decay_factor * config_.decay_s;
  loop_.set_decay(base::fsanitize<float>(decay, 2.5f, 0.05f, 20.0f));
  // A 0.6 ms attack at 48000 Hz is 28.8 frames; fret 1 stretches it by 1.22 to about 35.1. The
  // lower bound of one frame keeps the increment at 1 or less.
  fade_in_increment_ = 1.0f / base::fmax(m.attack_factor * (rate_ * config_.attack_ms) * 0.001f, 1.0f);
}

void GuitarStringSynth::apply_zone(std::uint8_t zone, std::uint8_t fret) noexcept {
  set_zone(zone, fret);
  loop_.tune_delay_line();
}

void GuitarStringSynth::apply_control(const InstrumentControl& control) noexcept {
  if (const GuitarConfig* config = control.settings_for<GuitarConfig>(InstrumentKind::GuitarString)) {
    apply_config(*config);
  }
}

// Applies settings to a sounding string. Level, pan and body mix only get new targets and glide
// there, while the loop is retuned at once if a zone is set.
void GuitarStringSynth::apply_config(const GuitarConfig& config) noexcept {
  const GuitarConfig next = GuitarConfig::sanitize(config);
  const bool identity_changed =
      next.open_key != config_.open_key || next.capo != config_.capo || next.string != config_.string;
  // A new open key, capo or string makes the current fret meaningless, so the sound moves to the
  // tail and the key is forgotten. This comes before the new seed and settings, so the tail is
  // rendered with the old ones.
  if (identity_changed) {
    if (sounding_) fade_out_tail();
    keyed_ = false;
    zone_ = {};
    released_ = false;
    release_pending_ = false;
  }
  if (next.seed != config_.seed || next.string != config_.string) loop_.set_seed(loop_seed(next.string, next.seed));
  // Stored after the comparisons with the old settings and before apply_zone, which reads the new
  // ones.
  config_ = next;
  if (zone_.zone != KeyZone::kNone) apply_zone(zone_.zone, zone_.fret);
  body_.set_scale(config_.body_scale);
  body_mix_.target = config_.body;
  gain_.target = config_.gain;
  left_.target = std::sqrt(1.0f - config_.pan);
  right_.target = std::sqrt(1.0f + config_.pan);
}

// Ends the sound but keeps the hold state, the settings and the smoothers. Putting the choke gain
// and target back to 1 lets the next note start at full gain without a ramp.
void GuitarStringSynth::clear_sound() noexcept {
  loop_.reset();
  body_.clear();
  std::fill(tail_.begin(), tail_.end(), 0.0f);
  tail_position_ = 0;
  tail_remaining_ = 0;
  keyed_ = false;
  zone_ = {};
  detune_ = 0.0f;
  fade_in_phase_ = 0.0f;
  sounding_ = false;
  released_ = false;
  release_pending_ = false;
  envelope_ = 0.0f;
  choke_gain_ = 1.0f;
  choke_target_ = 1.0f;
  choke_step_ = 0.0f;
  choke_samples_ = 0;
}

// Goes further than clear_sound: hold is dropped, the loop gets its seed again, and unfinished
// glides jump to their settings.
void GuitarStringSynth::reset() noexcept {
  clear_sound();
  hold_ = false;
  loop_.set_seed(loop_seed(config_.string, config_.seed));
  smoothers_at_rest();
}

}  // namespace synth
