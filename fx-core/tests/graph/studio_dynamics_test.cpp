// The expander, de-esser, transient shaper, envelope filter and dynamic
// equalizer through the studio dispatch.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fx/graph/studio.hpp"
#include "node_fixture.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kCdRateF;

// Repeatable test signal: a slow sine plus a faster one that is at 0.3 for the first 300 of every
// 2000 samples and at 0.03 for the rest, so level detectors see both bursts and quiet stretches.
float studio_program(int n) {
  const float t = static_cast<float>(n);
  return 0.5f * std::sin(0.013f * t) + 0.3f * std::sin(0.9f * t) * (n % 2000 < 300 ? 1.0f : 0.1f);
}

struct Kind {
  EffectNodeKind kind;
  std::uint8_t code;
  // Expected first line length in samples. It is zero except for the expander with long lookahead,
  // which shares code 28 with the expander that has none.
  std::uint64_t length;
};
const Kind kDynamicsKinds[] = {
    {EffectNodeKind::of(EffectKind::de_esser), 13, 0},
    {EffectNodeKind::of(EffectKind::transient_shaper), 14, 0},
    {EffectNodeKind::of(EffectKind::envelope_filter), 24, 0},
    {EffectNodeKind::of(EffectKind::dynamic_equalizer), 26, 0},
    {EffectNodeKind::expander(ExpanderLookahead::off), 28, 0},
    {EffectNodeKind::expander(ExpanderLookahead::long_), 28, 480},
};

TEST(StudioDynamics, TransferShapesCarryTheRateAndTheLookahead) {
  for (const Kind& k : kDynamicsKinds) {
    testing::Node node(k.kind, {}, kCdRateF);
    const auto shape = node.processor.studio()->transfer_shape(k.kind);
    ASSERT_TRUE(shape.has_value()) << int(k.code);
    EXPECT_EQ(shape->code, k.code);
    EXPECT_EQ(shape->sample_rate, kCdRateF);
    EXPECT_EQ(shape->lengths[0], k.length);
    // A kind that the processor does not hold has no shape to offer.
    EXPECT_FALSE(node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::compressor)));
  }
  testing::Node shorter(EffectNodeKind::expander(ExpanderLookahead::short_), {}, kCdRateF);
  testing::Node longer(EffectNodeKind::expander(ExpanderLookahead::long_), {}, kCdRateF);
  // Code and rate are the same for both expanders, so the lookahead must be what makes the shapes
  // unequal.
  EXPECT_NE(*shorter.processor.studio()->transfer_shape(EffectNodeKind::expander(ExpanderLookahead::short_)),
            *longer.processor.studio()->transfer_shape(EffectNodeKind::expander(ExpanderLookahead::long_)));
}

TEST(StudioDynamics, ProcessingRefreshResetAndSilenceAllocateNothing) {
  for (const Kind& k : kDynamicsKinds) {
    testing::Node node(k.kind, {}, kCdRateF);
    test_support::AllocationCounter counter;
    float sum = 0.0f;
    for (int n = 0; n < 9000; ++n) {
      if (n == 3000) {
        // Sending all parameters to their maximum, and later to their minimum, makes the
        // processors recompute while running, which must not allocate either.
        for (auto& slot : node.slots) slot.smoother.set_target(slot.descriptor.max);
      }
      if (n == 6000) {
        for (auto& slot : node.slots) slot.smoother.set_target(slot.descriptor.min);
      }
      // The right channel is negated and 11 samples ahead, so the two channels never receive the
      // same stream.
      const StereoFrame y = node.tick(studio_program(n), -studio_program(n + 11));
      // A NaN or infinity in any output stays in the sum, so one finiteness check after the loop
      // covers the whole run.
      sum += y.left + y.right;
      if (n % 1000 == 0) sum += node.processor.is_silent(node.slots) ? 1.0f : 0.0f;
    }
    node.processor.reset();
    sum += node.processor.is_silent(node.slots) ? 1.0f : 0.0f;
    EXPECT_EQ(counter.count(), 0u) << int(k.code);
    EXPECT_TRUE(std::isfinite(sum)) << int(k.code);
  }
}

TEST(StudioDynamicsDeathTest, ChannelIndexAboveOneEndsTheThread) {
  // Builds the list of current values for a kind from slots without overrides, since each
  // constructor needs the list of its own kind.
  const auto values = [](EffectNodeKind kind) {
    return testing::current_values(testing::make_slots(kind, {}, kCdRateF));
  };
  DeEsserNode de_esser(kCdRateF, values(EffectNodeKind::of(EffectKind::de_esser)));
  // Channels are 0 and 1, so 2 is the first invalid index. Each death statement runs in a child
  // process, which leaves the object here usable for the next one.
  EXPECT_DEATH(de_esser.sibilance_band(2, 0.0f), "channel index");
  EXPECT_DEATH(de_esser.sibilance_gain(2, 0.0f, 0.0f, 0.0f), "channel index");
  TransientShaper shaper(kCdRateF, values(EffectNodeKind::of(EffectKind::transient_shaper)));
  EXPECT_DEATH(shaper.transient_gain(2, 0.0f, 0.0f, 0.0f), "channel index");
  EnvelopeFilterNode envelope(kCdRateF, values(EffectNodeKind::of(EffectKind::envelope_filter)));
  EXPECT_DEATH(envelope.envelope_follow(2, 0.0), "channel index");
  EXPECT_DEATH(envelope.envelope_filter_stage(2, 0.0, 0.0, 1000.0, 0.0, 0.0), "channel index");
  DynamicEqualizerNode equalizer(kCdRateF, values(EffectNodeKind::of(EffectKind::dynamic_equalizer)));
  EXPECT_DEATH(equalizer.dynamic_band(2, 0.0f, 0.0), "channel index");
}

} // namespace
} // namespace fx
