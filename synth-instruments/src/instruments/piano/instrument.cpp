/*
 * Plays piano notes through a pool of voices while tracking which keys are down and whether the
 * hold pedal is. A key-up under the pedal only clears the key's flag, and lifting the pedal later
 * releases the voices of the keys not held. Settings pass through sanitize_settings before they
 * reach the voices, and render hands the pool and the gain to render_block.
 */
#include "synth/instruments/piano/instrument.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "base/num.hpp"
#include "synth/instruments/piano/modal.hpp"

namespace synth {

namespace {

std::uint8_t key_index(std::uint8_t key) noexcept { return key < 127 ? key : 127; }

}  // namespace

PianoSynth::PianoSynth(float rate, SharedPianoBank bank, const PianoSettings& settings, VoicePool<PianoVoice> pool)
    : PooledModel(rate, settings, std::move(pool)), bank_(std::move(bank)) {}

PianoSynth PianoSynth::create(float rate, std::uint64_t voice_count, SharedPianoBank bank,
                              const PianoSettings& settings) {
  const float resolved = pooled::resolve_rate(rate);
  const PianoSettings clean = piano::sanitize_settings(settings);
  const std::size_t count = pooled::resolve_voice_count(voice_count);
  std::vector<PianoVoice> voices;
  voices.reserve(count);
  for (std::size_t i = 0; i < count; ++i) voices.push_back(PianoVoice::create(resolved, bank, clean));
  // With a bank a re-struck key rings on in its old voice while a new one
  // starts; the modal string is struck again instead.
  const bool stack_same_key = bank != nullptr;
  // The test of bank above has to come before this move, which leaves bank null.
  return PianoSynth(resolved, std::move(bank), clean, voice_pool::construct(std::move(voices), stack_same_key));
}

void PianoSynth::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  const float v = std::isfinite(velocity) ? velocity : 0.0f;
  // Velocity counts in 127ths, so anything under about 0.0039 rounds to 0 and acts as a key-up, as
  // does a non-finite one.
  const float step = base::fclamp(std::round(base::fclamp(v, 0.0f, 1.0f) * 127.0f), 0.0f, 255.0f);
  const std::uint8_t k = key_index(key);
  if (step > 0.0f) {
    held_[k] = true;
    pool_.note_on(k, detune_cents, v);
  } else {
    note_off(k);
  }
}

void PianoSynth::note_off(std::uint8_t key) noexcept {
  const std::uint8_t k = key_index(key);
  // A repeated key-up, or one without a key-down before it, ends here.
  if (!held_[k]) return;
  held_[k] = false;
  if (!pedal_) voice_pool::release_by_key(pool_, k);
}

void PianoSynth::set_hold(bool on) noexcept {
  if (on == pedal_) return;
  pedal_ = on;
  if (on) return;
  // Keys still down keep sounding; the rest are released now.
  for (std::size_t k = 0; k < held_.size(); ++k) {
    if (!held_[k]) voice_pool::release_by_key(pool_, static_cast<std::uint8_t>(k));
  }
}

// Leaves the voices alone; each caller then releases, chokes or resets the whole pool.
void PianoSynth::clear_keys() noexcept {
  held_.fill(false);
  pedal_ = false;
}

void PianoSynth::all_notes_off() noexcept {
  clear_keys();
  pool_.release_all();
}

void PianoSynth::all_sound_off() noexcept {
  clear_keys();
  pool_.choke_all();
}

void PianoSynth::apply_control(const InstrumentControl& control) noexcept {
  const PianoSettings* carried = control.settings_for<PianoSettings>(InstrumentKind::Piano);
  if (carried == nullptr) return;
  PianoSettings next = piano::sanitize_settings(*carried);
  // The pool was sized in create, so a new voice count is not taken over.
  next.voices = settings_.voices;
  gain_.target = next.gain;
  for (PianoVoice& voice : pool_.voices()) voice.apply_settings(next);
  settings_ = next;
}

void PianoSynth::render(std::span<float> left, std::span<float> right) noexcept {
  pooled::render_block(pool_, gain_, scratch_, left, right);
}

bool PianoSynth::is_key_sounding(std::uint8_t key) const noexcept { return pool_.is_key_sounding(key_index(key)); }

void PianoSynth::reset() noexcept {
  clear_keys();
  pool_.reset();
  for (PianoVoice& voice : pool_.voices()) voice.reset_fully();
  // Sets current as well, where apply_control moves just the target.
  gain_.current = gain_.target = settings_.gain;
}

}  // namespace synth
