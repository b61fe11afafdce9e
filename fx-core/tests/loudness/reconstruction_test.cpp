/*
 * Checks a stereo true-peak limiter that works in blocks of 128 frames and returns each input
 * frame 384 frames later. Signals go in one frame at a time, and the tests then look at the output
 * or at the block gains, which are read one block after the block they belong to. Peak tests
 * measure the output with the limiter's own interpolation kernel and with a much longer 4× sinc
 * computed separately. The limiter carries state from frame to frame, so each case starts with a
 * newly built one.
 */
#include "fx/loudness/reconstruction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "base/numbers.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using base::kInfF;
using base::kNaNF;

struct Stereo {
  std::vector<float> left, right;
};

// The output is as long as the input: it opens with 384 frames of delay, and the last 384 input
// frames stay inside the limiter.
Stereo run(TruePeakLimiter& limiter, const Stereo& in) {
  Stereo out;
  for (std::size_t n = 0; n < in.left.size(); ++n) {
    const auto y = limiter.process_frame(in.left[n], in.right[n]);
    out.left.push_back(y[0]);
    out.right.push_back(y[1]);
  }
  return out;
}

// Final gains of every block, read just after each was finalised.
std::vector<std::array<float, 2>> block_gains(TruePeakLimiter& limiter, const Stereo& in) {
  std::vector<std::array<float, 2>> gains;
  for (std::size_t n = 0; n < in.left.size(); ++n) {
    limiter.process_frame(in.left[n], in.right[n]);
    // The first read is at n = 255, the last frame of block 1, and asks for 255 / 128 - 1 = block
    // 0. Entry i of the result is therefore block i.
    if (n % 128 == 127 && n >= 255) gains.push_back(limiter.final_gains(n / 128 - 1));
  }
  return gains;
}

std::uint32_t lcg(std::uint32_t& state) {
  // Unsigned arithmetic wraps modulo 2^32, which is defined behaviour and gives the same sequence
  // on every platform.
  state = state * 1664525u + 1013904223u;
  return state;
}

float noise(std::uint32_t& state, float amplitude) {
  // The top 24 bits fit a binary32 mantissa exactly. Divided by 2^23 they span 0 to just under 2,
  // so the result lies in [-amplitude, amplitude).
  return amplitude * (static_cast<float>(lcg(state) >> 8) / 8388608.0f - 1.0f);
}

enum class Signal { square, quarter_sine, noise };

// White noise band-limited to 0.45 × rate, as sampled audio is: a
// Hann-windowed sinc of 255 taps.
std::vector<float> band_limited_noise(std::uint32_t seed, std::size_t frames, float amplitude) {
  constexpr int kHalf = 127;
  // The 254 extra samples give every output frame its full 255 taps, so the signal has no fade at
  // either end.
  std::vector<float> white(frames + 2 * kHalf);
  for (float& v : white) v = noise(seed, amplitude);
  std::vector<double> h(2 * kHalf + 1);
  for (int m = -kHalf; m <= kHalf; ++m) {
    const double x = 0.9 * m;
    // The factor 0.9 is twice the cutoff of 0.45 × rate. The centre tap is set to the sinc's limit
    // because the formula would divide zero by zero there.
    const double s = m == 0 ? 0.9 : 0.9 * std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    h[m + kHalf] = s * (0.5 + 0.5 * std::cos(std::numbers::pi * m / (kHalf + 1)));
  }
  std::vector<float> out(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    double y = 0.0;
    for (int m = 0; m <= 2 * kHalf; ++m) y += h[m] * white[n + m];
    out[n] = static_cast<float>(y);
  }
  return out;
}

Stereo make(Signal signal, std::size_t frames) {
  Stereo s;
  // Different seeds keep the two channels from being copies of each other. Noise returns here, so
  // its case in the switch below is there only to cover the enumeration.
  if (signal == Signal::noise) return {band_limited_noise(12345, frames, 4.0f), band_limited_noise(777, frames, 4.0f)};
  for (std::size_t n = 0; n < frames; ++n) {
    float l = 0.0f, r = 0.0f;
    switch (signal) {
      case Signal::square:  // 1, 1, -1, -1: its reconstruction peaks at √2
        l = (n / 2) % 2 == 0 ? 1.0f : -1.0f;
        r = -l;
        break;
      case Signal::quarter_sine:  // rate/4 at 45°, +6 dBFS
        // The samples fall at ±√2 while the sine itself peaks at 2, so a meter that looks only at
        // samples reads 3 dB too little.
        l = static_cast<float>(2.0 * std::sin(std::numbers::pi / 2.0 * static_cast<double>(n) + std::numbers::pi / 4.0));
        r = 0.5f * l;
        break;
      case Signal::noise:
        break;
    }
    s.left.push_back(l);
    s.right.push_back(r);
  }
  return s;
}

TEST(TruePeakKernel, PhasesAreNormalisedFractionalDelays) {
  const TruePeakKernel& kernel = true_peak_kernel();
  // Phase 0 is a lone 1 at the centre tap 64, so it reproduces the sample itself. The other phases
  // interpolate between samples.
  for (std::size_t k = 0; k < TruePeakKernel::kTaps; ++k) EXPECT_EQ(kernel.at(k, 0), k == 64 ? 1.0f : 0.0f);
  for (std::size_t p = 0; p < 8; ++p) {
    double sum = 0.0;
    for (std::size_t k = 0; k < TruePeakKernel::kTaps; ++k) sum += kernel.at(k, p);
    // The taps of a phase sum to 1, so a constant level reads the same at every phase.
    EXPECT_NEAR(sum, 1.0, 1e-6) << p;
    if (p > 0) {
      EXPECT_NEAR(kernel.at(0, p), 0.0f, 1e-9f) << p;
      EXPECT_NEAR(kernel.at(128, p), 0.0f, 1e-9f) << p;
    }
    // A sampled sine: phase p gives its value p/8 of a frame before the centre.
    for (double cycles : {0.01, 0.07, 0.2}) {
      const double omega = 2.0 * std::numbers::pi * cycles;
      double y = 0.0;
      for (std::size_t k = 0; k < TruePeakKernel::kTaps; ++k) y += kernel.at(k, p) * std::sin(omega * k + 0.3);
      // For p = 4 the expected value is the sine at 63.5, halfway between taps 63 and 64. Phases
      // count backwards from the centre, so a reversed tap order would fail here.
      EXPECT_NEAR(y, std::sin(omega * (64.0 - p / 8.0) + 0.3), 2e-3) << p << " " << cycles;
    }
  }
}

TEST(LimiterTrim, NonFiniteGivesZeroAndProductsAreClamped) {
  struct Case {
    float in, gain, out;
  };
  // Infinity gives 0 and not the clamp limit, while a finite product such as -9.0e5 × 2 is held at
  // -1.0e6.
  const Case cases[] = {{0.5f, 2.0f, 1.0f}, {kNaNF, 1.0f, 0.0f}, {kInfF, 1.0f, 0.0f}, {-kInfF, 1.0f, 0.0f},
                        {2.0e6f, 1.0f, 1.0e6f}, {-9.0e5f, 2.0f, -1.0e6f}};
  for (const Case& c : cases) {
    const auto y = limiter_trim(c.in, -c.in, c.gain);
    EXPECT_EQ(y[0], c.out) << c.in;
    EXPECT_EQ(y[1], c.out == 0.0f ? 0.0f : -c.out) << c.in;
  }
}

TEST(TruePeakLimiter, DelaysByThreeBlocksAndSilenceFollowsTheDelayLine) {
  TruePeakLimiter limiter(48000.0f, {});
  EXPECT_TRUE(limiter.is_silent());
  for (std::size_t n = 0; n < 800; ++n) {
    const auto y = limiter.process_frame(n == 0 ? 0.5f : 0.0f, n == 0 ? -0.25f : 0.0f);
    // Exact equality holds only if the gain is exactly 1 and the output path does no
    // interpolation. The impulse of frame 0 leaves at frame 3 × 128 = 384.
    EXPECT_EQ(y[0], n == 384 ? 0.5f : 0.0f) << n;
    EXPECT_EQ(y[1], n == 384 ? -0.25f : 0.0f) << n;
    // Silence is asked after the frame is processed, so it is already true at n = 384, the very
    // call that puts the impulse out.
    EXPECT_EQ(limiter.is_silent(), n >= 384) << n;
  }
  limiter.process_frame(0.1f, 0.0f);
  EXPECT_FALSE(limiter.is_silent());
  limiter.reset();
  EXPECT_TRUE(limiter.is_silent());
}

TEST(TruePeakLimiter, HoldKeepsTheGainForWholeBlocksBeforeRelease) {
  struct Case {
    float hold_ms;
    std::size_t flat_blocks;
  };
  // Without hold the block after the loudest one stays flat too: its window
  // still holds the loud frames. A hold of 10 ms is ⌈3.75⌉ = 4 blocks.
  const Case cases[] = {{0.0f, 1}, {10.0f, 4}, {5.0f, 2}, {20.0f, 8}};
  for (const Case& c : cases) {
    TruePeakLimiterParameters p;
    p.hold_ms = c.hold_ms;
    TruePeakLimiter limiter(48000.0f, p);
    // Growing loud blocks, then silence.
    Stereo in;
    for (std::size_t n = 0; n < 128 * 30; ++n) {
      // Blocks 4 to 7 have levels 5, 6, 7 and 8. Because the level keeps growing, the last fall of
      // the gain belongs to the loudest block, and the hold can be counted from there.
      const float level = n >= 128 * 4 && n < 128 * 8 ? 1.0f + static_cast<float>(n / 128) : 0.0f;
      in.left.push_back(n % 2 ? level : -level);
      in.right.push_back(0.0f);
    }
    const auto gains = block_gains(limiter, in);
    std::size_t last_down = 0;
    for (std::size_t b = 1; b < gains.size(); ++b) {
      if (gains[b][0] < gains[b - 1][0]) last_down = b;
    }
    ASSERT_GT(last_down, 0u);
    for (std::size_t b = last_down + 1; b <= last_down + c.flat_blocks; ++b) {
      EXPECT_EQ(gains[b][0], gains[last_down][0]) << c.hold_ms << " block " << b;
    }
    // The gain must rise in the first block after the flat ones, so a hold that is one block too
    // long fails as well as one that is too short.
    EXPECT_GT(gains[last_down + c.flat_blocks + 1][0], gains[last_down][0]) << c.hold_ms;
  }
}

TEST(TruePeakLimiter, TransientLinkSharesOrSeparatesTheChannelGains) {
  for (float link : {0.0f, 1.0f}) {
    TruePeakLimiterParameters p;
    p.stereo_link = link;
    TruePeakLimiter limiter(48000.0f, p);
    Stereo in = make(Signal::quarter_sine, 128 * 20);
    // The left channel peaks at 2 between samples and the right now at 0.1. Any reduction seen on
    // the right can only come through the link.
    for (float& r : in.right) r *= 0.1f;  // the right channel needs no reduction
    const auto gains = block_gains(limiter, in);
    bool reduced = false;
    for (const auto& g : gains) {
      reduced = reduced || g[0] < 0.9f;
      if (link == 1.0f) {
        EXPECT_EQ(g[0], g[1]);
      } else {
        EXPECT_EQ(g[1], 1.0f);
      }
    }
    // Without this check, a limiter that never reduced anything would pass both branches above.
    EXPECT_TRUE(reduced);
  }
}

TEST(TruePeakLimiter, ReleaseLinkLetsBothChannelsRecoverByTheSmallerStep) {
  for (float link : {0.0f, 1.0f}) {
    TruePeakLimiterParameters p;
    // The transient link is off so that the two gains fall by different amounts. With equal gains,
    // the release link would have nothing to show.
    p.stereo_link = 0.0f;
    p.release_link = link;
    TruePeakLimiter limiter(48000.0f, p);
    Stereo in = make(Signal::quarter_sine, 128 * 40);
    for (std::size_t n = 0; n < in.left.size(); ++n) {
      // After ten loud blocks both channels go silent and only the release is left. The left peak
      // is 6 and the right peak 1, so both need reduction, but by very different amounts.
      if (n >= 128 * 10) in.left[n] = in.right[n] = 0.0f;
      in.left[n] *= 3.0f;  // the left channel needs far more reduction
    }
    const auto gains = block_gains(limiter, in);
    bool differ = false;
    std::size_t compared = 0;
    for (std::size_t b = 12; b < gains.size(); ++b) {
      const float up_l = gains[b][0] - gains[b - 1][0];
      const float up_r = gains[b][1] - gains[b - 1][1];
      // Steps are compared only while both gains were below 1 and the left one is rising. A
      // channel already back at 1 has no step left to take.
      if (!(gains[b - 1][0] < 1.0f && gains[b - 1][1] < 1.0f) || up_l <= 0.0f) continue;
      ++compared;
      if (link == 1.0f) {
        EXPECT_NEAR(up_l, up_r, 1e-6f) << b;
      }
      differ = differ || std::fabs(up_l - up_r) > 1e-4f;
    }
    EXPECT_GT(compared, 0u);
    EXPECT_EQ(differ, link == 0.0f);
  }
}

TEST(TruePeakLimiter, ContourShapesTheCrossfadeInsideABlock) {
  struct Case {
    float contour;
    double w32, w64;  // weight at positions 32 and 64 of a block
  };
  // At position 32, t is 0.25. Contour 0 is the straight line, 0.25; contour 1 is 10t³ - 15t⁴ +
  // 6t⁵ = 0.103515625; contour 0.5 is their mean. All three meet at 0.5 in mid-block.
  const Case cases[] = {{0.0f, 0.25, 0.5}, {1.0f, 0.103515625, 0.5}, {0.5f, 0.5 * (0.25 + 0.103515625), 0.5}};
  for (const Case& c : cases) {
    TruePeakLimiterParameters p;
    p.gain_contour = c.contour;
    p.release_ms = 5.0f;
    TruePeakLimiter limiter(48000.0f, p);
    // A DC level that steps up and down, so that block gains change.
    bool checked = false;
    std::vector<std::array<float, 2>> finals(64);
    std::vector<float> in, out;
    for (std::size_t n = 0; n < 128 * 40; ++n) {
      const float x = (n / 128) % 6 < 3 ? 0.4f : 1.5f;
      in.push_back(x);
      out.push_back(limiter.process_frame(x, x)[0]);
      if (n % 128 == 127 && n >= 255) finals[n / 128 - 1] = limiter.final_gains(n / 128 - 1);
    }
    for (std::size_t k = 3; k + 3 < 40; ++k) {
      // Output block k carries input block k - 3, fading from that block's final gain to the next
      // one's. For k = 10, output frame 1312 is input frame 928 scaled between the gains of blocks
      // 7 and 8.
      const float a = finals[k - 3][0], b = finals[k - 2][0];
      // The weight is found by dividing by b - a, so nearly equal gains would magnify rounding
      // beyond the tolerance.
      if (std::fabs(b - a) < 0.05f) continue;
      for (auto [pos, w] : {std::pair<std::size_t, double>{32, c.w32}, {64, c.w64}}) {
        const std::size_t n = 128 * k + pos;
        const double ratio = out[n] / in[n - 384];
        EXPECT_NEAR((ratio - a) / (b - a), w, 1e-4) << c.contour << " block " << k;
        checked = true;
      }
    }
    EXPECT_TRUE(checked);
  }
}

// An independent reference: a 4× Kaiser-windowed sinc (beta 14) with 512
// frames on each side, far longer and flatter than the limiter's kernel.
double oversampled_peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  // Reads 512 frames on either side of every position, so from must be at least 512 and to at most
  // the size less 512. The callers keep 520 clear at both ends.
  constexpr int kHalf = 512;
  constexpr double kBeta = 14.0;
  auto bessel_i0 = [](double v) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
      // Each term is the previous one times (v / 2k)², the power series of I0. Arguments reach 14
      // at most, where 60 terms are ample.
      term *= (v / (2.0 * k)) * (v / (2.0 * k));
      sum += term;
    }
    return sum;
  };
  std::vector<double> h(4 * (2 * kHalf + 1));
  for (int q = 0; q < 4; ++q) {
    for (int m = -kHalf; m <= kHalf; ++m) {
      // Distance from sample n + m to the read position n + q/4. It reaches 512.75 at most, and
      // dividing by 513 keeps u inside the window.
      const double d = q / 4.0 - m;
      const double u = d / (kHalf + 1);
      const double window = bessel_i0(kBeta * std::sqrt(std::max(0.0, 1.0 - u * u))) / bessel_i0(kBeta);
      const double s = d == 0.0 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
      h[q * (2 * kHalf + 1) + (m + kHalf)] = s * window;
    }
  }
  double peak = 0.0;
  for (std::size_t n = from; n < to; ++n) {
    for (int q = 0; q < 4; ++q) {
      // Eight partial sums: the same value to rounding, without one long
      // dependency chain.
      double part[8] = {};
      const double* row = &h[q * (2 * kHalf + 1)];
      const float* at = &x[n - kHalf];
      int m = 0;
      for (; m + 8 <= 2 * kHalf + 1; m += 8) {
        for (int j = 0; j < 8; ++j) part[j] += at[m + j] * row[m + j];
      }
      // 1025 taps are 128 groups of eight and one left over, which is added here.
      for (; m <= 2 * kHalf; ++m) part[0] += at[m] * row[m];
      const double y = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
      peak = std::max(peak, std::fabs(y));
    }
  }
  return peak;
}

// The output reconstructed with the limiter's own kernel at eight positions.
double kernel_peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  const TruePeakKernel& kernel = true_peak_kernel();
  double peak = 0.0;
  // Starting 128 frames after from keeps the whole 129-tap window inside the range, so the
  // start-up delay before it is not measured. A range of 128 frames or fewer gives 0.
  for (std::size_t newest = from + 128; newest < to; ++newest) {
    for (std::size_t p = 0; p < 8; ++p) {
      float y = 0.0f;
      for (std::size_t k = 0; k < 129; ++k) y += kernel.at(k, p) * x[newest - 128 + k];
      peak = std::max(peak, static_cast<double>(std::fabs(y)));
    }
  }
  return peak;
}

TEST(TruePeakLimiter, HoldsTheTruePeakCeiling) {
  for (float ceiling_db : {-1.0f, -6.0f}) {
    for (Signal signal : {Signal::square, Signal::quarter_sine, Signal::noise}) {
      TruePeakLimiterParameters p;
      p.ceiling_db = ceiling_db;
      TruePeakLimiter limiter(48000.0f, p);
      const Stereo out = run(limiter, make(signal, 5000));
      const double ceiling = std::pow(10.0, ceiling_db / 20.0);
      for (const auto* channel : {&out.left, &out.right}) {
        // The limiter's own kernel must read below the ceiling less its margin, with 1e-5 allowed
        // for rounding. The longer meter below only has to stay under the ceiling itself, and the
        // margin covers the difference between the two.
        EXPECT_LE(kernel_peak(*channel, 384, channel->size()),
                  ceiling * TruePeakLimiter::kCeilingMargin * (1.0 + 1e-5))
            << ceiling_db << " " << static_cast<int>(signal);
        EXPECT_LE(oversampled_peak(*channel, 384 + 520, channel->size() - 520), ceiling)
            << ceiling_db << " " << static_cast<int>(signal);
      }
      // Loud enough to be limited at all.
      EXPECT_GT(kernel_peak(out.left, 384, out.left.size()), ceiling * 0.8);
    }
  }
}

// The ceiling holds as a long 4× meter reads the output, on full-band noise
// (10 s, σ 0.5 per channel, whose top of band the limiter's own kernel
// under-reads), noise band-limited to 0.45 × rate, a rate/4 sine at 45°,
// and alternating-sign pulses: doublets, short bursts at half the rate, and
// a period-3 pulse train.
TEST(TruePeakLimiter, HoldsTheCeilingAsAFourTimesMeterReadsIt) {
  struct Case {
    const char* name;
    Stereo in;
  };
  std::vector<Case> cases;
  {
    std::mt19937 rng(1);
    // The generator's sequence is fixed by the standard but the distribution's algorithm is not,
    // so the samples can differ between standard libraries.
    std::normal_distribution<double> gauss(0.0, 0.5);
    Stereo s;
    for (std::size_t n = 0; n < 480000; ++n) {
      s.left.push_back(static_cast<float>(gauss(rng)));
      s.right.push_back(static_cast<float>(gauss(rng)));
    }
    cases.push_back({"full-band noise", std::move(s)});
  }
  cases.push_back({"band-limited noise", {band_limited_noise(4242, 24000, 3.0f), band_limited_noise(99, 24000, 3.0f)}});
  cases.push_back({"rate/4 sine at 45 degrees", make(Signal::quarter_sine, 24000)});
  // Takes a plain function pointer, so the shapes must be lambdas without captures. The right
  // channel is inverted and at half level.
  const auto pulses = [](float (*shape)(std::size_t)) {
    Stereo s;
    for (std::size_t n = 0; n < 24000; ++n) {
      s.left.push_back(shape(n));
      s.right.push_back(-0.5f * shape(n));
    }
    return s;
  };
  cases.push_back({"doublets", pulses([](std::size_t n) {
                     return n % 64 == 0 ? 1.5f : (n % 64 == 1 ? -1.5f : 0.0f);
                   })});
  cases.push_back({"half-rate bursts", pulses([](std::size_t n) {
                     const std::size_t k = n % 256;
                     return k < 16 ? (k % 2 == 0 ? 1.2f : -1.2f) : 0.0f;
                   })});
  cases.push_back({"period-3 pulses", pulses([](std::size_t n) {
                     return n % 3 == 0 ? 1.2f : (n % 3 == 1 ? -1.2f : 0.0f);
                   })});

  // The limiters below use default parameters, while this bound of -1 dB, about 0.891, is written
  // out by hand. A change of the default ceiling has to be matched here.
  const double ceiling = std::pow(10.0, -1.0 / 20.0);
  for (const Case& c : cases) {
    TruePeakLimiter limiter(48000.0f, {});
    const Stereo out = run(limiter, c.in);
    for (const auto* channel : {&out.left, &out.right}) {
      EXPECT_LE(oversampled_peak(*channel, 384 + 520, channel->size() - 520), ceiling) << c.name;
    }
  }
}

// Material under the ceiling passes untouched: a −20 dBFS sine keeps every
// block gain at 1 and comes out as it went in, three blocks later.
TEST(TruePeakLimiter, QuietSineIsNotReduced) {
  Stereo in;
  for (std::size_t n = 0; n < 48000; ++n) {
    const double t = static_cast<double>(n) / 48000.0;
    // 997 shares no factor with 48000, so the sine meets new sample points throughout the second
    // and does not repeat a short pattern.
    const float v = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 997.0 * t));
    in.left.push_back(v);
    in.right.push_back(-v);
  }
  TruePeakLimiter limiter(48000.0f, {});
  for (std::size_t n = 0; n < in.left.size(); ++n) {
    const auto y = limiter.process_frame(in.left[n], in.right[n]);
    const float want_left = n >= 384 ? in.left[n - 384] : 0.0f;
    const float want_right = n >= 384 ? in.right[n - 384] : 0.0f;
    // Exact comparison: a gain even one bit below 1 would show up here.
    ASSERT_EQ(y[0], want_left) << n;
    ASSERT_EQ(y[1], want_right) << n;
    if (n % 128 == 127 && n >= 255) {
      const auto g = limiter.final_gains(n / 128 - 1);
      ASSERT_EQ(g[0], 1.0f) << n;
      ASSERT_EQ(g[1], 1.0f) << n;
    }
  }
}

TEST(TruePeakLimiter, VectorSumsGiveThePortableBits) {
  // Without AVX2 there is no vector path to compare, so the test is skipped and not counted as
  // passed.
  if (!base::cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  TruePeakLimiter vector(48000.0f, {}), portable(48000.0f, {});
  vector.force_portable_sums(false);
  portable.force_portable_sums(true);
  const Stereo in = make(Signal::noise, 2048);
  const Stereo a = run(vector, in), b = run(portable, in);
  // Comparing bytes is stricter than comparing floats: it also tells 0 from -0.
  EXPECT_EQ(std::memcmp(a.left.data(), b.left.data(), a.left.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.right.data(), b.right.data(), a.right.size() * sizeof(float)), 0);
}

TEST(TruePeakLimiter, SanitisesAndAllocatesOnlyAtConstruction) {
  test_support::AllocationCounter counter;
  // Finite values out of range are clamped, as 2000 ms of release becomes 1000, while NaN and
  // infinity are replaced by a fixed value, such as 0.35 for program_release. A NaN sample rate
  // becomes 48000.
  TruePeakLimiter limiter(kNaNF, {kNaNF, 5.0f, 2000.0f, -3.0f, kInfF, 2.0f, -1.0f, kNaNF});
  EXPECT_EQ(counter.count(), TruePeakLimiter::storage_size().allocations);
  EXPECT_EQ(limiter.sample_rate(), 48000.0f);
  const TruePeakLimiterParameters& p = limiter.parameters();
  EXPECT_EQ(p.trim_db, 0.0f);
  EXPECT_EQ(p.ceiling_db, 0.0f);
  EXPECT_EQ(p.release_ms, 1000.0f);
  EXPECT_EQ(p.hold_ms, 0.0f);
  EXPECT_EQ(p.program_release, 0.35f);
  EXPECT_EQ(p.stereo_link, 1.0f);
  EXPECT_EQ(p.release_link, 0.0f);
  EXPECT_EQ(p.gain_contour, 0.65f);
  // 0.95 since the target also covers the kernel's loss near half the rate
  // (it was cos(π/16) = 0.98078525, which full-band noise overshoots).
  EXPECT_EQ(limiter.ceiling_gain(), 0.95f);

  const Stereo in = make(Signal::noise, 1000);
  // Building the noise allocates vectors, so the count restarts here. From this point parameter
  // changes, processing, the silence query and the reset must all run without allocating.
  counter.reset();
  for (std::size_t n = 0; n < in.left.size(); ++n) {
    limiter.set_parameters({6.0f, -3.0f, 50.0f, 10.0f, 0.5f, 0.5f, 1.0f, 0.3f});
    limiter.process_frame(in.left[n], in.right[n]);
    (void)limiter.is_silent();
  }
  limiter.reset();
  EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace fx
