// The shared delivery checks over small synthetic evidence, the tick law, the
// expected MIDI order, the controller-order fixture and one real delivery.
#include "engine/service/acceptance/delivery.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "../preferences/temp_folder.hpp"
#include "engine/domain/model/fixtures.hpp"
#include "engine/service/export/records.hpp"

namespace engine::acceptance::delivery {
namespace {

using midi_evidence::SmfEvidenceEvent;
using Kind = synth::AppliedAction::Kind;

synth::AppliedCommand attack(std::uint64_t frame, std::uint8_t string, std::uint8_t key, float velocity,
                             float detune = 0.0f) {
  // A command holds the frame, then the action, then the string; releases and chokes carry zero
  // detune and velocity.
  return {frame, {Kind::Attack, key, detune, velocity}, string};
}
synth::AppliedCommand release(std::uint64_t frame, std::uint8_t string, std::uint8_t key) {
  return {frame, {Kind::Release, key, 0.0f, 0.0f}, string};
}
synth::AppliedCommand choke(std::uint64_t frame, std::uint8_t string) {
  return {frame, {Kind::Choke, 0, 0.0f, 0.0f}, string};
}

// One second at 48 kHz of a note on string 0 released at 4800, ending in
// 0.2 s of silence, with its matching MIDI file at 480 ticks per quarter.
struct Evidence {
  ObservedRender wav;
  ObservedRender rendered;
  midi_evidence::SmfEvidence midi;
  // The samples are interleaved stereo, so 20000 of them are 10000 frames.
  std::optional<std::uint64_t> report_frames = 10000;
  std::uint32_t options_rate = 48000;
  std::uint64_t music_frames = 48000;
  // Attacks, releases and chokes, in this order.
  ExpectedCounts expected{1, 1, 0};

  Evidence() {
    wav.sample_rate = 48000;
    wav.pcm.assign(20000, 0.0f);
    wav.pcm[0] = 0.5f;
    wav.pcm[1] = -0.25f;
    // The copy is made once the samples are filled in, so both sides hold equal audio. The silence
    // flag and the trace are then set on the render alone.
    rendered = wav;
    rendered.silent_at_end = true;
    rendered.trace = {attack(0, 0, 40, 0.8f), release(4800, 0, 40)};
    midi.ppq = 480;
    midi.tempo_us_per_quarter = 500000;
    // One second is two quarters of 500000 microseconds, so each of the seven tracks ends at 2 *
    // 480 = 960 ticks.
    midi.end_ticks.assign(7, 960);
    // Velocity 0.8 becomes 0.8 * 127 = 101.6, rounded to 102. The release at frame 4800 is 0.1
    // seconds, or 96 ticks. String 0 uses channel 0 in track 1, so the track number is the channel
    // plus one.
    midi.events = {{1, 0, 0, 0x90, 40, 102}, {1, 96, 0, 0x80, 40, 0}};
    midi.attack_count = 1;
    midi.release_count = 1;
  }

  // The same sample changed in the export and the render.
  void set_sample(std::size_t index, float value) {
    // Changing both sides keeps the sample comparison satisfied, so that a later check gives the
    // answer.
    wav.pcm[index] = value;
    rendered.pcm[index] = value;
  }

  std::expected<void, std::string> check() const {
    return check_delivery({wav, midi, rendered, report_frames, options_rate, 48000, music_frames, expected});
  }
};

// The unchanged evidence has to pass first; otherwise a refusal in the next test could not be
// blamed on its single change.
TEST(DeliveryChecks, SyntheticEvidencePasses) { EXPECT_TRUE(Evidence().check()); }

TEST(DeliveryChecks, EachCheckGivesItsText) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Some changes break more than one rule, so the expected text also fixes which check answers
  // first: an extra choke upsets the counts and the event order, and the counts are reported. The
  // silent window is the last fifth of 48000, 9600 samples, and starts at index 20000 - 9600 =
  // 10400. NaN fails even when present on both sides, since NaN does not equal itself. An added
  // MIDI event with untouched counters gets past the counts and is caught by the order check.
  const struct {
    const char* what;
    std::function<void(Evidence&)> change;
    const char* text;
  } cases[] = {
      {"header rate", [](Evidence& e) { e.wav.sample_rate = 44100; }, kHeaderDuration},
      {"no report frames", [](Evidence& e) { e.report_frames.reset(); }, kHeaderDuration},
      {"report frames off by one", [](Evidence& e) { e.report_frames = 9999; }, kHeaderDuration},
      {"one sample differs", [](Evidence& e) { e.rendered.pcm[2] = 1e-9f; }, kWavDiffers},
      {"one sample more", [](Evidence& e) { e.rendered.pcm.push_back(0.0f); }, kWavDiffers},
      {"NaN on both sides", [nan](Evidence& e) { e.set_sample(3, nan); }, kWavDiffers},
      {"engine not silent", [](Evidence& e) { e.rendered.silent_at_end = false; }, kReleaseIncomplete},
      {"last of the 9600", [](Evidence& e) { e.set_sample(19999, 1e-9f); }, kReleaseIncomplete},
      {"first of the 9600", [](Evidence& e) { e.set_sample(10400, -1e-9f); }, kReleaseIncomplete},
      {"audio counts", [](Evidence& e) { e.rendered.trace.push_back(choke(4800, 0)); }, kAudioCounts},
      {"MIDI counts", [](Evidence& e) { e.midi.choke_count = 1; }, kMidiCounts},
      {"channel 6", [](Evidence& e) { e.midi.events[1] = {7, 96, 6, 0x80, 40, 0}; }, kLostChannels},
      {"channel in the wrong track", [](Evidence& e) { e.midi.events[1].track = 2; }, kLostChannels},
      {"8 tracks", [](Evidence& e) { e.midi.end_ticks.push_back(960); }, kTrackEnds},
      {"one track ends a tick late", [](Evidence& e) { e.midi.end_ticks[4] = 961; }, kTrackEnds},
      {"detune", [](Evidence& e) { e.rendered.trace[0].action.detune_cents = 0.5f; }, kDetuneDiscarded},
      {"unexpected command", [](Evidence& e) { e.rendered.trace.push_back({10, {}, 0}); }, kUnexpectedInMidi},
      {"velocity", [](Evidence& e) { e.midi.events[0].value = 101; }, kMidiOrder},
      {"release tick", [](Evidence& e) { e.midi.events[1].tick = 97; }, kMidiOrder},
      {"extra MIDI event", [](Evidence& e) { e.midi.events.push_back({1, 60, 0, 0xB0, 120, 0}); }, kMidiOrder},
      {"MIDI duration", [](Evidence& e) { e.music_frames = 48005; }, kMidiDuration},
      {"clipped", [](Evidence& e) { e.set_sample(0, -0.98f); }, kPeakState},
      {"inaudible", [](Evidence& e) {
         // Both loud samples have to go, because the peak would otherwise still be the 0.25 at
         // index 1.
         e.set_sample(0, 0.000001f);
         e.set_sample(1, 0.0f);
       }, kPeakState},
  };
  for (const auto& c : cases) {
    // Fresh evidence for each case stops one change from leaking into the next.
    Evidence e;
    c.change(e);
    const auto result = e.check();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.text) << c.what;
  }
}

// These values sit right beside the refused ones above: index 10399 against 10400, 48004 music
// frames against 48005, and a peak of 0.979 against 0.98.
TEST(DeliveryChecks, EdgesThatPass) {
  const std::function<void(Evidence&)> passing[] = {
      [](Evidence& e) { e.set_sample(10399, 0.1f); },                      // just before the last 9600 samples
      [](Evidence& e) { e.rendered.trace[0].action.detune_cents = -0.0f; }, // negative zero is no detune
      [](Evidence& e) { e.music_frames = 48004; },                          // 0.0000833 s off
      [](Evidence& e) { e.set_sample(0, 0.979f); },
  };
  for (const auto& change : passing) {
    Evidence e;
    change(e);
    EXPECT_TRUE(e.check());
  }
}

TEST(DeliveryChecks, ShortFilesAndSilentCases) {
  // Fewer samples than a fifth of the rate: all of them must be zero.
  Evidence short_file;
  short_file.wav.pcm.assign(100, 0.0f);
  short_file.wav.pcm[0] = 0.5f;
  short_file.rendered.pcm = short_file.wav.pcm;
  // 100 samples are 50 frames; without this the duration check would answer before the silence
  // check.
  short_file.report_frames = 50;
  EXPECT_EQ(short_file.check().error(), kReleaseIncomplete);

  // A choke alone passes only when every sample is exactly zero.
  Evidence controls;
  controls.wav.pcm.assign(20000, 0.0f);
  controls.rendered.pcm = controls.wav.pcm;
  controls.rendered.trace = {choke(0, 0)};
  // Controller 120 is All Sound Off in MIDI, the counterpart of a choke in the audio trace.
  controls.midi.events = {{1, 0, 0, 0xB0, 120, 0}};
  // The counters are separate fields and do not follow the event list, so they are set by hand to
  // match it.
  controls.midi.attack_count = 0;
  controls.midi.release_count = 0;
  controls.midi.choke_count = 1;
  controls.expected = {0, 0, 1};
  EXPECT_TRUE(controls.check());
  // Index 0 lies before the silent window, so the refusal comes from the peak check: without
  // attacks even this tiny sample is too much.
  controls.set_sample(0, 1e-9f);
  EXPECT_EQ(controls.check().error(), kPeakState);
}

TEST(DeliveryTicks, ExactRounding) {
  // Half a second is one quarter at 500000 microseconds, so the result is the ticks per quarter
  // itself.
  EXPECT_EQ(frame_tick(24000, 48000, 500000, 32760), 32760u);
  EXPECT_EQ(frame_tick(4800, 48000, 500000, 480), 96u);
  // 1 frame at 48 kHz is 0.02 ticks at 480 PPQ and 500 ms per quarter; 25 frames are exactly half a tick.
  EXPECT_EQ(frame_tick(24, 48000, 500000, 480), 0u);
  // An exact half is rounded up, while the 0.48 ticks of frame 24 went down to 0.
  EXPECT_EQ(frame_tick(25, 48000, 500000, 480), 1u);
  // 20 seconds at 250000 microseconds are 80 quarters, and 80 * 32767 = 2621360 must come out
  // without rounding error.
  EXPECT_EQ(frame_tick(20 * 384000, 384000, 250000, 32767), 2621360u);
  // A zero rate yields tick 0 instead of a division by zero.
  EXPECT_EQ(frame_tick(100, 0, 500000, 480), 0u);
}

TEST(DeliveryMidiOrder, SameFrameIsOffControlOnPerString) {
  // The commands are shuffled on purpose: the attack at frame 0 comes last, and within frame 100
  // string 1 is listed before string 0.
  const synth::AppliedCommand trace[] = {attack(100, 1, 45, 1.0f), attack(100, 0, 40, 0.001f), choke(100, 0),
                                         release(100, 0, 40), attack(0, 0, 40, 2.0f)};
  auto events = expected_midi_events(trace, 48000, 500000, 480);
  ASSERT_TRUE(events);
  // Frame 100 is 100 * 0.02 = tick 2. Velocity 2.0 is limited to 127. Velocity 0.001 would round
  // to 0, which MIDI reads as a note-off, so it is raised to 1.
  const std::vector<SmfEvidenceEvent> wanted{
      {1, 0, 0, 0x90, 40, 127}, {1, 2, 0, 0x80, 40, 0}, {1, 2, 0, 0xB0, 120, 0},
      {1, 2, 0, 0x90, 40, 1},   {2, 2, 1, 0x90, 45, 127},
  };
  EXPECT_EQ(*events, wanted);

  const synth::AppliedCommand detuned[] = {attack(0, 0, 40, 0.5f, -0.01f)};
  EXPECT_EQ(expected_midi_events(detuned, 48000, 500000, 480).error(), kDetuneDiscarded);
}

TEST(DeliveryControllerOrder, WriterKeepsOffControlOn) {
  engine_test::TempFolder folder;
  auto evidence = midi_controller_order(folder.path());
  ASSERT_TRUE(evidence) << evidence.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "midi-controller-order.mid"));
  const auto& record = evidence->as_object();
  EXPECT_EQ(record.at("sameTick").as_uint(), 10u);
  const auto& order = record.at("sameTickStatusOrder").as_array();
  ASSERT_EQ(order.size(), 3u);
  // These are 0x80, 0xB0 and 0x90: note-off, control change, note-on. Sorting by status number
  // would put the control last, where All Sound Off could silence the note just started.
  EXPECT_EQ(order[0].as_uint(), 128u);
  EXPECT_EQ(order[1].as_uint(), 176u);
  EXPECT_EQ(order[2].as_uint(), 144u);
  EXPECT_EQ(record.at("file").as_string(), "midi-controller-order.mid");
}

TEST(DeliveryControllerOrder, CheckRefusesOtherOrdersAndStuckKeys) {
  midi_evidence::SmfEvidence evidence;
  evidence.events = {{1, 10, 2, 0x80, 64, 0}, {1, 10, 2, 0xB0, 120, 0}, {1, 10, 2, 0x90, 64, 80}};
  EXPECT_TRUE(check_controller_order(evidence));
  evidence.no_stuck_keys = false;
  EXPECT_EQ(check_controller_order(evidence).error(), kControllerOrder);
  // The flag is restored before the swap, so the last refusal is due to the order alone.
  evidence.no_stuck_keys = true;
  std::swap(evidence.events[0], evidence.events[1]);
  EXPECT_EQ(check_controller_order(evidence).error(), kControllerOrder);
}

exports::ExportOptions together_options() {
  exports::ExportOptions options = exports::default_options();
  options.title = "Tavrino practice";
  options.style = audio::PlayStyle::Together;
  return options;
}

TEST(SharedDelivery, RealTieDeliversAndNeverReplacesAFile) {
  engine_test::TempFolder folder;
  const domain::StringAction actions[] = {domain::StringAction::Repluck, domain::StringAction::Tie};
  auto document = build_fixture_document(actions, false);
  ASSERT_TRUE(document);
  // The tie carries the first note over the second step, so two steps make one attack and one
  // release.
  auto evidence = check_shared_delivery(folder.path(), "single-tie", *document, together_options(), {1, 1, 0});
  ASSERT_TRUE(evidence) << evidence.error();
  EXPECT_EQ(evidence->wav.pcm, evidence->rendered.pcm);
  // Two channels of 24000 music frames followed by 48000 further frames.
  EXPECT_EQ(evidence->wav.pcm.size(), 2u * (24000 + 48000));
  for (const char* file : {"single-tie.wav", "single-tie.mid", "single-tie.tavrino", "single-tie.trace.json"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / file)) << file;
  }
  const auto& receipt = evidence->receipt.as_object();
  EXPECT_EQ(receipt.size(), 21u);
  EXPECT_EQ(receipt.at("musicFrames").as_uint(), 24000u);
  EXPECT_EQ(receipt.at("request").as_object().at("entry").as_string(), "Strict");
  EXPECT_EQ(receipt.at("request").as_object().at("style").as_string(), "Together");
  EXPECT_EQ(receipt.at("sourceContext").as_object().at("toneBits").as_array().size(), 8u);

  // A second delivery of the same name finds its files in place and keeps them.
  const auto before = engine_test::read_file(folder / "single-tie.wav");
  auto again = check_shared_delivery(folder.path(), "single-tie", *document, together_options(), {1, 1, 0});
  ASSERT_FALSE(again);
  EXPECT_EQ(engine_test::read_file(folder / "single-tie.wav"), before);
}

TEST(SharedDelivery, WrongExpectationFailsAfterWritingItsFiles) {
  engine_test::TempFolder folder;
  const domain::StringAction actions[] = {domain::StringAction::Repluck, domain::StringAction::Repluck};
  auto document = build_fixture_document(actions, false);
  ASSERT_TRUE(document);
  // Two replucks strike the string twice, while the expectation allows one attack. The trace must
  // still be on disk, as the files are written before the counts are compared.
  auto evidence = check_shared_delivery(folder.path(), "repluck", *document, together_options(), {1, 1, 0});
  ASSERT_FALSE(evidence);
  EXPECT_EQ(evidence.error(), kAudioCounts);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "repluck.trace.json"));
}

} // namespace
} // namespace engine::acceptance::delivery
