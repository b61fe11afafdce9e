/*
 * Checks the filter kernels of an oversampling engine, then the decimators and the up-and-down
 * channel built on them. The kernels are judged by symmetry and by their frequency response,
 * computed directly from the taps. The decimator turns a group of input samples into one output,
 * and impulses show which tap each sample meets. The channel raises one sample to four and brings
 * it back, so its tests look at delay, gain and how its histories empty.
 */
#include "fx/oversample/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "base/invariant.hpp"

namespace fx {
namespace {

// Magnitude in dB of the kernel `h` (tap i at position i) at `cycles` per
// sample.
double response_db(const std::vector<double>& h, double cycles) {
  // Sums the taps, each turned by its phase at that frequency. At 0 cycles this is the plain sum
  // of the taps; a magnitude of 0.5 reads as -6.02 dB.
  std::complex<double> sum = 0.0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    sum += h[i] * std::polar(1.0, -2.0 * std::numbers::pi * cycles * static_cast<double>(i));
  }
  return 20.0 * std::log10(std::abs(sum));
}

std::vector<double> full_halfband() {
  const auto taps = oversample::halfband_taps();
  std::vector<double> h(47, 0.0);
  // The halfband kernel is stored without its zeros. The 24 taps go to the even positions 0 to 46,
  // the odd ones stay zero, and the centre at 23 is 0.5. Stored taps 11 and 12 land on 22 and 24,
  // next to the centre.
  for (std::size_t j = 0; j < 24; ++j) h[2 * j] = taps[j];
  h[23] = 0.5;
  return h;
}

TEST(OversampleKernels, DecimationKernelShape) {
  const auto fir = oversample::kaiser_fir_79();
  ASSERT_EQ(fir.size(), 79u);
  // For a windowed low-pass the centre tap equals twice the cutoff in cycles per input sample,
  // here 2 × 0.2175. The mirror symmetry around index 39 gives the same delay at all frequencies.
  EXPECT_EQ(fir[39], 0.435f);
  for (std::size_t i = 0; i < 79; ++i) EXPECT_EQ(fir[i], fir[78 - i]) << i;
  const auto half = oversample::halfband_taps();
  EXPECT_EQ(half[11], half[12]);
  EXPECT_NEAR(half[11], 0.3160658f, 1e-7f);
  for (std::size_t j = 0; j < 24; ++j) EXPECT_EQ(half[j], half[23 - j]) << j;
  std::array<float, 24> filled{};
  oversample::halfband_taps(std::span<float, 24>(filled));
  EXPECT_EQ(filled, half);
}

TEST(OversampleKernels, DecimationKernelResponse) {
  const auto taps = oversample::kaiser_fir_79();
  const std::vector<double> h(taps.begin(), taps.end());
  // Frequencies below are fractions of the output rate: half a cycle per
  // sample of the kernel's input rate at each 1.0.
  EXPECT_NEAR(response_db(h, 0.435 / 2.0), -6.02, 0.01);
  double passband = 0.0;
  // The passband runs to 0.35 of the output rate, which is 16800 Hz for a 48000 Hz output.
  for (int k = 0; k <= 3500; ++k) passband = std::max(passband, std::fabs(response_db(h, k * 1e-4 / 2.0)));
  EXPECT_LE(passband, 0.002);
  double stopband = -1000.0;
  // Everything from half the output rate upward folds into the audio band when every second sample
  // is dropped, so this range has to be suppressed.
  for (int k = 0; k <= 5000; ++k) stopband = std::max(stopband, response_db(h, (0.5 + k * 1e-4) / 2.0));
  EXPECT_LE(stopband, -73.0);
}

TEST(OversampleKernels, HalfbandResponse) {
  const auto h = full_halfband();
  EXPECT_NEAR(response_db(h, 0.0), 0.0, 0.001);
  EXPECT_NEAR(response_db(h, 0.25), -6.02, 0.01);
  double stopband = -1000.0;
  // Halving the rate folds 0.32 to 0.5 cycles per sample onto 0.18 down to 0, so this stopband
  // protects the low part of the next stage's input.
  for (int k = 0; k <= 1800; ++k) stopband = std::max(stopband, response_db(h, 0.32 + k * 1e-4));
  EXPECT_LE(stopband, -80.0);
}

TEST(Oversampler, TapCountKeepsTheCentre) {
  const auto full = oversample::kaiser_fir_79();
  EXPECT_TRUE(std::ranges::equal(Oversampler(1, 79).fir(), full));
  const Oversampler short_kernel(1, 40);
  ASSERT_EQ(short_kernel.fir().size(), 40u);
  // A kernel of 40 taps is the first half of the 79 and ends on index 39, the largest tap.
  EXPECT_TRUE(std::ranges::equal(short_kernel.fir(), std::span(full).first(40)));
  EXPECT_TRUE(Oversampler(2, 0).fir().empty());
}

TEST(Oversampler, ModesByImpulse) {
  Oversampler pass(0, 79);
  const float four[4] = {0.75f, -1.0f, 2.0f, 3.0f};
  // Mode 0 does no filtering and returns the first sample of the group.
  EXPECT_EQ(pass.process(four), 0.75f);

  // Mode 1: an impulse as the second sample of a pair steps through the
  // even taps, one per output.
  Oversampler two(1, 79);
  const auto fir = oversample::kaiser_fir_79();
  const float impulse[2] = {0.0f, 1.0f};
  const float zeros[4] = {};
  EXPECT_EQ(two.process(impulse), fir[0]);
  // Each call moves the history on by two samples, so the impulse meets taps 2, 4 and so on up to
  // 78 at k = 39, and has left the kernel on the following call.
  for (std::size_t k = 1; k < 40; ++k) EXPECT_EQ(two.process(zeros), fir[2 * k]) << k;
  EXPECT_EQ(two.process(zeros), 0.0f);

  // Mode 2: an impulse as the fourth sample passes the halfband stage as
  // its first tap and then the first FIR tap.
  Oversampler four_to_one(2, 79);
  const float last[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  // The newest sample sits at tap 0 in both stages, so the first output is the product of the two
  // first taps.
  EXPECT_EQ(four_to_one.process(last), oversample::halfband_taps()[0] * fir[0]);

  // No taps: the output is 0 and the history is still written.
  Oversampler none(1, 0);
  EXPECT_EQ(none.process(impulse), 0.0f);
}

// In each mode the copy carries every history the mode reads.
TEST(Oversampler, CopyStateFrom) {
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Oversampler a(mode, 79), b(mode, 79), other_mode(mode == 2 ? 1 : 2, 79);
    for (int i = 0; i < 30; ++i) {
      const float x[4] = {std::sin(0.1f * i), 0.5f, -0.25f, 0.125f * i};
      a.process(x);
    }
    // A different mode refuses the copy by returning false, which leaves it to the caller to
    // handle; different tap counts in the same mode end the program instead.
    EXPECT_FALSE(other_mode.copy_state_from(a));
    ASSERT_TRUE(b.copy_state_from(a));
    // A history of 79 samples lasts 40 calls at two samples per call, so 60 calls read whatever
    // the copy brought over until it has gone.
    for (int i = 0; i < 60; ++i) {
      const float x[4] = {0.3f, -0.1f * i, 0.2f, 0.0f};
      EXPECT_EQ(a.process(x), b.process(x)) << i;
    }
  }
}

TEST(Oversampler, RefusedShapes) {
  struct Case {
    std::uint8_t mode;
    std::size_t taps;
    const char* message;
  };
  const Case cases[] = {{3, 79, "oversampler mode out of range"}, {1, 129, "oversampler tap count exceeds its history"}};
  for (const Case& c : cases) {
    try {
      Oversampler o(c.mode, c.taps);
      // Reached when the constructor accepts the shape, so a missing exception counts as a
      // failure.
      ADD_FAILURE() << c.message;
    } catch (const base::InvariantFailure& failure) {
      EXPECT_EQ(failure.message(), c.message);
    }
  }
  // 128 taps is the largest count allowed, one below the refused 129.
  EXPECT_EQ(Oversampler(1, 128).fir().size(), 128u);
}

TEST(OversamplerDeathTest, CopyWithOtherFirLength) {
  Oversampler a(1, 79);
  const Oversampler b(1, 40);
  EXPECT_DEATH(a.copy_state_from(b), "oversampler FIR lengths differ");
}

TEST(OversampledChannel, ImpulseCentredAtFortyTwo) {
  OversampledChannel channel;
  std::vector<float> out;
  for (int n = 0; n < 120; ++n) out.push_back(channel.downsample(channel.upsample(n == 0 ? 1.0f : 0.0f)));
  std::size_t peak = 0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    if (std::fabs(out[n]) > std::fabs(out[peak])) peak = n;
  }
  EXPECT_EQ(peak, 42u);
  // The response mirrors around frame 42, so the round trip delays the signal by 42 frames without
  // bending its phase. The sum of the outputs, close to 1, is the gain for a constant input.
  for (std::size_t k = 1; k <= 42; ++k) EXPECT_NEAR(out[42 - k], out[42 + k], 1e-6f) << k;
  double sum = 0.0;
  for (float v : out) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-3);
}

TEST(OversampledChannel, LowSineDelayedByFortyTwo) {
  OversampledChannel channel;
  std::vector<float> in, out;
  for (int n = 0; n < 600; ++n) {
    in.push_back(0.8f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * n / 48000.0)));
    out.push_back(channel.downsample(channel.upsample(in.back())));
  }
  // The comparison starts at 200, long after the filters have filled, so the start-up frames do
  // not count against the tolerance.
  for (std::size_t n = 200; n < out.size(); ++n) EXPECT_NEAR(out[n], in[n - 42], 1e-3f) << n;
}

TEST(OversampledChannel, SilenceIsExact) {
  OversampledChannel channel;
  EXPECT_TRUE(channel.is_silent());
  channel.downsample(channel.upsample(0.5f));
  EXPECT_FALSE(channel.is_silent());
  int frames = 0;
  while (!channel.is_silent() && frames < 1000) {
    channel.downsample(channel.upsample(0.0f));
    ++frames;
  }
  EXPECT_TRUE(channel.is_silent());
  // The histories have a finite length, so the sound leaves them completely after a bounded number
  // of zero frames and does not fade away slowly.
  EXPECT_LT(frames, 200);

  channel.downsample(channel.upsample(std::nanf("")));
  for (int i = 0; i < 300; ++i) channel.downsample(channel.upsample(0.0f));
  channel.reset();
  EXPECT_TRUE(channel.is_silent());
  // The comparison with 0 also fails on NaN, so it shows that none is left in the histories after
  // the reset.
  EXPECT_EQ(channel.downsample(channel.upsample(0.0f)), 0.0f);
}

TEST(OversampledChannel, NanInAHistoryIsSound) {
  OversampledChannel channel;
  std::array<float, 4> y{0.0f, std::nanf(""), 0.0f, 0.0f};
  channel.downsample(y);
  // NaN is not equal to zero, so a history holding one counts as sound. A test of the form x > 0
  // would miss it, because that comparison is false for NaN.
  EXPECT_FALSE(channel.is_silent());
}

} // namespace
} // namespace fx
