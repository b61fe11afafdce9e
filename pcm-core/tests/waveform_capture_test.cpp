/*
 * Exercises the capture writer from both ends on one thread: samples go in through push, and
 * finished blocks come out of the ring that the writer's reader() exposes. The tests fix the
 * framing at 256 frames a block, with the remainder waiting for the next push. They also cover
 * what a full ring, a rate change and a refused push do to the counters.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "pcm/waveform/capture.hpp"
#include "test_support/alloc_counter.hpp"

namespace pcm {
namespace {

// Each sample equals its index plus the start value, so a value read from a block reveals which
// input frame it came from.
std::vector<float> ramp(std::size_t n, float first) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
  return v;
}

// Takes at most one block; false means the ring had none ready.
bool pop(WaveformCaptureWriter& w, WaveformBlock& out) {
  return w.reader()->ring.pop_slice(std::span<WaveformBlock>(&out, 1)) == 1;
}

TEST(WaveformCapture, RatesOutsideEightTo384KilohertzAreRefused) {
  for (std::uint32_t rate : {7999u, 384001u, 0u}) {
    EXPECT_EQ(display_text(WaveformCaptureWriter::create(rate).error()),
              "output scope requires an 8..=384 kHz sample rate");
  }
  auto w = WaveformCaptureWriter::create(8000);
  ASSERT_TRUE(w);
  ASSERT_TRUE(WaveformCaptureWriter::create(384000));
  const auto s = ramp(4, 0);
  EXPECT_EQ(w->push(s, s, 384001).error(), ScopeError::UnsupportedRate);
  EXPECT_TRUE(w->push(s, s, 384000));
}

TEST(WaveformCapture, FullBlocksCarryTheirPositionAndNumber) {
  auto w = *WaveformCaptureWriter::create(48000);
  // The right channel starts at 1000 so that swapped channels would show. 300 frames fill one
  // block and leave 44; the remaining 212 complete the second.
  const auto l = ramp(512, 0), r = ramp(512, 1000);
  ASSERT_TRUE(w.push(std::span(l).first(300), std::span(r).first(300), 48000));
  EXPECT_EQ(w.waiting_frames(), 44u);
  ASSERT_TRUE(w.push(std::span(l).subspan(300), std::span(r).subspan(300), 48000));
  WaveformBlock b;
  ASSERT_TRUE(pop(w, b));
  EXPECT_EQ(b.block_number, 1u);
  EXPECT_EQ(b.first_frame, 0u);
  EXPECT_EQ(b.left[255], 255.0f);
  EXPECT_EQ(b.generation, 1u);
  EXPECT_EQ(b.layout, 1u);
  EXPECT_EQ(b.sample_rate, 48000u);
  ASSERT_TRUE(pop(w, b));
  EXPECT_EQ(b.block_number, 2u);
  EXPECT_EQ(b.first_frame, 256u);
  EXPECT_EQ(b.left[0], 256.0f);
  EXPECT_EQ(b.right[0], 1256.0f);
  EXPECT_FALSE(pop(w, b));
}

TEST(WaveformCapture, WithoutAReaderTheThirdBlockIsDropped) {
  auto w = *WaveformCaptureWriter::create(48000);
  const auto s = ramp(768, 0);
  // The baseline is read after the input vector is built, so only allocations made by push count.
  const std::uint64_t before = test_support::thread_allocation_count();
  ASSERT_TRUE(w.push(s, s, 48000));
  EXPECT_EQ(test_support::thread_allocation_count(), before);
  EXPECT_EQ(w.reader()->dropped_blocks.load(), 1u);
  // Dropped blocks still count as written: 768 / 256 = 3, of which two stay in the ring.
  EXPECT_EQ(w.blocks_written(), 3u);
}

TEST(WaveformCapture, RateChangeStartsANewGeneration) {
  auto w = *WaveformCaptureWriter::create(48000);
  const auto s = ramp(300, 0);
  ASSERT_TRUE(w.push(s, s, 48000));
  // Exactly one block's worth: had the 44 old frames been kept, left[0] would be 256.
  ASSERT_TRUE(w.push(std::span(s).first(256), std::span(s).first(256), 44100));
  EXPECT_EQ(w.reader()->generation.load(), 2u);
  WaveformBlock b;
  ASSERT_TRUE(pop(w, b)); // the 48 kHz block
  ASSERT_TRUE(pop(w, b));
  EXPECT_EQ(b.generation, 2u);
  EXPECT_EQ(b.first_frame, 0u);
  EXPECT_EQ(b.left[0], 0.0f) << "the 44 waiting frames were discarded";
  EXPECT_EQ(b.sample_rate, 44100u);

  // With the counter at its maximum, the next rate change clears generation_valid and leaves the
  // number in place rather than wrapping to 0; the push itself still succeeds.
  w.set_generation_for_testing(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(w.push(s, s, 48000));
  EXPECT_FALSE(w.reader()->generation_valid.load());
  EXPECT_EQ(w.reader()->generation.load(), std::numeric_limits<std::uint64_t>::max());
}

TEST(WaveformCapture, UnequalSlicesChangeNothing) {
  auto w = *WaveformCaptureWriter::create(48000);
  const auto l = ramp(10, 0), r = ramp(9, 0);
  EXPECT_EQ(display_text(w.push(l, r, 48000).error()), "output scope requires equal stereo block lengths");
  // Not even the nine frames both channels have are taken.
  EXPECT_EQ(w.waiting_frames(), 0u);
  EXPECT_EQ(w.frames_written(), 0u);
}

} // namespace
} // namespace pcm
