#pragma once
// Observing one voice of a running modular instrument: up to eight points of
// the patch (node output ports and node parameters) read between render
// calls, as a full record or in the compact, trivially copyable form that
// crosses the diagnostics channel. Reading changes nothing and allocates
// nothing.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>

#include "synth/errors/texts.hpp"
#include "synth/modular/patch/identities.hpp"
#include "synth/modular/patch/values.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/instruments/voice/pool.hpp"

namespace synth {

inline constexpr std::size_t kProbeTargets = 8;

// One point to read: nothing, an output port of a node, or a parameter.
struct ProbeTarget {
  enum class Kind : std::uint8_t { None, Output, Parameter };
  Kind kind = Kind::None;
  NodeId node = 0;
  std::uint8_t port = 0;
  ParameterKey parameter{};

  static ProbeTarget none() noexcept { return {}; }
  static ProbeTarget output(NodeId node, std::uint8_t port) noexcept { return {Kind::Output, node, port, {}}; }
  static ProbeTarget of_parameter(const ParameterKey& key) noexcept { return {Kind::Parameter, 0, 0, key}; }
};

struct ProbeRequest {
  VoiceQuery selection{};
  std::array<ProbeTarget, kProbeTargets> targets{};
};

// The reading of one target position. An output carries the port's value
// (and whether it came from the binary64 signal path) in `current`; a
// parameter carries the authored and effective values the instrument
// stores, and the voice's current control value in `current`.
struct ProbeReading {
  ProbeTarget::Kind kind = ProbeTarget::Kind::None;
  ParameterValue authored{};
  ParameterValue effective{};
  ObservedValue current{};

  friend constexpr bool operator==(const ProbeReading&, const ProbeReading&) = default;
};

// The full answer: the selected voice, the readings in target order, the
// voice's note count and the patch's quality (0 x1, 1 x2, 2 x4).
struct ProbeRecord {
  VoiceProbe voice{};
  std::array<ProbeReading, kProbeTargets> readings{};
  std::uint64_t note_count = 0;
  std::uint8_t quality = 0;
};

// One target position in binary32; output readings have neither an
// authored nor an effective value.
struct CompactProbeReading {
  bool has_authored = false;
  float authored = 0.0f;
  bool has_effective = false;
  float effective = 0.0f;
  float current = 0.0f;

  friend constexpr bool operator==(const CompactProbeReading&, const CompactProbeReading&) = default;
};

struct CompactProbeRecord {
  VoiceProbe voice{};
  std::array<std::optional<CompactProbeReading>, kProbeTargets> readings{};
  std::uint64_t note_count = 0;
  std::uint8_t quality = 0;
};

static_assert(std::is_trivially_copyable_v<CompactProbeRecord>);

std::optional<CompactProbeReading> compact_probe_reading(const ProbeReading& reading) noexcept;
CompactProbeRecord compact_probe_answer(const ProbeRecord& record) noexcept;

// A target resolved against the compiled nodes: the node's row and the port
// or parameter slot.
struct ResolvedProbeTarget {
  ProbeTarget::Kind kind = ProbeTarget::Kind::None;
  std::uint32_t row = 0;
  std::uint32_t index = 0;
};

using ResolvedProbeTargets = std::array<ResolvedProbeTarget, kProbeTargets>;

// Error 1 when every target is none; else error 2 with the position of the
// first target naming no node (the compiled nodes are sorted by identity), a
// port at or past the node's outputs, or a parameter its node kind lacks.
std::expected<ResolvedProbeTargets, ProbeError> resolve_probe_targets(const CompiledPatch& program,
                                                                      const ProbeRequest& request) noexcept;

// The readings of the selected voice: error 5 when its note count has run
// out, 4 when it has not rendered since its note started.
std::expected<void, ProbeError> read_probe(const ResolvedProbeTargets& targets, const ModularVoice& voice,
                                           const VoiceProbe& selected, std::span<const ParameterValueColumn> authored,
                                           std::span<const ParameterValueColumn> effective, std::uint8_t quality,
                                           ProbeRecord& record) noexcept;

// The whole probe over a voice bank: resolve, select (error 3 when no voice
// matches), read.
template <class Bank>
std::expected<void, ProbeError> observe_into(const CompiledPatch& program, const Bank& bank,
                                             std::span<const ParameterValueColumn> authored,
                                             std::span<const ParameterValueColumn> effective,
                                             const ProbeRequest& request, ProbeRecord& record) noexcept {
  const std::expected<ResolvedProbeTargets, ProbeError> targets = resolve_probe_targets(program, request);
  if (!targets) return std::unexpected(targets.error());
  const std::optional<VoiceProbe> selected = bank.probe_note(request.selection);
  if (!selected) return std::unexpected(ProbeError{ProbeError::Kind::VoiceNotAudible});
  const auto voices = bank.voices();
  const std::size_t index = voices.size() == 1 ? 0 : selected->index;
  return read_probe(*targets, voices[index], *selected, authored, effective, program.quality, record);
}

template <class Bank>
std::expected<void, ProbeError> observe(const CompiledPatch& program, const Bank& bank,
                                        std::span<const ParameterValueColumn> authored,
                                        std::span<const ParameterValueColumn> effective, const ProbeRequest& request,
                                        CompactProbeRecord& compact) noexcept {
  ProbeRecord record;
  const std::expected<void, ProbeError> answer = observe_into(program, bank, authored, effective, request, record);
  if (answer) compact = compact_probe_answer(record);
  return answer;
}

}  // namespace synth
