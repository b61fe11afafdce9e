/*
 * Drives the frame clock from both ends: a publisher stores anchors that tie a stream frame to a
 * host time, and a reader turns them into snapshots or maps between frames and instants. The tests
 * create the two ends as a pair, publish through the static anchor_callback and check what the
 * reader reports. The shared sequence rises by two for an accepted anchor and also for a rejected
 * one, so its expected values follow from counting calls. Host times are nanosecond offsets from
 * the reader's origin, which keeps the numbers independent of when a test runs.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "pcm/frame_clock.hpp"
#include "test_support/alloc_counter.hpp"

namespace pcm {
namespace {

// Each pair is whole seconds and nanoseconds. The two bounds differ, so a refusal in the mapping
// test shows which of them was applied.
const FrameClockBounds kBounds{{1, 0}, {2, 0}};

TEST(FrameClock, BoundsMustBePositiveAndAtMostSixtySeconds) {
  struct Case {
    ClockDuration first, second;
    bool ok;
  };
  // Sixty seconds exactly passes and one nanosecond more fails, while a single nanosecond is
  // already enough to be positive. The last case amounts to one second but is refused, because the
  // nanosecond part must stay below a full second.
  const Case cases[] = {
      {{60, 0}, {60, 0}, true},  {{0, 1}, {59, 999'999'999}, true}, {{60, 1}, {1, 0}, false},
      {{0, 0}, {1, 0}, false},   {{1, 0}, {61, 0}, false},          {{1, 0}, {0, 1'000'000'000}, false},
  };
  for (const Case& c : cases) {
    auto made = FrameClock::create(48000, {c.first, c.second});
    EXPECT_EQ(made.has_value(), c.ok) << c.first.seconds << "." << c.first.nanos;
    if (!c.ok) {
      EXPECT_EQ(display_text(made.error()), "frame clock bounds must be positive and at most 60 seconds");
    }
  }
  EXPECT_EQ(FrameClock::create(0, kBounds).error(), FrameClockError::ZeroSampleRate);
  EXPECT_EQ(display_text(FrameClock::create(0, kBounds).error()), "frame clock requires a positive sample rate");
  // Both arguments are bad here. The bounds are checked before the rate, so InvalidBounds wins
  // over ZeroSampleRate.
  EXPECT_EQ(FrameClock::create(0, {{0, 0}, {1, 0}}).error(), FrameClockError::InvalidBounds);
}

TEST(FrameClock, AnchorsPublishAConsistentSnapshot) {
  auto [reader, publisher] = *FrameClock::create(48000, kBounds);
  EXPECT_EQ(reader.snapshot().error(), FrameClockError::NoAnchor);
  const HostInstant o = reader.origin();
  ASSERT_TRUE(FrameClock::anchor_callback(publisher, 0, 256, instant_after(o, 1000), instant_after(o, 5000)));
  auto snap = reader.snapshot();
  ASSERT_TRUE(snap);
  // The first accepted anchor takes the sequence from 0 to 2, the second one to 4.
  EXPECT_EQ(snap->sequence, 2u);
  EXPECT_EQ(snap->anchor_frames, 256u);
  EXPECT_EQ(snap->anchor_host_nanos, 1000u);
  EXPECT_EQ(snap->playback_host_nanos, 5000u);
  EXPECT_TRUE(snap->has_playback_estimate);

  // An anchor without a playback instant clears the earlier estimate instead of keeping 5000. The
  // time then reads 0, so callers have to look at has_playback_estimate to tell a missing value
  // from a real one.
  ASSERT_TRUE(FrameClock::anchor_callback(publisher, 256, 256, instant_after(o, 2000), std::nullopt));
  snap = reader.snapshot();
  EXPECT_EQ(snap->sequence, 4u);
  EXPECT_EQ(snap->playback_host_nanos, 0u);
  EXPECT_FALSE(snap->has_playback_estimate);
}

TEST(FrameClock, RejectedAnchorsAdvanceBySequenceTwoAndMarkTheSnapshotInvalid) {
  auto [reader, publisher] = *FrameClock::create(48000, kBounds);
  const HostInstant o = reader.origin();
  // This anchor covers frames 512 up to 768 and is the one that the rejections below must leave in
  // place.
  ASSERT_TRUE(FrameClock::anchor_callback(publisher, 512, 256, instant_after(o, 1000), std::nullopt));
  // A regressed frame keeps the old anchor.
  EXPECT_EQ(FrameClock::anchor_callback(publisher, 100, 64, instant_after(o, 2000), std::nullopt).error(),
            FrameClockError::InvalidAnchor);
  // After a rejection snapshot() gives only an error, so the kept anchor has to be read from the
  // shared atomics.
  const FrameClockShared& s = reader.shared();
  EXPECT_EQ(s.sequence.load(), 4u);
  EXPECT_FALSE(s.anchor_valid.load());
  EXPECT_EQ(s.anchor_frame.load(), 512u);
  EXPECT_EQ(s.anchor_frames.load(), 256u);
  EXPECT_EQ(reader.snapshot().error(), FrameClockError::InvalidAnchor);
  // A host time before the origin, then one before the previous anchor.
  EXPECT_FALSE(FrameClock::anchor_callback(publisher, 1024, 1, HostInstant{0, 0}, std::nullopt));
  // 500 ns lies after the origin but before the anchor at 1000 ns. In the next call the callback
  // time is good and only the playback instant precedes the origin, which is enough for a refusal.
  EXPECT_FALSE(FrameClock::anchor_callback(publisher, 1024, 1, instant_after(o, 500), std::nullopt));
  EXPECT_FALSE(FrameClock::anchor_callback(publisher, 1024, 1, instant_after(o, 3000), HostInstant{0, 0}));
  // Three more rejections at two steps each take the sequence from 4 to 10.
  EXPECT_EQ(s.sequence.load(), 10u);
  // The previous anchor still governs: frame 768 at a later time is fine.
  EXPECT_TRUE(FrameClock::anchor_callback(publisher, 768, 1, instant_after(o, 3000), std::nullopt));
  // The accepted anchor brought the sequence to 12, and invalidating counts as one more
  // publication, which makes 14.
  FrameClock::invalidate(publisher);
  EXPECT_EQ(s.sequence.load(), 14u);
  EXPECT_FALSE(s.anchor_valid.load());
}

TEST(FrameClock, ExhaustedCounterAndDroppedPublisherAreReported) {
  auto made = FrameClock::create(48000, kBounds);
  FrameClockReader reader = made->first;
  {
    FrameClockPublisher publisher = std::move(made->second);
    // Starting at the maximum minus 3 leaves room for one step of two. The first anchor reaches
    // the maximum minus 1; the second would overflow, so it is refused and the stored frame stays
    // 0.
    publisher.set_sequence_for_testing(std::numeric_limits<std::uint64_t>::max() - 3);
    EXPECT_TRUE(FrameClock::anchor_callback(publisher, 0, 1, instant_after(reader.origin(), 1), std::nullopt));
    EXPECT_EQ(FrameClock::anchor_callback(publisher, 1, 1, instant_after(reader.origin(), 2), std::nullopt).error(),
              FrameClockError::CounterExhausted);
    EXPECT_TRUE(reader.shared().counter_exhausted.load());
    EXPECT_EQ(reader.shared().anchor_frame.load(), 0u);
  }
  EXPECT_TRUE(reader.shared().publisher_disconnected.load());
  // The publisher is both exhausted and gone at this point, and the snapshot reports the
  // exhaustion.
  EXPECT_EQ(display_text(reader.snapshot().error()), "frame clock publication counter is exhausted");
}

TEST(FrameClock, ReaderNeverSeesATornAnchorAndAnchoringAllocatesNothing) {
  auto [reader, publisher] = *FrameClock::create(48000, kBounds);
  const HostInstant o = reader.origin();
  constexpr std::uint64_t kAnchors = 20000;
  // Starts at 1 so that the final check for zero can pass only if the thread has stored its own
  // count.
  std::uint64_t allocations = 1;
  // The publisher is a structured binding, which a plain by-reference default does not portably
  // capture, hence the named reference.
  std::thread device([&, &publisher = publisher] {
    // The count is per thread, so both readings must be taken on the thread that publishes.
    const std::uint64_t before = test_support::thread_allocation_count();
    // Every field is derived from i, so a mix of two anchors breaks at least one equality in the
    // reader. For i = 3 the frame is 768, the length 3, the host time 3000 and the sequence 6.
    for (std::uint64_t i = 1; i <= kAnchors; ++i)
      (void)FrameClock::anchor_callback(publisher, i * 256, i, instant_after(o, i * 1000), std::nullopt);
    allocations = test_support::thread_allocation_count() - before;
  });
  bool consistent = true;
  for (int i = 0; i < 20000; ++i) {
    auto snap = reader.snapshot();
    // An error is acceptable while the other thread publishes, for example before the first
    // anchor. Only a snapshot that was handed out has to be consistent.
    if (!snap) continue;
    const std::uint64_t k = snap->anchor_frames;
    consistent = consistent && snap->anchor_frame == k * 256 && snap->anchor_host_nanos == k * 1000 &&
                 snap->sequence == 2 * k;
  }
  // The join must come before allocations is read, because that is a plain integer written by the
  // other thread.
  device.join();
  EXPECT_TRUE(consistent);
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(reader.snapshot()->anchor_frames, kAnchors);
}

TEST(FrameClock, EveryErrorHasItsText) {
  // These texts belong to errors that the other tests compare by value only or do not reach.
  EXPECT_EQ(display_text(FrameClockError::SnapshotChanged), "frame clock snapshot changed during bounded observation");
  EXPECT_EQ(display_text(FrameClockError::NoPlaybackEstimate), "driver playback estimate is unavailable");
  EXPECT_EQ(display_text(FrameClockError::ObservationInFuture),
            "frame clock observation is later than the supplied current time");
  EXPECT_EQ(display_text(FrameClockError::FrameOutOfRange), "mapped frame is outside the u64 stream timeline");
}

TEST(FrameClock, ReaderMapsFramesAndInstantsWithinItsBounds) {
  // Stale after 1 s, extrapolated at most 2 s from the anchor.
  auto made = FrameClock::create(48000, kBounds);
  ASSERT_TRUE(made);
  auto& [reader, publisher] = *made;
  const HostInstant origin = reader.origin();
  const auto at = [&](std::uint64_t nanos) { return instant_after(origin, nanos); };
  EXPECT_EQ(reader.instant_of_frame(0, at(0)).error(), FrameClockError::NoAnchor);

  // The callback at 1 s covers frames from 48000, first played at 1.01 s.
  ASSERT_TRUE(FrameClock::anchor_callback(publisher, 48000, 256, at(1'000'000'000), at(1'010'000'000)));
  // The current time passed to the calls below, half a second after the callback and so within the
  // one-second age limit.
  const HostInstant fresh = at(1'500'000'000);
  EXPECT_EQ(reader.instant_of_frame(48000, fresh), at(1'010'000'000));
  // 480 frames at 48000 Hz last 10 ms, counted from the playback instant of 1.01 s and not from
  // the callback at 1 s. Frames before the anchor map backwards in the same way.
  EXPECT_EQ(reader.instant_of_frame(48480, fresh), at(1'020'000'000));
  EXPECT_EQ(reader.instant_of_frame(47520, fresh), at(1'000'000'000));
  EXPECT_EQ(reader.frame_at_instant(at(1'020'000'000), fresh), 48480u);
  EXPECT_EQ(reader.frame_at_instant(at(1'000'000'000), fresh), 47520u);
  EXPECT_EQ(reader.frame_at_instant(at(1'020'010'000), fresh), 48480u); // 0.48 frame: the nearest
  EXPECT_EQ(reader.frame_at_instant(at(1'020'011'000), fresh), 48481u); // 0.528 frame
  // Exactly at the horizon still maps; a frame further does not.
  EXPECT_EQ(reader.instant_of_frame(48000 + 96000, fresh), at(3'010'000'000));
  EXPECT_EQ(reader.instant_of_frame(48000 + 96001, fresh).error(), FrameClockError::HorizonExceeded);
  EXPECT_EQ(reader.frame_at_instant(at(3'010'000'001), fresh).error(), FrameClockError::HorizonExceeded);

  // The anchor ages: fresh up to 1 s after its callback, stale after that.
  EXPECT_TRUE(reader.instant_of_frame(48000, at(2'000'000'000)));
  EXPECT_EQ(reader.instant_of_frame(48000, at(2'000'000'001)).error(), FrameClockError::StaleObservation);
  // The current time is one nanosecond before the anchor's callback, so the anchor itself lies in
  // the future.
  EXPECT_EQ(reader.frame_at_instant(at(1'000'000'000), at(999'999'999)).error(),
            FrameClockError::ObservationInFuture);

  // Without the device's playback instant there is nothing to extrapolate from.
  ASSERT_TRUE(FrameClock::anchor_callback(publisher, 48256, 256, at(1'100'000'000), std::nullopt));
  EXPECT_EQ(reader.instant_of_frame(48256, at(1'200'000'000)).error(), FrameClockError::NoPlaybackEstimate);
}

} // namespace
} // namespace pcm
