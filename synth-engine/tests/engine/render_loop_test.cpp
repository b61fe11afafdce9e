/*
 * Drives the synth engine block by block and checks how it cuts a block into steps, applies timed
 * commands, moves the sequencer and mixes, clips and reports the result. Test instruments log the
 * calls they get, so order and length of the steps can be read back from the log. Commands reach
 * the engine either in a block's list, which must be sorted by offset, or directly through
 * apply_command between blocks. Further tests take single stages on their own: the clipper, the
 * track mixer and the staged renderers that can stop a block early. The last test runs everything
 * together and counts allocations.
 */
#include "synth/engine/render_loop.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/numbers.hpp"
#include "loop_fixture.hpp"
#include "synth/engine/applied_command.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using test::at;
using test::LogEntry;
using test::LoopInstrument;
using test::loop_engine;
using test::note_on_at;
using test::StagedInstrument;
namespace ec = engine_command;

using base::kNaNF;

struct Buffers {
  // The fill value 9 is one that no test here renders, so a frame that still holds it was not
  // written.
  explicit Buffers(std::size_t n) : left(n, 9.0f), right(n, 9.0f) {}
  std::vector<float> left;
  std::vector<float> right;
};

// Keeps just the outcome; the rendered samples are dropped with the local buffers. Tests that look
// at samples call process_block_checked themselves. This helper allocates, so it must stay out of
// a section where allocations are counted.
BlockOutcome render(SynthEngine& engine, std::size_t frames, std::vector<TimedEngineCommand> commands = {}) {
  Buffers out(frames);
  StagedBlockRecord staged;
  return engine.process_block_checked(out.left, out.right, commands, staged);
}

SequencerNotes notes(std::vector<SequencerNote> list) { return sequencer_notes::sanitize(std::move(list)); }

TEST(RenderLoop, CutsBlocksIntoStepsAtCommandsAndAppliesEndCommandsLast) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 1);
  ins[0]->always_sounding = true;
  EXPECT_EQ(render(engine, 1000).completed_frames, 1000u);
  // A step is at most 256 frames long, so 1000 frames become three full steps and a rest of 1000 -
  // 3 * 256 = 232.
  EXPECT_EQ(ins[0]->renders(), (std::vector<std::uint64_t>{256, 256, 256, 232}));

  ins[0]->logged = 0;
  // Both commands at offset 0 apply before the first render, in list order, and the one at 100
  // cuts the block into 100 and 200 frames.
  const BlockOutcome outcome = render(engine, 300, {note_on_at(0, 0, 60), note_on_at(0, 0, 62), note_on_at(100, 0, 64)});
  EXPECT_EQ(outcome.kind, BlockOutcome::kCompleted);
  EXPECT_EQ(outcome.committed_commands, 3u);
  using K = LogEntry::Kind;
  EXPECT_EQ(ins[0]->kinds(), (std::vector<K>{K::NoteOn, K::NoteOn, K::Render, K::NoteOn, K::Render}));
  EXPECT_EQ(ins[0]->renders(), (std::vector<std::uint64_t>{100, 200}));

  ins[0]->logged = 0;
  // An offset equal to the block length is valid. The command applies after the last render, so
  // its note is first heard in the next block.
  render(engine, 50, {note_on_at(50, 0, 67)});
  EXPECT_EQ(ins[0]->kinds(), (std::vector<K>{K::Render, K::NoteOn}));
}

TEST(RenderLoop, ZeroFrameBlockAppliesEveryCommand) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 1);
  // With no frames there is nothing to render, yet both offsets of 0 are within range. The
  // commands are applied and the block counts as rendered.
  const BlockOutcome outcome = render(engine, 0, {note_on_at(0, 0, 60), note_on_at(0, 0, 61)});
  EXPECT_EQ(outcome.kind, BlockOutcome::kCompleted);
  EXPECT_EQ(outcome.completed_frames, 0u);
  EXPECT_EQ(outcome.committed_commands, 2u);
  EXPECT_EQ(ins[0]->note_ons, 2u);
  EXPECT_EQ(engine.blocks_rendered(), 1u);
  EXPECT_EQ(engine.telemetry()->blocks_rendered.load(), 1u);
}

TEST(RenderLoop, RefusesOutOfOrderListsWithoutTouchingTheEngine) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 1);
  render(engine, 10);
  struct Case {
    std::vector<std::uint64_t> offsets;
    std::uint64_t frames;
    std::uint8_t reason;
    std::uint64_t index, first, second;
    const char* text;
  };
  // The meaning of first and second depends on the reason: for reason 1 they are the previous
  // offset and the smaller one after it, for reason 0 the offset and the block length. Equal
  // neighbours are allowed, so in the first case the fault lies at index 3, where 2 follows 3.
  const Case cases[] = {
      {{0, 3, 3, 2}, 300, 1, 3, 3, 2, "command 3 offset 2 precedes previous offset 3"},
      {{10, 5}, 300, 1, 1, 10, 5, "command 1 offset 5 precedes previous offset 10"},
      {{301}, 300, 0, 0, 301, 300, "command 0 offset 301 exceeds block length 300"},
  };
  for (const Case& c : cases) {
    std::vector<TimedEngineCommand> list;
    for (const std::uint64_t offset : c.offsets) list.push_back(note_on_at(offset, 0, 60));
    const BlockOutcome outcome = render(engine, c.frames, list);
    EXPECT_EQ(outcome.kind, BlockOutcome::kRefused);
    EXPECT_EQ(outcome.refusal.reason, c.reason);
    EXPECT_EQ(outcome.refusal.index, c.index);
    EXPECT_EQ(outcome.refusal.first, c.first);
    EXPECT_EQ(outcome.refusal.second, c.second);
    EXPECT_EQ(display_text(*outcome.offset_error()), c.text);
    EXPECT_EQ(outcome.status(), BlockOutcome::Status::Stopped);
  }
  // The whole list is checked before its first command applies. Even the valid commands ahead of
  // the bad one start no note, and the block count and last outcome are still those of the first
  // 10-frame block.
  EXPECT_EQ(ins[0]->note_ons, 0u);
  EXPECT_EQ(engine.blocks_rendered(), 1u);
  EXPECT_EQ(engine.last_outcome().kind, BlockOutcome::kCompleted);
  EXPECT_EQ(engine.last_outcome().completed_frames, 10u);
  EXPECT_EQ(display_text(CommandOffsetError{CommandOffsetError::OffsetOutOfRange{3, 600, 512}}),
            "command 3 offset 600 exceeds block length 512");
  // The fields are index, previous and offset, but the display text names the offset first; the
  // debug text keeps the field order.
  EXPECT_EQ(display_text(CommandOffsetError{CommandOffsetError::DescendingOffsets{2, 20, 10}}),
            "command 2 offset 10 precedes previous offset 20");
  EXPECT_EQ(debug_text(CommandOffsetError{CommandOffsetError::DescendingOffsets{2, 20, 10}}),
            "DescendingOffsets { index: 2, previous: 20, offset: 10 }");
  EXPECT_EQ(debug_text(CommandOffsetError{CommandOffsetError::OffsetOutOfRange{3, 600, 512}}),
            "OffsetOutOfRange { index: 3, offset: 600, frames: 512 }");
}

TEST(RenderLoop, SoftClipperFollowsTheTanhKnee) {
  // Up to 0.5 the signal passes unchanged, and beyond it a tanh curve bends towards 1. An input of
  // 0.75 lies 0.25 past the knee, which over the remaining 0.5 gives 0.5 + 0.5 * tanh(0.5) =
  // 0.7310586. Input that is not finite becomes 0 instead of full scale.
  const std::pair<float, float> cases[] = {{0.75f, 0.7310586f}, {-0.75f, -0.7310586f}, {0.5f, 0.5f},
                                           {-0.25f, -0.25f},    {kNaNF, 0.0f},           {INFINITY, 0.0f},
                                           {-INFINITY, 0.0f}};
  for (const auto& [in, expected] : cases) EXPECT_EQ(render_loop::soft_clip(in), expected) << in;
  EXPECT_EQ(render_loop::soft_clip(0.75f), 0.5f + 0.5f * std::tanh(0.5f));
}

// The settled master stage against the clip of each product, bit for bit:
// groups all inside the linear part, groups with one sample beyond it (or
// at it, or not finite), -0, subnormals, and lengths that leave a remainder.
TEST(RenderLoop, SettledMasterClipMatchesTheSampleBySampleClipBitForBit) {
  std::vector<float> input(203);
  // A peak of 0.45 stays in the linear part up to gain 1.1 (0.495), while gain 4 pushes many
  // samples past the knee.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.45f * std::sin(static_cast<float>(i) * 0.29f);
  const float specials[] = {0.5f, -0.5f, 0.50000006f, -0.7f, 3.0f, kNaNF, INFINITY, -INFINITY, -0.0f, 1e-41f, 1e30f};
  // The specials sit 17 samples apart, from index 5 to 175, so a group of up to 16 samples holds
  // at most one of them and their place within a group shifts each time.
  for (std::size_t k = 0; k < std::size(specials); ++k) input[5 + 17 * k] = specials[k];
  for (const float gain : {1.0f, 0.65f, 1.1f, 0.0f, 4.0f}) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{64}, std::size_t{203}}) {
      std::vector<float> got(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
      render_loop::clip_settled(gain, got.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        // Comparing bits tells -0 from 0, which a float comparison would treat as equal.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]),
                  std::bit_cast<std::uint32_t>(render_loop::soft_clip(input[i] * gain)))
            << "gain " << gain << " at " << i;
      }
    }
  }
}

TEST(RenderLoop, MasterStageScalesAndClipsEveryFrame) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 1);
  ins[0]->always_sounding = true;
  ins[0]->level = 0.75f;
  Buffers out(64);
  StagedBlockRecord staged;
  engine.process_block_checked(out.left, out.right, {}, staged);
  // The very first frame already has the full level, so both gains start settled at 1. The
  // instrument plays its level negated on the right, which checks the negative side of the clipper
  // as well.
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(out.left[i], 0.7310586f) << i;
    EXPECT_EQ(out.right[i], -0.7310586f) << i;
  }
}

TEST(RenderLoop, LoopWrapCutsTheStepAndReleasesHeldKeys) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 1, {notes({{.start = 900, .length = 1000, .velocity = 1.0f, .key = 60}})});
  // The three commands share offset 0 and apply in list order before the first step. Playing from
  // 900 reaches the loop end at 1000 after 100 frames, so the step is cut there.
  const BlockOutcome outcome = render(engine, 256,
                                      {at(0, ec::sequencer({SequencerCommand::SetLoop{true, 0, 1000}})),
                                       at(0, ec::sequencer({SequencerCommand::Seek{900}})),
                                       at(0, ec::sequencer({SequencerCommand::Play{}}))});
  EXPECT_EQ(outcome.kind, BlockOutcome::kCompleted);
  using K = LogEntry::Kind;
  // The note would last until 1900, but the wrap releases it. With nothing sounding, the remaining
  // 156 frames are not rendered, although the position still moves on from 0 to 156.
  EXPECT_EQ(ins[0]->kinds(), (std::vector<K>{K::NoteOn, K::Render, K::NoteOff}));
  EXPECT_EQ(ins[0]->renders(), (std::vector<std::uint64_t>{100}));
  EXPECT_EQ(engine.tracks()[0].player.held_count(), 0u);
  EXPECT_EQ(engine.sequencer().position, 156u);
  EXPECT_EQ(engine.telemetry()->sequencer_position.load(), 156u);
  EXPECT_TRUE(engine.telemetry()->sequencer_running.load());
}

TEST(RenderLoop, SequenceEventsCutStepsAndReleaseOnTime) {
  std::vector<LoopInstrument*> ins;
  // The note covers frames 10 to 40, so the 100 frames are cut into 10 silent, 30 sounding and 60
  // silent ones.
  SynthEngine engine = loop_engine(ins, 1, {notes({{.start = 10, .length = 30, .velocity = 1.0f, .key = 60}})});
  render(engine, 100, {at(0, ec::sequencer({SequencerCommand::Play{}}))});
  using K = LogEntry::Kind;
  EXPECT_EQ(ins[0]->kinds(), (std::vector<K>{K::NoteOn, K::Render, K::NoteOff}));
  // Silent until frame 10, then sounding for 30 frames; the silent steps are
  // not rendered.
  EXPECT_EQ(ins[0]->renders(), (std::vector<std::uint64_t>{30}));
}

TEST(EngineCommands, GainsClampAndIgnoreWhatTheyCannotUse) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 2);
  struct Case {
    EngineCommand command;
    double track_target;
  };
  // The cases run in order on one engine, so a command that is ignored shows the target left by
  // the case before it. Track 2 does not exist, so track 0 keeps 0. Gains are held between 0 and
  // 4.
  const Case cases[] = {
      {ec::track_gain(0, 7.5f), 4.0}, {ec::track_gain(0, -1.0f), 0.0}, {ec::track_gain(0, kNaNF), 0.0},
      {ec::track_gain(2, 2.0f), 0.0}, {ec::track_gain(0, 0.5f), 0.5},
  };
  for (const Case& c : cases) {
    engine.apply_command(c.command);
    EXPECT_EQ(engine.tracks()[0].gain_smoother.target(), c.track_target);
  }
  EXPECT_EQ(engine.tracks()[1].gain_smoother.target(), 1.0);
  engine.apply_command(ec::master_gain(7.0f));
  EXPECT_EQ(engine.master_gain_smoother().target(), 4.0);
  engine.apply_command(ec::master_gain(INFINITY));
  EXPECT_EQ(engine.master_gain_smoother().target(), 4.0);
}

TEST(EngineCommands, MuteReleasesSequenceKeysOnceAndUnmuteResumesAtThePosition) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 1,
                                   {notes({{.start = 0, .length = 10000, .velocity = 1.0f, .key = 60},
                                           {.start = 0, .length = 10000, .velocity = 1.0f, .key = 64},
                                           {.start = 300, .length = 10, .velocity = 1.0f, .key = 67}})});
  // The first two notes start at frame 0 and are still held at 256. The third starts at 300, so it
  // falls into the block during which the track is muted.
  render(engine, 256, {at(0, ec::sequencer({SequencerCommand::Play{}}))});
  ASSERT_EQ(engine.tracks()[0].player.held_count(), 2u);
  ins[0]->logged = 0;
  engine.apply_command(ec::track_mute(0, true));
  using K = LogEntry::Kind;
  // The keys held by the sequence are released one by one, in the order they started, and then the
  // instrument is told to end all other notes. Muting again adds nothing to the log.
  EXPECT_EQ(ins[0]->kinds(), (std::vector<K>{K::NoteOff, K::NoteOff, K::AllNotesOff}));
  EXPECT_EQ(ins[0]->log[0].value, 60u);
  EXPECT_EQ(ins[0]->log[1].value, 64u);
  engine.apply_command(ec::track_mute(0, true));
  EXPECT_EQ(ins[0]->logged, 3u);
  render(engine, 256);  // the muted track's player is not stepped
  EXPECT_EQ(engine.tracks()[0].player.cursor(), 2u);
  // The sequencer ran on to 512 while the player stood still. Unmuting moves the cursor to the
  // present position, so the missed note is not played late and the long notes are not started
  // again.
  engine.apply_command(ec::track_mute(0, false));
  EXPECT_EQ(engine.tracks()[0].player.cursor(), 3u);  // at 512, past the note at 300
  render(engine, 256);
  EXPECT_EQ(ins[0]->note_ons, 2u);
}

TEST(EngineCommands, SeekAndStopReleaseHeldKeys) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 2,
                                   {notes({{.start = 0, .length = 10000, .velocity = 1.0f, .key = 60},
                                           {.start = 0, .length = 10000, .velocity = 1.0f, .key = 64}}),
                                    notes({{.start = 500, .length = 10, .velocity = 1.0f, .key = 40}})});
  // In 700 frames the short note of the second track has started and ended, so its cursor has
  // moved too and the seek has something to rewind on both tracks.
  render(engine, 700, {at(0, ec::sequencer({SequencerCommand::Play{}}))});
  ASSERT_EQ(engine.tracks()[0].player.held_count(), 2u);
  ins[0]->logged = 0;
  engine.apply_command(ec::sequencer({SequencerCommand::Seek{0}}));
  using K = LogEntry::Kind;
  EXPECT_EQ(ins[0]->kinds(), (std::vector<K>{K::NoteOff, K::NoteOff}));
  EXPECT_EQ(engine.sequencer().position, 0u);
  for (const EngineTrack& track : engine.tracks()) {
    EXPECT_EQ(track.player.cursor(), 0u);
    EXPECT_EQ(track.player.held_count(), 0u);
  }
  // The seek left the sequencer running, so both long notes start again from position 0.
  render(engine, 10);
  ASSERT_EQ(engine.tracks()[0].player.held_count(), 2u);
  ins[0]->logged = 0;
  engine.apply_command(ec::sequencer({SequencerCommand::Stop{}}));
  EXPECT_EQ(ins[0]->kinds(), (std::vector<K>{K::NoteOff, K::NoteOff}));
  EXPECT_FALSE(engine.sequencer().running);
  // Stopping releases just the keys the sequence holds. Unlike muting, it sends no all-notes-off,
  // so notes played by commands can go on.
  EXPECT_EQ(ins[0]->all_notes_offs, 0u);
}

TEST(EngineCommands, TransportChangesAreValidated) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 1);
  const VoiceTransport before = engine.clock();
  // A tempo out of range makes the update have no effect, and the clock compares equal to its
  // earlier copy.
  engine.apply_command(ec::transport(TransportUpdate{.position = std::nullopt, .tempo = 2000000.0}));
  EXPECT_EQ(engine.clock(), before);
  engine.apply_command(ec::transport(TransportUpdate{.position = 8.0, .tempo = 90.0}));
  EXPECT_EQ(engine.clock().tempo, 90.0);
  EXPECT_EQ(engine.clock().position(), 8.0);
}

TEST(EngineCommands, GlobalExpressionIsRememberedOnlyForMpeInstruments) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 2);
  ins[0]->mpe = true;
  const NoteExpression expression{1.5f, 0.25f, 0.5f, 0.75f};
  // Both instruments receive the expression as a control call, but the engine stores it on the
  // track alone whose instrument reports MPE.
  engine.apply_command(ec::global_expression(0, expression));
  engine.apply_command(ec::global_expression(1, expression));
  EXPECT_EQ(engine.tracks()[0].global_expression_present, 1u);
  EXPECT_EQ(engine.tracks()[0].global_expression, expression);
  EXPECT_EQ(engine.tracks()[1].global_expression_present, 0u);
  EXPECT_EQ(ins[0]->controls, 1u);
  EXPECT_EQ(ins[1]->controls, 1u);
  engine.apply_command(ec::instrument_control(5, InstrumentControl{8, GuitarConfig{}}));  // no track 5
  // Receivers and effect runtimes the engine does not have ignore them.
  engine.apply_command(ec::mpe_message(0, 0x90403Fu));
  engine.apply_command(ec::mpe_reset(0));
  engine.apply_command(ec::effect_parameter({.node = 1, .parameter = 2, .value = 0.5, .target = 0, .track = 0}));
  engine.apply_command(ec::effect_reset({.target = 1, .track = 2}));
  // The count is still the two expressions from above, so none of the commands aimed at something
  // absent reached an instrument.
  EXPECT_EQ(ins[0]->controls + ins[1]->controls, 2u);
  EXPECT_EQ(ins[0]->note_ons + ins[1]->note_ons, 0u);
}

TEST(EngineCommands, InstalledSequencesSwapWithTheTracksOwn) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 2, {notes({{.start = 0, .length = 5000, .velocity = 1.0f, .key = 50}})});
  render(engine, 64, {at(0, ec::sequencer({SequencerCommand::Play{}}))});
  ASSERT_EQ(ins[0]->note_ons, 1u);
  std::vector<TrackSequenceEntry> entries(3);
  entries[0] = {0, notes({{.start = 100, .length = 10, .velocity = 1.0f, .key = 70}})};
  entries[1] = {9, notes({{.start = 0, .length = 10, .velocity = 1.0f, .key = 71}})};  // no track 9
  entries[2] = {1, notes({{.start = 20000, .length = 5, .velocity = 1.0f, .key = 72}})};
  TrackSequenceBlock block{entries, 100, TrackSequenceBlock::Run::Unchanged};
  // Installing swaps each sequence with the one the track had, so the entries hold the old
  // sequences afterwards. The entry for track 9 keeps its own, and the last entry receives the
  // empty sequence of track 1.
  engine.install_track_sequences(block);
  EXPECT_EQ(ins[0]->note_offs, 1u);  // the held key 50
  EXPECT_EQ(entries[0].sequence.notes.at(0).key, 50);
  EXPECT_EQ(entries[1].sequence.notes.at(0).key, 71);
  EXPECT_TRUE(entries[2].sequence.notes.empty());
  // The longest sequence is taken over all tracks: the note at 20000 with length 5 ends at 20005.
  EXPECT_EQ(engine.longest_sequence(), 20005u);
  EXPECT_EQ(engine.sequencer().position, 100u);
  EXPECT_TRUE(engine.sequencer().running);
  // The install moved the position to 100, which is where key 70 starts, so it sounds at the first
  // frame of this block.
  render(engine, 16);
  bool started = false;
  for (std::size_t i = 0; i < ins[0]->logged; ++i) {
    started = started || (ins[0]->log[i].kind == LogEntry::NoteOn && ins[0]->log[i].value == 70);
  }
  EXPECT_TRUE(started);
  // Without entries and without a position the block changes nothing but the running state.
  TrackSequenceBlock stop{{}, std::nullopt, TrackSequenceBlock::Run::Stop};
  engine.install_track_sequences(stop);
  EXPECT_FALSE(engine.sequencer().running);
}

TEST(TrackSource, SilentSourceAddsNothingAndKeepsItsGainOnTime) {
  LoopInstrument silent;
  TrackAlignment alignment = TrackAlignment::make(0.0f, 0.0f);
  fx::OnePoleSmoother gain = fx::OnePoleSmoother::make(1.0, 15.0, 48000.0);
  gain.set_target(0.25);
  fx::OnePoleSmoother reference = gain;
  std::vector<float> work_l(256), work_r(256), out_l(256, 0.5f), out_r(256, 0.5f);
  for (int block = 0; block < 4; ++block) render_track_source(TrackSource{silent, alignment, gain}, work_l, work_r, out_l, out_r);
  // The reference advances in the same four blocks of 256, so that exact equality is a fair
  // demand.
  for (int block = 0; block < 4; ++block) reference.advance(256);
  EXPECT_EQ(gain.value(), reference.value());
  // A time of 15 ms at 48000 Hz is 720 frames, and 4 * 256 = 1024 frames have passed. The distance
  // of 0.75 to the target has shrunk by exp(-1024 / 720). A gain that waited for sound would still
  // be at 1 here.
  EXPECT_NEAR(gain.value(), 0.25 + 0.75 * std::exp(-1024.0 / 720.0), 1e-9);
  EXPECT_EQ(silent.renders().size(), 0u);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(out_l[i], 0.5f);
}

TEST(TrackSource, CoefficientOneJumpsAtTheFirstFrame) {
  TrackAlignment alignment = TrackAlignment::make(0.0f, 0.0f);
  // A smoothing time of 0 gives coefficient 1. The first frame already gets 0.5, so the smoother
  // takes its step before the sample is scaled and not after it.
  fx::OnePoleSmoother gain = fx::OnePoleSmoother::make(0.0, 0.0, 48000.0);
  ASSERT_EQ(gain.coefficient(), 1.0);
  gain.set_target(0.5);
  const std::vector<float> source{1.0f, 1.0f, 1.0f};
  std::vector<float> left(3, 0.0f), right(3, 0.0f);
  mix_source_into(false, alignment, gain, source, source, left, right);
  EXPECT_EQ(left, (std::vector<float>{0.5f, 0.5f, 0.5f}));
}

// The settled-gain add against the frame-by-frame loop it replaces, bit for
// bit: buffers apart (the vector path) at every length around the vector
// widths and offset starts, and buffers that overlap (the destination is
// the source, left and right are one buffer, or they are shifted by a frame).
TEST(TrackSource, SettledGainAddMatchesTheFrameByFrameLoopBitForBit) {
  // The order is part of the contract: frame by frame, left before right. When buffers overlap, a
  // value just written can be the next one read, and this loop defines the result.
  auto reference = [](float g, const float* sl, const float* sr, float* dl, float* dr, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      dl[i] += sl[i] * g;
      dr[i] += g * sr[i];
    }
  };
  std::vector<float> pool(4 * 80);
  // Both pools get the same contents before each run, because a run adds to its destination and,
  // with overlap, changes its source.
  auto refill = [&](std::vector<float>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i) * 0.731f) * 1.7f + 1e-38f * i;
  };
  struct Layout {
    std::size_t sl, sr, dl, dr;
  };
  // Offsets into one pool of 320 floats; the furthest access is 247 + 70 = 317. In the layout 0,
  // 80, 1, 81 each sum lands on the next source frame, so reading several frames ahead would give
  // a different result.
  const Layout layouts[] = {
      {0, 80, 160, 240}, {1, 83, 163, 247}, {0, 0, 160, 240},  // apart, shared source
      {0, 80, 0, 80},    {0, 80, 160, 160}, {0, 80, 1, 81},    // overlapping
      {5, 80, 4, 160},
  };
  for (const float g : {0.70710677f, 1.0f, 0.0f, -3.25f, 1e-20f}) {
    for (const Layout& at : layouts) {
      for (std::size_t n = 0; n <= 70; ++n) {
        std::vector<float> want(pool.size()), got(pool.size());
        refill(want);
        refill(got);
        reference(g, want.data() + at.sl, want.data() + at.sr, want.data() + at.dl, want.data() + at.dr, n);
        mix_settled_gain_into(g, got.data() + at.sl, got.data() + at.sr, got.data() + at.dl, got.data() + at.dr, n);
        // The whole pool is compared, so a write outside the destination range would be found too.
        for (std::size_t i = 0; i < pool.size(); ++i) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
              << "g " << g << " n " << n << " layout " << at.sl << "/" << at.dl << " at " << i;
        }
      }
    }
  }
}

TEST(TrackSourceDeathTest, ASourceShorterThanTheBlockEndsTheThread) {
  TrackAlignment alignment = TrackAlignment::make(0.0f, 0.0f);
  fx::OnePoleSmoother gain = fx::OnePoleSmoother::make(1.0, 15.0, 48000.0);
  const std::vector<float> source(3, 1.0f);
  std::vector<float> left(4, 0.0f), right(4, 0.0f);
  // The source has 3 frames and the destination 4. The mixer ends the process when it runs past
  // the source instead of mixing a shorter block, and the death test runs it in a child process.
  EXPECT_DEATH(mix_source_into(false, alignment, gain, source, source, left, right), "index out of bounds");
}

TEST(TrackSource, SilentInstrumentDrainsItsAlignment) {
  LoopInstrument instrument;
  instrument.always_sounding = true;
  instrument.level = 1.0f;
  TrackAlignment alignment = TrackAlignment::make(0.0f, 40.0f);  // a 40-frame line
  fx::OnePoleSmoother gain = fx::OnePoleSmoother::make(1.0, 15.0, 48000.0);
  std::vector<float> work_l(32), work_r(32), out_l(32, 0.0f), out_r(32, 0.0f);
  render_track_source(TrackSource{instrument, alignment, gain}, work_l, work_r, out_l, out_r);
  ASSERT_TRUE(alignment.holds_signal());
  instrument.always_sounding = false;
  std::size_t heard = 0;
  // The 32 frames played first leave the 40-frame line at frames 40 to 71: 24 of them in the first
  // silent block and 8 in the second. The output is cleared each time because rendering adds to
  // it.
  for (int block = 0; block < 3; ++block) {
    std::fill(out_l.begin(), out_l.end(), 0.0f);
    render_track_source(TrackSource{instrument, alignment, gain}, work_l, work_r, out_l, out_r);
    for (const float v : out_l) heard += v != 0.0f;
  }
  EXPECT_EQ(heard, 32u);
  EXPECT_FALSE(alignment.holds_signal());
  // The instrument was rendered just once, while it sounded. Draining the line needs the track's
  // alignment but not the instrument.
  EXPECT_EQ(instrument.renders().size(), 1u);
}

// Two staged tracks around a plain one.
struct StagedRig {
  StagedRig() {
    // The raw pointers are taken before the instruments move into the builder. The engine owns the
    // instruments from then on, so the pointers are valid as long as the rig is. Tracks 0 and 2
    // are staged and track 1 is plain.
    test::PreparedBuilder builder;
    auto a = std::make_unique<StagedInstrument>();
    auto p = std::make_unique<LoopInstrument>();
    auto b = std::make_unique<StagedInstrument>();
    first = a.get();
    plain = p.get();
    second = b.get();
    builder.instruments.push_back(std::move(a));
    builder.instruments.push_back(std::move(p));
    builder.instruments.push_back(std::move(b));
    EngineSettings settings;
    settings.tracks.resize(3);
    engine.emplace(std::move(*SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder)));
    plain->always_sounding = true;
  }
  StagedInstrument* first;
  LoopInstrument* plain;
  StagedInstrument* second;
  std::optional<SynthEngine> engine;
};

TEST(StagedSteps, StopAtAFrameEndsTheBlockThere) {
  StagedRig rig;
  SynthEngine& engine = *rig.engine;
  EXPECT_TRUE(engine.has_staged_renderer());
  // The last track stops at frame 3, so the whole engine ends the block there: the plain track
  // renders 3 frames, and the command at 16 is not reached.
  rig.second->stop_at = 3;
  Buffers out(16);
  StagedBlockRecord staged;
  const std::vector<TimedEngineCommand> commands{note_on_at(0, 1, 60), note_on_at(16, 1, 62)};
  const BlockOutcome outcome = engine.process_block_checked(out.left, out.right, commands, staged);
  EXPECT_EQ(outcome.kind, BlockOutcome::kStagedStop);
  EXPECT_EQ(outcome.completed_frames, 3u);
  EXPECT_EQ(outcome.committed_commands, 1u);
  EXPECT_EQ(outcome.stop.track, 2u);
  EXPECT_EQ(outcome.stop.frame, 3u);
  EXPECT_EQ(outcome.stop.generation, 0u);
  EXPECT_EQ(outcome.fault()->voice, std::optional<std::uint8_t>(2));
  EXPECT_EQ(outcome.fault()->cause.kind.index(), 2u);  // NonfiniteSample
  // Both staged tracks drop what they staged beyond the stop, including the one that had no fault,
  // so the tracks stay at the same frame.
  EXPECT_EQ(rig.first->discards, 1u);
  EXPECT_EQ(rig.second->discards, 1u);
  EXPECT_EQ(outcome.staged.committed, 3u);
  EXPECT_TRUE(outcome.staged.staged);
  EXPECT_EQ(rig.plain->renders(), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(rig.first->transports + rig.second->transports, 0u);
  EXPECT_EQ(rig.plain->transports, 1u);
  EXPECT_EQ(engine.telemetry()->interrupted_blocks.load(), 1u);
  // The staged frames reached the output: 0.001, 0.002 and 0.003 twice,
  // plus the plain track's 0.25.
  EXPECT_FLOAT_EQ(out.left[2], 0.25f + 2.0f * 0.003f);
  // The first frame after the stop still holds the fill value, so the caller must read no further
  // than completed_frames.
  EXPECT_EQ(out.left[3], 9.0f);
}

TEST(StagedSteps, StopAtTheFirstFrameEndsBeforeTheStep) {
  StagedRig rig;
  rig.first->stop_at = 0;
  Buffers out(64);
  StagedBlockRecord staged;
  const std::vector<TimedEngineCommand> commands{note_on_at(0, 1, 60)};
  const BlockOutcome outcome = rig.engine->process_block_checked(out.left, out.right, commands, staged);
  EXPECT_EQ(outcome.kind, BlockOutcome::kStagedStop);
  EXPECT_EQ(outcome.completed_frames, 0u);
  // Commands at offset 0 apply before the staged step is tried, so the note counts as committed
  // although no frame was completed and nothing was rendered or written.
  EXPECT_EQ(outcome.committed_commands, 1u);
  EXPECT_EQ(outcome.stop.track, 0u);
  EXPECT_TRUE(rig.plain->renders().empty());
  EXPECT_EQ(out.left[0], 9.0f);
}

TEST(StagedSteps, CaptureLimitStopsTheBlockItself) {
  StagedRig rig;
  Buffers out(64);
  StagedBlockRecord staged;
  staged.capture_limit = 9;  // two staged tracks: four frames and one attempt
  const BlockOutcome outcome = rig.engine->process_block_checked(out.left, out.right, {}, staged);
  EXPECT_EQ(outcome.completed_frames, 4u);
  // Each frame takes one capture per staged track, so four frames use 8 of the 9. In the fifth
  // frame track 0 takes the last one and track 2 goes without, which makes it the track that is
  // reported.
  EXPECT_EQ(outcome.stop.track, 2u);
  EXPECT_TRUE(std::holds_alternative<InstrumentRenderCause::WorkOverflow>(outcome.fault()->cause.kind));
}

TEST(StagedStepsDeathTest, WrongSliceLengthsEndTheThread) {
  {
    StagedRig rig;
    rig.first->length_error_left = -1;
    Buffers out(8);
    StagedBlockRecord staged;
    // A wrong left length and a wrong right length end with different messages, so each case names
    // the check it expects. Each has its own rig, with the error set on another track.
    EXPECT_DEATH(rig.engine->process_block_checked(out.left, out.right, {}, staged), "staged source prefix length");
  }
  {
    StagedRig rig;
    rig.second->length_error_right = 1;
    Buffers out(8);
    StagedBlockRecord staged;
    EXPECT_DEATH(rig.engine->process_block_checked(out.left, out.right, {}, staged), "staged stereo prefix length");
  }
}

TEST(RenderLoop, TelemetryAndObservationFollowTheBlock) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 1);
  engine.apply_command(ec::transport(TransportUpdate{.position = 2.0, .tempo = 90.0, .running = 1}));
  auto created = EngineObservationRecorder::create(48000, 1000, 64);
  ASSERT_TRUE(created);
  auto& [recorder, shared] = *created;
  Buffers out(480);
  const std::vector<TimedEngineCommand> commands{note_on_at(0, 0, 60), note_on_at(100, 0, 62),
                                                 at(480, ec::track_gain(0, 0.5f))};
  const BlockOutcome outcome =
      render_loop::render_engine_block_observed(engine, out.left, out.right, commands, {recorder, 1000});
  EXPECT_EQ(outcome.kind, BlockOutcome::kCompleted);
  EXPECT_EQ(shared->state.recorded.load(), 3u);
  EXPECT_EQ(shared->state.observed_until.load(), 1480u);
  EXPECT_EQ(shared->state.status.load(), 0u);
  sync_core::SpscRing<pcm::ObservationRecord<EngineCommand>>& ring = shared->ring;
  pcm::ObservationRecord<EngineCommand> records[3];
  ASSERT_EQ(ring.pop_slice(std::span(records)), 3u);
  EXPECT_EQ(records[1].frame, 1100u);
  EXPECT_EQ(records[2].frame, 1480u);
  EXPECT_EQ(records[2].command.kind, ec::kTrackGain);

  const EngineTelemetry& telemetry = *engine.telemetry();
  // At tempo 90 the 480 frames last 480 * 90 / (48000 * 60) = 0.015 beats, which are added to the
  // start at beat 2.
  EXPECT_EQ(telemetry.beat_position.load(), 2.0 + 480.0 * 90.0 / (48000.0 * 60.0));
  EXPECT_EQ(telemetry.tempo.load(), 90.0);
  EXPECT_EQ(telemetry.active_voices.load(), 2u);
  EXPECT_EQ(telemetry.blocks_rendered.load(), 1u);
  EXPECT_EQ(telemetry.interrupted_blocks.load(), 0u);
}

TEST(RenderLoop, CheckedObservedRenderTracesAppliedCommands) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 1);
  AppliedCommandTrace trace;
  Buffers out(256);
  StagedBlockRecord staged;
  const std::vector<TimedEngineCommand> commands{note_on_at(5, 0, 60, 0.5f),
                                                 at(9, ec::track(0, TrackCommand::note_off(60))),
                                                 at(9, ec::master_gain(0.5f))};
  engine.process_block_checked_observed(out.left, out.right, commands, staged, trace, 2048);
  ASSERT_EQ(trace.entries().size(), 3u);
  // The trace adds the block's first frame to the offset, 2048 + 5 = 2053, and keeps the order in
  // which the commands were applied.
  EXPECT_EQ(trace.entries()[0].frame, 2053u);
  EXPECT_EQ(trace.entries()[0].action.kind, AppliedAction::Kind::Attack);
  EXPECT_EQ(trace.entries()[0].action.velocity, 0.5f);
  EXPECT_EQ(trace.entries()[1].action.kind, AppliedAction::Kind::Release);
  // The master gain belongs to no track, so its entry carries the marker for that in place of a
  // track number.
  EXPECT_EQ(trace.entries()[2].string, kNoAppliedTrack);
}

TEST(RenderLoop, LongRunWithCommandsWrapsAndInstallsAllocatesNothing) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = loop_engine(ins, 3,
                                   {notes({{.start = 0, .length = 300, .velocity = 1.0f, .key = 60},
                                           {.start = 500, .length = 300, .velocity = 1.0f, .key = 64}}),
                                    notes({{.start = 200, .length = 2000, .velocity = 0.7f, .key = 67}})});
  std::vector<TrackSequenceEntry> entries(1);
  entries[0] = {2, notes({{.start = 100, .length = 50, .velocity = 1.0f, .key = 72},
                          {.start = 700, .length = 90, .velocity = 1.0f, .key = 74}})};
  Buffers out(256);
  StagedBlockRecord staged;
  std::vector<TimedEngineCommand> commands;
  // At most four commands are added per block, so clearing and refilling the vector stays within
  // this room and does not disturb the count.
  commands.reserve(8);
  // Loop and playback are set up before the counter exists, because the render helper allocates
  // its own buffers.
  render(engine, 16, {at(0, ec::sequencer({SequencerCommand::SetLoop{true, 0, 1500}})),
                      at(0, ec::sequencer({SequencerCommand::Play{}}))});
  test_support::AllocationCounter counter;
  for (int block = 0; block < 10000; ++block) {
    commands.clear();
    commands.push_back(note_on_at(0, 1, static_cast<std::uint8_t>(40 + block % 30)));
    commands.push_back(at(17, ec::track_gain(0, 0.25f * static_cast<float>(block % 5))));
    // The note started at frame 0 of the block is released at frame 100 with the same key, so the
    // notes sent by commands do not pile up while the key runs from 40 to 69.
    commands.push_back(at(100, ec::track(1, TrackCommand::note_off(static_cast<std::uint8_t>(40 + block % 30)))));
    // Every seventh block switches the mute of track 2: multiples of 14 mute it and the others
    // unmute it, so some installs meet a muted track.
    if (block % 7 == 0) commands.push_back(at(200, ec::track_mute(2, block % 14 == 0)));
    engine.process_block_checked(out.left, out.right, commands, staged);
    if (block % 50 == 0) {
      TrackSequenceBlock install{entries, std::nullopt, TrackSequenceBlock::Run::Unchanged};
      // Each install swaps the sequences of the entry and track 2, so the same two go back and
      // forth for all 200 installs and no new storage is needed.
      engine.install_track_sequences(install);
    }
  }
  EXPECT_EQ(counter.count(), 0u);
  // The block that started the playback counts as well.
  EXPECT_EQ(engine.blocks_rendered(), 10001u);
  // The 2560000 frames hold about 1706 loops of 1500 frames, and each loop starts two notes on
  // track 0, about 3400 in all. The commands play notes on track 1, so they do not add to this
  // number.
  EXPECT_GT(ins[0]->note_ons, 3000u);  // the loop of 1500 frames wrapped many times
}

}  // namespace
}  // namespace synth
