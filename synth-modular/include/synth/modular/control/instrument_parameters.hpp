#pragma once
// The twenty instrument-level parameters of the modular instrument (voice
// envelope, gain and velocity amount, play mode and monophonic settings, the
// glide laws, master tuning and the reference frequency): their descriptors,
// the record in which their values travel, the rules that apply one
// parameter or a whole control update to a record, and the validation every
// record passes. Records are values: every operation is a pure function of
// its arguments; a setter changes the record only when the changed copy
// validates, and otherwise leaves it as it was.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "synth/comb/tuning.hpp"
#include "synth/instruments/contract/records.hpp"
#include "synth/modular/kinds/node_kind.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/patch/voice_mode.hpp"

namespace synth {

struct HostParameterChoice {
  std::string_view label;
  double value = 0.0;
};

struct HostParameterDescriptor {
  std::string_view label;
  // Empty for a choice.
  std::string_view unit;
  // Empty for a continuous parameter.
  std::span<const HostParameterChoice> choices;
  double minimum = 0.0;
  double maximum = 1.0;
  double default_value = 0.0;
  std::uint8_t id = 0;
  ParameterScale scale = ParameterScale::Linear;
  // Stored in binary64 (only the reference frequency).
  bool wide = false;

  // Finite, within the range, whole on an integer scale, and unless wide
  // still finite and within the range once rounded to binary32.
  bool accepts(double value) const noexcept;
};

inline constexpr std::size_t kHostParameterCount = 20;

// Indexed by parameter number.
std::span<const HostParameterDescriptor, kHostParameterCount> host_parameter_descriptors() noexcept;

namespace voice_settings {
// Each envelope time and the sustain through its voice-envelope row at the
// rate (non-finite takes the row's default, then the range); the velocity
// amount non-finite -> 1, then 0..1; the gain non-finite -> 0.5, then 0..4.
VoiceSettings sanitize_at_rate(const VoiceSettings& settings, float sample_rate) noexcept;
}  // namespace voice_settings

namespace tuning_controls {
inline constexpr std::string_view kInvalidMessage =
    "master controls require finite transpose +/-96, fine +/-1200 cents and valid reference Hz";

// The controls to store for an update: finite values clamped to their
// ranges, a non-finite transpose or fine tune keeps the current one, a
// non-finite reference keeps the current reference (present or absent).
TuningControls sanitized(const TuningControls& update, const TuningControls& current) noexcept;
std::expected<void, std::string_view> validate(const TuningControls& controls) noexcept;
}  // namespace tuning_controls

struct ModularControl;

struct InstrumentParameters {
  TuningControls tuning{};
  // Settings not in force, kept so that switching a law or the override
  // back restores them.
  std::optional<ControlMemory> memory;
  PlayMode play{};
  VoiceSettings voice{};
  // The reference of the compiled patch; carried for validation only.
  double patch_reference_hz = 440.0;

  // The effective value of parameter n (NaN for a number past 19).
  double value(std::size_t n) const noexcept;
  bool set(std::size_t n, double x) noexcept;
  bool set_play_configuration(const PlayMode& configuration) noexcept;
  bool apply_tuning(const TuningControls& controls) noexcept;
  bool apply_update(const ModularControl& update, float sample_rate) noexcept;
  bool validate() const noexcept;
  // The memory as the instrument stores it: absent, or exactly its slots.
  std::optional<ControlMemory> control_memory() const noexcept { return memory; }

 private:
  MonoConfig mono_in_force() const noexcept;
  void store_mono_in_force(const MonoConfig& config) noexcept;
  void remember_glide(const GlideLaw& law) noexcept;
  ControlMemory& memory_slots() noexcept;
};

struct ParameterValueControl32 {
  ParameterKey key{};
  float value = 0.0f;
};
struct ParameterValueControl64 {
  ParameterKey key{};
  double value = 0.0;
};
struct MacroValueControl32 {
  std::uint32_t macro = 0;
  float value = 0.0f;
};
struct MacroValueControl64 {
  std::uint32_t macro = 0;
  double value = 0.0;
};
struct HostParameterControl {
  std::uint8_t parameter = 0;
  double value = 0.0;
};

// The control update of the modular instrument. The alternatives are in
// code order, codes running from 1 (the global expression is 7).
struct ModularControl {
  std::variant<InstrumentParameters, ParameterValueControl32, ParameterValueControl64, MacroValueControl32,
               MacroValueControl64, VoiceSettings, NoteExpression, TuningControls, PlayMode, HostParameterControl>
      payload;

  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(payload.index() + 1); }
};

// The history layout of a comb-resonator node at the internal rate; none
// for any other kind. The patch was validated before, so a layout that
// cannot be built is a broken invariant.
std::optional<CombLayout> comb_layout_for(const NodeKind& kind, double internal_sample_rate);

}  // namespace synth
