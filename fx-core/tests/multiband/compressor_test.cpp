/*
 * Tests a three-band compressor, first as a bare object and then behind the node dispatch that
 * feeds it from parameter slots. Parameters travel as one flat vector: a test edits entries by
 * index and either constructs with it or passes it to refresh, which must apply only what differs.
 * Audio is compared with a separate splitter or all-pass pair fed the same samples. Such
 * references hold their own state, so they have to be stepped once for each processed sample, even
 * where their result is not checked.
 */
#include "fx/multiband/compressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../graph/node_fixture.hpp"
#include "multiband/all_pass.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::kRateF;
const EffectNodeKind kMultibandKind = EffectNodeKind::of(EffectKind::multiband_compressor);

// Taken from freshly made slots, so the tests follow the descriptor's own defaults and have no
// second copy to maintain.
std::vector<double> multiband_defaults() { return testing::current_values(testing::make_slots(kMultibandKind, {}, kRateF)); }

// Index of value j of band b.
std::size_t at(std::size_t band, std::size_t j) { return 5 + 9 * band + j; }
// The order must match the descriptor, since these names serve as offsets: at(1, knee) is 5 + 9 +
// 4 = 18.
enum Band : std::size_t { threshold, ratio, attack, release, knee, cap, makeup, blend, rms_time };

// Ratio 1 removes all gain reduction and makeup 0 dB adds no gain, so what remains is the effect
// of splitting and summing.
std::vector<double> flat() {
  std::vector<double> v = multiband_defaults();
  for (std::size_t b = 0; b < 3; ++b) {
    v[at(b, ratio)] = 1.0;
    v[at(b, makeup)] = 0.0;
  }
  v[2] = 1.0;
  return v;
}

using testing::all_pass;

// Three sines far apart in frequency, so that each band has something to work on. Their amplitudes
// add up to 1, which bounds the peak.
float program(int n) {
  const float t = static_cast<float>(n);
  return 0.5f * std::sin(0.013f * t) + 0.3f * std::sin(0.31f * t) + 0.2f * std::sin(1.7f * t);
}

TEST(MultibandCompressor, UnityBandsGiveTheDoubleAllPass) {
  MultibandCompressor mb(kRateF, flat());
  // These are copies taken before the first sample: they have the splitter's tuning and its
  // starting state, then advance on their own through all_pass. Sections 0 and 4 supply one
  // all-pass for each crossover.
  filter::TptSection first = mb.splitter(0).section(0);
  filter::TptSection second = mb.splitter(0).section(4);
  for (int n = 0; n < 48000; ++n) {
    const float x = program(n);
    const StereoFrame y = mb.process(x, x);
    const double reference = all_pass(second, all_pass(first, x));
    ASSERT_NEAR(y.left, reference, 1e-6) << n;
    ASSERT_EQ(y.left, y.right);
  }
}

TEST(MultibandCompressor, SoloBandGlidesToTheMidBandOnly) {
  std::vector<double> v = flat();
  MultibandCompressor mb(kRateF, v);
  ThreeBandSplitter reference(kRateF, mb.crossover());
  for (int n = 0; n < 100; ++n) {
    mb.process(program(n), 0.0f);
    reference.split(program(n));
  }
  v[4] = 2.0;
  mb.refresh(v);
  EXPECT_EQ(mb.solo(), 2u);
  float y = 0.0f;
  double mid = 0.0;
  // 192 samples are one time constant of the gate, which is why a closing band stands at e^-1
  // here. The next 4800 samples add 25 more and leave about 5e-12.
  for (int n = 100; n < 100 + 192; ++n) {
    y = mb.process(program(n), 0.0f).left;
    mid = reference.split(program(n)).mid;
  }
  EXPECT_NEAR(mb.gate(0).value(), std::exp(-1.0), 1e-3);
  // A tolerance of zero: the soloed band's gate was open already and must not move at all.
  EXPECT_NEAR(mb.gate(1).value(), 1.0, 0.0);
  for (int n = 292; n < 292 + 4800; ++n) {
    y = mb.process(program(n), 0.0f).left;
    mid = reference.split(program(n)).mid;
  }
  EXPECT_LT(mb.gate(0).value(), 1e-9);
  EXPECT_LT(mb.gate(2).value(), 1e-9);
  EXPECT_NEAR(y, mid, 1e-6);
  // Beyond the last band nothing plays; 0 plays every band again.
  v[4] = 7.0;
  mb.refresh(v);
  // Targets change within refresh itself, so they can be checked without running audio, whereas
  // the gate values would need time to glide.
  EXPECT_EQ(mb.gate(1).target(), 0.0);
  v[4] = 0.0;
  mb.refresh(v);
  for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(mb.gate(b).target(), 1.0);
}

TEST(MultibandCompressor, CapZeroNeverCompressesButMakeupApplies) {
  std::vector<double> v = multiband_defaults();
  // A cap of zero has to win over settings that would otherwise compress hard, a ratio of 20 from
  // -80 dB. It does so by forcing the effective ratio to 1.
  v[at(0, cap)] = 0.0;
  v[at(0, ratio)] = 20.0;
  v[at(0, threshold)] = -80.0;
  v[at(0, makeup)] = 6.0;
  MultibandCompressor mb(kRateF, v);
  const BandCompressor& low = mb.band(0);
  EXPECT_EQ(low.core.linked().levels().ratio, 1.0f);
  EXPECT_EQ(low.floor_gain, static_cast<float>(std::pow(10.0, 6.0 / 20.0)));
  for (int n = 0; n < 9600; ++n) mb.process(program(n), program(n));
  EXPECT_EQ(low.core.linked().gain_db(), 0.0f);
  EXPECT_LT(mb.band(1).core.linked().gain_db(), -1.0f);
  // Soloed, the low band comes out raised by its makeup alone.
  v[4] = 1.0;
  MultibandCompressor solo(kRateF, v);
  ThreeBandSplitter reference(kRateF, solo.crossover());
  const double makeup_gain = low.core.linked().makeup_gain();
  // The check starts at sample 0, so a compressor constructed with solo set must have its gates at
  // their targets already, without a glide.
  for (int n = 0; n < 9600; ++n) {
    const float y = solo.process(program(n), program(n)).left;
    ASSERT_NEAR(y, reference.split(program(n)).low * makeup_gain, 1e-6) << n;
  }
}

TEST(MultibandCompressor, FloorGainFollowsCapAndMakeup) {
  struct Case {
    double cap, makeup;
    float floor;
  };
  // The floor is 10^((makeup - cap) / 20). A cap of 6 with a makeup of 6 gives exactly 1, and a
  // cap of 36 with -18 gives 10^(-54/20), about 0.002.
  const Case cases[] = {
      {12.0, 0.0, static_cast<float>(std::pow(10.0, -0.6))},
      {6.0, 6.0, 1.0f},
      {0.0, 0.0, 1.0f},
      {36.0, -18.0, static_cast<float>(std::pow(10.0, -54.0 / 20.0))},
  };
  for (const Case& c : cases) {
    std::vector<double> v = multiband_defaults();
    v[at(1, cap)] = c.cap;
    v[at(1, makeup)] = c.makeup;
    EXPECT_EQ(MultibandCompressor(kRateF, v).band(1).floor_gain, c.floor) << c.cap << " " << c.makeup;
    // The same values arriving through refresh must give the same floor as construction.
    MultibandCompressor changed(kRateF, multiband_defaults());
    changed.refresh(v);
    EXPECT_EQ(changed.band(1).floor_gain, c.floor) << c.cap << " " << c.makeup;
  }
  // A loud band never goes below its floor.
  std::vector<double> v = multiband_defaults();
  v[at(2, threshold)] = -80.0;
  v[at(2, ratio)] = 20.0;
  v[at(2, cap)] = 6.0;
  v[at(2, attack)] = 0.1;
  MultibandCompressor mb(kRateF, v);
  for (int n = 0; n < 9600; ++n) mb.process(std::sin(1.5f * static_cast<float>(n)), 0.0f);
  // The factor 1.0001 leaves room for rounding in the conversion from dB.
  EXPECT_GE(std::pow(10.0f, mb.band(2).core.linked().gain_db() / 20.0f) * 1.0001f, mb.band(2).floor_gain);
}

TEST(MultibandCompressor, RefreshTouchesOnlyWhatChanged) {
  std::vector<double> v = multiband_defaults();
  MultibandCompressor mb(kRateF, v);
  // Captures by reference, so each call reads the current counters.
  auto applications = [&mb] {
    return std::array<std::uint64_t, 3>{mb.band(0).applications, mb.band(1).applications, mb.band(2).applications};
  };
  const auto start = applications();
  mb.refresh(v);
  EXPECT_EQ(applications(), start);
  v[at(1, knee)] = 3.0;
  mb.refresh(v);
  EXPECT_EQ(applications(), (std::array<std::uint64_t, 3>{start[0], start[1] + 1, start[2]}));
  EXPECT_EQ(mb.band(1).core.linked().levels().knee_db, 3.0f);
  // Value 2 is not part of any band's settings, so no band may be applied again.
  v[2] = 0.5;
  mb.refresh(v);
  EXPECT_EQ(applications(), (std::array<std::uint64_t, 3>{start[0], start[1] + 1, start[2]}));
  // Value 3 is the link amount shared by the bands, so each counter rises by one, band 1 for the
  // second time.
  v[3] = 0.25;
  mb.refresh(v);
  EXPECT_EQ(applications(), (std::array<std::uint64_t, 3>{start[0] + 1, start[1] + 2, start[2] + 1}));
  for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(mb.band(b).core.link().target(), 0.25);
}

TEST(MultibandCompressor, CrossoverChangeRetunesAndKeepsStates) {
  std::vector<double> v = multiband_defaults();
  MultibandCompressor mb(kRateF, v);
  for (int n = 0; n < 200; ++n) mb.process(program(n), program(n));
  const double state = mb.splitter(0).section(0).state1;
  v[0] = 5000.0;
  v[1] = 4000.0;
  mb.refresh(v);
  // The low crossover is above the high one and gives way: 4000 / 2^(1/6) is about 3563.59.
  EXPECT_NEAR(mb.crossover().low_hz, 3563.59, 0.01);
  EXPECT_EQ(mb.crossover().high_hz, 4000.0);
  EXPECT_EQ(mb.splitter(1).section(0).cutoff, mb.crossover().low_hz);
  // Retuning changes coefficients only. Clearing the state here would be heard as a click.
  EXPECT_EQ(mb.splitter(0).section(0).state1, state);
}

TEST(MultibandCompressor, DispatchSilenceResetAndShape) {
  testing::Node node(kMultibandKind, {{K::low_crossover_hz, 250.0}}, kRateF);
  const StudioProcessor* studio = node.processor.studio();
  ASSERT_NE(studio, nullptr);
  ASSERT_NE(studio->multiband(), nullptr);
  for (int n = 0; n < 4800; ++n) node.tick(program(n), -program(n));
  EXPECT_FALSE(node.processor.is_silent(node.slots));
  int n = 0;
  // Silence must come from the states decaying, not from the input being zero. The bound stops a
  // tail that never ends.
  for (; n < 2'000'000 && !node.processor.is_silent(node.slots); ++n) node.tick(0.0f, 0.0f);
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  for (int k = 0; k < 100; ++k) {
    const StereoFrame y = node.tick(0.0f, 0.0f);
    ASSERT_EQ(y.left, 0.0f);
    ASSERT_EQ(y.right, 0.0f);
  }
  // Puts signal back into the filters and detectors, so that the reset below has something to
  // clear.
  for (int k = 0; k < 100; ++k) node.tick(program(k), program(k));
  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  EXPECT_EQ(studio->multiband()->band(0).core.linked().gain_db(), 0.0f);
  const auto shape = studio->transfer_shape(kMultibandKind);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->code, 27);
  EXPECT_EQ(shape->sample_rate, kRateF);
}

TEST(MultibandCompressor, ProcessingAllocatesNothing) {
  testing::Node node(kMultibandKind, {}, kRateF);
  test_support::AllocationCounter counter;
  float sum = 0.0f;
  for (int n = 0; n < 48000; ++n) {
    // Moves the low crossover during the run, which brings the retuning path under the allocation
    // count as well.
    if (n == 1000) node.slots[0].smoother.set_target(400.0);
    sum += node.tick(program(n), 0.5f * program(n)).left;
  }
  node.processor.reset();
  sum += node.processor.is_silent(node.slots) ? 1.0f : 0.0f;
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
} // namespace fx
