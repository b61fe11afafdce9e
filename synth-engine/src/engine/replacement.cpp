/*
 * Replaces a track's instrument or mapping, or the engine's effects, as one group, and writes the
 * outcome back into that group. Enabling comes first, on a silent engine that has not rendered: it
 * fixes the limits, makes the tail slots and creates the mailbox shared with the publisher. A
 * commit takes one group from the mailbox and finishes checking it before it replaces any member.
 * Each member then travels as a lease, which is released at once or parked in a tail slot with the
 * old instrument. A latched commit makes the next block-start commit clear the latch and do
 * nothing else.
 */
#include "synth/engine/replacement.hpp"

#include <cmath>
#include <limits>

#include "base/float_text.hpp"
#include "base/invariant.hpp"
#include "base/overloaded.hpp"
#include "synth/engine/effects/controls.hpp"
#include "synth/engine/effects/handoff.hpp"
#include "synth/engine/slot.hpp"
#include "synth/engine/source/runtime.hpp"
#include "synth/engine/mpe/receiver.hpp"

namespace synth {

namespace {

using Kind = TrackReplacementError::Kind;

// Indexed by the numeric value of Kind, so the order here must follow the enumerators. A new kind
// needs its name at the matching position, or both text functions would print the wrong name or
// read past the end.
constexpr std::string_view kKindNames[] = {
    "EffectControls",
    "IncompatibleSourceEffects",
    "SourcePreflightRefused",
    "Mapping",
    "Admission",
    "VoiceWorkersUnavailable",
    "InvalidReservation",
    "ReplacementNotEnabled",
    "TrackMissing",
    "LatencyAboveCeiling",
    "WrongStream",
    "GenerationDiffers",
    "ReplacementGenerationExhausted",
    "MpeUnsupported",
    "UnmodelledInstrument",
    "NoTailSlot",
    "Superseded",
    "GroupSize",
    "RepeatedTrack",
    "IncompatibleRetainedEffects",
};

// Yields the inner part of the debug text, which debug_text then wraps as "Mapping(...)". Several
// strings differ from their enumerators, such as TopologyMismatch, which prints
// "IncompatibleTopology", so renaming an enumerator does not change the output.
std::string mapping_debug_text(const MappingContinuationError& error) {
  if (const auto* admission = std::get_if<AdmissionError>(&error.kind)) {
    return "Resource(" + debug_text(*admission) + ")";
  }
  switch (std::get<MappingContinuationError::Refusal>(error.kind)) {
    case MappingContinuationError::Refusal::UnsupportedInstrument: return "UnsupportedInstrument";
    case MappingContinuationError::Refusal::TopologyMismatch: return "IncompatibleTopology";
    case MappingContinuationError::Refusal::ForeignSource: return "WrongSource";
    case MappingContinuationError::Refusal::IncompatibleOwner: return "IncompatibleRuntime";
    case MappingContinuationError::Refusal::InvalidControlUpdates: return "InvalidControls";
  }
  return "Mapping";
}

}  // namespace

// Base of the other factories: it sets the kind and leaves the payload fields at their defaults. A
// kind that carries a payload should come from its own factory, because the text functions read
// that payload back according to the kind.
TrackReplacementError TrackReplacementError::of(Kind kind) noexcept {
  TrackReplacementError error;
  error.kind = kind;
  return error;
}
TrackReplacementError TrackReplacementError::effect_controls(const fx::EffectControlError& nested) noexcept {
  TrackReplacementError error = of(Kind::EffectControls);
  error.nested = nested;
  return error;
}
TrackReplacementError TrackReplacementError::mapping(const MappingContinuationError& nested) noexcept {
  TrackReplacementError error = of(Kind::Mapping);
  error.nested = nested;
  return error;
}
TrackReplacementError TrackReplacementError::admission(const AdmissionError& nested) noexcept {
  TrackReplacementError error = of(Kind::Admission);
  error.nested = nested;
  return error;
}
TrackReplacementError TrackReplacementError::track_missing(std::uint64_t track) noexcept {
  TrackReplacementError error = of(Kind::TrackMissing);
  error.first = track;
  return error;
}
TrackReplacementError TrackReplacementError::latency_above_ceiling(float latency, float reservation) noexcept {
  TrackReplacementError error = of(Kind::LatencyAboveCeiling);
  error.latency = latency;
  error.reservation = reservation;
  return error;
}
// The fields first and second are shared by several kinds and take their meaning from the kind:
// expected and actual generation here, count and capacity for a group size, and a track number in
// first alone for a missing or repeated track.
TrackReplacementError TrackReplacementError::generation_differs(std::uint64_t expected, std::uint64_t actual) noexcept {
  TrackReplacementError error = of(Kind::GenerationDiffers);
  error.first = expected;
  error.second = actual;
  return error;
}
// With count 0 and capacity 64, display_text gives "replacement group has 0 tracks; expected
// 1..=64" and debug_text gives "GroupSize { count: 0, capacity: 64 }".
TrackReplacementError TrackReplacementError::group_size(std::uint64_t count, std::uint64_t capacity) noexcept {
  TrackReplacementError error = of(Kind::GroupSize);
  error.first = count;
  error.second = capacity;
  return error;
}
TrackReplacementError TrackReplacementError::repeated_track(std::uint64_t track) noexcept {
  TrackReplacementError error = of(Kind::RepeatedTrack);
  error.first = track;
  return error;
}

// Gives the sentence form of an error. The three kinds with a nested error delegate to that
// error's own text; if the nested value is not of the type the kind calls for, the case breaks out
// and the bare kind name is returned.
std::string display_text(const TrackReplacementError& error) {
  switch (error.kind) {
    case Kind::EffectControls:
      if (const auto* e = std::get_if<fx::EffectControlError>(&error.nested)) return fx::display_text(*e);
      break;
    case Kind::IncompatibleSourceEffects: return "source publication has incompatible effects or recording owners";
    case Kind::SourcePreflightRefused: return "source program publication or ownership preflight refused the group";
    case Kind::Mapping:
      if (const auto* e = std::get_if<MappingContinuationError>(&error.nested)) return display_text(*e);
      break;
    case Kind::Admission:
      if (const auto* e = std::get_if<AdmissionError>(&error.nested)) return std::string(display_text(*e));
      break;
    case Kind::VoiceWorkersUnavailable: return "replacement background voice workers could not be prepared";
    case Kind::InvalidReservation: return "invalid replacement latency reservation or tail capacity";
    case Kind::ReplacementNotEnabled:
      return "track replacement must be enabled before rendering, sounding notes or publishing telemetry";
    case Kind::TrackMissing: return "track " + std::to_string(error.first) + " does not exist";
    case Kind::LatencyAboveCeiling:
      return "instrument latency " + base::float_text(error.latency) + " exceeds reserved native ceiling " +
             base::float_text(error.reservation);
    case Kind::WrongStream: return "replacement belongs to another engine stream";
    case Kind::GenerationDiffers:
      return "track generation differs: expected " + std::to_string(error.first) + ", actual " +
             std::to_string(error.second);
    case Kind::ReplacementGenerationExhausted: return "track replacement generation is exhausted";
    case Kind::MpeUnsupported: return "prepared instrument does not support this track's MPE input";
    case Kind::UnmodelledInstrument: return "prepared instrument has no graph work model under the active budget";
    case Kind::NoTailSlot: return "no reserved old-tail slot is available";
    case Kind::Superseded: return "a newer pending replacement superseded this request";
    case Kind::GroupSize:
      return "replacement group has " + std::to_string(error.first) + " tracks; expected 1..=" +
             std::to_string(error.second);
    case Kind::RepeatedTrack: return "replacement group repeats track " + std::to_string(error.first);
    case Kind::IncompatibleRetainedEffects: return "source publication has incompatible retained effect state";
  }
  return std::string(kKindNames[static_cast<std::size_t>(error.kind)]);
}

// Gives the structured form: the kind name, followed by the nested error in parentheses or the
// payload fields in braces. Kinds without a payload, and nested values of an unexpected type, end
// as the name alone.
std::string debug_text(const TrackReplacementError& error) {
  const std::string name(kKindNames[static_cast<std::size_t>(error.kind)]);
  switch (error.kind) {
    case Kind::EffectControls:
      if (const auto* e = std::get_if<fx::EffectControlError>(&error.nested)) return name + "(" + fx::debug_text(*e) + ")";
      break;
    case Kind::Mapping:
      if (const auto* e = std::get_if<MappingContinuationError>(&error.nested)) {
        return name + "(" + mapping_debug_text(*e) + ")";
      }
      break;
    case Kind::Admission:
      if (const auto* e = std::get_if<AdmissionError>(&error.nested)) return name + "(" + debug_text(*e) + ")";
      break;
    case Kind::TrackMissing:
    case Kind::RepeatedTrack: return name + " { track: " + std::to_string(error.first) + " }";
    case Kind::LatencyAboveCeiling:
      return name + " { latency: " + base::float_text(error.latency) +
             ", reservation: " + base::float_text(error.reservation) + " }";
    case Kind::GenerationDiffers:
      return name + " { expected: " + std::to_string(error.first) + ", actual: " + std::to_string(error.second) + " }";
    case Kind::GroupSize:
      return name + " { count: " + std::to_string(error.first) + ", capacity: " + std::to_string(error.second) + " }";
    default: break;
  }
  return name;
}

// Defining these out of line lets the class hold types that are only complete where this source
// file is compiled.
ReplacementGroup::ReplacementGroup() = default;
ReplacementGroup::ReplacementGroup(ReplacementGroup&&) noexcept = default;
ReplacementGroup& ReplacementGroup::operator=(ReplacementGroup&&) noexcept = default;
ReplacementGroup::~ReplacementGroup() = default;

// The engine's private state that replacement reads and changes.
struct ReplacementAccess {
  static std::expected<SynthEngine, TrackReplacementError> enable(SynthEngine engine, std::uint64_t tail_capacity,
                                                                  float reservation);
  static std::optional<ReplacementCommitReport> commit(SynthEngine& engine, const std::array<bool, 256>* reserved,
                                                       SourceProgramRuntime* runtime,
                                                       std::uint64_t block_frames) noexcept;
  // Moves only from Enabled to Latched, so an engine without replacement stays Disabled and
  // repeated calls change nothing.
  static void set_latch(SynthEngine& engine) noexcept {
    if (engine.replacement_.state == ReplacementReceiver::State::Enabled) {
      engine.replacement_.state = ReplacementReceiver::State::Latched;
    }
  }
  // Consumes the latch and reports whether there was one. A single call returns the receiver to
  // Enabled, so one latch suppresses one block-start commit and not the one after it.
  static bool clear_latch(SynthEngine& engine) noexcept {
    if (engine.replacement_.state != ReplacementReceiver::State::Latched) return false;
    engine.replacement_.state = ReplacementReceiver::State::Enabled;
    return true;
  }

 private:
  static std::optional<TrackReplacementError> preflight_member(SynthEngine& engine, ReplacementMember& member) noexcept;
  static void commit_instrument(SynthEngine& engine, ReplacementTail lease) noexcept;
  static void commit_mapping(SynthEngine& engine, ReplacementTail lease) noexcept;
};

namespace {

// Gives each member the same error, whichever member caused it. If the third of three members
// finds no tail slot, all three report NoTailSlot, since a group is taken whole or not at all.
void refuse_members(ReplacementGroup& group, const TrackReplacementError& error) noexcept {
  for (ReplacementMember& member : group.members) {
    member.status = error.code();
    member.error = error;
  }
}

// The group's source status, when it carries a publication.
void refuse_source(ReplacementGroup& group, const SourceProgramError& error) noexcept {
  // With a source present, the group's own status speaks for that source, while the members keep
  // their separate statuses.
  if (!group.source) return;
  group.status = error.code();
  group.source->error = error;
}

// Every member and, when the group carries a publication, its source status.
void refuse_group(ReplacementGroup& group, const TrackReplacementError& error) noexcept {
  refuse_members(group, error);
  refuse_source(group, SourceProgramError::from_replacement(error));
  // A group that holds neither members nor a source, for example one with effects alone, has no
  // other place for the outcome, so the group itself carries the status and the error.
  if (!group.carries_members_or_source()) {
    group.status = error.code();
    group.error = error;
  }
}

// Source ownership of a group whose members all passed their preflight.
std::optional<SourceProgramError> check_source_ownership(const SynthEngine& engine, ReplacementGroup& group,
                                                         const std::array<bool, 256>* reserved,
                                                         SourceProgramRuntime* runtime,
                                                         std::uint64_t block_frames) noexcept {
  // Without a source publication, the group may not touch a track reserved for source programs. A
  // null table means nothing is reserved, and a track number beyond the table's 256 entries counts
  // as not reserved.
  if (!group.source) {
    if (reserved == nullptr) return std::nullopt;
    for (const ReplacementMember& member : group.members) {
      if (member.track < reserved->size() && (*reserved)[member.track]) {
        return SourceProgramError::from_replacement(TrackReplacementError::of(Kind::SourcePreflightRefused));
      }
    }
    return std::nullopt;
  }
  if (runtime == nullptr) return SourceProgramError::NotEnabled;
  // Indexing by member.track relies on preflight_member having already checked it against the
  // track count. A track whose player still has sequence notes of its own cannot be taken over by
  // a source.
  for (const ReplacementMember& member : group.members) {
    if (!engine.tracks()[member.track].player.sequence().notes.empty()) return SourceProgramError::LegacyNotes;
  }
  // A source and effect changes exclude each other within a group. In commit, therefore, the
  // source branch and the two effect branches never run for the same group.
  if (group.prepared_effects || group.effect_controls) return SourceProgramError::NotEnabled;
  // A block length above 4294967295 does not fit in 32 bits and is refused before the runtime is
  // asked.
  if (block_frames > std::numeric_limits<std::uint32_t>::max()) return SourceProgramError::EventCapacity;
  if (auto checked = runtime->preflight(*group.source, group.members, engine, block_frames); !checked) {
    return checked.error();
  }
  return std::nullopt;
}

}  // namespace

// Takes the engine by value and hands it back on success. On a refusal only the error is returned,
// so an engine moved into this call is gone.
std::expected<SynthEngine, TrackReplacementError> ReplacementAccess::enable(SynthEngine engine,
                                                                            std::uint64_t tail_capacity,
                                                                            float reservation) {
  // The capacity must be at least 1, as a commit needs a free slot for each replaced instrument.
  // The finite test turns away NaN and infinity, and both ends of the latency range are accepted.
  if (tail_capacity < 1 || tail_capacity > kMaxTailCapacity || !std::isfinite(reservation) ||
      !(reservation >= 0.0f && reservation <= kMaxLatencyReservation)) {
    return std::unexpected(TrackReplacementError::of(Kind::InvalidReservation));
  }
  // The limits and aligners are set up here for the life of the stream, so this has to happen
  // before any sound and only once. A telemetry use count above 1 means that someone besides this
  // engine already holds it and could be reading the old values.
  if (engine.has_rendered_ || !engine.is_silent() || engine.replacement_enabled() ||
      engine.telemetry_.use_count() > 1) {
    return std::unexpected(TrackReplacementError::of(Kind::ReplacementNotEnabled));
  }
  // Instruments already on tracks obey the same reservation as later ones. A latency equal to the
  // reservation passes.
  for (const EngineTrack& track : engine.tracks_) {
    const float latency = track.instrument->latency_samples();
    if (latency > reservation) return std::unexpected(TrackReplacementError::latency_above_ceiling(latency, reservation));
  }
  // The ceiling must lie at least 32 samples above the reservation, even after float rounding. A
  // reservation of 480 gives exactly 512. With 0.1 the sum rounds down to about 32.0999985, the
  // difference falls just short of 32, and nextafter lifts the ceiling to about 32.1000023.
  float ceiling = reservation + 32.0f;
  if (ceiling - reservation < 32.0f) ceiling = std::nextafter(ceiling, std::numeric_limits<float>::infinity());

  auto settings = std::make_shared<ReplacementSettings>();
  settings->tail_capacity = tail_capacity;
  settings->latency_reservation = reservation;
  // One flag per engine track, set when some MIDI receiver's zones point at it. Zone entries at or
  // beyond the track count are skipped, so they cannot write outside the vector.
  settings->mpe_tracks.assign(engine.tracks_.size(), false);
  for (const auto& receiver : engine.midi_inputs_) {
    if (!receiver) continue;
    for (const std::uint8_t track : receiver->zone_track) {
      if (track < settings->mpe_tracks.size()) settings->mpe_tracks[track] = true;
    }
  }
  settings->pool = engine.pool_;
  settings->sample_rate = engine.sample_rate_;
  settings->latency_ceiling = ceiling;

  const dsp::ResourcePool* pool = engine.pool_ ? &*engine.pool_ : nullptr;
  for (EngineTrack& track : engine.tracks_) {
    // Each track is aligned from its own instrument's latency to the common ceiling. A replacement
    // brings an alignment of its own, which commit_instrument swaps with this one.
    auto aligner = TrackAlignment::prepare(track.instrument->latency_samples(), ceiling, pool);
    if (!aligner) return std::unexpected(TrackReplacementError::admission(aligner.error()));
    track.aligner = std::move(*aligner);
    // The slots are created empty and their number stays fixed, so a commit just looks for a free
    // one and fills it.
    track.tails.clear();
    track.tails.resize(tail_capacity);
  }

  engine.telemetry_->latency_ceiling.store(ceiling, std::memory_order_relaxed);
  // Publisher and receiver share one mailbox: the first assignment copies the pointer and the
  // second moves it. The state turns to Enabled last, once the settings and mailbox are in place.
  auto mailbox = ReplacementMailbox::create(tail_capacity);
  engine.replacement_.settings = std::move(settings);
  engine.replacement_.publisher_mailbox = mailbox;
  engine.replacement_.mailbox = std::move(mailbox);
  engine.replacement_.state = ReplacementReceiver::State::Enabled;
  return engine;
}

// Checks one member against its track and records the decision in the member: admission, tail slot
// and new generation. The track's generation, instrument and slots are left for the commit
// functions to change.
std::optional<TrackReplacementError> ReplacementAccess::preflight_member(SynthEngine& engine,
                                                                         ReplacementMember& member) noexcept {
  // The settings object doubles as the identity of the stream. Comparing addresses rejects a
  // member prepared for another engine even when the settings hold equal values.
  if (member.stream.get() != engine.replacement_.settings.get()) return TrackReplacementError::of(Kind::WrongStream);
  if (member.track >= engine.tracks_.size()) return TrackReplacementError::track_missing(member.track);
  EngineTrack& track = engine.tracks_[member.track];
  // The expected generation is optional. When present, it makes the replacement conditional: a
  // member expecting 4 is refused if the track has meanwhile reached 5.
  if (member.expected_generation && *member.expected_generation != track.generation) {
    return TrackReplacementError::generation_differs(*member.expected_generation, track.generation);
  }
  // At the highest value the increment below would wrap to 0 and break the rising order of
  // generations.
  if (track.generation == std::numeric_limits<std::uint64_t>::max()) {
    return TrackReplacementError::of(Kind::ReplacementGenerationExhausted);
  }
  if (member.is_mapping()) {
    if (auto checked = track.instrument->preflight_mapping(*member.mapping); !checked) {
      return TrackReplacementError::mapping(checked.error());
    }
    // A mapping keeps the current instrument, and commit_mapping updates neither the track's work
    // model nor its telemetry. Both models must therefore exist and be equal, or the recorded work
    // would no longer match.
    if (!track.work_model || !member.work_model || !(*track.work_model == *member.work_model)) {
      return TrackReplacementError::of(Kind::UnmodelledInstrument);
    }
    member.admission = ReplacementMember::Admission::Mapping;
    // A mapping leaves no old instrument behind, so this slot number is a filler that
    // commit_mapping does not read.
    member.tail_slot = 0;
  } else {
    // A member without an instrument or alignment was not prepared for this
    // stream's engine.
    if (!member.instrument || !member.alignment) return TrackReplacementError::of(Kind::WrongStream);
    // A missing work model matters only under a budget; without one the instrument is admitted and
    // its empty model is stored on the track.
    if (!member.work_model && engine.budget_) return TrackReplacementError::of(Kind::UnmodelledInstrument);
    // Takes the lowest free slot. With slots 0 and 1 occupied out of three, the result is 2; with
    // all three occupied, the index reaches the size and the member is refused.
    std::size_t slot = 0;
    while (slot < track.tails.size() && track.tails[slot]) ++slot;
    if (slot == track.tails.size()) return TrackReplacementError::of(Kind::NoTailSlot);
    member.admission = ReplacementMember::Admission::Instrument;
    member.tail_slot = slot;
  }
  member.new_generation = track.generation + 1;
  return std::nullopt;
}

void ReplacementAccess::commit_mapping(SynthEngine& engine, ReplacementTail lease) noexcept {
  ReplacementMember& member = lease.entry();
  EngineTrack& track = engine.tracks_[member.track];
  // A failure at this point could leave earlier members of the group already changed, with no way
  // to undo them, so it aborts instead of returning an error.
  if (!track.instrument->apply_mapping(*member.mapping)) {
    base::invariant_failure_abort("all mapping owners preflighted before any group mutation");
  }
  track.generation = member.new_generation;
  member.committed_generation = member.new_generation;
  member.status = kReplacementCommitted;
  engine.telemetry_->track_generations[member.track].store(track.generation, std::memory_order_relaxed);
  // The release comes last because member refers to the entry owned by this lease.
  lease.release();
}

void ReplacementAccess::commit_instrument(SynthEngine& engine, ReplacementTail lease) noexcept {
  ReplacementMember& member = lease.entry();
  EngineTrack& track = engine.tracks_[member.track];

  // The old instrument's keys are released without a limit or budget, its
  // hold ends and every note is let go; it keeps only its releases.
  InstrumentContract& old_instrument = *track.instrument;
  // This must happen before the swap, while the track still points to the old instrument;
  // otherwise the key releases would go to the new one and the old notes would keep sounding.
  EngineInstrumentSlot release_view = EngineInstrumentSlot::loop_wrap_view(old_instrument);
  track.player.release_held(release_view);
  old_instrument.set_hold(false);
  old_instrument.all_notes_off();
  // Places the player at the sequencer's current position, so the new instrument continues from
  // there.
  track.player.move_to(engine.sequencer_.position);

  // After these swaps the member owns the old instrument with its aligner and work model, which is
  // what the tail needs to finish sounding. The gain smoother is copied instead, because the track
  // goes on using its own.
  std::swap(track.instrument, member.instrument);
  std::swap(track.aligner, *member.alignment);
  std::swap(track.work_model, member.work_model);
  member.gain_state = track.gain_smoother;
  member.previous_generation = track.generation;

  InstrumentContract& instrument = *track.instrument;
  // The new instrument knows nothing of controls set earlier, so the track's remembered expression
  // and hold are applied to it. Clearing the hold above touched the old instrument alone, and
  // track.hold still has the player's setting.
  if (track.global_expression_present != 0) instrument.apply_global_expression(track.global_expression);
  instrument.set_hold(track.hold);

  track.generation = member.new_generation;
  member.committed_generation = member.new_generation;
  member.status = kReplacementCommitted;

  EngineTelemetry& telemetry = *engine.telemetry_;
  telemetry.identified_note_support[member.track].store(instrument.supports_identified_notes(),
                                                        std::memory_order_relaxed);
  telemetry.mpe_support[member.track].store(instrument.supports_mpe(), std::memory_order_relaxed);
  telemetry.track_work[member.track].store(track.work_model);
  telemetry.track_generations[member.track].store(track.generation, std::memory_order_relaxed);

  // By now the member holds the old instrument, so this asks whether that one still sounds. If so,
  // the lease moves into the slot chosen in preflight and keeps the instrument alive; if not, it
  // is released right away.
  if (!tail_is_silent(member)) {
    auto& slot = track.tails[member.tail_slot];
    slot.reset();
    slot.emplace(std::move(lease));
  } else {
    lease.release();
  }
}

// Returns a report only when a group was committed. An empty mailbox and a refused group both give
// nullopt, and the reason for a refusal is found in the group itself.
std::optional<ReplacementCommitReport> ReplacementAccess::commit(SynthEngine& engine,
                                                                 const std::array<bool, 256>* reserved,
                                                                 SourceProgramRuntime* runtime,
                                                                 std::uint64_t block_frames) noexcept {
  // A runtime brings its own reservation table, which takes precedence over the one passed in.
  if (runtime != nullptr) reserved = &runtime->reserved_tracks();
  if (engine.replacement_.state == ReplacementReceiver::State::Disabled) return std::nullopt;
  auto acquired = ReplacementMailbox::try_acquire_for(engine.replacement_.mailbox);
  if (acquired.kind == ReplacementMailbox::Acquired::Nothing || !acquired.lease) return std::nullopt;
  ReplacementGroup& group = *acquired.lease->payload();
  if (acquired.kind == ReplacementMailbox::Acquired::Insufficient) {
    refuse_group(group, TrackReplacementError::of(Kind::NoTailSlot));
    return std::nullopt;
  }

  // All members are checked before any of them is applied, so a refusal here leaves every track as
  // it was.
  for (ReplacementMember& member : group.members) {
    if (auto refused = preflight_member(engine, member)) {
      refuse_group(group, *refused);
      return std::nullopt;
    }
  }

  if (auto refused = check_source_ownership(engine, group, reserved, runtime, block_frames)) {
    refuse_members(group, TrackReplacementError::of(Kind::SourcePreflightRefused));
    refuse_source(group, *refused);
    return std::nullopt;
  }

  // An effect-control snapshot must name the very batch it travels with;
  // any other snapshot travels without one.
  const bool named_batch = group.snapshot && group.effect_controls && group.snapshot->batch &&
                           group.snapshot->batch == group.effect_controls->shared_content();
  // Effect controls may travel with no snapshot at all. What is refused is prepared effects
  // together with controls, a control snapshot that does not name this batch, and a snapshot of
  // another kind alongside controls.
  const bool incompatible =
      (group.prepared_effects && group.effect_controls) ||
      (group.snapshot && group.snapshot->kind == kEffectControlSnapshotKind && !named_batch) ||
      (group.snapshot && group.snapshot->kind != kEffectControlSnapshotKind && group.effect_controls);
  if (incompatible) {
    refuse_group(group, TrackReplacementError::of(Kind::IncompatibleSourceEffects));
    return std::nullopt;
  }
  if (group.effect_controls) {
    if (auto checked = effect_controls::preflight(engine, *group.effect_controls); !checked) {
      refuse_group(group, TrackReplacementError::effect_controls(checked.error()));
      return std::nullopt;
    }
  }
  std::uint64_t effect_generation = 0;
  if (group.prepared_effects) {
    auto checked = effect_handoff::preflight(engine, *group.prepared_effects);
    if (!checked) {
      // Any refusal other than the two singled out below is reported as WrongStream.
      Kind kind = Kind::WrongStream;
      if (checked.error() == EffectHandoffRefusal::IncompatibleRetainedState) kind = Kind::IncompatibleRetainedEffects;
      if (checked.error() == EffectHandoffRefusal::GenerationExhausted) kind = Kind::ReplacementGenerationExhausted;
      refuse_group(group, TrackReplacementError::of(kind));
      return std::nullopt;
    }
    effect_generation = *checked;
  }

  // The source publication admits itself whole before it changes anything;
  // its only effect before a refusal could be none.
  SourceCommitReport source;
  // The runtime is not null here, because the ownership check refuses a source without one. This
  // step comes before the other changes since it is the last that can still refuse.
  if (group.source) {
    auto committed = runtime->commit(*group.source, group.members, engine);
    if (!committed) {
      refuse_members(group, TrackReplacementError::of(Kind::SourcePreflightRefused));
      refuse_source(group, committed.error());
      return std::nullopt;
    }
    source = *committed;
    group.status = kSourcePublicationAccepted;
    group.source->error.reset();
    group.source->committed_generation = source.generation;
  }

  // From here on nothing fails.
  ReplacementCommitReport report;
  report.source = source;
  if (group.prepared_effects) {
    report.effects = effect_handoff::commit(engine, *group.prepared_effects, effect_generation);
  }
  if (group.effect_controls) {
    if (!effect_controls::apply(engine, *group.effect_controls)) {
      base::invariant_failure_abort("all source and effects controls admitted before group mutation");
    }
  }
  if (!group.carries_members_or_source()) group.status = kReplacementCommitted;
  if (group.snapshot) {
    group.snapshot->consumed = true;
    report.snapshot = true;
    report.snapshot_first_identity = group.snapshot->first_identity;
    report.snapshot_second_identity = group.snapshot->second_identity;
  }

  // Splits the group's lease into one lease per member, so that each can be released or parked
  // separately. From here members are reached through their own lease and no longer through group.
  auto leases = std::move(*acquired.lease).map();
  for (auto& place : leases) {
    if (!place) break;
    ReplacementMember& member = place->entry();
    if (member.admission == ReplacementMember::Admission::NotAdmitted) base::invariant_failure_abort("every member admitted");
    if (report.receipt_count >= report.receipts.size()) base::invariant_failure_abort("at most 64 receipts");
    // The receipt is written before the lease is moved away, as member may not be used once the
    // commit function has taken it.
    report.receipts[report.receipt_count++] = TrackReplacementReceipt{member.track, member.new_generation};
    if (member.admission == ReplacementMember::Admission::Mapping) {
      commit_mapping(engine, std::move(*place));
    } else {
      commit_instrument(engine, std::move(*place));
    }
    place.reset();
  }
  return report;
}

std::expected<SynthEngine, TrackReplacementError> SynthEngine::enable_track_replacement(SynthEngine engine,
                                                                                        std::uint64_t tail_capacity,
                                                                                        float latency_reservation) {
  return ReplacementAccess::enable(std::move(engine), tail_capacity, latency_reservation);
}

// The publisher shares the settings, mailbox and telemetry with the engine. Sharing the same
// settings object is what lets preflight_member recognise members made for this stream.
std::optional<ReplacementPublisher> SynthEngine::replacement_publisher() const {
  if (!replacement_enabled()) return std::nullopt;
  return ReplacementPublisher{replacement_.settings, replacement_.publisher_mailbox, telemetry_};
}

std::optional<ReplacementCommitReport> commit_replacement(SynthEngine& engine,
                                                          const std::array<bool, 256>* source_reserved,
                                                          std::uint64_t block_frames) noexcept {
  return ReplacementAccess::commit(engine, source_reserved, nullptr, block_frames);
}

// The latch is set even when nothing was committed or the group was refused, so the following
// block-start call skips its commit in those cases too.
std::optional<ReplacementCommitReport> commit_replacement_latched(SynthEngine& engine,
                                                                  const std::array<bool, 256>* source_reserved,
                                                                  std::uint64_t block_frames) noexcept {
  auto report = ReplacementAccess::commit(engine, source_reserved, nullptr, block_frames);
  ReplacementAccess::set_latch(engine);
  return report;
}

std::optional<ReplacementCommitReport> commit_replacement_with_sources(SynthEngine& engine,
                                                                       SourceProgramRuntime& runtime,
                                                                       std::uint64_t block_frames) noexcept {
  return ReplacementAccess::commit(engine, nullptr, &runtime, block_frames);
}

std::optional<ReplacementCommitReport> commit_replacement_with_sources_latched(SynthEngine& engine,
                                                                               SourceProgramRuntime& runtime,
                                                                               std::uint64_t block_frames) noexcept {
  auto report = ReplacementAccess::commit(engine, nullptr, &runtime, block_frames);
  ReplacementAccess::set_latch(engine);
  return report;
}

// Commits without a runtime, a reservation table or a block length. A group carrying a source is
// refused with NotEnabled on this path.
void commit_replacement_at_block_start(SynthEngine& engine) noexcept {
  if (ReplacementAccess::clear_latch(engine)) return;
  (void)ReplacementAccess::commit(engine, nullptr, nullptr, 0);
}

}  // namespace synth
