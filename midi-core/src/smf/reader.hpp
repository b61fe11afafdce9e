#pragma once
// Byte-level Standard MIDI File reading. The bytes are untrusted: chunk and
// event lengths are checked against what remains, variable-length quantities
// take at most four bytes, and every fault is a message. Events are decoded
// one at a time from a track's data, so nothing grows with the file but the
// list of tracks.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace midi::smf {

enum class EventKind : std::uint8_t { Channel, Meta, SysEx };

inline constexpr std::uint8_t kMetaTrackName = 0x03;
inline constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
inline constexpr std::uint8_t kMetaSetTempo = 0x51;
inline constexpr std::uint8_t kMetaTimeSignature = 0x58;

struct Event {
  std::uint32_t delta = 0;
  EventKind kind = EventKind::Channel;
  std::uint8_t status = 0; // channel: the status byte; meta: its type; sysex: F0 or F7
  std::uint8_t data1 = 0;  // channel data; Time Signature: numerator
  std::uint8_t data2 = 0;  // channel data; Time Signature: denominator exponent
  std::uint32_t tempo = 0; // Set Tempo
  std::span<const std::uint8_t> payload; // meta and sysex data
};

enum class FrameRate : std::uint8_t { Fps24, Fps25, Fps29, Fps30 };

struct Division {
  bool timecode = false;
  std::uint16_t ticks_per_beat = 0; // metrical
  FrameRate fps = FrameRate::Fps24; // timecode
  std::uint8_t subframes = 0;       // timecode
};

struct File {
  std::uint16_t format = 0;
  Division division;
  std::vector<std::span<const std::uint8_t>> tracks; // each MTrk chunk's data, in file order
};

struct ReadError {
  enum class Kind { Invalid, Malformed };
  Kind kind = Kind::Malformed;
  std::string message;
};

// The header and the track chunks; unknown chunks are skipped.
std::expected<File, ReadError> read(std::span<const std::uint8_t> bytes);

// Decodes the events of one track's data in order, up to End of Track or the
// end of the data. Running status carries over meta and sysex events.
class EventReader {
public:
  explicit EventReader(std::span<const std::uint8_t> track) noexcept : data_(track) {}

  // True with the next event in `event`, false at the end.
  std::expected<bool, ReadError> next(Event& event);

private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint8_t running_ = 0;
  bool ended_ = false;
};

} // namespace midi::smf
