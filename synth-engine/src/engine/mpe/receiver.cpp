/*
 * Decodes MPE messages of one MIDI input into note, expression and hold commands for two tracks,
 * one for each zone. handle_message takes zone layout and bend ranges from parameter numbers
 * first, then finds the channel's zone and acts on notes and controls. Manager channels shape a
 * whole track, member channels only the notes they carry. The note table remembers which
 * identities await a note-off and how many coming note-offs belong to notes that no longer count,
 * so that an off never ends the wrong note. Layout, channel controls, bend ranges and table form
 * one state that zone changes and resets must keep consistent.
 */
#include "synth/engine/mpe/receiver.hpp"

#include "base/invariant.hpp"
#include "midi/message.hpp"

namespace synth {

namespace {

constexpr std::uint8_t kLowerManager = 0;
constexpr std::uint8_t kUpperManager = 15;

void add_saturating(std::uint64_t& counter, std::uint64_t amount) noexcept {
  if (__builtin_add_overflow(counter, amount, &counter)) counter = UINT64_MAX;
}

// The zone of a channel under a layout: the lower rule first, so that a
// layout whose zones would overlap still gives each channel one zone.
std::optional<std::uint8_t> zone_in(std::uint8_t lower, std::uint8_t upper, std::uint8_t channel) noexcept {
  if (lower != 0 && channel <= lower) return 0;
  if (upper != 0 && channel >= 15 - static_cast<int>(upper)) return 1;
  return std::nullopt;
}

bool is_manager_of(std::uint8_t zone, std::uint8_t channel) noexcept {
  // Channel 15 can also be a member: with 15 lower members it belongs to the lower zone, whose
  // manager is channel 0.
  return channel == (zone == 0 ? kLowerManager : kUpperManager);
}

bool is_lower_channel(const MpeReceiver& r, int channel) noexcept { return r.lower != 0 && channel <= r.lower; }

// Members of the upper zone lie below its manager, channel 15, and must not be claimed by the
// lower zone. With 4 upper members these are channels 11 to 14.
bool is_upper_member(const MpeReceiver& r, int channel) noexcept {
  return !is_lower_channel(r, channel) && r.upper != 0 && channel <= 14 && channel >= 15 - static_cast<int>(r.upper);
}

// Besides the controls this also drops the selected parameter number, which
// reset_channel_expression leaves alone. The caller chooses the resting timbre.
void reset_channel(MpeReceiver& r, std::uint8_t channel, std::uint8_t timbre) noexcept {
  r.rpn_selection[channel] = RpnSelection{};
  r.channel_controls[channel] = ChannelControls{8192, 0, 0, timbre, 0};
}

void reset_channel_expression(MpeReceiver& r, std::uint8_t channel) noexcept {
  // Bend 8192 is the centre. Timbre rests at the middle for members and at 0 otherwise, so the
  // layout must already be set when this runs.
  r.channel_controls[channel] = ChannelControls{8192, 0, 0, static_cast<std::uint8_t>(r.is_member_channel(channel) ? 64 : 0), 0};
}

MpeTrackCommand command_of(std::uint8_t kind, std::uint64_t note_id) noexcept {
  MpeTrackCommand command;
  command.kind = kind;
  command.note_id = note_id;
  return command;
}

void send_all_sound_off(MpeEngine& engine, std::uint8_t track) noexcept {
  (void)engine.dispatch_track_command(track, command_of(MpeTrackCommand::kAllSoundOff, 0));
}

// The layout the receiver was built with, every note forgotten, every
// counter, parameter number, range and channel expression at rest. The note
// counter is kept.
void restore(MpeReceiver& r) noexcept {
  r.lower = r.configured_lower;
  r.upper = r.configured_upper;
  r.notes.clear();
  r.rpn_selection.fill(RpnSelection{});
  r.bend_range.fill(ZoneBendRange{});
  // Must follow the two layout lines above, because the resting timbre depends on which channels
  // are members.
  for (std::uint8_t channel = 0; channel < 16; ++channel) reset_channel_expression(r, channel);
  r.routing_counters = {0, 0};
}

// A refused note-on is counted, and its coming note-off swallowed.
void refuse_note(MpeReceiver& r, std::uint8_t channel, std::uint8_t key, bool count_exhaustion) noexcept {
  if (count_exhaustion && r.next_note_serial >= MpeReceiver::kIdentityLimit) r.routing_flag = true;
  add_saturating(r.routing_counters[0], 1);
  // The sender will still send a note-off for the refused note. Counting it here keeps that off
  // from ending an older note on the same channel and key.
  add_saturating(r.notes.pending(channel, key), 1);
}

// Returns true even for a refused note, because the message was consumed. The start is dispatched
// before it is recorded, so the table holds only notes that the engine accepted.
bool note_on(MpeReceiver& r, std::uint8_t channel, std::uint8_t zone, bool manager, std::uint8_t key,
             std::uint8_t velocity, MpeEngine& engine) noexcept {
  // Refused without asking the engine when identities have run out, or when the count of offs to
  // swallow is saturated and can no longer be trusted to match.
  if (r.next_note_serial >= MpeReceiver::kIdentityLimit || r.routing_flag ||
      r.notes.pending(channel, key) == MpeNoteTable::kSaturated) {
    refuse_note(r, channel, key, true);
    return true;
  }
  // The input's tag fills the top byte, which keeps notes of different inputs apart: tag 2 and
  // serial 5 give 0x8200000000000005. The serial goes up before the dispatch, so a refused
  // identity is not used again.
  const std::uint64_t note_id = (std::uint64_t{static_cast<std::uint8_t>(r.identity_tag ^ 0x80)} << 56) + r.next_note_serial;
  ++r.next_note_serial;
  MpeTrackCommand start = command_of(MpeTrackCommand::kNoteOn, note_id);
  // A note on the manager channel starts with default expression, since the manager's own controls
  // already reach the track as global expression and would count twice.
  start.expression = manager ? ChannelExpression{} : MpeReceiver::expression(r, channel, zone, false);
  start.value = static_cast<float>(velocity < 127 ? velocity : 127) / 127.0f;
  start.key = key;
  const std::uint8_t track = r.zone_track[zone];
  if (!engine.dispatch_track_command(track, start)) {
    refuse_note(r, channel, key, false);
    return true;
  }
  // Slots of notes that ended by themselves are freed first, so the table is full only if its
  // notes really sound. This also moves their outstanding offs into the counter that insert()
  // stores with the new note.
  r.notes.reclaim_ended(engine);
  if (r.notes.insert(note_id, track, channel, key, zone)) return true;
  // 128 notes sound: start over rather than lose track of what sounds.
  send_all_sound_off(engine, r.zone_track[0]);
  send_all_sound_off(engine, r.zone_track[1]);
  restore(r);
  // The new note was silenced with the rest, so it counts as one refusal and its note-off must be
  // swallowed. Both are set after restore(), which clears them.
  r.routing_counters[0] = 1;
  r.notes.pending(channel, key) = 1;
  return true;
}

bool note_off(MpeReceiver& r, std::uint8_t channel, std::uint8_t key, MpeEngine& engine) noexcept {
  const NoteOffMatch match = r.notes.take_note_off(channel, key);
  if (match.kind == NoteOffMatch::Kind::End) {
    (void)engine.dispatch_track_command(match.track, command_of(MpeTrackCommand::kNoteOff, match.note_id));
  } else if (match.kind == NoteOffMatch::Kind::NoNote) {
    // An off that matches nothing is only counted. Swallowed offs were expected and are not
    // counted here.
    add_saturating(r.routing_counters[1], 1);
  }
  return true;
}

// A manager's value affects that channel alone, while a value on one member channel sets the range
// for all members of its zone. The controls are applied again at once, so bends already held move
// to the new range.
bool pitch_bend_sensitivity(MpeReceiver& r, std::uint8_t channel, std::uint8_t semitones, MpeEngine& engine) noexcept {
  if (semitones > 96) return false;
  const auto zone = r.zone_of(channel);
  if (!zone) return false;
  const std::uint8_t z = *zone;
  if (is_manager_of(z, channel)) {
    r.bend_range[z].manager = semitones;
    MpeReceiver::apply_channel_controls(r, channel, z, true, engine);
    return true;
  }
  r.bend_range[z].member = semitones;
  for (std::uint8_t other = 0; other < 16; ++other) {
    if (r.zone_of(other) == z && !is_manager_of(z, other)) MpeReceiver::apply_channel_controls(r, other, z, false, engine);
  }
  return true;
}

// Changes the member count of the zone whose manager sent the message; other channels are ignored.
// The other zone may shrink to make room. With 7 and 7 members, a count of 10 on channel 0 leaves
// 10 and 4, and both zones are reset; a count of 5 leaves 5 and 7, and only the lower zone is.
bool configure_zones(MpeReceiver& r, std::uint8_t channel, std::uint8_t count, MpeEngine& engine) noexcept {
  if (channel != kLowerManager && channel != kUpperManager) return false;
  const bool upper_zone = channel == kUpperManager;
  const auto layout = mpe_zone::apply_member_count(r.lower, r.upper, upper_zone, count);
  if (!layout) return false;
  const std::uint8_t old_lower = r.lower;
  const std::uint8_t old_upper = r.upper;
  const auto [lower, upper] = *layout;
  // The addressed zone is reset even if its count stays the same, the other one only if it had to
  // shrink.
  const std::array<bool, 2> reset_zone = {!upper_zone || lower != old_lower, upper_zone || upper != old_upper};

  for (std::uint8_t z = 0; z < 2; ++z) {
    if (!reset_zone[z]) continue;
    send_all_sound_off(engine, r.zone_track[z]);
    r.notes.forget_zone(z);
    r.bend_range[z] = ZoneBendRange{};
    for (std::uint8_t ch = 0; ch < 16; ++ch) {
      // Covers channels of the old and the new layout, so that neither a channel that leaves nor
      // one that joins keeps offs to swallow from notes now forgotten.
      if (zone_in(old_lower, old_upper, ch) == z || zone_in(lower, upper, ch) == z) r.notes.clear_channel(ch);
    }
  }

  r.lower = lower;
  r.upper = upper;
  for (std::uint8_t ch = 0; ch < 16; ++ch) {
    const auto before = zone_in(old_lower, old_upper, ch);
    const auto after = zone_in(lower, upper, ch);
    const bool manager_before = before && is_manager_of(*before, ch);
    const bool manager_after = after && is_manager_of(*after, ch);
    // Only channels that changed zone or role lose their controls, because a controller value
    // keeps its meaning where the role is unchanged.
    if (before != after || manager_before != manager_after) reset_channel_expression(r, ch);
  }

  // Comes last because the expression is computed from the new layout, ranges and controls. A zone
  // switched off sends the default, so its track does not keep an old bend.
  for (std::uint8_t z = 0; z < 2; ++z) {
    if (!reset_zone[z]) continue;
    const std::uint8_t members = z == 0 ? lower : upper;
    const std::uint8_t manager = z == 0 ? kLowerManager : kUpperManager;
    const ChannelExpression expression = members == 0 ? ChannelExpression{} : MpeReceiver::expression(r, manager, z, true);
    (void)engine.apply_global_expression(r.zone_track[z], expression);
  }
  return true;
}

// Parameter numbers and data entry, on any channel; none when the
// controller is not one of them.
std::optional<bool> parameter_number(MpeReceiver& r, std::uint8_t channel, std::uint8_t controller, std::uint8_t value,
                                     MpeEngine& engine) noexcept {
  RpnSelection& selection = r.rpn_selection[channel];
  switch (controller) {
    case 99:
    case 98:
      // A non-registered parameter deselects the registered one, so data entry after it is
      // consumed without changing a range or zone.
      selection.kind = 0;
      return true;
    case 101:
      selection.msb = value;
      selection.kind = 1;
      return true;
    case 100:
      selection.lsb = value;
      selection.kind = 1;
      return true;
    case 38:
      // The fine part of data entry is consumed but not used, since ranges and member counts are
      // whole numbers here.
      return true;
    case 6:
      // Both numbers have high part 0, and the low part selects: 0 is the bend range, 6 the zone
      // layout. Sending 101=0, 100=6 and 6=7 on channel 0 gives a lower zone with 7 members.
      if (selection == RpnSelection{1, 0, 0}) return pitch_bend_sensitivity(r, channel, value, engine);
      if (selection == RpnSelection{1, 0, 6}) return configure_zones(r, channel, value, engine);
      return true;
    default:
      return std::nullopt;
  }
}

// Timbre is taken from managers and members, while modulation, hold and controller reset act on a
// whole zone and are refused on member channels.
bool control_change(MpeReceiver& r, std::uint8_t channel, std::uint8_t zone, bool manager, std::uint8_t controller,
                    std::uint8_t value, MpeEngine& engine) noexcept {
  switch (controller) {
    case 74:
      r.channel_controls[channel].timbre = value;
      MpeReceiver::apply_channel_controls(r, channel, zone, manager, engine);
      return true;
    case 1:
      if (!manager) return false;
      r.channel_controls[channel].modulation = value;
      MpeReceiver::apply_channel_controls(r, channel, zone, true, engine);
      return true;
    case 64: {
      if (!manager) return false;
      MpeTrackCommand hold = command_of(MpeTrackCommand::kHold, 0);
      hold.value = value >= 64 ? 1.0f : 0.0f;
      (void)engine.dispatch_track_command(r.zone_track[zone], hold);
      return true;
    }
    case 121:
      if (!manager) return false;
      MpeReceiver::reset_zone_controls(r, zone, engine);
      return true;
    case 123:
      if (!manager) {
        r.notes.release_channel(channel, engine);
        return true;
      }
      // release_zone() frees only the slots, so the offs still to be swallowed are cleared here
      // for each channel of the zone.
      r.notes.release_zone(zone, engine);
      for (std::uint8_t ch = 0; ch < 16; ++ch) {
        if (r.zone_of(ch) == zone) r.notes.clear_channel(ch);
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

MpeNoteTable MpeNoteTable::create(std::uint64_t history_shape) {
  if (history_shape != kHistoryShape) base::invariant_failure("MIDI channel/pitch history has a fixed shape");
  MpeNoteTable table;
  table.history.assign(kHistoryShape, 0);
  return table;
}

// Records a note in the first free slot and moves the channel and key's count of offs to swallow
// into it. Those offs belong to notes older than this one, so they wait until it has ended.
// Returns false and changes nothing when all slots are taken.
bool MpeNoteTable::insert(std::uint64_t note_id, std::uint8_t track, std::uint8_t channel, std::uint8_t key,
                          std::uint8_t zone) noexcept {
  for (MpeNoteSlot& slot : slots) {
    if (slot.occupied()) continue;
    std::uint64_t& counter = pending(channel, key);
    slot = MpeNoteSlot{note_id, track, channel, zone, key, counter};
    counter = 0;
    ++occupied_count;
    return true;
  }
  return false;
}

// Matches note-offs newest first. Suppose on one key note A starts, a second is refused and B
// starts: B stores the count 1. The first off ends B and restores the count, the second is
// swallowed, and the third ends A.
NoteOffMatch MpeNoteTable::take_note_off(std::uint8_t channel, std::uint8_t key) noexcept {
  std::uint64_t& counter = pending(channel, key);
  // A saturated count no longer tells how many offs are due, so offs are ignored until the channel
  // is cleared.
  if (counter == kSaturated) return {NoteOffMatch::Kind::Ignore};
  if (counter > 0) {
    --counter;
    return {NoteOffMatch::Kind::Ignore};
  }
  MpeNoteSlot* newest = nullptr;
  for (MpeNoteSlot& slot : slots) {
    if (slot.occupied() && slot.channel == channel && slot.key == key &&
        (newest == nullptr || slot.note_id >= newest->note_id)) {
      newest = &slot;
    }
  }
  if (newest == nullptr) return {NoteOffMatch::Kind::NoNote};
  counter = newest->saved_offs;
  // Freeing changes only the state, so the identity and track can still be read for the result.
  free(*newest);
  return {NoteOffMatch::Kind::End, newest->note_id, newest->track};
}

// Ends each note of the channel and forgets the offs to be swallowed, so offs that arrive later
// are counted as unmatched.
void MpeNoteTable::release_channel(std::uint8_t channel, MpeEngine& engine) noexcept {
  for (MpeNoteSlot& slot : slots) {
    if (!slot.occupied() || slot.channel != channel) continue;
    (void)engine.dispatch_track_command(slot.track, command_of(MpeTrackCommand::kNoteOff, slot.note_id));
    free(slot);
  }
  clear_channel(channel);
}

void MpeNoteTable::release_zone(std::uint8_t zone, MpeEngine& engine) noexcept {
  for (MpeNoteSlot& slot : slots) {
    if (!slot.occupied() || slot.state != zone) continue;
    (void)engine.dispatch_track_command(slot.track, command_of(MpeTrackCommand::kNoteOff, slot.note_id));
    free(slot);
  }
}

// Reaches only notes still waiting for their off. A note that has been released keeps the
// expression it last had.
void MpeNoteTable::apply_expression(std::uint8_t channel, const ChannelExpression& expression,
                                    MpeEngine& engine) noexcept {
  for (const MpeNoteSlot& slot : slots) {
    if (!slot.occupied() || slot.channel != channel) continue;
    MpeTrackCommand update = command_of(MpeTrackCommand::kNoteExpression, slot.note_id);
    update.expression = expression;
    (void)engine.dispatch_track_command(slot.track, update);
  }
}

// Frees slots of notes that the engine no longer plays, without losing count of their offs. The
// note's own off and those saved with it pass to the next newer note on the same channel and key,
// or to the live counter if there is none. With 2 saved offs, 3 are passed on, which keeps the
// newest-first matching right.
void MpeNoteTable::reclaim_ended(const MpeEngine& engine) noexcept {
  for (MpeNoteSlot& slot : slots) {
    if (!slot.occupied() || engine.is_identified_note_active(slot.track, slot.note_id)) continue;
    free(slot);
    std::uint64_t carried = slot.saved_offs;
    add_saturating(carried, 1);  // its own note-off is still to come
    MpeNoteSlot* next = nullptr;
    for (MpeNoteSlot& other : slots) {
      if (other.occupied() && other.channel == slot.channel && other.key == slot.key && other.note_id > slot.note_id &&
          (next == nullptr || other.note_id < next->note_id)) {
        next = &other;
      }
    }
    add_saturating(next != nullptr ? next->saved_offs : pending(slot.channel, slot.key), carried);
  }
}

// Sends nothing to the engine, so the caller must have silenced the zone's track before.
void MpeNoteTable::forget_zone(std::uint8_t zone) noexcept {
  for (MpeNoteSlot& slot : slots) {
    if (slot.state == zone) free(slot);
  }
}

void MpeNoteTable::clear_channel(std::uint8_t channel) noexcept {
  for (std::uint8_t key = 0; key < 128; ++key) pending(channel, key) = 0;
}

void MpeNoteTable::clear() noexcept {
  for (MpeNoteSlot& slot : slots) slot.state = MpeNoteSlot::kFree;
  occupied_count = 0;
  for (std::uint64_t& counter : history) counter = 0;
}

// Pass occupied slots only, or the count would go wrong. The other fields are left as they are
// because take_note_off() and reclaim_ended() read them afterwards.
void MpeNoteTable::free(MpeNoteSlot& slot) noexcept {
  slot.state = MpeNoteSlot::kFree;
  --occupied_count;
}

namespace mpe_zone {

std::optional<std::pair<std::uint8_t, std::uint8_t>> apply_member_count(std::uint8_t lower, std::uint8_t upper,
                                                                        bool upper_zone, std::uint8_t count) noexcept {
  if (count > 15) return std::nullopt;
  // What remains of the 14 channels between the two managers. A count of 7 leaves 7 for the other
  // zone, while 14 and 15 leave none. A count of 0 switches the zone off and does not shrink the
  // other.
  const std::uint8_t left = count < 15 ? static_cast<std::uint8_t>(14 - count) : 0;
  if (upper_zone) return std::pair{(lower > left && lower != 0 && count != 0) ? left : lower, count};
  return std::pair{count, (upper > left && upper != 0 && count != 0) ? left : upper};
}

}  // namespace mpe_zone

std::unique_ptr<MpeReceiver> MpeReceiver::create(std::uint64_t history_shape, std::uint64_t configuration) {
  auto receiver = std::make_unique<MpeReceiver>();
  MpeReceiver& r = *receiver;
  r.notes = MpeNoteTable::create(history_shape);
  const auto byte = [configuration](int i) { return static_cast<std::uint8_t>(configuration >> (8 * i)); };
  r.lower = r.configured_lower = byte(0);
  r.upper = r.configured_upper = byte(1);
  r.identity_tag = byte(2);
  r.zone_track = {byte(3), byte(4)};
  // Runs after both member counts are set, since is_member_channel() reads them. Members start at
  // the middle timbre and other channels at 0.
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    r.channel_controls[channel].timbre = r.is_member_channel(channel) ? 64 : 0;
  }
  return receiver;
}

bool MpeReceiver::is_member_channel(std::uint8_t channel) const noexcept {
  return (lower != 0 && channel >= 1 && channel <= lower) || is_upper_member(*this, channel);
}

std::optional<std::uint8_t> MpeReceiver::zone_of(std::uint8_t channel) const noexcept {
  return zone_in(lower, upper, channel);
}

// Scales stored controls to floats; pressure, modulation and timbre go from 0 to 1. The same bend
// gives different semitones for manager and member, because each has its own range in the zone.
ChannelExpression MpeReceiver::expression(const MpeReceiver& r, std::uint8_t channel, std::uint8_t zone,
                                          bool is_manager) noexcept {
  const ChannelControls& c = r.channel_controls[channel];
  const ZoneBendRange& range = r.bend_range[zone == 0 ? 0 : 1];
  const float semitones = static_cast<float>(is_manager ? range.manager : range.member);
  const float offset = static_cast<float>(static_cast<int>(c.pitch_bend) - 8192);
  // The bend range has 8192 steps below the centre but 8191 above it. Dividing each side by its
  // own count lets 0 reach exactly -1 and 16383 exactly +1. With a range of 48 semitones, a bend
  // of 4096 gives -24.
  const float unit = c.pitch_bend < 8192 ? offset / 8192.0f : offset / 8191.0f;
  return {unit * semitones, static_cast<float>(c.pressure) / 127.0f, static_cast<float>(c.modulation) / 127.0f,
          static_cast<float>(c.timbre) / 127.0f};
}

// Sends a manager's controls to the zone's track as global expression, and a member's to each note
// on its channel. With no note there nothing is sent, but the stored controls still shape the next
// note-on.
void MpeReceiver::apply_channel_controls(MpeReceiver& r, std::uint8_t channel, std::uint8_t zone, bool is_manager,
                                         MpeEngine& engine) noexcept {
  if (channel > 15) base::invariant_failure_abort("MPE channel is below 16");
  const ChannelExpression e = expression(r, channel, zone, is_manager);
  if (is_manager) {
    (void)engine.apply_global_expression(r.zone_track[zone == 0 ? 0 : 1], e);
    return;
  }
  r.notes.apply_expression(channel, e, engine);
}

// Releases hold and puts the controls of the zone's manager and members at rest, sending each new
// value on. Zone layout, bend ranges and sounding notes are kept.
void MpeReceiver::reset_zone_controls(MpeReceiver& r, std::uint8_t zone, MpeEngine& engine) noexcept {
  const std::uint8_t z = zone == 0 ? 0 : 1;
  MpeTrackCommand hold_off = command_of(MpeTrackCommand::kHold, 0);
  hold_off.value = 0.0f;
  (void)engine.dispatch_track_command(r.zone_track[z], hold_off);
  if (z == 1) {
    for (std::uint8_t channel = 0; channel <= 14; ++channel) {
      if (!is_upper_member(r, channel)) continue;
      reset_channel(r, channel, 64);
      apply_channel_controls(r, channel, 1, false, engine);
    }
    // Channel 15 is the upper manager only if the upper zone is on and the lower zone does not
    // reach it; with 15 lower members it is one of those.
    if (r.lower <= 14 && r.upper >= 1 && r.upper <= 15) {
      reset_channel(r, 15, 0);
      apply_channel_controls(r, 15, 1, true, engine);
    }
    return;
  }
  if (r.lower == 0) return;
  reset_channel(r, 0, 0);
  apply_channel_controls(r, 0, 0, true, engine);
  for (std::uint8_t channel = 1; channel <= 15 && channel <= r.lower; ++channel) {
    reset_channel(r, channel, 64);
    apply_channel_controls(r, channel, 0, false, engine);
  }
}

bool MpeReceiver::handle_message(MpeReceiver& r, std::uint32_t packed, MpeEngine& engine) noexcept {
  const midi::MidiMessage message(packed);
  const std::uint8_t kind = message.kind();
  // Refuses invalid messages and kinds outside the range before their data is used. False tells
  // the caller that the message was not consumed.
  if (kind >= 7 || !message.is_valid()) return false;
  const std::uint8_t channel = message.channel();
  // Parameter numbers come before the zone lookup, because a manager channel whose zone is off has
  // no zone and could otherwise never switch it on.
  if (kind == 3) {
    if (const auto consumed = parameter_number(r, channel, message.data1(), message.data2(), engine)) return *consumed;
  }
  const auto zone = r.zone_of(channel);
  if (!zone) return false;
  const std::uint8_t z = *zone;
  const bool manager = is_manager_of(z, channel);
  switch (kind) {
    case 1:
      // A note-on with velocity 0 is a note-off by MIDI convention.
      if (message.data2() != 0) return note_on(r, channel, z, manager, message.data1(), message.data2(), engine);
      return note_off(r, channel, message.data1(), engine);
    case 0:
      return note_off(r, channel, message.data1(), engine);
    case 3:
      return control_change(r, channel, z, manager, message.data1(), message.data2(), engine);
    case 5:
      // The control is stored first, because apply_channel_controls() computes the expression from
      // the stored values. The same order holds for pitch bend.
      r.channel_controls[channel].pressure = message.data1();
      apply_channel_controls(r, channel, z, manager, engine);
      return true;
    case 6:
      r.channel_controls[channel].pitch_bend = message.bend_value();
      apply_channel_controls(r, channel, z, manager, engine);
      return true;
    default:
      return false;
  }
}

// Silences both tracks and returns their global expression to the default, even for a zone with no
// members, then restores the configured layout. The identity counter goes on, so notes after a
// reset get new identities.
void MpeReceiver::reset(MpeReceiver& r, MpeEngine& engine) noexcept {
  for (const std::uint8_t track : r.zone_track) {
    send_all_sound_off(engine, track);
    (void)engine.apply_global_expression(track, ChannelExpression{});
  }
  restore(r);
}

// Reports the layout in force now, which MIDI messages may have changed from the configured one.
// Sounding notes are those still held in the table, not released ones that may still ring.
MpeStatus MpeReceiver::status() const noexcept {
  return MpeStatus{
      .refused_notes = routing_counters[0],
      .unmatched_offs = routing_counters[1],
      .lower_members = lower,
      .upper_members = upper,
      .member_bend_range = {bend_range[0].member, bend_range[1].member},
      .manager_bend_range = {bend_range[0].manager, bend_range[1].manager},
      .sounding_notes = notes.occupied(),
      .identities_exhausted = routing_flag,
  };
}

}  // namespace synth
