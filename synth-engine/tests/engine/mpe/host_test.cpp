/*
 * Installs MPE receivers on an engine and sends packed MIDI messages through them to recording
 * instruments. Installation checks the configuration and reserves storage from the engine's pool,
 * then gives each configured input a receiver and a status slot in the telemetry. Messages then
 * travel from the input's receiver through the engine to the zone's track, and the status is
 * published back. The tests watch both ends: what the instrument received and what the telemetry
 * reports. Installation needs telemetry that nobody else holds yet.
 */
#include "synth/engine/mpe/host.hpp"

#include <gtest/gtest.h>

#include "base/invariant.hpp"
#include "note_instrument.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using test::NoteInstrumentBuilder;
using test::note_engine;

// One receiver costs two allocations, the object and its history of 2048 eight-byte entries, which
// is 16 channels times 128 keys.
constexpr dsp::StorageSize kReceiver{sizeof(MpeReceiver) + 2048 * 8, 2};

// The expected charge: receivers are paid per configured input, but pointer and status slots per
// input number up to the highest one. The two slot arrays add two allocations, or none without
// inputs. For two receivers and four slots that is 2 * 2 + 2 = 6 allocations.
dsp::StorageSize host_storage(std::uint64_t receivers, std::uint64_t inputs) {
  return {kReceiver.bytes * receivers + inputs * (sizeof(std::unique_ptr<MpeReceiver>) + sizeof(PublishedMpeInputStatus)),
          kReceiver.allocations * receivers + (inputs > 0 ? 2 : 0)};
}

// Packs a message from the low byte up: kind 1, channel, key, and a fixed velocity of 100.
constexpr std::uint32_t host_note_on(std::uint8_t ch, std::uint8_t key) {
  return 1u | std::uint32_t{ch} << 8 | std::uint32_t{key} << 16 | 100u << 24;
}

std::string text_of(const std::expected<SynthEngine, MpeInputError>& result) {
  return result ? "installed" : display_text(result.error());
}

TEST(MpeInputStorage, CountsReceiversHistoriesSlotsAndStatus) {
  // Inputs 0 and 3 need four slots, since the slots are indexed by input number and 1 and 2 stay
  // empty.
  const std::vector<MpeInputConfig> two = {{7, 7, 0, 0, 1}, {7, 7, 3, 2, 3}};
  const auto size = mpe_input::storage_size(two);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->allocations, 6u);
  EXPECT_EQ(*size, host_storage(2, 4));
  EXPECT_EQ(mpe_input::storage_size({}), dsp::StorageSize{});
  // Sizing refuses a repeated input by itself, so a caller gets the error before anything is
  // reserved.
  const std::vector<MpeInputConfig> twice = {{7, 7, 3, 0, 1}, {7, 7, 3, 2, 3}};
  EXPECT_EQ(mpe_input::storage_size(twice).error(), MpeInputError(MpeInputError::DuplicateInput{3}));
}

TEST(MidiInputHost, InstallsOneReceiverPerInputWithItsStatus) {
  NoteInstrumentBuilder builder;
  dsp::ResourcePool pool({1 << 20, 100});
  auto installed = MidiInputHost::install(note_engine(builder, 4, pool), {{7, 7, 0, 0, 1}, {5, 0, 3, 2, 3}});
  ASSERT_TRUE(installed) << text_of(installed);
  const SynthEngine& engine = *installed;
  ASSERT_EQ(engine.midi_inputs().size(), 4u);
  EXPECT_TRUE(engine.midi_inputs()[0] && engine.midi_inputs()[3]);
  EXPECT_FALSE(engine.midi_inputs()[1] || engine.midi_inputs()[2]);
  EXPECT_EQ(engine.midi_inputs()[3]->zone_track, (std::array<std::uint8_t, 2>{2, 3}));
  EXPECT_EQ(engine.midi_inputs()[3]->identity_tag, 3);
  // The pool holds exactly the receiver storage, because the test instruments charge nothing to
  // it.
  EXPECT_EQ(pool.retained(), host_storage(2, 4));

  const EngineTelemetry& telemetry = *engine.telemetry();
  ASSERT_EQ(telemetry.midi_input_status.size(), 4u);
  EXPECT_FALSE(telemetry.midi_input_status[1].load());
  const auto status = telemetry.midi_input_status[3].load();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->config, (MpeInputRecord{5, 0, 3, 2, 3}));
  // A fresh receiver reports its configured 5 and 0 members, a bend range of 48 for members and 2
  // for managers in both zones, and no notes.
  EXPECT_EQ(status->receiver, (MpeStatus{0, 0, 5, 0, {48, 48}, {2, 2}, 0, false}));
  ASSERT_TRUE(telemetry.midi_input_reservation);
  // The telemetry carries the reservation for its own status array, one allocation of four
  // entries, apart from the receivers' share.
  EXPECT_EQ(telemetry.midi_input_reservation->size(), (dsp::StorageSize{4 * sizeof(PublishedMpeInputStatus), 1}));
}

TEST(MidiInputHost, EmptyAndSparseConfigurations) {
  NoteInstrumentBuilder builder;
  dsp::ResourcePool pool({1 << 20, 100});
  auto empty = MidiInputHost::install(note_engine(builder, 2, pool), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->midi_inputs().empty());
  EXPECT_TRUE(empty->telemetry()->midi_input_status.empty());
  EXPECT_FALSE(empty->telemetry()->midi_input_reservation);
  // With no inputs there is no reservation at all, not even an empty one on the telemetry.
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});

  // A single input numbered 5 still produces six slots, five of them without a receiver or a
  // status.
  auto sparse = MidiInputHost::install(note_engine(builder, 2), {{15, 0, 5, 0, 1}});
  ASSERT_TRUE(sparse);
  ASSERT_EQ(sparse->midi_inputs().size(), 6u);
  ASSERT_EQ(sparse->telemetry()->midi_input_status.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE(sparse->midi_inputs()[i]);
    EXPECT_FALSE(sparse->telemetry()->midi_input_status[i].load());
  }
  EXPECT_TRUE(sparse->telemetry()->midi_input_status[5].load());
}

TEST(MidiInputHost, RefusalsInstallNothing) {
  NoteInstrumentBuilder builder;
  // Track 2 takes neither MPE nor identified notes; tracks past the end of this list are capable.
  builder.plain = {false, false, true};
  struct Case {
    std::vector<MpeInputConfig> configs;
    std::string text;
  };
  // The first row also names track 4, which a four-track engine lacks, yet the repeated input is
  // what gets reported.
  const Case cases[] = {
      {{{7, 7, 3, 0, 1}, {7, 7, 3, 3, 4}}, "MPE input 3 is configured more than once"},
      {{{7, 7, 1, 0, 2}}, "MPE input 1 track 2 does not support independent notes and global expression"},
      {{{7, 7, 1, 0, 9}}, "MPE input 1 track 9 does not support independent notes and global expression"},
  };
  for (const Case& c : cases) {
    // The builder finds a track's place by how many instruments it has built. Without clearing,
    // the next engine would start at place 4 and track 2 would no longer be plain.
    builder.built.clear();
    dsp::ResourcePool pool({1 << 20, 100});
    EXPECT_EQ(text_of(MidiInputHost::install(note_engine(builder, 4, pool), c.configs)), c.text);
    EXPECT_EQ(pool.retained(), dsp::StorageSize{});
  }
  // One byte short is refused and leaves nothing reserved. The exact budget below, with 2 + 2 = 4
  // allocations, succeeds, so the computed size is neither too high nor too low.
  dsp::ResourcePool small({host_storage(1, 1).bytes - 1, 100});
  const auto refused = MidiInputHost::install(note_engine(builder, 4, small), {{7, 7, 0, 0, 1}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<MpeInputError::Admission>(refused.error().kind));
  EXPECT_EQ(small.retained(), dsp::StorageSize{});
  dsp::ResourcePool exact({host_storage(1, 1).bytes, 4});
  EXPECT_TRUE(MidiInputHost::install(note_engine(builder, 4, exact), {{7, 7, 0, 0, 1}}));
}

TEST(MidiInputHost, SharedTelemetryIsABrokenInvariant) {
  NoteInstrumentBuilder builder;
  SynthEngine engine = note_engine(builder, 2);
  // This second owner has to stay alive through the call, because it is what makes the telemetry
  // count as published. The failure is thrown as an invariant, not returned as an MpeInputError.
  const std::shared_ptr<EngineTelemetry> reader = engine.telemetry();
  try {
    (void)MidiInputHost::install(std::move(engine), {{7, 7, 0, 0, 1}});
    FAIL();
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "constructor telemetry has not been published");
  }
}

TEST(MidiInputHost, MessagesReachTheTrackThroughTheEnginesVoiceLimit) {
  NoteInstrumentBuilder builder;
  auto installed = MidiInputHost::install(note_engine(builder, 2, std::nullopt, 8), {{7, 7, 2, 0, 1}});
  ASSERT_TRUE(installed);
  SynthEngine& engine = *installed;
  // The pointer stays good although the engine has been moved, since the instrument lives on the
  // heap and only its owner moves.
  test::NoteInstrument& lower = *builder.built[0];

  test_support::AllocationCounter counter;
  // Nine keys meet a voice limit of eight. The ninth call still returns true: the result says the
  // input took the message, not that a note started.
  for (std::uint8_t key = 0; key < 9; ++key) EXPECT_TRUE(MidiInputHost::apply_message(engine, 2, host_note_on(1, key)));
  EXPECT_EQ(counter.count(), 0u);
  ASSERT_EQ(lower.notes.size(), 8u);
  const auto& start = std::get<IdentifiedNoteEvent::Start>(lower.events[0].kind);
  // The identity has 0x82 in its top byte for input 2 and the note serial, which starts at 1, in
  // the low bits.
  EXPECT_EQ(start.note_id, (std::uint64_t{0x82} << 56) + 1);
  EXPECT_EQ(start.key, 0);
  EXPECT_EQ(start.velocity, 100.0f / 127.0f);
  EXPECT_EQ(start.expression, (NoteExpression{.timbre = 64.0f / 127.0f})) << "a member channel's timbre rests at 64";
  auto status = engine.telemetry()->midi_input_status[2].load();
  EXPECT_EQ(status->receiver.sounding_notes, 8);
  EXPECT_EQ(status->receiver.refused_notes, 1u) << "the ninth voice was over the engine's limit";

  // The manager's pressure is the zone's global expression, kept by the track.
  EXPECT_TRUE(MidiInputHost::apply_message(engine, 2, 5u | 0u << 8 | 127u << 16));
  ASSERT_TRUE(lower.global);
  EXPECT_EQ(lower.global->pressure, 1.0f);
  EXPECT_EQ(engine.tracks()[0].global_expression_present, 1u);
  EXPECT_EQ(engine.tracks()[0].global_expression, *lower.global);

  // Input 1 has a slot but no receiver, while input 7 lies past the slots; both return false.
  EXPECT_FALSE(MidiInputHost::apply_message(engine, 1, host_note_on(1, 60))) << "no receiver on input 1";
  EXPECT_FALSE(MidiInputHost::apply_message(engine, 7, host_note_on(1, 60)));
  // A reset silences the tracks of both zones, including the upper one that never played, and also
  // clears the refused count.
  EXPECT_TRUE(MidiInputHost::apply_reset(engine, 2));
  EXPECT_TRUE(lower.notes.empty());
  EXPECT_EQ(lower.all_sound_offs, 1);
  EXPECT_EQ(builder.built[1]->all_sound_offs, 1);
  status = engine.telemetry()->midi_input_status[2].load();
  EXPECT_EQ(status->receiver.sounding_notes, 0);
  EXPECT_EQ(status->receiver.refused_notes, 0u);
  EXPECT_FALSE(MidiInputHost::apply_reset(engine, 0));
}

// Each channel message moves exactly its own expression value: pitch bend
// the pitch offset, channel pressure the pressure, controller 74 the timbre
// and controller 1 (a manager's only) the fourth controller.
TEST(MidiInputHost, EachExpressionReachesItsOwnField) {
  NoteInstrumentBuilder builder;
  auto installed = MidiInputHost::install(note_engine(builder, 2), {{7, 7, 0, 0, 1}});
  ASSERT_TRUE(installed);
  SynthEngine& engine = *installed;
  test::NoteInstrument& lower = *builder.built[0];
  // The data takes the upper 16 bits, enough for a 14-bit bend or for a controller number with its
  // value above it.
  const auto channel_message = [](std::uint8_t kind, std::uint8_t ch, std::uint32_t data) {
    return std::uint32_t{kind} | std::uint32_t{ch} << 8 | data << 16;
  };
  const auto control = [&](std::uint8_t ch, std::uint8_t controller, std::uint8_t value) {
    return channel_message(3, ch, std::uint32_t{controller} | std::uint32_t{value} << 8);
  };
  // A note has to be sounding first, because member expression is delivered as updates to notes.
  ASSERT_TRUE(MidiInputHost::apply_message(engine, 0, host_note_on(1, 60)));
  // Gives nothing when the newest event is not an expression update, so a message that sent no
  // update fails the comparison. It needs at least one recorded event, which the note start
  // provides.
  const auto last_update = [&lower]() -> std::optional<NoteExpression> {
    const auto* update = std::get_if<IdentifiedNoteEvent::ExpressionUpdate>(&lower.events.back().kind);
    if (update == nullptr) return std::nullopt;
    return update->expression;
  };

  // The highest bend, 16383, gives the full member range of 48. Each later update repeats the
  // values set before it, so the expected expression grows step by step.
  ASSERT_TRUE(MidiInputHost::apply_message(engine, 0, channel_message(6, 1, 16383)));
  EXPECT_EQ(last_update(), (NoteExpression{.pitch_offset = 48.0f, .timbre = 64.0f / 127.0f}));
  ASSERT_TRUE(MidiInputHost::apply_message(engine, 0, channel_message(5, 1, 127)));
  EXPECT_EQ(last_update(), (NoteExpression{.pitch_offset = 48.0f, .pressure = 1.0f, .timbre = 64.0f / 127.0f}));
  ASSERT_TRUE(MidiInputHost::apply_message(engine, 0, control(1, 74, 127)));
  EXPECT_EQ(last_update(), (NoteExpression{.pitch_offset = 48.0f, .pressure = 1.0f, .timbre = 1.0f}));

  // Channel 0 manages the lower zone, so its controllers change the track's global expression. Its
  // timbre rests at 0, unlike a member's 64.
  ASSERT_TRUE(MidiInputHost::apply_message(engine, 0, control(0, 1, 127)));
  EXPECT_EQ(lower.global, (NoteExpression{.fourth = 1.0f}));
  ASSERT_TRUE(MidiInputHost::apply_message(engine, 0, control(0, 74, 127)));
  EXPECT_EQ(lower.global, (NoteExpression{.timbre = 1.0f, .fourth = 1.0f}));
  EXPECT_EQ(engine.tracks()[0].global_expression, *lower.global);
}

}  // namespace
}  // namespace synth
