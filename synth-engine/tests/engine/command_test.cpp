/*
 * Checks that engine commands keep their contents when they are packed into plain records and read
 * back. A builder in engine_command writes a payload into an EngineCommand, and a reader, often an
 * overload of the same name, recovers it or reports that the record holds no such payload. The
 * tests mostly run such round trips, with values that would show a narrowed or dropped field. The
 * last two feed timed commands to an AppliedCommandTrace, which classifies what was applied and
 * keeps a bounded number of entries.
 */
#include "synth/engine/command.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "synth/engine/applied_command.hpp"
#include "synth/modular/control/instrument_parameters.hpp"
#include "synth/engine/source/source_program.hpp"

namespace synth {
namespace {

namespace ec = engine_command;

TEST(EngineCommand, PayloadsReadBackAsWritten) {
  // UINT64_MAX and 2^40 do not fit in 32 bits, so a position stored too narrowly would come back
  // changed.
  const SequencerCommand sequencer_cases[] = {{SequencerCommand::SetLoop{true, 7, UINT64_MAX}},
                                              {SequencerCommand::Play{}},
                                              {SequencerCommand::Stop{}},
                                              {SequencerCommand::Seek{1ull << 40}}};
  for (const SequencerCommand& c : sequencer_cases) {
    const EngineCommand command = ec::sequencer(c);
    EXPECT_EQ(command.kind, ec::kSequencer);
    EXPECT_EQ(ec::sequencer_command(command), c);
  }
  EngineCommand unknown = ec::sequencer({SequencerCommand::Play{}});
  // The first data word tells the sequencer commands apart. The value 4 matches none of them, and
  // the reader must answer with nullopt instead of picking one.
  unknown.data[0] = 4;
  EXPECT_EQ(ec::sequencer_command(unknown), std::nullopt);
  // The cases cover both fields absent, either one absent and both present, because an absent
  // field must not come back as zero.
  const TransportUpdate transports[] = {{}, {3.5, std::nullopt, 1}, {std::nullopt, 87.25, 0},
                                        {-0.0, 400.0, 1}};
  for (const TransportUpdate& t : transports) EXPECT_EQ(ec::transport_change(ec::transport(t)), t);

  EXPECT_EQ(ec::gain(ec::track_gain(3, 0.125f)), 0.125f);
  EXPECT_EQ(ec::track_gain(3, 0.125f).track, 3);
  EXPECT_EQ(ec::gain(ec::master_gain(-2.0f)), -2.0f);
  EXPECT_TRUE(ec::muted(ec::track_mute(1, true)));
  EXPECT_FALSE(ec::muted(ec::track_mute(1, false)));
  EXPECT_EQ(ec::mpe_message(ec::mpe_message(4, 0x00B07F40u)), 0x00B07F40u);
  EXPECT_EQ(ec::mpe_receiver(ec::mpe_reset(4)), 4);

  // The fields have different values, so swapping two of them shows up. The node number uses the
  // top bit of 32, and -1e300 is far outside the range of a float, so storing it as one would lose
  // it.
  const ec::EffectParameter parameter{.node = 0xDEADBEEF, .parameter = 9, .value = -1e300, .target = 1, .track = 6};
  const ec::EffectParameter read = ec::effect_parameter(ec::effect_parameter(parameter));
  EXPECT_EQ(read.node, parameter.node);
  EXPECT_EQ(read.parameter, parameter.parameter);
  EXPECT_EQ(read.value, parameter.value);
  EXPECT_EQ(read.target, parameter.target);
  EXPECT_EQ(read.track, parameter.track);
  const ec::EffectReset reset = ec::effect_reset(ec::effect_reset({.target = 2, .track = 5}));
  EXPECT_EQ(reset.target, 2);
  EXPECT_EQ(reset.track, 5);

  const NoteExpression expression{-3.0f, 0.5f, 0.25f, 1.0f};
  EXPECT_EQ(ec::global_expression(ec::global_expression(2, expression)), expression);
  // A record that has only a control code holds no expression to read, so the result is empty, not
  // a default expression.
  EXPECT_EQ(ec::global_expression(ec::modular_control(2, 3)), std::nullopt);
}

// Every modular control record travels by value: the record read back has
// the code and the bytes of the one written, whatever the caller does with
// its own copy afterwards.
TEST(EngineCommand, ModularControlsTravelByValue) {
  InstrumentParameters parameters;
  parameters.tuning.transpose_semitones = -7.0;
  parameters.memory = ControlMemory{};
  parameters.voice.gain = 0.125f;
  parameters.patch_reference_hz = 432.0;
  const ModularControl cases[] = {
      {parameters},
      {ParameterValueControl32{{3, 4}, -2.5f}},
      {ParameterValueControl64{{5, 6}, 1e-300}},
      {MacroValueControl32{9, 0.75f}},
      {MacroValueControl64{10, -0.5}},
      {VoiceSettings{{}, 0.25f, 0.125f}},
      {NoteExpression{-3.0f, 0.5f, 0.25f, 1.0f}},
      {TuningControls{}},
      {PlayMode::mono(MonoConfig{})},
      {HostParameterControl{4, 0.625}},
  };
  for (const ModularControl& original : cases) {
    // The control refers to this copy by pointer. Keeping the original apart lets the test
    // overwrite the copy after the command is made and still know what to expect.
    ModularControl sent = original;
    InstrumentControl control;
    control.modular = &sent;
    const EngineCommand command = ec::instrument_control(6, control);
    sent.payload = HostParameterControl{99, 99.0};  // the record holds its own copy
    EXPECT_EQ(command.kind, 0u);
    EXPECT_EQ(command.track, 6);
    EXPECT_EQ(ec::modular_control_code(command), original.code());
    ModularControl read;
    ASSERT_TRUE(ec::read_modular_control(command, read)) << int(original.code());
    // The alternatives must match before the visit below, since std::get would throw on a
    // different one.
    ASSERT_EQ(read.payload.index(), original.payload.index());
    std::visit(
        [&](const auto& record) {
          using R = std::decay_t<decltype(record)>;
          // Comparing bytes is stricter than comparing values: padding and the sign of zero count
          // as well.
          EXPECT_EQ(std::memcmp(&record, &std::get<R>(original.payload), sizeof(R)), 0) << int(original.code());
        },
        read.payload);
    // Just the record with the global expression code may be read as a global expression; the
    // other modular controls must yield nothing.
    EXPECT_EQ(ec::global_expression(command).has_value(), original.code() == ec::kGlobalExpressionCode);
  }
  // A code alone, or a control of another kind, carries no modular control.
  ModularControl untouched{HostParameterControl{1, 2.0}};
  EXPECT_FALSE(ec::read_modular_control(ec::modular_control(2, 3), untouched));
  InstrumentControl other;
  other.kind = 1;
  const ModularControl ignored{MacroValueControl32{1, 1.0f}};
  // The pointer is set although the kind is 1, which shows that the kind decides whether it is
  // looked at.
  other.modular = &ignored;
  EXPECT_FALSE(ec::read_modular_control(ec::instrument_control(2, other), untouched));
  EXPECT_EQ(std::get<HostParameterControl>(untouched.payload).parameter, 1);
}

TEST(EngineCommand, TrackCommandsKeepTheFieldsTheProgramCheckReads) {
  const EngineCommand on = ec::track(4, TrackCommand::note_on(64, -12.5f, 0.75f));
  EXPECT_EQ(on.kind, EngineCommand::kTrack);
  EXPECT_EQ(on.track, 4);
  EXPECT_EQ(on.track_command, EngineCommand::kNoteOn);
  EXPECT_EQ(on.key, 64);
  EXPECT_EQ(on.detune_cents, -12.5f);
  EXPECT_EQ(on.velocity, 0.75f);
  const std::uint8_t owned[] = {4};
  // The track commands address track 4, the one owned track, and the no-op must not count as
  // foreign either.
  const EngineCommand list[] = {on, ec::track(4, TrackCommand::note_off(64)), ec::no_op()};
  const std::span<const EngineCommand> lists[] = {list};
  EXPECT_FALSE(source_program::has_foreign_command(lists, owned));

  IdentifiedNoteEvent::Start start{.expression = {1.0f, 0.5f, 0.0f, 0.0f},
                                   .note_id = 1ull << 50,
                                   .detune_cents = 3.0f,
                                   .velocity = 0.5f,
                                   .key = 61};
  const TrackCommand commands[] = {
      TrackCommand::identified({start}),
      TrackCommand::identified({IdentifiedNoteEvent::Release{77}}),
      TrackCommand::identified({IdentifiedNoteEvent::StartWithUpdateLayer{start, {0.0f, 1.0f, 1.0f, 0.0f}}}),
      TrackCommand::identified({IdentifiedNoteEvent::LatchedRelease{1, 3, 99}}),
      TrackCommand::identified({IdentifiedNoteEvent::LaneRelease{5}}),
      TrackCommand::note_off(12),
      TrackCommand::hold(true),
      TrackCommand::all_notes_off(),
      TrackCommand::all_sound_off(),
  };
  for (const TrackCommand& command : commands) {
    const TrackCommand read = ec::track_command(ec::track(0, command));
    EXPECT_EQ(read.type, command.type);
    EXPECT_EQ(read.payload.index(), command.payload.index());
    if (const auto* event = std::get_if<IdentifiedNoteEvent>(&command.payload)) {
      EXPECT_EQ(std::get<IdentifiedNoteEvent>(read.payload), *event);
    }
  }
  // The loop compares payload contents for identified notes alone, so the hold flag needs this
  // check of its own.
  EXPECT_TRUE(std::get<TrackCommand::Hold>(ec::track_command(ec::track(0, TrackCommand::hold(true))).payload).on);
}

TEST(EngineCommand, InstrumentControlsCarryTheirSettings) {
  FmSettings fm;
  fm.algorithm = 4;
  fm.operators[3].envelope.release_ms = 1234.0f;
  fm.gain = 0.5f;
  // A voice count other than zero is set so that the test can see it being dropped on the way.
  fm.voices = 12;
  const InstrumentControl control{static_cast<std::uint32_t>(InstrumentKind::Fm), fm};
  const EngineCommand command = ec::instrument_control(2, control);
  EXPECT_EQ(command.kind, 3u);
  EXPECT_EQ(command.track, 2);
  const InstrumentControl read = ec::instrument_control(command);
  fm.voices = 0;  // a control carries no polyphony request
  EXPECT_EQ(read.kind, control.kind);
  EXPECT_EQ(std::get<FmSettings>(read.settings), fm);

  GuitarConfig guitar;
  guitar.open_key = 50;
  guitar.seed = 99;
  const InstrumentControl string{8, guitar};
  EXPECT_EQ(std::get<GuitarConfig>(ec::instrument_control(ec::instrument_control(0, string)).settings), guitar);
  // A control of kind 9 has no command to carry it, and it becomes a no-op instead of a record
  // that a reader could misread.
  EXPECT_EQ(ec::instrument_control(1, InstrumentControl{9, {}}).kind, ec::kNoOp);
}

TEST(EngineCommand, TimedCommandIsWhatTheRecorderReads) {
  const pcm::ReplacementWords words{1, 0x1122334455667788ull, 42};
  const TimedEngineCommand timed{ec::replacement_record(ec::kReplacementReport, words), 17};
  // The numeric code is pinned, not just the constant, so renumbering the record kinds fails here.
  EXPECT_EQ(timed.kind(), 22u);
  EXPECT_EQ(timed.replacement().flags, 1u);
  EXPECT_EQ(timed.replacement().identity, words.identity);
  EXPECT_EQ(timed.replacement().data, 42u);
}

TEST(AppliedCommandTrace, ClassifiesTrackCommandsAndSkipsReports) {
  AppliedCommandTrace trace;
  const TimedEngineCommand commands[] = {
      {ec::track(3, TrackCommand::note_on(52, 1.5f, 0.25f)), 10},
      {ec::track(3, TrackCommand::note_off(52)), 20},
      {ec::track(1, TrackCommand::all_sound_off()), 30},
      {ec::track(1, TrackCommand::all_notes_off()), 31},
      {ec::track(1, TrackCommand::hold(true)), 32},
      {ec::replacement_record(ec::kReplacementMember, {}), 33},
      {ec::replacement_record(ec::kReplacementReport, {}), 33},
      {ec::master_gain(1.0f), 40},
  };
  for (const TimedEngineCommand& command : commands) trace.push(1000, command);
  using K = AppliedAction::Kind;
  // Eight commands go in and six entries come out, because the two replacement records leave no
  // trace. The frame of an entry is the block start plus the command's offset: 1000 + 10 = 1010
  // for the attack.
  ASSERT_EQ(trace.entries().size(), 6u);
  const AppliedCommand& attack = trace.entries()[0];
  EXPECT_EQ(attack.frame, 1010u);
  EXPECT_EQ(attack.string, 3);
  EXPECT_EQ(attack.action.kind, K::Attack);
  EXPECT_EQ(attack.action.key, 52);
  EXPECT_EQ(attack.action.detune_cents, 1.5f);
  EXPECT_EQ(attack.action.velocity, 0.25f);
  EXPECT_EQ(trace.entries()[1].action.kind, K::Release);
  EXPECT_EQ(trace.entries()[1].action.key, 52);
  EXPECT_EQ(trace.entries()[2].action.kind, K::Choke);
  // Releasing all notes and holding are valid track commands, but the trace has no action for them
  // and files them as unexpected. Silencing all sound counts as a choke.
  EXPECT_EQ(trace.entries()[3].action.kind, K::Unexpected);
  EXPECT_EQ(trace.entries()[4].action.kind, K::Unexpected);
  // Master gain belongs to no track, so the entry carries the marker value instead of a track
  // index.
  EXPECT_EQ(trace.entries()[5].string, kNoAppliedTrack);
  EXPECT_EQ(trace.entries()[5].action.kind, K::Unexpected);
  EXPECT_FALSE(trace.overflowed());
}

// A trace that is exactly full has not overflowed; the flag rises with entry 4097. That entry is
// dropped and nothing older is replaced, so the last frame kept is 4095.
TEST(AppliedCommandTrace, KeepsTheFirst4096AndFlagsOverflow) {
  AppliedCommandTrace trace;
  for (std::uint64_t i = 0; i < 4096; ++i) trace.push(0, {ec::track(0, TrackCommand::note_off(1)), i});
  EXPECT_FALSE(trace.overflowed());
  trace.push(0, {ec::track(0, TrackCommand::note_off(2)), 5000});
  EXPECT_TRUE(trace.overflowed());
  EXPECT_EQ(trace.entries().size(), 4096u);
  EXPECT_EQ(trace.entries().back().frame, 4095u);
}

}  // namespace
}  // namespace synth
