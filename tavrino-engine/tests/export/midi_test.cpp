/*
 * Checks how note and choke lists, timed in audio frames, become a type 1 Standard MIDI File. Time
 * is converted in two steps: beats per minute to microseconds per quarter note, then frames to
 * ticks at 32760 ticks per quarter. The encoder is tried both as a byte buffer and through a
 * temporary file. Where a file results, a Python process with the mido library reads it back and
 * the tests compare its printed text, so those tests need /usr/bin/python3 with mido installed.
 */
#include "engine/service/export/midi.hpp"

#include <gtest/gtest.h>

#include "test_support/command.hpp"

#include <cstdio>
#include <string>

#include "base/fs.hpp"
#include "preferences/temp_folder.hpp"
#include "seq/string_performance/finite.hpp"

namespace {

namespace midi_export = engine::exports::midi;

// Open strings as MIDI note numbers, from index 0, the lowest (E2, 40), to index 5, the highest
// (E4, 64).
constexpr fret::OpenPitches kStandard = {40, 45, 50, 55, 59, 64};

// Builds one attack with its times in frames. The key is the sounding MIDI pitch, not a fret.
seq::PhysicalNote note(std::uint8_t string, std::uint8_t key, std::uint64_t start, std::uint64_t end,
                       float detune = 0.0f) {
  seq::PhysicalNote n;
  n.start = start;
  n.end = end;
  n.string = string;
  n.key = key;
  n.level = 0.8f;
  n.detune_cents = detune;
  return n;
}

using test_support::run_command;

TEST(MidiExport, TempoIsRoundedHalfUp) {
  // A tempo is 60,000,000 microseconds divided by the BPM: 96 gives exactly 625000, while 70 gives
  // 857142.86 and so rounds to 857143.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{96, 625000}, {30, 2000000}, {240, 250000}, {70, 857143},
                                                           {120, 500000}};
  for (auto [bpm, tempo] : cases) EXPECT_EQ(midi_export::tempo_for_bpm(bpm), tempo) << bpm;
}

TEST(MidiExport, FramesBecomeTicksRoundedHalfUp) {
  const std::uint32_t tempo = midi_export::tempo_for_bpm(96);
  // At 96 BPM a quarter note lasts 0.625 s, which is 0.625 * 384000 = 240000 frames and therefore
  // 32760 ticks.
  EXPECT_EQ(midi_export::frame_to_tick(240000, 384000, tempo), 32760u);
  EXPECT_EQ(midi_export::frame_to_tick(120000, 384000, tempo), 16380u);
  EXPECT_EQ(midi_export::frame_to_tick(0, 384000, tempo), 0u);
  // Half a tick rounds up: one tick is 240000 / 32760 frames at 96 BPM.
  EXPECT_EQ(midi_export::frame_to_tick(4, 384000, tempo), 1u);  // 0.546 ticks
  EXPECT_EQ(midi_export::frame_to_tick(3, 384000, tempo), 0u);  // 0.4095 ticks
  // Far beyond 64-bit intermediate products: computed in 128 bits.
  // Products beyond 64 bits are computed in 128: 10^12 frames is 4,166,666.67 quarter notes.
  EXPECT_EQ(midi_export::frame_to_tick(1'000'000'000'000, 384000, tempo), 136'500'000'000u);
}

TEST(MidiExport, TrackNamesFollowTheCapoRaisedOpenStrings) {
  // The string number is 6 minus the index, and the octave is the MIDI number divided by 12, less
  // one: 42 / 12 gives 3, so F#2. The second argument already includes the capo, here 40 + 2.
  EXPECT_EQ(midi_export::string_track_name(0, 40), "String 6 \u00B7 open E2 \u00B7 MIDI 40");
  EXPECT_EQ(midi_export::string_track_name(0, 42), "String 6 \u00B7 open F#2 \u00B7 MIDI 42");
  EXPECT_EQ(midi_export::string_track_name(5, 64), "String 1 \u00B7 open E4 \u00B7 MIDI 64");
}

TEST(MidiExport, DetunedAttacksAreRefused) {
  std::array<std::vector<seq::PhysicalNote>, seq::kStringCount> notes;
  std::vector<seq::StringEvent> chokes;
  // The pitch is that of the plain open string, so the 12 cents are what triggers the refusal. A
  // MIDI note number holds whole semitones, and the detune would be lost if the note were written
  // as it is.
  notes[2].push_back(note(2, 50, 0, 1000, 12.0f));
  auto r = midi_export::encode_smf_file({notes, chokes, 96, kStandard, 48000, 384000});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "MIDI detune needs an explicit bend-aware projection");
}

// Debian's python3 with mido reads what we wrote (track names are UTF-8 bytes,
// which mido hands over as Latin-1 text).
TEST(MidiExport, IndependentReaderSeesTracksNotesAndChokes) {
  std::array<std::vector<seq::PhysicalNote>, seq::kStringCount> notes;
  std::vector<seq::StringEvent> chokes;
  notes[0].push_back(note(0, 42, 0, 240000));
  notes[5].push_back(note(5, 66, 120000, 120001));  // rounds to its start tick: one tick long
  seq::StringEvent choke;
  choke.kind = seq::StringEventKind::Choke;
  choke.string = 0;
  choke.frame = 240000;
  chokes.push_back(choke);
  // Standard tuning raised two semitones by a capo, so the outer strings, 42 and 66, match the
  // keys of the two notes above.
  const fret::OpenPitches capo2 = {42, 47, 52, 57, 61, 66};

  engine_test::TempFolder folder;
  auto file = base::fs::TempFile::create_beside(folder / "out.mid");
  ASSERT_TRUE(file.has_value());
  // The fifth value is the length in frames: 480000 at 240000 frames per quarter note is two
  // quarters, the 65520 ticks expected at the end of the tracks.
  ASSERT_TRUE(midi_export::export_smf({notes, chokes, 96, capo2, 480000, 384000}, *file).has_value());

  // Event times in a track are deltas, so the script sums them into now and prints absolute ticks.
  // A note_on with velocity 0 counts as an off, as MIDI allows, so either way of ending a note is
  // accepted.
  const std::string script =
      "import sys, mido\n"
      "m = mido.MidiFile(sys.argv[1])\n"
      "print('type', m.type, 'tpb', m.ticks_per_beat, 'tracks', len(m.tracks))\n"
      "for t in m.tracks:\n"
      "    now = 0\n"
      "    for e in t:\n"
      "        now += e.time\n"
      "        if e.type == 'track_name': print('name', e.name.encode('latin-1').decode('utf-8'))\n"
      "        elif e.type == 'set_tempo': print('tempo', e.tempo, now)\n"
      "        elif e.type == 'program_change': print('program', e.channel, e.program)\n"
      "        elif e.type == 'note_on' and e.velocity > 0: print('on', e.channel, e.note, now)\n"
      "        elif e.type == 'note_off' or e.type == 'note_on': print('off', e.channel, e.note, now)\n"
      "        elif e.type == 'control_change': print('cc', e.channel, e.control, e.value, now)\n"
      "        elif e.type == 'end_of_track': print('end', now)\n";
  const std::string script_path = (folder / "read.py").string();
  engine_test::write_file(script_path, script);
  // Sending stderr into the output puts a Python error, such as a missing mido, into the failure
  // messages below.
  const std::string out = run_command("/usr/bin/python3 '" + script_path + "' '" + file->path().string() + "' 2>&1");
  // Seven tracks are one for the tempo and one for each of the six strings.
  EXPECT_NE(out.find("type 1 tpb 32760 tracks 7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("name Tempo\ntempo 625000 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("name String 6 \u00B7 open F#2 \u00B7 MIDI 42\nprogram 0 24\n"), std::string::npos) << out;
  EXPECT_NE(out.find("name String 1 \u00B7 open F#4 \u00B7 MIDI 66\nprogram 5 24\n"), std::string::npos) << out;
  EXPECT_NE(out.find("on 0 42 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("off 0 42 32760\n"), std::string::npos) << out;
  // Controller 120 is All Sound Off. The choke goes to the channel of its own string, at the tick
  // where the note ends.
  EXPECT_NE(out.find("cc 0 120 0 32760\n"), std::string::npos) << out;
  // Frame 120001 is 16380.14 ticks and rounds to the start tick, so the end is moved to 16381 to
  // keep the note from having no length.
  EXPECT_NE(out.find("on 5 66 16380\noff 5 66 16381\n"), std::string::npos) << out;
  EXPECT_NE(out.find("end 65520\n"), std::string::npos) << out;
}

TEST(MidiExport, NoAttacksStillGivesSevenTracks) {
  std::array<std::vector<seq::PhysicalNote>, seq::kStringCount> notes;
  std::vector<seq::StringEvent> chokes;
  auto bytes = midi_export::encode_smf_file({notes, chokes, 120, kStandard, 384000, 384000});
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  engine_test::TempFolder folder;
  const auto path = folder / "empty.mid";
  engine_test::write_file(path, std::string(bytes->begin(), bytes->end()));
  // Track 1 is the first string track, and its summed deltas show that an empty track still spans
  // the whole piece. The output is compared exactly, so a warning on stderr fails the test too.
  const std::string out = run_command("/usr/bin/python3 -c \"import sys, mido; m = mido.MidiFile(sys.argv[1]); "
                              "print(len(m.tracks), sum(e.time for e in m.tracks[1]))\" '" +
                              path.string() + "' 2>&1");
  EXPECT_EQ(out, "7 65520\n");  // one second at 120 BPM is two quarter notes
}

}  // namespace
