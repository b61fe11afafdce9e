#pragma once
// One piano voice: either a sampled voice playing the bank or a modal voice,
// chosen once when the instrument is built, plus the key it plays and the
// 3 ms choke every pooled voice has.
#include <cstdint>
#include <span>
#include <variant>

#include "synth/instruments/models/pooled.hpp"
#include "synth/instruments/models/settings.hpp"
#include "synth/instruments/piano/layers.hpp"
#include "synth/instruments/piano/modal.hpp"
#include "synth/instruments/piano/sampled.hpp"

namespace synth {

class PianoVoice {
 public:
  // The tag of a modal voice; a sampled voice's tag is its envelope stage.
  static constexpr std::uint8_t kModalTag = 5;

  // A sampled voice with a bank, a modal voice without one. `settings` must
  // be sanitised.
  static PianoVoice create(float rate, const SharedPianoBank& bank, const PianoSettings& settings) noexcept;

  // Resets a fading voice first, then starts the layer.
  void start(std::uint8_t key, float detune_cents, float velocity) noexcept;
  // Sampled: Release; modal: the damper.
  void release() noexcept;
  // Starts the choke again from full level, also when one is running.
  void choke() noexcept {
    fade_.active = true;
    fade_.level = 1.0f;
  }
  void render(std::span<float> left, std::span<float> right) noexcept;
  void apply_settings(const PianoSettings& settings) noexcept;
  // Silent and unfaded; the modal phasors and noise seed stay.
  void reset() noexcept;
  // As reset, then the layer's full reset (modal phasors, key and seed too).
  void reset_fully() noexcept;

  std::uint8_t tag() const noexcept;
  bool sounding() const noexcept;
  // Sounding, not released and not fading.
  bool held() const noexcept;
  std::uint8_t key() const noexcept { return key_; }
  const pooled::VoiceFade& fade() const noexcept { return fade_; }
  const SampledPianoVoice* sampled() const noexcept { return std::get_if<SampledPianoVoice>(&layer_); }
  const ModalPianoState* modal() const noexcept { return std::get_if<ModalPianoState>(&layer_); }

 private:
  explicit PianoVoice(std::variant<SampledPianoVoice, ModalPianoState> layer) noexcept : layer_(std::move(layer)) {}
  void reset_layer() noexcept;

  std::variant<SampledPianoVoice, ModalPianoState> layer_;
  std::uint8_t key_ = 60;
  pooled::VoiceFade fade_{};
};

}  // namespace synth
