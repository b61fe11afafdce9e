/*
 * Keeps the state of a two-zone MPE receiver and turns raw channel controls into expression for
 * the engine. The lower zone is managed from channel 0 and the upper from channel 15, and the two
 * zone sizes decide which channels are members. A zone reset restores the stored controls of a
 * channel first and then sends them through apply_channel_controls, which reads that stored state.
 */
#include "synth/mpe/receiver.hpp"

#include "base/invariant.hpp"

namespace synth {

namespace {

// Channel 0 passes too, so this covers the manager as well as the members; is_member_channel
// excludes it.
bool is_lower_channel(const MpeReceiver& r, int channel) noexcept { return r.lower != 0 && channel <= r.lower; }

bool is_upper_member(const MpeReceiver& r, int channel) noexcept {
  // An upper size of 3 takes channels 12, 13 and 14. Where the zones overlap, the lower one wins.
  return !is_lower_channel(r, channel) && r.upper != 0 && channel <= 14 && channel >= 15 - static_cast<int>(r.upper);
}

void reset_channel(MpeReceiver& r, std::uint8_t channel, std::uint8_t timbre) noexcept {
  r.rpn_selection[channel] = RpnSelection{};
  r.channel_controls[channel] = ChannelControls{8192, 0, 0, timbre, 0};
}

}  // namespace

std::unique_ptr<MpeReceiver> MpeReceiver::create(std::uint64_t history_shape, std::uint64_t configuration) {
  if (history_shape != kHistoryShape) base::invariant_failure("MIDI channel/pitch history has a fixed shape");
  auto receiver = std::make_unique<MpeReceiver>();
  MpeReceiver& r = *receiver;
  const auto byte = [configuration](int i) { return static_cast<std::uint8_t>(configuration >> (8 * i)); };
  // A configuration of 0x0205 gives a lower size of 5 and an upper size of 2; the next bytes hold
  // the tag and the two tracks.
  r.lower = r.configured_lower = byte(0);
  r.upper = r.configured_upper = byte(1);
  r.identity_tag = byte(2);
  r.zone_track = {byte(3), byte(4)};
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    // Needs the zone sizes assigned above, since membership is read from them.
    r.channel_controls[channel].timbre = r.is_member_channel(channel) ? 64 : 0;
  }
  return receiver;
}

bool MpeReceiver::is_member_channel(std::uint8_t channel) const noexcept {
  return (lower != 0 && channel >= 1 && channel <= lower) || is_upper_member(*this, channel);
}

ChannelExpression MpeReceiver::expression(const MpeReceiver& r, std::uint8_t channel, std::uint8_t zone,
                                          bool is_manager) noexcept {
  const ChannelControls& c = r.channel_controls[channel];
  const ZoneBendRange& range = r.bend_range[zone == 0 ? 0 : 1];
  const float semitones = static_cast<float>(is_manager ? range.manager : range.member);
  const float offset = static_cast<float>(static_cast<int>(c.pitch_bend) - 8192);
  // The bend range is uneven around 8192, so each side has its own divisor: 0 gives exactly -1 and
  // 16383 gives exactly +1.
  const float unit = c.pitch_bend < 8192 ? offset / 8192.0f : offset / 8191.0f;
  return {unit * semitones, static_cast<float>(c.pressure) / 127.0f, static_cast<float>(c.modulation) / 127.0f,
          static_cast<float>(c.timbre) / 127.0f};
}

void MpeReceiver::apply_channel_controls(MpeReceiver& r, std::uint8_t channel, std::uint8_t zone, bool is_manager,
                                         MpeEngine& engine) noexcept {
  if (channel > 15) base::invariant_failure_abort("MPE channel is below 16");
  const ChannelExpression e = expression(r, channel, zone, is_manager);
  if (is_manager) {
    (void)engine.apply_global_expression(r.zone_track[zone == 0 ? 0 : 1], e);
    return;
  }
  for (const MpeNoteSlot& slot : r.notes) {
    if (slot.state == MpeNoteSlot::kFree || slot.channel != channel) continue;
    MpeTrackCommand command;
    command.kind = MpeTrackCommand::kNoteExpression;
    command.note_id = slot.note_id;
    command.expression = e;
    engine.dispatch_track_command(slot.track, command);
  }
}

void MpeReceiver::reset_zone_controls(MpeReceiver& r, std::uint8_t zone, MpeEngine& engine) noexcept {
  const std::uint8_t z = zone == 0 ? 0 : 1;
  MpeTrackCommand hold_off;
  hold_off.kind = MpeTrackCommand::kHold;
  hold_off.value = 0.0f;
  // Sent before any zone size is looked at, so the hold is released even when the zone is empty.
  engine.dispatch_track_command(r.zone_track[z], hold_off);
  if (z == 1) {
    for (std::uint8_t channel = 0; channel <= 14; ++channel) {
      if (!is_upper_member(r, channel)) continue;
      reset_channel(r, channel, 64);
      apply_channel_controls(r, channel, 1, false, engine);
    }
    // With a lower size of 15, channel 15 is a lower member and must not be reset as the upper
    // manager.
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

}  // namespace synth
