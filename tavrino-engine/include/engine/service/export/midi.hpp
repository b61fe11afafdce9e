#pragma once
// The Standard MIDI File form of a string performance: format 1, one track and
// one channel per physical string (lowest first), exact to the frame through
// 32,760 ticks per quarter note. Chokes become All Sound Off (controller 120).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "fret/pitch/class/voicing.hpp"
#include "seq/string_performance/finite.hpp"

namespace base::fs {
class TempFile;
}

namespace engine::exports::midi {

inline constexpr std::uint16_t kTicksPerQuarter = 32760;
inline constexpr std::uint8_t kNylonGuitarProgram = 24;  // counted from 0
inline constexpr std::uint8_t kAllSoundOff = 120;

// 60,000,000 / bpm rounded half up, in microseconds per quarter note. `bpm`
// is a validated document tempo (30..=240).
std::uint32_t tempo_for_bpm(std::uint32_t bpm) noexcept;

// Frame to tick, rounded half up: (f x 32,760,000,000 + floor(D/2)) / D with
// D = rate x tempo, in 128-bit arithmetic, keeping the low 64 bits.
std::uint64_t frame_to_tick(std::uint64_t frame, std::uint32_t sample_rate, std::uint32_t tempo) noexcept;

// "String 6 · open E2 · MIDI 40" for the lowest string (index 0) of standard tuning.
std::string string_track_name(std::size_t index, std::uint8_t open_pitch);

// What the file is made from: the compiled performance's notes and chokes
// and the document's tempo and capo-raised open pitches.
struct SmfSource {
  const std::array<std::vector<seq::PhysicalNote>, seq::kStringCount>& notes;
  std::span<const seq::StringEvent> chokes;
  std::uint32_t bpm = 120;
  fret::OpenPitches open_pitches{};
  std::uint64_t total_frames = 0;
  std::uint32_t sample_rate = 384000;
};

// The whole file's bytes, or the display text of the projection's or the
// encoder's refusal.
std::expected<std::vector<std::uint8_t>, std::string> encode_smf_file(const SmfSource& source);

// Encodes and writes the file into an open temporary file in one write; a
// write failure returns the file system's text.
std::expected<void, std::string> export_smf(const SmfSource& source, base::fs::TempFile& file);

}  // namespace engine::exports::midi
