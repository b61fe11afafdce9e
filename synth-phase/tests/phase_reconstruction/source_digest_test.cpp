// Stored digests of 10^5 output samples of the reconstructed FM source: a
// steady tone and full frequency, phase and amplitude modulation, at every
// vector level this machine runs. The digests were taken from a build known
// to be correct; any change to the arithmetic of the history, the
// reconstruction, the table sine or the decimator cascade changes them. The
// modulation's sines are the correctly rounded ones, the same on every
// processor.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "levels.hpp"
#include "synth/phase_reconstruction/source.hpp"
#include "test_support/reference_math.hpp"

namespace {

using synth::PhaseControl;
using synth::ReconstructedPhasePlan;

constexpr int kSamples = 100000;

PhaseControl control_at(bool modulated, int n) {
  if (!modulated) return {0.0, 440.0f, 0.8f, 0.0f};
  const double t = double(n) / 48000.0;
  constexpr double kTwoPi = 2.0 * 3.141592653589793;
  return {4.0 * test_support::nearest_sin(kTwoPi * 1776.0 * t),
          float(880.0 + 600.0 * test_support::nearest_sin(kTwoPi * 310.0 * t)),
          float(0.5 + 0.25 * test_support::nearest_sin(kTwoPi * 90.0 * t)), 0.0f};
}

// FNV-1a over the bit patterns of the samples, and the final phase.
std::uint64_t digest(const synth::ReconstructionTablesRef& tables, bool modulated) {
  ReconstructedPhasePlan plan = ReconstructedPhasePlan::prepare(48000.0f, 0.125, tables);
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int b = 0; b < 64; b += 8) {
      h ^= (bits >> b) & 0xffu;
      h *= 0x100000001b3ull;
    }
  };
  for (int n = 0; n < kSamples; ++n) mix(plan.render_sample(control_at(modulated, n)));
  mix(plan.phase());
  return h;
}

TEST(ReconstructedPhasePlan, StoredDigestsOfASteadyToneAndFullModulation) {
  constexpr std::uint64_t kSteady = 0xf244370e112490e0ull;
  constexpr std::uint64_t kModulated = 0x26c2483d7f761dcbull;
  for (const auto& level : synth_test::machine_levels()) {
    const auto tables = *synth::ReconstructionTablesRef::build(nullptr, level.features);
    ASSERT_EQ(int(tables->sine.level), level.level);
    EXPECT_EQ(digest(tables, false), kSteady) << "steady tone, level " << level.level;
    EXPECT_EQ(digest(tables, true), kModulated) << "full modulation, level " << level.level;
  }
}

}  // namespace
