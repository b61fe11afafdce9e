// A modular patch on an engine track: controls sent as engine commands reach
// the instrument, and applying them allocates nothing.
#include <gtest/gtest.h>

#include <memory>

#include "synth/engine/command.hpp"
#include "synth/engine/engine.hpp"
#include "synth/instruments/hold/wrapper.hpp"
#include "synth/modular/control/instrument_parameters.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/patch/patch.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

namespace ec = engine_command;

// Node 1 feeds both input 0 and input 1 of the output node through two cables from the same source
// port. The patch is built before the engine and handed over as shared const data.
SynthEngine sine_track_engine() {
  PatchBuilder b;
  b.node(1, node_kind::oscillator(Waveform::Sine)).node(2, node_kind::plain(NodeType::Output));
  b.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
  EngineSettings settings;
  settings.tracks.resize(1);
  settings.tracks[0].instrument.settings = ModularBuild{std::make_shared<const ModularPatch>(b.build())};
  return build::build_engine(48000.0f, std::move(settings));
}

// Both casts are to references, so a track holding another wrapper or inner instrument throws
// std::bad_cast and fails the test. The returned reference points into the engine and must not
// outlive it.
const ModularInstrument& modular_of(const SynthEngine& engine) {
  const auto& wrapper = dynamic_cast<const HoldWrapper&>(*engine.tracks()[0].instrument);
  return dynamic_cast<const ModularInstrument&>(wrapper.inner());
}

TEST(ModularTrack, ControlCommandsReachTheInstrument) {
  SynthEngine engine = sine_track_engine();
  // This is a copy, so the edits below stay local until a command carries them in.
  InstrumentParameters parameters = modular_of(engine).parameters();
  parameters.voice.gain = 0.25f;
  parameters.tuning.transpose_semitones = 5.0;
  // Order matters here: the first command sets gain 0.25 and transpose 5.0, then the second
  // replaces the voice settings alone, so gain ends at 0.125 while the transpose stays.
  const EngineCommand commands[] = {
      ec::modular_control(0, ModularControl{parameters}),
      ec::modular_control(0, ModularControl{VoiceSettings{parameters.voice.envelope, 0.5f, 0.125f}}),
      ec::global_expression(0, NoteExpression{2.0f, 0.5f, 0.25f, 0.75f}),
      ec::modular_control(7, ModularControl{VoiceSettings{}}),  // no such track
  };
  // The commands are built before counting starts, so whatever building them allocates stays out
  // of the zero expected below.
  test_support::AllocationCounter counter;
  for (const EngineCommand& command : commands) engine.apply_command(command);
  EXPECT_EQ(counter.count(), 0u);

  const ModularInstrument& instrument = modular_of(engine);
  EXPECT_EQ(instrument.parameters().tuning.transpose_semitones, 5.0);
  EXPECT_EQ(instrument.parameters().voice.gain, 0.125f);
  EXPECT_EQ(instrument.parameters().voice.velocity_amount, 0.5f);
  const NoteExpression expected{2.0f, 0.5f, 0.25f, 0.75f};
  EXPECT_EQ(instrument.state().expression, expected);
  EXPECT_EQ(engine.tracks()[0].global_expression_present, 1u);
  EXPECT_EQ(engine.tracks()[0].global_expression, expected);
}

}  // namespace
}  // namespace synth
