/*
 * Turns requested probe addresses into table positions, reads them from a voice, and narrows the
 * answers to floats. resolve_probe_targets looks node identities up in the compiled patch once,
 * and read_probe then uses the resulting rows and indices directly. The voice and the parameter
 * columns must therefore match the patch that the targets were resolved against. Position i means
 * the same target in the request, the resolved targets, the record and its compact form.
 */
#include "synth/modular/host/probe.hpp"

#include "base/invariant.hpp"
#include "synth/modular/program/parameter_catalog.hpp"

namespace synth {

namespace {

// The row of the compiled node with `identity`, by binary search over the
// nodes sorted by identity.
std::optional<std::uint32_t> row_of(const CompiledPatch& program, NodeId identity) noexcept {
  // The search range is half open, [low, high). With identities 2, 5, 9 and a search for 9, mid is
  // 1, low becomes 2, and row 2 is returned. On unsorted nodes a present identity could be missed.
  std::size_t low = 0;
  std::size_t high = program.nodes.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    const NodeId at = program.nodes[mid].identity;
    if (at == identity) return static_cast<std::uint32_t>(mid);
    if (at < identity) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return std::nullopt;
}

// An unselected target resolves successfully to a default entry; nullopt is kept for an unknown
// node, a port beyond the node's outputs, or a parameter its kind does not have.
std::optional<ResolvedProbeTarget> resolve(const CompiledPatch& program, const ProbeTarget& target) noexcept {
  switch (target.kind) {
    case ProbeTarget::Kind::None: return ResolvedProbeTarget{};
    case ProbeTarget::Kind::Output: {
      const std::optional<std::uint32_t> row = row_of(program, target.node);
      if (!row || target.port >= program.nodes[*row].output_count) return std::nullopt;
      return ResolvedProbeTarget{ProbeTarget::Kind::Output, *row, target.port};
    }
    case ProbeTarget::Kind::Parameter: {
      const std::optional<std::uint32_t> row = row_of(program, target.parameter.node);
      if (!row) return std::nullopt;
      const std::optional<std::size_t> slot = parameter_slot(program.nodes[*row].kind, target.parameter.parameter);
      if (!slot) return std::nullopt;
      return ResolvedProbeTarget{ProbeTarget::Kind::Parameter, *row, static_cast<std::uint32_t>(*slot)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CompactProbeReading> compact_probe_reading(const ProbeReading& reading) noexcept {
  // The stored binary32 is preferred because it needs no conversion; otherwise the value is
  // narrowed to float.
  const float current =
      reading.current.binary32 ? *reading.current.binary32 : static_cast<float>(reading.current.value);
  switch (reading.kind) {
    case ProbeTarget::Kind::None: return std::nullopt;
    // An output has no authored or effective value, so both flags are false and the zeros beside
    // them carry no reading.
    case ProbeTarget::Kind::Output: return CompactProbeReading{false, 0.0f, false, 0.0f, current};
    case ProbeTarget::Kind::Parameter:
      return CompactProbeReading{true, reading.authored.as_f32(), true, reading.effective.as_f32(), current};
  }
  return std::nullopt;
}

CompactProbeRecord compact_probe_answer(const ProbeRecord& record) noexcept {
  CompactProbeRecord compact;
  compact.voice = record.voice;
  for (std::size_t i = 0; i < kProbeTargets; ++i) compact.readings[i] = compact_probe_reading(record.readings[i]);
  compact.note_count = record.note_count;
  compact.quality = record.quality;
  return compact;
}

std::expected<ResolvedProbeTargets, ProbeError> resolve_probe_targets(const CompiledPatch& program,
                                                                      const ProbeRequest& request) noexcept {
  bool any = false;
  for (const ProbeTarget& target : request.targets) any = any || target.kind != ProbeTarget::Kind::None;
  // Rejected here because a request of only None targets would otherwise resolve without error.
  if (!any) return std::unexpected(ProbeError{ProbeError::Kind::EmptySelection});
  ResolvedProbeTargets resolved{};
  for (std::size_t i = 0; i < kProbeTargets; ++i) {
    const std::optional<ResolvedProbeTarget> one = resolve(program, request.targets[i]);
    // One unresolvable target fails the whole request, and the error carries the position of the
    // first such target.
    if (!one) return std::unexpected(ProbeError::unavailable_address(static_cast<std::uint8_t>(i)));
    resolved[i] = *one;
  }
  return resolved;
}

std::expected<void, ProbeError> read_probe(const ResolvedProbeTargets& targets, const ModularVoice& voice,
                                           const VoiceProbe& selected, std::span<const ParameterValueColumn> authored,
                                           std::span<const ParameterValueColumn> effective, std::uint8_t quality,
                                           ProbeRecord& record) noexcept {
  // Both checks come before the first write, so a returned error leaves the caller's record as it
  // was.
  if (!voice.start_count_exact()) return std::unexpected(ProbeError{ProbeError::Kind::ActivationIdentitiesExhausted});
  if (!voice.rendered()) return std::unexpected(ProbeError{ProbeError::Kind::NoteNotRendered});
  record.voice = selected;
  for (std::size_t i = 0; i < kProbeTargets; ++i) {
    const ResolvedProbeTarget& target = targets[i];
    // A fresh reading for each position, stored even for None, keeps values from an earlier use of
    // the record from surviving.
    ProbeReading reading;
    reading.kind = target.kind;
    switch (target.kind) {
      case ProbeTarget::Kind::None: break;
      case ProbeTarget::Kind::Output: reading.current = voice.probe_signal(target.row, target.index); break;
      case ProbeTarget::Kind::Parameter:
        // The row indexes both column spans, so it has to lie within the shorter one; a mismatch
        // aborts instead of returning a ProbeError.
        if (target.row >= authored.size() || target.row >= effective.size()) {
          base::invariant_failure_abort("assertion failed: probed parameter row within the instrument's columns");
        }
        reading.current = voice.probe_control(target.row, target.index);
        reading.authored = authored[target.row].value_at(target.index);
        reading.effective = effective[target.row].value_at(target.index);
        break;
    }
    record.readings[i] = reading;
  }
  record.note_count = voice.start_count();
  record.quality = quality;
  return {};
}

}  // namespace synth
