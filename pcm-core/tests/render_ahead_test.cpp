/*
 * Tests rendering on a worker thread, whose blocks travel through a ring to a consumer that fills
 * the device's buffers. The consumer tests push frames into the ring by hand, two tests run the
 * worker's loop on the test thread, and others start a worker. A scripted source steers the
 * rendering and reports on it through a state shared with the test. Each record carries its frame
 * number, so the consumer can place it, leave gaps silent and drop what comes too late.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "base/invariant.hpp"
#include "base/thread.hpp"
#include "pcm/render_ahead.hpp"
#include "test_support/alloc_counter.hpp"

namespace pcm {
namespace {

using Kind = RenderAheadError::Kind;

// What a test sees of its source, shared with a worker that may outlive it.
struct Script {
  // While this is false, a render waits inside its block. It is atomic because the test changes it
  // while the worker reads it.
  std::atomic<bool> gate_open{true};
  std::atomic<bool> destroyed{false};
  std::atomic<std::uint64_t> blocks{0};
  // This and the next two settings are plain values, so a test has to set them before it starts
  // the worker.
  std::uint64_t panic_at_block = 0;  // 1-based; 0 never
  std::uint64_t refuse_at_block = 0; // completes one frame less
  bool overreport = false;
  // Written by the rendering thread during its first block and read by the test only after
  // shutdown has returned.
  std::string thread_name;
  std::string os_thread_name;
  std::vector<std::uint64_t> direct_sizes;
  std::optional<FrameClockPublisher> clock;
  // Lives here and not in the source, so the status can still be read after the worker has
  // destroyed the source.
  ObservationState observation;
};

// Renders frame k as (k, -k).
class Source : public LiveSource {
public:
  explicit Source(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~Source() override { script_->destroyed.store(true); }

  BlockRender render_ahead_block(std::span<float> left, std::span<float> right) override {
    // fetch_add returns the old count, so the first block is number 1. The count rises before the
    // gate is checked, so it tells that a block has begun, not that it is finished.
    const std::uint64_t block = script_->blocks.fetch_add(1) + 1;
    if (block == 1) {
      script_->thread_name = base::current_thread_name();
      script_->os_thread_name = base::os_thread_name();
    }
    while (!script_->gate_open.load()) std::this_thread::yield();
    if (block == script_->panic_at_block) base::invariant_failure("test source broke");
    for (std::size_t i = 0; i < left.size(); ++i) {
      // A float holds whole numbers exactly up to 16,777,216, so the million-frame test can
      // compare for equality.
      left[i] = static_cast<float>(frame_ + i);
      right[i] = -left[i];
    }
    // For a request of 4 frames this reports 5 when overreporting and 3 in the refusing block. All
    // samples are written in either case.
    std::uint64_t completed = left.size();
    if (script_->overreport) completed += 1;
    if (block == script_->refuse_at_block) completed -= 1;
    frame_ += left.size();
    return {completed, false};
  }
  void render_direct(std::span<float> left, std::span<float>) override {
    script_->direct_sizes.push_back(left.size());
  }
  // The exchange leaves the script empty. Had the script kept the publisher, the clock would not
  // show as disconnected while a test still holds the script.
  std::optional<FrameClockPublisher> take_frame_clock() override { return std::exchange(script_->clock, std::nullopt); }
  ObservationState* observation() override { return &script_->observation; }

private:
  std::shared_ptr<Script> script_;
  std::uint64_t frame_ = 0;
};

std::unique_ptr<LiveSource> source_for(const std::shared_ptr<Script>& script) {
  return std::make_unique<Source>(script);
}

TEST(RenderAhead, SizesOutsideTheirRangesAreRefused) {
  // Each pair is one step outside a single limit: block 0 and 4097, ahead 1 and 17. The accepted
  // pairs below lie exactly on the limits.
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 4> refused{{{0, 4}, {4097, 4}, {64, 1}, {64, 17}}};
  for (auto [block, ahead] : refused) {
    auto script = std::make_shared<Script>();
    auto started = render_ahead::start(source_for(script), RenderAheadMode::ahead(block, ahead));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "render-ahead requires 1..=4096 block frames and 2..=16 ahead blocks");
    EXPECT_EQ(script->blocks.load(), 0u); // no worker ran
  }
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 2> accepted{{{1, 2}, {4096, 16}}};
  for (auto [block, ahead] : accepted) {
    auto started = render_ahead::start(source_for(std::make_shared<Script>()), RenderAheadMode::ahead(block, ahead));
    ASSERT_TRUE(started) << block;
    EXPECT_TRUE(started->is_render_ahead());
  }
  // The ring holds block times ahead frames, rounded up to a power of two: 3 × 3 = 9 becomes 16,
  // while 4096 × 16 = 65536 is one already.
  EXPECT_EQ(RenderAheadConsumer::create(3, 3).first->ring.capacity(), 16u);
  EXPECT_EQ(RenderAheadConsumer::create(4096, 16).first->ring.capacity(), 65536u);
}

TEST(RenderAhead, DirectModeRendersThroughTheSource) {
  auto script = std::make_shared<Script>();
  auto started = render_ahead::start(source_for(script), RenderAheadMode::direct());
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->is_render_ahead());
  std::array<float, 32> l{}, r{};
  started->render(l, r);
  // The whole request reaches the source as one call of 32 frames, without being cut into blocks.
  EXPECT_EQ(script->direct_sizes, std::vector<std::uint64_t>{32});
}

TEST(RenderAheadConsumer, FillBeforeProductionPlaysSilenceAndCountsIt) {
  auto [shared, consumer] = RenderAheadConsumer::create(64, 4);
  std::array<float, 100> l, r;
  // Start from non-zero samples, so that the zeros found later prove that fill wrote them.
  l.fill(1.0f);
  r.fill(1.0f);
  consumer.fill(l, r, nullptr, std::nullopt);
  for (float s : l) ASSERT_EQ(s, 0.0f);
  // Missing frames are counted one by one, but the call counts as a single underrun. The position
  // moves on even through silence, which keeps later frames at their proper time.
  EXPECT_EQ(shared->missing_frames.load(), 100u);
  EXPECT_EQ(shared->underrun_count.load(), 1u);
  EXPECT_EQ(shared->consumer_position.load(), 100u);
}

TEST(RenderAheadConsumer, StaleRecordsAreDroppedAndGapsStaySilent) {
  auto [shared, consumer] = RenderAheadConsumer::create(8, 2);
  // The added half makes frame 0 differ from silence. The lambda returns nothing, as ASSERT_TRUE
  // needs to be able to leave it.
  auto push = [&](std::initializer_list<std::uint64_t> frames) {
    for (std::uint64_t f : frames)
      ASSERT_TRUE(shared->ring.try_push({f, static_cast<float>(f) + 0.5f, -static_cast<float>(f)}));
  };
  std::array<float, 4> l{}, r{};
  // First chunk: frames 0, 1 and 3 (a gap at 2).
  push({0, 1, 3});
  consumer.fill(l, r, nullptr, std::nullopt);
  // The slot of the absent frame 2 stays zero, and frame 3 keeps its own place instead of moving
  // up.
  EXPECT_EQ(l, (std::array<float, 4>{0.5f, 1.5f, 0.0f, 3.5f}));
  EXPECT_EQ(r[3], -3.0f);
  EXPECT_EQ(shared->missing_frames.load(), 1u);
  // Second chunk starts at 4: frames 2 and 3 arrive too late.
  push({2, 3, 4, 5});
  consumer.fill(l, r, nullptr, std::nullopt);
  // This chunk covers frames 4 to 7. Frames 6 and 7 are absent and add two to the one missing
  // before; the 3.5 left in the last slot by the first call is overwritten with silence.
  EXPECT_EQ(l, (std::array<float, 4>{4.5f, 5.5f, 0.0f, 0.0f}));
  EXPECT_EQ(shared->late_frames.load(), 2u);
  EXPECT_EQ(shared->missing_frames.load(), 3u);
  EXPECT_EQ(shared->underrun_count.load(), 2u);
  EXPECT_EQ(shared->consumer_position.load(), 8u);
}

TEST(RenderAheadConsumer, UnequalAndEmptySlices) {
  auto [shared, consumer] = RenderAheadConsumer::create(8, 2);
  for (std::uint64_t f = 0; f < 4; ++f) ASSERT_TRUE(shared->ring.try_push({f, 1.0f, 2.0f}));
  std::array<float, 3> l;
  std::array<float, 2> r;
  l.fill(9.0f);
  r.fill(9.0f);
  consumer.fill(l, r, nullptr, std::nullopt);
  // Only the length common to both slices, 2, is played. The extra left sample is silenced but
  // does not count as missing.
  EXPECT_EQ(l, (std::array<float, 3>{1.0f, 1.0f, 0.0f}));
  EXPECT_EQ(r, (std::array<float, 2>{2.0f, 2.0f}));
  EXPECT_EQ(shared->consumer_position.load(), 2u);

  l.fill(9.0f);
  // With one side empty the common length is 0: the other side is silenced, and neither the
  // position nor the missing count changes.
  consumer.fill(l, std::span<float>(), nullptr, std::nullopt);
  EXPECT_EQ(l, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(shared->consumer_position.load(), 2u);
  EXPECT_EQ(shared->missing_frames.load(), 0u);
}

TEST(RenderAhead, StopEndsTheWorkerWithStoppedAndStateTwo) {
  auto script = std::make_shared<Script>();
  // start_checked returns the typed error, where start returns its text.
  auto started = render_ahead::start_checked(source_for(script), RenderAheadMode::ahead(64, 2));
  ASSERT_TRUE(started);
  RenderAheadOutput& out = *started->render_ahead();
  EXPECT_EQ(out.shared().current_state(), RenderAheadState::Ready);
  // An empty result means that the worker ended in an orderly way; a failure would be returned
  // here.
  EXPECT_EQ(out.producer().shutdown(), std::nullopt);
  EXPECT_EQ(out.shared().current_state(), RenderAheadState::Stopped);
  EXPECT_EQ(script->thread_name, "audio-render-ahead");
  // Linux keeps at most 15 characters of a thread name, so the system's copy is cut short while
  // the library's own copy is complete.
  EXPECT_EQ(script->os_thread_name, "audio-render-ah");
  EXPECT_TRUE(script->destroyed.load());
  EXPECT_EQ(script->observation.status.load(), 0u);
}

// A source that fails on its first block still gives a started output: the
// failure shows as state 3, the degraded bit and the shutdown result.
TEST(RenderAhead, SourceFailingOnItsFirstBlockStillStarts) {
  struct Case {
    bool overreport;
    std::uint64_t refuse_at;
    const char* text;
  };
  const Case cases[] = {
      {true, 0, "render-ahead source reported 5 completed frames for 4 requested frames"},
      {false, 1, "render-ahead source refused the remaining audio"},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    script->overreport = c.overreport;
    script->refuse_at_block = c.refuse_at;
    auto started = render_ahead::start_checked(source_for(script), RenderAheadMode::ahead(4, 2));
    ASSERT_TRUE(started) << c.text;
    RenderAheadOutput& out = *started->render_ahead();
    EXPECT_EQ(out.shared().current_state(), RenderAheadState::Failed) << "already when start returns";
    auto result = out.producer().shutdown();
    ASSERT_TRUE(result);
    EXPECT_EQ(display_text(*result), c.text);
    // A count above the request makes the whole block unusable, so nothing is pushed. A short
    // count still delivers its 3 completed frames, and they stay in the ring because the test
    // never fills a buffer.
    EXPECT_EQ(out.shared().ring.len(), c.overreport ? 0u : 3u);
    EXPECT_EQ(script->observation.status.load() & kObservationDegraded, kObservationDegraded);
  }
}

TEST(RenderAhead, InvariantFailureInTheSourceIsReportedAsAPanic) {
  auto early = std::make_shared<Script>();
  // A panic in the first block makes start itself fail, unlike the two source errors in the test
  // above, which still yield an output.
  early->panic_at_block = 1;
  auto refused = render_ahead::start(source_for(early), RenderAheadMode::ahead(16, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "render-ahead source panicked");

  auto late = std::make_shared<Script>();
  // The panic comes after start has succeeded, so it has to be reported by shutdown.
  late->panic_at_block = 3;
  late->gate_open.store(true);
  auto started = render_ahead::start_checked(source_for(late), RenderAheadMode::ahead(16, 2));
  ASSERT_TRUE(started);
  RenderAheadOutput& out = *started->render_ahead();
  std::array<float, 16> l{}, r{};
  out.fill(l, r); // makes room for the third block
  while (late->blocks.load() < 3) std::this_thread::yield();
  // The third block has begun by now, so shutdown meets its failure. Without the wait above, the
  // worker could be stopped before it ever reached that block.
  auto result = out.producer().shutdown();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, Kind::SourcePanicked);
  EXPECT_EQ(out.shared().current_state(), RenderAheadState::Failed);
}

TEST(RenderAhead, StartGivesUpWhenTheWorkerIsNotReadyInTime) {
  auto script = std::make_shared<Script>();
  // With the gate closed the worker hangs in its first render and cannot report that it is ready.
  script->gate_open.store(false);
  auto clock = FrameClock::create(48000, {{1, 0}, {1, 0}});
  // Copy the reader first; it watches the shared clock state after the publisher has been handed
  // over.
  FrameClockReader reader = clock->first;
  script->clock.emplace(std::move(clock->second));
  // The short timeout keeps the test fast. The error text is fixed and names five seconds whatever
  // limit was passed.
  auto started = render_ahead::start_checked(source_for(script), RenderAheadMode::ahead(16, 2),
                                             std::chrono::milliseconds(20));
  ASSERT_FALSE(started);
  EXPECT_EQ(display_text(started.error()),
            "render-ahead worker did not prepare its initial audio within five seconds");
  // The clock is released although the worker is still stuck in its render, so a failed start does
  // not leave a reader waiting for a publisher.
  EXPECT_TRUE(reader.shared().publisher_disconnected.load());
  // The worker was left to end on its own once its render returns.
  script->gate_open.store(true);
  while (!script->destroyed.load()) std::this_thread::yield();
}

TEST(RenderAhead, LoopStoppedBeforeReadinessDropsTheSender) {
  auto [shared, consumer] = RenderAheadConsumer::create(8, 2);
  // The stop request is in place before the loop begins, so it returns without ever announcing
  // readiness.
  shared->stop_requested.store(true);
  auto script = std::make_shared<Script>();
  Source source(script);
  ReadinessChannel ready;
  EXPECT_EQ(render_ahead_source_loop(*shared, 8, 2, source, ready), std::nullopt);
  // A wait of zero is enough because the loop has already returned. Dropped tells the waiting side
  // that no answer will come, so it need not sit out its timeout.
  EXPECT_EQ(ready.wait_for(std::chrono::seconds(0)), ReadinessChannel::Outcome::Dropped);
  EXPECT_EQ(display_text(RenderAheadError{Kind::StoppedBeforeReady}),
            "render-ahead worker stopped before preparing its initial audio");
}

// The device already passed frames 0..4 while block one rendered: those are
// counted late and only the rest of the block is pushed.
TEST(RenderAhead, FramesTheDeviceHasPassedAreNotPushed) {
  auto [shared, consumer] = RenderAheadConsumer::create(8, 2);
  // Plays device and controller from inside the render: the first block moves the consumer on to
  // frame 5 and the second one asks for a stop. With everything on one thread the order is exact.
  struct Passing : LiveSource {
    RenderAheadShared* shared;
    int block = 0;
    explicit Passing(RenderAheadShared* s) : shared(s) {}
    BlockRender render_ahead_block(std::span<float> left, std::span<float>) override {
      if (++block == 1) shared->consumer_position.store(5);
      else shared->stop_requested.store(true);
      return {left.size(), false};
    }
    void render_direct(std::span<float>, std::span<float>) override {}
  } source(shared.get());
  ReadinessChannel ready;
  EXPECT_EQ(render_ahead_source_loop(*shared, 8, 2, source, ready), std::nullopt);
  EXPECT_EQ(shared->late_frames.load(), 5u);
  std::array<RenderAheadFrame, 16> out{};
  // Only frames 5, 6 and 7 of the first block are in the ring. The second block was rendered while
  // the stop was requested, and none of it was pushed.
  ASSERT_EQ(shared->ring.pop_slice(out), 3u);
  EXPECT_EQ(out[0].frame, 5u);
  EXPECT_EQ(out[2].frame, 7u);
  // Both blocks of 8 count as produced, including the late frames and those never pushed.
  EXPECT_EQ(shared->produced_frames.load(), 16u);
}

TEST(RenderAhead, FillAnchorsTheFrameClockWithThePendingPlayback) {
  auto script = std::make_shared<Script>();
  auto clock = FrameClock::create(48000, {{1, 0}, {1, 0}});
  FrameClockReader reader = clock->first;
  script->clock.emplace(std::move(clock->second));
  auto started = render_ahead::start_checked(source_for(script), RenderAheadMode::ahead(32, 2));
  ASSERT_TRUE(started);
  std::array<float, 32> l{}, r{};
  started->render(l, r);
  // Must come before the render it describes: the estimate is attached to the anchor that the next
  // fill publishes.
  started->set_pending_playback(HostInstant::now());
  started->render(l, r);
  auto snap = reader.snapshot();
  ASSERT_TRUE(snap);
  // The snapshot shows the latest anchor. The first render took frames 0 to 31, so the second one
  // starts at 32, as the first sample also confirms.
  EXPECT_EQ(snap->anchor_frame, 32u);
  EXPECT_EQ(snap->anchor_frames, 32u);
  EXPECT_TRUE(snap->has_playback_estimate);
  EXPECT_EQ(l[0], 32.0f);
  // Assigning an empty source destroys the old output and with it the publisher; the reader stays
  // usable and sees the disconnection.
  started.value() = RenderSource(std::unique_ptr<LiveSource>());
  EXPECT_TRUE(reader.shared().publisher_disconnected.load());
}

// A million frames through the worker and the device side arrive in order and
// complete; the device side allocates nothing.
TEST(RenderAhead, AMillionFramesArriveInOrder) {
  constexpr std::uint64_t kTotal = 1'000'000;
  constexpr std::size_t kChunk = 256;
  auto script = std::make_shared<Script>();
  auto started = render_ahead::start_checked(source_for(script), RenderAheadMode::ahead(4096, 16));
  ASSERT_TRUE(started);
  RenderSource& source = *started;
  RenderAheadShared& shared = source.render_ahead()->shared();
  std::array<float, kChunk> l{}, r{};
  std::uint64_t expected = 0;
  bool ordered = true;
  // Only this thread's allocations are counted, which stands for the device side; the worker's are
  // not included.
  const std::uint64_t before = test_support::thread_allocation_count();
  while (expected < kTotal) {
    while (shared.ring.len() < kChunk) std::this_thread::yield();
    // A full chunk is waiting at this point. Without the wait above, a slow worker would cause
    // underruns that say nothing about the order of the frames.
    source.render(l, r);
    // One million is not a multiple of 256: after 3906 full chunks 64 frames are left, so the
    // second condition ends the check within the last chunk.
    for (std::size_t i = 0; i < kChunk && expected < kTotal; ++i, ++expected)
      ordered = ordered && l[i] == static_cast<float>(expected) && r[i] == -static_cast<float>(expected);
  }
  const std::uint64_t made = test_support::thread_allocation_count() - before;
  EXPECT_TRUE(ordered);
  EXPECT_EQ(shared.missing_frames.load(), 0u);
  EXPECT_EQ(shared.underrun_count.load(), 0u);
  EXPECT_EQ(shared.late_frames.load(), 0u);
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(source.render_ahead()->producer().shutdown(), std::nullopt);
}

TEST(RenderAheadError, EveryCaseHasItsText) {
  EXPECT_EQ(display_text(RenderAheadError{Kind::ClockExhausted}), "render-ahead absolute frame clock is exhausted");
  EXPECT_EQ(display_text(RenderAheadError{Kind::VoiceWorkersRequireOfflineParallel}),
            "render-ahead voice workers require offline-parallel");
  // The wording of a system error depends on the platform, so the expected text takes it from the
  // same error code instead of spelling it out.
  const RenderAheadError spawn{Kind::SpawnFailed, 0, 0, std::make_error_code(std::errc::resource_unavailable_try_again)};
  EXPECT_EQ(display_text(spawn), "could not create render-ahead worker: " + spawn.os_error.message());
}

} // namespace
} // namespace pcm
