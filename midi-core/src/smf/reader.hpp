#pragma once
// Byte-level Standard MIDI File reading. The bytes are untrusted: chunk and
// event lengths are checked against what remains, variable-length quantities
// take at most four bytes, and every fault is a message.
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
  std::size_t offset = 0;  // meta and sysex payload within the file's bytes
  std::size_t length = 0;
};

struct Track {
  std::vector<Event> events;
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
  std::vector<Track> tracks;
};

struct ReadError {
  enum class Kind { Invalid, Malformed };
  Kind kind = Kind::Malformed;
  std::string message;
};

std::expected<File, ReadError> read(std::span<const std::uint8_t> bytes);

} // namespace midi::smf
