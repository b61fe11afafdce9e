#pragma once
// Writing Standard MIDI Files (format 1) from timed note tracks, controller
// changes, a tempo map and meter changes. Every bound is checked before any
// byte is produced.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace midi {

// A note in ticks of the file's division.
struct MidiNote {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;
  friend bool operator==(const MidiNote&, const MidiNote&) = default;
};

struct SmfHeader {
  std::uint64_t end_tick = 0;   // every track ends here; below 2^32
  std::uint32_t tempo = 500000; // microseconds per quarter note when the tempo map is empty
  std::uint16_t ppq = 480;      // ticks per quarter note, 1..=32767
};

struct TempoPoint {
  std::uint64_t tick = 0;
  std::uint32_t tempo = 0; // microseconds per quarter note
};

struct Meter {
  std::uint8_t numerator = 4;
  std::uint8_t denominator = 4;
  friend bool operator==(const Meter&, const Meter&) = default;
};

struct TempoMap {
  std::vector<TempoPoint> points; // empty, or opening at tick 0 with rising ticks
  std::optional<Meter> initial_meter;
};

struct MeterChange {
  std::uint64_t tick = 0;
  std::uint8_t numerator = 4;
  std::uint8_t denominator = 4;
};

struct SmfTrack {
  std::string name; // at most 1024 bytes
  std::vector<MidiNote> notes;
  std::optional<std::uint8_t> program;
  std::uint8_t channel = 0;
};

struct SmfControl {
  std::uint64_t track = 0; // index into the track list
  std::uint64_t tick = 0;
  std::uint8_t controller = 0;
  std::uint8_t value = 0;
};

inline constexpr std::size_t kMaxSmfTracks = 128;
inline constexpr std::size_t kMaxSmfNotes = 262144;
inline constexpr std::size_t kMaxSmfControls = 262144;
inline constexpr std::size_t kMaxSmfTrackNameBytes = 1024;

class SmfExportError {
public:
  enum class Kind { InvalidExport, SizeBounds, EncodingFailed };

  static SmfExportError invalid_export(const char* text) { return {Kind::InvalidExport, text}; }
  static SmfExportError size_bounds() { return {Kind::SizeBounds, {}}; }
  static SmfExportError encoding_failed(std::string message) { return {Kind::EncodingFailed, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  // The InvalidExport text or the writer's message; empty for SizeBounds.
  const std::string& detail() const noexcept { return detail_; }

  friend bool operator==(const SmfExportError&, const SmfExportError&) = default;

private:
  SmfExportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

std::string display_text(const SmfExportError& error);

namespace encode {

// The bytes of a format-1 file: a conductor track named "Tempo" with the tempo
// and meter events, then one track per SmfTrack. Nothing partial on failure.
std::expected<std::vector<std::uint8_t>, SmfExportError>
encode_smf(const SmfHeader& header, const std::vector<SmfTrack>& tracks,
           const std::vector<SmfControl>& controls, TempoMap tempo_map,
           const std::vector<MeterChange>& meters);

} // namespace encode
} // namespace midi
