/*
 * Tests the stereo node that turns the analyzer's peaks into notches. Peaks reach the four notch
 * slots in two ways: through process_sample, which feeds the node's own analysis, or straight
 * through take_peaks, which lets a test choose them exactly. The slots then show the target and
 * the current depth, and the output shows the cut, the mix and the listen signal. Tests that call
 * take_peaks keep their runs short or silent, so that lists from the node's own analysis do not
 * disturb the slots under test.
 */
#include "fx/resonance/suppressor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "../graph/signal.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using SuppressorValues = std::array<double, 11>;
// Descriptor defaults: low, high, cut, prominence, floor, Q, persistence,
// attack, release, mix, listen.
constexpr SuppressorValues kSuppressorDefaults = {1400.0, 5800.0, 10.0, 9.0, -48.0, 14.0, 18.0, 7.0, 100.0, 1.0, 0.0};

// v is taken by value and returned, so calls can be nested to change several entries, as in
// suppressor_with(1, high, suppressor_with(0, low)). The index follows the order of
// kSuppressorDefaults.
SuppressorValues suppressor_with(std::size_t index, double value, SuppressorValues v = kSuppressorDefaults) {
  v[index] = value;
  return v;
}

// Stays in double so that a sum of two sines is rounded to float only once, by the caller.
double suppressor_sine(double frequency, double rate, std::size_t n, double amplitude) {
  return amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate);
}

using testing::amplitude_at;

ResonanceSuppressorNode node(const SuppressorValues& v, float rate = 48000.0f) {
  return ResonanceSuppressorNode(ResonanceAnalysisConfig::for_rate(rate), v);
}

TEST(ResonanceSuppressor, StorageIsTheAnalyzersPlusTheNodeBlock) {
  const auto config = ResonanceAnalysisConfig::for_rate(48000.0f);
  const auto storage = ResonanceSuppressorNode::storage_size(config);
  ASSERT_TRUE(storage);
  // That is the analyzer's 98064 bytes in 9 allocations plus 2120 bytes in one more for the node,
  // which make_unique below puts on the heap.
  EXPECT_EQ(*storage, (dsp::StorageSize{100184, 10}));
  test_support::AllocationCounter counter;
  auto boxed = std::make_unique<ResonanceSuppressorNode>(config, kSuppressorDefaults);
  EXPECT_EQ(counter.count(), storage->allocations);

  ResonanceAnalysisConfig huge = config;
  huge.size = std::uint64_t{1} << 62;
  EXPECT_EQ(ResonanceSuppressorNode::storage_size(huge).error(), dsp::StorageLayoutError::CapacityOverflow);
}

TEST(ResonanceSuppressor, DetectionBandIsKeptBelowTheRateAndASemitoneApart) {
  struct Case {
    float rate;
    double low, high;
    double want_low, want_high;
  };
  // The upper edge is settled first, at no more than 0.42 of the rate (3360 Hz at 8 kHz) and 12500
  // Hz. The lower edge is then kept at 90 Hz or more and one semitone, a factor of 2^(1/12), under
  // the upper: a low of 5000 with a high of 300 becomes about 283.2.
  const Case cases[] = {
      {8000.0f, 10000.0, 12500.0, 3360.0 / 1.059463094359, 3360.0},
      {8000.0f, 1400.0, 5800.0, 1400.0, 3360.0},
      {48000.0f, 10000.0, 12500.0, 10000.0, 12500.0},
      {48000.0f, 5000.0, 300.0, 300.0 / 1.059463094359, 300.0},
      {48000.0f, 10.0, 1e9, 90.0, 12500.0},
  };
  for (const Case& c : cases) {
    auto n = node(suppressor_with(1, c.high, suppressor_with(0, c.low)), c.rate);
    EXPECT_EQ(n.settings().high_hz, c.want_high) << c.rate << " " << c.high;
    EXPECT_EQ(n.settings().low_hz, c.want_low) << c.rate << " " << c.low;
  }
}

// Frames (from the first hop that saw the peak) until the notch opens.
TEST(ResonanceSuppressor, PersistenceDelaysTheNotchByWholeHops) {
  struct Case {
    double persistence_ms;
    std::size_t hops;  // after the first
  };
  // One hop is 512 frames, 10.67 ms, at 48 kHz.
  const Case cases[] = {{0.0, 0}, {10.0, 1}, {18.0, 2}, {100.0, 10}};
  for (const Case& c : cases) {
    auto n = node(suppressor_with(6, c.persistence_ms));
    // Zero can mean "not yet" for both, since no list can arrive on frame 0.
    std::size_t seen = 0, opened = 0;
    for (std::size_t i = 0; i < 20000 && opened == 0; ++i) {
      const float x = static_cast<float>(suppressor_sine(3000.0, 48000.0, i, 0.3));
      n.process_sample(x, x);
      const NotchSlot& slot = n.slots()[0];
      // A slot takes the peak's frequency as soon as it is seen, while its target depth stays 0
      // until the persistence has passed. With no persistence both happen on the same frame.
      if (seen == 0 && slot.target_frequency != 0.0) seen = i;
      if (opened == 0 && slot.target_depth > 0.0) opened = i;
    }
    ASSERT_GT(seen, 0u) << c.persistence_ms;
    EXPECT_EQ(opened - seen, 512 * c.hops) << c.persistence_ms;
    // Depth is held as the linear share removed: 10 dB of cut is 1 - 10^(-10/20) = 0.684.
    EXPECT_NEAR(n.slots()[0].target_depth, 1.0 - std::pow(10.0, -0.5), 1e-9);
    EXPECT_NEAR(n.slots()[0].target_frequency, 3000.0, 5.0);
  }
}

TEST(ResonanceSuppressor, SteadySineIsCutByTheAnalyzersDepthAndItsNeighbourIsLeft) {
  auto n = node(kSuppressorDefaults);
  std::vector<float> in, out;
  for (std::size_t i = 0; i < 48000; ++i) {
    const float x = static_cast<float>(suppressor_sine(3000.0, 48000.0, i, 0.25) + suppressor_sine(1000.0, 48000.0, i, 0.25));
    const auto y = n.process_sample(x, x);
    // Only the last 0.2 s is measured, when the 7 ms attack has long settled. 9600 frames hold
    // whole cycles of both tones, 600 and 200, so neither leaks into the other's reading.
    if (i >= 48000 - 9600) {
      in.push_back(x);
      out.push_back(y[0]);
    }
  }
  const double cut = 20.0 * std::log10(amplitude_at(out, 3000.0, 48000.0) / amplitude_at(in, 3000.0, 48000.0));
  const double neighbour = 20.0 * std::log10(amplitude_at(out, 1000.0, 48000.0) / amplitude_at(in, 1000.0, 48000.0));
  EXPECT_NEAR(cut, -10.0, 0.5);
  // 1000 Hz lies below the 1400 Hz detection edge and gets no notch of its own, so this bounds
  // what the 3000 Hz notch does to it.
  EXPECT_LT(std::fabs(neighbour), 0.1);
}

TEST(ResonanceSuppressor, FullSlotsMakeANewPeakWaitAndTheShallowestInactiveSlotSteals) {
  auto n = node(suppressor_with(6, 0.0));
  ResonancePeakList peaks{};
  const double frequencies[4] = {1500.0, 2500.0, 3500.0, 4500.0};
  // Open the four notches one after another, so the later ones are shallower.
  for (std::size_t s = 0; s < 4; ++s) {
    peaks[s] = {frequencies[s], 10.0};
    n.take_peaks(peaks);
    // Earlier peaks stay in the list, so their slots keep deepening and end with 240, 180, 120 and
    // 60 frames of attack. The 240 silent frames are too few for the node's own analysis to
    // deliver a list.
    for (int i = 0; i < 60; ++i) n.process_sample(0.0f, 0.0f);
  }
  // The stealing case needs each slot above the free depth; a free one would take the new peak at
  // once.
  for (const NotchSlot& slot : n.slots()) ASSERT_GT(slot.depth, ResonanceSuppressorNode::kFreeDepth);

  // Every old peak is gone and a new one arrives: it waits.
  n.take_peaks({{{1000.0, 6.0}, {}, {}, {}}});
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(n.slots()[s].active, 0) << s;
    EXPECT_NE(n.slots()[s].target_frequency, 1000.0) << s;
    EXPECT_EQ(n.slots()[s].steal, s == 3 ? 1 : 0) << s;
  }
  // The stealing slot releases at the 2.5 ms rate, the others at 100 ms.
  const double before = n.slots()[3].depth;
  const double other = n.slots()[0].depth;
  for (int i = 0; i < 120; ++i) n.process_sample(0.0f, 0.0f);
  // 2.5 ms is 120 frames, so the stealing slot falls to e^-1 of its depth, with 1% of slack. At
  // 100 ms the others still keep e^(-120/4800) = 0.975.
  EXPECT_LT(n.slots()[3].depth, before * std::exp(-120.0 / (2.5e-3 * 48000.0)) * 1.01);
  EXPECT_GT(n.slots()[0].depth, other * 0.9);
  // 2000 more frames are over 16 time constants for slot 3, while slot 0 still has about 64% of
  // its depth, so only slot 3 comes free.
  for (int i = 0; i < 2000; ++i) n.process_sample(0.0f, 0.0f);
  // On a later hop the freed slot takes the waiting peak.
  n.take_peaks({{{1000.0, 6.0}, {}, {}, {}}});
  EXPECT_EQ(n.slots()[3].target_frequency, 1000.0);
  EXPECT_EQ(n.slots()[3].active, 1);
  EXPECT_EQ(n.slots()[3].steal, 0);
}

TEST(ResonanceSuppressor, ParallelMixAndDifferenceListen) {
  // Two nodes see the same input with notches open: mix 0 gives the input
  // bit for bit; listen on gives what the full-mix node removed, scaled.
  auto dry = node(suppressor_with(9, 0.0, suppressor_with(6, 0.0)));
  auto wet = node(suppressor_with(6, 0.0));
  auto listen = node(suppressor_with(10, 1.0, suppressor_with(9, 0.5, suppressor_with(6, 0.0))));
  const ResonancePeakList peaks = {{{3000.0, 10.0}, {}, {}, {}}};
  for (auto* n : {&dry, &wet, &listen}) n->take_peaks(peaks);
  double removed = 0.0;
  // 2000 frames end before the first analysis block of 2048 is full, so the peaks given above stay
  // in force throughout.
  for (std::size_t i = 0; i < 2000; ++i) {
    const float x = static_cast<float>(suppressor_sine(3000.0, 48000.0, i, 0.5));
    const auto d = dry.process_sample(x, -x);
    EXPECT_EQ(d[0], x);
    EXPECT_EQ(d[1], -x);
    const auto w = wet.process_sample(x, -x);
    const auto l = listen.process_sample(x, -x);
    EXPECT_NEAR(l[0], (x - w[0]) * 0.5, 1e-6);
    EXPECT_NEAR(l[1], (-x - w[1]) * 0.5, 1e-6);
    removed = std::max(removed, static_cast<double>(std::fabs(l[0])));
  }
  // Guards against an empty pass: with no notch open, both sides above would be 0. A full cut
  // gives up to 0.5 * 0.684 * 0.5 = 0.17.
  EXPECT_GT(removed, 0.1);
}

TEST(ResonanceSuppressor, SilenceResetAndNoAllocation) {
  auto n = node(kSuppressorDefaults);
  EXPECT_TRUE(n.is_silent());
  test_support::AllocationCounter counter;
  for (std::size_t i = 0; i < 6000; ++i) {
    const float x = static_cast<float>(suppressor_sine(3000.0, 48000.0, i, 0.3));
    // The cut steps through 10, 11 and 12 dB on successive frames, so the count also covers
    // parameter changes while notches are open.
    n.update(suppressor_with(2, 10.0 + static_cast<double>(i % 3)));
    n.process_sample(x, x);
  }
  EXPECT_FALSE(n.is_silent());
  n.reset();
  EXPECT_TRUE(n.is_silent());
  EXPECT_EQ(counter.count(), 0u);
  for (const NotchSlot& slot : n.slots()) EXPECT_EQ(slot.target_frequency, 0.0);
}

} // namespace
} // namespace fx
