/*
 * Plays a recorded sample at a pitch set by the distance between the note and a root key. Each
 * voice moves a fractional read position through a shared asset, interpolates between frames, and
 * either wraps inside the loop or ends at the last frame. Envelope, velocity and fade then shape
 * the result. Loop points are checked against the length of the sample when settings enter the
 * synth, and rendering relies on that check.
 */
#include "synth/instruments/models/sampler.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "synth/interpolate/catmull_rom.hpp"

namespace synth {

namespace {

// One shared empty asset takes the place of a null pointer, so voices can use their sample without
// testing it.
const sample::SharedSampleAsset& empty_asset() {
  static const sample::SharedSampleAsset empty = std::make_shared<const sample::SampleAsset>();
  return empty;
}

}  // namespace

namespace sampler {

SamplerSettings sanitize_settings(const SamplerSettings& settings, std::uint64_t frame_count) noexcept {
  SamplerSettings out = settings;
  if (out.root_key > 127) out.root_key = 127;
  out.tuning_cents = base::fsanitize<float>(settings.tuning_cents, 0.0f, -100.0f, 100.0f);
  adsr::sanitize_settings(out.envelope);
  out.gain = base::fsanitize<float>(settings.gain, 1.0f, 0.0f, 4.0f);
  // The loop fields hold 32 bits, so a longer recording is looped over at most 4294967295 frames.
  const std::uint64_t whole = frame_count < 4294967295u ? frame_count : 4294967295u;
  // A loop is kept only if it ends inside the sample and is longer than 8 frames. From 100 to 108
  // is refused and from 100 to 109 is kept. The sums are done in 64 bits so that a start near the
  // 32-bit limit cannot wrap round.
  const bool keeps = std::uint64_t{settings.loop_end} <= frame_count &&
                     std::uint64_t{settings.loop_start} + 8 < std::uint64_t{settings.loop_end};
  // A loop that is refused becomes the whole sample, while loop_enabled stays as it was. An empty
  // sample gives 0 to 0, which render plays as no loop.
  if (!keeps) {
    out.loop_start = 0;
    out.loop_end = static_cast<std::uint32_t>(whole);
  }
  return out;
}

// Only the settings are written, in this fixed order. The recording is not part of the encoded
// data.
SceneAppend encode_settings(const SamplerSettings& settings, SceneBuffer& buffer) noexcept {
  if (auto r = scene_codec::put_u8(settings.root_key, buffer); !r) return r;
  if (auto r = scene_codec::put_f32(settings.tuning_cents, buffer); !r) return r;
  if (auto r = scene_codec::put_u8(settings.loop_enabled ? 1 : 0, buffer); !r) return r;
  if (auto r = scene_codec::put_u32(settings.loop_start, buffer); !r) return r;
  if (auto r = scene_codec::put_u32(settings.loop_end, buffer); !r) return r;
  if (auto r = pooled::put_adsr(settings.envelope, buffer); !r) return r;
  return scene_codec::put_f32(settings.gain, buffer);
}

}  // namespace sampler

SamplerVoice SamplerVoice::create(float rate, sample::SharedSampleAsset sample, const SamplerSettings& settings) {
  SamplerVoice voice;
  voice.sample_ = sample ? std::move(sample) : empty_asset();
  // This is the number of sample frames per output sample at the root key. A 44100 Hz recording
  // played at 48000 Hz gives 0.91875.
  voice.base_step_ = static_cast<double>(voice.sample_->sample_rate) / static_cast<double>(rate);
  voice.settings_ = settings;
  voice.envelope_ = AdsrEnvelope::create(rate, voice.settings_.envelope);
  voice.note_ = static_cast<float>(voice.settings_.root_key);
  voice.fade_.coefficient = pooled::fade_coefficient(rate);
  voice.update_step();
  return voice;
}

// base step x 2^((note − root) / 12) x 2^(tuning / 1200), the two factors
// multiplied in single precision and widened.
void SamplerVoice::update_step() noexcept {
  const float note = base::fclamp(note_, -150.0f, 150.0f);
  const float tuning = std::isfinite(settings_.tuning_cents)
                           ? base::fclamp(settings_.tuning_cents, -9600.0f, 9600.0f)
                           : 0.0f;
  // Twelve semitones above the root doubles the step, so 0.91875 becomes 1.8375.
  const float pitch = std::exp2((note - static_cast<float>(settings_.root_key)) / 12.0f);
  const float tune = std::exp2(tuning / 1200.0f);
  step_ = base_step_ * static_cast<double>(pitch * tune);
}

// A new note goes back to the first frame even when the voice still sounds. The envelope is
// silenced beforehand only if the voice was fading out.
void SamplerVoice::start(std::uint8_t key, float detune_cents, float velocity) noexcept {
  if (fade_.active) {
    envelope_.silence();
    fade_.clear();
  }
  note_ = static_cast<float>(key) + (std::isfinite(detune_cents) ? detune_cents : 0.0f) / 100.0f;
  if (!std::isfinite(note_)) note_ = static_cast<float>(key);
  const float v = std::isfinite(velocity) ? base::fclamp(velocity, 0.0f, 1.0f) : 0.0f;
  velocity_gain_ = v * v;
  // The step depends on note_, so it is worked out after the note is stored.
  update_step();
  position_ = 0.0;
  ended_ = false;
  envelope_.start();
}

void SamplerVoice::render(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  const sample::SampleAsset& asset = *sample_;
  const double frames = static_cast<double>(asset.frame_count());
  const double loop_start = settings_.loop_start;
  const double loop_end = settings_.loop_end;
  // A loop of no length (only an empty sample has one) plays as no loop.
  const bool looping = settings_.loop_enabled && loop_end > loop_start;
  // A mono recording (no right plane) sits in the centre: the pan law
  // sqrt(1 - p), sqrt(1 + p) gives both channels a gain of 1 there, so each
  // channel plays the one plane as it is.
  const bool mono = asset.right.empty();
  for (std::size_t i = 0; i < n && !envelope_.is_idle(); ++i) {
    float l = 0.0f, r = 0.0f;
    // After the end of the recording the voice puts out zeros until its envelope has finished the
    // release.
    if (!ended_) {
      l = catmull_rom::read(asset.left, position_);
      r = mono ? l : catmull_rom::read(asset.right, position_);
      position_ += step_;
      if (looping) {
        // The first pass plays from frame 0 into the loop, and after that only the loop repeats.
        // With a loop from 1000 to 2000, position 2000.5 becomes 1000.5. fmod also covers steps
        // longer than the loop itself.
        if (position_ >= loop_end) position_ = loop_start + std::fmod(position_ - loop_start, loop_end - loop_start);
      } else if (position_ >= frames) {
        // Without a loop the voice releases itself here, so it can go idle even if no note-off
        // comes.
        ended_ = true;
        envelope_.release();
      }
    }
    const float g = envelope_.tick() * velocity_gain_;
    l *= g;
    r *= g;
    if (fade_.active) {
      bool finished = false;
      // The right channel takes the fade level before apply moves it on, so both channels get the
      // same gain and the fade advances once per sample.
      r *= fade_.level;
      l = fade_.apply(l, finished);
      if (finished) {
        envelope_.silence();
        position_ = 0.0;
        ended_ = false;
      }
    }
    left[i] += l;
    right[i] += r;
  }
}

// The read position is kept. If a new loop ends before it, the wrap in render brings it back after
// the next sample.
void SamplerVoice::apply_settings(const SamplerSettings& settings) noexcept {
  settings_ = settings;
  envelope_.set_settings(settings_.envelope);
  update_step();
}

void SamplerVoice::reset() noexcept {
  envelope_.silence();
  position_ = 0.0;
  ended_ = false;
  fade_.clear();
  note_ = static_cast<float>(settings_.root_key);
  velocity_gain_ = 0.0f;
  update_step();
}

SamplerSynth::SamplerSynth(float rate, sample::SharedSampleAsset sample, const SamplerSettings& settings,
                           VoicePool<SamplerVoice> pool)
    : PooledModel(rate, settings, std::move(pool)), sample_(std::move(sample)) {}

SamplerSynth SamplerSynth::create(float rate, std::uint64_t voice_count, sample::SharedSampleAsset sample,
                                  const SamplerSettings& settings) {
  const float resolved = pooled::resolve_rate(rate);
  // The empty asset has to be in place before the frame count is read for the loop check.
  if (!sample) sample = empty_asset();
  const SamplerSettings clean = sampler::sanitize_settings(settings, sample->frame_count());
  const std::size_t count = pooled::resolve_voice_count(voice_count);
  std::vector<SamplerVoice> voices;
  voices.reserve(count);
  // The voices hold shared pointers to the same asset, so the audio data is not copied per voice.
  for (std::size_t i = 0; i < count; ++i) voices.push_back(SamplerVoice::create(resolved, sample, clean));
  return SamplerSynth(resolved, std::move(sample), clean, voice_pool::construct(std::move(voices), false));
}

void SamplerSynth::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  pool_.note_on(key, detune_cents, velocity);
}

void SamplerSynth::note_off(std::uint8_t key) noexcept { pool_.note_off(key); }

void SamplerSynth::all_notes_off() noexcept { pool_.release_all(); }

void SamplerSynth::all_sound_off() noexcept { pool_.choke_all(); }

void SamplerSynth::apply_control(const InstrumentControl& control) noexcept {
  const SamplerSettings* carried = control.settings_for<SamplerSettings>(InstrumentKind::Sampler);
  if (carried == nullptr) return;
  // The loop is checked against the sample the synth already holds, as a control change brings
  // settings but no new recording.
  SamplerSettings next = sampler::sanitize_settings(*carried, sample_->frame_count());
  next.voices = settings_.voices;
  gain_.target = next.gain;
  for (SamplerVoice& voice : pool_.voices()) voice.apply_settings(next);
  settings_ = next;
}

void SamplerSynth::render(std::span<float> left, std::span<float> right) noexcept {
  pooled::render_block(pool_, gain_, scratch_, left, right);
}

void SamplerSynth::reset() noexcept {
  pool_.reset();
  for (SamplerVoice& voice : pool_.voices()) voice.reset();
  // Current and target gain are set together, so no glide remains after a reset.
  gain_.current = gain_.target = settings_.gain;
}

}  // namespace synth
