// The composition export checks: the SMF walker and the RIFF reader over
// small hand-made files, and the MIDI comparison over real exports of the
// composition basis.
#include "engine/service/acceptance/export_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "../preferences/temp_folder.hpp"
#include "engine/service/acceptance/composition.hpp"
#include "engine/service/export/destination.hpp"
#include "test_support/command.hpp"

namespace engine::acceptance::artifacts {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the left side by value and appends to that copy, so named constants such as `kEnd` can be
// joined in long expressions without being changed.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Format 1 with the division 0x01E0, which is 480 ticks per quarter. `tracks` is only the claimed
// count, so a case can announce more tracks than it appends.
Bytes header(std::uint16_t tracks) {
  return Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, static_cast<std::uint8_t>(tracks >> 8),
               static_cast<std::uint8_t>(tracks), 0x01, 0xE0};
}

// The length always matches `events`, and no EndOfTrack is added; callers append `kEnd` themselves
// or leave it out to test its absence.
Bytes track(const Bytes& events) { return Bytes{'M', 'T', 'r', 'k'} + be32(static_cast<std::uint32_t>(events.size())) + events; }

const Bytes kEnd{0x00, 0xFF, 0x2F, 0x00};

TEST(SmfStructure, WalksTracksAndRefusesEachFault) {
  // The tempo bytes 07 A1 20 are 500000 microseconds per quarter. The delta 0x83 0x60 before the
  // EndOfTrack is 480, so a track without notes still has a length.
  const Bytes tempo = track(Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x83, 0x60, 0xFF, 0x2F, 0x00});
  // Name, program, a note with running status for its release, all-notes-off, end.
  const Bytes string_track = track(Bytes{0x00, 0xFF, 0x03, 0x01, 'S', 0x00, 0xC0, 0x18, 0x00, 0x90, 0x40, 0x50, 0x81,
                                         0x70, 0x40, 0x00, 0x70, 0xB0, 0x78, 0x00} + kEnd);
  const auto ok = check_midi_structure(header(2) + tempo + string_track);
  ASSERT_TRUE(ok) << ok.error();
  // One end tick for each track. In the second, the note lasts 0x81 0x70 = 240 ticks and the
  // controller follows 0x70 = 112 ticks later, which gives 352.
  EXPECT_EQ(*ok, (std::vector<std::uint64_t>{480, 240 + 112}));
  // A four-byte delta is the largest the format has.
  const auto four = check_midi_structure(header(1) + track(Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x2F, 0x00}));
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->front(), 0x0FFFFFFFu);

  // The chunk length counts the extra byte, so it lies inside the track after its EndOfTrack. The
  // case with a byte after the last chunk has the same bytes at the end but a length of 4, and
  // gets another text.
  Bytes long_chunk = header(1) + track(kEnd + Bytes{0x00});
  Bytes wrong_length = header(1) + track(kEnd);
  // After the 14-byte header and the 4-byte tag the length takes indexes 18 to 21, so this sets
  // its low byte.
  wrong_length[21] = 9;  // the chunk claims 9 bytes of the 4 there are
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  // Each row is sound up to its own fault, because the walk reports the first one it meets. The
  // data byte after a meta event shows that 0xFF is not kept as a running status. The rows that
  // stop inside an event leave out `kEnd`, whose bytes would otherwise be read as the rest of that
  // event.
  const Case cases[] = {
      {"no header", Bytes{'M', 'T', 'h'}, "Export lacks a MIDI header"},
      {"other header", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Export lacks a MIDI header"},
      {"short header", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0}, "Truncated MIDI header"},
      {"missing track", header(2) + tempo, "MIDI track header missing"},
      {"truncated track header", header(1) + Bytes{'M', 'T', 'r', 'k', 0, 0}, "Truncated MIDI track header"},
      {"track past the end", wrong_length, "Invalid MIDI track length"},
      {"five-byte delta", header(1) + track(Bytes{0x81, 0x80, 0x80, 0x80, 0x00} + kEnd),
       "MIDI delta exceeded the four-byte SMF limit"},
      {"delta runs out", header(1) + track(Bytes{0x81}), "Truncated MIDI delta"},
      {"byte after EndOfTrack in its chunk", long_chunk, "MIDI data follows EndOfTrack"},
      {"byte after the last chunk", header(1) + track(kEnd) + Bytes{0x00}, "Unexpected bytes after product MIDI tracks"},
      {"data byte first", header(1) + track(Bytes{0x00, 0x40, 0x00} + kEnd), "Unexpected event in product MIDI export"},
      {"data byte after a meta event",
       header(1) + track(Bytes{0x00, 0xFF, 0x03, 0x01, 'S', 0x00, 0x40, 0x00} + kEnd),
       "Unexpected event in product MIDI export"},
      {"system exclusive", header(1) + track(Bytes{0x00, 0xF0, 0x01, 0xF7} + kEnd),
       "Unexpected event in product MIDI export"},
      {"meta payload past the chunk", header(1) + track(Bytes{0x00, 0xFF, 0x03, 0x09, 'S'}),
       "Truncated MIDI meta payload"},
      {"note past the chunk", header(1) + track(Bytes{0x00, 0x90, 0x40}), "MIDI event exceeds its track"},
      {"no EndOfTrack", header(1) + track(Bytes{0x00, 0xC0, 0x18}), "MIDI track omits its complete EndOfTrack"},
  };
  for (const Case& c : cases) {
    const auto walked = check_midi_structure(c.bytes);
    // The error may only be read from a failed result, so an unexpected success has to end the
    // test here.
    ASSERT_FALSE(walked) << c.what;
    EXPECT_EQ(walked.error(), c.error) << c.what;
  }
}

TEST(SmfStructure, AttackVelocityRoundsHalvesAway) {
  // The level is scaled by 127: 0.5 gives 63.5 and rounds up to 64, 0.8 gives 101.6 and becomes
  // 102. A negative level is held at 0 instead of wrapping round.
  const std::pair<float, std::uint64_t> cases[] = {{0.5f, 64}, {1.0f, 127}, {0.0f, 0}, {0.8f, 102}, {-1.0f, 0}};
  for (const auto& [level, velocity] : cases) EXPECT_EQ(attack_velocity(level), velocity) << level;
}

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

// Returns the complete chunk with its tag and size. The defaults describe stereo float32 at 8000
// Hz, and each refusal case changes only the arguments it is about.
Bytes fmt(std::uint16_t tag = 3, std::uint16_t channels = 2, std::uint32_t rate = 8000, std::uint16_t bits = 32,
          std::uint32_t sub_format = 3) {
  Bytes body = le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
               le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
  // The extensible form adds a 2-byte size and 22 bytes: 2 + 4 + 4 + 12. `sub_format` then says
  // whether the samples are float, which is how the same tag is accepted with 3 and refused with
  // 1.
  if (tag == 0xFFFE) body = body + le16(22) + le16(bits) + le32(3) + le32(sub_format) + Bytes(12, 0);
  return Bytes{'f', 'm', 't', ' '} + le32(static_cast<std::uint32_t>(body.size())) + body;
}

Bytes data_chunk(const std::vector<float>& samples) {
  // Four bytes a sample make the size even whatever the count, so no pad byte is ever needed here.
  Bytes out = Bytes{'d', 'a', 't', 'a'} + le32(static_cast<std::uint32_t>(samples.size() * 4));
  for (float s : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &s, 4);
    out = out + le32(bits);
  }
  return out;
}

Bytes riff(const Bytes& chunks) {
  // The RIFF size covers the four bytes of "WAVE" as well as the chunks, but not the first eight
  // bytes of the file.
  return Bytes{'R', 'I', 'F', 'F'} + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + Bytes{'W', 'A', 'V', 'E'} +
         chunks;
}

// 1,000 frames at 8 kHz: a sound, then the 100 ms (1,600 samples) of silence.
std::vector<float> sounding(float peak) {
  // The samples are interleaved, so indexes 10 and 11 are the two channels of frame 5. The last
  // 800 frames start at index 400, well after the sound.
  std::vector<float> s(2000, 0.0f);
  s[10] = peak;
  s[11] = -peak / 2;
  return s;
}

TEST(CompositionWav, ReaderAndPcmChecks) {
  const auto good = check_wav_bytes(riff(fmt() + data_chunk(sounding(0.5f))), 1000, 8000, false);
  ASSERT_TRUE(good) << good.error();
  // Compares the whole report as text, which pins the member names and their order along with the
  // values.
  EXPECT_EQ(json::to_compact(*good),
            R"({"allRest":false,"clippedSamples":0,"final100msSilent":true,"finite":true,"frames":1000,)"
            R"("peak":0.5,"reader":"independent RIFF chunks and float32 PCM","sampleRate":8000})");
  // The body has 3 bytes and a pad byte that the size does not count. A reader that missed the pad
  // would look for the format tag one byte early.
  const Bytes odd{'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  EXPECT_TRUE(check_wav_bytes(riff(odd + fmt(0xFFFE) + data_chunk(sounding(0.5f))), 1000, 8000, false));
  // Negative zeros count as silence, both for the whole file and for its last 100 ms.
  EXPECT_TRUE(check_wav_bytes(riff(fmt() + data_chunk(std::vector<float>(2000, -0.0f))), 1000, 8000, true));
  // Shorter than 100 ms: zero throughout, or the release check fails.
  EXPECT_TRUE(check_wav_bytes(riff(fmt() + data_chunk(std::vector<float>(20, 0.0f))), 10, 8000, true));

  auto late = sounding(0.5f);
  // The very last sample, at a level far below hearing. The release must be exactly zero, not
  // merely quiet.
  late[1999] = 1e-9f;
  auto nan = sounding(0.5f);
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  auto rest = std::vector<float>(2000, 0.0f);
  // An all-rest file has the same strict rule: one sample of 1e-9 anywhere makes it the wrong
  // state.
  rest[5] = 1e-9f;
  Bytes long_riff = riff(fmt() + data_chunk(sounding(0.5f)));
  // Added after the RIFF size was computed, so the file is one byte longer than its header says.
  long_riff.push_back(0);
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint64_t frames;
    bool all_rest;
    const char* error;
  };
  // The order of the checks shows in the texts. A file without a format chunk fails the rate and
  // frame comparison, while one without data is told so directly. A peak of exactly 1.0 already
  // counts as clipping, and a peak of 0.01 is too quiet for a file that is meant to sound. The
  // single sample is 4 bytes, half of a stereo frame.
  const Case cases[] = {
      {"not RIFF", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, 0, false, "WAV lacks RIFF/WAVE headers"},
      {"too short", Bytes{'R', 'I', 'F', 'F'}, 0, false, "WAV lacks RIFF/WAVE headers"},
      {"RIFF size", long_riff, 1000, false, "WAV RIFF length differs from the published file"},
      {"chunk past the end", riff(Bytes{'d', 'a', 't', 'a', 100, 0, 0, 0}), 0, false, "Truncated WAV chunk"},
      {"short format", riff(Bytes{'f', 'm', 't', ' ', 2, 0, 0, 0, 3, 0}), 0, false, "Truncated WAV format"},
      {"integer PCM", riff(fmt(1, 2, 8000, 32) + data_chunk(sounding(0.5f))), 1000, false, "WAV export is not IEEE float PCM"},
      {"extensible integer", riff(fmt(0xFFFE, 2, 8000, 32, 1) + data_chunk(sounding(0.5f))), 1000, false,
       "WAV export is not IEEE float PCM"},
      {"mono", riff(fmt(3, 1) + data_chunk(sounding(0.5f))), 1000, false, "WAV export is not stereo float32"},
      {"one sample", riff(fmt() + data_chunk({0.0f})), 0, false, "WAV data ends in an incomplete stereo frame"},
      {"no data", riff(fmt()), 0, false, "WAV data chunk missing"},
      {"no format", riff(data_chunk(sounding(0.5f))), 1000, false, "WAV rate/frame count changed the complete chosen duration"},
      {"other rate", riff(fmt(3, 2, 16000) + data_chunk(sounding(0.5f))), 1000, false,
       "WAV rate/frame count changed the complete chosen duration"},
      {"a frame short", riff(fmt() + data_chunk(sounding(0.5f))), 1001, false,
       "WAV rate/frame count changed the complete chosen duration"},
      {"NaN", riff(fmt() + data_chunk(nan)), 1000, false, "WAV contains nonfinite PCM"},
      {"exactly 1.0", riff(fmt() + data_chunk(sounding(1.0f))), 1000, false, "Composition WAV clips"},
      {"all-rest with 1e-9", riff(fmt() + data_chunk(rest)), 1000, true, "Composition WAV has the wrong silent/sounding state"},
      {"sounding at 0.01", riff(fmt() + data_chunk(sounding(0.01f))), 1000, false,
       "Composition WAV has the wrong silent/sounding state"},
      {"sound in the last 100 ms", riff(fmt() + data_chunk(late)), 1000, false,
       "Composition WAV does not end in a complete silent release"},
  };
  for (const Case& c : cases) {
    const auto checked = check_wav_bytes(c.bytes, c.frames, 8000, c.all_rest);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error(), c.error) << c.what;
  }
}

// Two repeats make a lost or doubled repeat visible in the note count and the duration. The beat
// count sets the length of the current shape; the progression takes its length from its own steps.
exports::ExportOptions midi_options(exports::ExportScope scope) {
  exports::ExportOptions options;
  options.format = exports::ExportFormat::Midi;
  options.scope = scope;
  options.repeats = 2;
  options.beats = 3;
  return options;
}

TEST(CompositionMidi, RealExportsMatchTheirSchedule) {
  auto basis = composition::build_basis();
  ASSERT_TRUE(basis) << basis.error();
  engine_test::TempFolder folder;
  for (const auto scope : {exports::ExportScope::Progression, exports::ExportScope::Current}) {
    const auto options = midi_options(scope);
    const auto path = folder / (scope == exports::ExportScope::Current ? "current.mid" : "progression.mid");
    // The report of the export is kept, because its note count is compared below with what the
    // check decodes from the file.
    auto report = exports::export_to_destination(*basis, options, path, false);
    ASSERT_TRUE(report) << report.error();
    auto record = check_midi_exports(*basis, options, path);
    ASSERT_TRUE(record) << record.error();
    // A reference to the mutable record, since the lookups below use the index operator on it.
    json::Value& r = *record;
    // One end tick for each track of the file, seven in all; the delivery test counts the same
    // seven with another MIDI reader.
    EXPECT_EQ(r["endTicks"].as_array().size(), 7u);
    EXPECT_LT(r["maximumStartErrorSeconds"].as_double(), kTimingTolerance);
    EXPECT_LT(r["maximumDurationErrorSeconds"].as_double(), kTimingTolerance);
    EXPECT_EQ(r["decodedNotes"].as_array().size(), report->note_count);
    EXPECT_GT(report->note_count, 0u);
    EXPECT_EQ(r["decoder"].as_string(), "midi_core::files::parse_midi");
    // Four one-beat steps (or the 3-beat shape) twice at 180 BPM.
    const double seconds = (scope == exports::ExportScope::Current ? 3.0 : 4.0) * 2 * 60.0 / basis->bpm;
    // At 180 BPM a beat lasts a third of a second, so the current shape takes 3 * 2 / 3 = 2
    // seconds and the progression 4 * 2 / 3, about 2.667.
    EXPECT_NEAR(r["decodedDurationSeconds"].as_double(), seconds, kTimingTolerance);

    // The same file checked against other options or a changed file is refused.
    auto more = options;
    // The file was written for two repeats, so a schedule of three expects more notes than it
    // holds. The count is compared before single notes are matched, which gives this text.
    more.repeats = 3;
    auto refused = check_midi_exports(*basis, more, path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "MIDI decoded note count differs from finite source repeats");
  }

  // The rest document: the draft with every string muted, as the current
  // shape of 3 beats: no notes, and still the full authored length.
  auto rests = composition::rest_document(*basis);
  ASSERT_TRUE(rests) << rests.error();
  auto options = midi_options(exports::ExportScope::Current);
  // One repeat of 3 beats at 180 BPM is the 1.0 second expected at the end of the test.
  options.repeats = 1;
  auto report = exports::export_to_destination(*rests, options, folder / "silent-rest.mid", false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->all_rest);
  auto record = check_midi_exports(*rests, options, folder / "silent-rest.mid");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["decodedNotes"].as_array().size(), 0u);
  // With no notes to compare, the largest error stays at exactly zero, so an equality test is
  // right here.
  EXPECT_EQ((*record)["maximumStartErrorSeconds"].as_double(), 0.0);
  EXPECT_NEAR((*record)["decodedDurationSeconds"].as_double(), 1.0, kTimingTolerance);
}

TEST(CompositionMidi, ChangedNotesAreFound) {
  auto basis = composition::build_basis();
  ASSERT_TRUE(basis) << basis.error();
  engine_test::TempFolder folder;
  const auto options = midi_options(exports::ExportScope::Progression);
  const auto path = folder / "basis.mid";
  ASSERT_TRUE(exports::export_to_destination(*basis, options, path, false));
  Bytes bytes;
  {
    std::ifstream in(path, std::ios::binary);
    // Opened in binary mode above, so every byte of the export arrives unchanged and can be
    // written back.
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The first note-on of the file, raised a semitone with its velocity kept.
  std::size_t at = 0;
  // Starts after the 14-byte file header and looks at raw bytes, not parsed events. It relies on
  // no delta, length or meta byte before the first note looking like a note-on status. The test
  // for a nonzero velocity skips releases written as 0x90 with velocity 0.
  for (std::size_t i = 14; i + 2 < bytes.size(); ++i) {
    if ((bytes[i] & 0xF0) == 0x90 && bytes[i + 2] != 0) {
      at = i;
      break;
    }
  }
  // Zero means that nothing was found, which is unambiguous because the search starts at 14.
  ASSERT_NE(at, 0u);
  Bytes changed = bytes;
  // Only the attack is moved, so its release still names the old key. Which check notices first is
  // left open, and the test asks only for some error text.
  changed[at + 1] = static_cast<std::uint8_t>(changed[at + 1] + 1);
  engine_test::write_file(path, std::string(changed.begin(), changed.end()));
  auto refused = check_midi_exports(*basis, options, path);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());

  Bytes louder = bytes;
  // Steps down from 127, because a velocity of 128 would be no valid data byte. The result is
  // never 0, so the event stays an attack and only its velocity differs from the schedule.
  louder[at + 2] = static_cast<std::uint8_t>(louder[at + 2] == 127 ? 126 : louder[at + 2] + 1);
  engine_test::write_file(path, std::string(louder.begin(), louder.end()));
  refused = check_midi_exports(*basis, options, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MIDI pitch or attack velocity changed");

  EXPECT_FALSE(check_midi_exports(*basis, options, folder / "missing.mid"));
}

TEST(CompositionDelivery, PrintedChartChecks) {
  // Holds the texts the check looks for, each separated by a space. It has to pass as it stands,
  // so that a refusal below can only come from the piece taken out.
  const std::string full = "Cmaj7/E rootless target Pinned positions: Melody target: G4 Bass target: E "
                           "E4 A2 D3 G3 B3 E4 data-midi=\"52\" data-step=\"4\"";
  EXPECT_TRUE(composition::check_printed_chart(full));
  const std::pair<std::string, std::string> cases[] = {
      {"E4 A2 D3 G3 B3 E4 ", "Printed composition lacks E4 A2 D3 G3 B3 E4"},
      {"data-midi=\"52\" ", "Printed composition lacks data-midi=\"52\""},
      {"data-step=\"4\"", composition::kChartStepsText},
  };
  // Each row removes one piece and expects the text that names it. The step attribute is the
  // exception: its absence gives the general chart text, the same one that a script tag gives
  // below.
  for (const auto& [removed, error] : cases) {
    std::string text = full;
    text.erase(text.find(removed), removed.size());
    auto checked = composition::check_printed_chart(text);
    ASSERT_FALSE(checked) << removed;
    EXPECT_EQ(checked.error(), error);
  }
  // Nothing is missing here; the chart is refused for what was added, so a printed chart may not
  // contain a script.
  auto scripted = composition::check_printed_chart(full + "<script>");
  ASSERT_FALSE(scripted);
  EXPECT_EQ(scripted.error(), composition::kChartStepsText);
}

TEST(CompositionDelivery, SixteenDeliveriesEachReadBack) {
  engine_test::TempFolder output;
  auto receipt = composition::run_composition_delivery(output.path());
  ASSERT_TRUE(receipt) << receipt.error();
  json::Value& r = *receipt;
  EXPECT_EQ(r["schema"].as_string(), composition::kDeliverySchema);
  const auto& files = r["exports"]["files"].as_array();
  // The order matters: the tests below use the position to tell the kinds apart. Among the first
  // twelve, even indexes are MIDI and odd ones WAV, and the first six belong to the current shape.
  const char* names[] = {"current-together.mid",     "current-together.wav",     "current-strum.mid",
                         "current-strum.wav",        "current-arpeggio.mid",     "current-arpeggio.wav",
                         "progression-together.mid", "progression-together.wav", "progression-strum.mid",
                         "progression-strum.wav",    "progression-arpeggio.mid", "progression-arpeggio.wav",
                         "practice.svg",             "practice.html",            "silent-rest.mid",
                         "silent-rest.wav"};
  ASSERT_EQ(files.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    const auto& f = files[i].as_object();
    EXPECT_EQ(f.at("file").as_string(), names[i]);
    const auto& metadata = f.at("metadata").as_object();
    EXPECT_EQ(metadata.size(), 13u);
    if (i < 12 && i % 2 == 1) {
      // The frame count depends only on the scope, not on the playing style: 112000 for the three
      // current files and 176000 for the three progressions.
      EXPECT_EQ(metadata.at("rendered_frames").as_uint(), i < 6 ? 112000u : 176000u) << names[i];
      EXPECT_EQ(metadata.at("format").as_string(), "Wav");
    }
    // Indexes 12 and 13 are the printed charts, which carry a flag for their checks; the audio and
    // MIDI files carry a verification object instead.
    if (i == 12 || i == 13) {
      EXPECT_TRUE(f.at("printedConstraintsAndActualRegistersVerified").as_bool());
    } else {
      EXPECT_TRUE(f.at("verification").is_object()) << names[i];
    }
  }
  EXPECT_EQ(files[15].as_object().at("metadata").as_object().at("rendered_frames").as_uint(), 48000u);
  EXPECT_EQ(files[14].as_object().at("metadata").as_object().at("note_count").as_uint(), 0u);
  EXPECT_TRUE(std::filesystem::exists(output / "composition" / "receipt.json"));
  for (const char* name : names) {
    const auto path = output / "composition" / name;
    const std::string p = path.string();
    if (p.ends_with(".wav")) {
      // Reads the file with SoX, a decoder independent of the engine. The spaces before the colon
      // follow the tool's own column layout and must stay as they are.
      EXPECT_NE(test_support::run_command("soxi '" + p + "' 2>/dev/null").find("Channels       : 2"), std::string::npos)
          << name;
    } else if (p.ends_with(".mid")) {
      // Here standard error is kept in the output, so a missing Python module or a parse failure
      // appears in the comparison instead of an empty string. The expected text includes the
      // newline that `print` adds.
      EXPECT_EQ(test_support::run_command("/usr/bin/python3 -c \"import sys, mido; print(len(mido.MidiFile(sys.argv[1])"
                                          ".tracks))\" '" + p + "' 2>&1"),
                "7\n")
          << name;
    }
  }

  // A second run finds the folder already there.
  auto again = composition::run_composition_delivery(output.path());
  ASSERT_FALSE(again);
  // Only the beginning is compared, since the text may go on after the fixed part. A repeated run
  // is refused, so one output folder serves one delivery.
  EXPECT_TRUE(again.error().starts_with(composition::kFolderNotCreatedText)) << again.error();
  // The receipt written by the first run is an existing path that is a file, which makes it a
  // ready example of an output path that cannot be a folder.
  auto no_folder = composition::run_composition_delivery(output / "composition" / "receipt.json");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), composition::kNoOutputFolderText);
}

} // namespace
} // namespace engine::acceptance::artifacts
