#pragma once
// The MPE receiver of one MPE input: it splits the 16 MIDI channels into a
// lower and an upper zone, keeps each channel's expression, turns note-ons
// into identified notes on the zone's engine track and pairs note-offs with
// the notes they end. Channels are 0..15 here (MIDI channels 1..16); channel
// 0 manages the lower zone and channel 15 the upper zone. Everything after
// `create` runs on the thread that renders the engine and never allocates.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace synth {

// One channel's expression as the instrument receives it: bend in
// semitones, then pressure, modulation and timbre in 0..1.
struct ChannelExpression {
  float pitch = 0.0f;
  float pressure = 0.0f;
  float modulation = 0.0f;
  float timbre = 0.0f;

  friend constexpr bool operator==(const ChannelExpression&, const ChannelExpression&) = default;
};

// A command for one engine track. The identified kinds carry the note
// identity; a note start also its expression, velocity (in `value`) and key.
struct MpeTrackCommand {
  static constexpr std::uint8_t kNoteOn = 0;
  static constexpr std::uint8_t kNoteOff = 1;
  static constexpr std::uint8_t kNoteExpression = 2;
  static constexpr std::uint8_t kHold = 9;
  static constexpr std::uint8_t kAllSoundOff = 11;

  std::uint8_t kind = 0;
  std::uint64_t note_id = 0;
  ChannelExpression expression;
  float value = 0.0f;
  std::uint8_t key = 0;

  friend constexpr bool operator==(const MpeTrackCommand&, const MpeTrackCommand&) = default;
};

// What the receiver needs of the engine.
class MpeEngine {
 public:
  // True when the track took the command; a missing track takes nothing.
  virtual bool dispatch_track_command(std::uint8_t track, const MpeTrackCommand& command) noexcept = 0;
  // The zone instrument's global expression; the engine keeps an accepted
  // one in its track record.
  virtual bool apply_global_expression(std::uint8_t track, const ChannelExpression& expression) noexcept = 0;
  // Whether the track's instrument still sounds the note; false for a
  // missing track.
  virtual bool is_identified_note_active(std::uint8_t track, std::uint64_t note_id) const noexcept = 0;

 protected:
  ~MpeEngine() = default;
};

struct RpnSelection {
  std::uint8_t kind = 1;  // 1 registered, 0 non-registered
  std::uint8_t msb = 127;
  std::uint8_t lsb = 127;

  friend constexpr bool operator==(const RpnSelection&, const RpnSelection&) = default;
};

struct MpeNoteSlot {
  static constexpr std::uint8_t kFree = 2;

  std::uint64_t note_id = 0;
  std::uint8_t track = 0;
  std::uint8_t channel = 0;
  std::uint8_t state = kFree;  // 0 lower zone, 1 upper zone, 2 free
  std::uint8_t key = 0;
  // The note-offs on this channel and key still to be swallowed when this
  // note's own note-off has arrived.
  std::uint64_t saved_offs = 0;

  bool occupied() const noexcept { return state != kFree; }
};

// The answer to a note-off.
struct NoteOffMatch {
  enum class Kind : std::uint8_t { End, Ignore, NoNote };

  Kind kind = Kind::NoNote;
  std::uint64_t note_id = 0;
  std::uint8_t track = 0;

  friend constexpr bool operator==(const NoteOffMatch&, const NoteOffMatch&) = default;
};

// The receiver's record of the notes it started, and per channel and key the
// note-offs to swallow that no sounding note holds (saturated at 2^64 - 1:
// every later note-off on that key is swallowed until the channel is
// released). A larger identity is a newer note.
struct MpeNoteTable {
  static constexpr std::uint64_t kHistoryShape = 2048;
  static constexpr std::uint64_t kSaturated = UINT64_MAX;

  std::array<MpeNoteSlot, 128> slots{};
  std::vector<std::uint64_t> history;  // channel * 128 + key
  // The occupied slots, kept by the operations below.
  std::uint16_t occupied_count = 0;

  // 128 free slots and `history_shape` zero counters; any shape but 2048 is a
  // broken invariant.
  static MpeNoteTable create(std::uint64_t history_shape);

  std::uint64_t& pending(std::uint8_t channel, std::uint8_t key) noexcept { return history[channel * 128u + key]; }

  // Takes the lowest free slot, moving the key's counter into it; false when
  // all 128 are taken.
  bool insert(std::uint64_t note_id, std::uint8_t track, std::uint8_t channel, std::uint8_t key,
              std::uint8_t zone) noexcept;
  // Ignore while the key's counter is above 0 (counting it down unless
  // saturated); else frees the newest note on the key and hands back its
  // saved counter.
  NoteOffMatch take_note_off(std::uint8_t channel, std::uint8_t key) noexcept;
  // Release of every note on the channel, then its counters cleared.
  void release_channel(std::uint8_t channel, MpeEngine& engine) noexcept;
  // Release of every note of the zone; the counters stay.
  void release_zone(std::uint8_t zone, MpeEngine& engine) noexcept;
  // The expression update to every note on the channel.
  void apply_expression(std::uint8_t channel, const ChannelExpression& expression, MpeEngine& engine) noexcept;
  // Frees the notes whose voices have ended on their own; each hands its
  // own note-off still to come, and what it saved, to the next newer note on
  // its key or to the key's counter.
  void reclaim_ended(const MpeEngine& engine) noexcept;
  // Frees the zone's slots without sending anything.
  void forget_zone(std::uint8_t zone) noexcept;
  void clear_channel(std::uint8_t channel) noexcept;
  // Every slot free and every counter 0.
  void clear() noexcept;
  std::uint16_t occupied() const noexcept { return occupied_count; }

 private:
  void free(MpeNoteSlot& slot) noexcept;
};

namespace mpe_zone {
// The layout after an MPE Configuration Message with `count` members for
// one zone; the other zone shrinks when the two would overlap. None for a
// count above 15.
std::optional<std::pair<std::uint8_t, std::uint8_t>> apply_member_count(std::uint8_t lower, std::uint8_t upper,
                                                                        bool upper_zone, std::uint8_t count) noexcept;
}  // namespace mpe_zone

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

  friend constexpr bool operator==(const ZoneBendRange&, const ZoneBendRange&) = default;
};

// The receiver's published counters and layout.
struct MpeStatus {
  std::uint64_t refused_notes = 0;
  std::uint64_t unmatched_offs = 0;
  std::uint8_t lower_members = 0;
  std::uint8_t upper_members = 0;
  std::array<std::uint8_t, 2> member_bend_range{};   // lower, upper
  std::array<std::uint8_t, 2> manager_bend_range{};  // lower, upper
  std::uint16_t sounding_notes = 0;
  bool identities_exhausted = false;

  friend constexpr bool operator==(const MpeStatus&, const MpeStatus&) = default;
};

struct MpeReceiver {
  static constexpr std::uint64_t kHistoryShape = MpeNoteTable::kHistoryShape;
  // Note counters stay below this; a receiver that reaches it refuses every
  // later note-on.
  static constexpr std::uint64_t kIdentityLimit = std::uint64_t{1} << 56;

  std::array<RpnSelection, 16> rpn_selection{};
  MpeNoteTable notes;
  std::array<ChannelControls, 16> channel_controls{};
  std::uint64_t next_note_serial = 1;
  // Refused note-ons, then note-offs that matched no note; both saturate.
  std::array<std::uint64_t, 2> routing_counters{};
  std::array<ZoneBendRange, 2> bend_range{};
  std::uint8_t lower = 0;
  std::uint8_t upper = 0;
  // Set once the note counter has run out.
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
  // The zone of the channel under the current layout (0 lower, 1 upper),
  // none outside both.
  std::optional<std::uint8_t> zone_of(std::uint8_t channel) const noexcept;

  // Sends hold off to the zone's track, then resets and applies each of the
  // zone's channels. zone 0 is the lower zone, anything else the upper.
  static void reset_zone_controls(MpeReceiver& receiver, std::uint8_t zone, MpeEngine& engine) noexcept;
  // Re-sends one channel's expression: a member's to each of its notes, a
  // manager's to the zone track as its global expression.
  static void apply_channel_controls(MpeReceiver& receiver, std::uint8_t channel, std::uint8_t zone, bool is_manager,
                                     MpeEngine& engine) noexcept;
  static ChannelExpression expression(const MpeReceiver& receiver, std::uint8_t channel, std::uint8_t zone,
                                      bool is_manager) noexcept;

  // One packed channel message (kind, channel, data 1, data 2 from the
  // least significant byte; a bend's 14-bit value in the upper half). True
  // when consumed, also when only parameter-number state changed or a note
  // was refused; false when not handled.
  static bool handle_message(MpeReceiver& receiver, std::uint32_t message, MpeEngine& engine) noexcept;
  // Silences both zone tracks, clears their global expressions and returns
  // to the built state; the note counter keeps growing.
  static void reset(MpeReceiver& receiver, MpeEngine& engine) noexcept;
  MpeStatus status() const noexcept;
};

// The receiver of an MPE input is the engine's MPE router.
using MpeRouter = MpeReceiver;

}  // namespace synth
