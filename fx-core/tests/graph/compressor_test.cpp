/*
 * Exercises the compressor node and the linked bus dynamics, which joins a compressor that can be
 * switched off with a peak guard. Values travel as one flat vector: a test takes the defaults,
 * changes entries by index and passes the vector to the constructor or to apply_parameters(). It
 * then reads the gain, the update counters or the output to see which state a change touched and
 * which survived. Some tests go through the common node processor instead, where slots carry the
 * parameters and tick() advances one frame.
 */
#include "fx/graph/compressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/invariant.hpp"
#include "node_fixture.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::kRateF;

// An empty parameter map leaves each slot at its default, and the values come out in the order
// that the enums below index.
std::vector<double> defaults(EffectKind kind) {
  return testing::current_values(testing::make_slots(EffectNodeKind::of(kind), {}, kRateF));
}

// The compressor's value indices.
struct Compressor {
  // The order has to match the node's value order. These sixteen entries are also the fewest the
  // constructor accepts, as fifteen end in an invariant failure.
  enum : std::size_t { threshold, ratio, attack, release, knee, makeup, mix, low_cut, high_cut, detector_ms,
                       rms_blend, range, hold, program_release, stereo_link, listen_key };
};

TEST(CompressorNode, MixZeroPassesTheInputWhileTheGainMoves) {
  std::vector<double> v = defaults(EffectKind::compressor);
  v[Compressor::mix] = 0.0;
  v[Compressor::threshold] = -30.0;
  CompressorNode node(kRateF, v);
  for (int n = 0; n < 4800; ++n) {
    const float x = 0.8f * std::sin(0.05f * static_cast<float>(n));
    const StereoFrame y = node.process(x, -x);
    // Exact equality, so a blend that only comes close to the input would fail.
    ASSERT_EQ(y.left, x);
    ASSERT_EQ(y.right, -x);
  }
  const float gain_db = node.core().linked().gain_db();
  // Shows that detection and gain kept running although none of it was audible.
  ASSERT_LT(gain_db, -5.0f);
  // Raising the mix applies the gain reached meanwhile at once.
  v[Compressor::mix] = 1.0;
  node.apply_parameters(v);
  const StereoFrame y = node.process(0.8f, 0.8f);
  EXPECT_NEAR(y.left, 0.8f * std::pow(10.0f, node.core().linked().gain_db() / 20.0f), 1e-6f);
  // Mix is not one of the levels, and the setup done by the constructor is not counted either.
  EXPECT_EQ(node.level_updates(), 0u);
}

TEST(CompressorNode, OnlyChangedGroupsAreApplied) {
  std::vector<double> v = defaults(EffectKind::compressor);
  CompressorNode node(kRateF, v);
  struct Case {
    std::size_t index;
    double value;
    // Totals since construction, so a row repeats a number its change must not raise: makeup
    // brings levels to 2, then low_cut brings detection to 1 and leaves levels at 2.
    std::uint64_t levels, detection;
  };
  const Case cases[] = {
      {Compressor::mix, 0.5, 0, 0},         {Compressor::mix, 0.25, 0, 0},
      {Compressor::threshold, -12.0, 1, 0}, {Compressor::makeup, 3.0, 2, 1 - 1},
      {Compressor::low_cut, 90.0, 2, 1},    {Compressor::listen_key, 0.25, 2, 2},
      {Compressor::stereo_link, 0.5, 2, 3},
  };
  for (const Case& c : cases) {
    v[c.index] = c.value;
    node.apply_parameters(v);
    // The same values again, which must raise neither counter.
    node.apply_parameters(v);
    EXPECT_EQ(node.level_updates(), c.levels) << c.index;
    EXPECT_EQ(node.detection_updates(), c.detection) << c.index;
  }
  EXPECT_EQ(node.mix(), 0.25f);
  EXPECT_EQ(node.core().linked().levels().threshold_db, -12.0f);
}

TEST(CompressorNode, ListenKeyAtOneHalfIsOnAndPlaysTheSidechain) {
  std::vector<double> v = defaults(EffectKind::compressor);
  v[Compressor::listen_key] = 0.5;
  v[Compressor::low_cut] = 1000.0;
  CompressorNode node(kRateF, v);
  // Already 1 before the first sample, so listening does not fade in after construction.
  EXPECT_EQ(node.core().listen().value(), 1.0);
  // A bare core, set by hand to the detection the node should derive from its values. Its
  // sidechain signal is what the listening node has to output.
  CompressorCore reference(kRateF, {});
  DetectionSettings d;
  d.low_cut_hz = 1000.0f;
  d.detector_ms = 12.0f;
  reference.set_detection(d);
  for (int n = 0; n < 200; ++n) {
    const float x = std::sin(0.01f * static_cast<float>(n));
    const StereoFrame y = node.process(x, 0.5f * x);
    const CoreOutput o = reference.process(x, 0.5f * x);
    ASSERT_EQ(y.left, o.sidechain[0]);
    ASSERT_EQ(y.right, o.sidechain[1]);
  }
  EXPECT_FALSE(node.is_silent());
}

TEST(CompressorNode, SilenceThroughTheDispatch) {
  for (double listen : {0.0, 1.0}) {
    testing::Node node(EffectNodeKind::of(EffectKind::compressor),
                       {{K::low_cut_hz, 200.0}, {K::high_cut_hz, 5000.0}, {K::listen_key, listen}}, kRateF);
    ASSERT_NE(node.processor.compressor(), nullptr);
    for (int n = 0; n < 2000; ++n) node.tick(std::sin(0.1f * static_cast<float>(n)), 0.3f);
    int n = 0;
    // The filters and the gain need time to settle, so the loop waits for silence instead of
    // assuming a moment for it. The bound, about 21 s at 48 kHz, turns a node that never falls
    // silent into a failure and not a hang.
    for (; n < 1'000'000 && !node.processor.is_silent(node.slots); ++n) node.tick(0.0f, 0.0f);
    EXPECT_TRUE(node.processor.is_silent(node.slots)) << listen;
    // Once a node reports silence, zero input must give exactly zero output.
    for (int k = 0; k < 100; ++k) {
      const StereoFrame y = node.tick(0.0f, 0.0f);
      ASSERT_EQ(y.left, 0.0f);
      ASSERT_EQ(y.right, 0.0f);
    }
  }
}

TEST(CompressorNode, ResetAndTransferShape) {
  testing::Node node(EffectNodeKind::of(EffectKind::compressor), {{K::threshold_db, -40.0}}, kRateF);
  // Full scale lies 40 dB above the threshold, and 4800 samples are 100 ms, enough to build up the
  // reduction that reset() then has to remove.
  for (int n = 0; n < 4800; ++n) node.tick(1.0f, 1.0f);
  ASSERT_LT(node.processor.compressor()->core().linked().gain_db(), -10.0f);
  node.processor.reset();
  EXPECT_EQ(node.processor.compressor()->core().linked().gain_db(), 0.0f);
  EXPECT_FALSE(node.processor.compressor()->core().running());
  const TransferShape shape = node.processor.compressor()->transfer_shape();
  EXPECT_EQ(shape.code, 3);
  EXPECT_EQ(shape.sample_rate, kRateF);
}

// Each vector is one short of the sixteen and nine values named by the enums. The constructor has
// to throw, and FAIL() is reached only if it did not.
TEST(DynamicsNodes, TooFewValuesEndTheThread) {
  const std::vector<double> fifteen(15, 0.0), eight(8, 0.0);
  try {
    CompressorNode node(kRateF, fifteen);
    FAIL();
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "compressor parameter index out of range");
  }
  try {
    LinkedBusDynamics bus(kRateF, eight);
    FAIL();
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "linked bus dynamics parameter index out of range");
  }
}

// The order has to match the bus's value order. The threshold is entry 1, which the allocation
// test addresses as bus.slots[1].
enum Bus : std::size_t { enabled, bus_threshold, bus_ratio, bus_attack, bus_release, bus_knee, bus_makeup, ceiling,
                         peak_release };

TEST(LinkedBusDynamics, CeilingOneWithoutCompressorLimitsOnlyLoudSamples) {
  std::vector<double> v = defaults(EffectKind::linked_bus_dynamics);
  // A linear level, where 1.0 is full scale, unlike the ceiling_db of PeakGuardSettings.
  v[ceiling] = 1.0;
  LinkedBusDynamics bus(kRateF, v);
  ASSERT_FALSE(bus.enabled());
  // 0.99999994f is the largest float below 1, and 1.0f is the ceiling itself. Both must pass
  // untouched, so limiting starts strictly above the ceiling.
  const float quiet[] = {0.0f, 0.5f, -0.999f, 0.99999994f, 1.0f};
  for (float x : quiet) {
    const StereoFrame y = bus.process(x, -x);
    EXPECT_EQ(y.left, x);
    EXPECT_EQ(y.right, -x);
  }
  const float loud[] = {1.5f, 3.0f, 1000.0f, 1.0000001f};
  for (float x : loud) {
    const StereoFrame y = bus.process(x, -x);
    EXPECT_EQ(y.left, 1.0f) << x;
    EXPECT_EQ(y.right, -1.0f) << x;
    // Brings the guard's gain back to 1. Otherwise the reduction left by 1000, about 0.001, would
    // still be acting on 1.0000001, the next float above 1.
    bus.reset();
  }
}

// 0.95 is about −0.446 dB, and converting a rounded decibel value back could miss 0.95f by a small
// step, which the exact comparison forbids. At −6 dB the plain formula applies and gives about
// 0.501.
TEST(LinkedBusDynamics, DefaultCeilingIsExactlyPointNineFive) {
  const LinkedBusDynamics bus(kRateF, defaults(EffectKind::linked_bus_dynamics));
  EXPECT_EQ(bus.guard().ceiling(), 0.95f);
  EXPECT_EQ(PeakGuard(kRateF, PeakGuardSettings{}).ceiling(), 0.95f);
  PeakGuardSettings six;
  six.ceiling_db = -6.0f;
  EXPECT_EQ(PeakGuard(kRateF, six).ceiling(), std::pow(10.0f, -6.0f / 20.0f));
}

TEST(LinkedBusDynamics, ReEnablingStartsFreshButThresholdChangesKeepTheGain) {
  std::vector<double> v = defaults(EffectKind::linked_bus_dynamics);
  v[enabled] = 1.0;
  v[bus_threshold] = -30.0;
  LinkedBusDynamics bus(kRateF, v);
  for (int n = 0; n < 4800; ++n) bus.process(0.5f, 0.5f);
  const float reduced = bus.computer().gain_db();
  ASSERT_LT(reduced, -5.0f);
  v[bus_threshold] = -29.0;
  bus.apply_parameters(v);
  // No sample was processed in between, so the gain must be exactly the same and not merely close.
  EXPECT_EQ(bus.computer().gain_db(), reduced);
  EXPECT_EQ(bus.computer().levels().threshold_db, -29.0f);
  v[enabled] = 0.0;
  bus.apply_parameters(v);
  EXPECT_FALSE(bus.enabled());
  v[enabled] = 1.0;
  bus.apply_parameters(v);
  EXPECT_TRUE(bus.enabled());
  // Switching off and on again discards the reduction, even with no sample between the two calls.
  EXPECT_EQ(bus.computer().gain_db(), 0.0f);
}

TEST(LinkedBusDynamics, GuardRecoversWithItsReleaseAndLandsOnOne) {
  for (double release_ms : {20.0, 60.0, 1000.0}) {
    std::vector<double> v = defaults(EffectKind::linked_bus_dynamics);
    v[peak_release] = release_ms;
    LinkedBusDynamics bus(kRateF, v);
    for (int n = 0; n < 10; ++n) bus.process(1.0f, -1.0f);
    const float start = bus.guard().gain();
    ASSERT_EQ(start, 0.95f);
    int at_63 = -1;
    for (int n = 1; n < 960000; ++n) {
      const StereoFrame y = bus.process(0.0f, 0.0f);
      ASSERT_EQ(y.left, 0.0f);
      const float g = bus.guard().gain();
      // An exponential covers 63.2% of its way in one time constant, so 20 ms should give about 20
      // · 48 = 960 samples.
      if (at_63 < 0 && (g - start) >= 0.632f * (1.0f - start)) at_63 = n;
      // No gain may appear in this gap, so the guard has to step straight to 1 once it is close
      // enough.
      ASSERT_FALSE(g > 0.999999f && g < 1.0f) << n;
      if (g == 1.0f) break;
    }
    // binary32 rounding of the tiny steps of a long release shifts it slightly.
    EXPECT_NEAR(at_63, release_ms * 48.0, 1.0 + release_ms * 0.1) << release_ms;
    // Reaches 1 rather than stalling one binary32 step short of it.
    EXPECT_EQ(bus.guard().gain(), 1.0f) << release_ms;
    EXPECT_TRUE(bus.is_silent());
  }
  const LinkedBusDynamics bus(kRateF, defaults(EffectKind::linked_bus_dynamics));
  EXPECT_EQ(bus.transfer_shape().code, 2);
  EXPECT_EQ(bus.transfer_shape().sample_rate, kRateF);
}

TEST(PeakGuard, HoldAndProgramRelease) {
  PeakGuardSettings held;
  held.hold_ms = 10.0f;
  PeakGuard guard(kRateF, held);
  EXPECT_EQ(guard.hold_samples(), 480u);
  guard.process(2.0f, 0.0f);
  const float g = guard.gain();
  // 10 ms are 480 samples at 48 kHz. The gain stays put for exactly that many after the peak, and
  // the next sample is the first to release.
  for (int n = 0; n < 480; ++n) {
    guard.process(0.0f, 0.0f);
    ASSERT_EQ(guard.gain(), g);
  }
  guard.process(0.0f, 0.0f);
  EXPECT_GT(guard.gain(), g);

  // Limits a level of 4 for one second, then returns the gain reached after 50 ms of silence. A
  // lower result means a slower recovery.
  auto recovered = [](float percent) {
    PeakGuardSettings s;
    s.program_release_percent = percent;
    PeakGuard p(kRateF, s);
    for (int n = 0; n < 48000; ++n) p.process(4.0f, 4.0f);
    for (int n = 0; n < 2400; ++n) p.process(0.0f, 0.0f);
    return p.gain();
  };
  EXPECT_LT(recovered(100.0f), recovered(0.0f));
}

TEST(DynamicsNodes, ProcessingAllocatesNothing) {
  testing::Node compressor(EffectNodeKind::of(EffectKind::compressor),
                           {{K::low_cut_hz, 100.0}, {K::rms_blend, 0.5}, {K::stereo_link, 0.5}}, kRateF);
  testing::Node bus(EffectNodeKind::of(EffectKind::linked_bus_dynamics), {{K::compressor_enabled, 1.0}}, kRateF);
  // Created after both nodes, so their construction is not counted, while processing, reset and
  // the silence queries are.
  test_support::AllocationCounter counter;
  float sum = 0.0f;
  for (int n = 0; n < 48000; ++n) {
    if (n == 24000) {
      // New thresholds halfway put the smoothing and the level updates under the counter too. The
      // remaining 24,000 samples let both values arrive, as the exact comparisons after the loop
      // require.
      compressor.slots[0].smoother.set_target(-35.0);
      bus.slots[1].smoother.set_target(-30.0);
    }
    const float x = std::sin(0.02f * static_cast<float>(n));
    sum += compressor.tick(x, -x).left + bus.tick(x, 0.5f * x).right;
  }
  EXPECT_EQ(compressor.processor.compressor()->core().linked().levels().threshold_db, -35.0f);
  EXPECT_EQ(bus.processor.linked_bus_dynamics()->computer().levels().threshold_db, -30.0f);
  compressor.processor.reset();
  bus.processor.reset();
  sum += compressor.processor.is_silent(compressor.slots) ? 1.0f : 0.0f;
  sum += bus.processor.is_silent(bus.slots) ? 1.0f : 0.0f;
  EXPECT_EQ(counter.count(), 0u);
  // A NaN or infinity in any summed sample would have stayed in the sum.
  EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
} // namespace fx
