// The physical string context: the strict delivery WAV reader and the PCM
// checks over small synthetic files, and the whole run over the real export
// path, read back by sox and mido.
#include "engine/service/acceptance/string_context.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "../preferences/temp_folder.hpp"
#include "json/value.hpp"
#include "test_support/command.hpp"

namespace engine::acceptance::string_context {
namespace {

// Appends the low byte first, the little-endian order of WAV fields. The first cast drops the high
// byte, so 0x0102 goes out as 02 01.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Shifts by 0, 8, 16 and 24 give the same low-byte-first order whatever the host's byte order is.
// 48000 is 0xBB80 and becomes 80 BB 00 00.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Reads exactly four characters and writes no terminator, so t must point at four or more. The
// trailing space in "fmt " is part of the chunk name.
void tag(std::vector<std::uint8_t>& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}

// The defaults describe the one delivery format the reader has to accept: tag 3 is IEEE float, in
// stereo at 48000 Hz with 32 bits. A refusal case overrides the field under test and keeps the
// rest valid, so the refusal points at that field.
struct Format {
  std::uint16_t tag = 3;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 32;
  bool extensible_float = false;  // tag 65534 with a 40-byte body
};

// The declared size has to match the bytes written below: 16 for the plain body, and 40 for tag
// 65534, which adds 2 + 2 + 4 + 4 + 12 = 24 more. A new field needs both numbers changed, or the
// reader would look for the next chunk in the wrong place.
std::vector<std::uint8_t> fmt_chunk(const Format& f) {
  std::vector<std::uint8_t> c;
  tag(c, "fmt ");
  put32(c, f.tag == 65534 ? 40 : 16);
  put16(c, f.tag);
  put16(c, f.channels);
  put32(c, f.rate);
  // Bytes per second, multiplied out before dividing by 8: 48000 * 2 * 32 / 8 = 384000. The next
  // field is the size of one stereo frame, 2 * 32 / 8 = 8 bytes.
  put32(c, f.rate * f.channels * f.bits / 8);
  put16(c, static_cast<std::uint16_t>(f.channels * f.bits / 8));
  put16(c, f.bits);
  if (f.tag == 65534) {
    // The length of the extension that follows this field: 2 bytes of valid bits, 4 of channel
    // mask and 16 of subformat make 22.
    put16(c, 22);
    put16(c, f.bits);
    put32(c, 3);
    // The subformat identifier starts with the real sample type, 3 for float and 1 for integer.
    // Tag 65534 alone doesn't tell them apart, so the reader has to look here: the two extensible
    // cases differ in nothing else.
    put32(c, f.extensible_float ? 3 : 1);
    for (int i = 0; i < 12; ++i) c.push_back(0);
  }
  return c;
}

// The size field counts four bytes a sample plus the extra bytes, without the 8-byte chunk header.
// Four samples with no extra give a size of 16 and a chunk of 24 bytes.
std::vector<std::uint8_t> data_chunk(const std::vector<float>& samples, std::size_t extra_bytes = 0) {
  std::vector<std::uint8_t> c;
  tag(c, "data");
  put32(c, static_cast<std::uint32_t>(samples.size() * 4 + extra_bytes));
  for (float s : samples) {
    std::uint32_t bits;
    // Copying the bit pattern keeps details that a numeric conversion would lose, such as the sign
    // of -0.0f, which the reader test looks for.
    std::memcpy(&bits, &s, 4);
    put32(c, bits);
  }
  for (std::size_t i = 0; i < extra_bytes; ++i) c.push_back(0);
  return c;
}

// Joins the chunks in the order given, with no padding of its own, so an odd-sized chunk must
// bring its pad byte along. The size is written as 0 first and patched once the length is known.
// For example, 12 header bytes, a 24-byte format chunk and 24 bytes of data make 60, so the field
// becomes 52.
std::vector<std::uint8_t> riff(const std::vector<std::vector<std::uint8_t>>& chunks) {
  std::vector<std::uint8_t> b;
  tag(b, "RIFF");
  put32(b, 0);
  tag(b, "WAVE");
  for (const auto& c : chunks) b.insert(b.end(), c.begin(), c.end());
  const auto size = static_cast<std::uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &size, 4);
  return b;
}

// Each row either returns the four samples unchanged or fails with one exact error constant. The
// accepted rows also fix what the reader must tolerate: the extensible form of float, a format
// chunk placed after the data, and an unknown chunk in between.
TEST(StringContextWav, StrictReaderCases) {
  // These values are exact in binary, so they can be compared with plain equality. The last one is
  // negative zero, which equals +0.0f and therefore gets its own sign check below.
  const std::vector<float> frames{0.25f, -0.5f, 1.0f, -0.0f};
  // The chunk declares 3 bytes and carries a fourth as padding, because RIFF chunks start on even
  // offsets. A reader that moved on by the declared 3 would read the next chunk's name one byte
  // early.
  std::vector<std::uint8_t> odd{'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  // A 4-byte body has room for the tag and the channel count, both valid here, but not for the
  // rate or the bit depth. The reader has to refuse it rather than read those fields from the data
  // chunk behind it.
  std::vector<std::uint8_t> short_fmt{'f', 'm', 't', ' ', 4, 0, 0, 0, 3, 0, 2, 0};
  auto mismatched_size = riff({fmt_chunk({}), data_chunk(frames)});
  // Added after riff() has filled in the size: the field still says 52 while 53 bytes now follow
  // it. Even one stray byte at the end must be refused.
  mismatched_size.push_back(0);
  auto truncated = riff({fmt_chunk({})});
  {
    // The header promises 100 data bytes and 4 follow. The RIFF size is then patched again to fit
    // the real length, since otherwise the outer size check would refuse the file before the
    // truncated chunk was reached.
    std::vector<std::uint8_t> header{'d', 'a', 't', 'a', 100, 0, 0, 0, 1, 2, 3, 4};
    truncated.insert(truncated.end(), header.begin(), header.end());
    const auto size = static_cast<std::uint32_t>(truncated.size() - 8);
    std::memcpy(truncated.data() + 4, &size, 4);
  }
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;  // nullptr: the four samples come back
  };
  // Two rows need their numbers. Three floats are 12 bytes, one and a half stereo frames of 8,
  // hence the incomplete frame. With two format chunks the later one counts, so a valid stereo
  // format followed by a mono one is refused.
  const Case cases[] = {
      {"float stereo", riff({fmt_chunk({}), data_chunk(frames)}), nullptr},
      {"extensible float", riff({fmt_chunk({.tag = 65534, .extensible_float = true}), data_chunk(frames)}), nullptr},
      {"format after data, odd chunk padded", riff({data_chunk(frames), odd, fmt_chunk({})}), nullptr},
      {"integer PCM", riff({fmt_chunk({.tag = 1}), data_chunk(frames)}), kWrongFormat},
      {"extensible integer", riff({fmt_chunk({.tag = 65534}), data_chunk(frames)}), kWrongFormat},
      {"mono", riff({fmt_chunk({.channels = 1}), data_chunk(frames)}), kWrongFormat},
      {"44.1 kHz", riff({fmt_chunk({.rate = 44100}), data_chunk(frames)}), kWrongFormat},
      {"24-bit", riff({fmt_chunk({.bits = 24}), data_chunk(frames)}), kWrongFormat},
      {"short format chunk only", riff({short_fmt, data_chunk(frames)}), kWrongFormat},
      {"a later format overrides", riff({fmt_chunk({}), fmt_chunk({.channels = 1}), data_chunk(frames)}), kWrongFormat},
      {"12-byte data", riff({fmt_chunk({}), data_chunk({0.1f, 0.2f, 0.3f})}), kIncompleteFrame},
      {"no data", riff({fmt_chunk({})}), kNoData},
      {"RIFF size off by one", mismatched_size, kNotRiffWave},
      {"too short", {'R', 'I', 'F', 'F'}, kNotRiffWave},
      {"chunk past the end", truncated, kTruncatedChunk},
  };
  for (const Case& c : cases) {
    const auto read = read_delivery_wav(c.bytes);
    if (c.error == nullptr) {
      // The streamed text is evaluated on failure alone, which matters because error() may not be
      // called while the result holds a value.
      ASSERT_TRUE(read) << c.what << ": " << read.error();
      ASSERT_EQ(read->size(), frames.size()) << c.what;
      for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ((*read)[i], frames[i]) << c.what;
      // The equality above can't tell -0.0f from 0.0f. The sign bit shows that the sample came
      // through bit for bit.
      EXPECT_TRUE(std::signbit((*read)[3])) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error(), c.error) << c.what;
    }
  }
}

// The table brackets the limits from both sides. A peak of 0.001 is loud enough and 0.0009 is
// silence; 0.999 passes and exactly 1.0 counts as clipped, for either sign. The refusals share one
// message, so the text doesn't tell which condition failed.
TEST(StringContextWav, DeliveryPcmChecks) {
  const std::string silent = "x physical PCM is silent, nonfinite, clipped, or lacks release";
  // A silent buffer of full length with one non-zero sample, so its peak is exactly the given
  // value and its tail stays silent.
  auto delivery = [](float peak) {
    std::vector<float> s(kDeliverySamples, 0.0f);
    s[100] = peak;
    return s;
  };
  auto short_one = delivery(0.5f);
  // One stereo frame short and otherwise the same as the accepted 0.5 case, so the length alone
  // decides.
  short_one.resize(kDeliverySamples - 2);
  auto with_nan = delivery(0.5f);
  // Ordered comparisons with NaN are false, so a plain search for the maximum could pass over this
  // sample and report the good peak of 0.5. It takes an explicit test for finite values to catch
  // it.
  with_nan[7] = std::numeric_limits<float>::quiet_NaN();
  const std::pair<std::vector<float>, bool> cases[] = {
      {delivery(0.5f), true},  {delivery(-0.999f), true}, {delivery(0.001f), true}, {delivery(1.0f), false},
      {delivery(-1.0f), false}, {delivery(0.0009f), false}, {short_one, false},      {with_nan, false},
      {{}, false}};
  for (const auto& [samples, ok] : cases) {
    const auto checked = check_delivery_pcm("x", samples);
    // The empty case has no sample 100, so the message has to ask for emptiness before indexing.
    EXPECT_EQ(checked.has_value(), ok) << samples.size() << " " << (samples.empty() ? 0.0f : samples[100]);
    if (!ok && !checked) {
      EXPECT_EQ(checked.error(), silent);
    }
  }
  // On success the check returns the peak as a magnitude. 0.75 is exact in float and double, so no
  // tolerance is needed.
  EXPECT_EQ(*check_delivery_pcm("x", delivery(-0.75f)), 0.75);
}

// A delivery matches when it begins with the audition's samples exactly and its last stretch is
// silent. The audition may be shorter: here it has 60000 values, or 30000 stereo frames, cut from
// the front of the delivery.
TEST(StringContextWav, AuditionEqualityAndSilentTail) {
  const std::string differs = "x WAV differs from the actual audition configuration/schedule";
  std::vector<float> delivered(kDeliverySamples, 0.0f);
  for (std::size_t i = 0; i < 1000; ++i) delivered[i] = std::sin(0.01f * static_cast<float>(i));
  const std::vector<float> audition(delivered.begin(), delivered.begin() + 60000);
  EXPECT_TRUE(check_matches_audition("x", delivered, audition));

  // The changed sample is the first one of the tail region, so a check that started one sample too
  // late would miss it.
  auto tail = delivered;
  tail[kDeliverySamples - kSilentTailSamples] = 1e-30f;  // any non-zero sample in the last 100 ms
  auto negative_zero = delivered;
  // Negative zero compares equal to zero, so it still counts as silence and this delivery is
  // accepted below.
  negative_zero[kDeliverySamples - 1] = -0.0f;
  auto changed = audition;
  // Moves one sample to the neighbouring float, the smallest change possible. A comparison with
  // even a tiny tolerance would let it through.
  changed[500] = std::nextafter(changed[500], 2.0f);
  auto nan = audition;
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  auto nan_delivered = delivered;
  // Both sides hold the same NaN at the same place. NaN is unequal to itself, so the pair must be
  // refused, where a comparison of raw bytes would accept it.
  nan_delivered[3] = nan[3];
  // Two values, one stereo frame, more than a delivery holds: an audition of this length can't be
  // the beginning of it.
  const std::vector<float> too_long(kDeliverySamples + 2, 0.0f);
  EXPECT_TRUE(check_matches_audition("x", negative_zero, audition));
  for (const auto& [d, a] : {std::pair{tail, audition}, std::pair{delivered, changed},
                             std::pair{nan_delivered, nan}, std::pair{delivered, too_long}}) {
    const auto checked = check_matches_audition("x", d, a);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), differs);
  }
}

// The deliveries start from the export defaults, title included, and change
// only the play style.
TEST(StringContext, DeliveriesUseTheExportDefaultsPlayedTogether) {
  const exports::ExportOptions options = delivery_options();
  EXPECT_EQ(options.title, "Tavrino practice");
  EXPECT_EQ(options.style, audio::PlayStyle::Together);
  exports::ExportOptions defaults = exports::default_options();
  defaults.style = audio::PlayStyle::Together;
  // Comparing the whole struct also covers the options this test doesn't name, so a change to
  // another field in the delivery options fails here.
  EXPECT_EQ(options, defaults);
}

// A string sounds at its open pitch plus capo plus fret. The first three fixtures reach the same
// six pitches by different routes: 40 as it stands, 38 + fret 2, and 38 + capo 2. The fourth has a
// high lowest string, 64 + 3 = 67, and two strings that both sound 55 + 3 = 58.
TEST(StringContext, FixturesSoundTheirPhysicalPitches) {
  struct Case {
    std::optional<fret::OpenPitches> tuning;
    std::uint8_t capo;
    StringState strings;
    std::array<std::uint8_t, 6> sounding;
  };
  const Case cases[] = {
      {std::nullopt, 0, StringState::Open, {40, 45, 50, 55, 59, 64}},
      {fret::OpenPitches{38, 43, 48, 53, 57, 62}, 0, StringState::Fret2, {40, 45, 50, 55, 59, 64}},
      {fret::OpenPitches{38, 43, 48, 53, 57, 62}, 2, StringState::Open, {40, 45, 50, 55, 59, 64}},
      {fret::OpenPitches{64, 40, 55, 55, 59, 64}, 3, StringState::Open, {67, 43, 58, 58, 62, 67}},
  };
  for (const Case& c : cases) {
    auto model = build_fixture(c.tuning, c.capo, c.strings);
    ASSERT_TRUE(model) << model.error();
    const domain::Document& d = model->document();
    EXPECT_EQ(expected_sounding_pitches(d), c.sounding);
    EXPECT_EQ(d.bpm, 240);
    ASSERT_EQ(d.steps.size(), 1u);
    EXPECT_EQ(d.steps[0].beats, 1);
    EXPECT_FALSE(d.steps[0].shape.chord);
    EXPECT_TRUE(d.validate());
  }
  // A capo past the limit is the model's refusal, passed through.
  auto refused = build_fixture(std::nullopt, 13, StringState::Open);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

// Four fixtures with a MIDI file, a project and a WAV each, plus the receipt, make the thirteen
// files. Besides comparing the receipt with fixed numbers, the test opens the audio and MIDI with
// outside programs, so a mistake shared by the engine's own writer and reader would still show.
TEST(StringContext, RunPublishesThirteenFilesThatIndependentReadersRead) {
  engine_test::TempFolder output;
  auto receipt = run_physical_string_context(output.path());
  ASSERT_TRUE(receipt) << receipt.error();
  const auto folder = output / kFolder;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with the alphabetical list.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected{
      "d-standard-capo2-open.mid",  "d-standard-capo2-open.tavrino",  "d-standard-capo2-open.wav",
      "d-standard-fret2.mid",       "d-standard-fret2.tavrino",       "d-standard-fret2.wav",
      "receipt.json",               "reentrant-unison-capo3.mid",     "reentrant-unison-capo3.tavrino",
      "reentrant-unison-capo3.wav", "standard-open.mid",              "standard-open.tavrino",
      "standard-open.wav"};
  EXPECT_EQ(names, expected);

  json::Value& r = *receipt;
  EXPECT_EQ(r["schema"].as_string(), kSchema);
  EXPECT_FALSE(r["deviceOpened"].as_bool());
  EXPECT_EQ(r["sampleRate"].as_uint(), 48000u);
  const auto& fixtures = r["fixtures"].as_array();
  ASSERT_EQ(fixtures.size(), 4u);
  // The pitches are in string order and not sorted, which the fourth fixture makes visible: it
  // starts at 67 and drops to 43. Subtracting the base values below gives capo plus fret: 2 for
  // the second and third fixtures, 3 for the fourth.
  const char* actual[] = {"[40,45,50,55,59,64]", "[40,45,50,55,59,64]", "[40,45,50,55,59,64]",
                          "[67,43,58,58,62,67]"};
  const char* base[] = {"[40,45,50,55,59,64]", "[38,43,48,53,57,62]", "[38,43,48,53,57,62]",
                        "[64,40,55,55,59,64]"};
  const std::uint64_t capos[] = {0, 0, 2, 3};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& f = fixtures[i].as_object();
    EXPECT_EQ(json::to_compact(f.at("actualMidi")), actual[i]);
    EXPECT_EQ(json::to_compact(f.at("baseOpenMidi")), base[i]);
    EXPECT_EQ(f.at("capo").as_uint(), capos[i]);
    EXPECT_EQ(f.at("deliveryFrames").as_uint(), kDeliveryFrames);
    EXPECT_EQ(f.at("musicalFrames").as_uint(), kMusicalFrames);
    EXPECT_TRUE(f.at("wavMatchesAuditionPcm").as_bool());
    const auto& strings = f.at("strings").as_array();
    ASSERT_EQ(strings.size(), 6u);
    for (std::size_t s = 0; s < 6; ++s) {
      EXPECT_EQ(strings[s].as_object().at("capo").as_uint(), capos[i]);
      EXPECT_EQ(strings[s].as_object().at("stringIndex").as_uint(), s);
    }
    EXPECT_GT(f.at("ringRms").as_double(), 0.0);

    const std::string name = f.at("name").as_string();
    const std::string wav = (folder / (name + ".wav")).string();
    const std::string soxi = test_support::run_command("soxi '" + wav + "' 2>/dev/null");
    EXPECT_NE(soxi.find("Channels       : 2"), std::string::npos) << soxi;
    EXPECT_NE(soxi.find("Sample Rate    : 48000"), std::string::npos) << soxi;
    // Sox counts samples per channel, so this is 60000 stereo frames, or 1.25 seconds at 48000 Hz.
    EXPECT_NE(soxi.find("60000 samples"), std::string::npos) << soxi;
    EXPECT_NE(soxi.find("32-bit Floating Point PCM"), std::string::npos) << soxi;
    // A note-on with velocity 0 means note-off in MIDI, so the script leaves those out. Error
    // output is merged into the result, so a Python failure shows up as text in the failed
    // comparison.
    const std::string mido = test_support::run_command(
        "/usr/bin/python3 -c \"import sys, mido; f = mido.MidiFile(sys.argv[1]); "
        "print(sorted(m.note for t in f.tracks for m in t if m.type == 'note_on' and m.velocity > 0))\" '" +
        (folder / (name + ".mid")).string() + "' 2>&1");
    // The script prints pitches in rising order, while the receipt keeps string order. Duplicates
    // stay on both sides: the fourth fixture has to read [43, 58, 58, 62, 67, 67], spaced the way
    // Python prints a list.
    std::vector<int> sorted;
    for (const auto& k : f.at("actualMidi").as_array()) sorted.push_back(static_cast<int>(k.as_uint()));
    std::sort(sorted.begin(), sorted.end());
    std::string want = "[";
    for (std::size_t k = 0; k < sorted.size(); ++k) want += (k ? ", " : "") + std::to_string(sorted[k]);
    EXPECT_EQ(mido, want + "]\n") << name;
  }
  // The two fixtures that share their pitches with "standard-open" are compared with it over three
  // segments, giving six rows. Row 4, for instance, is the ring of "d-standard-capo2-open". The
  // differences must exceed a minimum, because equal MIDI notes played on different physical
  // strings are expected to sound different.
  const auto& differences = r["sameMidiSegmentDifferences"].as_array();
  ASSERT_EQ(differences.size(), 6u);
  const char* segments[] = {"attack", "ring", "release"};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& d = differences[i].as_object();
    EXPECT_GT(d.at("differenceRms").as_double(), kMinSegmentDifference);
    EXPECT_EQ(d.at("segment").as_string(), segments[i % 3]);
    EXPECT_EQ(d.at("other").as_string(), i < 3 ? "d-standard-fret2" : "d-standard-capo2-open");
    EXPECT_EQ(d.at("reference").as_string(), "standard-open");
  }

  // A second run into the same output fails at the folder, before any fixture.
  auto again = run_physical_string_context(output.path());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("File exists"), std::string::npos) << again.error();
}

} // namespace
} // namespace engine::acceptance::string_context
