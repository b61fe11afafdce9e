/*
 * Tests the return path that brings one, two or four input samples per call down to one output.
 * Mode 0 copies the sample, mode 1 runs the 79-tap filter at twice the rate, and mode 2 puts a
 * half-band stage in front of it. A plan holds the coefficients and can be shared, while the state
 * holds the histories and must follow one signal from call to call. Impulses are used because the
 * output then spells out the taps, which shows their order and the decimation phase.
 */
#include "synth/generator_return/plan.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "fx/oversample/engine.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::GeneratorReturn;
using synth::GeneratorReturnPlan;
using synth::GeneratorReturnState;

// Prepared once on first use and shared by the tests, which read it without changing it.
const GeneratorReturnPlan& plan() {
  static const GeneratorReturnPlan prepared = GeneratorReturnPlan::prepare();
  return prepared;
}

TEST(GeneratorReturnPlan, WidensTheOversamplerDesigns) {
  const auto halfband = fx::oversample::halfband_taps();
  const auto fir = fx::oversample::kaiser_fir_79();
  ASSERT_EQ(fir.size(), 79u);
  for (std::size_t k = 0; k < 24; ++k) EXPECT_EQ(plan().halfband_taps[k], static_cast<double>(halfband[k])) << k;
  for (std::size_t k = 0; k < 79; ++k) EXPECT_EQ(plan().return_taps[k], static_cast<double>(fir[k])) << k;
}

TEST(GeneratorReturnPlan, AReturnDesignOfAnotherLengthIsABrokenInvariant) {
  const auto halfband = fx::oversample::halfband_taps();
  // The lengths lie one below, one above and far from the required 79; the half-band design stays
  // valid, so the return design alone causes the failure.
  for (const std::size_t length : {78u, 80u, 0u}) {
    const std::vector<float> design(length, 0.25f);
    try {
      (void)GeneratorReturnPlan::from_designs(halfband, design);
      FAIL() << length;
    } catch (const base::InvariantFailure& failure) {
      EXPECT_EQ(failure.message(), "complete stored host return");
    }
  }
}

TEST(GeneratorReturn, ModeZeroPassesTheSampleThroughUntouched) {
  // Any product with a NaN tap would be NaN, so unchanged output shows that mode 0 uses no
  // coefficients.
  GeneratorReturnPlan poisoned;
  poisoned.halfband_taps.fill(std::numeric_limits<double>::quiet_NaN());
  poisoned.return_taps.fill(std::numeric_limits<double>::quiet_NaN());
  GeneratorReturnState state;
  state.return_position = 5;
  state.return_history[3] = 2.0;
  for (const double x : {-0.0, 0.1, -1e300, std::numeric_limits<double>::denorm_min(),
                         std::numeric_limits<double>::infinity()}) {
    const double in[] = {x};
    // Bits are compared so that -0.0 must keep its sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(GeneratorReturn::process(state, poisoned, 0, in)),
              std::bit_cast<std::uint64_t>(x));
  }
  // The position and history set beforehand must survive, since mode 0 leaves the filter state
  // alone.
  EXPECT_EQ(state.return_position, 5u);
  EXPECT_EQ(state.return_history[3], 2.0);
  EXPECT_EQ(state.halfband_position, 0u);
}

// An impulse at input `slot` of the first call, then silence; the host
// outputs of calls 0..count-1.
std::vector<double> impulse_response(std::uint8_t mode, std::size_t slot, std::size_t count) {
  GeneratorReturnState state;
  std::vector<double> out;
  // Mode 1 takes two samples per call and mode 2 takes four, oldest first; the span hides the
  // unused part of the array.
  const std::size_t width = mode == 1 ? 2 : 4;
  for (std::size_t call = 0; call < count; ++call) {
    std::array<double, 4> in{};
    if (call == 0) in[slot] = 1.0;
    out.push_back(GeneratorReturn::process(state, plan(), mode, std::span<const double>(in.data(), width)));
  }
  return out;
}

TEST(GeneratorReturn, TwiceRateKeepsEverySecondFilterOutput) {
  struct Case {
    std::size_t slot;
    std::size_t first_tap;
  };
  // The output is taken after the second sample of the pair. An impulse in slot 1 is then the
  // newest and meets taps 0, 2, 4 and so on, while one in slot 0 meets 1, 3, 5. For slot 1, call
  // 39 gives the last tap, 78, and call 40 gives zero.
  for (const Case c : {Case{1, 0}, Case{0, 1}}) {
    const auto out = impulse_response(1, c.slot, 45);
    for (std::size_t call = 0; call < out.size(); ++call) {
      const std::size_t tap = c.first_tap + 2 * call;
      EXPECT_EQ(out[call], tap < 79 ? plan().return_taps[tap] : 0.0) << c.slot << " call " << call;
    }
  }
}

TEST(GeneratorReturn, FourTimesRatePassesTheHalfbandFirst) {
  const auto& p = plan();
  const auto newest = impulse_response(2, 3, 3);
  // The newest input meets the first tap of both filters in the same call, so there is no added
  // delay.
  EXPECT_EQ(newest[0], p.halfband_taps[0] * p.return_taps[0]);
  // The next call's two half-band outputs carry taps 1 and 2; the 79-tap sum
  // runs newest first.
  EXPECT_EQ(newest[1], (p.return_taps[0] * p.halfband_taps[2] + p.return_taps[1] * p.halfband_taps[1]) +
                           p.return_taps[2] * p.halfband_taps[0]);

  // An impulse at input 0 sits an odd number of samples back; only the centre
  // tap 0.5 reaches it, 23 four-times samples later: the second half-band
  // output of call 5.
  const auto centre = impulse_response(2, 0, 12);
  for (std::size_t call = 0; call < 5; ++call) EXPECT_EQ(centre[call], 0.0) << call;
  EXPECT_EQ(centre[5], 0.5 * p.return_taps[0]);
  // Two half-band outputs enter the 79-tap filter per call, so one call later the centre sample
  // has moved from tap 0 to tap 2.
  EXPECT_EQ(centre[6], 0.5 * p.return_taps[2]);
}

TEST(GeneratorReturn, NonfiniteInputReachesTheOutput) {
  GeneratorReturnState state;
  const double in[] = {0.0, 0.0, 0.0, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_TRUE(std::isnan(GeneratorReturn::process(state, plan(), 2, in)));
}

TEST(GeneratorReturn, ProcessingAllocatesNothing) {
  GeneratorReturnState state;
  const double in[] = {0.1, -0.2, 0.3, 0.4};
  // Fetched before counting starts, because the first use of plan() prepares it and may allocate.
  const GeneratorReturnPlan& prepared = plan();
  test_support::AllocationCounter counter;
  double sum = 0.0;
  for (int i = 0; i < 200; ++i) {
    // The modes alternate on one state, with 1, 2 and 4 samples for modes 0, 1 and 2.
    sum += GeneratorReturn::process(state, prepared, static_cast<std::uint8_t>(i % 3),
                                    std::span<const double>(in, i % 3 == 0 ? 1 : i % 3 == 1 ? 2 : 4));
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

// GoogleTest runs suites whose names end in DeathTest first. Mode 2 is given two samples instead
// of four, and mode 1 one instead of two.
TEST(GeneratorReturnDeathTest, AnInputShorterThanTheModeStops) {
  GeneratorReturnState state;
  const double in[] = {1.0, 2.0};
  EXPECT_DEATH((void)GeneratorReturn::process(state, plan(), 2, in), "oversampling mode");
  EXPECT_DEATH((void)GeneratorReturn::process(state, plan(), 1, std::span<const double>(in, 1)), "oversampling mode");
}

}  // namespace
