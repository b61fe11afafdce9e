#pragma once
// The engine command record's kinds and payloads. One 160-byte record carries
// every change of a running engine; its kind says how the payload bytes are
// read, and the builders and readers here are the only code that knows the
// byte layout. A command travels with its frame offset inside a block as a
// timed command, which is also what the command recorder stores.
#include <cstdint>

#include "pcm/recording/writer.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/source/source_program.hpp"

namespace synth {

namespace engine_command {

// Kinds 0..8 are instrument controls whose own tag is the kind.
inline constexpr std::uint32_t kMaxInstrumentControl = 8;
inline constexpr std::uint32_t kNoOp = 9;
inline constexpr std::uint32_t kMpeMessage = 10;
inline constexpr std::uint32_t kMpeReset = 11;
inline constexpr std::uint32_t kTrack = 12;
inline constexpr std::uint32_t kTrackGain = 14;
inline constexpr std::uint32_t kMasterGain = 15;
inline constexpr std::uint32_t kTrackMute = 16;
inline constexpr std::uint32_t kSequencer = 17;
inline constexpr std::uint32_t kTransport = 18;
inline constexpr std::uint32_t kEffectParameter = 19;
inline constexpr std::uint32_t kEffectReset = 20;
// Observation records of replacement reports; never applied.
inline constexpr std::uint32_t kReplacementMember = 21;
inline constexpr std::uint32_t kReplacementReport = 22;

// The modular instrument's control code of a global expression (kind 0).
inline constexpr std::uint8_t kGlobalExpressionCode = 7;

// Effect commands aim at the track's insert chain (target 1) or at the bus.
inline constexpr std::uint8_t kEffectTargetTrack = 1;

struct EffectParameter {
  std::uint32_t node = 0;
  std::uint8_t parameter = 0;
  double value = 0.0;
  std::uint8_t target = 0;
  std::uint8_t track = 0;
};

struct EffectReset {
  std::uint8_t target = 0;
  std::uint8_t track = 0;
};

// Builders.
// A kind-0 control that points at a modular control carries a copy of it.
EngineCommand instrument_control(std::uint8_t track, const InstrumentControl& control) noexcept;
// Kind 0 with a control code and no further payload.
EngineCommand modular_control(std::uint8_t track, std::uint8_t code) noexcept;
// Kind 0 carrying a copy of the modular control, under its code.
EngineCommand modular_control(std::uint8_t track, const ModularControl& control) noexcept;
EngineCommand global_expression(std::uint8_t track, const NoteExpression& expression) noexcept;
EngineCommand no_op() noexcept;
EngineCommand mpe_message(std::uint8_t receiver, std::uint32_t message) noexcept;
EngineCommand mpe_reset(std::uint8_t receiver) noexcept;
EngineCommand track(std::uint8_t track, const TrackCommand& command) noexcept;
EngineCommand track_gain(std::uint8_t track, float gain) noexcept;
EngineCommand master_gain(float gain) noexcept;
EngineCommand track_mute(std::uint8_t track, bool muted) noexcept;
EngineCommand sequencer(const SequencerCommand& command) noexcept;
EngineCommand transport(const TransportUpdate& change) noexcept;
EngineCommand effect_parameter(const EffectParameter& parameter) noexcept;
EngineCommand effect_reset(const EffectReset& reset) noexcept;
// A replacement report record (kind 21 or 22) with its three words.
EngineCommand replacement_record(std::uint32_t kind, const pcm::ReplacementWords& words) noexcept;

// Readers; each reads the payload of its own kind.
InstrumentControl instrument_control(const EngineCommand& command) noexcept;
std::uint8_t modular_control_code(const EngineCommand& command) noexcept;
// The modular control a kind-0 command carries, written into `control`;
// false (and `control` untouched) when it carries none.
bool read_modular_control(const EngineCommand& command, ModularControl& control) noexcept;
// The expression of a kind-0 global-expression control; none otherwise.
std::optional<NoteExpression> global_expression(const EngineCommand& command) noexcept;
std::uint8_t mpe_receiver(const EngineCommand& command) noexcept;
std::uint32_t mpe_message(const EngineCommand& command) noexcept;
TrackCommand track_command(const EngineCommand& command) noexcept;
float gain(const EngineCommand& command) noexcept;
bool muted(const EngineCommand& command) noexcept;
// None for a variant tag the engine does not know.
std::optional<SequencerCommand> sequencer_command(const EngineCommand& command) noexcept;
TransportUpdate transport_change(const EngineCommand& command) noexcept;
EffectParameter effect_parameter(const EngineCommand& command) noexcept;
EffectReset effect_reset(const EngineCommand& command) noexcept;
pcm::ReplacementWords replacement_words(const EngineCommand& command) noexcept;

}  // namespace engine_command

// A command with its frame offset from the start of the block it is applied
// in.
struct TimedEngineCommand {
  using Body = EngineCommand;

  EngineCommand body;
  std::uint64_t offset = 0;

  std::uint32_t kind() const noexcept { return body.kind; }
  pcm::ReplacementWords replacement() const noexcept { return engine_command::replacement_words(body); }
};

static_assert(pcm::RecordableCommand<TimedEngineCommand>);

}  // namespace synth
