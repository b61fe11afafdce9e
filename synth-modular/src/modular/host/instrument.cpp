/*
 * Builds a playable instrument from a compiled patch and then serves notes, controls, transport,
 * rendering and probes out of one shared state record. Construction plans a storage recipe,
 * optionally reserves it from a pool, and assembles voices, resources and two parameter matrices.
 * The authored matrix keeps what was set; the effective matrix keeps the result after macros, and
 * refresh_parameter carries a change from the first to the second and on to the voices.
 * Whole-instrument settings take a parallel path through a record that parameters() reads out and
 * apply_parameters checks and stores. Render either hands the block to staged storage or runs the
 * voices and moves the clock itself.
 */
#include "synth/modular/host/instrument.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/overloaded.hpp"
#include "synth/modular/control/control_law.hpp"
#include "synth/modular/host/probe.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/modular/host/staging/frames.hpp"
#include "synth/modular/host/staging/twin.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/provision/modular_voices.hpp"
#include "synth/modular/provision/resource_plan.hpp"
#include "synth/numeric/same_bits.hpp"

namespace synth {

// Delete needs the complete StagedStorage type, which staged_storage.hpp brings in here. The owner
// of the staged pointer can then be used where the type is merely declared.
void StagedStorageDelete::operator()(StagedStorage* storage) const noexcept { delete storage; }

namespace {

constexpr const char* kUnplannable = "validated modular graph has an addressable storage recipe";

// The starting clock for a new or reset instrument: frame 0, tempo 120, running. The returned
// value is the result of set_rate, not the local with its 48000 rate, so callers must store what
// comes back.
VoiceTransport fresh_clock(float sample_rate) noexcept {
  VoiceTransport clock;
  clock.frames = 0;
  clock.anchor = 0.0;
  clock.tempo = 120.0;
  clock.running = 1;
  clock.rate = 48000.0;
  return clock.set_rate(sample_rate);
}

ModularVoiceSettings voice_record(const VoiceSettings& settings) noexcept {
  return ModularVoiceSettings{AdsrSettings{settings.envelope.attack_ms, settings.envelope.decay_ms,
                                           settings.envelope.sustain, settings.envelope.release_ms},
                              settings.velocity_amount, settings.gain};
}

VoiceSettings patch_voice(const CompiledPatch& patch) noexcept {
  VoiceSettings voice;
  voice.envelope = VoiceEnvelopeSettings{patch.voice_envelope.attack_ms, patch.voice_envelope.decay_ms,
                                         patch.voice_envelope.sustain, patch.voice_envelope.release_ms};
  voice.velocity_amount = patch.velocity_amount;
  voice.gain = patch.voice_gain;
  return voice;
}

// The tuning reference is copied only when the patch asks for an override. Otherwise it stays at
// the TuningControls default, and apply_parameters falls back to the patch's own reference when no
// value is present.
TuningControls patch_tuning(const CompiledPatch& patch) noexcept {
  TuningControls tuning;
  tuning.transpose_semitones = patch.master_tuning.transpose_semitones;
  tuning.fine_cents = patch.master_tuning.fine_cents;
  if (patch.master_tuning.override_reference) tuning.reference_hz = patch.master_tuning.reference_hz;
  return tuning;
}

using synth::same_bits;

// Comparing bits rather than numbers makes 0.0 and -0.0 count as a change, while two identical NaN
// patterns count as equal. A reference present on one side alone is a difference, and that test
// comes first so that both optionals are known to be filled before they are read.
bool same_tuning(const TuningControls& a, const TuningControls& b) noexcept {
  if (a.reference_hz.has_value() != b.reference_hz.has_value()) return false;
  if (a.reference_hz && !same_bits(*a.reference_hz, *b.reference_hz)) return false;
  return same_bits(a.transpose_semitones, b.transpose_semitones) && same_bits(a.fine_cents, b.fine_cents);
}

// Binary32 values compare as numbers, binary64 values bit for bit, values
// of different precision never compare equal.
bool same_effective(const ParameterValue& a, const ParameterValue& b) noexcept {
  if (a.precision != b.precision) return false;
  if (a.is_binary64()) return same_bits(a.value, b.value);
  // As numbers, 0.0f and -0.0f are equal, so swapping them sends nothing to the voices. A NaN
  // equals nothing, itself included, and would be passed on at each refresh.
  return a.as_f32() == b.as_f32();
}

// The patch's frequency table marks a key it leaves unmapped with a value that is not above zero.
// Keys past 127 read the last entry, matching clamp_key, so 200 is judged as key 127.
bool is_key_playable(const CompiledPatch& patch, std::uint8_t key) noexcept {
  const double frequency = patch.key_frequencies[key > 127 ? 127 : key];
  return frequency > 0.0;
}

std::uint8_t clamp_key(std::uint8_t key) noexcept { return key > 127 ? std::uint8_t{127} : key; }

}  // namespace

ModularInstrument::ModularInstrument(ModularInstrumentState state) noexcept : state_(std::move(state)) {}
// The moves and the destructor are defaulted in this source file rather than inline, because here
// the types held by the state are complete.
ModularInstrument::ModularInstrument(ModularInstrument&&) noexcept = default;
ModularInstrument& ModularInstrument::operator=(ModularInstrument&&) noexcept = default;
ModularInstrument::~ModularInstrument() = default;

ModularInstrument ModularInstrument::build(std::shared_ptr<const CompiledPatch> patch, float sample_rate,
                                           std::uint64_t voice_count) {
  // For callers that know the patch can be planned: a failed plan ends the process instead of
  // coming back as an error. Use try_build or admit when failure has to be reported.
  auto built = try_build(std::move(patch), sample_rate, voice_count);
  if (!built) base::invariant_failure_abort(kUnplannable);
  return std::move(*built);
}

std::expected<ModularInstrument, AdmissionError> ModularInstrument::try_build(
    std::shared_ptr<const CompiledPatch> patch, float sample_rate, std::uint64_t voice_count) {
  // Builds without a pool, so no reservation is held and the instrument carries no credits. The
  // false flag asks for no checkpoint; a twin is still created if the plan itself calls for the
  // doubled voice size.
  const auto recipe = StorageRecipe::plan(std::move(patch), sample_rate, voice_count, false);
  if (!recipe) return std::unexpected(AdmissionError(AdmissionError::Layout{recipe.error()}));
  return assemble(*recipe, nullptr, std::nullopt);
}

std::expected<ModularInstrument, AdmissionError> ModularInstrument::admit(std::shared_ptr<const CompiledPatch> patch,
                                                                          float sample_rate,
                                                                          std::uint64_t voice_count,
                                                                          const dsp::ResourcePool& pool,
                                                                          bool checkpoint) {
  // Same plan as try_build, but the whole recipe total is reserved before anything is constructed.
  // A pool that is too full therefore refuses the instrument with nothing to undo, and the
  // reservation is handed on to be divided in assemble.
  const auto recipe = StorageRecipe::plan(std::move(patch), sample_rate, voice_count, checkpoint);
  if (!recipe) return std::unexpected(AdmissionError(AdmissionError::Layout{recipe.error()}));
  auto reservation = pool.try_reserve(recipe->total);
  if (!reservation) return std::unexpected(admission_from_pool(reservation.error()));
  return assemble(*recipe, &pool, std::move(*reservation));
}

ModularInstrument ModularInstrument::assemble(const StorageRecipe& recipe, const dsp::ResourcePool* pool,
                                              std::optional<dsp::ResourceReservation> reservation) {
  // Takes a finished recipe, so the failures below are broken invariants that abort rather than
  // errors for the caller. The pool pointer and the reservation come together from admit, and are
  // both absent from try_build.
  if (!recipe.program) base::invariant_failure_abort(kUnplannable);
  const CompiledPatch& program = *recipe.program;
  const VoiceStoragePlan& plan = recipe.voices;

  // 1. The voices' part comes off the reservation first; the rest is the
  // shared part the resources consume.
  std::optional<dsp::ResourceReservation> live;
  if (reservation) {
    const dsp::StorageSize held = reservation->size();
    // Bytes and allocations are separate budgets, and each must cover the voices' part before the
    // split. With 10000 bytes held and 6000 planned for voices, 4000 remain in `reservation` for
    // the shared resources.
    if (held.bytes < recipe.voice_size.bytes || held.allocations < recipe.voice_size.allocations) {
      base::invariant_failure_abort("planned mutable instrument split");
    }
    live = dsp::ResourcePool::split(reservation, recipe.voice_size);
  }
  // 2.-4. The authored values clamped, the macros at their initial values,
  // and the effective values through the control law.
  ParameterMatrix authored = ParameterMatrix::build_clamped(plan.matrix_rows, program, plan.sample_rate);
  const MacroValues macros = recipe.macros;
  // Built from the same macro copy that is stored in the state below, so the effective values and
  // the stored macros agree from the start.
  ParameterMatrix effective = ParameterMatrix::build_effective(plan.matrix_rows, program, plan.sample_rate, macros);
  // 5. The shared resources, consuming the rest of the reservation exactly.
  PreparedResources resources =
      ResourcePlan::prepare(recipe, ResourceLayoutCounts::of(recipe), pool, std::move(reservation));
  // 6. The voices and the record.
  VoiceBank bank = build_voice_bank(recipe, resources);
  // Several answers are worked out once here so that render need not ask the patch again: whether
  // a MusicalClock node exists, and whether blocks go through the staged path. The pool is kept as
  // an optional copy, absent when the instrument was built without one. The staged fields start
  // empty and are filled in by step 7.
  ModularInstrumentState state{
      .expression = NoteExpression{},
      .clock = fresh_clock(plan.sample_rate),
      .voice = patch_voice(program),
      .staged = nullptr,
      .live_reservation = std::move(live),
      .staged_reservation = std::nullopt,
      .pool = pool ? std::optional<dsp::ResourcePool>(*pool) : std::nullopt,
      .patch = recipe.program,
      .macros = macros,
      .voices = std::move(bank),
      .authored = std::move(authored),
      .effective = std::move(effective),
      .resources = std::move(resources),
      .memory = program.control_memory,
      .tuning = patch_tuning(program),
      .sample_rate = plan.sample_rate,
      .has_musical_clock = std::any_of(program.nodes.begin(), program.nodes.end(),
                                       [](const CompiledNode& node) { return node.kind.type == NodeType::MusicalClock; }),
      .staged_render = plan.moment20,
      .report = RenderReport{},
  };
  // 7. A recipe sized for a cold twin (the checkpoint flag, or a moment-law
  // patch) gets its staged storage now, holding the twin's part of the
  // voices' reservation.
  if (recipe.voice_size == plan.doubled) {
    std::optional<dsp::ResourceReservation> staged;
    // An instrument built without a pool has no credit to divide, so its twin is created with no
    // staged reservation. mapping.cpp relies on this pairing: a staged reservation without a live
    // one is refused there.
    if (state.live_reservation) {
      const auto twin_size = cold_twin::storage_size(plan);
      if (!twin_size) base::invariant_failure_abort("planned mutable instrument split");
      staged = dsp::ResourcePool::split(state.live_reservation, *twin_size);
    }
    // Runs last because the twin is created from the finished state, after the live reservation
    // has given up the twin's share.
    cold_twin::create(state, recipe, std::move(staged));
  }
  return ModularInstrument(std::move(state));
}

// ---- Values ----

bool ModularInstrument::set_parameter(const ParameterKey& key, ParameterValue value) noexcept {
  // Returns false, with nothing changed, for an unknown key, a slot outside the node's
  // descriptors, or a binary64 value on a patch whose targets are binary32. Out-of-range values
  // are clamped to the descriptor and stored, not refused.
  const CompiledPatch& patch = *state_.patch;
  const bool wide_targets = patch.precision.targets == ValuePrecision::Binary64;
  if (value.is_binary64() && !wide_targets) return false;
  const std::optional<ParameterLocation> at = ParameterMap(patch).lookup(key);
  if (!at) return false;
  const std::span<const ParameterDomain> rows = parameter_descriptors(patch.nodes[at->node].kind);
  if (at->slot >= rows.size() || at->node >= state_.authored.columns.size()) return false;
  // Widened before clamping so that the clamp and the stored value both use the patch's target
  // precision. Precision matters later too, since same_effective treats a mixed pair as different.
  if (wide_targets && !value.is_binary64()) value = ParameterValue::binary64(value.value);
  const ParameterValue clamped = rows[at->slot].clamp_checked(value, state_.sample_rate);
  // The authored value has to be written first: refresh_parameter recomputes the effective value
  // from this column and the current macros.
  state_.authored.columns[at->node].set(at->slot, clamped);
  refresh_parameter(at->node, at->slot);
  return true;
}

// Stores one macro position and then recomputes every parameter it is routed to. An unknown id, or
// a binary64 value on a patch with binary32 mappings, returns false and changes nothing.
bool ModularInstrument::set_macro(std::uint32_t id, MappingValue value) noexcept {
  const CompiledPatch& patch = *state_.patch;
  const bool wide = patch.precision.mappings == ValuePrecision::Binary64;
  if (value.is_binary64() && !wide) return false;
  // The binary search needs the patch's macros sorted by ascending id.
  const auto found = std::lower_bound(patch.macros.begin(), patch.macros.end(), id,
                                      [](const CompiledMacro& macro, std::uint32_t wanted) { return macro.id < wanted; });
  // lower_bound yields the first id that is not smaller, which may be a different one. With ids 1,
  // 4 and 7, a search for 5 lands on 7 and is refused here.
  if (found == patch.macros.end() || found->id != id) return false;
  const CompiledMacro& macro = *found;
  // NaN or infinity returns the macro to its initial position. Finite values are then held to 0
  // through 1, so 1.5 is stored as 1.0.
  MappingValue stored = std::isfinite(value.value) ? value : macro.initial;
  if (wide) {
    stored = MappingValue::binary64(base::fclamp(stored.value, 0.0, 1.0));
  } else {
    stored = MappingValue::binary32(base::fclamp(stored.as_f32(), 0.0f, 1.0f));
  }
  // Must precede the refreshes, which read the macro values from the state.
  state_.macros.set(macro.slot, stored);
  for (std::size_t r = 0; r < macro.routes.size(); ++r) {
    const CompiledMacroRoute& route = macro.routes[r];
    bool seen = false;
    // Several routes may target the same parameter, and one refresh already takes the whole macro
    // state into account. For routes to node 2 slot 1, node 3 slot 0 and node 2 slot 1 again, the
    // third is skipped.
    for (std::size_t e = 0; e < r && !seen; ++e) {
      seen = macro.routes[e].node_index == route.node_index && macro.routes[e].parameter_slot == route.parameter_slot;
    }
    if (!seen) refresh_parameter(route.node_index, route.parameter_slot);
  }
  return true;
}

// The one place here where an effective value changes after construction. It recomputes the value
// from the authored columns and macros, and tells the voices only if the result differs. Indices
// outside the matrices are ignored without an error.
void ModularInstrument::refresh_parameter(std::size_t node, std::size_t slot) noexcept {
  std::vector<ParameterValues>& effective = state_.effective.columns;
  if (node >= effective.size() || node >= state_.authored.columns.size() || slot >= effective[node].size()) return;
  const ParameterValue next =
      apply_at(state_.authored.columns, node, slot, *state_.patch, state_.macros, state_.sample_rate);
  if (same_effective(next, effective[node].get(slot))) return;
  // The stored value and the one sent to the voices must stay the same, since the comparison above
  // stands in for asking the voices what they hold.
  effective[node].set(slot, next);
  state_.voices.apply_control_update(node, slot, next);
}

// Takes a snapshot rather than a view. The mono configuration comes from the mono voice itself, as
// the state has no copy of it, and a missing mono voice means polyphonic play. Editing this record
// and passing it to apply_parameters is how the smaller global updates are made.
InstrumentParameters ModularInstrument::parameters() const noexcept {
  InstrumentParameters record;
  record.tuning = state_.tuning;
  record.memory = state_.memory;
  if (const MonoModularVoice* mono = state_.voices.mono_voice()) {
    record.play = PlayMode::mono(mono->config());
  } else {
    record.play = PlayMode::polyphonic();
  }
  record.voice = state_.voice;
  record.patch_reference_hz = state_.patch->tuning_reference_hz;
  return record;
}

void ModularInstrument::hand_voice_settings() noexcept {
  state_.voices.update_modular_voices(voice_record(state_.voice));
}

bool ModularInstrument::apply_parameters(const InstrumentParameters& record) noexcept {
  const double patch_reference = state_.patch->tuning_reference_hz;
  // The three refusals come before the first write, so a rejected record leaves the instrument as
  // it was.
  if (!record.validate()) return false;
  // Tuning offsets are computed against the patch's reference, so a record made for a patch with
  // another reference cannot be taken over.
  if (!same_bits(record.patch_reference_hz, patch_reference)) return false;
  // The play mode is fixed while the instrument lives. Equal flags mean a mismatch: a monophonic
  // record on a polyphonic instrument gives true and true and is refused.
  if (record.play.is_monophonic() == is_polyphonic()) return false;

  const InstrumentParameters current = parameters();
  bool voice_changed = false;
  // The record's numbered values 0 to 5 decide whether voice settings are sent at all, so an
  // update of tuning or memory alone does not disturb the voices' envelopes.
  for (std::size_t n = 0; n <= 5; ++n) voice_changed = voice_changed || !same_bits(record.value(n), current.value(n));
  if (voice_changed) {
    state_.voice = voice_settings::sanitize_at_rate(record.voice, state_.sample_rate);
    hand_voice_settings();
  }
  if (!same_tuning(record.tuning, state_.tuning)) {
    state_.tuning = record.tuning;
    const double reference = record.tuning.reference_hz ? *record.tuning.reference_hz : patch_reference;
    // The offset is in semitones relative to the patch's reference. With a patch reference of 440,
    // an override of 880, a transpose of -2 and 50 cents fine, it is 12 - 2 + 0.5 = 10.5. With no
    // override the logarithm is of 1 and adds nothing.
    const double offset = 12.0 * std::log2(reference / patch_reference) +
                          static_cast<double>(record.tuning.transpose_semitones) +
                          static_cast<double>(record.tuning.fine_cents) / 100.0;
    state_.voices.set_tuning_offset(offset);
  }
  if (MonoModularVoice* mono = state_.voices.mono_voice()) {
    // The configuration is handed over only when it differs, so an unrelated update does not
    // reconfigure a playing mono voice.
    if (record.play.monophonic && !(*record.play.monophonic == mono->config())) {
      (void)mono->set_config(*record.play.monophonic);
    }
  }
  state_.memory = record.memory;
  return true;
}

void ModularInstrument::apply_control(const ModularControl& control) noexcept {
  // Value setters report refusal by returning false, but this entry point has no result, so a
  // refused control simply has no effect. The catch-all lambda takes the payload types not named
  // above it, because an exact non-template match wins overload resolution.
  std::visit(base::Overloaded{
                 [&](const InstrumentParameters& record) { (void)apply_parameters(record); },
                 [&](const ParameterValueControl32& c) { (void)set_parameter(c.key, ParameterValue::binary32(c.value)); },
                 [&](const ParameterValueControl64& c) { (void)set_parameter(c.key, ParameterValue::binary64(c.value)); },
                 [&](const MacroValueControl32& c) { (void)set_macro(c.macro, MappingValue::binary32(c.value)); },
                 [&](const MacroValueControl64& c) { (void)set_macro(c.macro, MappingValue::binary64(c.value)); },
                 [&](const VoiceSettings& settings) {
                   // Sanitized against the current sample rate before storing, as in
                   // apply_parameters, so both paths keep the same kind of value in the state.
                   state_.voice = voice_settings::sanitize_at_rate(settings, state_.sample_rate);
                   hand_voice_settings();
                 },
                 [&](const NoteExpression& expression) { (void)apply_global_expression(expression); },
                 [&](const auto&) {
                   // The remaining controls edit a copy of the current record, which then goes
                   // through the usual checks. A failed update discards the copy.
                   InstrumentParameters record = parameters();
                   if (record.apply_update(control, state_.sample_rate)) (void)apply_parameters(record);
                 },
             },
             control.payload);
}

// ---- The instrument interface ----

std::expected<void, ProbeError> ModularInstrument::probe(const ProbeRequest& request,
                                                         CompactProbeRecord& result) const noexcept {
  return observe(*state_.patch, state_.voices, state_.authored.columns, state_.effective.columns, request, result);
}

std::expected<void, ProbeError> ModularInstrument::probe_full(const ProbeRequest& request,
                                                              ProbeRecord& record) const noexcept {
  return observe_into(*state_.patch, state_.voices, state_.authored.columns, state_.effective.columns, request,
                      record);
}

const ModularInstrument& MappingOwner::instrument() const noexcept {
  // The downcast holds only because the owner object is the base part of a ModularInstrument;
  // another class deriving from MappingOwner would make it undefined.
  return static_cast<const ModularInstrument&>(*this);
}
const std::shared_ptr<const CompiledPatch>& MappingOwner::installed_patch() const noexcept {
  return instrument().state().patch;
}
float MappingOwner::sample_rate() const noexcept { return instrument().state().sample_rate; }
// Counts the allocated voices, whether or not they are sounding.
std::uint64_t MappingOwner::voice_count() const noexcept { return instrument().state().voices.voices().size(); }
bool MappingOwner::has_staged_storage() const noexcept { return instrument().state().staged != nullptr; }
InstrumentParameters MappingOwner::parameters() const noexcept { return instrument().parameters(); }

const MappingOwner* ModularInstrument::mapping_owner() const noexcept { return this; }

std::expected<void, MappingContinuationError> ModularInstrument::preflight_mapping(
    const MappingContinuation& continuation) noexcept {
  // Despite its name, install_mapping only runs the checks and changes nothing.
  return install_mapping(*this, continuation);
}

std::expected<void, MappingContinuationError> ModularInstrument::apply_mapping(
    const MappingContinuation& continuation) noexcept {
  // The qualifier is required: inside the class, the plain name finds this member before the free
  // function.
  return synth::apply_mapping(*this, continuation);
}

std::optional<GraphWork> ModularInstrument::graph_work_model() const noexcept { return state_.patch->work_model; }

bool ModularInstrument::supports_mpe() const noexcept { return true; }

bool ModularInstrument::apply_global_expression(const NoteExpression& expression) noexcept {
  // The sanitized form is what is stored and what the voices receive, so the two cannot differ.
  state_.expression = note_expression::sanitize(expression);
  state_.voices.dispatch_control(note_expression::values(state_.expression));
  return true;
}

bool ModularInstrument::supports_identified_notes() const noexcept { return true; }

bool ModularInstrument::handle_identified_event(const IdentifiedNoteEvent& event) noexcept {
  if (const IdentifiedNoteEvent::Start* start = event.start()) {
    // A start that would sound on an unmapped key is refused before the bank sees it. One whose
    // velocity rounds to byte 0 is let through, leaving its meaning to the bank.
    if (velocity_byte(start->velocity) != 0 && !is_key_playable(*state_.patch, start->key)) return false;
  }
  using E = IdentifiedNoteEvent;
  VoiceBank& bank = state_.voices;
  return std::visit(base::Overloaded{
                        [&](const E::Start& start) { return bank.identified_retrigger(start); },
                        [&](const E::Release& release) { return bank.release_identified(release.note_id); },
                        [&](const E::ExpressionUpdate& update) {
                          return bank.update_identified_expression(update.note_id, update.expression);
                        },
                        [&](const E::StartWithUpdateLayer& start) {
                          return bank.identified_note_on(start.start, start.update_layer);
                        },
                        [&](const E::UpdateLayerChange& update) {
                          return bank.update_identified_note(update.note_id, update.expression);
                        },
                        [&](const E::LatchedRelease& release) {
                          return bank.release_identified_with(release.note_id, release.latch != 0, release.lane);
                        },
                        [&](const E::LaneRelease& release) {
                          // Releasing a lane reports success whether or not a note was held on it.
                          bank.release_key(release.lane);
                          return true;
                        },
                    },
                    event.kind);
}

bool ModularInstrument::is_identified_note_active(std::uint64_t note_id) const noexcept {
  return state_.voices.is_identified_note_active(note_id);
}

float ModularInstrument::latency_samples() const noexcept {
  return static_cast<float>(state_.patch->latency_frames);
}

void ModularInstrument::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  // Velocity is judged as a byte, so a tiny positive value that converts to 0 also acts as a note
  // off. This comes before the playable test, so such a release still reaches the voices on an
  // unmapped key.
  if (velocity_byte(velocity) == 0) return note_off(key);
  const std::uint8_t k = clamp_key(key);
  if (!is_key_playable(*state_.patch, k)) return;
  state_.voices.note_on(k, detune_cents, velocity);
}

void ModularInstrument::note_off(std::uint8_t key) noexcept { state_.voices.note_off(clamp_key(key)); }

void ModularInstrument::set_hold(bool on) noexcept { state_.voices.set_hold(on); }

bool ModularInstrument::handles_hold() const noexcept { return true; }

bool ModularInstrument::reuses_voice_for_note_on() const noexcept {
  const MonoModularVoice* mono = state_.voices.mono_voice();
  // True only for a mono instrument whose voice is sounding at this moment; a polyphonic bank has
  // no mono voice and answers false.
  return mono != nullptr && mono->voice().sounding();
}

void ModularInstrument::all_notes_off() noexcept { state_.voices.release_all(); }

void ModularInstrument::all_sound_off() noexcept { state_.voices.choke_all(); }

void ModularInstrument::apply_control(const InstrumentControl& control) noexcept {
  // Both the kind tag and the pointer are tested before the dereference, so a control meant for
  // another kind of instrument is ignored.
  if (control.kind != static_cast<std::uint32_t>(InstrumentKind::Modular) || control.modular == nullptr) return;
  apply_control(*control.modular);
}

void ModularInstrument::render(std::span<float> left, std::span<float> right) noexcept {
  // With buffers of 256 and 200 samples, the clock and the report advance by 200 frames.
  const std::size_t frames = std::min(left.size(), right.size());
  if (state_.staged_render) {
    // Frame by frame through the staged storage, which advances the clock.
    state_.report = staged_storage::render(state_, left, right);
    return;
  }
  // The voices need the clock as it stands at the start of the block, so this comes before
  // rendering and the advance comes after. Patches without a MusicalClock node skip the hand-over.
  if (state_.has_musical_clock) state_.voices.sync_transport(state_.clock);
  state_.voices.render(left, right);
  state_.clock = staged_frames::advanced(state_.clock, frames);
  state_.report = RenderReport{std::nullopt, frames, {}};
}

void ModularInstrument::set_transport(const VoiceTransport& transport) noexcept {
  VoiceTransport clock = transport;
  // Whatever rate the caller's transport carries, the stored clock is converted to the
  // instrument's own rate.
  state_.clock = clock.set_rate(state_.sample_rate);
}

bool ModularInstrument::is_silent() const noexcept { return state_.voices.active_voices() == 0; }

std::uint64_t ModularInstrument::active_voice_count() const noexcept { return state_.voices.active_voices(); }

bool ModularInstrument::is_key_sounding(std::uint8_t key) const noexcept {
  return state_.voices.is_key_sounding(clamp_key(key));
}

bool ModularInstrument::reuses_sounding_key() const noexcept { return true; }

// Restarts the clock and the voices. The parameter matrices, macros and tuning kept in the state
// are not touched, so the instrument plays on with its current settings.
void ModularInstrument::reset() noexcept {
  state_.clock = fresh_clock(state_.sample_rate);
  state_.voices.reset_modular_voices();
  state_.voices.reset();
}

}  // namespace synth
