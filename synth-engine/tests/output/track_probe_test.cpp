// Observing a track's instrument from the control side: the answer for a
// sounding modular voice, each refusal, and that observing changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/engine/command.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/output/renderer.hpp"

namespace synth {
namespace {

// Track 0 plays a sine oscillator (node 1) into the output (node 2).
SynthEngine sine_engine() {
  // Output 0 of the oscillator feeds inputs 0 and 1 of the output node, so a single node is the
  // source of all the patch plays.
  PatchBuilder b;
  b.node(1, node_kind::oscillator(Waveform::Sine)).node(2, node_kind::plain(NodeType::Output));
  b.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
  EngineSettings settings;
  settings.tracks.resize(2);  // track 1 is a guitar string
  settings.tracks[0].instrument.settings = ModularBuild{std::make_shared<const ModularPatch>(b.build())};
  return build::build_engine(48000.0f, std::move(settings));
}

// Renders blocks of 128 frames and appends the whole left channel, then the whole right one, so
// each block adds 256 floats. The result is not interleaved; it serves for comparing two engines
// rendered the same way.
std::vector<float> render(SynthEngine& engine, int blocks) {
  std::vector<float> out;
  std::vector<float> left(128), right(128);
  for (int i = 0; i < blocks; ++i) {
    StagedBlockRecord staged;
    engine.process_block_checked(left, right, {}, staged);
    out.insert(out.end(), left.begin(), left.end());
    out.insert(out.end(), right.begin(), right.end());
  }
  return out;
}

// Fills only points[0] and leaves the other points at their defaults. The refusal cases start from
// this valid target and spoil one field each.
pcm::ProbeTarget oscillator_output(std::uint64_t identity) {
  pcm::ProbeTarget target{0, identity};
  target.points[0] = pcm::ProbePoint{.kind = 1, .port = 0, .node = 1};
  return target;
}

TEST(TrackProbe, ASoundingModularVoiceIsObserved) {
  SynthEngine engine = sine_engine();
  engine.apply_command(engine_command::track(0, TrackCommand::note_on(69, 0.0f, 1.0f)));
  (void)render(engine, 2);
  // The track's current generation is the identity a target must carry; a probe made with another
  // one is refused as kInstrumentChanged.
  const std::uint64_t generation = engine.tracks()[0].generation;
  const output::TrackProbe probe = replacement::probe_track_instrument(engine, oscillator_output(generation), 77);
  ASSERT_EQ(probe.kind, output::TrackProbe::kProbed) << int(probe.error.kind);
  EXPECT_EQ(probe.frame, 77u);
  EXPECT_EQ(probe.identity, generation);
  // An assertion, not an expectation, because the lines below dereference this reading.
  ASSERT_TRUE(probe.observation.readings[0].has_value());
  EXPECT_TRUE(std::isfinite(probe.observation.readings[0]->current));
  EXPECT_LE(std::fabs(probe.observation.readings[0]->current), 1.0f);
  EXPECT_FALSE(probe.observation.readings[0]->has_authored);
  // Only the first point was selected, so the second has no reading.
  EXPECT_FALSE(probe.observation.readings[1].has_value());
  EXPECT_GE(probe.observation.note_count, 1u);
}

// Two equal engines get the same note and render in step, but only one is probed before each
// block. Their outputs must then agree to the last bit.
TEST(TrackProbe, ObservingChangesNothing) {
  SynthEngine probed = sine_engine();
  SynthEngine plain = sine_engine();
  for (SynthEngine* engine : {&probed, &plain}) {
    engine->apply_command(engine_command::track(0, TrackCommand::note_on(64, 0.0f, 0.8f)));
  }
  std::vector<float> a, b;
  for (int block = 0; block < 6; ++block) {
    const output::TrackProbe probe =
        replacement::probe_track_instrument(probed, oscillator_output(probed.tracks()[0].generation), 0);
    // At block 0 nothing has been rendered since the note was sent, so that answer is left open.
    // From block 1 on the probe must succeed, since equal output would prove little if each probe
    // had been refused.
    if (block > 0) EXPECT_EQ(probe.kind, output::TrackProbe::kProbed) << block;
    const std::vector<float> x = render(probed, 1);
    const std::vector<float> y = render(plain, 1);
    a.insert(a.end(), x.begin(), x.end());
    b.insert(b.end(), y.begin(), y.end());
  }
  ASSERT_EQ(a.size(), b.size());
  // Compares the bits of 6 * 256 = 1536 floats, which is stricter than ==: 0.0f and -0.0f would
  // count as a difference.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

TEST(TrackProbe, Refusals) {
  SynthEngine engine = sine_engine();
  engine.apply_command(engine_command::track(0, TrackCommand::note_on(69, 0.0f, 1.0f)));
  (void)render(engine, 1);
  const std::uint64_t generation = engine.tracks()[0].generation;

  pcm::ProbeTarget missing = oscillator_output(generation);
  // The engine has two tracks, 0 and 1, so 2 is the first index out of range.
  missing.track_index = 2;
  const output::TrackProbe no_track = replacement::probe_track_instrument(engine, missing, 0);
  EXPECT_EQ(no_track.kind, output::TrackProbe::kTrackOutOfRange);

  // Besides the refusal, the answer carries the identity the track has now, not the outdated one
  // that was asked for.
  const output::TrackProbe changed = replacement::probe_track_instrument(engine, oscillator_output(generation + 3), 0);
  EXPECT_EQ(changed.kind, output::TrackProbe::kInstrumentChanged);
  EXPECT_EQ(changed.identity, generation);

  pcm::ProbeTarget no_points{0, generation};
  pcm::ProbeTarget no_node = oscillator_output(generation);
  no_node.points[0].node = 99;
  pcm::ProbeTarget unknown_point = oscillator_output(generation);
  // points[0] stays valid here, so the 2 in the expected error shows that it names the refused
  // point and not merely the first one.
  unknown_point.points[2].kind = 7;
  pcm::ProbeTarget silent_voice = oscillator_output(generation);
  silent_voice.voice = pcm::ProbeVoice{.kind = 2, .note_id = 12345};
  // Uses track 1's own generation, so the request passes the identity check and is refused by the
  // instrument itself.
  pcm::ProbeTarget guitar{1, engine.tracks()[1].generation};
  guitar.points[0] = pcm::ProbePoint{.kind = 1, .node = 1};
  const struct {
    pcm::ProbeTarget target;
    ProbeError error;
  } refusals[] = {
      {no_points, ProbeError{ProbeError::Kind::EmptySelection}},
      {no_node, ProbeError::unavailable_address(0)},
      {unknown_point, ProbeError::unavailable_address(2)},
      {silent_voice, ProbeError{ProbeError::Kind::VoiceNotAudible}},
      {guitar, ProbeError{ProbeError::Kind::ProbesUnsupported}},
  };
  // All five targets name an existing track and its current generation. The kind is therefore the
  // same for each, and only the error tells the reasons apart.
  for (const auto& c : refusals) {
    const output::TrackProbe probe = replacement::probe_track_instrument(engine, c.target, 0);
    EXPECT_EQ(probe.kind, output::TrackProbe::kInstrumentRefused);
    EXPECT_EQ(probe.error, c.error) << int(c.error.kind) << " " << int(probe.error.kind);
  }
}

}  // namespace
}  // namespace synth
