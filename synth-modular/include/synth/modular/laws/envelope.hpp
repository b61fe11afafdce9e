#pragma once
// The two envelope laws of the voice amplitude envelope and the envelope
// node: "legacy_f32", the voices' shared binary32 ADSR, and "accurate", a
// binary64 ADSR whose every move is a compensated sum.
#include <cstdint>
#include <variant>

#include "synth/modular/laws/law_names.hpp"
#include "synth/instruments/voice/adsr.hpp"

namespace synth {

struct AccurateEnvelope {
  enum class Stage : std::uint8_t { Idle = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

  double rate = 48000.0;
  AdsrSettings settings{};
  double level = 0.0;
  double compensation = 0.0;
  double attack_coefficient = 0.0;
  double decay_coefficient = 0.0;
  double sustain_coefficient = 0.0;
  double release_coefficient = 0.0;
  Stage stage = Stage::Idle;

  // Settings sanitised like the binary32 law's; coefficients from them.
  void configure(const AdsrSettings& next) noexcept;
  double step() noexcept;
};

class VoiceEnvelope {
 public:
  // The tag the binary32 law carries; the accurate law's tag is its stage.
  static constexpr std::uint8_t kLegacyTag = 5;

  explicit VoiceEnvelope(AdsrEnvelope legacy) noexcept : state_(legacy) {}
  explicit VoiceEnvelope(AccurateEnvelope accurate) noexcept : state_(accurate) {}

  AccuracyLaw law() const noexcept {
    return std::holds_alternative<AdsrEnvelope>(state_) ? AccuracyLaw::LegacyF32 : AccuracyLaw::Accurate;
  }
  std::uint8_t tag() const noexcept;

  // Attack from the current level.
  void start() noexcept;
  // Release unless idle.
  void release() noexcept;
  // Idle at level 0.
  void reset() noexcept;
  bool is_idle() const noexcept;
  double level() const noexcept;

  const AdsrEnvelope* legacy() const noexcept { return std::get_if<AdsrEnvelope>(&state_); }
  const AccurateEnvelope* accurate() const noexcept { return std::get_if<AccurateEnvelope>(&state_); }
  AdsrEnvelope* legacy() noexcept { return std::get_if<AdsrEnvelope>(&state_); }
  AccurateEnvelope* accurate() noexcept { return std::get_if<AccurateEnvelope>(&state_); }

 private:
  std::variant<AccurateEnvelope, AdsrEnvelope> state_;
};

namespace envelope_law {
// Idle at level 0. The rate becomes 48000 when not finite, else at least 8000.
VoiceEnvelope construct(float sample_rate, AdsrSettings settings, AccuracyLaw law) noexcept;
// New settings; level and stage stay.
void reconfigure(VoiceEnvelope& envelope, AdsrSettings settings) noexcept;
// The next level in 0..1.
double step(VoiceEnvelope& envelope) noexcept;
// A checkpoint twin's whole law state (rate, settings, level, coefficients,
// stage, and the accurate law's compensation); the laws must agree.
void copy_from_checkpoint(VoiceEnvelope& live, const VoiceEnvelope& twin) noexcept;
}  // namespace envelope_law

}  // namespace synth
