/*
 * Connects MPE receivers to a synth engine. Installation checks the configurations, reserves
 * storage, creates one receiver per configured input and hands receivers and status entries to the
 * engine and its telemetry. Later each MIDI message goes to the receiver of its input, which calls
 * back through a dispatch adapter that turns MPE commands into track commands. After each message
 * or reset the receiver's status is published again, so telemetry follows the receiver.
 */
#include "synth/engine/mpe/host.hpp"

#include <utility>

#include "base/invariant.hpp"
#include "synth/engine/replacement.hpp"

namespace synth {

namespace {

// The arrays are indexed by input number, so their size is the highest number plus one: inputs 0
// and 5 need 6 entries, four of them unused. An empty list needs none.
std::size_t input_count(std::span<const MpeInputConfig> configs) noexcept {
  std::size_t count = 0;
  for (const MpeInputConfig& config : configs) count = std::max<std::size_t>(count, std::size_t{config.input} + 1);
  return count;
}

// The status entries of `inputs` inputs: the share of the host's storage that
// the telemetry holds.
dsp::StorageSize status_storage(std::size_t inputs) noexcept {
  return {sizeof(PublishedMpeInputStatus) * inputs, inputs > 0 ? 1u : 0u};
}

// Packs one field into each byte, lowest first. Members 7 and 7, input 2, tracks 3 and 4 give
// 0x0403020707. MpeReceiver::create and PublishedMpeInputStatus::load unpack the same order, so
// all three must change together.
std::uint64_t configuration_word(const MpeInputConfig& config) noexcept {
  return std::uint64_t{config.lower_members} | std::uint64_t{config.upper_members} << 8 |
         std::uint64_t{config.input} << 16 | std::uint64_t{config.lower_track} << 24 |
         std::uint64_t{config.upper_track} << 32;
}

// Pairs the live state with the layout the receiver was built with; the two differ after a MIDI
// message has changed the zones.
MpeInputStatus status_of(const MpeReceiver& receiver) noexcept {
  return {receiver.status(), MpeInputRecord{receiver.configured_lower, receiver.configured_upper,
                                            receiver.identity_tag, receiver.zone_track[0], receiver.zone_track[1]}};
}

// Field by field: the receiver's modulation (controller 1) is the note's
// fourth controller, its timbre (controller 74) the note's timbre.
NoteExpression note_expression_of(const ChannelExpression& e) noexcept {
  return {.pitch_offset = e.pitch, .pressure = e.pressure, .timbre = e.timbre, .fourth = e.modulation};
}

}  // namespace

void PublishedMpeInputStatus::store(const MpeInputStatus& status) noexcept {
  constexpr auto relaxed = std::memory_order_relaxed;
  const MpeStatus& r = status.receiver;
  refused_notes.store(r.refused_notes, relaxed);
  unmatched_offs.store(r.unmatched_offs, relaxed);
  lower_members.store(r.lower_members, relaxed);
  upper_members.store(r.upper_members, relaxed);
  lower_member_range.store(r.member_bend_range[0], relaxed);
  upper_member_range.store(r.member_bend_range[1], relaxed);
  lower_manager_range.store(r.manager_bend_range[0], relaxed);
  upper_manager_range.store(r.manager_bend_range[1], relaxed);
  sounding_notes.store(r.sounding_notes, relaxed);
  config.store(configuration_word(status.config), relaxed);
  identities_exhausted.store(r.identities_exhausted, relaxed);
  // Written last with release order, so a reader that sees the flag set also sees the fields of
  // the first store. Later stores change fields one by one, and a load that overlaps them may
  // combine two states.
  present.store(true, std::memory_order_release);
}

std::optional<MpeInputStatus> PublishedMpeInputStatus::load() const noexcept {
  // The acquire load pairs with the release store above. An input that was never configured has
  // never been stored and stays absent.
  if (!present.load(std::memory_order_acquire)) return std::nullopt;
  constexpr auto relaxed = std::memory_order_relaxed;
  const std::uint64_t word = config.load(relaxed);
  const auto byte = [word](int i) { return static_cast<std::uint8_t>(word >> (8 * i)); };
  MpeInputStatus status;
  // The unpacking below must mirror store(): index 0 is the lower zone and index 1 the upper zone
  // in both range arrays.
  status.receiver = MpeStatus{
      .refused_notes = refused_notes.load(relaxed),
      .unmatched_offs = unmatched_offs.load(relaxed),
      .lower_members = lower_members.load(relaxed),
      .upper_members = upper_members.load(relaxed),
      .member_bend_range = {lower_member_range.load(relaxed), upper_member_range.load(relaxed)},
      .manager_bend_range = {lower_manager_range.load(relaxed), upper_manager_range.load(relaxed)},
      .sounding_notes = sounding_notes.load(relaxed),
      .identities_exhausted = identities_exhausted.load(relaxed),
  };
  status.config = {byte(0), byte(1), byte(2), byte(3), byte(4)};
  return status;
}

namespace mpe_input {
// Computes everything that installing the inputs will hold, so it can be reserved before anything
// is allocated. Checking the list first bounds the input numbers, and so the array sizes, to 16.
std::expected<dsp::StorageSize, MpeInputError> storage_size(std::span<const MpeInputConfig> configs) {
  if (auto checked = mpe_config::check_distinct(configs); !checked) return std::unexpected(checked.error());
  const auto overflow = [] {
    return MpeInputError::Admission{AdmissionError::Layout{dsp::StorageLayoutError::CapacityOverflow}};
  };
  const std::size_t inputs = input_count(configs);
  // Two blocks for each receiver: the object and its note history. Receivers are counted by
  // configuration, while the arrays are counted by highest input, so inputs 0 and 5 need two
  // receivers but six pointers and six status entries.
  const dsp::StorageSize receiver{sizeof(MpeReceiver) + MpeReceiver::kHistoryShape * sizeof(std::uint64_t), 2};
  const dsp::StorageSize slot_array{sizeof(std::unique_ptr<MpeReceiver>) * inputs, inputs > 0 ? 1u : 0u};
  const auto receivers = receiver.checked_scale(configs.size());
  if (!receivers) return std::unexpected(overflow());
  const auto total = dsp::StorageSize::checked_total4(*receivers, slot_array, status_storage(inputs), {});
  if (!total) return std::unexpected(overflow());
  return *total;
}
}  // namespace mpe_input

// Each MPE command becomes one track command, and the engine's answer is passed back. The receiver
// depends on that answer for note starts, since a refused start must have its note-off swallowed.
bool EngineMpeDispatch::dispatch_track_command(std::uint8_t track, const MpeTrackCommand& command) noexcept {
  switch (command.kind) {
    case MpeTrackCommand::kNoteOn:
      return engine_.dispatch_track_command(
          track, TrackCommand::identified({IdentifiedNoteEvent::Start{note_expression_of(command.expression),
                                                                      command.note_id, 0.0f, command.value,
                                                                      command.key}}));
    case MpeTrackCommand::kNoteOff:
      return engine_.dispatch_track_command(track,
                                            TrackCommand::identified({IdentifiedNoteEvent::Release{command.note_id}}));
    case MpeTrackCommand::kNoteExpression:
      return engine_.dispatch_track_command(
          track, TrackCommand::identified({IdentifiedNoteEvent::ExpressionUpdate{
                     command.note_id, note_expression_of(command.expression)}}));
    case MpeTrackCommand::kHold:
      // Hold arrives as a number, and any value other than zero means on.
      return engine_.dispatch_track_command(track, TrackCommand::hold(command.value != 0.0f));
    case MpeTrackCommand::kAllSoundOff:
      return engine_.dispatch_track_command(track, TrackCommand::all_sound_off());
    default:
      return false;
  }
}

bool EngineMpeDispatch::apply_global_expression(std::uint8_t index, const ChannelExpression& expression) noexcept {
  const auto tracks = engine_.tracks();
  if (index >= tracks.size()) return false;
  EngineTrack& track = tracks[index];
  const NoteExpression e = note_expression_of(expression);
  // The track remembers the expression only after the instrument has accepted it, so the stored
  // copy never holds a refused value.
  if (!track.instrument->apply_global_expression(e)) return false;
  track.global_expression = e;
  track.global_expression_present = 1;
  return true;
}

// A note also counts as active while it rings in an old tail. Otherwise the receiver would treat
// it as ended, drop its slot and swallow its note-off.
bool EngineMpeDispatch::is_identified_note_active(std::uint8_t index, std::uint64_t note_id) const noexcept {
  const auto tracks = engine_.tracks();
  return index < tracks.size() && (tracks[index].instrument->is_identified_note_active(note_id) ||
                                   old_tails_play_identified_note(tracks[index], note_id));
}

// Takes the engine by value and gives it back with the inputs attached; on an error the engine is
// destroyed with the call. An empty list passes and leaves the engine without inputs.
std::expected<SynthEngine, MpeInputError> MidiInputHost::install(SynthEngine engine,
                                                                 std::vector<MpeInputConfig> configs) {
  if (auto checked = mpe_config::check_against_engine(configs, *engine.telemetry_); !checked) {
    return std::unexpected(checked.error());
  }
  const auto total = mpe_input::storage_size(configs);
  if (!total) return std::unexpected(total.error());
  const std::size_t inputs = input_count(configs);

  std::optional<dsp::ResourceReservation> receivers_share;
  std::optional<dsp::ResourceReservation> status_share;
  if (engine.pool_ && !total->is_zero()) {
    auto reserved = engine.pool_->try_reserve(*total);
    if (!reserved) return std::unexpected(MpeInputError::Admission{admission_from_pool(reserved.error())});
    // The total is reserved at once, so it is granted or refused as a whole. An empty second
    // reservation then takes over the status part. The split is needed because the status entries
    // belong to the shared telemetry, which can outlive the engine and its receivers.
    auto status = engine.pool_->try_reserve(dsp::StorageSize{});
    if (!status || !dsp::ResourcePool::transfer(*reserved, *status, status_storage(inputs))) {
      base::invariant_failure("a reservation splits within its own pool");
    }
    receivers_share = std::move(*reserved);
    status_share = std::move(*status);
  }

  // Inputs without a configuration keep a null receiver and an absent status, which the functions
  // below test for.
  std::vector<std::unique_ptr<MpeReceiver>> receivers(inputs);
  std::vector<PublishedMpeInputStatus> status(inputs);
  for (const MpeInputConfig& config : configs) {
    auto receiver = MpeReceiver::create(MpeReceiver::kHistoryShape, configuration_word(config));
    status[config.input].store(status_of(*receiver));
    receivers[config.input] = std::move(receiver);
  }

  engine.midi_inputs_ = std::move(receivers);
  engine.midi_input_reservation_ = std::move(receivers_share);

  // The status vector is replaced without synchronisation, which is allowed only while the engine
  // is the sole owner of its telemetry.
  if (engine.telemetry_.use_count() != 1) base::invariant_failure("constructor telemetry has not been published");
  EngineTelemetry& telemetry = *engine.telemetry_;
  telemetry.midi_input_status = std::move(status);
  telemetry.midi_input_reservation = std::move(status_share);
  return engine;
}

// Returns whether the receiver consumed the message; an input without a receiver gives false. The
// status is published in both cases.
bool MidiInputHost::apply_message(SynthEngine& engine, std::uint8_t input, std::uint32_t message) noexcept {
  if (input >= engine.midi_inputs_.size() || !engine.midi_inputs_[input]) return false;
  MpeReceiver& receiver = *engine.midi_inputs_[input];
  // The adapter only refers to the engine, so it is cheap to make for each call and must not
  // outlive it.
  EngineMpeDispatch dispatch(engine);
  const bool handled = MpeReceiver::handle_message(receiver, message, dispatch);
  auto& status = engine.telemetry_->midi_input_status;
  if (input < status.size()) status[input].store(status_of(receiver));
  return handled;
}

// True means that a receiver exists and was reset. The status is published again because the reset
// restores the layout and clears the counters.
bool MidiInputHost::apply_reset(SynthEngine& engine, std::uint8_t input) noexcept {
  if (input >= engine.midi_inputs_.size() || !engine.midi_inputs_[input]) return false;
  MpeReceiver& receiver = *engine.midi_inputs_[input];
  EngineMpeDispatch dispatch(engine);
  MpeReceiver::reset(receiver, dispatch);
  auto& status = engine.telemetry_->midi_input_status;
  if (input < status.size()) status[input].store(status_of(receiver));
  return true;
}

}  // namespace synth
