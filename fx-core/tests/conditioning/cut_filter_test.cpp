/*
 * Tests the switchable low and high cut filters, singly and as a stereo pair. Each filter glides
 * two quantities, the coefficient that sets its cutoff and an engage amount that fades it in or
 * out. The last argument of the cutoff setters chooses between gliding from the present values and
 * jumping to the new ones. The tests cover design values, response, fades, exact bypass, decay to
 * zero states and freedom from allocation.
 */
#include "fx/conditioning/cut_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "../graph/signal.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kRate;

double design(double hz) {
  const double t = std::tan(std::numbers::pi * hz / kRate);
  return t / (t + 1.0);
}

TEST(CutFilter, StepFractionIsTwelveMilliseconds) {
  // This is 1 - exp(-1 / 576), as 12 ms is 576 samples at 48 kHz. A NaN rate gives a step of 1,
  // which reaches the target at once.
  EXPECT_EQ(CutFilterPair::step_for(kRate), 0.0017346049419677996);
  EXPECT_EQ(CutFilterPair::step_for(std::numeric_limits<double>::quiet_NaN()), 1.0);
  const CutFilterPair pair(kRate);
  EXPECT_EQ(pair.low_cut().engage().coefficient(), 0.0017346049419677996);
  EXPECT_EQ(pair.high_cut().coefficient().coefficient(), 0.0017346049419677996);
}

TEST(CutFilter, CutoffsAreClampedAndDesigned) {
  struct Case {
    double hz;
    double expected;
  };
  // The last two cases lie outside the usable range: 5 Hz is designed as 10 Hz, and 30000 Hz as
  // 21600 Hz, which is 0.45 of the rate.
  const Case cases[] = {
      {1000.0, 0.061511768503621556},
      {5.0, design(10.0)},
      {30000.0, design(21600.0)},
  };
  for (const Case& c : cases) {
    CutFilterPair pair(kRate);
    pair.set_cutoffs(c.hz, c.hz, false);
    EXPECT_EQ(pair.low_cut().coefficient().target(), c.expected) << c.hz;
    // Without a glide, value and target agree before any sample has been processed.
    EXPECT_EQ(pair.low_cut().coefficient().value(), c.expected) << c.hz;
    EXPECT_EQ(pair.high_cut().engage().value(), 1.0) << c.hz;
  }
}

TEST(CutFilter, SwitchedOffFilterIsExactBypass) {
  // Zero, negative and non-finite cutoffs all mean off.
  const double off[] = {0.0, -5.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (double hz : off) {
    CutFilterPair pair(kRate);
    pair.set_cutoffs(hz, hz, false);
    for (int n = 0; n < 200; ++n) {
      const ChannelPair x{std::sin(0.3 * n), 0.7 * std::cos(0.11 * n)};
      const ChannelPair y = pair.process(x);
      ASSERT_EQ(y[0], x[0]);
      ASSERT_EQ(y[1], x[1]);
    }
  }
  // Switched off while running: fades out, then passes the input bit for bit.
  CutFilterPair pair(kRate);
  pair.set_cutoffs(500.0, 0.0, false);
  for (int n = 0; n < 100; ++n) pair.process({std::sin(0.3 * n), 0.0});
  pair.set_cutoffs(0.0, 0.0, true);
  int n = 0;
  for (; n < 48000; ++n) {
    const ChannelPair x{std::sin(0.3 * n), 0.5};
    const ChannelPair y = pair.process(x);
    // Equal output alone could be a coincidence during the fade, so the engage amount must also be
    // exactly zero.
    if (y == x && pair.low_cut().engage().value() == 0.0) break;
  }
  // Holds only if the loop broke out, that is, if the fade ended within one second.
  EXPECT_LT(n, 48000);
  EXPECT_TRUE(pair.states_are_zero());
}

TEST(CutFilter, MeasuredResponseAtTheCutoff) {
  for (bool high_pass : {true, false}) {
    CutFilter filter(kRate);
    filter.set_cutoff(1000.0, kRate, false);
    std::vector<float> out;
    for (std::size_t n = 0; n < 2 * 48000; ++n) {
      const double x = testing::sine(1000.0, kRate, n);
      const ChannelPair y = filter.process({x, x}, high_pass);
      // The first second lets the filter settle, so only the steady state is measured.
      if (n >= 48000) out.push_back(static_cast<float>(y[0]));
    }
    // A first-order filter passes 1 / sqrt(2) of the amplitude at its cutoff in either mode, which
    // is -3.01 dB.
    EXPECT_NEAR(testing::db(testing::amplitude_at(out, 1000.0, kRate)), -3.01, 0.02) << high_pass;
  }
}

TEST(CutFilter, ConstantInputThroughEachMode) {
  CutFilter high(kRate), low(kRate);
  high.set_cutoff(200.0, kRate, false);
  low.set_cutoff(200.0, kRate, false);
  // The channels get different constants, so state shared between them would show. High-pass must
  // remove the constant and low-pass must settle on it.
  ChannelPair h{}, l{};
  for (int n = 0; n < 48000; ++n) {
    h = high.process({0.5, -0.25}, true);
    l = low.process({0.5, -0.25}, false);
  }
  EXPECT_NEAR(h[0], 0.0, 1e-12);
  EXPECT_NEAR(h[1], 0.0, 1e-12);
  EXPECT_NEAR(l[0], 0.5, 1e-12);
  EXPECT_NEAR(l[1], -0.25, 1e-12);
}

TEST(CutFilter, SwitchingOnWithKeepFadesIn) {
  CutFilterPair pair(kRate);
  // Sets a known off state first, so the second call has something to glide from.
  pair.set_cutoffs(0.0, 0.0, false);
  pair.set_cutoffs(1000.0, 0.0, true);
  EXPECT_EQ(pair.low_cut().engage().value(), 0.0);
  // The coefficient glides from 0 as well: the first sample passes almost
  // everything.
  const ChannelPair first = pair.process({1.0, 1.0});
  EXPECT_GT(first[0], 0.99);
  for (int n = 1; n < 576; ++n) pair.process({0.0, 0.0});
  // One sample above and 575 here make 576, one time constant, after which the fade has covered 1
  // - 1/e, about 0.632.
  EXPECT_NEAR(pair.low_cut().engage().value(), 1.0 - std::exp(-1.0), 1e-3);
}

TEST(CutFilter, ResetSnapsAndClears) {
  CutFilterPair pair(kRate);
  pair.set_cutoffs(300.0, 3000.0, false);
  // Leaves both filters in mid-glide, so reset has to jump to the newest targets: 600 Hz for one
  // and off for the other.
  pair.set_cutoffs(600.0, 0.0, true);
  for (int n = 0; n < 10; ++n) pair.process({1.0, -1.0});
  EXPECT_FALSE(pair.states_are_zero());
  pair.reset();
  EXPECT_TRUE(pair.states_are_zero());
  EXPECT_EQ(pair.low_cut().coefficient().value(), design(600.0));
  EXPECT_EQ(pair.high_cut().engage().value(), 0.0);
}

TEST(CutFilter, DecayReachesExactZeroStates) {
  CutFilterPair pair(kRate);
  pair.set_cutoffs(40.0, 8000.0, false);
  pair.process({1.0, 1.0});
  int n = 0;
  // The cap turns a state that stalls above zero into a failure instead of an endless loop.
  while (!pair.states_are_zero() && n < 2'000'000) {
    pair.process({0.0, 0.0});
    ++n;
  }
  EXPECT_TRUE(pair.states_are_zero());
}

TEST(CutFilter, ProcessingAllocatesNothing) {
  CutFilterPair pair(kRate);
  pair.set_cutoffs(120.0, 9000.0, false);
  // Counting starts after construction, so it covers processing, a cutoff change in mid-run and
  // reset.
  test_support::AllocationCounter counter;
  double sum = 0.0;
  for (int n = 0; n < 48000; ++n) {
    if (n == 24000) pair.set_cutoffs(300.0, 0.0, true);
    sum += pair.process({std::sin(0.01 * n), 0.25})[0];
  }
  pair.reset();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
} // namespace fx
