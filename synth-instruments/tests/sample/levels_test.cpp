/*
 * Checks the chain of half-rate copies that prepare builds from a recording: how many levels there
 * are, how long they are, and how well they filter. Test signals are sines with whole cycles,
 * constants or random values; prepare turns them into a PreparedSample, whose level 0 is the
 * recording and whose level k has a factor of 2^k. Measurements then use a single frequency
 * component, the total energy or a direct comparison with the ideal sine. The last test covers a
 * separate matter, turning start and end fractions into a frame range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "synth/sample/prepared/levels.hpp"
#include "synth/sample/region.hpp"
#include "synth_test/sinc_reader.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth::sample {
namespace {

namespace sp = sample_preparation;
namespace ss = dsp::sample_sinc;

using synth_test::sinc_reader;

// `cycles` whole periods of a sine over `frames` frames, amplitude 1.
std::vector<float> sine(std::size_t frames, double cycles) {
  // With a whole number of cycles, the frame after the last would equal the first, so the sine
  // continues without a break when the recording wraps.
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles * static_cast<double>(i) /
                                       static_cast<double>(frames)));
  }
  return v;
}

// Planes may differ in length or be empty; the tests use this for mono and incomplete recordings.
SharedSampleAsset stereo(std::vector<float> left, std::vector<float> right) {
  auto a = std::make_shared<SampleAsset>();
  a->left = std::move(left);
  a->right = std::move(right);
  a->sample_rate = 48000;
  return a;
}

// The amplitude of the component with `cycles` periods over the plane.
double amplitude(std::span<const float> x, double cycles) {
  // Correlates the plane with one complex exponential, a single bin of a Fourier transform. A unit
  // sine with whole cycles gives a sum of magnitude n / 2, so the factor 2 / n returns 1.
  // Fractional cycles would leak into other bins and read too low.
  std::complex<double> sum = 0.0;
  const double n = static_cast<double>(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    sum += static_cast<double>(x[j]) * std::polar(1.0, -2.0 * std::numbers::pi * cycles * static_cast<double>(j) / n);
  }
  return 2.0 * std::abs(sum) / n;
}

// Uses 20 log10 because the ratio is one of amplitudes: 0.001 gives -60 dB, and 0.1 dB is a change
// of about 1.2 %.
double levels_db(double ratio) { return 20.0 * std::log10(ratio); }

TEST(SampleLevels, FrameCountsAndFactors) {
  const auto plan = sp::plan_levels(48000);
  // Each length is half the one before, rounded up: 375 gives 188, then 94. The next would be 47,
  // and the chain stops before a level gets shorter than 64 frames.
  ASSERT_EQ(plan.count, 9u);
  EXPECT_EQ(plan.frames[0], 24000u);
  EXPECT_EQ(plan.frames[7], 188u);
  EXPECT_EQ(plan.frames[8], 94u);
  // 127 frames round up to a level of 64, which is just long enough; 126 would give 63 and so get
  // no level.
  EXPECT_EQ(sp::plan_levels(127).count, 1u);
  EXPECT_EQ(sp::plan_levels(127).frames[0], 64u);
  EXPECT_EQ(sp::plan_levels(126).count, 0u);
  EXPECT_EQ(sp::plan_levels(1).count, 0u);
  // Halving 2^40 down to 64 would take 34 steps, so here the fixed maximum sets the count.
  EXPECT_EQ(sp::plan_levels(std::uint64_t{1} << 40).count, sp::kMaximumLevels);

  const auto prepared = sp::prepare(stereo(sine(48000, 7), sine(48000, 3)), SampleEdge::Clamp, sinc_reader());
  ASSERT_TRUE(prepared.has_value());
  const PreparedSample& s = *prepared->sample;
  ASSERT_EQ(s.further_levels(), 9u);
  // Level 0 is the base, so level k matches entry k - 1 of the plan.
  for (std::size_t k = 1; k <= 9; ++k) {
    EXPECT_EQ(s.level(k).factor, std::ldexp(1.0, static_cast<int>(k)));
    EXPECT_EQ(s.level(k).a.size(), plan.frames[k - 1]);
  }
  EXPECT_EQ(s.level(9).a.size(), 94u);
}

TEST(SampleLevels, BaseLevelIsTheRecordingItself) {
  const SharedSampleAsset asset = stereo(sine(1000, 2), sine(1000, 5));
  const auto prepared = sp::prepare(asset, SampleEdge::Clamp, sinc_reader());
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->sample->asset().get(), asset.get());
  // Comparing addresses shows that the base level refers to the recording's own samples; an equal
  // copy would fail.
  EXPECT_EQ(prepared->sample->level(0).a.data(), asset->left.data());
}

// A sine at 0.2 of a level's rate keeps its amplitude within 0.1 dB there.
// The recording wraps with whole cycles at every level, so no edge enters.
TEST(SampleLevels, PassbandHoldsAtEveryLevel) {
  constexpr std::size_t kFrames = 65536;
  const auto plan = sp::plan_levels(kFrames);
  ASSERT_EQ(plan.count, 10u);
  for (std::size_t k = 1; k <= plan.count; ++k) {
    const std::size_t frames_k = plan.frames[k - 1];
    // Rounding up keeps the cycles whole, so the sine falls exactly on one bin. A level spans the
    // whole recording, so the cycle count is the same in both: at 64 frames, 12.8 becomes 13, or
    // 0.203 of the level's rate.
    const double cycles = std::ceil(0.2 * static_cast<double>(frames_k));
    // The recording is prepared anew for each level because the test frequency depends on that
    // level's length.
    const auto prepared = sp::prepare(stereo(sine(kFrames, cycles), sine(kFrames, cycles)), SampleEdge::Periodic,
                                      sinc_reader());
    ASSERT_TRUE(prepared.has_value());
    const auto level = prepared->sample->level(k);
    EXPECT_LT(std::fabs(levels_db(amplitude(level.a, cycles))), 0.1) << "level " << k;
    EXPECT_LT(std::fabs(levels_db(amplitude(level.b, cycles))), 0.1) << "level " << k;
  }
}

TEST(SampleLevels, StopbandIsSixtyDecibelsDownAtLevelOne) {
  constexpr std::size_t kFrames = 8192;
  // 0.3 × 8192 rounds to 2458 cycles. Level 1 has 4096 frames and can hold at most 2048 cycles, so
  // whatever the filter lets through appears at another frequency.
  const double cycles = std::round(0.3 * kFrames);
  const auto prepared = sp::prepare(stereo(sine(kFrames, cycles), sine(kFrames, cycles)), SampleEdge::Periodic,
                                    sinc_reader());
  ASSERT_TRUE(prepared.has_value());
  const auto level = prepared->sample->level(1);
  // Total energy catches the remainder wherever it lands, which a single bin would not. A unit
  // sine has a mean square of 0.5, so the factor 2 makes the result comparable with an amplitude
  // of 1.
  double energy = 0.0;
  for (float v : level.a) energy += static_cast<double>(v) * v;
  const double rms_amplitude = std::sqrt(2.0 * energy / static_cast<double>(level.a.size()));
  EXPECT_LT(levels_db(rms_amplitude), -60.0);
}

TEST(SampleLevels, MonoRecordingReadsEqualChannels) {
  // An empty right plane means mono. Both channels must then agree exactly at every level and in
  // every read, including the one at 2999, the last frame.
  auto mono = stereo(sine(3000, 11), {});
  const auto prepared = sp::prepare(mono, SampleEdge::Clamp, sinc_reader());
  ASSERT_TRUE(prepared.has_value());
  const PreparedSample& s = *prepared->sample;
  for (std::size_t k = 0; k <= s.further_levels(); ++k) {
    const auto l = s.level(k);
    ASSERT_EQ(l.a.size(), l.b.size());
    for (std::size_t i = 0; i < l.a.size(); ++i) ASSERT_EQ(l.a[i], l.b[i]) << k << " " << i;
  }
  for (double p : {0.0, 17.25, 1500.5, 2999.0}) {
    for (double r : {1.0, 2.5, 7.0}) {
      const SincPair x = s.read(p, r);
      EXPECT_EQ(x[0], x[1]);
    }
  }
}

TEST(SampleLevels, ShortRightPlaneIsCompletedWithSilence) {
  auto asset = stereo(std::vector<float>(200, 0.5f), std::vector<float>(150, 0.25f));
  const auto prepared = sp::prepare(asset, SampleEdge::Clamp, sinc_reader());
  ASSERT_TRUE(prepared.has_value());
  const auto base = prepared->sample->level(0);
  // The left plane sets the frame count. Frame 149 is the last recorded one on the right, and
  // frames from 150 on read as zero.
  ASSERT_EQ(base.b.size(), 200u);
  EXPECT_EQ(base.b[149], 0.25f);
  EXPECT_EQ(base.b[150], 0.0f);
  EXPECT_EQ(asset->right.size(), 150u);  // the recording itself is untouched
}

// A whole-cycle sine in wrap mode: level 1 follows the ideal everywhere,
// the wrap included, so a loop through the level has no step.
TEST(SampleLevels, PeriodicLevelHasNoStepAtItsWrap) {
  constexpr std::size_t kFrames = 1024;
  const auto prepared = sp::prepare(stereo(sine(kFrames, 4), sine(kFrames, 4)), SampleEdge::Periodic, sinc_reader());
  ASSERT_TRUE(prepared.has_value());
  const auto level = prepared->sample->level(1);
  ASSERT_EQ(level.a.size(), kFrames / 2);
  double worst = 0.0;
  for (std::size_t j = 0; j < level.a.size(); ++j) {
    // Frame j of level 1 stands for frame 2j of the recording, with no offset. A filter delay
    // would show up here as an error.
    const double ideal = std::sin(2.0 * std::numbers::pi * 4.0 * static_cast<double>(2 * j) / kFrames);
    worst = std::fmax(worst, std::fabs(static_cast<double>(level.a[j]) - ideal));
  }
  EXPECT_LT(worst, 1e-3);

  // The same recording with repeated ends bends near them instead.
  const auto clamped = sp::prepare(stereo(sine(kFrames, 4), sine(kFrames, 4)), SampleEdge::Clamp, sinc_reader());
  // The last frame of level 1 is j = 511, which stands for frame 1022, hence kFrames - 2.
  // Repeating the end value there does not continue the sine, so the filtered value must miss the
  // ideal by more than the bound used above.
  const double last = std::sin(2.0 * std::numbers::pi * 4.0 * static_cast<double>(kFrames - 2) / kFrames);
  EXPECT_GT(std::fabs(static_cast<double>(clamped->sample->level(1).a.back()) - last), 1e-3);
}

TEST(SampleLevels, DcPassesAtUnityGain) {
  const auto prepared = sp::prepare(stereo(std::vector<float>(5000, 0.75f), std::vector<float>(5000, -0.5f)),
                                    SampleEdge::Clamp, sinc_reader());
  ASSERT_TRUE(prepared.has_value());
  const PreparedSample& s = *prepared->sample;
  // Repeated ends continue a constant unchanged, so the gain can be checked on every frame, edges
  // included.
  for (std::size_t k = 1; k <= s.further_levels(); ++k) {
    for (float v : s.level(k).a) ASSERT_NEAR(v, 0.75f, 1e-6f);
    for (float v : s.level(k).b) ASSERT_NEAR(v, -0.5f, 1e-6f);
  }
}

TEST(SampleLevels, RecordingsWithoutFramesAreRefused) {
  const Invalid expected{"prepared sample has frames"};
  // A null asset, two empty planes and an empty left plane all give the same error. A right plane
  // alone does not supply frames, since the left one sets the count.
  EXPECT_EQ(sp::prepare(nullptr, SampleEdge::Clamp, sinc_reader()).error(), expected);
  EXPECT_EQ(sp::prepare(stereo({}, {}), SampleEdge::Periodic, sinc_reader()).error(), expected);
  EXPECT_EQ(sp::prepare(stereo({}, {1.0f}), SampleEdge::Clamp, sinc_reader()).error(), expected);
  // A default-made reader is refused even though the recording has a frame.
  const ss::SincReader none{};
  EXPECT_FALSE(sp::prepare(stereo({1.0f}, {1.0f}), SampleEdge::Clamp, none).has_value());
}

// The reported storage is what preparing allocates.
TEST(SampleLevels, ReportedStorageMatchesAllocations) {
  // The four recordings cover full stereo, mono, one too short for any further level (100 frames
  // halve to 50), and one whose right plane needs completing.
  for (const SharedSampleAsset& asset :
       {stereo(sine(48000, 3), sine(48000, 5)), stereo(sine(3001, 3), {}), stereo(sine(100, 1), sine(100, 1)),
        stereo(sine(500, 2), sine(20, 1))}) {
    const dsp::StorageSize expected = sp::storage_size(*asset);
    const ss::SincReader& kernels = sinc_reader();  // built once, outside the count
    test_support::AllocationCounter counter;
    auto prepared = sp::prepare(asset, SampleEdge::Clamp, kernels);
    // Both totals are read before the checks below, so that nothing those allocate is counted.
    const std::uint64_t allocations = counter.count();
    const std::uint64_t bytes = counter.bytes();
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->storage, expected);
    EXPECT_EQ(allocations, expected.allocations) << asset->frame_count();
    EXPECT_GE(bytes, expected.bytes);
    // Up to 64 extra bytes per allocation are accepted, while the number of allocations must match
    // exactly.
    EXPECT_LE(bytes, expected.bytes + 64 * expected.allocations);
  }
}

// Random lengths and values, huge and subnormal ones included: every result
// passes the checked constructor and reads finite where the input is finite.
TEST(SampleLevels, RandomRecordingsPrepare) {
  std::mt19937_64 rng(83);
  const float specials[] = {1e30f, -1e30f, std::numeric_limits<float>::denorm_min(), -1e-40f, 0.0f};
  for (int round = 0; round < 24; ++round) {
    // Adding 1 rules out an empty recording. The first twenty rounds stay at 3000 frames or fewer,
    // and the last four may reach 65536.
    const std::size_t frames = 1 + rng() % (round < 20 ? 3000 : 65536);
    std::vector<float> left(frames), right(round % 3 == 0 ? 0 : frames);
    // About a quarter of the left values are extremes; the rest lie between -1 and 1 in steps of
    // 0.001. The right plane, where there is one, holds only extremes.
    for (float& v : left) v = rng() % 4 == 0 ? specials[rng() % 5] : static_cast<float>(rng() % 2001) / 1000.0f - 1.0f;
    for (float& v : right) v = specials[rng() % 5];
    const auto asset = stereo(std::move(left), std::move(right));
    // Edge modes alternate by round while every third recording is mono, so both modes meet both
    // channel layouts.
    const auto prepared = sp::prepare(asset, round % 2 ? SampleEdge::Periodic : SampleEdge::Clamp, sinc_reader());
    ASSERT_TRUE(prepared.has_value()) << frames;
    const PreparedSample& s = *prepared->sample;
    EXPECT_EQ(s.further_levels(), sp::plan_levels(frames).count);
    for (std::size_t k = 1; k <= s.further_levels(); ++k) {
      for (float v : s.level(k).a) ASSERT_TRUE(std::isfinite(v));
      for (float v : s.level(k).b) ASSERT_TRUE(std::isfinite(v));
    }
  }
}

TEST(SampleRegion, FractionsGiveFramesOfAtLeastOne) {
  struct Case {
    float start, end;
    std::uint64_t frames, first, last;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Products are rounded down: 0.875 × 100 gives 87, and 0.34 × 3 gives an end of 1. An end at or
  // before the start still leaves one frame, and a start of 1.0 is held at the last frame, giving
  // 99 to 100. Finite values outside 0 to 1 are clamped, but NaN and infinities fall back to the
  // full range: a start of inf gives 0, not 99.
  const Case cases[] = {
      {0.0f, 1.0f, 100, 0, 100},   {0.25f, 0.75f, 100, 25, 75}, {0.5f, 0.5f, 100, 50, 51},
      {0.875f, 0.125f, 100, 87, 88},  {1.0f, 1.0f, 100, 99, 100},  {nan, nan, 100, 0, 100},
      {-inf, inf, 100, 0, 100},    {inf, -inf, 100, 0, 100},     {-3.0f, 7.0f, 10, 0, 10},
      {0.0f, 0.0f, 1, 0, 1},       {0.999f, 1.0f, 1, 0, 1},     {0.33f, 0.34f, 3, 0, 1},
  };
  for (const Case& c : cases) {
    const auto r = SampleRegion::create(c.start, c.end, c.frames);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.first) << c.start << " " << c.end << " " << c.frames;
    // The end is exclusive, so 50 and 51 describe the single frame 50.
    EXPECT_EQ(r->end, c.last) << c.start << " " << c.end << " " << c.frames;
  }
  // With no source frames there is no room for the one-frame minimum, so creation fails instead of
  // returning an empty region.
  const auto none = SampleRegion::create(0.0f, 1.0f, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(display_text(none.error()), "sample region requires source frames");
}

}  // namespace
}  // namespace synth::sample
