#pragma once
// The MPE receiver's set-up and the reset of one zone's controls. Channels
// are 0..15 here (MIDI channels 1..16); channel 0 manages the lower zone and
// channel 15 the upper zone.
#include <array>
#include <cstdint>
#include <memory>

namespace synth {

// One channel's expression as the instrument receives it.
struct ChannelExpression {
  float pitch = 0.0f;
  float pressure = 0.0f;
  float modulation = 0.0f;
  float timbre = 0.0f;

  friend constexpr bool operator==(const ChannelExpression&, const ChannelExpression&) = default;
};

struct MpeTrackCommand {
  static constexpr std::uint8_t kNoteExpression = 2;
  static constexpr std::uint8_t kHold = 9;

  std::uint8_t kind = 0;
  std::uint64_t note_id = 0;
  ChannelExpression expression;
  float value = 0.0f;

  friend constexpr bool operator==(const MpeTrackCommand&, const MpeTrackCommand&) = default;
};

// What the receiver needs of the engine.
class MpeEngine {
 public:
  virtual void dispatch_track_command(std::uint8_t track, const MpeTrackCommand& command) noexcept = 0;
  // The zone instrument's global expression; the engine keeps an accepted
  // one in its track record.
  virtual bool apply_global_expression(std::uint8_t track, const ChannelExpression& expression) noexcept = 0;

 protected:
  ~MpeEngine() = default;
};

struct RpnSelection {
  std::uint8_t kind = 1;
  std::uint8_t msb = 127;
  std::uint8_t lsb = 127;

  friend constexpr bool operator==(const RpnSelection&, const RpnSelection&) = default;
};

struct MpeNoteSlot {
  static constexpr std::uint8_t kFree = 2;

  std::uint64_t note_id = 0;
  std::uint8_t track = 0;
  std::uint8_t channel = 0;
  std::uint8_t state = kFree;
};

struct ChannelControls {
  std::uint16_t pitch_bend = 8192;
  std::uint8_t pressure = 0;
  std::uint8_t modulation = 0;
  std::uint8_t timbre = 0;
  std::uint8_t spare = 0;

  friend constexpr bool operator==(const ChannelControls&, const ChannelControls&) = default;
};

struct ZoneBendRange {
  std::uint8_t manager = 2;
  std::uint8_t member = 48;
};

struct MpeReceiver {
  static constexpr std::uint64_t kHistoryShape = 2048;

  std::array<RpnSelection, 16> rpn_selection{};
  std::array<MpeNoteSlot, 128> notes{};
  std::array<std::uint64_t, kHistoryShape> history{};
  std::array<ChannelControls, 16> channel_controls{};
  std::uint64_t next_note_serial = 1;
  // Kept by the MIDI routing.
  std::array<std::uint64_t, 2> routing_counters{};
  std::array<ZoneBendRange, 2> bend_range{};
  std::uint8_t lower = 0;
  std::uint8_t upper = 0;
  bool routing_flag = false;
  std::uint8_t configured_lower = 0;
  std::uint8_t configured_upper = 0;
  std::uint8_t identity_tag = 0;
  std::array<std::uint8_t, 2> zone_track{};

  // configuration bytes, least significant first: lower members, upper
  // members, identity tag, lower zone track, upper zone track. A history of
  // any shape but 2048 entries is a broken invariant.
  static std::unique_ptr<MpeReceiver> create(std::uint64_t history_shape, std::uint64_t configuration);

  bool is_member_channel(std::uint8_t channel) const noexcept;

  // Sends hold off to the zone's track, then resets and applies each of the
  // zone's channels. zone 0 is the lower zone, anything else the upper.
  static void reset_zone_controls(MpeReceiver& receiver, std::uint8_t zone, MpeEngine& engine) noexcept;
  static void apply_channel_controls(MpeReceiver& receiver, std::uint8_t channel, std::uint8_t zone, bool is_manager,
                                     MpeEngine& engine) noexcept;
  static ChannelExpression expression(const MpeReceiver& receiver, std::uint8_t channel, std::uint8_t zone,
                                      bool is_manager) noexcept;
};

}  // namespace synth
