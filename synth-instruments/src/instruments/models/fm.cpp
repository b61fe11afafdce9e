/*
 * Renders notes with four sine operators that modulate each other's phase along a route chosen
 * from a table. Settings select a row of masks and carriers, and a note sets the increments and
 * levels. Each sample is then computed from operator 3 down to operator 0, so modulators are ready
 * before the operators that use them. Carriers alone are heard and decide whether a voice still
 * sounds. The synth passes notes to its pool and pushes sanitised settings to its voices.
 */
#include "synth/instruments/models/fm.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "base/numbers.hpp"
#include "base/sanitize.hpp"

namespace synth {

namespace {

// Each row holds four masks and then four carrier flags. Bit j in mask i means operator j
// modulates operator i. The first row, 0x02, 0x04, 0x08, is the chain 3 to 2 to 1 to 0 with
// operator 0 heard. In the second row, 0x06 feeds operators 1 and 2 into operator 0. A mask may
// use only bits above its own index, and a row needs at least one carrier because the carrier
// count is a divisor.
constexpr FmAlgorithmRow kRows[fm::kAlgorithmCount] = {
    {{0x02, 0x04, 0x08, 0x00}, {1, 0, 0, 0}}, {{0x06, 0x00, 0x08, 0x00}, {1, 0, 0, 0}},
    {{0x02, 0x00, 0x08, 0x00}, {1, 0, 1, 0}}, {{0x0E, 0x00, 0x00, 0x00}, {1, 0, 0, 0}},
    {{0x00, 0x00, 0x08, 0x00}, {1, 1, 1, 0}}, {{0x00, 0x00, 0x00, 0x00}, {1, 1, 1, 1}},
};

using base::kTwoPi;

// The operator's increment in cycles per sample at `frequency`, limited to
// 0.45 x rate.
double increment_for(float frequency, const FmOperatorSettings& op, float rate) noexcept {
  const float cents = std::isfinite(op.detune_cents) ? base::fclamp(op.detune_cents, -9600.0f, 9600.0f) : 0.0f;
  const float limit = 0.45f * rate;
  float product = frequency * op.ratio * std::exp2(cents / 1200.0f);
  // An infinite factor times zero gives NaN, which is replaced by the limit. The cap keeps the
  // increment at or below 0.45, so one subtraction is enough to wrap a phase.
  product = std::isnan(product) ? limit : base::fmin(limit, product);
  return static_cast<double>(product) / static_cast<double>(rate);
}

}  // namespace

namespace fm {

// An index past the table gives the last row, where the four operators are all heard and none
// modulates another.
const FmAlgorithmRow& algorithm_row(std::uint8_t algorithm) noexcept {
  return kRows[algorithm < kAlgorithmCount ? algorithm : kAlgorithmCount - 1];
}

// Besides copying, this brings the operator values, feedback and gain into range. The algorithm
// number passes through unchanged, and algorithm_row deals with values that are too large.
FmSettings copy_operator_settings(const FmSettings& settings) noexcept {
  FmSettings out = settings;
  for (FmOperatorSettings& op : out.operators) {
    op.ratio = base::fsanitize(op.ratio, 1.0f, 0.25f, 16.0f);
    op.detune_cents = base::fsanitize(op.detune_cents, 0.0f, -100.0f, 100.0f);
    op.level = base::fsanitize(op.level, 1.0f, 0.0f, 1.0f);
    op.velocity_sensitivity = base::fsanitize(op.velocity_sensitivity, 0.0f, 0.0f, 1.0f);
    adsr::sanitize_settings(op.envelope);
  }
  out.feedback = base::fsanitize(settings.feedback, 0.0f, 0.0f, 1.0f);
  out.gain = base::fsanitize(settings.gain, 1.0f, 0.0f, 4.0f);
  return out;
}

}  // namespace fm

namespace scene_codec {

// The operators are written in index order between the algorithm and the feedback, and this order
// is the encoded layout. Encoding stops at the first put that fails.
SceneAppend put_fm_settings(const FmSettings& settings, SceneBuffer& buffer) noexcept {
  if (auto r = scene_codec::put_u8(settings.algorithm, buffer); !r) return r;
  for (const FmOperatorSettings& op : settings.operators) {
    if (auto r = scene_codec::put_f32(op.ratio, buffer); !r) return r;
    if (auto r = scene_codec::put_f32(op.detune_cents, buffer); !r) return r;
    if (auto r = scene_codec::put_f32(op.level, buffer); !r) return r;
    if (auto r = scene_codec::put_f32(op.velocity_sensitivity, buffer); !r) return r;
    if (auto r = pooled::put_adsr(op.envelope, buffer); !r) return r;
  }
  if (auto r = scene_codec::put_f32(settings.feedback, buffer); !r) return r;
  return scene_codec::put_f32(settings.gain, buffer);
}

}  // namespace scene_codec

FmVoice FmVoice::create(float rate, const FmSettings& settings) {
  FmVoice voice;
  voice.rate_ = rate;
  voice.settings_ = settings;
  for (std::size_t i = 0; i < 4; ++i) {
    AdsrSettings envelope = settings.operators[i].envelope;
    voice.envelopes_[i] = AdsrEnvelope::create(rate, envelope);
  }
  voice.fade_.coefficient = pooled::fade_coefficient(rate);
  // The envelopes must exist before this call, which asks them whether the voice sounds and then
  // gives them their settings.
  voice.apply_settings(settings);
  return voice;
}

// A modulator that is still running does not count, because nobody hears it without a carrier.
bool FmVoice::sounding() const noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    if (carriers_[i] != 0 && !envelopes_[i].is_idle()) return true;
  }
  return false;
}

bool FmVoice::held() const noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    if (carriers_[i] != 0 && envelopes_[i].is_gated()) return true;
  }
  return false;
}

// The feedback history is cleared with the envelopes, so a later note does not start from old
// output. The phases are kept.
void FmVoice::silence() noexcept {
  for (AdsrEnvelope& envelope : envelopes_) envelope.silence();
  y1_ = y2_ = 0.0f;
  fade_.clear();
}

void FmVoice::recompute() noexcept {
  float note = std::isfinite(note_) ? note_ : 69.0f;
  note = base::fclamp(note, -150.0f, 150.0f);
  const float frequency = 440.0f * std::exp2((note - 69.0f) / 12.0f);
  for (std::size_t i = 0; i < 4; ++i) {
    const FmOperatorSettings& op = settings_.operators[i];
    increments_[i] = increment_for(frequency, op, rate_);
    // Sensitivity blends between a fixed level and one that follows velocity. With sensitivity 0.5
    // and velocity 0.4 the factor is 0.2 + 0.5 = 0.7.
    levels_[i] = (op.velocity_sensitivity * velocity_ + (1.0f - op.velocity_sensitivity)) * op.level;
  }
}

void FmVoice::apply_settings(const FmSettings& settings) noexcept {
  // This must be asked before the carriers are replaced, as the answer depends on them.
  const bool was_sounding = sounding();
  settings_ = settings;
  for (std::size_t i = 0; i < 4; ++i) envelopes_[i].set_settings(settings_.operators[i].envelope);
  const FmAlgorithmRow& row = fm::algorithm_row(settings_.algorithm);
  masks_ = row.masks;
  carriers_ = row.carriers;
  int carrier_count = 0;
  for (std::uint8_t c : carriers_) carrier_count += c != 0 ? 1 : 0;
  // Dividing by the number of carriers keeps the mix within the range of one operator. Three
  // carriers are each scaled by a third.
  carrier_normalisation_ = 1.0f / static_cast<float>(carrier_count);
  feedback_scale_ = settings_.feedback * 3.1415927f;
  // A new row can change which envelopes are heard. If the old carriers were idle, a leftover
  // modulator could become a carrier and suddenly sound. If no new carrier is active, modulators
  // would run on unheard. In both cases the whole voice is silenced.
  if (!(was_sounding && sounding())) silence();
  recompute();
}

// A voice that still sounds keeps its envelope levels and feedback history when it is taken again.
// A fading or silent one starts from level 0, which also clears modulators that outlasted their
// carriers.
void FmVoice::start(std::uint8_t key, float detune_cents, float velocity) noexcept {
  if (fade_.active || !sounding()) {
    for (AdsrEnvelope& envelope : envelopes_) envelope.set_level(0.0f);
    y1_ = y2_ = 0.0f;
    fade_.clear();
  }
  note_ = static_cast<float>(key) + (std::isfinite(detune_cents) ? detune_cents : 0.0f) / 100.0f;
  velocity_ = std::isfinite(velocity) ? base::fclamp(velocity, 0.0f, 1.0f) : 0.0f;
  velocity_gain_ = velocity_ * velocity_;
  // Increments and levels depend on the note and velocity just stored, so this has to follow them.
  recompute();
  for (AdsrEnvelope& envelope : envelopes_) envelope.start();
}

void FmVoice::release() noexcept {
  for (AdsrEnvelope& envelope : envelopes_) {
    if (!envelope.is_idle()) envelope.release();
  }
}

void FmVoice::render(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  for (std::size_t t = 0; t < n; ++t) {
    std::array<float, 4> out{};
    // Going downwards means out[j] is already this sample's value for the operators above i that
    // the mask can name.
    for (int i = 3; i >= 0; --i) {
      float m = 0.0f;
      if (masks_[i] != 0) {
        float sum = 0.0f;
        for (int j = i + 1; j < 4; ++j) {
          if ((masks_[i] >> j) & 1u) sum += out[j];
        }
        // The factor is in radians. A modulator output of 1 shifts the phase by 8 radians, about
        // 1.27 cycles.
        m = 8.0f * sum;
      }
      const float e = envelopes_[i].tick();
      double argument = static_cast<double>(m) + kTwoPi * phases_[i];
      if (i == 3) {
        // Operator 3 modulates itself with the mean of its last two outputs. At feedback 1, with
        // both outputs at 1, the shift is pi, half a cycle.
        argument += static_cast<double>(feedback_scale_) * 0.5 * (static_cast<double>(y1_) + static_cast<double>(y2_));
      }
      out[i] = static_cast<float>(std::sin(argument) * static_cast<double>(e) * static_cast<double>(levels_[i]));
      if (i == 3) {
        // The older value must be saved before y1_ is overwritten.
        y2_ = y1_;
        y1_ = out[3];
      }
      phases_[i] += increments_[i];
      if (phases_[i] >= 1.0) phases_[i] -= 1.0;
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < 4; ++i) {
      if (carriers_[i] != 0) sum += out[i];
    }
    sum = sum * carrier_normalisation_ * velocity_gain_;
    bool ended = false;
    sum = fade_.apply(sum, ended);
    const bool stopped = ended || !sounding();
    // The sum is already held in a local, so the last sample is still written below. The rest of
    // the block is left untouched.
    if (stopped) silence();
    left[t] += sum;
    right[t] += sum;
    if (stopped) return;
  }
}

void FmVoice::reset() noexcept {
  silence();
  phases_ = {};
  note_ = 60.0f;
  velocity_ = velocity_gain_ = 0.0f;
  for (std::size_t i = 0; i < 4; ++i) {
    const FmOperatorSettings& op = settings_.operators[i];
    // 261.62555 Hz is note 60, so these lines give what recompute would give for the note and zero
    // velocity set above.
    increments_[i] = increment_for(261.62555f, op, rate_);
    levels_[i] = (1.0f - op.velocity_sensitivity) * op.level;
  }
}

FmSynth::FmSynth(float rate, const FmSettings& settings, VoicePool<FmVoice> pool)
    : PooledModel(rate, settings, std::move(pool)) {}

FmSynth FmSynth::create(float rate, std::uint64_t voice_count, const FmSettings& settings) {
  const float resolved = pooled::resolve_rate(rate);
  const FmSettings clean = fm::copy_operator_settings(settings);
  const std::size_t count = pooled::resolve_voice_count(voice_count);
  std::vector<FmVoice> voices;
  voices.reserve(count);
  for (std::size_t i = 0; i < count; ++i) voices.push_back(FmVoice::create(resolved, clean));
  return FmSynth(resolved, clean, voice_pool::construct(std::move(voices), false));
}

void FmSynth::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  pool_.note_on(key, detune_cents, velocity);
}

void FmSynth::note_off(std::uint8_t key) noexcept { pool_.note_off(key); }

void FmSynth::all_notes_off() noexcept { pool_.release_all(); }

void FmSynth::all_sound_off() noexcept { pool_.choke_all(); }

void FmSynth::apply_control(const InstrumentControl& control) noexcept {
  const FmSettings* carried = control.settings_for<FmSettings>(InstrumentKind::Fm);
  if (carried == nullptr) return;
  FmSettings next = fm::copy_operator_settings(*carried);
  // The pool keeps its size, so the voice count in the incoming settings is replaced by the
  // current one.
  next.voices = settings_.voices;
  if (std::isfinite(next.gain)) gain_.target = next.gain;
  for (FmVoice& voice : pool_.voices()) voice.apply_settings(next);
  settings_ = next;
}

void FmSynth::render(std::span<float> left, std::span<float> right) noexcept {
  pooled::render_block(pool_, gain_, scratch_, left, right);
}

void FmSynth::reset() noexcept {
  pool_.reset();
  for (FmVoice& voice : pool_.voices()) voice.reset();
  // Setting both values makes the gain start at its final level after a reset instead of gliding
  // there.
  if (std::isfinite(settings_.gain)) gain_.current = gain_.target = settings_.gain;
}

}  // namespace synth
