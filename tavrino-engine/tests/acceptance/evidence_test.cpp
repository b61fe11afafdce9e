/*
 * Checks that the WAV and MIDI evidence decoders accept well-formed input and refuse each kind of
 * damage with one exact text. Most cases build bytes in memory with the evidence builders and pass
 * them to the byte-level decoders; a few write temporary files to reach the size and file-type
 * checks that come before decoding. Refusal tables change one thing at a time in otherwise valid
 * input, so the text shows which check fired. The remaining tests pin numeric results: ticks,
 * counts, event bounds, rounding and the equality of applied actions.
 */
#include "engine/service/acceptance/evidence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "../preferences/temp_folder.hpp"
#include "evidence_builders.hpp"

namespace engine::acceptance {
namespace {

using namespace engine_test;

// The format used by the cases whose fault lies elsewhere: tag 3, two channels, 32 bits, at the
// default 48000 Hz. One stereo frame is therefore 8 bytes.
const Bytes kStereoFloat = fmt_body(3, 2, 32);

// Folds both outcomes into one string, so a table row can compare against a refusal text and an
// unexpected success shows up as "accepted" instead of an access to a missing error.
std::string wav_error(const Bytes& bytes) {
  auto decoded = render::decode_wav_bytes(bytes);
  return decoded ? std::string("accepted") : decoded.error();
}

TEST(WavEvidence, RefusalTable) {
  const Bytes frame = float_body({0.25f, -0.5f});
  const Bytes good = wav({chunk("fmt ", kStereoFloat), chunk("data", frame)});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // The decoder stops at its first failed check, so a row must be valid up to its own fault. The
  // partial frame has three floats, 12 bytes, which is not a multiple of 8; the short format has
  // 14 bytes where the plain body has 16. With no chunks at all the missing format is reported
  // before the missing PCM.
  const Case cases[] = {
      {"short", Bytes{'R', 'I', 'F', 'F'}, "WAV evidence lacks complete RIFF/WAVE"},
      {"riff short", wav({chunk("fmt ", kStereoFloat), chunk("data", frame)}, -1),
       "WAV evidence has an incomplete RIFF length"},
      {"riff long", wav({chunk("fmt ", kStereoFloat), chunk("data", frame)}, 1),
       "WAV evidence has an incomplete RIFF length"},
      {"missing pad", wav({chunk("fmt ", kStereoFloat), chunk("data", frame), chunk("note", Bytes{1}, false)}),
       "WAV evidence has trailing truncated chunk data"},
      {"chunk past end", [] {
         Bytes b = wav({chunk("fmt ", kStereoFloat), chunk("data", float_body({0, 0}))});
         // The file ends with the 4-byte data size and 8 bytes of samples, so the index 12 from
         // the end is the low byte of that size. The RIFF length stays right, which lets the case
         // get past the outer length check.
         b[b.size() - 12] = 0x20; // data size 32 with 8 bytes present
         return b;
       }(),
       "Truncated WAV evidence chunk"},
      {"short fmt", wav({chunk("fmt ", Bytes(14, 0)), chunk("data", frame)}), "Truncated WAV format"},
      {"partial frame", wav({chunk("fmt ", kStereoFloat), chunk("data", float_body({0, 0, 0}))}),
       "WAV evidence has duplicate or partial stereo data"},
      {"second data", wav({chunk("fmt ", kStereoFloat), chunk("data", frame), chunk("data", frame)}),
       "WAV evidence has duplicate or partial stereo data"},
      {"mono", wav({chunk("fmt ", fmt_body(3, 1, 32)), chunk("data", frame)}), "WAV evidence is not stereo float32"},
      {"pcm16", wav({chunk("fmt ", fmt_body(1, 2, 16)), chunk("data", frame)}), "WAV evidence is not stereo float32"},
      {"extensible pcm", wav({chunk("fmt ", extensible_body(1)), chunk("data", frame)}),
       "WAV evidence is not stereo float32"},
      {"no chunks", wav({}), "WAV evidence format missing"},
      {"no data", wav({chunk("fmt ", kStereoFloat)}), "WAV evidence PCM missing"},
      {"infinite", wav({chunk("fmt ", kStereoFloat), chunk("data", float_body({INFINITY, 0}))}),
       "Published WAV contains nonfinite PCM"},
      {"nan", wav({chunk("fmt ", kStereoFloat), chunk("data", float_body({0, NAN}))}),
       "Published WAV contains nonfinite PCM"},
  };
  for (const Case& c : cases) EXPECT_EQ(wav_error(c.bytes), c.text) << c.name;
  // Shows that the parts shared by the rows are accepted, so the refusals above come from the
  // change each row makes.
  EXPECT_EQ(wav_error(good), "accepted");
}

// Chunk order is free and unknown chunks are skipped with their pad byte: the 3-byte LIST body
// takes 4 bytes, and without counting the pad the next tag would be read one byte early. A
// repeated format chunk is accepted here, unlike the repeated data chunk in the refusal table.
TEST(WavEvidence, AcceptsOtherChunksDataBeforeFormatAndExtensibleFloat) {
  const Bytes data = chunk("data", float_body({0.25f, -0.5f, 1.0f, -0.0f}));
  for (const Bytes& bytes :
       {wav({chunk("LIST", Bytes{1, 2, 3}), data, chunk("fmt ", fmt_body(3, 2, 32, 44100))}),
        wav({chunk("fmt ", fmt_body(3, 2, 32, 96000)), chunk("fmt ", fmt_body(3, 2, 32, 44100)), data}),
        wav({chunk("fmt ", extensible_body(3)), data})}) {
    auto decoded = render::decode_wav_bytes(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->pcm, (std::vector<float>{0.25f, -0.5f, 1.0f, -0.0f}));
    // The vector comparison treats 0.0 and -0.0 as equal, so the sign bit is checked apart to
    // prove that the samples keep their exact bits.
    EXPECT_TRUE(std::signbit(decoded->pcm[3]));
    EXPECT_TRUE(decoded->trace.empty());
    EXPECT_FALSE(decoded->silent_at_end);
  }
  // Uses 44100 because it differs from the builder's default of 48000; a decoder that ignored the
  // format chunk's rate would fail. The result is dereferenced directly, since the loop has
  // already accepted this layout with a longer LIST chunk.
  EXPECT_EQ(render::decode_wav_bytes(wav({chunk("LIST", Bytes{1}), data, chunk("fmt ", fmt_body(3, 2, 32, 44100))}))
                ->sample_rate,
            44100u);
}

TEST(WavEvidence, FilesAreBoundedBeforeTheyAreRead) {
  TempFolder folder;
  // One byte over the limit and filled with 'x', which is no RIFF header either. Getting the size
  // text shows that the length is checked before the content.
  write_file(folder / "big.wav", std::string(render::kMaxWavEvidenceBytes + 1, 'x'));
  EXPECT_EQ(render::decode_wav_evidence(folder / "big.wav").error(), "WAV evidence exceeds its bounded decoder size");
  const Bytes good = wav({chunk("fmt ", kStereoFloat), chunk("data", float_body({0.5f, 0.5f}))});
  write_file(folder / "good.wav", std::string(good.begin(), good.end()));
  auto decoded = render::decode_wav_evidence(folder / "good.wav");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->sample_rate, 48000u);
  // A search that may only match at position 0 is a prefix test; whatever follows the system's
  // message is left open.
  EXPECT_EQ(render::decode_wav_evidence(folder / "missing.wav").error().rfind("No such file or directory", 0), 0u);
}

// A folder (or a link to one) gives the file system's text for reading a
// folder; a FIFO is refused without being opened, so the read never blocks.
TEST(EvidenceFiles, WhatIsNotARegularFile) {
  TempFolder folder;
  std::filesystem::create_directory(folder / "folder");
  std::filesystem::create_directory_symlink(folder / "folder", folder / "folder-link");
  // No writer ever opens this FIFO, so a decoder that opened it for blocking reads would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  const std::string is_a_directory = "Is a directory (os error 21)";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"folder", is_a_directory},
      {"folder-link", is_a_directory},
      {"fifo", "Evidence is not a regular file: " + (folder / "fifo").string()},
  };
  // Both decoders must give the same text for the same path, so one table serves the WAV and the
  // MIDI reader.
  for (const auto& c : cases) {
    EXPECT_EQ(render::decode_wav_evidence(folder / c.name).error(), c.text) << c.name;
    EXPECT_EQ(midi_evidence::decode_smf(folder / c.name).error(), c.text) << c.name;
  }
}

// Note on and off of key 60 on channel 0, half a beat apart at 480 PPQ.
Bytes note(std::uint8_t channel = 0, std::uint8_t key = 60) {
  // The second delta is 0x81 0x70: 1 * 128 + 112 = 240 ticks. The release has its own status byte,
  // so the note does not depend on running status.
  return {0x00, static_cast<std::uint8_t>(0x90 | channel), key, 100, 0x81, 0x70, static_cast<std::uint8_t>(0x80 | channel),
          key, 0};
}

std::string smf_error(const Bytes& bytes) {
  auto decoded = midi_evidence::decode_smf_bytes(bytes);
  return decoded ? std::string("accepted") : decoded.error();
}

TEST(MidiEvidence, RefusalTable) {
  // A valid track of 20 bytes: 7 for the tempo, 9 for the note and 4 for the EndOfTrack.
  const Bytes t = track(cat({tempo_event(500000), note()}));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // Rows that test a cut-off event pass `false` to `track`; otherwise the appended EndOfTrack
  // bytes would be read as the missing part and another check would fire. In 0xE728 the top bit is
  // set, which marks time code instead of ticks per quarter. The release on 0x81 names channel 1
  // while key 60 sounds on channel 0, so keys are tracked per channel.
  const Case cases[] = {
      {"header", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 7, 0, 0, 0, 1, 1, 224}, "MIDI evidence lacks a standard header"},
      {"nine tracks", smf(std::vector<Bytes>(9, t)), "MIDI evidence track/PPQ bound exceeded"},
      {"no tracks", smf({}, 480, 0), "MIDI evidence track/PPQ bound exceeded"},
      {"ppq 0", smf({t}, 0), "MIDI evidence track/PPQ bound exceeded"},
      {"time code", smf({t}, 0xE728), "MIDI evidence track/PPQ bound exceeded"},
      {"missing track", smf({t}, 480, 2), "MIDI evidence omits a track header"},
      {"track past end", [&] {
         Bytes b = smf({t});
         // The file header takes 14 bytes and the track tag 4, so bytes 18 to 21 hold the length
         // and 21 is its low byte. It goes from 20 to 21, one byte more than the file has.
         b[21] = static_cast<std::uint8_t>(b[21] + 1);
         return b;
       }(),
       "Truncated MIDI track"},
      {"five-byte delta", smf({track(cat({tempo_event(500000), Bytes{0x81, 0x80, 0x80, 0x80, 0x00, 0xB0, 7, 1}}))}),
       "MIDI evidence VLQ exceeds four bytes"},
      {"delta at end", smf({track(cat({tempo_event(500000), Bytes{0x81}}), false)}), "Truncated MIDI delta"},
      {"no status", smf({track(cat({tempo_event(500000), Bytes{0x00}}), false)}), "MIDI evidence ends before its status"},
      {"no running status", smf({track(cat({Bytes{0x00, 0x3C, 0x40}, tempo_event(500000)}))}),
       "MIDI evidence has invalid running status"},
      {"running status after meta", smf({track(cat({Bytes{0x00, 0xB0, 7, 1}, tempo_event(500000), Bytes{0x00, 7, 2}}))}),
       "MIDI evidence has invalid running status"},
      {"sysex", smf({track(cat({tempo_event(500000), Bytes{0x00, 0xF0, 0x05, 1, 2}}), false)}), "Truncated MIDI SysEx"},
      {"meta type", smf({track(cat({tempo_event(500000), Bytes{0x00, 0xFF}}), false)}), "Truncated MIDI meta type"},
      {"meta payload", smf({track(cat({tempo_event(500000), Bytes{0x00, 0xFF, 0x01, 0x05, 'a'}}), false)}),
       "Truncated MIDI meta payload"},
      {"eot with data", smf({track(cat({tempo_event(500000), Bytes{0x00, 0xFF, 0x2F, 0x00, 0x00}}), false)}),
       "MIDI EndOfTrack is incomplete or followed by data"},
      {"eot length", smf({track(cat({tempo_event(500000), Bytes{0x00, 0xFF, 0x2F, 0x01, 0x00}}), false)}),
       "MIDI EndOfTrack is incomplete or followed by data"},
      {"no eot", smf({track(cat({tempo_event(500000), note()}), false)}), "MIDI evidence lacks complete EndOfTrack"},
      {"tempo size", smf({track(Bytes{0x00, 0xFF, 0x51, 0x02, 1, 2})}), "MIDI tempo has invalid size"},
      {"tempo zero", smf({track(tempo_event(0))}), "MIDI evidence has changing/invalid tempo"},
      {"tempo change", smf({track(cat({tempo_event(500000), tempo_event(400000)}))}),
       "MIDI evidence has changing/invalid tempo"},
      {"tempo change across tracks", smf({t, track(tempo_event(400000))}), "MIDI evidence has changing/invalid tempo"},
      {"system status", smf({track(cat({tempo_event(500000), Bytes{0x00, 0xF8}}))}),
       "MIDI evidence contains unsupported system status"},
      {"channel data", smf({track(cat({tempo_event(500000), Bytes{0x00, 0x90, 60, 0x80}}))}),
       "MIDI evidence has truncated/invalid channel data"},
      {"channel data truncated", smf({track(cat({tempo_event(500000), Bytes{0x00, 0xC0}}), false)}),
       "MIDI evidence has truncated/invalid channel data"},
      {"restruck", smf({track(cat({tempo_event(500000), Bytes{0x00, 0x90, 60, 1, 0x00, 0x90, 60, 1}}))}),
       "MIDI restruck an active key without its ordered release"},
      {"release elsewhere", smf({track(cat({tempo_event(500000), Bytes{0x00, 0x90, 60, 1, 0x00, 0x81, 60, 0}}))}),
       "MIDI released a key outside its actual active channel"},
      {"stuck", smf({track(cat({tempo_event(500000), Bytes{0x00, 0x90, 60, 1}}))}),
       "MIDI evidence leaves stuck channel keys"},
      {"trailing", cat({smf({t}), Bytes{0}}), "MIDI evidence has trailing bytes"},
      {"no tempo", smf({track(note())}), "MIDI evidence lacks actual tempo"},
  };
  for (const Case& c : cases) EXPECT_EQ(smf_error(c.bytes), c.text) << c.name;
}

TEST(MidiEvidence, DecodesNotesControllersAndTiming) {
  // Ticks in this track: key 60 sounds from 0 to 240, key 62 from 240 to 256, and the four-byte
  // delta 0x81 0x80 0x80 0x00 adds 2^21 before controller 120.
  const Bytes first = track(cat({tempo_event(500000), note(),
                                 // running status 0x90 with velocity 0 is a release
                                 Bytes{0x00, 0x90, 62, 90, 0x10, 62, 0},
                                 // program change and pitch bend are validated and skipped
                                 Bytes{0x00, 0xC0, 5, 0x00, 0xE0, 0, 64},
                                 // a four-byte delta
                                 Bytes{0x81, 0x80, 0x80, 0x00, 0xB0, 120, 0}}));
  // Keys 40 and 41 get no note-off of their own. Controller 123 at tick 480 (0x83 0x60 is 3 * 128
  // + 96) clears both, so no key is stuck although the release count stays at the two from the
  // first track.
  const Bytes second =
      track(cat({tempo_event(500000), Bytes{0x00, 0x92, 40, 70, 0x00, 0x92, 41, 70, 0x83, 0x60, 0xB2, 123, 0}}));
  auto decoded = midi_evidence::decode_smf_bytes(smf({first, second}));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->ppq, 480u);
  EXPECT_EQ(decoded->tempo_us_per_quarter, 500000u);
  EXPECT_EQ(decoded->attack_count, 4u);
  EXPECT_EQ(decoded->release_count, 2u);
  EXPECT_EQ(decoded->choke_count, 1u); // controller 123 is no choke
  EXPECT_TRUE(decoded->no_stuck_keys);
  const std::uint64_t four_byte = (1u << 21);
  EXPECT_EQ(decoded->end_ticks, (std::vector<std::uint64_t>{240 + 16 + four_byte, 480}));
  // Five events from the first track and three from the second. Tempo, program change, pitch bend
  // and EndOfTrack are not recorded.
  ASSERT_EQ(decoded->events.size(), 8u);
  // The file holds 0x90 with velocity 0 here, but the event is recorded with status 0x80, so both
  // ways of writing a release compare equal.
  EXPECT_EQ(decoded->events[3], (midi_evidence::SmfEvidenceEvent{0, 256, 0, 0x80, 62, 0}));
  EXPECT_EQ(decoded->events[7], (midi_evidence::SmfEvidenceEvent{1, 480, 2, 0xB0, 123, 0}));
  // Members come out in alphabetical order and the status in decimal, so the whole text can be
  // compared.
  EXPECT_EQ(json::to_compact(midi_evidence::event_json(decoded->events[3])),
            "{\"channel\":0,\"key\":62,\"status\":128,\"tick\":256,\"track\":0,\"value\":0}");
  const json::Value summary = midi_evidence::summary_json(*decoded);
  EXPECT_EQ(summary.as_object().size(), 8u);
  EXPECT_EQ(summary.find("events")->as_array().size(), 8u);
  EXPECT_EQ(summary.as_object().begin()->first, "attack_count");
  const auto [seconds, quarters] = decoded->duration();
  // The duration follows the longest track, not the last one: the first ends at 256 + 2^21 ticks,
  // the second at 480.
  EXPECT_DOUBLE_EQ(quarters, static_cast<double>(256 + four_byte) / 480.0);
  EXPECT_DOUBLE_EQ(seconds, 0.5 * quarters);
}

TEST(MidiEvidence, VlqReader) {
  // Three values in a row: four bytes carrying 28 set bits, then 0x81 0x00 for 128, then a lone
  // 0x80 whose continuation bit promises a byte that is not there. The position moves past each
  // value, so the next read starts where the last one stopped.
  const Bytes bytes = {0xFF, 0xFF, 0xFF, 0x7F, 0x81, 0x00, 0x80};
  std::size_t pos = 0;
  EXPECT_EQ(midi_evidence::read_vlq(bytes, pos, bytes.size()).value(), 0x0FFFFFFFu);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(midi_evidence::read_vlq(bytes, pos, bytes.size()).value(), 128u);
  EXPECT_EQ(midi_evidence::read_vlq(bytes, pos, bytes.size()).error(), "Truncated MIDI delta");
  pos = 0;
  // The end argument bounds the read even though the buffer goes on; otherwise a delta could run
  // into the next track.
  EXPECT_EQ(midi_evidence::read_vlq(bytes, pos, 2).error(), "Truncated MIDI delta");
}

TEST(MidiEvidence, EventBound) {
  // Each round adds two events, an attack and its release on the same key, so the total grows by
  // exactly two and no key is left active.
  auto notes = [](int count) {
    Bytes events;
    for (int i = 0; i < count; ++i) events.insert(events.end(), {0x00, 0x90, 60, 1, 0x00, 0x80, 60, 0});
    return events;
  };
  // Tempo, 4095 notes and the EndOfTrack: 8192 events in one track.
  const Bytes full = cat({tempo_event(500000), notes(4095)});
  EXPECT_EQ(smf_error(smf({track(full)})), "accepted");
  EXPECT_EQ(smf_error(smf({track(cat({full, Bytes{0x00, 0xB0, 7, 1}}))})), "MIDI evidence event bound exceeded");
  // 4000 and 4191 recorded events leave room for the second EndOfTrack;
  // 4000 and 4192 fill the file's bound before it.
  const Bytes first = track(cat({tempo_event(500000), notes(2000)}));
  // 2095 * 2 + 1 = 4191, and with the first track's 4000 that makes 8191, one below the bound.
  EXPECT_EQ(smf_error(smf({first, track(cat({notes(2095), Bytes{0x00, 0xB0, 7, 1}}))})), "accepted");
  EXPECT_EQ(smf_error(smf({first, track(notes(2096))})), "MIDI evidence event bound exceeded");
}

TEST(MidiEvidence, ExpectedEventTime) {
  midi_evidence::SmfEvidence evidence;
  evidence.ppq = 480;
  evidence.tempo_us_per_quarter = 500000;
  // At 480 PPQ and 0.5 s per quarter, tick 480 is half a second. One tick less or another channel
  // is refused, so there is no tolerance.
  EXPECT_TRUE(midi_evidence::event_at_expected_time({0, 480, 0, 0x90, 60, 1}, evidence));
  EXPECT_FALSE(midi_evidence::event_at_expected_time({0, 479, 0, 0x90, 60, 1}, evidence));
  EXPECT_FALSE(midi_evidence::event_at_expected_time({0, 480, 1, 0x90, 60, 1}, evidence));
  evidence.ppq = 32760;
  EXPECT_TRUE(midi_evidence::event_at_expected_time({0, 32760, 0, 0x90, 60, 1}, evidence));
  // Halves round up: 1 PPQ at 1 s per quarter puts half a second at tick 1.
  evidence.ppq = 1;
  evidence.tempo_us_per_quarter = 1000000;
  EXPECT_TRUE(midi_evidence::event_at_expected_time({0, 1, 0, 0x90, 60, 1}, evidence));
}

TEST(MidiEvidence, FilesAreBoundedBeforeTheyAreRead) {
  TempFolder folder;
  // As in the WAV test, the content is no MIDI header, so only a size check made first can give
  // this text.
  write_file(folder / "big.mid", std::string(midi_evidence::kMaxSmfEvidenceBytes + 1, 'x'));
  EXPECT_EQ(midi_evidence::decode_smf(folder / "big.mid").error(),
            "MIDI evidence exceeds the bounded independent decoder size");
  const Bytes good = smf({track(cat({tempo_event(500000), note()}))});
  write_file(folder / "good.mid", std::string(good.begin(), good.end()));
  EXPECT_TRUE(midi_evidence::decode_smf(folder / "good.mid"));
}

TEST(ObservedRender, ActionEquality) {
  using Kind = synth::AppliedAction::Kind;
  const synth::AppliedAction attack{Kind::Attack, 60, 0.5f, 0.8f};
  EXPECT_TRUE(actions_equal(attack, attack));
  EXPECT_FALSE(actions_equal(attack, {Kind::Attack, 61, 0.5f, 0.8f}));
  EXPECT_FALSE(actions_equal(attack, {Kind::Attack, 60, 0.5f, 0.7f}));
  // Levels are compared as floats, not as bits: the two zeros are equal, while a NaN makes an
  // attack unequal even to itself.
  EXPECT_TRUE(actions_equal({Kind::Attack, 60, 0.0f, 1.0f}, {Kind::Attack, 60, -0.0f, 1.0f}));
  const synth::AppliedAction nan{Kind::Attack, 60, std::numeric_limits<float>::quiet_NaN(), 1.0f};
  EXPECT_FALSE(actions_equal(nan, nan));
  // What counts depends on the kind. A release compares its key and ignores the two levels, and a
  // choke ignores the key as well.
  EXPECT_TRUE(actions_equal({Kind::Release, 60, 1, 1}, {Kind::Release, 60, 2, 2}));
  EXPECT_FALSE(actions_equal({Kind::Release, 60}, {Kind::Release, 61}));
  EXPECT_FALSE(actions_equal({Kind::Release, 60}, {Kind::Choke, 60}));
  EXPECT_TRUE(actions_equal({Kind::Choke, 1}, {Kind::Choke, 2}));
  EXPECT_TRUE(actions_equal({Kind::Unexpected}, {Kind::Unexpected}));
}

} // namespace
} // namespace engine::acceptance
