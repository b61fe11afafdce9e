/*
 * Supplies the default answers for an instrument that implements none of the optional abilities.
 * Queries report absence, requests are declined, and notifications do nothing, so a derived
 * instrument overrides only what it supports. Related defaults agree with one another, so an
 * override of a query such as identified-note support belongs together with the matching handler.
 */
#include "synth/instruments/contract/instrument.hpp"

namespace synth {

namespace {
constexpr MappingContinuationError kRequiresModular{MappingContinuationError::Refusal::UnsupportedInstrument};
}  // namespace

const MappingOwner* InstrumentContract::mapping_owner() const noexcept { return nullptr; }

bool InstrumentContract::admit_staged_storage() noexcept { return false; }

// This false is the value of a successful result, not an error. A caller that tests only whether
// the expected holds a value would take it for an admission.
std::expected<bool, AdmissionError> InstrumentContract::try_admit_staged_storage() noexcept { return false; }

StagedBlockRender* InstrumentContract::staged_block_render() noexcept { return nullptr; }

// Fails with a default-constructed ProbeError and leaves the record unwritten, so the caller must
// not read it afterwards.
std::expected<void, ProbeError> InstrumentContract::probe(const ProbeRequest&, CompactProbeRecord&) const noexcept {
  return std::unexpected(ProbeError{});
}

std::expected<void, ProbeError> InstrumentContract::probe_full(const ProbeRequest&, ProbeRecord&) const noexcept {
  return std::unexpected(ProbeError{});
}

// An empty result means that no work model exists, which differs from a model whose counts are
// zero.
std::optional<GraphWork> InstrumentContract::graph_work_model() const noexcept { return std::nullopt; }

// Refuses with the same error as apply_mapping, so a caller that checks first and one that applies
// directly learn the same reason.
std::expected<void, MappingContinuationError> InstrumentContract::preflight_mapping(
    const MappingContinuation&) noexcept {
  return std::unexpected(kRequiresModular);
}

std::expected<void, MappingContinuationError> InstrumentContract::apply_mapping(const MappingContinuation&) noexcept {
  return std::unexpected(kRequiresModular);
}

bool InstrumentContract::supports_mpe() const noexcept { return false; }

bool InstrumentContract::apply_global_expression(const NoteExpression&) noexcept { return false; }

bool InstrumentContract::supports_identified_notes() const noexcept { return false; }

bool InstrumentContract::handle_identified_event(const IdentifiedNoteEvent&) noexcept { return false; }

bool InstrumentContract::is_identified_note_active(std::uint64_t) const noexcept { return false; }

float InstrumentContract::latency_samples() const noexcept { return 0.0f; }

void InstrumentContract::set_hold(bool) noexcept {}

bool InstrumentContract::handles_hold() const noexcept { return false; }

bool InstrumentContract::reuses_voice_for_note_on() const noexcept { return false; }

void InstrumentContract::set_transport(const VoiceTransport&) noexcept {}

// The one yes-or-no default here that answers true; an instrument that behaves otherwise has to
// override it.
bool InstrumentContract::reuses_sounding_key() const noexcept { return true; }

}  // namespace synth
