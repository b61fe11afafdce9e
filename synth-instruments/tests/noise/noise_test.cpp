/*
 * Checks a noise source that colours a seeded white sequence with a cascade of filter sections,
 * either first-order shelves or biquads, as chosen by a flag at creation. Results are compared
 * with known generator output, with an ideal straight line in decibels, and between the scalar and
 * vector retuning kernels, which must agree bit for bit. Kernel tests force a CPU feature set for
 * a limited scope, because a spectrum picks its kernel when it is created. Further tests cover
 * parameter cleaning, non-finite input, state copying and allocation while running.
 */
#include "synth/noise/source.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "synth/noise/lanes.hpp"
#include "synth/noise/retuner.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::NoiseKernel;
using synth::NoiseSource;
using synth::NoiseSpectrumParams;
using synth::PhysicalSpectrum;
using synth::SpectrumBiquad;
using synth::TiltShelves;

using base::kNaNF;
using base::kInfF;

// Forces a feature set for the life of the object.
class ForcedCpu {
public:
  // The override receives a pointer to this object's own member, so the object must stay in place
  // while the override is active.
  explicit ForcedCpu(base::CpuFeatures f) : features_(f) { base::override_cpu_features_for_testing(&features_); }
  // Clears the override instead of bringing back an earlier one, so two of these objects should
  // not overlap.
  ~ForcedCpu() { base::override_cpu_features_for_testing(nullptr); }

private:
  base::CpuFeatures features_;
};

// SSE2 is always set; features not named here keep their defaults.
base::CpuFeatures with(bool avx, bool avx512) {
  base::CpuFeatures f;
  f.sse2 = true;
  f.avx = avx;
  f.avx512f = avx512;
  return f;
}

// std::get throws if the source was created with the other law, so callers must know which flag
// they passed.
const PhysicalSpectrum& physical(const NoiseSource& s) { return std::get<PhysicalSpectrum>(s.law()); }
const TiltShelves& tilt(const NoiseSource& s) { return std::get<TiltShelves>(s.law()); }

NoiseSpectrumParams params(float slope, float start = 20.0f, float end = 20000.0f, float unity = 1000.0f) {
  return NoiseSpectrumParams{slope, start, end, unity};
}

TEST(NoiseSource, SectionCounts) {
  // The requested count is limited to 1 to 32: 0 becomes 1, and both 33 and 200 become 32.
  const struct {
    std::uint8_t requested;
    std::size_t used;
  } cases[] = {{0, 1}, {1, 1}, {17, 17}, {32, 32}, {33, 32}, {200, 32}};
  for (const auto& c : cases) {
    for (bool phys : {false, true}) {
      const NoiseSource s = NoiseSource::create(48000.0f, c.requested, 1, params(-3.0103f), phys);
      const std::size_t n = phys ? physical(s).count() : tilt(s).count();
      EXPECT_EQ(n, c.used) << int(c.requested) << " physical " << phys;
    }
  }
}

TEST(NoiseSource, ParameterSanitation) {
  using synth::noise::clamp_band_frequencies;
  // Non-finite values take the defaults -3.0103, 20, 20000 and 1000. Finite slopes are limited to
  // -6 to 6, unity to at least 1, and a reversed band is swapped. At 8000 Hz the upper band limit
  // drops to 0.45 x 8000 = 3600, which also cuts the default end of 20000 in the last row.
  const struct {
    NoiseSpectrumParams in;
    double rate;
    NoiseSpectrumParams out;
  } cases[] = {
      {params(kNaNF, kNaNF, kNaNF, kNaNF), 48000.0, params(-3.0103f, 20.0f, 20000.0f, 1000.0f)},
      {params(-9.0f, 5000.0f, 100.0f, 0.5f), 48000.0, params(-6.0f, 100.0f, 5000.0f, 1.0f)},  // swapped
      {params(9.0f, 20.0f, 30000.0f, 30000.0f), 48000.0, params(6.0f, 20.0f, 20000.0f, 20000.0f)},
      {params(1.0f, 20.0f, 30000.0f, kInfF), 8000.0, params(1.0f, 20.0f, 3600.0f, 1000.0f)},  // 0.45 x rate
      {params(1.0f, kInfF, -kInfF, 100.0f), 8000.0, params(1.0f, 20.0f, 3600.0f, 100.0f)},
  };
  for (const auto& c : cases) {
    const NoiseSpectrumParams p = clamp_band_frequencies(c.in, c.rate);
    EXPECT_EQ(p, c.out) << p.slope << " " << p.start << " " << p.end << " " << p.unity;
  }
}

TEST(NoiseSource, SeedingAndWhiteSequenceMatchReferenceGenerators) {
  // SplitMix64 and xoshiro256++ as published, values of (r >> 40).
  const auto s0 = synth::noise::seed_state(0);
  // Seed 0 still has to give a state that is not all zero, since xoshiro256++ can never leave the
  // all-zero state.
  EXPECT_EQ(s0[0], 0xe220a8397b1dcdafull);
  EXPECT_EQ(s0[1], 0x6e789e6aa1b965f4ull);
  EXPECT_EQ(s0[2], 0x06c45d188009454full);
  EXPECT_EQ(s0[3], 0xf88bb8a8724c81ecull);
  const struct {
    std::uint64_t seed;
    std::uint32_t top[4];
  } cases[] = {{0, {5445469, 6412911, 6033375, 192191}}, {12345, {9278602, 3438585, 1428130, 2944904}}};
  for (const auto& c : cases) {
    NoiseSource s = NoiseSource::create(48000.0f, 4, c.seed, params(0.0f), false);
    for (std::uint32_t top : c.top) {
      const auto [coloured, white] = s.next_sample();
      // The top 24 bits times 2^-23 lie in 0 to just under 2, so subtracting 1 gives -1 to just
      // under 1; 192191 becomes about -0.9771. Each step is exact in a float, so plain equality is
      // right.
      EXPECT_EQ(white, static_cast<float>(top) * 0x1p-23f - 1.0f);
      EXPECT_EQ(coloured, white);  // slope 0 passes white through
    }
    // Reseeding reproduces the sequence.
    s.reseed(c.seed);
    EXPECT_EQ(s.next_sample().second, static_cast<float>(c.top[0]) * 0x1p-23f - 1.0f);
  }
}

TEST(NoiseSource, ZeroSlopeIsWhiteInBothLaws) {
  const TiltShelves t = TiltShelves::create(48000.0, 32, params(0.0f));
  for (std::size_t i = 0; i < 32; ++i) {
    const auto& s = t.sections()[i];
    // g = 1 and b0 = 1, b1 = a1 up to the rounding of (z + K) / (p + K) with z = p.
    EXPECT_EQ(s.b0, 1.0);
    EXPECT_EQ(s.b1, s.a1);
  }
  const PhysicalSpectrum p = PhysicalSpectrum::create(48000.0, 32, params(0.0f));
  for (std::size_t i = 0; i < 32; ++i) {
    const SpectrumBiquad& b = p.biquads()[i];
    // Numerator and denominator are equal, so the section's response is exactly 1 at every
    // frequency.
    EXPECT_EQ(b.b0, 1.0);
    EXPECT_EQ(b.b1, b.a1);
    EXPECT_EQ(b.b2, b.a2);
  }
  for (bool phys : {false, true}) {
    NoiseSource s = NoiseSource::create(48000.0f, 32, 99, params(0.0f), phys);
    for (int i = 0; i < 2000; ++i) {
      const auto [c, w] = s.next_sample();
      // Exact equality over many samples shows that the running filter adds no rounding error
      // either, which the coefficients alone would not prove.
      ASSERT_EQ(c, w) << i;
    }
  }
}

double db(std::complex<double> h) { return 20.0 * std::log10(std::abs(h)); }

// Multiplies the responses of the sections at frequency f, because sections in series multiply.
// The denominators start with 1, so the coefficients are taken as already normalised.
std::complex<double> tilt_response(const TiltShelves& t, double f) {
  // This is z^-1 on the unit circle for frequency f at the law's own sample rate.
  const std::complex<double> zi = std::polar(1.0, -2.0 * M_PI * f / t.rate());
  std::complex<double> h = 1.0;
  for (std::size_t i = 0; i < t.count(); ++i) {
    const auto& s = t.sections()[i];
    h *= (s.b0 + s.b1 * zi) / (1.0 + s.a1 * zi);
  }
  return h;
}

// The same product for second-order sections, which adds the z^-2 terms.
std::complex<double> physical_response(const PhysicalSpectrum& p, double f) {
  const std::complex<double> zi = std::polar(1.0, -2.0 * M_PI * f / p.rate());
  std::complex<double> h = 1.0;
  for (std::size_t i = 0; i < p.count(); ++i) {
    const SpectrumBiquad& b = p.biquads()[i];
    h *= (b.b0 + b.b1 * zi + b.b2 * zi * zi) / (1.0 + b.a1 * zi + b.a2 * zi * zi);
  }
  return h;
}

TEST(NoiseSource, CascadeFollowsTheLineInBothLaws) {
  const double rate = 48000.0;
  const double slope = -3.0103;
  const TiltShelves t = TiltShelves::create(rate, 32, params(-3.0103f));
  const PhysicalSpectrum p = PhysicalSpectrum::create(rate, 32, params(-3.0103f));
  // The gain must be exactly 1 at the unity frequency, whatever ripple the cascade has elsewhere.
  EXPECT_NEAR(std::abs(tilt_response(t, 1000.0)), 1.0, 1e-9);
  EXPECT_NEAR(std::abs(physical_response(p, 1000.0)), 1.0, 1e-9);
  double worst_tilt = 0.0;
  double worst_phys = 0.0;
  // Steps of 5 percent space the points evenly on a logarithmic axis, about 142 of them from 20 Hz
  // to 20 kHz.
  for (double f = 20.0; f <= 20000.0; f *= 1.05) {
    // The slope is in decibels per octave, so the line is 0 at 1000 Hz and -3.0103 at 2000 Hz.
    const double line_phys = slope * std::log2(f / 1000.0);
    // The shelves follow a line over the warped frequency tan(pi f / rate), not over f. At 20 kHz
    // the warped line is near -17.6 dB and the plain one near -13.0 dB, so measuring both laws
    // against one line would fail.
    const double line_tilt = slope * std::log2(std::tan(M_PI * f / rate) / std::tan(M_PI * 1000.0 / rate));
    worst_tilt = std::max(worst_tilt, std::abs(db(tilt_response(t, f)) - line_tilt));
    worst_phys = std::max(worst_phys, std::abs(db(physical_response(p, f)) - line_phys));
  }
  EXPECT_LT(worst_tilt, 0.1);
  EXPECT_LT(worst_phys, 0.1);
}

TEST(NoiseSource, EqualRetunesLeaveEverythingAlone) {
  for (bool phys : {false, true}) {
    NoiseSource s = NoiseSource::create(48000.0f, 12, 5, params(-2.0f, 50.0f, 9000.0f, 700.0f), phys);
    // Running samples first gives the filters non-zero states, so an equal retune that cleared
    // them would be noticed.
    for (int i = 0; i < 100; ++i) s.next_sample();
    s.retune(params(-2.5f, 50.0f, 9000.0f, 700.0f));
    for (int i = 0; i < 10; ++i) s.next_sample();
    const NoiseSource before = s;
    s.retune(params(-2.5f, 50.0f, 9000.0f, 700.0f));
    // A value that sanitises to the same parameters counts as equal too.
    s.retune(params(-2.5f, 9000.0f, 50.0f, 700.0f));
    // The byte comparison covers coefficients and filter states together.
    EXPECT_EQ(std::memcmp(&before.law(), &s.law(), sizeof(synth::NoiseSpectrumLaw)), 0) << phys;
  }
}

TEST(NoiseSource, InfiniteInputGivesZeroAndClearsStates) {
  PhysicalSpectrum p = PhysicalSpectrum::create(48000.0, 8, params(-3.0f));
  TiltShelves t = TiltShelves::create(48000.0, 8, params(-3.0f));
  for (int i = 0; i < 50; ++i) {
    p.process(0.5f);
    t.process(0.5f);
  }
  EXPECT_NE(p.biquads()[0].s1, 0.0);
  EXPECT_NE(t.sections()[0].state, 0.0);
  for (float bad : {kInfF, -kInfF, kNaNF}) {
    // The previous bad sample wiped the states, so they are filled again before the next one.
    p.process(0.5f);
    t.process(0.5f);
    // A recursive filter would carry an infinity or NaN in its state from sample to sample. One
    // bad sample therefore gives 0 and clears all eight sections.
    EXPECT_EQ(p.process(bad), 0.0f);
    EXPECT_EQ(t.process(bad), 0.0f);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(p.biquads()[i].s1, 0.0);
      EXPECT_EQ(p.biquads()[i].s2, 0.0);
      EXPECT_EQ(t.sections()[i].state, 0.0);
    }
  }
}

TEST(NoiseKernels, Selection) {
  // The vector kernel depends on the section count as well as the CPU: with both features, 3
  // sections stay scalar, 4 use the four-wide kernel and 8 the eight-wide one. The last row shows
  // that AVX-512 without AVX stays scalar at a count of 4.
  const struct {
    bool avx, avx512;
    std::size_t count;
    NoiseKernel kernel;
  } cases[] = {{true, true, 3, NoiseKernel::Scalar},  {true, true, 4, NoiseKernel::Avx4},
               {true, true, 8, NoiseKernel::Avx512x8}, {true, true, 32, NoiseKernel::Avx512x8},
               {true, false, 32, NoiseKernel::Avx4},    {false, false, 32, NoiseKernel::Scalar},
               {false, true, 4, NoiseKernel::Scalar}};
  for (const auto& c : cases) {
    ForcedCpu cpu(with(c.avx, c.avx512));
    EXPECT_EQ(synth::noise_retuner::select_kernel(c.count), c.kernel) << c.count << c.avx << c.avx512;
  }
}

// Runs the same glide on a spectrum built under each feature set and compares
// every field of every section to the scalar one.
TEST(NoiseKernels, VectorPathsMatchScalarBitForBit) {
  // Read before anything is forced, so that only kernels this machine can execute are added to the
  // list.
  const base::CpuFeatures real = base::cpu_features();
  std::vector<base::CpuFeatures> paths;
  if (real.avx) paths.push_back(with(true, false));
  if (real.avx512f) paths.push_back(with(true, true));
  if (paths.empty()) GTEST_SKIP() << "no vector path on this machine";
  // A count of 11 leaves three sections over after groups of either 4 or 8, so the handling of a
  // remainder is compared too.
  for (std::size_t count : {4u, 8u, 11u, 32u}) {
    const NoiseSpectrumParams start = params(-3.0103f);
    // The forced features end with the lambda. The kernel check that follows, and every later
    // retune, rely on the spectrum having kept the choice made at creation.
    PhysicalSpectrum scalar = [&] {
      ForcedCpu cpu(with(false, false));
      return PhysicalSpectrum::create(48000.0, count, start);
    }();
    ASSERT_EQ(scalar.kernel(), NoiseKernel::Scalar);
    std::vector<PhysicalSpectrum> vec;
    for (const auto& f : paths) {
      ForcedCpu cpu(f);
      vec.push_back(PhysicalSpectrum::create(48000.0, count, start));
      ASSERT_NE(vec.back().kernel(), NoiseKernel::Scalar);
    }
    std::mt19937 rng(static_cast<unsigned>(count));
    std::uniform_real_distribution<float> slope(-6.0f, 6.0f), band(1.0f, 21000.0f);
    NoiseSpectrumParams target = start;
    for (int step = 0; step < 200; ++step) {
      // The two band edges are drawn independently, so start may lie above end and the swap is
      // exercised as well.
      if (step % 20 == 0) target = params(slope(rng), band(rng), band(rng), band(rng));
      // Each glide step starts from the cleaned parameters that the scalar spectrum now holds, and
      // the same p goes to every path, so the inputs cannot drift apart.
      NoiseSpectrumParams p = scalar.params();
      // Glide: some steps move only slope/unity, others the band too.
      p.slope += (target.slope - p.slope) * 0.2f;
      p.unity += (target.unity - p.unity) * 0.2f;
      if (step % 3 == 0) {
        p.start += (target.start - p.start) * 0.2f;
        p.end += (target.end - p.end) * 0.2f;
      }
      // The next step glides on from 0, since the slope is read back from the spectrum.
      if (step % 7 == 0) p.slope = 0.0f;  // exact-equality rule
      scalar.retune(p);
      for (auto& v : vec) {
        v.retune(p);
        // All 32 slots are compared even when count is smaller, so a vector write past the last
        // used section would show up.
        ASSERT_EQ(std::memcmp(v.biquads().data(), scalar.biquads().data(), sizeof(SpectrumBiquad) * 32), 0)
            << "count " << count << " step " << step << " kernel " << int(v.kernel());
        ASSERT_EQ(std::memcmp(v.pole_sections().data(), scalar.pole_sections().data(),
                              sizeof(synth::MatchedSection) * 32),
                  0);
      }
    }
  }
}

TEST(NoiseKernels, OversizedCountIsAnInvariantFailure) {
  // The arrays really hold 33 entries, so the only rule broken by the call is the capacity of 32
  // sections.
  double poles[33] = {};
  synth::MatchedSection m[33];
  SpectrumBiquad b[33];
  synth::NoiseRetuneRequest r;
  r.poles = poles;
  r.count = 33;
  try {
    synth::noise_retuner::retune_from(r, m, b, 0);
    FAIL();
  } catch (const base::InvariantFailure& f) {
    EXPECT_EQ(f.message(), "noise retuning count exceeds capacity");
  }
}

TEST(NoiseLanes, TransposesMatchScalarForms) {
  double in4[4][4], a4[4][4], b4[4][4];
  double in8[8][8], a8[8][8], b8[8][8];
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      // Every cell gets a different value, so no misplaced element can compare equal by chance.
      in8[r][c] = r * 8 + c + 0.25;
      if (r < 4 && c < 4) in4[r][c] = r * 4 + c - 0.5;
    }
  synth::noise_lanes::transpose4(in4, a4);
  synth::noise_lanes::transpose8(in8, a8);
  synth::noise_lanes::transpose4_scalar(in4, b4);
  synth::noise_lanes::transpose8_scalar(in8, b8);
  EXPECT_EQ(std::memcmp(a4, b4, sizeof a4), 0);
  EXPECT_EQ(std::memcmp(a8, b8, sizeof a8), 0);
  // The comparisons above would pass if both forms shared the same mistake; these two tie the
  // scalar forms to the definition of a transpose.
  EXPECT_EQ(b4[1][3], in4[3][1]);
  EXPECT_EQ(b8[6][2], in8[2][6]);
}

TEST(NoiseSource, CheckpointTwinContinuesBitIdentically) {
  for (bool phys : {false, true}) {
    NoiseSource a = NoiseSource::create(48000.0f, 32, 7, params(-4.0f), phys);
    // The twin starts with another seed and another slope, so equal output proves that both the
    // generator state and the filter were copied.
    NoiseSource b = NoiseSource::create(48000.0f, 32, 8, params(1.0f), phys);
    for (int i = 0; i < 300; ++i) a.next_sample();
    b.copy_from_checkpoint(a);
    for (int i = 0; i < 500; ++i) {
      const auto x = a.next_sample();
      const auto y = b.next_sample();
      // Comparing bits also tells 0.0 from -0.0, which a float comparison would not.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(x.first), std::bit_cast<std::uint32_t>(y.first));
      ASSERT_EQ(x.second, y.second);
    }
  }
  NoiseSource t = NoiseSource::create(48000.0f, 4, 1, params(-3.0f), false);
  const NoiseSource p = NoiseSource::create(48000.0f, 4, 1, params(-3.0f), true);
  try {
    // A checkpoint can only be copied between sources of the same law; a mismatch raises an
    // invariant failure.
    t.copy_from_checkpoint(p);
    FAIL();
  } catch (const base::InvariantFailure& f) {
    EXPECT_EQ(f.message(), "internal error: entered unreachable code: checkpoint construction law");
  }
}

TEST(NoiseSource, RenderRetuneReseedAllocateNothingAndStayFinite) {
  for (bool phys : {false, true}) {
    // The rate and all four spectrum parameters are non-finite, so creation has to replace every
    // one of them.
    NoiseSource s = NoiseSource::create(kNaNF, 32, 3, params(kNaNF, kInfF, kNaNF, -kInfF), phys);
    // Counting starts after creation, which is free to allocate; retuning, rendering and reseeding
    // are not.
    test_support::AllocationCounter allocations;
    for (int i = 0; i < 2000; ++i) {
      // The slope runs from -3 to about -1 and the band start from 20 to 2019, so each sample is
      // rendered right after a real change of coefficients.
      s.retune(params(-3.0f + 0.001f * static_cast<float>(i), 20.0f + static_cast<float>(i), 15000.0f, 800.0f));
      const auto [c, w] = s.next_sample();
      ASSERT_TRUE(std::isfinite(c));
      ASSERT_TRUE(std::isfinite(w));
    }
    s.reseed(0);
    EXPECT_EQ(allocations.count(), 0u);
  }
}

}  // namespace
