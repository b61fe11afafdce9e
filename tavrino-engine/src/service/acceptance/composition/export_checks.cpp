/*
 * Verifies exported MIDI and WAV files by reading them back from disk and comparing them with the
 * document they came from. For MIDI, a performance is prepared again from the document and matched
 * note by note, string by string, against the decoded tracks; a separate walk over the raw bytes
 * then confirms the track structure and total length. For WAV, the RIFF chunks are read directly
 * and the samples tested for format, duration, clipping, silence and a quiet ending. Each check
 * returns a JSON record of what it measured, or the text of the first failure.
 */
#include "engine/service/acceptance/export_checks.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/service/acceptance/artifacts.hpp"
#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/service/acceptance/string_context.hpp"
#include "midi/files/parse.hpp"
#include "synth/scene_records/notes.hpp"

namespace engine::acceptance::artifacts {

namespace {

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

// Exported files are small; the bound keeps a wrong path from filling memory.
constexpr std::size_t kReadLimit = std::size_t{256} << 20;

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::filesystem::path& path) {
  return read_bytes(path, kReadLimit);
}

// The source document: the exported copy, or for the current shape the draft
// as its only step of the options' beats.
std::expected<domain::Document, std::string> source_document(const domain::Document& document,
                                                             const exports::ExportOptions& options) {
  // The model holds a copy, so the edits below never reach the caller's document.
  auto model = string_context::model_for_document(document);
  if (!model) return std::unexpected(std::move(model.error()));
  if (options.scope == exports::ExportScope::Current) {
    domain::Document bare = model->document();
    bare.steps.clear();
    // The cursor goes together with the steps, since an index into an emptied list would refer to
    // nothing. The draft is kept and becomes the only step through the call below.
    bare.cursor.reset();
    model->commit(std::move(bare));
    if (auto added = model->add_chord_step_fixture(); !added) return std::unexpected(std::move(added.error().text));
  }
  domain::Document source = model->document();
  // Applied to the copy taken after the step was added, so the source lasts as long as the export
  // options ask, whatever beat count the new step was given.
  if (options.scope == exports::ExportScope::Current) source.steps.back().beats = options.beats;
  if (auto valid = source.validate(); !valid) return std::unexpected(std::move(valid.error().text));
  return source;
}

} // namespace

// Converts a level to the velocity expected in the file: 1.0 gives 127, and 0.5 gives 63.5, which
// rounds to 64. The negated comparison sends NaN to 0 along with zero and negative levels. The
// upper bound is applied before the cast, because converting a float too large for the integer
// type is undefined.
std::uint64_t attack_velocity(float level) {
  const float scaled = std::round(level * 127.0f);
  if (!(scaled > 0.0f)) return 0;
  return scaled >= 255.0f ? 255 : static_cast<std::uint64_t>(scaled);
}

// Reads a variable-length number, seven bits per byte with the highest group first; a set top bit
// means another byte follows. The bytes 0x81 0x48 give (1 << 7) | 0x48 = 200. The position moves
// past each byte read, and the bound is the whole span, so callers test the track end themselves.
std::expected<std::uint32_t, std::string> read_smf_quantity(std::span<const std::uint8_t> bytes, std::size_t& at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= bytes.size()) return fail("Truncated MIDI delta");
    const std::uint8_t b = bytes[at++];
    value = (value << 7) | (b & 0x7Fu);
    if ((b & 0x80u) == 0) return value;
  }
  return fail("MIDI delta exceeded the four-byte SMF limit");
}

// Walks the raw chunks and returns the sum of delta times for each track. It accepts only what
// these exports contain: channel messages and meta events, with EndOfTrack closing each track and
// nothing after the last one.
std::expected<std::vector<std::uint64_t>, std::string> check_midi_structure(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 4 || std::memcmp(bytes.data(), "MThd", 4) != 0) return fail("Export lacks a MIDI header");
  if (n <= 11) return fail("Truncated MIDI header");
  const std::size_t tracks = std::size_t{bytes[10]} << 8 | bytes[11];
  std::vector<std::uint64_t> lengths;
  // Tracks begin after the eight-byte chunk header and the six-byte body of a standard MThd chunk.
  std::size_t p = 14;
  for (std::size_t t = 0; t < tracks; ++t) {
    // The test p > n comes first because n - p is unsigned and would wrap to a huge value.
    if (p > n || n - p < 4 || std::memcmp(bytes.data() + p, "MTrk", 4) != 0) return fail("MIDI track header missing");
    p += 8;
    if (p > n) return fail("Truncated MIDI track header");
    // p has already moved past the eight-byte header, so the big-endian length is in the four
    // bytes just before it.
    const std::uint64_t length = std::uint64_t{bytes[p - 4]} << 24 | std::uint64_t{bytes[p - 3]} << 16 |
                                 std::uint64_t{bytes[p - 2]} << 8 | bytes[p - 1];
    if (length > n - p) return fail("Invalid MIDI track length");
    const std::size_t e = p + static_cast<std::size_t>(length);
    // Declared inside the track loop, so running status does not carry over from one track to the
    // next and a track's first event must bring its own status byte.
    std::optional<std::uint8_t> running;
    std::uint64_t ticks = 0;
    bool ended = false;
    while (p < e) {
      auto delta = read_smf_quantity(bytes, p);
      if (!delta) return std::unexpected(std::move(delta.error()));
      if (p >= n) return fail("Truncated MIDI event");
      // A byte with its top bit set is a new status. Otherwise the previous status still applies
      // and p stays on the first data byte.
      if (bytes[p] & 0x80u) running = bytes[p++];
      if (!running) return fail("Unexpected event in product MIDI export");
      const std::uint8_t status = *running;
      if (status == 0xFF) {
        if (p >= n) return fail("Truncated MIDI meta event");
        const std::uint8_t type = bytes[p++];
        auto size = read_smf_quantity(bytes, p);
        if (!size) return std::unexpected(std::move(size.error()));
        // Comparing against e - *size, after ensuring that size is not larger than e, avoids both
        // overflow of the sum and wrap of the difference.
        if (*size > e || p > e - *size) return fail("Truncated MIDI meta payload");
        const std::size_t payload_end = p + *size;
        if (type == 0x2F) {
          // EndOfTrack must finish exactly at the length declared in the track header.
          if (payload_end != e) return fail("MIDI data follows EndOfTrack");
          ended = true;
        }
        p = payload_end;
        // A meta event cancels running status, so the next event has to state its status again.
        running.reset();
      } else if (status >= 0xC0 && status <= 0xDF) {
        // Program change and channel pressure carry one data byte; the other channel messages,
        // handled below, carry two.
        p += 1;
      } else if (status >= 0x80 && status <= 0xEF) {
        p += 2;
      } else {
        return fail("Unexpected event in product MIDI export");
      }
      if (p > e) return fail("MIDI event exceeds its track");
      ticks += *delta;
    }
    // Also rejects a track of length zero, for which the event loop never runs.
    if (!ended) return fail("MIDI track omits its complete EndOfTrack");
    lengths.push_back(ticks);
  }
  if (p != n) return fail("Unexpected bytes after product MIDI tracks");
  return lengths;
}

// Compares the file with two independent accounts of the same music: a newly prepared performance
// gives timing and level, and the source document gives the pitch each string should sound.
// Decoded note i must correspond to scheduled note i, so order matters as well as content.
std::expected<json::Value, std::string> check_midi_exports(const domain::Document& document,
                                                           const exports::ExportOptions& options,
                                                           const std::filesystem::path& midi_file) {
  auto bytes = read_whole(midi_file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto decoded = midi::files::parse_midi(*bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto source = source_document(document, options);
  if (!source) return std::unexpected(std::move(source.error()));

  const audio::PerformanceScope scope = options.scope == exports::ExportScope::Current
                                            ? audio::PerformanceScope::CurrentShape
                                            : audio::PerformanceScope::Progression;
  auto prepared = audio::performance::prepare_performance(
      document, audio::PerformanceOptions{scope, 0, options.beats, options.repeats}, options.style, kScheduleRate,
      options.sound);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::uint64_t source_beats = 0;
  for (const domain::Step& step : source->steps) source_beats += step.beats;

  if (decoded->tracks.size() != kMidiTracks) return fail("MIDI export lost a physical string track");
  const std::vector<std::uint64_t>& starts = prepared->step_starts;
  json::Value::Array notes_json;
  double start_error = 0.0, duration_error = 0.0;
  for (std::size_t s = 0; s < 6; ++s) {
    std::vector<synth::SequencerNote> list;
    // A note that does not end after its start gets a length of one frame, which also keeps the
    // unsigned subtraction from wrapping.
    for (const seq::PhysicalNote& note : prepared->compiled.notes[s])
      list.push_back({note.start, note.end > note.start ? note.end - note.start : 1, note.detune_cents, note.level,
                      note.key});
    const std::vector<synth::SequencerNote> schedule = synth::sequencer_notes::sanitize(std::move(list)).notes;

    for (const synth::SequencerNote& note : schedule) {
      std::optional<std::size_t> occurrence;
      // Searches backwards for the latest step start not after the note, which relies on the
      // starts being in ascending order.
      for (std::size_t i = starts.size(); i-- > 0;) {
        if (starts[i] <= note.start) {
          occurrence = i;
          break;
        }
      }
      if (!occurrence || source->steps.empty()) return fail("Scheduled MIDI note has no source step");
      // The starts run through the repeats as well, so the remainder leads back to the written
      // step: with four steps played twice, occurrence 5 is step 1 of the second pass.
      const domain::Step& step = source->steps[*occurrence % source->steps.size()];
      if (!step.shape.frets) return fail("MIDI source shape unresolved");
      const auto pitch = source->shape_pitches(*step.shape.frets)[s];
      if (!pitch || *pitch != note.key) return fail("MIDI schedule differs from the source physical string/register");
    }
    // String s is expected in track s + 1, which leaves track 0 outside the string checks. The
    // earlier track count test is what makes this index valid.
    const midi::ImportedTrack& track = decoded->tracks[s + 1];
    if (track.notes.size() != schedule.size()) return fail("MIDI decoded note count differs from finite source repeats");
    // Channel and program are tested only for strings that play; a muted string may leave its
    // track without either.
    if (!schedule.empty() && (!track.has_channel || track.channel != s || track.program != kGuitarProgram))
      return fail("MIDI physical-string routing or guitar program changed");
    for (std::size_t i = 0; i < schedule.size(); ++i) {
      const synth::SequencerNote& note = schedule[i];
      std::uint64_t end = note.start + note.length;
      // A later note of the same key on this string ends the earlier one. If a note runs from 0 to
      // 1000 and its key is struck again at 800, the expected end is 800. Stopping at the first
      // match assumes the schedule is ordered by start.
      for (std::size_t j = i + 1; j < schedule.size(); ++j) {
        if (schedule[j].key == note.key) {
          end = std::min(end, schedule[j].start);
          break;
        }
      }
      const midi::ImportedNote& got = track.notes[i];
      if (got.key != note.key || got.velocity != attack_velocity(note.velocity))
        return fail("MIDI pitch or attack velocity changed");
      json::Value entry = json::Value::object();
      entry["durationSeconds"] = receipt_number(got.duration);
      entry["midi"] = std::uint64_t{got.key};
      entry["startSeconds"] = receipt_number(got.start);
      entry["string"] = std::uint64_t{s};
      entry["velocity"] = std::uint64_t{got.velocity};
      notes_json.push_back(std::move(entry));
      const double rate = kScheduleRate;
      const double start_difference = std::fabs(got.start - static_cast<double>(note.start) / rate);
      const double duration_difference = std::fabs(got.duration - static_cast<double>(end - note.start) / rate);
      if (start_difference > start_error) start_error = start_difference;  // NaN leaves it
      if (duration_difference > duration_error) duration_error = duration_difference;
    }
  }
  if (!(start_error < kTimingTolerance) || !(duration_error < kTimingTolerance))
    return fail("Decoded MIDI timing exceeds the 0.1-ms delivery tolerance");

  // Runs on the same bytes as the decoder but without it, and supplies the track lengths, which
  // include silence after the last note.
  auto lengths = check_midi_structure(*bytes);
  if (!lengths) return std::unexpected(std::move(lengths.error()));
  // The count is tested together with the lengths, so once this passes the list is known not to be
  // empty and front() below is valid.
  bool equal = lengths->size() == kMidiTracks;
  for (const std::uint64_t l : *lengths) equal = equal && l == lengths->front();
  if (!equal) return fail("MIDI physical tracks disagree on complete file duration");

  // Read as ticks per quarter note. For example, 1920 ticks at a division of 480 are 4 beats,
  // which last 2 seconds at 120 bpm.
  const std::uint64_t division = std::uint64_t{(*bytes)[12]} << 8 | (*bytes)[13];
  const double decoded_seconds =
      static_cast<double>(lengths->front()) / static_cast<double>(division) * 60.0 / decoded->bpm;
  const std::uint64_t authored = source_beats * options.repeats * kFramesPerMinute / document.bpm;
  // The negated comparison also rejects NaN and infinity, so a division or tempo of zero in the
  // file fails here instead of passing.
  if (!(std::fabs(decoded_seconds - static_cast<double>(authored) / kScheduleRate) < kTimingTolerance))
    return fail("MIDI EndOfTrack truncated or extended authored duration/rests");

  json::Value::Array end_ticks;
  for (const std::uint64_t l : *lengths) end_ticks.push_back(l);
  json::Value record = json::Value::object();
  record["decodedDurationSeconds"] = receipt_number(decoded_seconds);
  record["decodedNotes"] = json::Value(std::move(notes_json));
  record["decoder"] = "midi_core::files::parse_midi";
  record["endTicks"] = json::Value(std::move(end_ticks));
  record["maximumDurationErrorSeconds"] = receipt_number(duration_error);
  record["maximumStartErrorSeconds"] = receipt_number(start_error);
  record["physicalPitchesAndStringChannelsVerified"] = true;
  record["ppq"] = division;
  return record;
}

// Reads the chunks directly from the bytes. The duration must match to the frame, and all_rest
// chooses between demanding exact silence and demanding audible sound.
std::expected<json::Value, std::string> check_wav_bytes(std::span<const std::uint8_t> bytes,
                                                        std::uint64_t expected_frames, std::uint32_t expected_rate,
                                                        bool all_rest) {
  // None of these small readers tests bounds; each use below follows a size test that covers the
  // bytes it touches.
  const auto le32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
  };
  const auto le16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  const auto is = [&](std::size_t at, const char* id) { return std::memcmp(bytes.data() + at, id, 4) == 0; };

  const std::size_t n = bytes.size();
  if (n <= 11 || !is(0, "RIFF") || !is(8, "WAVE")) return fail("WAV lacks RIFF/WAVE headers");
  // The RIFF length omits the first eight bytes of the file. Widening to 64 bits before adding 8
  // keeps a length near the 32-bit limit from wrapping.
  if (std::uint64_t{le32(4)} + 8 != n) return fail("WAV RIFF length differs from the published file");
  std::optional<std::uint32_t> rate;
  std::optional<std::span<const std::uint8_t>> data;
  // An odd final chunk without its padding byte puts at one past n; the test at <= n then ends the
  // loop before n - at could wrap.
  for (std::size_t at = 12; at <= n && n - at >= 8;) {
    const std::size_t size = le32(at + 4);
    const std::size_t body = at + 8;
    if (size > n - body) return fail("Truncated WAV chunk");
    if (is(at, "fmt ")) {
      if (size < 16) return fail("Truncated WAV format");
      const std::uint16_t tag = le16(body);
      // Tag 3 is IEEE float. The extensible form, 0xFFFE, states its real format in a sub-format
      // field at offset 24, which is read only when the chunk has the full 40 bytes.
      if (tag != 3 && !(tag == 0xFFFE && size >= 40 && le32(body + 24) == 3))
        return fail("WAV export is not IEEE float PCM");
      if (le16(body + 2) != 2 || le16(body + 14) != 32) return fail("WAV export is not stereo float32");
      rate = le32(body + 4);
    } else if (is(at, "data")) {
      // One stereo frame is two channels of four bytes, hence 8.
      if (size % 8 != 0) return fail("WAV data ends in an incomplete stereo frame");
      data = bytes.subspan(body, size);
    }
    // RIFF chunks start on even offsets, so an odd size is followed by one padding byte that the
    // size does not count.
    at = body + size + (size & 1u);
  }
  if (!data) return fail("WAV data chunk missing");
  // Counts single samples across both channels, so the number of frames is half of it.
  const std::size_t count = data->size() / 4;
  if (!rate || *rate != expected_rate || count / 2 != expected_frames)
    return fail("WAV rate/frame count changed the complete chosen duration");

  float peak = 0.0f;
  bool clipped = false;
  std::size_t last_sound = 0;  // one past the last non-zero sample
  for (std::size_t i = 0; i < count; ++i) {
    float sample;
    const std::uint32_t bits = le32(static_cast<std::size_t>(data->data() - bytes.data()) + 4 * i);
    // Copying the bits gives the float without assuming that the data is aligned, and le32 has
    // already settled the byte order.
    std::memcpy(&sample, &bits, sizeof sample);
    if (!std::isfinite(sample)) return fail("WAV contains nonfinite PCM");
    const float magnitude = std::fabs(sample);
    if (magnitude > peak) peak = magnitude;
    if (magnitude >= 1.0f) clipped = true;
    if (sample != 0.0f) last_sound = i + 1;
  }
  if (!(peak < 1.0f) || clipped) return fail("Composition WAV clips");
  // A rest must be exactly zero throughout, while a sounding export has to exceed 0.01, so a
  // nearly silent file does not count as sound.
  if (all_rest ? peak != 0.0f : !(peak > 0.01f)) return fail("Composition WAV has the wrong silent/sounding state");
  // A tenth of a second in samples of both channels: 48000 / 10 = 4800 frames, or 9600 samples.
  // The minimum keeps the subtraction below from wrapping for a shorter file, which must then be
  // silent throughout.
  const std::size_t release = std::min<std::size_t>(count, 2 * std::size_t{expected_rate / 10});
  if (last_sound > count - release) return fail("Composition WAV does not end in a complete silent release");

  json::Value record = json::Value::object();
  record["allRest"] = all_rest;
  // Zero is certain at this point, because a single sample at or above full scale has already
  // ended the check.
  record["clippedSamples"] = std::uint64_t{0};
  record["final100msSilent"] = true;
  record["finite"] = true;
  record["frames"] = std::uint64_t{count / 2};
  record["peak"] = static_cast<double>(peak);
  record["reader"] = "independent RIFF chunks and float32 PCM";
  record["sampleRate"] = *rate;
  return record;
}

std::expected<json::Value, std::string> check_wav_export(const std::filesystem::path& wav_file,
                                                         std::uint64_t expected_frames, std::uint32_t expected_rate,
                                                         bool all_rest) {
  auto bytes = read_whole(wav_file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return check_wav_bytes(*bytes, expected_frames, expected_rate, all_rest);
}

} // namespace engine::acceptance::artifacts
