/*
 * Drives a sample player one render call at a time over seeded noise and checks the playhead, the
 * finished flag and the audio. A typical test prepares a sample, picks a region, then passes rate,
 * displacement, gate and trigger to each call; expected audio comes from reading the same prepared
 * sample at the reported playhead. The player carries position, direction and earlier gate and
 * trigger levels between calls, so the number and order of renders decide what a later check sees.
 * A call reports the position it read and then steps, so the player's own playhead is already one
 * step ahead.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "synth/sample/playback/player.hpp"
#include "synth/sample/prepared/levels.hpp"
#include "test_support/alloc_counter.hpp"
#include "synth_test/bits.hpp"
#include "synth_test/sinc_reader.hpp"

namespace synth::sample {
namespace {

namespace ss = dsp::sample_sinc;

using synth_test::sinc_reader;

// The frame count seeds the generator, so a given length yields the same samples on each call.
// Left and right take alternate draws and therefore differ, which lets a stereo check notice
// swapped channels.
std::shared_ptr<const PreparedSample> noise(std::size_t frames, std::uint32_t rate = 48000) {
  std::mt19937 rng(static_cast<unsigned>(frames));
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  auto asset = std::make_shared<SampleAsset>();
  asset->sample_rate = rate;
  for (std::size_t i = 0; i < frames; ++i) {
    asset->left.push_back(d(rng));
    asset->right.push_back(d(rng));
  }
  return sample_preparation::prepare(asset, SampleEdge::Clamp, sinc_reader())->sample;
}

// Start and end are fractions of the sample length, so 0.1 of 1000 frames ends at frame 100,
// exclusive. Mode 0 plays once, 1 loops and 2 runs back and forth; other fields keep their
// defaults, which the tests rely on for retrigger being on.
SamplePlayerSettings region(float start, float end, std::uint8_t mode) {
  SamplePlayerSettings s;
  s.sample_start = start;
  s.sample_end = end;
  s.loop_mode = mode;
  return s;
}

using synth_test::same_bits;

TEST(SamplePlayer, RootSpeedOfA44kSampleInA48kVoice) {
  SamplePlayer p = SamplePlayer::create(noise(44100, 44100), 48000.0);
  // The step at rate 1 is sample rate over voice rate: 44100 / 48000 = 0.91875.
  EXPECT_EQ(p.step_ratio(), 0.91875);
  const SamplePlayerSettings s = region(0.0f, 1.0f, 0);
  EXPECT_EQ(p.render(s, 1.0, 0.0f, false, false).playhead, 0.0);
  EXPECT_EQ(p.render(s, 1.0, 0.0f, false, false).playhead, 0.91875);
  // Two calls came before, so these 998 make 1000 steps. The tolerance covers the rounding of 1000
  // repeated additions.
  for (int i = 0; i < 998; ++i) p.render(s, 1.0, 0.0f, false, false);
  EXPECT_NEAR(p.playhead(), 1000 * 0.91875, 1e-9);
  // The voice rate is held to the engine's range.
  EXPECT_EQ(SamplePlayer::create(noise(100, 44100), 1.0).step_ratio(), 44100.0 / 8000.0);
  // A NaN voice rate falls back to 48000, which gives the same ratio as above.
  EXPECT_EQ(SamplePlayer::create(noise(100, 44100), std::nan("")).step_ratio(), 0.91875);
}

TEST(SamplePlayer, OutputIsTheReadAtThePlayhead) {
  const auto sample = noise(1000);
  SamplePlayer p = SamplePlayer::create(sample, 48000.0);
  const SamplePlayerSettings s = region(0.0f, 1.0f, 0);
  for (int i = 0; i < 50; ++i) {
    const SamplePlayerFrame f = p.render(s, 1.5, 0.0f, false, false);
    // Sample and voice both run at 48000, so the step equals the rate and the same 1.5 has to
    // reach the read, where it selects the bandwidth.
    const SincPair x = sample->read(f.playhead, 1.5);
    ASSERT_TRUE(same_bits(f.left, x[0]) && same_bits(f.right, x[1]));
  }
}

TEST(SamplePlayer, NegativeRateOneShotStartsFromTheEndAndFinishesBelowFirst) {
  const auto sample = noise(1000);
  SamplePlayer p = SamplePlayer::create(sample, 48000.0);
  SamplePlayerSettings s = region(0.125f, 0.875f, 0);  // first 125, end 875, w 749
  // With a negative rate the offset counts back from the last frame: 0.25 leaves 0.75 of the
  // width, so the start is 125 + 749 * 0.75 = 686.75.
  s.sample_offset = 0.25f;
  SamplePlayerFrame f = p.render(s, -3.0, 0.0f, false, false);
  EXPECT_EQ(f.playhead, 125.0 + 749.0 * 0.75);
  EXPECT_FALSE(f.finished);
  double last = f.playhead;
  int calls = 1;
  // The call limit keeps a player that never finishes from hanging the test. About 561.75 / 3, or
  // 188 calls, are expected.
  while (!f.finished && calls < 1000) {
    f = p.render(s, -3.0, 0.0f, false, false);
    ++calls;
    if (!f.finished) {
      EXPECT_EQ(f.playhead, last - 3.0);
    }
    last = f.playhead;
  }
  ASSERT_TRUE(f.finished);
  // The finishing call still reports a position inside the region, while the player's own playhead
  // has already passed below frame 125. Later calls return silence and stay finished.
  EXPECT_GE(f.playhead, 125.0);
  EXPECT_LT(p.playhead(), 125.0);
  const SamplePlayerFrame silent = p.render(s, -3.0, 0.0f, false, false);
  EXPECT_EQ(silent.left, 0.0f);
  EXPECT_EQ(silent.right, 0.0f);
  EXPECT_TRUE(silent.finished);

  // Speed -1 with note start 0 plays the region backwards from its last frame.
  SamplePlayer q = SamplePlayer::create(sample, 48000.0);
  const SamplePlayerSettings whole = region(0.2f, 0.4f, 0);  // 200..400
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.render(whole, -1.0, 0.0f, false, false).playhead, 399.0 - i);
}

TEST(SamplePlayer, LoopWithoutCrossfadeWrapsHard) {
  const auto sample = noise(1000);
  SamplePlayer p = SamplePlayer::create(sample, 48000.0);
  const SamplePlayerSettings s = region(0.0f, 0.1f, 1);  // 0..100
  // The third lap shows that wrapping from 99 to 0 leaves no drift: the positions stay exact whole
  // frames.
  for (int lap = 0; lap < 3; ++lap) {
    for (int i = 0; i < 100; ++i) {
      const SamplePlayerFrame f = p.render(s, 1.0, 0.0f, false, false);
      ASSERT_EQ(f.playhead, static_cast<double>(i));
      const SincPair x = sample->read(f.playhead, 1.0);
      ASSERT_TRUE(same_bits(f.left, x[0]));
    }
  }
  // Backwards the playhead leaves the first frame for the last.
  SamplePlayer q = SamplePlayer::create(sample, 48000.0);
  EXPECT_EQ(q.render(s, -1.0, 0.0f, false, false).playhead, 99.0);
  // The first call left the playhead at 98, so 98 more bring it to 0 without wrapping. The next
  // step would reach -1 and lands on 99 instead.
  for (int i = 0; i < 98; ++i) q.render(s, -1.0, 0.0f, false, false);
  EXPECT_EQ(q.playhead(), 0.0);
  q.render(s, -1.0, 0.0f, false, false);
  EXPECT_EQ(q.playhead(), 99.0);
}

// A crossfade of 2 s over a 100-frame loop is cut to 50 frames: the loop
// runs 50..99 after its first pass and blends towards its partner frame.
TEST(SamplePlayer, CrossfadeIsLimitedToHalfTheLoopAndBlendsWithItsCurve) {
  const auto sample = noise(1000);
  for (const float curve : {1.0f, 0.0f, 0.5f}) {
    SamplePlayer p = SamplePlayer::create(sample, 48000.0);
    SamplePlayerSettings s = region(0.0f, 0.1f, 1);
    s.crossfade = 2000.0f;
    s.crossfade_curve = curve;
    for (int i = 0; i < 250; ++i) {
      const SamplePlayerFrame f = p.render(s, 1.0, 0.0f, false, false);
      // The first pass covers 0..99. After that the loop returns to 50, because frames 0..49 have
      // already been heard as the blend partners of 50..99.
      const double expected = i < 100 ? i : 50 + (i - 100) % 50;
      ASSERT_EQ(f.playhead, expected) << i;
      const SincPair x = sample->read(f.playhead, 1.0);
      if (f.playhead < 50.0) {
        ASSERT_TRUE(same_bits(f.left, x[0]));
        continue;
      }
      const double o = (f.playhead - 50.0) / 50.0;
      const double c = curve;
      // The curve mixes a cosine ramp (1) with a straight one (0). At playhead 60, o is 0.2: the
      // straight weight is 0.2, the cosine weight about 0.095, and curve 0.5 gives about 0.148.
      // The partner there is frame 10.
      const double weight = c * (0.5 - 0.5 * std::cos(std::numbers::pi * o)) + (1.0 - c) * o;
      const SincPair y = sample->read(f.playhead - 50.0, 1.0);
      // The comparison is bit for bit, so the sum is formed in double, in the player's order of
      // terms, and narrowed to float once.
      ASSERT_TRUE(same_bits(f.left, static_cast<float>(y[0] * weight + x[0] * (1.0 - weight)))) << i;
      ASSERT_TRUE(same_bits(f.right, static_cast<float>(y[1] * weight + x[1] * (1.0 - weight)))) << i;
    }
  }
}

TEST(SamplePlayer, BackwardsLoopBlendsAtItsStart) {
  const auto sample = noise(1000);
  SamplePlayer p = SamplePlayer::create(sample, 48000.0);
  SamplePlayerSettings s = region(0.0f, 0.1f, 1);
  // The crossfade is in milliseconds: 0.5 ms at 48000 Hz is 24 frames.
  s.crossfade = 0.5f;  // 24 frames
  s.crossfade_curve = 0.0f;
  std::vector<double> heads;
  for (int i = 0; i < 300; ++i) {
    const SamplePlayerFrame f = p.render(s, -1.0, 0.0f, false, false);
    heads.push_back(f.playhead);
    if (f.playhead < 24.0) {
      // The weight grows as the playhead nears frame 0. At frame 12 it is 0.5 and the partner is
      // frame 88; at frame 0 it is 1 and only frame 76 is heard, so carrying on from 75 makes no
      // jump.
      const double o = (24.0 - f.playhead) / 24.0;
      const SincPair x = sample->read(f.playhead, -1.0);
      const SincPair y = sample->read(76.0 + f.playhead, -1.0);
      ASSERT_TRUE(same_bits(f.left, static_cast<float>(y[0] * o + x[0] * (1.0 - o)))) << i;
    }
  }
  EXPECT_EQ(heads[0], 99.0);
  EXPECT_EQ(heads[99], 0.0);
  EXPECT_EQ(heads[100], 75.0);  // below the first frame: on from end − overlap
  for (double h : heads) EXPECT_TRUE(h >= 0.0 && h <= 99.0);
}

TEST(SamplePlayer, BackAndForth) {
  const auto sample = noise(1000);
  SamplePlayer p = SamplePlayer::create(sample, 48000.0);
  // The end 0.0101 * 1000 = 10.1 becomes 10, which leaves ten frames.
  const SamplePlayerSettings s = region(0.0f, 0.0101f, 2);  // 0..10, w 9
  // The turning frames 9 and 0 sound once per turn, not twice.
  const double expected[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  for (double e : expected) EXPECT_EQ(p.render(s, 1.0, 0.0f, false, false).playhead, e);

  // A one-frame region always plays that frame.
  SamplePlayer one = SamplePlayer::create(sample, 48000.0);
  // Equal start and end still count as one frame, so the width is 0 and the reflection has no
  // distance to travel. The rate of 2.5 still reaches the read.
  const SamplePlayerSettings single = region(0.5f, 0.5f, 2);
  const SincPair x = sample->read(500.0, 2.5);
  for (int i = 0; i < 20; ++i) {
    const SamplePlayerFrame f = one.render(single, 2.5, 0.0f, false, false);
    ASSERT_EQ(f.playhead, 500.0);
    ASSERT_TRUE(same_bits(f.left, x[0]) && same_bits(f.right, x[1]));
  }
}

TEST(SamplePlayer, RegionChangeClampsAndKeepsDirection) {
  const auto sample = noise(1000);
  SamplePlayer p = SamplePlayer::create(sample, 48000.0);
  SamplePlayerSettings s = region(0.0f, 1.0f, 0);
  // After 801 steps the playhead stands at 801, outside the region once its end drops to 500. The
  // next call clamps it to the last frame, 499, rather than going silent at once.
  for (int i = 0; i < 801; ++i) p.render(s, 1.0, 0.0f, false, false);
  s.sample_end = 0.5f;
  EXPECT_EQ(p.render(s, 1.0, 0.0f, false, false).playhead, 499.0);
  EXPECT_TRUE(p.render(s, 1.0, 0.0f, false, false).finished);

  // Back and forth moving back over 0..100 keeps moving back over 0..200.
  SamplePlayer q = SamplePlayer::create(sample, 48000.0);
  SamplePlayerSettings b = region(0.0f, 0.1f, 2);
  for (int i = 0; i < 150; ++i) q.render(b, 1.0, 0.0f, false, false);  // 99 then down to 49
  // Calls 1 to 100 report 0..99 and the next 50 report 98 down to 49, so the stored playhead is
  // one step further at 48.
  EXPECT_EQ(q.playhead(), 48.0);
  b.sample_end = 0.2f;
  EXPECT_EQ(q.render(b, 1.0, 0.0f, false, false).playhead, 48.0);
  EXPECT_EQ(q.render(b, 1.0, 0.0f, false, false).playhead, 47.0);
}

TEST(SamplePlayer, StartsOnEdgesOnly) {
  const auto sample = noise(1000);
  SamplePlayer p = SamplePlayer::create(sample, 48000.0);
  SamplePlayerSettings s = region(0.0f, 1.0f, 1);
  s.sample_offset = 0.1f;
  // The offset scales the width of 999, not the length of 1000. Widening 0.1f to double first
  // keeps its binary32 rounding in the expected value.
  const double start = 999.0 * static_cast<double>(0.1f);
  EXPECT_EQ(p.render(s, 1.0, 0.0f, false, false).playhead, start);  // the first call starts
  for (int i = 0; i < 10; ++i) p.render(s, 1.0, 0.0f, false, false);
  // A trigger held high restarts once.
  EXPECT_EQ(p.render(s, 1.0, 0.0f, false, true).playhead, start);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(p.render(s, 1.0, 0.0f, false, true).playhead, start + i);
  // A gate edge restarts with retrigger on, not with it off.
  EXPECT_EQ(p.render(s, 1.0, 0.0f, true, false).playhead, start);
  // This call lowers the gate so that the next high gate is a fresh edge. It also advances to
  // start + 1, which is why start + 2 follows.
  p.render(s, 1.0, 0.0f, false, false);
  s.retrigger = 0;
  EXPECT_EQ(p.render(s, 1.0, 0.0f, true, false).playhead, start + 2);
  // A note start with retrigger off does not restart a playing sample...
  p.start_note();
  EXPECT_EQ(p.render(s, 1.0, 0.0f, true, false).playhead, start + 3);
  // ...but starts one that has not started.
  p.reset();
  // Reset leaves the player stopped: with gate and trigger low and retrigger off, a render is
  // silent until start_note is called.
  EXPECT_EQ(p.render(s, 1.0, 0.0f, false, false).left, 0.0f);
  EXPECT_FALSE(p.started());
  p.start_note();
  EXPECT_EQ(p.render(s, 1.0, 0.0f, false, false).playhead, start);
  EXPECT_TRUE(p.started());
}

TEST(SamplePlayer, FreezeHoldsThePlayheadWhileTheDisplacementMovesTheRead) {
  const auto sample = noise(1000);
  SamplePlayer p = SamplePlayer::create(sample, 48000.0);
  SamplePlayerSettings s = region(0.0f, 0.5f, 0);  // w 499
  s.sample_offset = 0.5f;
  s.freeze = 1;
  const double head = 499.0 * 0.5;
  for (const float displacement : {0.0f, 0.0f, 0.1f, -0.2f, 5.0f}) {
    const SamplePlayerFrame f = p.render(s, 1.0, displacement, false, false);
    ASSERT_EQ(f.playhead, head);
    // Displacement is in region widths and is capped at 4, so 5.0 reads at 249.5 + 1996 = 2245.5.
    // That is past the sample, where the clamped edge supplies the last frame. The read may leave
    // the region, but the stored playhead stays at 249.5.
    const double d = std::fmin(static_cast<double>(displacement), 4.0) * 499.0;
    const SincPair x = sample->read(head + d, 1.0);
    EXPECT_TRUE(same_bits(f.left, x[0]) && same_bits(f.right, x[1])) << displacement;
  }
}

// Hostile settings and rates: finite output, and a playhead inside the
// sample whenever something is read.
TEST(SamplePlayer, HostileInputsStayFiniteAndInside) {
  const auto sample = noise(777);
  std::mt19937_64 rng(7);
  const float fs[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      -1.0f, 0.0f, 0.3f, 0.7f, 1.0f, 2.5f, 1e30f};
  const double rates[] = {1e300, -1e300, std::nan(""), std::numeric_limits<double>::infinity(), 0.0, 1.0, -2.0, 1e6,
                          -0.001, 17.0};
  // One player serves all the rounds, so a bad position or direction left by one round would show
  // up in the next ones.
  SamplePlayer p = SamplePlayer::create(sample, 48000.0);
  for (int round = 0; round < 20000; ++round) {
    SamplePlayerSettings s;
    s.sample_start = fs[rng() % 10];
    s.sample_end = fs[rng() % 10];
    s.sample_offset = fs[rng() % 10];
    s.crossfade = fs[rng() % 10] * 100.0f;
    s.crossfade_curve = fs[rng() % 10];
    // Value 3 lies outside the modes 0 to 2 that the other tests use.
    s.loop_mode = static_cast<std::uint8_t>(rng() % 4);
    s.retrigger = static_cast<std::uint8_t>(rng() % 2);
    s.freeze = rng() % 8 == 0;
    const SamplePlayerFrame f = p.render(s, rates[rng() % 10], fs[rng() % 10], rng() % 3 == 0, rng() % 5 == 0);
    ASSERT_TRUE(std::isfinite(f.left) && std::isfinite(f.right)) << round;
    ASSERT_TRUE(std::isfinite(f.playhead));
    // Silent frames are exempt, since a player that has finished may stand outside the sample.
    if (f.left != 0.0f || f.right != 0.0f) {
      ASSERT_TRUE(f.playhead >= 0.0 && f.playhead < 777.0) << f.playhead;
    }
    ASSERT_TRUE(std::isfinite(p.playhead()));
  }
}

TEST(SamplePlayer, TwinCopyContinuesBitIdenticallyWithoutAllocating) {
  const auto sample = noise(2000);
  SamplePlayer live = SamplePlayer::create(sample, 44100.0);
  SamplePlayer twin = SamplePlayer::create(sample, 44100.0);
  SamplePlayerSettings s = region(0.1f, 0.8f, 1);
  s.crossfade = 5.0f;
  // Created after the sample and both players, so their allocations stay out of the count. The
  // render loops, the copy and the restart are all inside it.
  test_support::AllocationCounter counter;
  // The warm-up ends with the gate high. If copy_from dropped the previous gate level, the twin
  // would see an edge on its first call and restart while the live player carried on.
  for (int i = 0; i < 777; ++i) live.render(s, 1.7, 0.01f, i > 300, false);
  twin.copy_from(live);
  s.loop_mode = 2;
  for (int i = 0; i < 500; ++i) {
    const SamplePlayerFrame a = live.render(s, -2.3, 0.0f, true, i == 100);
    const SamplePlayerFrame b = twin.render(s, -2.3, 0.0f, true, i == 100);
    ASSERT_TRUE(same_bits(a.left, b.left) && same_bits(a.right, b.right) && a.playhead == b.playhead) << i;
  }
  live.reset();
  live.start_note();
  live.render(s, 1.0, 0.0f, false, false);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(SamplePlayerDeathTest, SampleWithoutFramesIsABrokenInvariant) {
  // Creating a player without a sample is accepted; the check fires at the first render.
  SamplePlayer p = SamplePlayer::create(nullptr, 48000.0);
  EXPECT_DEATH(p.render(SamplePlayerSettings{}, 1.0, 0.0f, false, false), "prepared sample has frames");
}

}  // namespace
}  // namespace synth::sample
