/*
 * Tests how an observation source is created: the size of its packet ring, its interval in frames,
 * the limits on its arguments and its wake channel. ObservationSource::create returns a source or
 * an error, and a source holds the producer's and the consumer's handles side by side, both
 * pointing to the same ring and channel. The last test fixes the error codes and texts.
 */
#include "synth/observation/source.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "test_support/alloc_counter.hpp"

namespace {

using synth::ObservationError;
using synth::ObservationSource;

TEST(ObservationSource, RingHoldsAPowerOfTwoOfAtLeastTwoPackets) {
  struct Case {
    std::uint64_t packets;
    std::uint64_t capacity;
  };
  // The packet count is rounded up to a power of two, at least 2: 1 gives 2, 5 gives 8, 33 gives
  // 64. That makes capacity - 1 a run of one-bits, so an index can wrap with a bitwise and.
  for (const Case c : {Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{4, 4}, Case{5, 8}, Case{33, 64}, Case{64, 64}}) {
    const auto source = ObservationSource::create(48000, 9, c.packets, 20000);
    ASSERT_TRUE(source.has_value()) << c.packets;
    EXPECT_EQ(source->ring->capacity, c.capacity) << c.packets;
    EXPECT_EQ(source->ring->mask, c.capacity - 1) << c.packets;
    EXPECT_TRUE(source->ring->flag.load());
    for (const auto& counter : source->ring->counters) EXPECT_EQ(counter.load(), 0u);
    // Looks into the last slot, to show that storage exists for the rounded-up capacity and not
    // just for the requested count.
    EXPECT_EQ(source->ring->packets[c.capacity - 1].bytes[639], 0u);
  }
}

TEST(ObservationSource, IntervalInFramesRoundsUp) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t interval_us;
    std::uint64_t frames;
  };
  // Frames are rate * microseconds / 1000000, rounded up: 44100 * 10001 / 1000000 is 441.0441 and
  // gives 442. Rounding up also keeps a 1 microsecond interval from becoming 0 frames. At 384000
  // Hz and one second the product is 384000000000, which doesn't fit in 32 bits.
  for (const Case c : {Case{48000, 20000, 960}, Case{44100, 1, 1}, Case{44100, 1000000, 44100},
                       Case{384000, 1000000, 384000}, Case{8000, 1, 1}, Case{44100, 10001, 442}}) {
    const auto source = ObservationSource::create(c.rate, 1, 4, c.interval_us);
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->interval_frames, c.frames) << c.rate << " " << c.interval_us;
    EXPECT_EQ(source->sample_rate, c.rate);
  }
}

TEST(ObservationSource, RefusesThePolicyBeforeTheRateAndAllocatesNothing) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t packets;
    std::uint32_t interval_us;
    ObservationError error;
  };
  // The fifth row breaks both rules, with rate 7999 and interval 0, and must report the policy;
  // that fixes the order of the checks. The other rows break one rule each, just outside a limit.
  const Case cases[] = {
      {48000, 0, 20000, ObservationError::InvalidPolicy},
      {48000, 65, 20000, ObservationError::InvalidPolicy},
      {48000, 4, 0, ObservationError::InvalidPolicy},
      {48000, 4, 1000001, ObservationError::InvalidPolicy},
      {7999, 4, 0, ObservationError::InvalidPolicy},
      {7999, 4, 20000, ObservationError::InvalidSampleRate},
      {384001, 4, 20000, ObservationError::InvalidSampleRate},
  };
  for (const Case& c : cases) {
    test_support::AllocationCounter counter;
    const auto source = ObservationSource::create(c.rate, 1, c.packets, c.interval_us);
    EXPECT_EQ(counter.count(), 0u);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error(), c.error);
  }
  EXPECT_EQ(synth::display_text(ObservationError::InvalidPolicy),
            "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds");
  EXPECT_EQ(synth::display_text(ObservationError::InvalidSampleRate), "observation sample rate must be 8..=384kHz");
}

TEST(ObservationSource, SharesOneWakeChannelOfCapacityFour) {
  const auto source = ObservationSource::create(48000, 77, 4, 20000);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->identity, 77u);
  EXPECT_EQ(source->renderer_identity, 77u);
  EXPECT_EQ(source->wake, source->consumer_wake);
  // The two handles in the source are the only owners; a higher count would mean that create left
  // a copy behind.
  EXPECT_EQ(source->wake.use_count(), 2);
  EXPECT_EQ(source->ring, source->consumer_ring);
  EXPECT_EQ(source->wake->capacity(), 4u);
  // Nothing is taken in between, so four notifications fill the channel and the fifth is refused.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(source->wake->notify());
  EXPECT_FALSE(source->wake->notify());
  EXPECT_TRUE(source->consumer_wake->take());
  // Capacities below 4 are raised to 4, but 9 stays 9: unlike the ring, the channel isn't rounded
  // to a power of two.
  EXPECT_EQ(synth::ObservationWakeChannel::create(9)->capacity(), 9u);
  EXPECT_EQ(synth::ObservationWakeChannel::create(1)->capacity(), 4u);
}


TEST(ObservationErrors, CodesAndTexts) {
  const std::pair<ObservationError, const char*> cases[] = {
      {ObservationError::InvalidPolicy,
       "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds"},
      {ObservationError::InvalidSampleRate, "observation sample rate must be 8..=384kHz"},
      {ObservationError::rate_mismatch(44100, 48000), "observation rate 44100 differs from engine rate 48000"},
      {ObservationError::IdentityExhausted, "observation request identities are exhausted"},
      {ObservationError::SourceStopped, "observation source stopped"},
      {ObservationError::NothingSelected, "no observation selected"},
      {ObservationError::TrackUnavailable, "selected audio track is unavailable"},
      {ObservationError::graph_changed(12), "audio graph changed to generation 12"},
      {ObservationError::ClockBackwards, "observation source clock moved backwards"},
      {ObservationError::ClockAlreadyStarted, "observation source clock already started"},
      {ObservationError::NoSafeSample, "source rendering did not leave a safely observable sample"},
  };
  // Rows are in code order from 0 to 10, so the probe error checked after the loop takes the next
  // code, 11.
  std::uint32_t code = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.code(), code++);
    EXPECT_EQ(synth::display_text(error), text);
  }
  const auto probe = ObservationError::probe_failed(synth::ProbeError::unavailable_address(3));
  EXPECT_EQ(probe.code(), 11u);
  EXPECT_EQ(synth::display_text(probe), synth::display_text(synth::ProbeError::unavailable_address(3)));
}

}  // namespace
