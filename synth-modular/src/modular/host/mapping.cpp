/*
 * Replaces the program of a running instrument with a prepared mapping, in two phases. The first
 * checks source, cold twin, control updates, merged settings and storage credits without changing
 * the instrument, and can refuse. The second repeats those checks, then installs into the live
 * state and the twin, moves the credits, applies the controls and settings, and refreshes the
 * parameters. Once the second phase starts writing, a failure means the checks were wrong, so it
 * aborts instead of returning an error.
 */
#include "synth/modular/host/mapping.hpp"

#include <bit>
#include <cmath>
#include <span>
#include <variant>

#include "base/invariant.hpp"
#include "base/overloaded.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/mapping_parameters.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/modular/host/staging/twin.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/numeric/same_bits.hpp"

namespace synth {

namespace {

using ContinuationRefusal = MappingContinuationError::Refusal;
using dsp::StorageLayoutError;
using dsp::StorageSize;

std::unexpected<MappingContinuationError> refuse(ContinuationRefusal refusal) noexcept {
  return std::unexpected(MappingContinuationError{refusal});
}
std::unexpected<MappingContinuationError> refuse(StorageLayoutError error) noexcept {
  return std::unexpected(MappingContinuationError{AdmissionError{AdmissionError::Layout{error}}});
}

// Both budgets must be covered; spare bytes do not make up for missing allocations.
bool holds_at_least(const dsp::ResourceReservation& reservation, StorageSize amount) noexcept {
  return reservation.size().bytes >= amount.bytes && reservation.size().allocations >= amount.allocations;
}

using synth::same_bits;

// The host view of the live instrument or of its cold twin, on its own
// prepared resources.
MappingHost live_host(ModularInstrumentState& state) noexcept {
  // The host borrows the voices and the resource owner from the state, so it must not outlive the
  // state or be kept across changes to its voice storage.
  const std::span<ModularVoice> voices = state.voices.voices();
  return MappingHost{state.patch,
                     state.sample_rate,
                     voices.size(),
                     state.patch ? state.patch->node_count() : 0,
                     state.resources.comb_layouts.size(),
                     state.resources.owner ? &*state.resources.owner : nullptr,
                     voices};
}

// Both parameter matrices have a column per node of the new patch, each as
// long as the node's parameter list there.
bool matrices_fit(const ModularInstrumentState& state, const CompiledPatch& next) noexcept {
  // Exact lengths matter because later parameter writes index the existing columns by the new
  // patch's nodes and slots. A patch with one node more, or one parameter fewer on a node, is
  // refused.
  const std::size_t n = next.node_count();
  if (state.authored.columns.size() != n || state.effective.columns.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t count = next.nodes[i].parameters.size();
    if (state.authored.columns[i].size() != count || state.effective.columns[i].size() != count) return false;
  }
  return true;
}

// Both limits are included. The finite test also stops infinities when a limit is itself infinite.
bool in_bounds(double value, double minimum, double maximum) noexcept {
  return std::isfinite(value) && value >= minimum && value <= maximum;
}

const CompiledMacro* find_macro(const CompiledPatch& patch, std::uint32_t id) noexcept {
  for (const CompiledMacro& macro : patch.macros) {
    if (macro.id == id) return &macro;
  }
  return nullptr;
}

// Stricter than set_parameter, which clamps. For a range of 0 to 10, the value 12 is refused here
// but would be stored there as 10.
bool parameter_update_valid(const CompiledPatch& patch, const ParameterKey& key, double value) noexcept {
  const std::optional<ParameterLocation> at = ParameterMap(patch).lookup(key);
  if (!at) return false;
  const std::span<const ParameterDescriptor> rows = parameter_descriptors(patch.nodes[at->node].kind);
  if (at->slot >= rows.size()) return false;
  return in_bounds(value, rows[at->slot].minimum, rows[at->slot].maximum);
}

// A parameter or macro value of the new patch, finite within its range, in
// a precision the patch takes; nothing else belongs in an install.
bool control_valid(const CompiledPatch& patch, const ModularControl& control) noexcept {
  // The precision rules repeat those of set_parameter and set_macro: 32-bit controls suit either
  // kind of patch, 64-bit ones need a binary64 patch. They must stay in step, because a control
  // that passes here and is then refused by the setter aborts the install.
  const bool wide_targets = patch.precision.targets == ValuePrecision::Binary64;
  const bool wide_mappings = patch.precision.mappings == ValuePrecision::Binary64;
  return std::visit(base::Overloaded{
                        [&](const ParameterValueControl32& c) { return parameter_update_valid(patch, c.key, c.value); },
                        [&](const ParameterValueControl64& c) {
                          return wide_targets && parameter_update_valid(patch, c.key, c.value);
                        },
                        [&](const MacroValueControl32& c) {
                          return find_macro(patch, c.macro) != nullptr && in_bounds(c.value, 0.0, 1.0);
                        },
                        [&](const MacroValueControl64& c) {
                          return wide_mappings && find_macro(patch, c.macro) != nullptr && in_bounds(c.value, 0.0, 1.0);
                        },
                        [](const auto&) { return false; },
                    },
                    control.payload);
}

// The install's credits against the instrument's live and staged
// reservations.
std::expected<void, MappingContinuationError> check_credits(const ModularInstrumentState& state,
                                                            const MappingContinuation& c) noexcept {
  const std::optional<dsp::ResourceReservation>& live = state.live_reservation;
  const std::optional<dsp::ResourceReservation>& staged = state.staged_reservation;
  // An instrument without a reservation accepts an install only if that carries no claims and no
  // pool. One with a reservation needs all of them, from the same pool.
  if (!live) {
    if (c.mapping_claim || c.retired_claim || c.staged_claim || c.pool || staged) {
      return refuse(ContinuationRefusal::IncompatibleOwner);
    }
    return {};
  }
  if (!c.mapping_claim || !c.retired_claim || !c.staged_claim || !c.pool) return refuse(ContinuationRefusal::IncompatibleOwner);
  const dsp::ResourcePool& pool = *c.pool;
  if (!pool.holds(*live) || !pool.holds(*c.mapping_claim) || !pool.holds(*c.retired_claim) ||
      !pool.holds(*c.staged_claim)) {
    return refuse(ContinuationRefusal::IncompatibleOwner);
  }
  // These two claims are the destinations for outgoing credit, so they must arrive empty.
  if (!c.retired_claim->size().is_zero() || !c.staged_claim->size().is_zero()) {
    return refuse(ContinuationRefusal::IncompatibleOwner);
  }
  const std::uint64_t parties = c.covers_twin ? 2 : 1;
  // The incoming claim must match exactly, so that nothing is left in it afterwards. With a new
  // credit of 1000 bytes and a twin, it has to hold 2000.
  const auto claimed = c.new_credit.checked_scale(parties);
  if (!claimed) return refuse(claimed.error());
  if (!(*claimed == c.mapping_claim->size())) return refuse(ContinuationRefusal::IncompatibleOwner);
  if (staged) {
    if (!pool.holds(*staged) || !c.covers_twin) return refuse(ContinuationRefusal::IncompatibleOwner);
    // With separate reservations, the live and staged sides each give up one share and each
    // receive one share, so they are checked one by one.
    if (!holds_at_least(*live, c.staged_credit) || !holds_at_least(*staged, c.staged_credit) ||
        !holds_at_least(*c.mapping_claim, c.new_credit)) {
      return refuse(StorageLayoutError::InvalidShape);
    }
    // The sum uses the present size, before the outgoing share is taken off. It can therefore
    // refuse a total that would fit after the exchange, but it never lets one overflow.
    if (!live->size().checked_add(c.new_credit) || !staged->size().checked_add(c.new_credit)) {
      return refuse(StorageLayoutError::CapacityOverflow);
    }
    return {};
  }
  // Without a separate staged reservation, the live one pays for both parties. A staged credit of
  // 300 bytes with a twin needs 600 from it.
  const auto retired = c.staged_credit.checked_scale(parties);
  if (!retired) return refuse(retired.error());
  if (!holds_at_least(*live, *retired)) return refuse(StorageLayoutError::InvalidShape);
  if (!live->size().checked_add(c.mapping_claim->size())) return refuse(StorageLayoutError::CapacityOverflow);
  return {};
}

void move_credit(dsp::ResourceReservation& from, dsp::ResourceReservation& to, StorageSize amount,
                 const char* message) noexcept {
  // check_credits has already established pool and amounts, so a refused transfer is a broken
  // invariant and not an error to report.
  if (!dsp::ResourcePool::transfer(from, to, amount)) base::invariant_failure_abort(message);
}

void apply_credits(ModularInstrumentState& state, const MappingContinuation& c) noexcept {
  if (!state.live_reservation) return;
  if (!c.mapping_claim) base::invariant_failure_abort("preflighted mapping claim");
  if (!c.retired_claim) base::invariant_failure_abort("preflighted retired claim");
  dsp::ResourceReservation& live = *state.live_reservation;
  dsp::ResourceReservation& claim = *c.mapping_claim;
  if (state.staged_reservation) {
    if (!c.staged_claim) base::invariant_failure_abort("preflighted staged claim");
    dsp::ResourceReservation& staged = *state.staged_reservation;
    // Outgoing credit leaves before new credit enters, which keeps the reservations from growing
    // past their final size on the way. The claims belong to the continuation, so the retired
    // storage's credit stays with it.
    move_credit(live, *c.retired_claim, c.staged_credit, "preflighted live credit");
    move_credit(staged, *c.staged_claim, c.staged_credit, "preflighted staged credit");
    move_credit(claim, live, c.new_credit, "preflighted new live credit");
    move_credit(claim, staged, c.new_credit, "preflighted new staged credit");
    return;
  }
  const auto retired = c.staged_credit.checked_scale(c.covers_twin ? 2 : 1);
  if (!retired) base::invariant_failure_abort("preflighted aggregate credit");
  move_credit(live, *c.retired_claim, *retired, "preflighted aggregate credit");
  // Moves the entire claim, which the checks have matched to the new credit for one or two
  // parties.
  move_credit(claim, live, claim.size(), "preflighted incoming credit");
}

void apply_control_update(ModularInstrument& instrument, const ModularControl& control) noexcept {
  const bool stored = std::visit(
      base::Overloaded{
          [&](const ParameterValueControl32& c) {
            return instrument.set_parameter(c.key, ParameterValue::binary32(c.value));
          },
          [&](const ParameterValueControl64& c) {
            return instrument.set_parameter(c.key, ParameterValue::binary64(c.value));
          },
          [&](const MacroValueControl32& c) { return instrument.set_macro(c.macro, MappingValue::binary32(c.value)); },
          [&](const MacroValueControl64& c) { return instrument.set_macro(c.macro, MappingValue::binary64(c.value)); },
          [](const auto&) { return false; },
      },
      control.payload);
  if (!stored) base::invariant_failure_abort("preflighted mapping control");
}

// The checks of an install, in order; `merged` receives the merged
// instrument parameters when the install carries states.
std::expected<void, MappingContinuationError> check_install(ModularInstrument& instrument, const MappingContinuation& c,
                                                            std::optional<InstrumentParameters>& merged) noexcept {
  // The order sets which refusal is reported when several apply. The instrument is only read;
  // `merged` is the one output, and it stays empty when the install carries no states.
  ModularInstrumentState& state = instrument.state();
  const PreparedMapping& m = c.mapping;
  const bool staged = state.staged != nullptr;

  // 1. The install belongs to the instrument as it runs now.
  if (c.applied || c.covers_twin != staged) return refuse(ContinuationRefusal::ForeignSource);
  std::uint64_t records = 0;
  // The records are one block per party, laid end to end: 8 voices with a twin need 16 records.
  // The multiplication is checked so that a huge voice count cannot wrap round to a matching
  // number.
  if (__builtin_mul_overflow(m.voices_per_slot, std::uint64_t{c.covers_twin ? 2u : 1u}, &records) ||
      m.records.size() != records) {
    return refuse(ContinuationRefusal::ForeignSource);
  }
  if (m.new_program == nullptr || !matrices_fit(state, *m.new_program) ||
      !mapping_install::preflight(live_host(state), m, 0)) {
    return refuse(ContinuationRefusal::ForeignSource);
  }
  // 2. The cold twin, between frames, on the instrument's own resources.
  if (staged) {
    const StagedBlockState& block = state.staged->block;
    // A staged block that is attempted or pending puts the twin in the middle of a frame, where
    // its program must not be swapped.
    if (block.attempted || block.pending) return refuse(ContinuationRefusal::IncompatibleOwner);
    ModularInstrumentState* twin = cold_twin::of(state);
    if (twin == nullptr || !cold_twin::uses_owner_resources(state, *twin)) return refuse(ContinuationRefusal::IncompatibleOwner);
    if (!matrices_fit(*twin, *m.new_program) || !mapping_install::preflight(live_host(*twin), m, 1)) {
      return refuse(ContinuationRefusal::IncompatibleOwner);
    }
  }
  // 3. Control updates.
  for (const ModularControl& control : c.controls) {
    if (!control_valid(*m.new_program, control)) return refuse(ContinuationRefusal::InvalidControlUpdates);
  }
  // 4. The merged instrument parameters.
  if (c.states) {
    const InstrumentParameters current = instrument.parameters();
    // Merged against the settings as they are now, so the checks below judge the record that will
    // really be applied.
    merged = merge_parameters(c.states->base, current, c.states->target);
    // These conditions mirror the refusals in apply_parameters, since a refusal there would abort
    // after the program has been swapped.
    if (!merged->validate() || !same_bits(merged->patch_reference_hz, current.patch_reference_hz) ||
        merged->play.is_monophonic() != current.play.is_monophonic()) {
      return refuse(ContinuationRefusal::InvalidControlUpdates);
    }
  }
  // 5. Credits.
  return check_credits(state, c);
}

}  // namespace

std::expected<void, MappingContinuationError> install_mapping(ModularInstrument& instrument,
                                                              const MappingContinuation& c) noexcept {
  // The merged record is needed only to run the checks and is dropped on return.
  std::optional<InstrumentParameters> merged;
  return check_install(instrument, c, merged);
}

std::expected<void, MappingContinuationError> apply_mapping(ModularInstrument& instrument,
                                                            const MappingContinuation& c) noexcept {
  std::optional<InstrumentParameters> merged;
  // Checked again even after a preflight, because the instrument may have changed in between. A
  // refusal returns here, before the first write.
  if (auto checked = check_install(instrument, c, merged); !checked) return checked;
  ModularInstrumentState& state = instrument.state();
  PreparedMapping& m = c.mapping;

  if (m.records.size() < m.voices_per_slot) base::invariant_failure_abort("mid > len");
  MappingHost live = live_host(state);
  // The last argument picks the block of records: 0 for the live voices, 1 for the twin.
  mapping_install::install(live, m, 0);
  if (state.staged) {
    ModularInstrumentState* twin = cold_twin::of(state);
    if (twin == nullptr) base::invariant_failure_abort("preflighted mapping twin");
    MappingHost twin_host = live_host(*twin);
    mapping_install::install(twin_host, m, 1);
  }

  apply_credits(state, c);

  // Controls come after the install because their keys were checked against the new patch, and
  // set_parameter looks them up in the patch the state then holds.
  for (const ModularControl& control : c.controls) apply_control_update(instrument, control);
  if (merged && !instrument.apply_parameters(*merged)) {
    base::invariant_failure_abort("preflighted mapping global delta");
  }
  const CompiledPatch& patch = *state.patch;
  // The new patch may route macros differently, so even parameters without an update can get a new
  // effective value. refresh_parameter sends on only those that changed.
  for (std::size_t node = 0; node < patch.node_count(); ++node) {
    for (std::size_t slot = 0; slot < patch.nodes[node].parameters.size(); ++slot) {
      instrument.refresh_parameter(node, slot);
    }
  }
  // Set last; from here on check_install refuses this continuation as a foreign source.
  c.applied = true;
  return {};
}

}  // namespace synth
