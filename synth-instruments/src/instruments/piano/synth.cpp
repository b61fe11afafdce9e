/*
 * Wraps one piano voice whose layer is either a sampled or a modal state, chosen at creation by
 * whether a bank is given. The other methods look at which state the variant holds and forward to
 * that layer's functions. The choke fade lives outside the layer: render applies it to the layer's
 * output and resets the layer when the fade finishes.
 */
#include "synth/instruments/piano/synth.hpp"

#include <utility>

namespace synth {

PianoVoice PianoVoice::create(float rate, const SharedPianoBank& bank, const PianoSettings& settings) noexcept {
  PianoVoice voice = bank ? PianoVoice(piano_sampled::new_voice(rate, bank, settings))
                          : PianoVoice(piano_modal::new_state(rate, settings));
  voice.fade_.coefficient = pooled::fade_coefficient(rate);
  return voice;
}

void PianoVoice::start(std::uint8_t key, float detune_cents, float velocity) noexcept {
  // A voice still fading from a choke is reset first, so the new note does not inherit the running
  // fade.
  if (fade_.active) reset();
  key_ = key < 127 ? key : 127;
  if (SampledPianoVoice* s = std::get_if<SampledPianoVoice>(&layer_)) {
    piano_sampled::start_voice(*s, key_, detune_cents, velocity);
  } else {
    piano_modal::strike(std::get<ModalPianoState>(layer_), key_, detune_cents, velocity);
  }
}

void PianoVoice::release() noexcept {
  if (SampledPianoVoice* s = std::get_if<SampledPianoVoice>(&layer_)) {
    s->envelope.release();
  } else {
    piano_modal::damp(std::get<ModalPianoState>(layer_));
  }
}

namespace {

// Adds the layer's samples while it sounds, faded while a choke runs; a
// finished choke silences the voice through `silence`.
template <class Sounding, class Sample, class Silence>
void render_layer(pooled::VoiceFade& fade, std::span<float> left, std::span<float> right, Sounding&& sounding,
                  Sample&& sample, Silence&& silence) noexcept {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  // Sounding is asked before each sample, so a voice that stops mid-block adds nothing to the rest
  // of the spans.
  for (std::size_t i = 0; i < n && sounding(); ++i) {
    auto [l, r] = sample();
    if (fade.active) {
      bool finished = false;
      // Scaled before apply is called, so a level change made there cannot reach the right channel
      // of this frame.
      r *= fade.level;
      l = fade.apply(l, finished);
      // The layer is reset here, but this last faded sample is still mixed in below.
      if (finished) silence();
    }
    left[i] += l;
    right[i] += r;
  }
}

}  // namespace

void PianoVoice::render(std::span<float> left, std::span<float> right) noexcept {
  // Resets the layer in place without switching the type the variant holds, so the pointer or
  // reference captured below stays valid. It does not clear fade_.
  const auto silence = [this] { reset_layer(); };
  if (SampledPianoVoice* s = std::get_if<SampledPianoVoice>(&layer_)) {
    render_layer(
        fade_, left, right, [s] { return !s->envelope.is_idle(); }, [s] { return piano_sampled::render_sample(*s); },
        silence);
  } else {
    ModalPianoState& m = std::get<ModalPianoState>(layer_);
    render_layer(
        fade_, left, right, [&m] { return m.active; }, [&m] { return piano_modal::render_sample(m); }, silence);
  }
}

void PianoVoice::apply_settings(const PianoSettings& settings) noexcept {
  if (SampledPianoVoice* s = std::get_if<SampledPianoVoice>(&layer_)) {
    piano_sampled::apply_voice_settings(*s, settings);
  } else {
    piano_modal::apply_settings(std::get<ModalPianoState>(layer_), settings);
  }
}

void PianoVoice::reset_layer() noexcept {
  if (SampledPianoVoice* s = std::get_if<SampledPianoVoice>(&layer_)) {
    piano_sampled::reset_voice(*s);
  } else {
    piano_modal::clear(std::get<ModalPianoState>(layer_));
  }
}

void PianoVoice::reset() noexcept {
  reset_layer();
  fade_.clear();
}

void PianoVoice::reset_fully() noexcept {
  reset();
  if (ModalPianoState* m = std::get_if<ModalPianoState>(&layer_)) {
    piano_modal::reset_state(*m);
    // A freshly built voice has struck nothing yet; the count seeds the
    // hammer noise, so a reset instrument sounds as a new one does.
    m->strike_count = 0;
  }
}

std::uint8_t PianoVoice::tag() const noexcept {
  if (const SampledPianoVoice* s = sampled()) return static_cast<std::uint8_t>(s->envelope.stage());
  return kModalTag;
}

bool PianoVoice::sounding() const noexcept {
  if (const SampledPianoVoice* s = sampled()) return !s->envelope.is_idle();
  return std::get<ModalPianoState>(layer_).active;
}

bool PianoVoice::held() const noexcept {
  // A choked voice no longer counts as held, whatever its layer says.
  if (fade_.active) return false;
  if (const SampledPianoVoice* s = sampled()) return s->envelope.is_gated();
  const ModalPianoState& m = std::get<ModalPianoState>(layer_);
  return m.active && !m.damped;
}

}  // namespace synth
