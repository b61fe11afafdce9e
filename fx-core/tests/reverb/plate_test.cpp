/*
 * Tests the plate reverb from its memory layout to its exact output bits. A layout computed from
 * the sample rate sizes the delay histories, and the plate built from it takes an input frame
 * through the pre-delay and the diffusers into four tank lines that feed each other through a
 * matrix. Many checks ask for exact equality, since the dry path, reset and the end of the tail
 * are all meant to be exact. The tests look into single lines and filter states to see where a
 * sample has got to, and a recorded hash guards the whole output while the controls move.
 */
#include "fx/reverb/plate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "bits_hash.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

PlateReverb plate_at(float rate) {
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns a plate.
  const auto layout = PlateReverbLayout::for_rate(rate);
  EXPECT_TRUE(layout.has_value());
  return PlateReverb(*layout);
}

TEST(PlateReverbLayout, LengthsScaleWithTheRate) {
  struct Case {
    float rate;
    std::uint64_t predelay;
    std::array<std::uint64_t, 4> diffusers, delays, allpasses, lines, outputs;
    std::uint64_t depth;
  };
  // The pre-delay grows with the rate and includes 200 ms, 9600 samples at 48 kHz and 1600 at 8
  // kHz. Each tank all-pass holds its delay plus the modulation depth plus one sample, to leave
  // room for the moving tap: 142 + 4 + 1 = 147 at 48 kHz and 284 + 8 + 1 = 293 at 96 kHz.
  const Case cases[] = {
      {48000.0f, 3072 + 9600, {147, 112, 384, 282}, {142, 107, 379, 277}, {147, 112, 384, 282},
       {672, 4453, 1800, 3720}, {677, 913, 677, 913}, 4},
      {96000.0f, 6144 + 19200, {294, 224, 768, 564}, {284, 214, 758, 554}, {293, 223, 767, 563},
       {1344, 8906, 3600, 7440}, {1354, 1826, 1354, 1826}, 8},
      // A rate that is not finite lays out as 48 kHz; a low one as 8 kHz.
      {std::numeric_limits<float>::quiet_NaN(), 3072 + 9600, {147, 112, 384, 282}, {142, 107, 379, 277},
       {147, 112, 384, 282}, {672, 4453, 1800, 3720}, {677, 913, 677, 913}, 4},
      {100.0f, 512 + 1600, {25, 19, 64, 47}, {24, 18, 63, 46}, {26, 20, 65, 48}, {112, 742, 300, 620},
       {113, 152, 113, 152}, 1},
  };
  for (const Case& c : cases) {
    const auto layout = PlateReverbLayout::for_rate(c.rate);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->predelay, c.predelay) << c.rate;
    EXPECT_EQ(layout->diffusers, c.diffusers) << c.rate;
    EXPECT_EQ(layout->tank_allpass_delays, c.delays) << c.rate;
    EXPECT_EQ(layout->tank_allpasses, c.allpasses) << c.rate;
    EXPECT_EQ(layout->tank_lines, c.lines) << c.rate;
    EXPECT_EQ(layout->output_allpasses, c.outputs) << c.rate;
    EXPECT_EQ(layout->modulation_depth, c.depth) << c.rate;
    std::uint64_t samples = c.predelay;
    // One pre-delay and four groups of four histories make the 17 allocations. At 48 kHz they hold
    // 12672 + 925 + 925 + 10645 + 3180 = 28347 floats, or 113388 bytes.
    for (std::size_t i = 0; i < 4; ++i) samples += c.diffusers[i] + c.allpasses[i] + c.lines[i] + c.outputs[i];
    EXPECT_EQ(layout->total.bytes, 4 * samples) << c.rate;
    EXPECT_EQ(layout->total.allocations, 17u) << c.rate;
    EXPECT_EQ(plate_reverb_storage(c.rate), layout->total);
  }
  EXPECT_FLOAT_EQ(PlateReverbLayout::for_rate(96000.0f)->lfo_increments[3], 0.000605f);
}

TEST(PlateReverb, ConstructionAllocatesOnlyTheHistoriesAndFramesNothing) {
  const auto layout = PlateReverbLayout::for_rate(48000.0f);
  test_support::AllocationCounter counter;
  PlateReverb plate(*layout);
  EXPECT_EQ(counter.count(), layout->total.allocations);
  counter.reset();
  for (int n = 0; n < 4000; ++n) {
    // The pre-delay sweeps from 0 to 199 ms. Its history is already sized for 200 ms, so moving
    // the tap must not make it grow.
    plate.set_main(0.9f, 0.3f, 0.5f, static_cast<float>(n % 200));
    plate.set_diffusion(0.5f, 0.7f);
    plate.set_wet(100.0, 9000.0, 1.5);
    plate.process_frame(n == 0 ? 1.0f : 0.0f, 0.25f);
    (void)plate.is_silent();
  }
  plate.reset();
  EXPECT_EQ(counter.count(), 0u);
}

TEST(PlateReverb, DryWetEndsAreExact) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  PlateReverb dry = plate_at(48000.0f);
  dry.set_main(0.9f, 0.4f, 0.0f, 0.0f);
  for (int n = 0; n < 3000; ++n) {
    const float l = noise(random);
    const float r = noise(random);
    const auto y = dry.process_frame(l, r);
    ASSERT_EQ(y.first, l);
    ASSERT_EQ(y.second, r);
  }
  // The output was the bare input, yet the tank has been fed all along, so the plate must not
  // report silence.
  EXPECT_FALSE(dry.is_silent());

  // Fully wet: the input reaches the output only through the tank, which
  // needs at least the shortest line to answer.
  PlateReverb wet = plate_at(48000.0f);
  wet.set_main(0.9f, 0.4f, 1.0f, 0.0f);
  // 600 frames stay short of the 672 samples of the shortest tank line, and the pre-delay is 0, so
  // any nonzero output would be dry signal leaking through.
  for (int n = 0; n < 600; ++n) {
    const auto y = wet.process_frame(noise(random), noise(random));
    ASSERT_EQ(y.first, 0.0f);
    ASSERT_EQ(y.second, 0.0f);
  }
}

TEST(PlateReverb, InputFeedsOnlyTankLinesZeroAndTwo) {
  PlateReverb plate = plate_at(48000.0f);
  plate.set_main(0.9f, 0.4f, 0.5f, 0.0f);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  // Lines 1 and 3 get only the matrix output, which stays 0 until the
  // first tank line comes round (672 samples).
  for (int n = 0; n < 600; ++n) plate.process_frame(noise(random), noise(random));
  EXPECT_EQ(plate.tank_line(0).nonzero(), 600u);
  EXPECT_EQ(plate.tank_line(2).nonzero(), 600u);
  EXPECT_EQ(plate.tank_line(1).nonzero(), 0u);
  EXPECT_EQ(plate.tank_line(3).nonzero(), 0u);
}

TEST(PlateReverb, PredelayReachesTheDiffusersOnTime) {
  struct Case {
    float predelay_ms;
    int first_frame;
  };
  // 200 ms is 9600 samples at 48 kHz; the history holds 12672.
  for (const Case c : {Case{0.0f, 0}, Case{10.0f, 480}, Case{200.0f, 9600}}) {
    PlateReverb plate = plate_at(48000.0f);
    plate.set_main(0.8f, 0.4f, 0.3f, c.predelay_ms);
    int first = -1;
    for (int n = 0; n < 10000 && first < 0; ++n) {
      plate.process_frame(n == 0 ? 1.0f : 0.0f, n == 0 ? 1.0f : 0.0f);
      // The first nonzero sample in diffuser 0 marks the arrival of the impulse. 10 ms is 480
      // samples, and the 10000-frame limit leaves room for the 9600 of the longest pre-delay.
      if (plate.diffuser(0).nonzero() > 0) first = n;
    }
    EXPECT_EQ(first, c.first_frame) << c.predelay_ms;
  }
}

TEST(PlateReverb, DiffusionJumpsBeforeTheFirstFrameAndGlidesAfter) {
  PlateReverb plate = plate_at(48000.0f);
  plate.set_diffusion(0.2f, 0.4f);
  EXPECT_EQ(plate.input_diffusion(), 0.2f);
  EXPECT_EQ(plate.tank_diffusion(), 0.4f);
  plate.process_frame(0.0f, 0.0f);
  // NaN leaves the tank value as it was, while the input value gets a new target. The value itself
  // does not move until frames are processed, which the next check shows.
  plate.set_diffusion(1.0f, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(plate.input_diffusion(), 0.2f);
  // 18 ms leaves e^-1 of the step.
  for (int n = 0; n < 864; ++n) plate.process_frame(0.0f, 0.0f);
  // 864 frames are 18 ms at 48 kHz, so the 0.8 step from 0.2 to 1.0 has 0.8 * e^-1 = 0.294 still
  // to go and the value stands near 0.706.
  EXPECT_NEAR(plate.input_diffusion(), 1.0f - 0.8f * std::exp(-1.0f), 1e-4f);
  EXPECT_EQ(plate.tank_diffusion(), 0.4f);
  // A reset seats the targets and arms the jump again.
  plate.reset();
  EXPECT_EQ(plate.input_diffusion(), 1.0f);
  plate.set_diffusion(0.0f, 0.0f);
  EXPECT_EQ(plate.input_diffusion(), 0.0f);
}

TEST(PlateReverb, SettersSanitise) {
  PlateReverb plate = plate_at(48000.0f);
  // The one-pole coefficient is 1 - e^(-2 pi f / rate), about 0.610 for 7200 Hz. It is worked out
  // in double and rounded once, as exact equality needs; expm1 avoids the loss from subtracting
  // two close numbers.
  EXPECT_EQ(plate.damping_coefficient(), static_cast<float>(-std::expm1(-2.0 * std::numbers::pi * 7200.0 / 48000.0)));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  plate.set_main(nan, nan, nan, nan);
  EXPECT_EQ(plate.feedback_decay(), 0.8f);
  EXPECT_EQ(plate.damping(), 0.4f);
  EXPECT_EQ(plate.dry_wet(), 0.3f);
  EXPECT_EQ(plate.predelay_ms(), 20.0f);
  // Each value lies outside its range and lands on the nearest end. Decay stops at 0.999, short of
  // 1, so that what goes round the tank still loses level.
  plate.set_main(2.0f, -1.0f, 5.0f, 900.0f);
  EXPECT_EQ(plate.feedback_decay(), 0.999f);
  EXPECT_EQ(plate.damping(), 0.0f);
  EXPECT_EQ(plate.dry_wet(), 1.0f);
  EXPECT_EQ(plate.predelay_ms(), 200.0f);
  // Zero damping puts the cutoff at 11000 Hz, against 7200 Hz for the 0.4 checked at the top.
  EXPECT_EQ(plate.damping_coefficient(), static_cast<float>(-std::expm1(-2.0 * std::numbers::pi * 11000.0 / 48000.0)));
}

TEST(PlateReverb, ResetReturnsToTheConstructedState) {
  PlateReverb used = plate_at(44100.0f);
  PlateReverb fresh = plate_at(44100.0f);
  // Both plates get the same wet settings and only one is reset afterwards, so the match also
  // shows that reset keeps those settings and clears just the sound.
  for (PlateReverb* p : {&used, &fresh}) p->set_wet(120.0, 8000.0, 1.4);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (int n = 0; n < 5000; ++n) used.process_frame(noise(random), noise(random));
  used.reset();
  EXPECT_TRUE(used.is_silent());
  // 8000 frames outlast the longest tank line, about 4090 samples at 44.1 kHz, so anything left in
  // the histories would come out and differ.
  for (int n = 0; n < 8000; ++n) {
    const float l = n < 100 ? noise(random) : 0.0f;
    const auto a = used.process_frame(l, -l);
    const auto b = fresh.process_frame(l, -l);
    ASSERT_EQ(a, b) << n;
  }
}

TEST(PlateReverb, ImpulseTailEndsInExactSilence) {
  PlateReverb plate = plate_at(48000.0f);
  plate.set_main(0.8f, 0.4f, 0.3f, 20.0f);
  plate.set_wet(80.0, 12000.0, 1.0);
  plate.process_frame(1.0f, 1.0f);
  EXPECT_FALSE(plate.is_silent());
  std::size_t n = 0;
  // The tail has to reach exact zero, not just fall below hearing; the 60 s limit ends the loop if
  // it never does.
  while (!plate.is_silent() && n < 60 * 48000) {
    plate.process_frame(0.0f, 0.0f);
    ++n;
  }
  EXPECT_LT(n, 60u * 48000u);
  EXPECT_EQ(plate.process_frame(0.0f, 0.0f), std::make_pair(0.0f, 0.0f));

  // One subnormal in any damping or high-pass state is still sound.
  for (std::size_t i = 0; i < 8; ++i) {
    // The smallest subnormal is put into one state at a time and removed again, so each of the
    // eight is shown to count by itself.
    plate.filter_state(i) = std::numeric_limits<float>::denorm_min();
    EXPECT_FALSE(plate.is_silent()) << i;
    plate.filter_state(i) = 0.0f;
    EXPECT_TRUE(plate.is_silent());
  }
}

TEST(PlateReverb, FullScaleNoiseAtTheLongestDecayStaysBounded) {
  // Five minutes at the lowest rate keeps the run short.
  constexpr std::size_t kRate = 8000;
  PlateReverb plate = plate_at(static_cast<float>(kRate));
  plate.set_main(0.999f, 0.0f, 1.0f, 0.0f);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::array<double, 5> minute_energy{};
  // 2.4 million frames, with the index split into minutes of 480000. Decay is at its upper limit
  // and damping at 0, the setting that holds energy in the tank longest.
  for (std::size_t n = 0; n < 5 * 60 * kRate; ++n) {
    const auto y = plate.process_frame(noise(random), noise(random));
    ASSERT_TRUE(std::isfinite(y.first) && std::isfinite(y.second)) << n;
    minute_energy[n / (60 * kRate)] += double(y.first) * y.first + double(y.second) * y.second;
  }
  // Slow growth could stay finite for five minutes, so the last two minutes are also compared:
  // their RMS levels must agree within 10%. The first minute is left out because the tank is still
  // filling.
  EXPECT_NEAR(std::sqrt(minute_energy[4] / minute_energy[3]), 1.0, 0.1);
}

// Every output bit at four rates while the pre-delay, decay, damping, mix
// and diffusion move, fed to one FNV-1a hash per rate and compared with the
// hash the code gave before the LFO taps and the pre-delay tap were cached.
TEST(PlateReverb, OutputBitsMatchTheRecordedHashesWhileControlsMove) {
  struct Case {
    float rate;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {44100.0f, 0x0ea3e98e1fd885b5ull},
      {48000.0f, 0x1030a3db635fb1abull},
      {96000.0f, 0xb1726020772b8314ull},
      {192000.0f, 0x08cf0621637cc147ull},
  };
  for (const Case& c : cases) {
    PlateReverb plate = plate_at(c.rate);
    plate.set_wet(80.0, 12000.0, 1.2);
    testing::BitsHash hash;
    std::uint32_t seed = 7;
    for (std::size_t n = 0; n < 60000; ++n) {
      // The changes fall while earlier sound is still in the tank, so the glides are hashed as
      // well. The reset at 45000 comes during the 0.999 decay, when there is most to clear.
      if (n == 10000) plate.set_main(0.95f, 0.1f, 0.6f, 0.0f);
      if (n == 20000) plate.set_main(0.5f, 0.8f, 1.0f, 200.0f);
      if (n == 30000) plate.set_diffusion(0.2f, 0.9f);
      if (n == 35000) plate.set_main(0.999f, 0.0f, 0.45f, 37.3f);
      if (n == 45000) plate.reset();
      // A hand-written integer generator is used because the standard leaves the output of its
      // distributions to each library. The product wraps modulo 2^32, as unsigned arithmetic does.
      seed = seed * 1664525u + 1013904223u;
      // The top 24 bits fit a float exactly, and dividing by 2^23 and taking 1 off gives values
      // from -1 up to just under 1.
      const float noise = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
      // An impulse every 7000 frames and a 1500-frame noise burst every 20000 leave long gaps in
      // which the tail alone is hashed.
      const float l = (n % 7000 == 0 ? 0.8f : 0.0f) + (n % 20000 < 1500 ? 0.3f * noise : 0.0f);
      const float r = n % 9000 == 0 ? -0.6f : 0.25f * l;
      const auto y = plate.process_frame(l, r);
      // The hash depends on order, so left must go in before right. A change that alters even the
      // last bit of one sample gives another value.
      hash.add(y.first);
      hash.add(y.second);
    }
    EXPECT_EQ(hash.value, c.hash) << c.rate << std::hex << " 0x" << hash.value;
  }
}

} // namespace
} // namespace fx
