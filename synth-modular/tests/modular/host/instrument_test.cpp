/*
 * Drives a ModularInstrument directly, without the factory or the hold wrapper, through notes,
 * parameters, macros, tuning, transport, probes and admission. A parameter passes through three
 * stages that the helpers below read separately: the authored value, the effective value after the
 * control law has added the macros, and the target held by each voice. Setters report refusal by
 * returning false, while apply_control is checked by its effect on the state. Voices are counted
 * in two ways, as active, which includes releasing ones, and as held. Some checks need a render
 * first, since a started note cannot be probed until it has been rendered.
 */
#include "synth/modular/host/instrument.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "modular/program_helpers.hpp"
#include "synth/modular/control/control_law.hpp"
#include "synth/modular/host/probe.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth_test/modular_patches.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using modular_test::binary64;

// Node ids are labels and not row numbers: the patch uses 1, 3 and 8. They must be translated by
// row_of or ParameterMap before a column is indexed.
constexpr NodeId kConstant = 3;
constexpr NodeId kOscillator = 1;
constexpr std::uint32_t kMacro = 5;
const ParameterKey kValue{kConstant, parameter_id(C::Value)};
const ParameterKey kLevel{kOscillator, parameter_id(C::Level)};

// An oscillator (1) and a constant (3, value 0.1) into the output (8); macro
// 5 (slot 0, initial 0.25) moves the constant by 0.5 per unit. Key 61 has no
// frequency.
std::shared_ptr<const CompiledPatch> patch(PatchPrecision precision = {}, std::uint8_t quality = 0,
                                           std::optional<MonoConfig> mono = std::nullopt) {
  // The macro's values are made in the patch's own mapping precision, because the bank is binary32
  // or binary64 as a whole.
  const bool wide = precision.mappings == ValuePrecision::Binary64;
  const auto mapping = [&](double v) {
    return wide ? MappingValue::binary64(v) : MappingValue::binary32(static_cast<float>(v));
  };
  ProgramBuilder b(precision);
  b.node(kOscillator, NodeKind{NodeType::Oscillator}).node(kConstant, NodeKind{NodeType::Constant});
  b.node(8, NodeKind{NodeType::Output}).output(8).quality(quality);
  b.parameter(kValue, 0.1);
  b.cable({kOscillator, 0}, {8, 0}).cable({kConstant, 0}, {8, 1});
  b.macro(kMacro, 0, mapping(0.25)).macro_route(kMacro, kValue, mapping(0.5));
  std::array<double, 128> keys = equal_temperament_keys();
  // A frequency of 0 marks the key as silent, and starting a note on it has no effect.
  keys[61] = 0.0;
  b.keys(keys, 440.0, false);
  if (mono) b.play_mode(PlayMode::mono(*mono));
  return std::make_shared<const CompiledPatch>(b.build());
}

std::size_t row_of(const ModularInstrument& instrument, NodeId id) {
  return modular_test::index_of(*instrument.state().patch, id);
}

// The lookup result is dereferenced unchecked, so the key must exist in the patch. The same holds
// for the two helpers that follow.
ParameterValue authored(const ModularInstrument& instrument, const ParameterKey& key) {
  const auto at = ParameterMap(*instrument.state().patch).lookup(key);
  return instrument.state().authored.columns[at->node].get(at->slot);
}
// Differs from authored by the macro's contribution: with the constant at 0.1 and macro 5 at 0.25,
// the route adds 0.25 times 0.5, giving 0.225.
ParameterValue effective(const ModularInstrument& instrument, const ParameterKey& key) {
  const auto at = ParameterMap(*instrument.state().patch).lookup(key);
  return instrument.state().effective.columns[at->node].get(at->slot);
}
// The control target every voice holds for `key`.
std::vector<float> voice_targets(ModularInstrument& instrument, const ParameterKey& key) {
  const auto at = ParameterMap(*instrument.state().patch).lookup(key);
  std::vector<float> out;
  // Targets are read as floats even in a binary64 patch, so callers compare them with narrowed
  // values or a tolerance.
  for (ModularVoice& voice : instrument.state().voices.voices()) out.push_back(voice.nodes()[at->node].target(at->slot));
  return out;
}

// Voices whose note is held (gate open, not releasing).
std::size_t held(const ModularInstrument& instrument) {
  std::size_t n = 0;
  for (const ModularVoice& voice : instrument.state().voices.voices()) n += voice.held() ? 1 : 0;
  return n;
}

// The two lengths can differ so that the clock test can pass channels of unequal size.
void render(ModularInstrument& instrument, std::size_t left = 64, std::size_t right = 64) {
  std::vector<float> l(left, 0.0f), r(right, 0.0f);
  instrument.render(l, r);
}

TEST(ModularInstrument, VelocityBytesKeysAndSilentKeys) {
  ModularInstrument instrument = ModularInstrument::build(patch(), 48000.0f, 4);
  // Velocity is judged on a scale of 127 steps: 0.003 gives 0.381 and rounds to level 0, a
  // release, while 0.004 gives 0.508 and rounds to level 1, a start.
  instrument.note_on(60, 0.0f, 1.0f);
  ASSERT_TRUE(instrument.is_key_sounding(60));
  // Level 0 releases the key instead of starting another voice.
  instrument.note_on(60, 0.0f, 0.003f);
  EXPECT_EQ(held(instrument), 0u);
  EXPECT_EQ(instrument.active_voice_count(), 1u);  // releasing
  // Level 1 starts it, with the unrounded velocity.
  instrument.all_sound_off();
  // The earlier voice has to be gone before the search below, which expects a single sounding
  // voice.
  instrument.reset();
  instrument.note_on(64, 0.0f, 0.004f);
  ASSERT_TRUE(instrument.is_key_sounding(64));
  bool found = false;
  for (const ModularVoice& voice : instrument.state().voices.voices()) {
    // The voice keeps the velocity as given, 0.004, and not the rounded step of 1/127, about
    // 0.0079.
    if (voice.sounding()) found = voice.velocity() == 0.004f;
  }
  EXPECT_TRUE(found);
  // Keys above 127 play 127.
  instrument.note_on(200, 0.0f, 1.0f);
  EXPECT_TRUE(instrument.is_key_sounding(127));
  // The query clamps the key in the same way as the start does, so 200 and 127 name one note. The
  // two held voices are keys 64 and 127.
  EXPECT_TRUE(instrument.is_key_sounding(200));
  EXPECT_EQ(held(instrument), 2u);
  // A release is clamped as well: 255 ends key 127 and leaves key 64 held.
  instrument.note_off(255);
  EXPECT_EQ(held(instrument), 1u);
  // A key without a frequency does nothing, plainly or identified; an
  // identified start of level 0 is still handed on (as a release).
  const std::uint64_t before = instrument.active_voice_count();
  instrument.note_on(61, 0.0f, 1.0f);
  EXPECT_EQ(instrument.active_voice_count(), before);
  IdentifiedNoteEvent start{IdentifiedNoteEvent::Start{{}, 9, 0.0f, 1.0f, 61}};
  // The refused start must not register its id, so that 9 is still free for the playable start
  // that follows.
  EXPECT_FALSE(instrument.handle_identified_event(start));
  EXPECT_FALSE(instrument.is_identified_note_active(9));
  IdentifiedNoteEvent playable{IdentifiedNoteEvent::Start{{}, 9, 0.0f, 1.0f, 62}};
  EXPECT_TRUE(instrument.handle_identified_event(playable));
  EXPECT_TRUE(instrument.is_identified_note_active(9));
  EXPECT_EQ(held(instrument), 2u);
  // The release names the note by id alone, with no key, and leaves key 64 as the one held note.
  EXPECT_TRUE(instrument.handle_identified_event(IdentifiedNoteEvent{IdentifiedNoteEvent::Release{9}}));
  EXPECT_EQ(held(instrument), 1u);
}

TEST(ModularInstrument, ParametersTakeTheTargetPrecisionAndTheirRowsClamp) {
  ModularInstrument narrow = ModularInstrument::build(patch(), 48000.0f, 2);
  const ParameterValue before = authored(narrow, kValue);
  // Precision is checked and refused outright: a binary64 value is not narrowed for a binary32
  // patch, and nothing is stored. The binary32 5e6 further down is accepted and clamped to 1e6.
  EXPECT_FALSE(narrow.set_parameter(kValue, ParameterValue::binary64(5e6)));
  EXPECT_EQ(authored(narrow, kValue), before);
  // The next two refusals concern the address: the constant has no attack parameter, and there is
  // no node 77.
  EXPECT_FALSE(narrow.set_parameter({kConstant, parameter_id(C::Attack)}, ParameterValue::binary32(1.0f)));
  EXPECT_FALSE(narrow.set_parameter({77, parameter_id(C::Value)}, ParameterValue::binary32(1.0f)));
  ASSERT_TRUE(narrow.set_parameter(kValue, ParameterValue::binary32(5e6f)));
  EXPECT_EQ(authored(narrow, kValue), ParameterValue::binary32(1e6f));
  // The effective value follows through the control law and reaches every
  // voice.
  const std::size_t row = row_of(narrow, kConstant);
  // The expected value is computed again from the stored columns and macro bank, because macro 5
  // at its initial 0.25 also moves this constant. The 0 is the slot of the constant's value.
  const ParameterValue law =
      apply_at(narrow.state().authored.columns, row, 0, *narrow.state().patch, narrow.state().macros, 48000.0f);
  EXPECT_EQ(effective(narrow, kValue), law);
  for (const float target : voice_targets(narrow, kValue)) EXPECT_EQ(target, law.as_f32());

  // A binary64 patch widens a binary32 value.
  ModularInstrument wide = ModularInstrument::build(patch(binary64()), 48000.0f, 2);
  ASSERT_TRUE(wide.set_parameter(kValue, ParameterValue::binary32(0.3f)));
  // Widening keeps the float's error: 0.3f becomes about 0.300000012, which is not the double 0.3.
  // The expectation therefore goes through the same float.
  EXPECT_EQ(authored(wide, kValue), ParameterValue::binary64(static_cast<double>(0.3f)));
  ASSERT_TRUE(wide.set_parameter(kValue, ParameterValue::binary64(0.3)));
  EXPECT_EQ(authored(wide, kValue), ParameterValue::binary64(0.3));
}

TEST(ModularInstrument, MacrosTakeTheirInitialValueForNaNAndClampToTheUnitRange) {
  for (const bool wide : {false, true}) {
    ModularInstrument instrument = ModularInstrument::build(patch(wide ? binary64() : PatchPrecision{}), 48000.0f, 2);
    const auto value = [&](double v) {
      return wide ? MappingValue::binary64(v) : MappingValue::binary32(static_cast<float>(v));
    };
    // This refers to the live bank, so the reads below see the result of each set_macro without
    // fetching it again.
    const MacroValues& macros = instrument.state().macros;
    ASSERT_TRUE(instrument.set_macro(kMacro, value(1.7)));
    EXPECT_EQ(macros.get(0), value(1.0)) << wide;
    // The constant moved by the full depth: 0.1 + 0.5.
    EXPECT_NEAR(effective(instrument, kValue).value, 0.6, 1e-6) << wide;
    for (const float target : voice_targets(instrument, kValue)) EXPECT_NEAR(target, 0.6f, 1e-6f) << wide;
    // NaN goes back to the patch's initial 0.25, not to the 1.0 that was in force just before.
    ASSERT_TRUE(instrument.set_macro(kMacro, value(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(macros.get(0), value(0.25)) << wide;
    ASSERT_TRUE(instrument.set_macro(kMacro, value(-3.0)));
    EXPECT_EQ(macros.get(0), value(0.0)) << wide;
    EXPECT_FALSE(instrument.set_macro(kMacro + 1, value(0.5))) << wide;
    // A binary64 value is accepted exactly when the bank is binary64, so the loop variable is
    // itself the expected answer.
    EXPECT_EQ(instrument.set_macro(kMacro, MappingValue::binary64(0.5)), wide);
    // A binary32 value is widened in a binary64 bank.
    if (wide) {
      ASSERT_TRUE(instrument.set_macro(kMacro, MappingValue::binary32(0.3f)));
      EXPECT_EQ(macros.get(0), MappingValue::binary64(static_cast<double>(0.3f)));
    }
  }
}

TEST(ModularInstrument, AnUnchangedEffectiveValueWritesNothingIntoTheVoices) {
  ModularInstrument instrument = ModularInstrument::build(patch(), 48000.0f, 2);
  const auto at = *ParameterMap(*instrument.state().patch).lookup(kLevel);
  const ParameterValue current = effective(instrument, kLevel);
  // A marker in every voice shows whether anything was written.
  for (ModularVoice& voice : instrument.state().voices.voices()) {
    // Writing into the voice directly bypasses the instrument, whose effective column keeps the
    // old value. The next setter compares with that column, so if it finds no change it leaves the
    // marker standing.
    voice.write_control(at.node, at.slot, ParameterValue::binary32(0.123f));
  }
  ASSERT_TRUE(instrument.set_parameter(kLevel, current));
  for (const float target : voice_targets(instrument, kLevel)) EXPECT_EQ(target, 0.123f);
  // Binary32 values compare as numbers: -0 equals +0.
  ASSERT_TRUE(instrument.set_parameter(kValue, ParameterValue::binary32(0.0f)));
  // With the macro at 0 the constant gets no offset, so the effective value is zero before and
  // after the next change and at most its sign could differ.
  ASSERT_TRUE(instrument.set_macro(kMacro, MappingValue::binary32(0.0f)));
  for (ModularVoice& voice : instrument.state().voices.voices()) {
    voice.write_control(row_of(instrument, kConstant), 0, ParameterValue::binary32(0.5f));
  }
  ASSERT_TRUE(instrument.set_parameter(kValue, ParameterValue::binary32(-0.0f)));
  for (const float target : voice_targets(instrument, kValue)) EXPECT_EQ(target, 0.5f);
  // A different value is written.
  ASSERT_TRUE(instrument.set_parameter(kLevel, ParameterValue::binary32(0.5f)));
  for (const float target : voice_targets(instrument, kLevel)) EXPECT_EQ(target, 0.5f);
}

TEST(ModularInstrument, ApplyParametersRefusesAnotherReferenceOrPlayMode) {
  ModularInstrument poly = ModularInstrument::build(patch(), 48000.0f, 2);
  ModularInstrument mono = ModularInstrument::build(patch({}, 0, MonoConfig{}), 48000.0f, 2);
  EXPECT_TRUE(poly.state().voices.is_poly());
  EXPECT_FALSE(mono.state().voices.is_poly());
  struct Case {
    const char* what;
    ModularInstrument* instrument;
    InstrumentParameters record;
  };
  InstrumentParameters other_reference = poly.parameters();
  other_reference.patch_reference_hz = 441.0;
  // The gain is changed along with the reference so that a partly applied record would show in the
  // voice comparison below.
  other_reference.voice.gain = 2.0f;
  InstrumentParameters to_mono = poly.parameters();
  to_mono.play = PlayMode::mono(MonoConfig{});
  InstrumentParameters to_poly = mono.parameters();
  to_poly.play = PlayMode::polyphonic();
  InstrumentParameters invalid = poly.parameters();
  // A transpose of 500 lies outside plus or minus 96. A whole record is refused for this and not
  // clamped.
  invalid.tuning.transpose_semitones = 500.0f;
  const Case cases[] = {{"reference", &poly, other_reference},
                        {"polyphonic to monophonic", &poly, to_mono},
                        {"monophonic to polyphonic", &mono, to_poly},
                        {"invalid", &poly, invalid}};
  for (const Case& c : cases) {
    // The copy is taken by value before the call, since a reference would follow any change and
    // hide it.
    const InstrumentParameters before = c.instrument->parameters();
    EXPECT_FALSE(c.instrument->apply_parameters(c.record)) << c.what;
    EXPECT_EQ(c.instrument->parameters().voice, before.voice) << c.what;
    EXPECT_EQ(c.instrument->parameters().play, before.play) << c.what;
  }
  // The same record with the voice changed is applied and reaches the voices.
  InstrumentParameters louder = poly.parameters();
  louder.voice.gain = 2.0f;
  ASSERT_TRUE(poly.apply_parameters(louder));
  EXPECT_EQ(poly.parameters().voice.gain, 2.0f);
  for (const ModularVoice& voice : poly.state().voices.voices()) EXPECT_EQ(voice.settings().voice_gain, 2.0f);
  // The monophonic voice takes a changed configuration.
  InstrumentParameters legato = mono.parameters();
  MonoConfig config = *legato.play.monophonic;
  // Flipping the setting, instead of assigning a fixed value, guarantees a difference from the
  // configuration in force.
  config.legato = !config.legato;
  config.priority = NotePriority::HighestKey;
  legato.play = PlayMode::mono(config);
  ASSERT_TRUE(mono.apply_parameters(legato));
  // This reads the voice's own configuration, so a change that stopped at the instrument's
  // parameter record would fail.
  EXPECT_EQ(mono.state().voices.mono_voice()->config(), config);
}

TEST(ModularInstrument, MasterTuningReachesEveryVoiceAsOneOffset) {
  ModularInstrument instrument = ModularInstrument::build(patch(), 48000.0f, 3);
  InstrumentParameters record = instrument.parameters();
  record.tuning.transpose_semitones = 12.0f;
  record.tuning.fine_cents = 50.0f;
  record.tuning.reference_hz = 880.0;
  ASSERT_TRUE(instrument.apply_parameters(record));
  ASSERT_EQ(instrument.state().voices.voices().size(), 3u);
  // The parts add up in semitones: 12 from the transpose, 0.5 from 50 cents and 12 from the octave
  // between 440 and 880, which makes 24.5. Without the override the last part is 0 and 12.5
  // remains.
  for (const ModularVoice& voice : instrument.state().voices.voices()) EXPECT_EQ(voice.tuning_offset(), 24.5);
  EXPECT_EQ(instrument.parameters().tuning.reference_hz, 880.0);
  // The override off falls back to the patch reference.
  record.tuning.reference_hz.reset();
  ASSERT_TRUE(instrument.apply_parameters(record));
  for (const ModularVoice& voice : instrument.state().voices.voices()) EXPECT_EQ(voice.tuning_offset(), 12.5);
}

TEST(ModularInstrument, ControlsArriveByKindAndThroughTheInstrumentInterface) {
  ModularInstrument instrument = ModularInstrument::build(patch(), 48000.0f, 2);
  const ModularControl value{ParameterValueControl32{kValue, 7.0f}};
  InstrumentControl control{0, {}};
  // The control carries a pointer and not a copy, so the value must outlive the calls that use it.
  control.modular = &value;
  // Another kind's control is ignored, the modular one applied.
  InstrumentControl foreign = control;
  foreign.kind = static_cast<std::uint32_t>(InstrumentKind::Fm);
  instrument.apply_control(foreign);
  EXPECT_EQ(authored(instrument, kValue), ParameterValue::binary32(0.1f));
  instrument.apply_control(control);
  EXPECT_EQ(authored(instrument, kValue), ParameterValue::binary32(7.0f));
  instrument.apply_control(InstrumentControl{0, {}});  // no update carried

  instrument.apply_control(ModularControl{MacroValueControl32{kMacro, 1.0f}});
  EXPECT_EQ(instrument.state().macros.get(0), MappingValue::binary32(1.0f));
  // A binary64 value for binary32 targets is refused by kind too.
  instrument.apply_control(ModularControl{ParameterValueControl64{kValue, 3.0}});
  EXPECT_EQ(authored(instrument, kValue), ParameterValue::binary32(7.0f));

  VoiceSettings voice;
  voice.gain = std::numeric_limits<float>::infinity();
  voice.velocity_amount = 0.25f;
  instrument.apply_control(ModularControl{voice});
  // An infinite gain is treated as not usable and takes the default 0.5; clamping would have given
  // 4.
  EXPECT_EQ(instrument.parameters().voice.gain, 0.5f);
  for (const ModularVoice& v : instrument.state().voices.voices()) EXPECT_EQ(v.settings().velocity_amount, 0.25f);

  instrument.apply_control(ModularControl{NoteExpression{500.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f, 0.5f}});
  // The fields are limited separately: 500 becomes 120, NaN becomes 0, 2 becomes 1, and 0.5 is
  // kept.
  EXPECT_EQ(instrument.state().expression, (NoteExpression{120.0f, 0.0f, 1.0f, 0.5f}));

  instrument.apply_control(ModularControl{TuningControls{12.0f, 0.0f, std::nullopt}});
  EXPECT_EQ(instrument.parameters().tuning.transpose_semitones, 12.0f);
  // No reference override is given, so the offset is the transpose alone.
  for (const ModularVoice& v : instrument.state().voices.voices()) EXPECT_EQ(v.tuning_offset(), 12.0);
  // A play configuration that would make the instrument monophonic is refused.
  instrument.apply_control(ModularControl{PlayMode::mono(MonoConfig{})});
  EXPECT_TRUE(instrument.state().voices.is_poly());
  EXPECT_FALSE(instrument.parameters().play.is_monophonic());
}

TEST(ModularInstrument, LatencyFollowsTheQuality) {
  // The half frame at quality 2 is exact in binary32, so the latencies can be compared without a
  // tolerance.
  const std::pair<std::uint8_t, float> cases[] = {{0, 0.0f}, {1, 19.0f}, {2, 24.5f}};
  for (const auto& [quality, frames] : cases) {
    EXPECT_EQ(ModularInstrument::build(patch({}, quality), 48000.0f, 1).latency_samples(), frames) << int(quality);
  }
}

TEST(ModularInstrument, ATransportAddsItsLatencyTicksPerGraphRun) {
  // 96 ticks are three graph runs: 3, 1.5 and 0.75 output frames at x1, x2
  // and x4 on top of the quality's base. Without delayed cables there is no
  // transport and nothing is added.
  struct Case {
    std::uint8_t quality;
    bool delayed;
    float frames;
  };
  // Three graph runs make 96 ticks, 32 each. At quality 1 the sum is 19 plus 1.5, and at quality 2
  // it is 24.5 plus 0.75.
  const Case cases[] = {{0, true, 3.0f},   {1, true, 20.5f},  {2, true, 25.25f},
                        {0, false, 0.0f},  {1, false, 19.0f}, {2, false, 24.5f}};
  for (const Case& c : cases) {
    ProgramBuilder b;
    b.node(1, NodeKind{NodeType::Oscillator}).node(2, NodeKind{NodeType::Output}).output(2).quality(c.quality);
    // The last argument is the cable's delay. A nonzero delay is what brings the transport into
    // being; the latency set on the next line has no effect without it.
    b.cable({1, 0}, {2, 0}, MappingValue::binary32(1.0f), MappingValue::binary32(0.0f), c.delayed ? 4 : 0);
    b.transport_latency(InternalPhaseTicks{96});
    const auto program = std::make_shared<const CompiledPatch>(b.build());
    ASSERT_EQ(program->transport.has_value(), c.delayed);
    EXPECT_EQ(ModularInstrument::build(program, 48000.0f, 1).latency_samples(), c.frames)
        << int(c.quality) << " " << c.delayed;
  }
}

TEST(ModularInstrument, TheClockAdvancesByTheShorterBlockAndRollsOverIntoBeats) {
  ModularInstrument instrument = ModularInstrument::build(patch(), 44100.0f, 1);
  EXPECT_EQ(instrument.state().clock.rate, 44100.0);
  // The left channel has 256 frames and the right 128. The clock and the report both count 128,
  // the length the two have in common.
  render(instrument, 256, 128);
  EXPECT_EQ(instrument.state().clock.frames, 128u);
  EXPECT_TRUE(instrument.last_render_report().complete());
  EXPECT_EQ(instrument.last_render_report().frames, 128u);
  // A stopped transport stays where it is.
  VoiceTransport stopped = instrument.state().clock;
  // The block is still rendered with running at 0, but the frame count must stay at 128.
  stopped.running = 0;
  instrument.set_transport(stopped);
  render(instrument, 64, 64);
  EXPECT_EQ(instrument.state().clock.frames, 128u);
  // A count that would overflow becomes beats and restarts.
  VoiceTransport near_end{~static_cast<unsigned __int128>(0) - 10, 2.0, 120.0, 44100.0, 1};
  instrument.set_transport(near_end);
  render(instrument, 64, 64);
  EXPECT_EQ(instrument.state().clock.frames, 64u);
  EXPECT_EQ(instrument.state().clock.anchor, 2.0 + frames_to_double(near_end.frames) * 120.0 / (60.0 * 44100.0));
  // A transport at another rate is rebased to the instrument's.
  instrument.set_transport(VoiceTransport{96000, 0.0, 120.0, 96000.0, 1});
  EXPECT_EQ(instrument.state().clock.rate, 44100.0);
  EXPECT_EQ(instrument.state().clock.anchor, 2.0);
  instrument.reset();
  EXPECT_EQ(instrument.state().clock, (VoiceTransport{0, 0.0, 120.0, 44100.0, 1}));
}

TEST(ModularInstrument, AdmissionReservesTheRecipeOrNamesTheShortfall) {
  const auto program = synth_test::subtractive_modular_patch(false, 0);
  const auto recipe = StorageRecipe::plan(program, 48000.0f, 8, false);
  ASSERT_TRUE(recipe);
  // The budget is one byte short of the plan, so this is the tightest refusal possible.
  const dsp::ResourcePool small(dsp::ResourceLimits{recipe->total.bytes - 1, 1u << 20});
  const auto refused = ModularInstrument::admit(program, 48000.0f, 8, small, false);
  ASSERT_FALSE(refused);
  const auto* limit = std::get_if<AdmissionError::LimitExceeded>(&refused.error().kind);
  ASSERT_NE(limit, nullptr);
  // The error names the full requirement and not the missing byte.
  EXPECT_EQ(limit->required, recipe->total);
  EXPECT_EQ(display_text(refused.error()), "synthesis memory budget exceeded");
  // A refused admission must hold nothing back, not even a part it managed to reserve.
  EXPECT_EQ(small.retained(), dsp::StorageSize{});

  const dsp::ResourcePool pool(dsp::ResourceLimits{std::uint64_t{1} << 40, 1u << 20});
  {
    auto admitted = ModularInstrument::admit(program, 48000.0f, 8, pool, false);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(pool.retained(), recipe->total);
    ASSERT_TRUE(admitted->state().live_reservation);
    // The live reservation covers the voices' share, which the recipe keeps apart from its total.
    EXPECT_EQ(admitted->state().live_reservation->size(), recipe->voice_size);
    EXPECT_EQ(admitted->active_voice_count(), 0u);
    // Moving the instrument keeps one reservation.
    ModularInstrument moved = std::move(*admitted);
    EXPECT_EQ(pool.retained(), recipe->total);
  }
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});
  // Asked for a checkpoint, the twin's part is reserved with the voices'.
  const auto twin = StorageRecipe::plan(program, 48000.0f, 8, true);
  ASSERT_TRUE(twin);
  {
    const auto admitted = ModularInstrument::admit(program, 48000.0f, 8, pool, true);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(pool.retained(), twin->total);
    // The twin's part is held by the staged storage created with it.
    const dsp::StorageSize live = admitted->state().live_reservation->size();
    const dsp::StorageSize staged = admitted->state().staged_reservation->size();
    // The two reservations together must equal the voice size planned with the twin. If either
    // held the other's share as well, the pool would be charged twice.
    EXPECT_EQ(live.checked_add(staged), twin->voice_size);
    EXPECT_EQ(live, twin->voices.single);
  }
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});
}

TEST(ModularInstrument, BuildingAllocatesExactlyTheRecipe) {
  for (const bool mono : {false, true}) {
    std::shared_ptr<const CompiledPatch> program = synth_test::subtractive_modular_patch(false, 1);
    if (mono) {
      CompiledPatch copy = *program;
      copy.play_mode = PlayMode::mono(MonoConfig{});
      // The copy is not compiled again, so the play mode and the monophonic configuration have to
      // be changed together by hand.
      copy.monophonic = MonophonicConfig{};
      program = std::make_shared<const CompiledPatch>(std::move(copy));
    }
    (void)ModularInstrument::build(program, 48000.0f, 8);  // process-wide tables, made once
    std::uint64_t planning = 0;
    std::optional<StorageRecipe> recipe;
    {
      // Building makes a plan of its own, whose temporary allocations are not part of the
      // instrument. They are measured here alone and subtracted from the build's count.
      test_support::AllocationCounter counter;
      recipe.emplace(*StorageRecipe::plan(program, 48000.0f, 8, false));
      planning = counter.count();
    }
    // A second counter starts afresh, so the plan made above does not enter the build's figure
    // directly.
    test_support::AllocationCounter counter;
    const ModularInstrument built = ModularInstrument::build(program, 48000.0f, 8);
    EXPECT_EQ(counter.count() - planning, recipe->total.allocations) << mono;
  }
}

TEST(ModularInstrument, ProbesReadTheInstrumentsOwnValues) {
  ModularInstrument instrument = ModularInstrument::build(patch(binary64()), 48000.0f, 2);
  // Full macro depth separates the two values that are probed later: authored stays 0.1 while
  // effective becomes about 0.6.
  ASSERT_TRUE(instrument.set_macro(kMacro, MappingValue::binary64(1.0)));
  ProbeRequest request;
  ProbeRecord record;
  CompactProbeRecord compact;
  // The request is examined before any voice is: an empty selection and a bad address are reported
  // although nothing sounds yet. The address error carries the index of the target, here 3.
  EXPECT_EQ(instrument.probe_full(request, record).error(), ProbeError{ProbeError::Kind::EmptySelection});
  request.targets[3] = ProbeTarget::of_parameter({kConstant, parameter_id(C::Attack)});
  EXPECT_EQ(instrument.probe_full(request, record).error(), ProbeError::unavailable_address(3));
  request.targets[3] = ProbeTarget::none();
  request.targets[7] = ProbeTarget::of_parameter(kValue);
  EXPECT_EQ(instrument.probe_full(request, record).error(), ProbeError{ProbeError::Kind::VoiceNotAudible});
  instrument.note_on(60, 0.0f, 1.0f);
  // A voice exists now but has produced no frame, which is a different error from having no
  // audible voice.
  EXPECT_EQ(instrument.probe(request, compact).error(), ProbeError{ProbeError::Kind::NoteNotRendered});
  render(instrument);
  ASSERT_TRUE(instrument.probe_full(request, record));
  // Readings keep the positions of their targets, so the unused places before 7 stay empty instead
  // of being closed up.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(record.readings[i].kind, ProbeTarget::Kind::None) << i;
  EXPECT_EQ(record.readings[7].kind, ProbeTarget::Kind::Parameter);
  EXPECT_EQ(record.readings[7].authored, ParameterValue::binary64(0.1));
  EXPECT_EQ(record.readings[7].effective, effective(instrument, kValue));
  EXPECT_NE(record.readings[7].effective, record.readings[7].authored);
  ASSERT_TRUE(instrument.probe(request, compact));
  ASSERT_TRUE(compact.readings[7]);
  // The compact record holds floats, so the binary64 0.1 arrives as 0.1f; the full record above
  // keeps it unrounded.
  EXPECT_EQ(compact.readings[7]->authored, 0.1f);
  EXPECT_EQ(compact.readings[7]->effective, static_cast<float>(effective(instrument, kValue).value));
  EXPECT_EQ(compact.note_count, record.note_count);
}

TEST(ModularInstrument, ContractAnswers) {
  ModularInstrument poly = ModularInstrument::build(patch(), 48000.0f, 2);
  EXPECT_TRUE(poly.supports_mpe());
  EXPECT_TRUE(poly.supports_identified_notes());
  EXPECT_TRUE(poly.handles_hold());
  EXPECT_TRUE(poly.reuses_sounding_key());
  EXPECT_EQ(poly.graph_work_model(), poly.state().patch->work_model);
  ASSERT_NE(poly.mapping_owner(), nullptr);
  // The addresses are compared, so an owner holding a copy of the instrument would not do.
  EXPECT_EQ(&poly.mapping_owner()->instrument(), &poly);
  EXPECT_EQ(poly.mapping_owner()->voice_count(), 2u);
  EXPECT_EQ(poly.staged_block_render(), nullptr);
  EXPECT_TRUE(poly.is_silent());
  poly.note_on(60, 0.0f, 1.0f);
  EXPECT_FALSE(poly.is_silent());
  // One of the two voices is still free, so another note need not take over a sounding one.
  EXPECT_FALSE(poly.reuses_voice_for_note_on());
  // Hold keeps a released key sounding until it ends.
  poly.set_hold(true);
  // The key is let go while hold is on, so the voice stays held until hold is turned off.
  // Releasing after that would show nothing about hold.
  poly.note_off(60);
  EXPECT_EQ(held(poly), 1u);
  poly.set_hold(false);
  EXPECT_EQ(held(poly), 0u);
  poly.all_sound_off();

  ModularInstrument mono = ModularInstrument::build(patch({}, 0, MonoConfig{}), 48000.0f, 8);
  // Eight voices were asked for, but a monophonic patch gets one.
  EXPECT_EQ(mono.state().voices.voices().size(), 1u);
  EXPECT_FALSE(mono.reuses_voice_for_note_on());
  mono.note_on(60, 0.0f, 1.0f);
  // With a single voice the answer depends on whether it sounds: false when idle, true once a note
  // is playing.
  EXPECT_TRUE(mono.reuses_voice_for_note_on());
  mono.note_on(64, 0.0f, 1.0f);
  EXPECT_EQ(mono.active_voice_count(), 1u);
  mono.all_notes_off();
  EXPECT_EQ(held(mono), 0u);
}

TEST(ModularInstrumentReliability, PlayingAndControllingAllocateNothing) {
  for (const bool wide : {false, true}) {
    ModularInstrument instrument = ModularInstrument::build(patch(wide ? binary64() : PatchPrecision{}), 48000.0f, 4);
    // Buffers, requests and controls are made before the counter starts, so their own allocations
    // stay out of the count.
    std::vector<float> left(256, 0.0f), right(256, 0.0f);
    ProbeRequest request;
    request.targets[0] = ProbeTarget::of_parameter(kValue);
    request.targets[1] = ProbeTarget::output(kOscillator, 0);
    ProbeRecord record;
    CompactProbeRecord compact;
    const ModularControl macro{MacroValueControl32{kMacro, 0.75f}};
    InstrumentControl control{0, {}};
    control.modular = &macro;
    InstrumentParameters tuned = instrument.parameters();
    tuned.tuning.transpose_semitones = 3.0f;
    const ModularControl host{HostParameterControl{0, 20.0}};

    test_support::AllocationCounter counter;
    // Further rounds also cover the calls made after a reset, where storage dropped by the first
    // round would have to be allocated again.
    for (int round = 0; round < 3; ++round) {
      instrument.note_on(60, 0.0f, 1.0f);
      instrument.note_on(67, 10.0f, 0.5f);
      (void)instrument.handle_identified_event(IdentifiedNoteEvent{IdentifiedNoteEvent::Start{{}, 5, 0.0f, 1.0f, 72}});
      (void)instrument.handle_identified_event(
          IdentifiedNoteEvent{IdentifiedNoteEvent::ExpressionUpdate{5, NoteExpression{1.0f, 0.5f, 0.5f, 0.0f}}});
      instrument.render(left, right);
      (void)instrument.probe_full(request, record);
      (void)instrument.probe(request, compact);
      (void)instrument.set_parameter(kValue, ParameterValue::binary32(0.5f + round));
      (void)instrument.set_macro(kMacro, MappingValue::binary32(0.1f * round));
      instrument.apply_control(control);
      instrument.apply_control(host);
      (void)instrument.apply_parameters(tuned);
      (void)instrument.apply_global_expression(NoteExpression{2.0f, 0.5f, 0.0f, 0.0f});
      (void)instrument.handle_identified_event(IdentifiedNoteEvent{IdentifiedNoteEvent::Release{5}});
      instrument.note_off(60);
      instrument.render(left, right);
      instrument.all_notes_off();
      instrument.reset();
    }
    EXPECT_EQ(counter.count(), 0u) << wide;
    // The buffer still holds the last render of round three, because reset acts on the instrument
    // and not on the caller's memory.
    for (const float x : left) ASSERT_TRUE(std::isfinite(x));
  }
}

}  // namespace
}  // namespace synth
