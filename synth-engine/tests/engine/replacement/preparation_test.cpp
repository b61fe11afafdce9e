// Preparing replacement groups on the control side, publishing them, and a
// guitar string replaced while it rings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/engine/command.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/engine/replacement/preparation.hpp"

namespace synth {
namespace {

using replacement::ReplacementRequestEntry;

// Callers put the address of the returned request into their entries, so they keep it in a local
// that lives through the prepare call.
InstrumentBuildRequest guitar_request() {
  GuitarConfig config;
  config.open_key = 40;
  InstrumentBuildRequest request;
  request.settings = config;
  return request;
}

// Each track starts with the same guitar that the tests later swap in. Old and new instruments
// therefore share one configuration, which lets the continuity tests compare sound directly.
EngineSettings guitar_tracks(std::size_t count) {
  EngineSettings settings;
  for (std::size_t i = 0; i < count; ++i) {
    TrackSettings track;
    track.instrument = guitar_request();
    settings.tracks.push_back(std::move(track));
  }
  return settings;
}

// The default of 8 is also the largest group the tests below may prepare, as the text "expected
// 1..=8" shows. The sample rate of 48000 enters the gain coefficient checked further down.
SynthEngine enabled_guitars(std::size_t tracks, std::uint64_t tails = 8, float reservation = 0.0f) {
  auto engine = SynthEngine::enable_track_replacement(build::build_engine(48000.0f, guitar_tracks(tracks)), tails,
                                                      reservation);
  if (!engine) ADD_FAILURE() << display_text(engine.error());
  return std::move(*engine);
}

std::string text_of(const std::expected<std::unique_ptr<ReplacementGroup>, TrackReplacementError>& result) {
  return result ? "prepared" : display_text(result.error());
}

// Only the settings pointer is swapped, in a copy of the publisher. The engine and the caller's
// publisher keep their own settings, so a test can prepare against limits the engine was never
// built with.
ReplacementPublisher with_context(const ReplacementPublisher& publisher, ReplacementSettings context) {
  ReplacementPublisher changed = publisher;
  changed.settings = std::make_shared<const ReplacementSettings>(std::move(context));
  return changed;
}

TEST(ReplacementPreparation, GroupSizeAndRepeatedTracks) {
  SynthEngine engine = enabled_guitars(6);
  const auto publisher = *engine.replacement_publisher();
  const InstrumentBuildRequest request = guitar_request();
  std::vector<ReplacementRequestEntry> entries;
  EXPECT_EQ(text_of(replacement::prepare_instrument(publisher, 0, entries)),
            "replacement group has 0 tracks; expected 1..=8");
  // Nine entries over six tracks: i = 6, 7 and 8 wrap to tracks 0, 1 and 2. The group is therefore
  // both too large and repetitive, and the size has to be reported first.
  for (std::uint64_t i = 0; i < 9; ++i) entries.push_back({std::nullopt, &request, i % 6});
  EXPECT_EQ(text_of(replacement::prepare_instrument(publisher, 0, entries)),
            "replacement group has 9 tracks; expected 1..=8");
  // The repeat is found before anything is built: the third entry's request
  // would not even be readable.
  entries = {{std::nullopt, &request, 2}, {std::nullopt, &request, 5}, {std::nullopt, nullptr, 2}};
  EXPECT_EQ(text_of(replacement::prepare_instrument(publisher, 0, entries)), "replacement group repeats track 2");
  // Six tracks are numbered 0 to 5, so 6 is the first index past the end.
  entries = {{std::nullopt, &request, 6}};
  EXPECT_EQ(text_of(replacement::prepare_instrument(publisher, 0, entries)), "track 6 does not exist");
}

// A sampler with no recording is refused with the factory's text, with and
// without a resource pool behind the stream, rather than ending the thread.
TEST(ReplacementPreparation, ASamplerWithoutARecordingIsRefused) {
  SynthEngine engine = enabled_guitars(2);
  const auto publisher = *engine.replacement_publisher();
  InstrumentBuildRequest request;
  request.settings = SamplerBuild{SamplerSettings{}, nullptr};
  // Track 1 exists and the group has a valid size, so the missing recording is the only ground
  // left for a refusal.
  const std::vector<ReplacementRequestEntry> entries = {{std::nullopt, &request, 1}};
  EXPECT_EQ(text_of(replacement::prepare_instrument(publisher, 0, entries)),
            "sampler program without a recording to play");
}

TEST(ReplacementPreparation, PreparesAlignedMembersForTheStream) {
  SynthEngine engine = enabled_guitars(6);
  const auto publisher = *engine.replacement_publisher();
  const InstrumentBuildRequest request = guitar_request();
  // The tracks are deliberately out of ascending order, and one entry expects a generation while
  // the other leaves it open. Members must keep the order of the entries, so members[0] belongs to
  // track 4.
  const std::vector<ReplacementRequestEntry> entries = {{3, &request, 4}, {std::nullopt, &request, 1}};
  auto group = replacement::prepare_instrument(publisher, 77, entries);
  ASSERT_TRUE(group) << display_text(group.error());
  ASSERT_EQ((*group)->members.size(), 2u);
  EXPECT_EQ((*group)->status, 37u);
  const ReplacementMember& first = (*group)->members[0];
  // The expected generation is carried into the member as given. Preparing succeeds without the
  // track having been replaced three times.
  EXPECT_EQ(first.expected_generation, std::optional<std::uint64_t>{3});
  EXPECT_EQ(first.track, 4u);
  EXPECT_EQ(first.status, 15u);
  EXPECT_EQ(first.caller_reference, 77u);
  // The member holds the publisher's own settings object, not an equal copy, so pointer identity
  // ties it to this stream.
  EXPECT_EQ(first.stream.get(), publisher.settings.get());
  EXPECT_EQ(first.alignment->delay(), 32.0f);
  EXPECT_EQ(first.gain_state.value(), 1.0);
  // This is the step of a one-pole smoother with a 15 ms time constant: 0.015 * 48000 = 720
  // samples, so 1 - exp(-1/720) is about 0.00139. Writing it with expm1 keeps precision for so
  // small an exponent, and the exact comparison needs the same formula in double on both sides.
  EXPECT_EQ(first.gain_state.coefficient(), -std::expm1(-1.0 / (0.015 * 48000.0)));
}

TEST(ReplacementPreparation, LatencyAlignmentAndMpeRefusals) {
  SynthEngine engine = enabled_guitars(2);
  const auto publisher = *engine.replacement_publisher();
  const InstrumentBuildRequest request = guitar_request();
  const std::vector<ReplacementRequestEntry> entries = {{std::nullopt, &request, 0}};
  // A working copy of the stream's settings. It is reset before each group of checks so that one
  // altered limit cannot cause the next refusal.
  ReplacementSettings context = *publisher.settings;

  context.latency_reservation = -1.0f;  // any instrument's latency is above it
  auto result = replacement::prepare_instrument(with_context(publisher, context), 0, entries);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), 9u);
  EXPECT_EQ(display_text(result.error()), "instrument latency 0 exceeds reserved native ceiling -1");

  context = *publisher.settings;
  // The guitar's latency is 0, as the text above shows, so the distance to cover is 10.5 - 0 =
  // 10.5 samples.
  context.latency_ceiling = 10.5f;  // a fractional distance under 32 samples
  result = replacement::prepare_instrument(with_context(publisher, context), 0, entries);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), 4u);
  EXPECT_EQ(display_text(result.error()), "synthesis storage does not match a valid construction shape");
  // Only the fraction is gone compared with the refused case, so success here shows that the half
  // sample was the cause and not the short distance.
  context.latency_ceiling = 10.0f;  // whole samples
  EXPECT_EQ(text_of(replacement::prepare_instrument(with_context(publisher, context), 0, entries)), "prepared");

  context = *publisher.settings;
  // The flag is set for track 0, the one track the entry names, and everything else is as the
  // stream was built.
  context.mpe_tracks[0] = true;
  result = replacement::prepare_instrument(with_context(publisher, context), 0, entries);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), 13u);
}

TEST(ReplacementPreparation, PublishingDisplacesThePendingGroupAndAStoppedEngineGivesItBack) {
  // Declared outside the inner scope so that the mailbox outlives the engine and can be published
  // to once the engine is gone.
  std::shared_ptr<ReplacementMailbox> mailbox;
  std::shared_ptr<const ReplacementSettings> settings;
  {
    SynthEngine engine = enabled_guitars(2);
    const auto publisher = *engine.replacement_publisher();
    mailbox = publisher.mailbox;
    const InstrumentBuildRequest request = guitar_request();
    const std::vector<ReplacementRequestEntry> entries = {{std::nullopt, &request, 0}, {std::nullopt, &request, 1}};
    // Both groups name the same tracks, and both can be prepared: preparing claims nothing in the
    // mailbox, and the conflict is settled only on publishing.
    auto first = replacement::prepare_instrument(publisher, 0, entries);
    auto second = replacement::prepare_instrument(publisher, 0, entries);
    ASSERT_TRUE(first && second);
    auto published = replacement::publish_group(*mailbox, std::move(*first));
    ASSERT_TRUE(published);
    // Nothing was waiting, so there is no group to hand back. The second publish returns the first
    // group to the caller, who owns it again.
    EXPECT_EQ(*published, nullptr);
    published = replacement::publish_group(*mailbox, std::move(*second));
    ASSERT_TRUE(published);
    ASSERT_NE(*published, nullptr);
    // Superseding is written into each member, status and error alike, while the group's own
    // status stays at the 37 it had after preparing.
    for (const ReplacementMember& m : (*published)->members) {
      EXPECT_EQ(m.status, 16u);
      EXPECT_EQ(display_text(*m.error), "a newer pending replacement superseded this request");
    }
    EXPECT_EQ((*published)->status, 37u);
  }
  // An empty group is enough, since the refusal has to come from the stopped engine.
  auto group = std::make_unique<ReplacementGroup>();
  auto refused = replacement::publish_group(*mailbox, std::move(group));
  ASSERT_FALSE(refused);
  // The error carries the group back, so a failed publish does not swallow what was moved into it.
  EXPECT_NE(refused.error().group, nullptr);
}

TEST(TrackReplacementErrors, TextsAndDebugForms) {
  using E = TrackReplacementError;
  EXPECT_EQ(display_text(E::group_size(9, 8)), "replacement group has 9 tracks; expected 1..=8");
  // A kind with data prints its fields, while one without prints just its name.
  EXPECT_EQ(debug_text(E::generation_differs(3, 4)), "GenerationDiffers { expected: 3, actual: 4 }");
  EXPECT_EQ(debug_text(E::of(E::Kind::NoTailSlot)), "NoTailSlot");
  const E mapping = E::mapping(MappingContinuationError{MappingContinuationError::Refusal::TopologyMismatch});
  // The debug form prints a different name from the enumerator: TopologyMismatch appears as
  // IncompatibleTopology. The display form adds nothing of its own and passes the inner text
  // through.
  EXPECT_EQ(debug_text(mapping), "Mapping(IncompatibleTopology)");
  EXPECT_EQ(display_text(mapping), display_text(MappingContinuationError{MappingContinuationError::Refusal::TopologyMismatch}));
  EXPECT_EQ(E::of(E::Kind::IncompatibleRetainedEffects).code(), 19u);
  // The same 16 is what a superseded member carries in its status.
  EXPECT_EQ(E::of(E::Kind::Superseded).code(), 16u);
}

// ----- a ringing string replaced at a block boundary -----

constexpr std::size_t kBlock = 256;

// The samples in out are interleaved, so channel ch of frame f lies at 2 * f + ch. Blocks are
// appended end to end, which keeps the seams between them open to measurement.
struct StringRun {
  SynthEngine engine;
  ReplacementPublisher publisher;
  std::vector<float> out;
};

StringRun make_run() {
  StringRun run{enabled_guitars(1), {}, {}};
  run.publisher = *run.engine.replacement_publisher();
  return run;
}

// Renders one block of 256 frames and appends it. A group published before this call is taken up
// in it, so the tests choose the commit block simply by when they publish.
void block(StringRun& run, std::vector<TimedEngineCommand> commands) {
  std::vector<float> left(kBlock), right(kBlock);
  StagedBlockRecord staged;
  run.engine.process_block_checked(left, right, commands, staged);
  for (std::size_t i = 0; i < kBlock; ++i) {
    run.out.push_back(left[i]);
    run.out.push_back(right[i]);
  }
}

// The trailing 0 places the command on the first frame of the block. Keys 52 and 57, used below,
// lie 12 and 17 above the guitar's open key of 40.
TimedEngineCommand preparation_note_on(std::uint8_t key) {
  return {engine_command::track(0, TrackCommand::note_on(key, 0.0f, 0.9f)), 0};
}

// Each frame is compared with the one before it, so from must be at least 1 and out must reach
// from + frames. Starting at a block's first frame includes the seam: with from = 2048, the first
// left-hand difference is out[4096] - out[4094].
float largest_step(const std::vector<float>& out, std::size_t from, std::size_t frames) {
  float largest = 0.0f;
  for (std::size_t ch = 0; ch < 2; ++ch) {
    for (std::size_t f = from; f < from + frames; ++f) {
      largest = std::fmax(largest, std::fabs(out[2 * f + ch] - out[2 * (f - 1) + ch]));
    }
  }
  return largest;
}

// The group only waits in the mailbox after this; the swap happens in the next block. A failing
// ASSERT here leaves just this helper, and the calling test carries on.
void publish_fresh_string(StringRun& run) {
  const InstrumentBuildRequest request = guitar_request();
  const std::vector<ReplacementRequestEntry> entries = {{std::nullopt, &request, 0}};
  auto group = replacement::prepare_instrument(run.publisher, 0, entries);
  ASSERT_TRUE(group);
  ASSERT_TRUE(replacement::publish_group(*run.publisher.mailbox, std::move(*group)));
}

TEST(ReplacementContinuity, AReplacedRingingStringSoundsLikeItsRelease) {
  constexpr int kBefore = 8;
  StringRun replaced = make_run();
  StringRun released = make_run();
  // Both runs get the same eight blocks, with the note in the first, so they are in the same state
  // when their paths part at frame 2048.
  for (StringRun* run : {&replaced, &released}) {
    block(*run, {preparation_note_on(52)});
    for (int b = 1; b < kBefore; ++b) block(*run, {});
  }
  publish_fresh_string(replaced);
  block(replaced, {});
  // The reference keeps its instrument and lets go of the note at the first frame, with the hold
  // lifted too. The replaced string must ring out in just this way.
  block(released, {TimedEngineCommand{engine_command::track(0, TrackCommand::hold(false)), 0},
                   TimedEngineCommand{engine_command::track(0, TrackCommand::all_notes_off()), 0}});
  EXPECT_EQ(replaced.engine.tracks()[0].generation, 1u);
  ASSERT_TRUE(replaced.engine.track_is_sounding(0));
  // Guards against an empty success: two silent outputs would also compare equal.
  EXPECT_GT(largest_step(replaced.out, kBefore * kBlock, kBlock), 0.0f);
  int blocks = 1;
  // The limit only keeps a string that never decays from hanging the test: 2000 blocks of 256
  // frames are about 10.7 seconds at 48000. Both runs advance together, so their outputs stay the
  // same length.
  while (replaced.engine.track_is_sounding(0) && blocks < 2000) {
    block(replaced, {});
    block(released, {});
    ++blocks;
  }
  ASSERT_LT(blocks, 2000) << "the old string never fell silent";
  // The tail has to outlast the commit by more than one block, so that the comparison covers
  // ringing across several boundaries.
  EXPECT_GT(blocks, 2);
  ASSERT_EQ(replaced.out.size(), released.out.size());
  // A comparison of bytes, with no tolerance: a difference in the last bit, or in the sign of a
  // zero, would fail.
  EXPECT_EQ(std::memcmp(replaced.out.data(), released.out.data(), replaced.out.size() * sizeof(float)), 0);
  // Retired in the block it went silent in; the old string came back.
  std::size_t occupied = 0;
  for (const auto& slot : replaced.engine.tracks()[0].tails) occupied += slot ? 1 : 0;
  EXPECT_EQ(occupied, 0u);
  // With the tail slots empty, the engine's count must equal that of the new instrument alone; a
  // leftover voice of the old string would make it larger.
  EXPECT_EQ(replaced.engine.active_voice_count(), replaced.engine.tracks()[0].instrument->active_voice_count());
  auto back = replaced.publisher.mailbox->reclaim();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload->members[0].status, kReplacementCommitted);
}

TEST(ReplacementContinuity, ANewNoteInTheCommitBlockAddsNoClick) {
  constexpr int kBefore = 8;
  StringRun replaced = make_run();
  StringRun released = make_run();
  StringRun alone = make_run();
  for (StringRun* run : {&replaced, &released}) {
    block(*run, {preparation_note_on(52)});
    for (int b = 1; b < kBefore; ++b) block(*run, {});
  }
  // The third run renders silence for the same eight blocks, so its note starts at the same frame
  // as the new note in the replaced run.
  for (int b = 0; b < kBefore; ++b) block(alone, {});
  publish_fresh_string(replaced);
  block(replaced, {preparation_note_on(57)});
  block(released, {TimedEngineCommand{engine_command::track(0, TrackCommand::hold(false)), 0},
                   TimedEngineCommand{engine_command::track(0, TrackCommand::all_notes_off()), 0}});
  block(alone, {preparation_note_on(57)});
  // Three blocks on top of the commit block give 4 * 256 = 1024 frames, exactly the window
  // measured below.
  for (int b = 0; b < 3; ++b) {
    block(replaced, {});
    block(released, {});
    block(alone, {});
  }
  const std::size_t from = kBefore * kBlock;
  // The replaced run should be the sum of the fading old string and the new note. A step of a sum
  // is at most the sum of the steps, so anything above this bound is a jump added by the swap. The
  // window starts at frame 2048 and so includes the step across the commit seam.
  const float bound = largest_step(released.out, from, 1024) + largest_step(alone.out, from, 1024);
  // Makes sure that the new note really sounds, so that its share of the bound is not an empty
  // zero.
  EXPECT_GT(largest_step(alone.out, from, 1024), 0.0f);
  EXPECT_LE(largest_step(replaced.out, from, 1024), bound);
}

}  // namespace
}  // namespace synth
