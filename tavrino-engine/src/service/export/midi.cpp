/*
 * Converts a compiled performance from sample frames to MIDI ticks and encodes it as a Standard
 * MIDI File with one track and one channel per string. Notes, chokes and the total length go
 * through the same conversion, which keeps them aligned. The bytes are completed in memory before
 * the temporary file is written, so an encoding error writes nothing.
 */
#include "engine/service/export/midi.hpp"

#include <span>

#include "base/fs.hpp"
#include "harmony/note/pitch_class.hpp"
#include "midi/files/encode.hpp"
#include "seq/string_performance/input.hpp"

namespace engine::exports::midi {

std::uint32_t tempo_for_bpm(std::uint32_t bpm) noexcept {
  if (bpm == 0) return 0;  // never a validated tempo; the encoder refuses it
  // Gives microseconds per quarter note, and adding half the divisor rounds to the nearest: 120
  // gives 500000, and 7 gives 8571429 instead of 8571428.
  return static_cast<std::uint32_t>((std::uint64_t{60'000'000} + bpm / 2) / bpm);
}

std::uint64_t frame_to_tick(std::uint64_t frame, std::uint32_t sample_rate, std::uint32_t tempo) noexcept {
  const unsigned __int128 d = static_cast<unsigned __int128>(std::uint64_t{sample_rate} * std::uint64_t{tempo});
  if (d == 0) return 0;
  // The product needs 128 bits, since 64 would overflow beyond about 563 million frames. Adding d
  // / 2 rounds to the nearest tick; at 48000 Hz and tempo 500000, frame 48000 becomes tick 65520.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(frame) * 32'760'000'000ull + d / 2;
  return static_cast<std::uint64_t>(scaled / d);
}

// Index 0 is string 6 and index 5 is string 1. An open pitch of 40 gives octave 2, from 40 / 12 -
// 1 in integer division.
std::string string_track_name(std::size_t index, std::uint8_t open_pitch) {
  const harmony::PitchClass pc = harmony::PitchClass::from_semitones(open_pitch % 12);
  const int octave = open_pitch / 12 - 1;
  return "String " + std::to_string(6 - index) + " \u00B7 open " + std::string(pc.name()) + std::to_string(octave) +
         " \u00B7 MIDI " + std::to_string(open_pitch);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_smf_file(const SmfSource& source) {
  const std::uint32_t tempo = tempo_for_bpm(source.bpm);
  const auto tick = [&](std::uint64_t frame) { return frame_to_tick(frame, source.sample_rate, tempo); };

  auto projected = seq::compile::project_midi(source.notes);
  if (!projected) return std::unexpected(seq::display_text(projected.error()));

  std::vector<::midi::SmfTrack> tracks;
  tracks.reserve(seq::kStringCount);
  for (std::size_t i = 0; i < seq::kStringCount; ++i) {
    ::midi::SmfTrack track;
    track.name = string_track_name(i, source.open_pitches[i]);
    track.program = kNylonGuitarProgram;
    track.channel = static_cast<std::uint8_t>(i);
    track.notes.reserve((*projected)[i].size());
    for (const seq::MidiNote& n : (*projected)[i]) {
      const std::uint64_t start = tick(n.start);
      std::uint64_t end = tick(n.end);
      // Rounding can put both ends on the same tick: a note from 100 to 100 becomes 100 to 101.
      if (end < start + 1) end = start + 1;  // no note shorter than one tick
      track.notes.push_back({start, end, n.key, n.velocity});
    }
    tracks.push_back(std::move(track));
  }

  std::vector<::midi::SmfControl> controls;
  controls.reserve(source.chokes.size());
  // Each choke is sent on the channel numbered by its string, the same numbering the tracks use,
  // so it addresses that string's notes alone.
  for (const seq::StringEvent& choke : source.chokes)
    controls.push_back({choke.string, tick(choke.frame), kAllSoundOff, 0});

  const ::midi::SmfHeader header{tick(source.total_frames), tempo, kTicksPerQuarter};
  auto bytes = ::midi::encode::encode_smf(header, tracks, controls, ::midi::TempoMap{}, {});
  if (!bytes) return std::unexpected(::midi::display_text(bytes.error()));
  return std::move(*bytes);
}

std::expected<void, std::string> export_smf(const SmfSource& source, base::fs::TempFile& file) {
  auto bytes = encode_smf_file(source);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return file.write(std::span<const char>(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace engine::exports::midi
