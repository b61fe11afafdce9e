#pragma once
// The engine's MIDI input host: one MPE receiver per configured input,
// sized, admitted and built while the engine is built under budgets, and the
// engine side that the receivers send their track commands through.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/mpe/config.hpp"

namespace synth {

namespace mpe_input {
// The storage of the receivers of a configuration (checked for distinct
// inputs and tracks first): per entry the receiver and its channel/key
// history, then the receiver slots and the status entries up to the largest
// input.
std::expected<dsp::StorageSize, MpeInputError> storage_size(std::span<const MpeInputConfig> configs);
}  // namespace mpe_input

// The receivers' track commands as the engine's own: note starts take the
// engine's voice limit and graph-work budget like any other.
class EngineMpeDispatch final : public MpeEngine {
 public:
  explicit EngineMpeDispatch(SynthEngine& engine) noexcept : engine_(engine) {}

  bool dispatch_track_command(std::uint8_t track, const MpeTrackCommand& command) noexcept override;
  bool apply_global_expression(std::uint8_t track, const ChannelExpression& expression) noexcept override;
  bool is_identified_note_active(std::uint8_t track, std::uint64_t note_id) const noexcept override;

 private:
  SynthEngine& engine_;
};

struct MidiInputHost {
  // Checks the configuration against the engine's published capabilities,
  // admits the host's storage to the engine's pool and installs one receiver
  // per entry with its status entry, replacing the previous host. On error
  // the engine is dropped. The telemetry must not be shared yet.
  static std::expected<SynthEngine, MpeInputError> install(SynthEngine engine, std::vector<MpeInputConfig> configs);

  // One packed channel message to the receiver of `input`, then its status
  // refreshed. False when the input has no receiver or the message was not
  // handled.
  static bool apply_message(SynthEngine& engine, std::uint8_t input, std::uint32_t message) noexcept;
  // Resets the receiver of `input`, then refreshes its status; false when
  // the input has no receiver.
  static bool apply_reset(SynthEngine& engine, std::uint8_t input) noexcept;
};

}  // namespace synth
