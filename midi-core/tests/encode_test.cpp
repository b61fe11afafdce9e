/*
 * Encodes small exports and compares the outcome with exact error texts or exact file bytes. Every
 * test starts from an Input that encodes as it stands and changes only the fields it is about.
 * Refusals run as a table through error_text, while most of the byte tests go through write(),
 * which splits the file into chunks and hands back the conductor and the first note track. The
 * expected bytes are spelled out by hand, so a change in event order, delta encoding or running
 * status shows up directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "midi/files/encode.hpp"
#include "smf_bytes.hpp"

namespace midi {
namespace {

using test::Bytes;
using test::chunks_of;

// The defaults are accepted by the encoder, which lets a refusal be blamed on the one change a
// case makes. The end tick 1920 is four beats of 480, so a track whose last event is at tick 0
// closes with the delta 8F 00.
struct Input {
  SmfHeader header{1920, 500000, 480};
  std::vector<SmfTrack> tracks{SmfTrack{"Guitar", {{0, 480, 60, 100}}, std::nullopt, 0}};
  std::vector<SmfControl> controls;
  TempoMap tempo_map;
  std::vector<MeterChange> meters;

  std::expected<Bytes, SmfExportError> encode() const {
    return encode::encode_smf(header, tracks, controls, tempo_map, meters);
  }
};

// Folds success into the text "ok", so accepted and refused cases share one table and one
// comparison.
std::string error_text(const Input& in) {
  auto r = in.encode();
  return r ? std::string("ok") : display_text(r.error());
}

struct RefusalCase {
  const char* name;
  std::function<void(Input&)> change;
  const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class EncodeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EncodeRefusal, GivesItsText) {
  Input in;
  GetParam().change(in);
  EXPECT_EQ(error_text(in), GetParam().expected);
}

const char* const kTempoPpq = "invalid SMF export: tempo or PPQ outside SMF bounds";
const char* const kSize = "SMF export exceeds its supported size bounds";
const char* const kChannel = "invalid SMF export: channel or program outside MIDI bounds";
const char* const kNote = "invalid SMF export: invalid note pitch, velocity or tick interval";
const char* const kControl = "invalid SMF export: invalid control track, tick, controller or value";

// The notes all span ticks 0 to 1, inside the default end tick, so only their number can cause a
// refusal.
std::vector<SmfTrack> tracks_with_notes(std::size_t count, std::size_t notes_each) {
  std::vector<SmfTrack> tracks(count);
  for (auto& t : tracks) t.notes.assign(notes_each, MidiNote{0, 1, 60, 100});
  return tracks;
}

// Most limits are tested from both sides: the last accepted value gives "ok" and the next one
// gives the text. For instance, tempo 16777215 is the largest 24-bit number and passes, while
// 16777216 does not; a note may end at tick 1920, the end of the file, but not at 1921.
INSTANTIATE_TEST_SUITE_P(
    Bounds, EncodeRefusal,
    ::testing::Values(
        RefusalCase{"ppq0", [](Input& in) { in.header.ppq = 0; }, kTempoPpq},
        RefusalCase{"ppq32768", [](Input& in) { in.header.ppq = 32768; }, kTempoPpq},
        RefusalCase{"ppq32767", [](Input& in) { in.header.ppq = 32767; }, "ok"},
        RefusalCase{"tempo0", [](Input& in) { in.header.tempo = 0; }, kTempoPpq},
        RefusalCase{"tempo2p24", [](Input& in) { in.header.tempo = 16777216; }, kTempoPpq},
        RefusalCase{"tempoMax", [](Input& in) { in.header.tempo = 16777215; }, "ok"},
        RefusalCase{"noTracks", [](Input& in) { in.tracks.clear(); }, kSize},
        RefusalCase{"129Tracks", [](Input& in) { in.tracks.resize(129); }, kSize},
        RefusalCase{"128Tracks", [](Input& in) { in.tracks.resize(128); }, "ok"},
        RefusalCase{"endTick2p32", [](Input& in) { in.header.end_tick = std::uint64_t{1} << 32; }, kSize},
        RefusalCase{"262145Controls", [](Input& in) { in.controls.resize(262145); }, kSize},
        RefusalCase{"262145NotesOverTracks", [](Input& in) { in.tracks = tracks_with_notes(5, 52429); }, kSize},
        RefusalCase{"262144NotesOverTracks",
                    [](Input& in) {
                      // 4 * 65536 is 262144, the largest total that passes; 5 * 52429 in the case
                      // above is 262145, one too many. The limit is on the sum, since no single
                      // track comes near it.
                      in.tracks = tracks_with_notes(4, 65536);
                    },
                    "ok"},
        RefusalCase{"name1024", [](Input& in) { in.tracks[0].name.assign(1024, 'a'); }, "ok"},
        RefusalCase{"name1025", [](Input& in) { in.tracks[0].name.assign(1025, 'a'); }, kSize},
        RefusalCase{"channel16", [](Input& in) { in.tracks[0].channel = 16; }, kChannel},
        RefusalCase{"program128", [](Input& in) { in.tracks[0].program = 128; }, kChannel},
        RefusalCase{"program127", [](Input& in) { in.tracks[0].program = 127; }, "ok"},
        RefusalCase{"noteEndEqualsStart", [](Input& in) { in.tracks[0].notes[0] = {10, 10, 60, 100}; }, kNote},
        RefusalCase{"noteEndPastEndTick", [](Input& in) { in.tracks[0].notes[0] = {0, 1921, 60, 100}; }, kNote},
        RefusalCase{"noteEndAtEndTick", [](Input& in) { in.tracks[0].notes[0] = {0, 1920, 60, 100}; }, "ok"},
        RefusalCase{"key128", [](Input& in) { in.tracks[0].notes[0].key = 128; }, kNote},
        RefusalCase{"velocity0", [](Input& in) { in.tracks[0].notes[0].velocity = 0; }, kNote},
        RefusalCase{"velocity128", [](Input& in) { in.tracks[0].notes[0].velocity = 128; }, kNote},
        RefusalCase{"velocity127", [](Input& in) { in.tracks[0].notes[0].velocity = 127; }, "ok"},
        RefusalCase{"controlTrack", [](Input& in) { in.controls = {{1, 0, 7, 100}}; }, kControl},
        RefusalCase{"controlTick", [](Input& in) { in.controls = {{0, 1921, 7, 100}}; }, kControl},
        RefusalCase{"controller128", [](Input& in) { in.controls = {{0, 0, 128, 100}}; }, kControl},
        RefusalCase{"value128", [](Input& in) { in.controls = {{0, 0, 7, 128}}; }, kControl},
        RefusalCase{"pointTempo0", [](Input& in) { in.tempo_map.points = {{0, 0}}; },
                    "invalid SMF export: tempo outside 1..=0xffffff"},
        RefusalCase{"pointTempo2p24", [](Input& in) { in.tempo_map.points = {{0, 16777216}}; },
                    "invalid SMF export: tempo outside 1..=0xffffff"},
        RefusalCase{"pointPastEnd", [](Input& in) { in.tempo_map.points = {{0, 500000}, {1921, 400000}}; },
                    "invalid SMF export: a tempo change lies past the end of the file"},
        RefusalCase{"pointsAtOneTick", [](Input& in) { in.tempo_map.points = {{0, 500000}, {0, 400000}}; },
                    "invalid SMF export: a tempo map is not in tick order"},
        RefusalCase{"pointsFalling", [](Input& in) { in.tempo_map.points = {{0, 500000}, {960, 1}, {480, 2}}; },
                    "invalid SMF export: a tempo map is not in tick order"},
        RefusalCase{"mapOpensAtTick1", [](Input& in) { in.tempo_map.points = {{1, 500000}}; },
                    "invalid SMF export: a tempo map opens at the first tick"},
        RefusalCase{"meterPastEnd", [](Input& in) { in.meters = {{1921, 3, 4}}; },
                    "invalid SMF export: a meter change lies past the end of the file"},
        RefusalCase{"meterAtEnd", [](Input& in) { in.meters = {{1920, 3, 4}}; }, "ok"},
        // The first failing check in the documented order wins.
        RefusalCase{"orderPpqBeforeSize",
                    [](Input& in) {
                      // Both faults are refused alone with different texts, so the text that comes
                      // back tells which check ran first.
                      in.header.ppq = 0;
                      in.tracks.clear();
                    },
                    kTempoPpq},
        RefusalCase{"orderChannelBeforeNote",
                    [](Input& in) {
                      // The channel is wrong on the same track as the velocity, so the track's own
                      // fields must be checked ahead of its notes.
                      in.tracks[0].channel = 16;
                      in.tracks[0].notes[0].velocity = 0;
                    },
                    kChannel}),
    [](const auto& info) { return std::string(info.param.name); });

// The conductor and the first note track of a written file.
struct Written {
  // Chunk data as chunks_of returns it, without the type and length in front.
  Bytes conductor;
  Bytes track;
};

// ASSERT macros need a void function, so this one records the failure with EXPECT and returns
// empty chunks. The caller's comparison then fails too, without an index past the end. Chunk 0 is
// the header, chunk 1 the conductor and chunk 2 the first note track.
Written write(const Input& in) {
  auto bytes = in.encode();
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : display_text(bytes.error()));
  if (!bytes) return {};
  auto chunks = chunks_of(*bytes);
  EXPECT_GE(chunks.size(), 3u);
  if (chunks.size() < 3) return {};
  return {chunks[1], chunks[2]};
}

TEST(Encode, HeaderIsFormatOneWithConductorAndTracks) {
  Input in;
  in.header.ppq = 960;
  in.tracks.resize(3);
  auto bytes = in.encode();
  ASSERT_TRUE(bytes);
  const Bytes head(bytes->begin(), bytes->begin() + 14);
  // The track count is 4 because the conductor is counted with the three note tracks, and 960 is
  // 0x03C0. With the header chunk itself, chunks_of finds five.
  EXPECT_EQ(head, (Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 4, 0x03, 0xC0}));
  EXPECT_EQ(chunks_of(*bytes).size(), 5u);
}

TEST(Encode, EmptyTempoMapWritesHeaderTempoInConductor) {
  Input in;
  in.header.tempo = 600000; // 0x0927C0
  const Bytes expected = {0x00, 0xFF, 0x03, 0x05, 'T',  'e',  'm',  'p',  'o',  0x00, 0xFF, 0x51, 0x03,
                          0x09, 0x27, 0xC0, 0x8F, 0x00, 0xFF, 0x2F, 0x00}; // End of Track at 1920
  EXPECT_EQ(write(in).conductor, expected);
}

// The meters are given out of tick order and come out sorted, with the initial meter ahead of the
// change at tick 0. The entries 3/6 and 0/4 at tick 480 vanish without leaving a delta behind: the
// next event is a full 960 ticks on, 87 40, as 7 * 128 + 64. Denominators are stored as exponents
// of two, so 8 becomes 3.
TEST(Encode, ConductorOrdersTempoAheadOfMeterAndSkipsUnwritableMeters) {
  Input in;
  in.tempo_map.points = {{0, 500000}, {960, 400000}};
  in.tempo_map.initial_meter = Meter{6, 8};
  in.meters = {{960, 3, 4}, {480, 3, 6}, {480, 0, 4}, {0, 2, 2}};
  const Bytes expected = {
      0x00, 0xFF, 0x03, 0x05, 'T', 'e', 'm', 'p', 'o',
      0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,             // 500000 at tick 0
      0x00, 0xFF, 0x58, 0x04, 0x06, 0x03, 0x18, 0x08,       // initial 6/8
      0x00, 0xFF, 0x58, 0x04, 0x02, 0x01, 0x18, 0x08,       // 2/2 at tick 0
      0x87, 0x40, 0xFF, 0x51, 0x03, 0x06, 0x1A, 0x80,       // 400000 at 960, ahead of the meter
      0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08,       // 3/4 at 960
      0x87, 0x40, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(write(in).conductor, expected);
}

// A delta holds at most 268435455, so 300000000 ticks need one filler event, and the remaining
// 31564545 go on the event that follows.
TEST(Encode, LongGapIsBridgedWithEmptyTextEvents) {
  Input in;
  in.header.end_tick = 300000000;
  in.tracks[0].notes.clear();
  const Bytes expected = {0x00, 0xFF, 0x03, 0x06, 'G',  'u',  'i',  't',  'a',  'r',
                          0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00, // one empty Text, delta 268435455
                          0x8F, 0x86, 0xC6, 0x01, 0xFF, 0x2F, 0x00}; // End of Track, delta 31564545
  EXPECT_EQ(write(in).track, expected);
}

TEST(Encode, BridgedGapRestatesRunningStatus) {
  Input in;
  in.header.end_tick = 600000000;
  // Each note lasts 300000000 ticks, so both Note Offs need a bridge. The second one falls on the
  // end tick, which leaves End of Track a delta of 0.
  in.tracks[0].notes = {{0, 300000000, 60, 100}, {300000000, 600000000, 62, 90}};
  const Bytes expected = {0x00, 0xFF, 0x03, 0x06, 'G', 'u', 'i', 't', 'a', 'r',
                          0x00, 0x90, 60, 100,
                          0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00,
                          0x8F, 0x86, 0xC6, 0x01, 0x80, 60, 0x00, // status again after the Text event
                          0x00, 0x90, 62, 90,
                          0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00,
                          0x8F, 0x86, 0xC6, 0x01, 0x80, 62, 0x00,
                          0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(write(in).track, expected);
}

// Note Offs must come first at a shared tick: key 60 ends and starts again at 480, and an Off
// written after the On would cut the new note. The empty name still gets its event, with length 0,
// and program 25 on channel 3 becomes C3 19.
TEST(Encode, OneTickOrdersOffsThenControlsThenOnsWithRunningStatus) {
  Input in;
  in.tracks[0] = SmfTrack{"", {{0, 480, 60, 100}, {480, 960, 60, 90}, {480, 960, 64, 80}}, 25, 3};
  in.controls = {{0, 480, 64, 127}, {0, 480, 7, 100}};
  const Bytes expected = {0x00, 0xFF, 0x03, 0x00,
                          0x00, 0xC3, 25,
                          0x00, 0x93, 60, 100,
                          0x83, 0x60, 0x83, 60, 0,   // the Note Off first
                          0x00, 0xB3, 64, 127,       // the controls in their order
                          0x00, 7, 100,              // running status
                          0x00, 0x93, 60, 90,        // then the Note Ons in note order
                          0x00, 64, 80,
                          0x83, 0x60, 0x83, 60, 0,
                          0x00, 64, 0,
                          0x87, 0x40, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(write(in).track, expected);
}

TEST(Encode, ControlsGoToTheirOwnTrackAndChannel) {
  Input in;
  in.tracks = {SmfTrack{"a", {}, std::nullopt, 0}, SmfTrack{"b", {}, std::nullopt, 9}};
  // The first field is an index into the note tracks, not a chunk number: 1 means track "b", found
  // in chunk 3 behind the header and the conductor. Its channel 9 makes the status B9.
  in.controls = {{1, 0, 10, 64}};
  auto bytes = in.encode();
  ASSERT_TRUE(bytes);
  auto chunks = chunks_of(*bytes);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[2], (Bytes{0x00, 0xFF, 0x03, 0x01, 'a', 0x8F, 0x00, 0xFF, 0x2F, 0x00}));
  EXPECT_EQ(chunks[3], (Bytes{0x00, 0xFF, 0x03, 0x01, 'b', 0x00, 0xB9, 10, 64, 0x8F, 0x00, 0xFF, 0x2F, 0x00}));
}

TEST(Encode, TrackNameOf1024BytesTakesATwoByteLength) {
  Input in;
  in.tracks[0].name.assign(1024, 'x');
  in.tracks[0].notes.clear();
  const Bytes track = write(in).track;
  ASSERT_GE(track.size(), 5u);
  EXPECT_EQ(Bytes(track.begin(), track.begin() + 5), (Bytes{0x00, 0xFF, 0x03, 0x88, 0x00}));
  // The name's delta, type and length take 5 bytes, as 1024 is 8 * 128 and encodes as 88 00. The
  // closing 5 are the delta 8F 00 and the three bytes of End of Track.
  EXPECT_EQ(track.size(), 5u + 1024u + 5u);
}

} // namespace
} // namespace midi
