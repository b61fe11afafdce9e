/*
 * Converts each string's notes to MIDI, refusing the whole set if one note is detuned, and cuts
 * overlaps between notes of the same key.
 */
#include "seq/string_performance/finite.hpp"
#include "base/num.hpp"

#include <algorithm>
#include <cmath>

namespace seq::compile {

std::expected<std::array<std::vector<MidiNote>, kStringCount>, StringPerformanceError> project_midi(
    const std::array<std::vector<PhysicalNote>, kStringCount>& notes) {
  for (const auto& string_notes : notes) {
    for (const PhysicalNote& note : string_notes) {
      if (!(note.detune_cents == 0.0f)) {
        return std::unexpected(StringPerformanceError::of(StringPerformanceErrorKind::MidiDetune));
      }
    }
  }

  std::array<std::vector<MidiNote>, kStringCount> out;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    struct Later {
      bool seen = false;
      std::uint64_t start = 0;
    };
    std::array<Later, 128> later{};
    std::vector<MidiNote>& midi = out[s];
    midi.reserve(notes[s].size());
    // Going backwards, each key's cell holds the start of the next later note: spans 0 to 500 and
    // 400 to 900 become 0 to 400 and 400 to 900.
    for (auto it = notes[s].rbegin(); it != notes[s].rend(); ++it) {
      Later& cell = later[it->key & 127u];
      const std::uint64_t end = cell.seen && cell.start < it->end ? cell.start : it->end;
      cell = Later{true, it->start};
      const long scaled = base::saturating_cast<long>(std::round(it->level * 127.0f));
      // Level 0.5 gives 64; very quiet notes are raised to 1, since MIDI reads velocity 0 as
      // note-off.
      const auto velocity = static_cast<std::uint8_t>(std::clamp(scaled, 1L, 127L));
      midi.push_back(MidiNote{it->start, end, it->key, velocity});
    }
    std::reverse(midi.begin(), midi.end());
  }
  return out;
}

} // namespace seq::compile
