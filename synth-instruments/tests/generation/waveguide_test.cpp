/*
 * Tests a plucked-string loop: excite tunes the delay and adds a filtered noise burst to the loop
 * buffer, and render_sample or render_block then reads the string out while moving the write
 * index. The tests cover buffer sizing, tuning limits, loop gain, measured pitch and decay, and
 * the burst recomputed by hand. Noise state, buffer contents, energy and write index persist
 * between calls, so equal output needs equal seeds and the same call sequence. Many comparisons
 * are exact, which ties them to the order of the floating-point operations. The last tests hold
 * the block and AVX2 paths to the sample-by-sample and portable results.
 */
#include "synth/generation/waveguide.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::Waveguide;

// Advances the waveguide by n samples, so a second call continues the same note where the first
// one stopped.
std::vector<float> render(Waveguide& w, std::size_t n) {
  std::vector<float> out(n);
  for (float& s : out) s = w.render_sample();
  return out;
}

// The Hann-windowed spectrum of `signal` at `frequency`, over `length`
// samples from `start`.
std::complex<double> component(const std::vector<float>& signal, std::size_t start, std::size_t length,
                               double frequency, double rate) {
  std::complex<double> sum = 0.0;
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  for (std::size_t i = 0; i < length; ++i) {
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / length);
    // Time counts from the start of the signal, not of the window. The phases of two windows then
    // share one reference, and a tone exactly at `frequency` shows the same phase in both.
    const double t = static_cast<double>(start + i);
    sum += window * signal[start + i] * std::polar(1.0, -w * t);
  }
  return sum;
}

TEST(WaveguideBuffers, SizedOnceFromRateAndMinimum) {
  // Pins the single-precision product behind the 44100 Hz case: rounded up it is 2228, and 8 more
  // samples give the 2236 expected below.
  EXPECT_EQ(2205.0f * 1.01f, 2227.05f);
  struct Case {
    float rate;
    std::size_t length;
  };
  // The lengths fit rate / minimum × 1.01, rounded up, plus 8: 48000 / 20 is 2400, then 2424, then
  // 2432. A NaN rate gives the 48000 Hz size, and 1000 Hz gives the 8000 Hz size.
  const Case cases[] = {{48000.0f, 2432}, {44100.0f, 2236}, {8000.0f, 412},
                        {std::numeric_limits<float>::quiet_NaN(), 2432}, {1000.0f, 412}};
  for (const Case& c : cases) {
    const Waveguide w = Waveguide::create(c.rate, 20.0f, 1);
    EXPECT_EQ(w.buffer_length(), c.length) << c.rate;
  }
  // The minimum frequency is at least 5 Hz and at most rate / 8.
  EXPECT_EQ(Waveguide::create(48000.0f, 1.0f, 1).minimum_frequency(), 5.0f);
  EXPECT_EQ(Waveguide::create(48000.0f, 1e9f, 1).minimum_frequency(), 6000.0f);
  // An infinite minimum falls back to 20 Hz instead of being clamped to the upper bound, unlike
  // the large finite value above.
  EXPECT_EQ(Waveguide::create(48000.0f, std::numeric_limits<float>::infinity(), 1).minimum_frequency(), 20.0f);
}

TEST(WaveguideTuning, FrequencyClampedAndDelayAtLeastTwo) {
  Waveguide w = Waveguide::create(48000.0f, 20.0f, 0);
  // A zero seed is replaced by a fixed nonzero one, because xorshift started from zero yields
  // zeros forever.
  EXPECT_EQ(w.seed(), 795749149u);
  EXPECT_EQ(w.frequency(), 220.0f);
  struct Case {
    float request;
    float tuned;
  };
  // Finite requests are clamped to the range from the minimum frequency to rate / 8, here 20 to
  // 6000 Hz. Requests that are not finite give 220 Hz, so infinity does not end up at the upper
  // limit.
  const Case cases[] = {
      {1e6f, 6000.0f},
      {1.0f, 20.0f},
      {-50.0f, 20.0f},
      {std::numeric_limits<float>::quiet_NaN(), 220.0f},
      {std::numeric_limits<float>::infinity(), 220.0f},
      {440.0f, 440.0f},
  };
  for (const Case& c : cases) {
    w.excite(c.request, 1.0f, 0.8f, 0.2f);
    EXPECT_EQ(w.frequency(), c.tuned) << c.request;
    EXPECT_GE(w.delay_length(), 2.0f);
    // The delay length is a whole number of samples, which lets other tests convert it to an index
    // without losing a fraction.
    EXPECT_EQ(w.delay_length(), std::floor(w.delay_length()));
    EXPECT_LT(w.delay_length(), static_cast<float>(w.buffer_length()));
  }
  // At 8000 Hz the ceiling is 8000 / 8 = 1000 Hz, the shortest loop this rate allows.
  Waveguide slow = Waveguide::create(8000.0f, 20.0f, 1);
  slow.excite(1e9f, 1.0f, 0.8f, 0.2f);
  EXPECT_EQ(slow.frequency(), 1000.0f);
  EXPECT_GE(slow.delay_length(), 2.0f);
}

TEST(WaveguideTuning, UndampedLoopGainIsTheNoGainCeiling) {
  Waveguide w = Waveguide::create(48000.0f, 20.0f, 1);
  w.set_damping(0.0f);
  w.set_decay(1e6f);
  w.excite(110.0f, 1.0f, 0.8f, 0.2f);
  // H = 1 and F(1) is 1 up to rounding: the gain is 0.999999 / F(1).
  EXPECT_NEAR(w.loop_gain(), 0.999999f, 3e-7f);
  // A short decay makes the decay gain the smallest of the three.
  w.set_decay(0.1f);
  // The loop is retuned before the gain is read, so the new decay is taken into account. A 60 dB
  // fall in 0.1 s at 110 Hz spans 11 periods, about 5.5 dB or a factor near 0.53 per period, well
  // below the 0.99 bound.
  w.tune_delay_line();
  EXPECT_LT(w.loop_gain(), 0.99f);
  EXPECT_GT(w.loop_gain(), 0.0f);
  // A NaN decay gain falls back to the no-gain ceiling.
  w.set_decay(std::numeric_limits<float>::quiet_NaN());
  w.tune_delay_line();
  EXPECT_NEAR(w.loop_gain(), 0.999999f, 3e-7f);
}

TEST(WaveguideMeasured, FundamentalPitchAndDecay) {
  constexpr double kRate = 48000.0;
  Waveguide w = Waveguide::create(48000.0f, 20.0f, 12345);
  w.set_decay(1.0f);
  w.excite(220.0f, 1.0f, 0.8f, 0.2f);
  const std::vector<float> out = render(w, 48000);

  // Each window lasts 0.2 s, or 44 periods of 220 Hz, long enough to keep the neighbouring
  // harmonics out of the Hann main lobe. The first starts 0.2 s in, past the attack, and the
  // second ends at sample 43200 of 48000.
  constexpr std::size_t kWindow = 9600;
  constexpr std::size_t kFirst = 9600;
  constexpr std::size_t kSecond = 33600;
  const auto a = component(out, kFirst, kWindow, 220.0, kRate);
  const auto b = component(out, kSecond, kWindow, 220.0, kRate);
  const double dt = static_cast<double>(kSecond - kFirst) / kRate;

  // The phase gained between the windows, in turns, divided by their distance of 0.5 s is the
  // offset from 220 Hz. A quarter turn would mean 0.5 Hz. The phase wraps at half a turn, so
  // offsets are distinct up to 1 Hz either way.
  const double turn = std::arg(b / a) / (2.0 * std::numbers::pi);
  const double measured = 220.0 + turn / dt;
  const double cents = 1200.0 * std::log2(measured / 220.0);
  EXPECT_LT(std::fabs(cents), 1.0) << measured << " Hz";

  const double fall_db = 20.0 * std::log10(std::abs(a) / std::abs(b));
  // Scales the measured fall to 60 dB: a loss of 30 dB over 0.5 s gives 60 × 0.5 / 30 = 1 s, the
  // decay that was set.
  const double sixty_db_time = 60.0 * dt / fall_db;
  EXPECT_NEAR(sixty_db_time, 1.0, 0.05);
}

TEST(WaveguideDeterminism, SameSeedSameCallsSameBits) {
  // Two notes are played so that the second burst depends on the noise state and the ringing loop
  // left by the first.
  const auto run = [](Waveguide& w) {
    w.excite(196.0f, 0.9f, 0.6f, 0.3f);
    std::vector<float> out = render(w, 3000);
    w.excite(293.66f, 0.7f, 0.9f, 0.13f);
    const std::vector<float> more = render(w, 3000);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  Waveguide a = Waveguide::create(44100.0f, 20.0f, 99);
  Waveguide b = Waveguide::create(44100.0f, 20.0f, 99);
  EXPECT_EQ(run(a), run(b));

  // After a reset the next burst is the first burst after construction.
  Waveguide fresh = Waveguide::create(44100.0f, 20.0f, 99);
  const std::vector<float> first = run(fresh);
  // Rendering has moved the noise state, the write index and the buffer; all must return to their
  // initial condition for the replay to match.
  a.reset();
  EXPECT_EQ(a.noise_state(), 99u);
  EXPECT_EQ(a.energy(), 0.0f);
  EXPECT_EQ(a.write_index(), 0u);
  EXPECT_EQ(run(a), first);
}

// The burst as the excitation rule states it: seeded xorshift noise, two
// values per step (low half first, an odd count ending on one more step's
// low half), the mean removed, a one-pole lowpass and the pick-position comb.
TEST(WaveguideExcite, FirstBurstFollowsTheExcitationRule) {
  for (const float frequency : {220.0f, 331.0f, 97.0f}) {
    Waveguide w = Waveguide::create(48000.0f, 20.0f, 4242);
    w.excite(frequency, 0.5f, 0.3f, 0.25f);
    // The burst covers exactly one delay length, which is also the number of noise values drawn.
    const std::size_t n = static_cast<std::size_t>(w.delay_length());
    const std::size_t length = w.buffer_length();

    std::uint32_t state = 4242;
    const auto step = [&state] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    };
    std::vector<float> noise(n);
    // The low and high halves are summed apart and joined at the end. Float addition depends on
    // its order, so a single running sum could differ in the last bits and break the exact
    // comparison.
    float low_sum = 0.0f;
    float high_sum = 0.0f;
    for (std::size_t i = 0; i < n; i += 2) {
      const std::uint32_t word = step();
      // Maps 16 bits to the range from -1 up to just under 1: 0 gives -1 and 32768 gives 0.
      noise[i] = static_cast<float>(word & 0xFFFFu) / 32768.0f - 1.0f;
      low_sum += noise[i];
      if (i + 1 < n) {
        noise[i + 1] = static_cast<float>(word >> 16) / 32768.0f - 1.0f;
        high_sum += noise[i + 1];
      }
    }
    // An odd count still uses up a whole step, so the generator advances n / 2 steps, rounded up.
    EXPECT_EQ(w.noise_state(), state);
    const float mean = (high_sum + low_sum) / static_cast<float>(n);
    // Brightness moves the cutoff exponentially from 200 Hz at 0 to 0.45 of the rate at 1; 0.3
    // gives about 815 Hz here.
    const float cutoff = 200.0f * std::pow(0.45f * 48000.0f / 200.0f, 0.3f);
    const float u = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * cutoff / 48000.0f);
    // The comb delay is the pick position times the period: 48000 / 220 × 0.25 is 54.5, rounded to
    // 55 samples.
    const std::size_t k = static_cast<std::size_t>(std::round(48000.0f / frequency * 0.25f));
    std::vector<float> filtered(n);
    float lp = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      lp = (noise[i] - mean) * u + lp * (1.0f - u);
      filtered[i] = lp;
      const float comb = lp - (i >= k ? filtered[i - k] : 0.0f);
      // The write index is still 0, so the burst fills the n slots just before it, at the end of
      // the buffer. It is scaled by the amplitude 0.5 and added to what the loop held, which is
      // zero at this point.
      ASSERT_EQ(w.loop_buffer()[(length - n + i) % length], 0.0f + 0.5f * comb) << frequency << " " << i;
    }
  }
}

TEST(WaveguideExcite, BurstsAddAndEnergyKeepsTheLarger) {
  Waveguide once = Waveguide::create(48000.0f, 20.0f, 7);
  once.excite(330.0f, 1.0f, 0.8f, 0.2f);
  // A generator seeded with the state the first burst left draws exactly the
  // second burst on its own.
  Waveguide second = Waveguide::create(48000.0f, 20.0f, once.noise_state());
  second.excite(330.0f, 0.5f, 0.8f, 0.2f);

  Waveguide twice = Waveguide::create(48000.0f, 20.0f, 7);
  twice.excite(330.0f, 1.0f, 0.8f, 0.2f);
  twice.excite(330.0f, 0.5f, 0.8f, 0.2f);
  ASSERT_EQ(twice.buffer_length(), once.buffer_length());
  for (std::size_t i = 0; i < twice.buffer_length(); ++i) {
    // Exact equality holds because the first burst lands on zeros, leaving a single rounding,
    // which the sum on the right repeats.
    EXPECT_EQ(twice.loop_buffer()[i], once.loop_buffer()[i] + second.loop_buffer()[i]) << i;
  }
  EXPECT_GT(once.energy(), second.energy());
  EXPECT_EQ(twice.energy(), once.energy());
  EXPECT_EQ(twice.write_index(), 0u);  // excitation never moves the write index
}

TEST(WaveguideReliability, NothingAllocatesAndEveryOutputStaysFinite) {
  Waveguide w = Waveguide::create(48000.0f, 20.0f, 3);
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -1.0f, 0.0f, 1e30f, -1e30f};
  // Returns a special value in about a quarter of the draws, otherwise a uniform one from a range
  // reaching beyond the ordinary values.
  const auto pick = [&](float lo, float hi) {
    if (uniform(rng) < 0.25f) return specials[rng() % std::size(specials)];
    return lo + (hi - lo) * uniform(rng);
  };
  test_support::AllocationCounter allocations;
  // Results are gathered in one flag, so no test macro runs while allocations are counted.
  bool finite = true;
  for (int note = 0; note < 300; ++note) {
    w.set_decay(0.01f + 60.0f * uniform(rng));
    w.set_damping(0.6f * uniform(rng));
    w.tune_delay_line();
    w.excite(pick(-100.0f, 30000.0f), pick(-0.5f, 2.0f), pick(-0.5f, 1.5f), pick(-0.5f, 1.5f));
    for (int i = 0; i < 256; ++i) finite = finite && std::isfinite(w.render_sample());
    finite = finite && std::isfinite(w.energy());
    // Resetting after every 50th note lets bursts pile up in a ringing loop between resets.
    if (note % 50 == 49) w.reset();
  }
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_TRUE(finite);
}

}  // namespace

namespace {

TEST(WaveguideBlocks, ABlockIsTheSamplesOneByOne) {
  // Shortest and longest loops, and block lengths that cross buffer wraps.
  struct Case {
    float rate, minimum, frequency;
    std::size_t block;
  };
  // The 4096 block runs past the end of a buffer of about 1950 samples twice in one call. The last
  // case needs all 40 rounds, 10200 samples, to wrap its buffer of about 9700 once.
  const Case cases[] = {{44100.0f, 20.0f, 196.0f, 1000}, {48000.0f, 20.0f, 6000.0f, 256},
                        {8000.0f, 20.0f, 20.0f, 77},    {48000.0f, 1000.0f, 1000.0f, 3},
                        {96000.0f, 50.0f, 52.0f, 4096}, {48000.0f, 5.0f, 5.0f, 255}};
  for (const Case& c : cases) {
    Waveguide a = Waveguide::create(c.rate, c.minimum, 99);
    Waveguide b = Waveguide::create(c.rate, c.minimum, 99);
    for (Waveguide* w : {&a, &b}) {
      w->set_damping(0.2f);
      w->excite(c.frequency, 0.7f, 0.6f, 0.3f);
    }
    std::vector<float> block(c.block);
    for (int round = 0; round < 40; ++round) {
      b.render_block(block);
      for (std::size_t i = 0; i < block.size(); ++i) {
        // Comparing bits also tells 0 from -0, which a float comparison treats as equal.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(block[i]), std::bit_cast<std::uint32_t>(a.render_sample()))
            << c.frequency << " round " << round << " sample " << i;
      }
      ASSERT_EQ(a.energy(), b.energy());
      ASSERT_EQ(a.write_index(), b.write_index());
    }
  }
}

// The AVX2 reads ahead against the portable ones, bit for bit, at every
// write position of a short and a long loop (so both the contiguous reads
// and those that wrap around the buffer's end), for counts around the
// vector widths and a lane stride.
TEST(WaveguideBlocks, Avx2ReadsAheadAreThePortableReads) {
  if (!base::cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  for (const float frequency : {1318.5f, 82.4f}) {
    Waveguide w = Waveguide::create(48000.0f, 20.0f, 7);
    w.set_damping(0.3f);
    w.excite(frequency, 0.9f, 0.7f, 0.25f);
    const std::size_t length = w.buffer_length();
    for (std::size_t at = 0; at < length; ++at) {
      // No count exceeds fresh_reads, the limit kept for both versions at the current write
      // position.
      const std::size_t most = std::min<std::size_t>(w.fresh_reads(), 64);
      for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{13}, most}) {
        if (count > most) continue;
        // The reads go to index 3 and every eighth one after it. Other entries keep -1, and
        // comparing the whole vector exposes a write into a neighbouring lane.
        std::vector<float> want(count * 8, -1.0f), got(count * 8, -1.0f);
        w.interpolate_ahead(want.data() + 3, 8, count);
        w.interpolate_ahead_avx2(got.data() + 3, 8, count);
        for (std::size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
              << frequency << " write " << w.write_index() << " count " << count << " at " << i;
        }
      }
      // Moves the write index on by one, so the next pass tests another alignment against the
      // buffer's end.
      w.render_sample();
    }
  }
}

}  // namespace
