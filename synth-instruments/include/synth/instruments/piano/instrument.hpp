#pragma once
// The piano instrument: a pooled model whose voices all play the sample bank
// when it has one and are modal strings otherwise. It keeps its own held-key
// table and sustain pedal, so it is used without the hold wrapper.
#include <array>
#include <cstdint>
#include <span>

#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/models/pooled_model.hpp"
#include "synth/instruments/models/settings.hpp"
#include "synth/instruments/piano/layers.hpp"
#include "synth/instruments/piano/synth.hpp"
#include "synth/instruments/voice/pool.hpp"

namespace synth {

class PianoSynth final : public PooledModel<PianoVoice, PianoSettings> {
 public:
  // Without a bank every voice is modal. All keys up, pedal up.
  static PianoSynth create(float rate, std::uint64_t voice_count, SharedPianoBank bank, const PianoSettings& settings);

  // A velocity byte of 0 releases the key instead.
  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept override;
  // The key's voices are released now, or when the pedal goes up.
  void note_off(std::uint8_t key) noexcept override;
  // The sustain pedal; lifting it releases every key no longer held.
  void set_hold(bool on) noexcept override;
  void all_notes_off() noexcept override;
  void all_sound_off() noexcept override;
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  bool is_key_sounding(std::uint8_t key) const noexcept override;
  // A re-struck key takes a new voice with a bank and restrikes its string
  // without one.
  bool reuses_sounding_key() const noexcept override { return bank_ == nullptr; }
  void reset() noexcept override;

  const SharedPianoBank& bank() const noexcept { return bank_; }
  bool key_held(std::uint8_t key) const noexcept { return held_[key < 127 ? key : 127]; }
  bool pedal() const noexcept { return pedal_; }

 private:
  PianoSynth(float rate, SharedPianoBank bank, const PianoSettings& settings, VoicePool<PianoVoice> pool);
  void clear_keys() noexcept;

  SharedPianoBank bank_;
  std::array<bool, 128> held_{};
  bool pedal_ = false;
};

}  // namespace synth
