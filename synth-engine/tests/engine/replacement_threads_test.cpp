// A control thread prepares and publishes replacement groups while the
// render thread renders with notes sounding; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "loop_fixture.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/engine/replacement/preparation.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// Sounds for a while after each note-on, whatever the releases say, so that
// replaced instruments linger as tails and then fall silent.
struct Decaying final : InstrumentContract {
  // Frames of sound left. Each note-on sets it back to 200, so with 64-frame blocks a note fills
  // three blocks, sounds for 8 frames of the fourth and is then silent.
  std::uint64_t remaining = 0;
  void note_on(std::uint8_t, float, float) noexcept override { remaining = 200; }
  void note_off(std::uint8_t) noexcept override {}
  void all_notes_off() noexcept override {}
  void all_sound_off() noexcept override { remaining = 0; }
  void apply_control(const InstrumentControl&) noexcept override {}
  // Adds to the buffers instead of overwriting them, and stops early once the countdown reaches
  // zero. The loop is bounded by the left length alone, so right must be at least as long.
  void render(std::span<float> left, std::span<float> right) noexcept override {
    for (std::size_t i = 0; i < left.size() && remaining > 0; ++i, --remaining) {
      left[i] += 0.1f;
      right[i] += 0.1f;
    }
  }
  bool is_silent() const noexcept override { return remaining == 0; }
  std::uint64_t active_voice_count() const noexcept override { return remaining > 0 ? 1 : 0; }
  bool is_key_sounding(std::uint8_t) const noexcept override { return remaining > 0; }
  void reset() noexcept override { remaining = 0; }
};

// Ownership of each group goes to the mailbox and must come back exactly once, either from the
// publish call itself or from a later reclaim. The control thread counts the returns per group
// while the render thread compares its allocation count before and after the loop.
TEST(ReplacementThreads, EveryGroupReturnsOnceAndTheRenderThreadAllocatesNothing) {
  constexpr std::size_t kGroups = 10000;
  test::PreparedBuilder builder;
  for (int i = 0; i < 3; ++i) builder.instruments.push_back(std::make_unique<Decaying>());
  EngineSettings settings;
  settings.tracks.resize(3);
  auto built = SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder);
  ASSERT_TRUE(built);
  auto enabled = SynthEngine::enable_track_replacement(std::move(*built), 8, 0.0f);
  ASSERT_TRUE(enabled);
  SynthEngine engine = std::move(*enabled);
  // Fetched before the render thread starts. From then until the join, this thread goes through
  // the publisher and leaves the engine itself alone.
  const ReplacementPublisher publisher = *engine.replacement_publisher();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> render_allocations{0};
  std::thread render([&] {
    std::vector<float> left(64), right(64);
    StagedBlockRecord staged;
    const std::vector<TimedEngineCommand> notes = {test::note_on_at(0, 0, 60), test::note_on_at(0, 1, 62),
                                                   test::note_on_at(0, 2, 64)};
    const std::vector<TimedEngineCommand> none;
    engine.process_block_checked(left, right, notes, staged);
    // The baseline is read after the vectors are built and one block has run, so setup allocations
    // stay out of the difference.
    const std::uint64_t before = test_support::thread_allocation_count();
    std::uint64_t block = 0;
    while (!stop.load(std::memory_order_acquire)) {
      // Notes come in blocks 0, 8, 16 and so on, 512 frames apart. That exceeds the 200 frames a
      // note lasts, so instruments alternate between sounding and silent while replacements
      // arrive.
      engine.process_block_checked(left, right, block++ % 8 == 0 ? notes : none, staged);
    }
    render_allocations.store(test_support::thread_allocation_count() - before);
  });

  std::vector<int> returned(kGroups, 0);
  std::uint64_t committed_members = 0;
  std::uint64_t superseded = 0;
  std::size_t outstanding = 0;
  // Takes the group by value, so the group and whatever its members still hold are destroyed here
  // on the control thread. All members carry the same reference, so reading the first one
  // identifies the group.
  auto take_back = [&](std::unique_ptr<ReplacementGroup> group) {
    ASSERT_FALSE(group->members.empty());
    ++returned[group->members[0].caller_reference];
    for (const ReplacementMember& m : group->members) {
      if (m.status == kReplacementCommitted) ++committed_members;
      if (m.status == 16) ++superseded;
    }
    --outstanding;
  };
  for (std::size_t i = 0; i < kGroups; ++i) {
    auto group = std::make_unique<ReplacementGroup>();
    // Sizes cycle through 1, 2 and 3. With the track formula below, group 1 covers tracks 1 and 2,
    // and group 2 covers 2, 0 and 1, so no group names a track twice.
    const std::size_t count = 1 + i % 3;
    for (std::size_t m = 0; m < count; ++m) {
      ReplacementMember member;
      member.alignment = TrackAlignment::make(0.0f, publisher.settings->latency_ceiling);
      member.instrument = std::make_unique<Decaying>();
      member.stream = publisher.settings;
      member.track = (i + m) % 3;
      member.caller_reference = i;
      group->members.push_back(std::move(member));
    }
    // Counted before publishing because the group may be taken back, and the unsigned count
    // lowered, within this same iteration.
    ++outstanding;
    auto published = replacement::publish_group(*publisher.mailbox, std::move(group));
    ASSERT_TRUE(published);
    if (*published) take_back(std::move(*published));
    while (auto back = publisher.mailbox->reclaim()) take_back(std::move(back->payload));
    if (i % 4 == 0) std::this_thread::yield();
  }
  // The render thread must still be running here, since groups it has yet to deal with come back
  // through the mailbox. Stopping it first could leave this loop waiting forever.
  while (outstanding > 0) {
    if (auto back = publisher.mailbox->reclaim()) {
      take_back(std::move(back->payload));
    } else {
      std::this_thread::yield();
    }
  }
  stop.store(true, std::memory_order_release);
  // The join orders all of the render thread's writes before the reads below, which makes it valid
  // to inspect the engine's tracks from this thread.
  render.join();

  for (std::size_t i = 0; i < kGroups; ++i) ASSERT_EQ(returned[i], 1) << "group " << i;
  // Each committed member must have raised its track's generation by one, so the sum over the
  // tracks equals the number of members that came back as committed.
  std::uint64_t generations = 0;
  for (const EngineTrack& track : engine.tracks()) generations += track.generation;
  EXPECT_EQ(generations, committed_members);
  EXPECT_GT(committed_members, 0u);
  EXPECT_EQ(render_allocations.load(), 0u);
  std::printf("committed members %llu, superseded members %llu\n",
              static_cast<unsigned long long>(committed_members), static_cast<unsigned long long>(superseded));
}

}  // namespace
}  // namespace synth
