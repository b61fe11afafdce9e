/*
 * Turns the bytes of a MIDI file into tracks with note times in seconds, a bar grid, and an
 * opening tempo and meter. The bytes are read twice: one pass validates them and gathers tempo and
 * meter points from all tracks, and the second extracts notes once the tempo map exists to convert
 * their ticks. The path-based entry point loads a file and hands its bytes to the same parser,
 * wrapping the plain string errors in SmfImportError.
 */
#include <algorithm>
#include <fstream>
#include <iterator>

#include "files/parse/grid/synthesis.hpp"
#include "files/parse/tempo/meter.hpp"
#include "files/parse/tempo/tempo_map.hpp"
#include "files/parse/track/extraction.hpp"
#include "midi/files/parse.hpp"
#include "smf/reader.hpp"

namespace midi {

std::string display_text(const SmfImportError& error) {
  switch (error.kind()) {
    case SmfImportError::Kind::Io: return "io error: " + error.detail();
    case SmfImportError::Kind::ParseFailed: return "midi parse failed: " + error.detail();
  }
  return {};
}

namespace files {
namespace {

const char* fps_name(smf::FrameRate fps) {
  switch (fps) {
    case smf::FrameRate::Fps24: return "Fps24";
    case smf::FrameRate::Fps25: return "Fps25";
    case smf::FrameRate::Fps29: return "Fps29";
    case smf::FrameRate::Fps30: return "Fps30";
  }
  return "";
}

std::string reader_failure(const smf::ReadError& error) {
  const char* kind = error.kind == smf::ReadError::Kind::Invalid ? "invalid midi: " : "malformed midi: ";
  return "invalid SMF data: " + std::string(kind) + error.message;
}

} // namespace

std::expected<ImportedMidi, std::string> parse_midi(std::span<const std::uint8_t> bytes) {
  auto file = smf::read(bytes);
  if (!file) return std::unexpected(reader_failure(file.error()));

  std::vector<RawTempoPoint> tempo_points;
  std::vector<RawMeterPoint> meter_points;
  // The first pass reads every event, so every fault of the bytes is found before anything else.
  for (std::span<const std::uint8_t> track : file->tracks) {
    // Deltas count from zero in each track, so the running tick restarts too.
    std::uint64_t tick = 0;
    smf::EventReader reader(track);
    smf::Event e;
    while (true) {
      auto more = reader.next(e);
      if (!more) return std::unexpected(reader_failure(more.error()));
      if (!*more) break;
      tick += e.delta;
      if (e.kind != smf::EventKind::Meta) continue;
      // A zero tempo is skipped here, because ParsedTempoMap::build would reject the whole file
      // for it.
      if (e.status == smf::kMetaSetTempo && e.tempo != 0) {
        tempo_points.push_back({tick, e.tempo});
      } else if (e.status == smf::kMetaTimeSignature) {
        // The signature stores its denominator as a power of two: 3 gives 1 << 3 = 8. The cap at 7
        // keeps the result within a byte, 128 at most. A zero numerator becomes 4/4, as
        // build_meter_map would refuse it.
        if (e.data1 == 0) meter_points.push_back({tick, 4, 4});
        else meter_points.push_back({tick, e.data1, static_cast<std::uint8_t>(1u << std::min<unsigned>(e.data2, 7))});
      }
    }
  }
  if (file->format == 2)
    return std::unexpected(std::string(
        "SMF format 2 (sequential independent tracks) is not supported; re-export as format 0 or 1"));
  const smf::Division& division = file->division;
  if (division.timecode)
    return std::unexpected("SMPTE timecode division (" + std::string(fps_name(division.fps)) + ", " +
                           std::to_string(division.subframes) +
                           " subframes) is not supported; only metrical ticks-per-beat files can be imported");
  if (division.ticks_per_beat == 0) return std::unexpected(std::string("metrical division declares zero ticks per beat"));
  const std::uint16_t ppq = division.ticks_per_beat;

  // Points were gathered track by track, so they need merging by tick. Stability keeps file order
  // among equal ticks, where both builders let the last point win.
  std::stable_sort(tempo_points.begin(), tempo_points.end(),
                   [](const RawTempoPoint& a, const RawTempoPoint& b) { return a.tick < b.tick; });
  std::stable_sort(meter_points.begin(), meter_points.end(),
                   [](const RawMeterPoint& a, const RawMeterPoint& b) { return a.tick < b.tick; });

  // The cast cannot turn negative: a division with its top bit set was read as timecode and
  // rejected above.
  auto tempo = ParsedTempoMap::build(static_cast<std::int16_t>(ppq), tempo_points);
  if (!tempo) return std::unexpected(tempo.error());
  auto meters = build_meter_map(ppq, meter_points);
  if (!meters) return std::unexpected(meters.error());

  ImportedMidi result;
  double end_seconds = 0.0;
  for (std::span<const std::uint8_t> track : file->tracks) {
    ExtractedTrack extracted = extract_notes(track);
    // A track without a Note On still gives one entry, with no channel or notes, so that its name
    // survives.
    if (extracted.channels.empty()) {
      ImportedTrack entry;
      entry.name = std::move(extracted.name);
      result.tracks.push_back(std::move(entry));
      continue;
    }
    for (ChannelNotes& channel : extracted.channels) {
      ImportedTrack entry;
      // Copied, not moved, since a track split over several channels gives each entry the same
      // name.
      entry.name = extracted.name;
      entry.has_channel = true;
      entry.channel = channel.channel;
      entry.program = channel.program;
      // Channels count from zero, so 9 is channel 10, the General MIDI percussion channel.
      entry.drum = channel.channel == 9;
      entry.notes.reserve(channel.notes.size());
      for (const TickNote& n : channel.notes) {
        const double start = tempo->seconds_at(n.start);
        // Both ends are converted, so a tempo change inside the note counts.
        const double duration = tempo->seconds_at(n.end) - start;
        entry.notes.push_back({start, duration, n.key, n.velocity});
        end_seconds = std::max(end_seconds, start + duration);
      }
      result.tracks.push_back(std::move(entry));
    }
  }
  result.bars = synthesize_grid(*tempo, *meters, ppq, end_seconds);
  // Tempo is microseconds per quarter note: 500000 gives 120 bpm.
  result.bpm = 60000000.0 / tempo->initial_tempo();
  result.meter = {meters->front().numerator, meters->front().denominator};
  return result;
}

std::expected<ImportedMidi, SmfImportError> import_midi_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(SmfImportError::io("cannot open " + path.string()));
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(SmfImportError::io("cannot read " + path.string()));
  auto parsed = parse_midi(bytes);
  if (!parsed) return std::unexpected(SmfImportError::parse_failed(std::move(parsed.error())));
  return std::move(*parsed);
}

} // namespace files
} // namespace midi
