/*
 * Feeds hand-built files to files::parse_midi and checks either the exact refusal text or the
 * imported tracks, notes, tempo, meter and bars. The helpers assemble track data from raw bytes,
 * and smf() wraps it in a header and chunks, so deltas and status bytes can be read straight from
 * the tests. Times are compared in seconds, worked out from ticks, ticks per beat and tempo. The
 * meter map is also built directly, and the last tests cover import errors and the validity of
 * packed messages.
 */
#include <gtest/gtest.h>

#include "files/parse/tempo/meter.hpp"
#include "midi/files/parse.hpp"
#include "midi/message.hpp"
#include "smf_bytes.hpp"

namespace midi {
namespace {

using test::Bytes;
using test::cat;
using test::kEndOfTrack;
using test::smf;
using test::track_name;

// Success comes back as "ok", which matches none of the expected texts, so a file that is wrongly
// accepted fails its case.
std::string parse_error(const Bytes& bytes) {
  auto r = files::parse_midi(bytes);
  return r ? std::string("ok") : r.error();
}

// On failure the test is marked failed and an empty import is returned, so the caller never
// dereferences an expected that holds an error.
ImportedMidi parse_ok(const Bytes& bytes) {
  auto r = files::parse_midi(bytes);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : ImportedMidi{};
}

// The delta is written as one raw byte and must stay below 0x80; longer deltas are spelled out in
// the tests. The tempo goes out as 24 bits, high byte first: 250000 is 0x03D090 and gives 03 D0
// 90.
Bytes set_tempo(std::uint8_t delta, std::uint32_t tempo) {
  return {delta, 0xFF, 0x51, 0x03, static_cast<std::uint8_t>(tempo >> 16), static_cast<std::uint8_t>(tempo >> 8),
          static_cast<std::uint8_t>(tempo)};
}

// The denominator is passed as a power of two, so 3 stands for 8.
Bytes time_signature(std::uint8_t delta, std::uint8_t numerator, std::uint8_t exponent) {
  return {delta, 0xFF, 0x58, 0x04, numerator, exponent, 24, 8};
}

struct ErrorCase {
  const char* name;
  Bytes bytes;
  const char* expected;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseRefusal : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseRefusal, GivesItsText) { EXPECT_EQ(parse_error(GetParam().bytes), GetParam().expected); }

// The length field is independent of the body, which lets a case declare 5 bytes or 0xFFFFFFFF in
// front of the same six.
Bytes header_only(std::uint32_t length, Bytes body) {
  Bytes out = {'M', 'T', 'h', 'd'};
  test::put_u32(out, length);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A timecode division keeps the negated frame rate in its high byte and the subframes in its low
// one: 0xE728 is -25 and 40, 0xE304 is -29 and 4, and 0xE004 gives the unknown rate 32. The case
// format2WithBadTrack shows that a malformed track is reported ahead of the unsupported format. In
// chunkPastEnd the track declares 256 bytes and holds one.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseRefusal,
    ::testing::Values(
        ErrorCase{"format2", smf(2, 480, {kEndOfTrack}),
                  "SMF format 2 (sequential independent tracks) is not supported; re-export as format 0 or 1"},
        ErrorCase{"format2WithBadTrack", smf(2, 480, {{0x00, 0x3C, 0x40}}),
                  "invalid SMF data: malformed midi: running status without a prior status byte"},
        ErrorCase{"timecode25", smf(1, 0xE728, {kEndOfTrack}),
                  "SMPTE timecode division (Fps25, 40 subframes) is not supported; only metrical ticks-per-beat "
                  "files can be imported"},
        ErrorCase{"timecode29", smf(1, 0xE304, {kEndOfTrack}),
                  "SMPTE timecode division (Fps29, 4 subframes) is not supported; only metrical ticks-per-beat "
                  "files can be imported"},
        ErrorCase{"division0", smf(1, 0, {kEndOfTrack}), "metrical division declares zero ticks per beat"},
        ErrorCase{"empty", {}, "invalid SMF data: malformed midi: the file has no header chunk"},
        ErrorCase{"notMThd", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 1, 0, 0, 1, 0xE0},
                  "invalid SMF data: malformed midi: the file has no header chunk"},
        ErrorCase{"shortHeader", header_only(5, {0, 1, 0, 0, 1, 0xE0}),
                  "invalid SMF data: malformed midi: the header chunk is shorter than six bytes"},
        ErrorCase{"headerPastEnd", header_only(0xFFFFFFFF, {0, 1, 0, 0, 1, 0xE0}),
                  "invalid SMF data: malformed midi: the header chunk runs past the end of the file"},
        ErrorCase{"format3", smf(3, 480, {}), "invalid SMF data: malformed midi: unknown format 3"},
        ErrorCase{"fps32", smf(1, 0xE004, {}),
                  "invalid SMF data: malformed midi: timecode division with 32 frames per second"},
        ErrorCase{"missingTrack", header_only(6, {0, 1, 0, 2, 1, 0xE0}),
                  "invalid SMF data: malformed midi: the header declares 2 tracks but the file holds 0"},
        ErrorCase{"chunkPastEnd", cat({header_only(6, {0, 1, 0, 1, 1, 0xE0}), {'M', 'T', 'r', 'k', 0, 0, 1, 0, 0}}),
                  "invalid SMF data: malformed midi: a chunk runs past the end of the file"},
        ErrorCase{"vlqOfFiveBytes", smf(1, 480, {{0x80, 0x80, 0x80, 0x80, 0x00, 0xFF, 0x2F, 0x00}}),
                  "invalid SMF data: malformed midi: a delta time is longer than four bytes"},
        ErrorCase{"runningStatusWithoutStatus", smf(1, 480, {{0x00, 0x3C, 0x40}}),
                  "invalid SMF data: malformed midi: running status without a prior status byte"},
        ErrorCase{"runningStatusAfterMetaOnly", smf(1, 480, {cat({track_name("x"), {0x00, 0x3C, 0x40}})}),
                  "invalid SMF data: malformed midi: running status without a prior status byte"},
        ErrorCase{"metaPastChunk", smf(1, 480, {{0x00, 0xFF, 0x01, 0x05, 'a'}}),
                  "invalid SMF data: malformed midi: meta event runs past the end of its track"},
        ErrorCase{"metaLengthOfFiveBytes", smf(1, 480, {{0x00, 0xFF, 0x01, 0x81, 0x81, 0x81, 0x81, 0x01}}),
                  "invalid SMF data: malformed midi: a meta event length is longer than four bytes"},
        ErrorCase{"sysexPastChunk", smf(1, 480, {{0x00, 0xF0, 0x05, 0x01, 0xF7}}),
                  "invalid SMF data: malformed midi: sysex event runs past the end of its track"},
        ErrorCase{"truncatedNoteOn", smf(1, 480, {{0x00, 0x90, 0x3C}}),
                  "invalid SMF data: malformed midi: track ends inside a channel message"},
        ErrorCase{"truncatedDelta", smf(1, 480, {{0x81}}),
                  "invalid SMF data: malformed midi: track ends inside a delta time"},
        ErrorCase{"dataByteHighBit", smf(1, 480, {{0x00, 0x90, 0x3C, 0x90}}),
                  "invalid SMF data: malformed midi: channel message data byte 0x90 has its high bit set"},
        ErrorCase{"systemCommon", smf(1, 480, {{0x00, 0xF2, 0x00, 0x00}}),
                  "invalid SMF data: malformed midi: status byte 0xF2 is not allowed in a file"},
        ErrorCase{"setTempoOfTwoBytes", smf(1, 480, {{0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}}),
                  "invalid SMF data: malformed midi: Set Tempo meta event of 2 bytes"},
        ErrorCase{"timeSignatureOfTwoBytes", smf(1, 480, {{0x00, 0xFF, 0x58, 0x02, 0x04, 0x02}}),
                  "invalid SMF data: malformed midi: Time Signature meta event of 2 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parse, Format0ReadsLikeOneTrackWithAnUnknownChunkSkipped) {
  // The last channel event has no status byte: it runs on from 0x91, and its velocity 0 closes key
  // 60 after 480 ticks.
  const Bytes track = cat({track_name("Lead"), {0x00, 0xC1, 24, 0x00, 0x91, 60, 100, 0x83, 0x60, 60, 0}, kEndOfTrack});
  Bytes file = smf(0, 480, {});
  // Offset 11 is the low byte of the track count, behind eight bytes of chunk head, two of format
  // and the count's high byte. smf() got no tracks, so the count is set by hand to fit the one
  // added below.
  file[11] = 1; // one declared track
  file = cat({file, test::chunk("XFIH", {1, 2, 3}), test::chunk("MTrk", track)});
  const ImportedMidi midi = parse_ok(file);
  ASSERT_EQ(midi.tracks.size(), 1u);
  const ImportedTrack& t = midi.tracks[0];
  EXPECT_EQ(t.name, "Lead");
  EXPECT_TRUE(t.has_channel);
  EXPECT_EQ(t.channel, 1);
  EXPECT_EQ(t.program, 24);
  EXPECT_FALSE(t.drum);
  ASSERT_EQ(t.notes.size(), 1u);
  // With no Set Tempo the file plays at 120 bpm, so 480 ticks of 480 per beat last 0.5 s. One 4/4
  // bar of 2 s covers the note.
  EXPECT_EQ(t.notes[0], (ImportedNote{0.0, 0.5, 60, 100}));
  EXPECT_EQ(midi.bpm, 120.0);
  EXPECT_EQ(midi.meter, (Meter{4, 4}));
  ASSERT_EQ(midi.bars.size(), 1u);
  EXPECT_EQ(midi.bars[0].end, 2.0);
}

TEST(Parse, LaterTrackWinsTempoAtTickZeroAndTempoChangesTiming) {
  const Bytes t1 = cat({set_tempo(0, 1000000), kEndOfTrack});
  const Bytes t2 = cat({set_tempo(0, 250000), set_tempo(0, 0) /* ignored */, kEndOfTrack});
  // 480 ticks at 250000 µs, then 250000 → 1000000 at tick 480 from track 3.
  const Bytes t3 = cat({set_tempo(0x00, 250000), {0x83, 0x60, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40},
                        {0x00, 0x90, 60, 90, 0x83, 0x60, 0x80, 60, 0}, kEndOfTrack});
  const ImportedMidi midi = parse_ok(smf(1, 480, {t1, t2, t3}));
  // Three tracks set a tempo at tick 0. The first asks for 1000000, and the later 250000
  // microseconds per beat win, which is 240 bpm.
  EXPECT_EQ(midi.bpm, 240.0);
  ASSERT_EQ(midi.tracks.size(), 3u);
  EXPECT_FALSE(midi.tracks[0].has_channel);
  ASSERT_EQ(midi.tracks[2].notes.size(), 1u);
  // The note starts at tick 480, one beat at 250000 microseconds, so at 0.25 s. The tempo changes
  // at that same tick, and its own 480 ticks take a full second.
  EXPECT_EQ(midi.tracks[2].notes[0].start, 0.25);
  EXPECT_EQ(midi.tracks[2].notes[0].duration, 1.0);
}

TEST(Parse, TimeSignaturesAreNormalised) {
  struct Case {
    std::uint8_t numerator, exponent;
    Meter expected;
  };
  // A zero numerator gives 4/4 whatever the exponent says. Exponent 9 would mean 512 and is held
  // at 128 while the numerator 7 stays; 6 with exponent 3 is a plain 6/8.
  for (const Case& c : {Case{0, 2, {4, 4}}, Case{0, 3, {4, 4}}, Case{7, 9, {7, 128}}, Case{6, 3, {6, 8}}}) {
    const ImportedMidi midi = parse_ok(smf(1, 480, {cat({time_signature(0, c.numerator, c.exponent), kEndOfTrack})}));
    EXPECT_EQ(midi.meter, c.expected) << int(c.numerator) << "/" << int(c.exponent);
  }
}

TEST(Parse, NotesPairWithTheirOffs) {
  const Bytes track = cat({{
                               0x00, 0x90, 60, 100, // opens 60
                               0x60, 0x90, 60, 90,  // at 96: closes 60, opens it again
                               0x00, 0x80, 70, 0,   // stray Note Off
                               0x60, 0x90, 60, 0,   // at 192: Note On velocity 0 closes 60
                               0x00, 64, 80,        // running status: opens 64, left sounding
                               0x81, 0x40, 0x80, 61, 0, // at 384: stray off on another key
                           },
                           {0x60, 0xFF, 0x2F, 0x00}}); // track ends at 480
  // At 96 ticks per beat and 120 bpm, 96 ticks are 0.5 s. Key 60 sounds from 0 to 96 and again
  // from 96 to 192. Key 64 starts at 192 and has no Off, so it is closed where the track ends, at
  // 480: 288 ticks, or 1.5 s. The stray Offs leave no note behind.
  const ImportedMidi midi = parse_ok(smf(1, 96, {track}));
  ASSERT_EQ(midi.tracks.size(), 1u);
  const auto& notes = midi.tracks[0].notes;
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], (ImportedNote{0.0, 0.5, 60, 100}));
  EXPECT_EQ(notes[1], (ImportedNote{0.5, 0.5, 60, 90}));
  EXPECT_EQ(notes[2], (ImportedNote{1.0, 1.5, 64, 80}));
}

// One chunk with two channels becomes two imported tracks that share its name. Channel 9 comes
// first because it plays first, although channel 3 has the earlier Program Change. Channel 3 keeps
// program 33, and the later 40 is passed over.
TEST(Parse, OneTrackPerChannelInFirstNoteOrder) {
  const Bytes track = cat({track_name("Kit and bass"),
                           {0x00, 0xC3, 33, 0x00, 0xC9, 1, 0x00, 0xC3, 40,  // first program per channel
                            0x00, 0x99, 36, 110, 0x00, 0x93, 40, 90, 0x00, 0x93, 28, 90,
                            0x83, 0x60, 0x89, 36, 0, 0x00, 0x83, 40, 0, 0x00, 28, 0},
                           kEndOfTrack});
  const ImportedMidi midi = parse_ok(smf(1, 480, {track}));
  ASSERT_EQ(midi.tracks.size(), 2u);
  EXPECT_EQ(midi.tracks[0].channel, 9);
  EXPECT_TRUE(midi.tracks[0].drum);
  EXPECT_EQ(midi.tracks[0].program, 1);
  EXPECT_EQ(midi.tracks[1].channel, 3);
  EXPECT_FALSE(midi.tracks[1].drum);
  EXPECT_EQ(midi.tracks[1].program, 33);
  EXPECT_EQ(midi.tracks[1].name, "Kit and bass");
  ASSERT_EQ(midi.tracks[1].notes.size(), 2u);
  EXPECT_EQ(midi.tracks[1].notes[0].key, 28); // same start: by key
  EXPECT_EQ(midi.tracks[1].notes[1].key, 40);
}

TEST(Parse, TrackNameIsDecodedLossily) {
  // E2 82 is the start of a three-byte character cut off by 'b', and FF can never occur in UTF-8.
  // Each of the two faults becomes one replacement character, EF BF BD, while the valid pair C3 A9
  // is kept. The second name event does not replace the first.
  const Bytes name = {0x00, 0xFF, 0x03, 0x07, 'a', 0xE2, 0x82, 'b', 0xFF, 0xC3, 0xA9};
  const Bytes second = {0x00, 0xFF, 0x03, 0x01, 'z'};
  const ImportedMidi midi = parse_ok(smf(1, 480, {cat({name, second, kEndOfTrack})}));
  ASSERT_EQ(midi.tracks.size(), 1u);
  // The literal is split before the b because a hex escape takes in every hex digit that follows,
  // and b is one.
  EXPECT_EQ(midi.tracks[0].name, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xC3\xA9");
}

TEST(Parse, MeterChangeInsideABarShortensItAndNumbersTheNextBar) {
  // 4/4 at ppq 480, 3/4 from tick 2000; a note to tick 6320 = 2000 + 3 × 1440.
  const Bytes conductor = cat({{0x8F, 0x50, 0xFF, 0x58, 0x04, 3, 2, 24, 8}, kEndOfTrack});
  const Bytes notes = {0x00, 0x90, 60, 100, 0xB1, 0x30, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};
  const Bytes file = smf(1, 480, {conductor, notes});
  const ImportedMidi midi = parse_ok(file);
  const double tick = 1.0 / 960.0; // seconds at 120 bpm, ppq 480
  // The bars run 0 to 1920, 1920 to 2000, then three of 1440 ticks up to 6320, where the note
  // ends. The shortened bar keeps its own number, so the 3/4 bars are numbers 3, 4 and 5.
  ASSERT_EQ(midi.bars.size(), 5u);
  EXPECT_DOUBLE_EQ(midi.bars[0].end, 1920 * tick);
  EXPECT_DOUBLE_EQ(midi.bars[1].start, 1920 * tick);
  EXPECT_DOUBLE_EQ(midi.bars[1].end, 2000 * tick);
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(midi.bars[i].number, i + 1);
    EXPECT_DOUBLE_EQ(midi.bars[i].end - midi.bars[i].start, 1440 * tick);
  }

  auto meters = files::build_meter_map(480, {{2000, 3, 4}});
  ASSERT_TRUE(meters);
  ASSERT_EQ(meters->size(), 2u);
  EXPECT_EQ(static_cast<unsigned>((*meters)[1].bar), 3u);
  // A beat lasts 4 * ppq / denominator ticks, and the stored length is 32 times that. The factor
  // keeps it whole for every power-of-two denominator up to 128: here 480 ticks are stored as
  // 15360.
  EXPECT_EQ(static_cast<unsigned>((*meters)[1].beat_length), 128u * 480 / 4);
}

TEST(Parse, MeterMapKeepsTheLastPointOfATickAndSkipsRepeats) {
  // Five points leave two entries. At tick 0 the 6/8 replaces the 3/4, at 1440 the same meter adds
  // nothing, and at 2880 the 5/4 replaces the 2/4.
  auto meters = files::build_meter_map(480, {{0, 3, 4}, {0, 6, 8}, {1440, 6, 8}, {2880, 2, 4}, {2880, 5, 4}});
  ASSERT_TRUE(meters);
  ASSERT_EQ(meters->size(), 2u);
  EXPECT_EQ((*meters)[0].numerator, 6);
  EXPECT_EQ((*meters)[0].denominator, 8);
  EXPECT_EQ((*meters)[1].numerator, 5);
  EXPECT_EQ(static_cast<unsigned>((*meters)[1].bar), 3u); // 2880 ticks of 6/8 bars of 1440
  // A denominator of 6 is not a power of two, and in the next line the ticks fall from 10 to 5;
  // both maps are refused whole.
  EXPECT_FALSE(files::build_meter_map(480, {{0, 3, 6}}));
  EXPECT_FALSE(files::build_meter_map(480, {{10, 3, 4}, {5, 3, 4}}));
}

TEST(Parse, GridIsCappedAndEmptyWithoutNotes) {
  // ppq 1: a 4/4 bar is 4 ticks; a note of 500000 ticks would need 125000 bars.
  const Bytes long_note = {0x00, 0x90, 60, 100, 0x9E, 0xC2, 0x20, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(parse_ok(smf(1, 1, {long_note})).bars.size(), kMaxImportedBars);
  // Bars are laid out only as far as notes reach, so a file with nothing but a tempo has none.
  EXPECT_TRUE(parse_ok(smf(1, 480, {cat({set_tempo(0, 400000), kEndOfTrack})})).bars.empty());
}

TEST(Parse, MissingEndOfTrackAndDataAfterItAreTolerated) {
  // The note has its own Off, so only the closing meta event is absent here.
  const Bytes no_end = {0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0};
  // Read as an event, the two trailing bytes would be a delta and a data byte without any status,
  // which is an error. The file parses because reading stops at End of Track.
  const Bytes junk_after_end = {0x00, 0xFF, 0x2F, 0x00, 0x12, 0x34};
  const ImportedMidi midi = parse_ok(smf(1, 480, {no_end, junk_after_end}));
  ASSERT_EQ(midi.tracks.size(), 2u);
  EXPECT_EQ(midi.tracks[0].notes.size(), 1u);
}

TEST(Import, ErrorTextsWrapTheirCause) {
  EXPECT_EQ(display_text(SmfImportError::parse_failed("metrical division declares zero ticks per beat")),
            "midi parse failed: metrical division declares zero ticks per beat");
  auto missing = files::import_midi_file("/nonexistent/dir/file.mid");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SmfImportError::Kind::Io);
  // rfind with position 0 tests for the prefix alone, so the wording of the cause may vary between
  // systems.
  EXPECT_EQ(display_text(missing.error()).rfind("io error: ", 0), 0u);
}

TEST(MidiMessage, IsValid) {
  // Packs the kind into the lowest byte, then the channel and the two data bytes; the shifts bind
  // tighter than the ors.
  auto pack = [](std::uint32_t kind, std::uint32_t channel, std::uint32_t d1, std::uint32_t d2) {
    return MidiMessage(kind | channel << 8 | d1 << 16 | d2 << 24);
  };
  EXPECT_TRUE(pack(1, 15, 127, 127).is_valid());
  EXPECT_FALSE(pack(1, 16, 60, 100).is_valid());
  EXPECT_FALSE(pack(0, 0, 128, 0).is_valid());
  EXPECT_FALSE(pack(3, 0, 7, 128).is_valid());
  EXPECT_TRUE(pack(4, 0, 24, 200).is_valid()); // Program Change ignores its second byte
  EXPECT_FALSE(pack(4, 0, 128, 0).is_valid());
  // Like kind 4, kind 5 uses a single data byte, so 255 in the second one does no harm.
  EXPECT_TRUE(pack(5, 0, 100, 255).is_valid());
  // Kind 6 reads the upper half as one number of at most 14 bits: 16383 passes and 16384 fails, on
  // channel 0 as on channel 1. Its channel is still limited to 15.
  EXPECT_TRUE(MidiMessage(6 | 16383u << 16).is_valid());
  EXPECT_FALSE(MidiMessage(6 | 16384u << 16).is_valid());
  EXPECT_FALSE(MidiMessage(6 | 1u << 8 | 16384u << 16).is_valid());
  EXPECT_FALSE(MidiMessage(6 | 16u << 8).is_valid());
}

} // namespace
} // namespace midi
