#pragma once
// Reading Standard MIDI Files (formats 0 and 1, metrical division) into notes
// and a bar grid in seconds. The input is untrusted: every fault is a message.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "midi/files/encode.hpp"

namespace midi {

struct ImportedNote {
  double start = 0.0;    // seconds
  double duration = 0.0; // seconds
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;
  friend bool operator==(const ImportedNote&, const ImportedNote&) = default;
};

struct ImportedTrack {
  std::optional<std::string> name;
  std::vector<ImportedNote> notes; // by start, then key
  bool has_channel = false;        // false only for a file track without notes
  std::uint8_t channel = 0;
  std::optional<std::uint8_t> program;
  bool drum = false; // channel 9, the tenth MIDI channel
};

struct Bar {
  std::uint64_t number = 0; // from 1
  double start = 0.0;       // seconds
  double end = 0.0;
};

inline constexpr std::size_t kMaxImportedBars = 100000;

struct ImportedMidi {
  std::vector<ImportedTrack> tracks;
  std::vector<Bar> bars;
  double bpm = 120.0; // at tick 0
  Meter meter;        // at tick 0
};

class SmfImportError {
public:
  enum class Kind { Io, ParseFailed };

  static SmfImportError io(std::string error) { return {Kind::Io, std::move(error)}; }
  static SmfImportError parse_failed(std::string text) { return {Kind::ParseFailed, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

private:
  SmfImportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

std::string display_text(const SmfImportError& error);

namespace files {

// Reads a whole file's bytes. Returns the picture of its music or the text of
// the first fault.
std::expected<ImportedMidi, std::string> parse_midi(std::span<const std::uint8_t> bytes);

// Reads the file at `path` and parses it.
std::expected<ImportedMidi, SmfImportError> import_midi_file(const std::filesystem::path& path);

} // namespace files
} // namespace midi
