/*
 * Runs the stereo delay, pattern delay, chorus and flanger through the shared studio dispatch. One
 * table drives the tests that apply to all four: rejected value counts, transfer shapes, decay to
 * silence and absence of allocation. A last test sets parameters by key, ticks once so that values
 * and tempo reach the processor, and then reads the processor's own state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/invariant.hpp"
#include "delay/delay_signals.hpp"
#include "graph/node_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::Node;

struct DelayKind {
  EffectKind kind;
  StudioVariant variant;
  std::uint8_t code;
  // Number of values the variant accepts. The shape check passes one more than this to provoke the
  // failure.
  std::size_t count;
  const char* shape;
  // Longest delay in milliseconds, used for both lines when working out the expected lengths.
  double maximum_ms;
};

constexpr DelayKind kKinds[] = {
    {EffectKind::stereo_delay, StudioVariant::stereo_delay, 10, 15, "stereo delay descriptor shape", 2006.0},
    {EffectKind::pattern_delay, StudioVariant::pattern_delay, 11, 38, "pattern delay descriptor shape", 6000.0},
    {EffectKind::stereo_chorus, StudioVariant::stereo_chorus, 17, 15, "stereo chorus descriptor shape", 78.0},
    {EffectKind::flanger, StudioVariant::flanger, 16, 8, "flanger descriptor shape", 20.0},
};

TEST(StudioDelays, ShapeChecksAndTransferShapes) {
  for (const DelayKind& k : kKinds) {
    try {
      // Construction must throw. If it returns, the next line records the failure, so a missing
      // check cannot pass unnoticed.
      StudioProcessor::construct({k.variant, 0, 48000.0f}, std::vector<double>(k.count + 1, 0.0));
      ADD_FAILURE() << k.shape;
    } catch (const base::InvariantFailure& failure) {
      EXPECT_EQ(failure.message(), k.shape);
    }

    Node node(EffectNodeKind::of(k.kind), {}, 44100.0f);
    const auto shape = node.processor.studio()->transfer_shape(EffectNodeKind::of(k.kind));
    ASSERT_TRUE(shape) << k.shape;
    EXPECT_EQ(shape->code, k.code);
    EXPECT_EQ(shape->sample_rate, 44100.0f);
    // The expected lengths come from the layout function at the same rate, so they follow its
    // rounding instead of repeating it here.
    const auto lines = *delay_layout::two_lines(44100.0, {k.maximum_ms, k.maximum_ms});
    EXPECT_EQ(shape->lengths[0], lines.lines[0].samples) << k.shape;
    EXPECT_EQ(shape->lengths[1], lines.lines[1].samples) << k.shape;
    // Asking for the shape of a kind the processor does not hold gives an empty result.
    EXPECT_FALSE(node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::stereo_detune)));

    Node same(EffectNodeKind::of(k.kind), {}, 44100.0f);
    Node other(EffectNodeKind::of(k.kind), {}, 48000.0f);
    EXPECT_EQ(*shape, *same.processor.studio()->transfer_shape(EffectNodeKind::of(k.kind)));
    EXPECT_FALSE(*shape == *other.processor.studio()->transfer_shape(EffectNodeKind::of(k.kind)));
  }
}

TEST(StudioDelays, NoiseThenZerosEndsInSilenceWithoutAllocating) {
  const auto noise = testing::noise(48000);
  for (const DelayKind& k : kKinds) {
    Node node(EffectNodeKind::of(k.kind), {}, 48000.0f);
    EXPECT_TRUE(node.processor.is_silent(node.slots)) << k.shape;
    // Counting starts after the node is built, because construction may allocate and processing
    // may not.
    test_support::AllocationCounter counter;
    for (float x : noise) node.tick(x, -x);
    EXPECT_FALSE(node.processor.is_silent(node.slots)) << k.shape;
    std::size_t n = 0;
    // Silence is polled every 480 samples, or 10 ms. The limit of 60 seconds makes a tail that
    // never dies fail the next check instead of hanging the test.
    while (!node.processor.is_silent(node.slots) && n < 60 * 48000) {
      for (std::size_t i = 0; i < 480; ++i) node.tick(0.0f, 0.0f);
      n += 480;
    }
    EXPECT_TRUE(node.processor.is_silent(node.slots)) << k.shape;
    // Fills the lines again, so that the reset has something to clear.
    for (std::size_t i = 0; i < 2000; ++i) node.tick(noise[i], noise[i]);
    node.processor.reset();
    EXPECT_TRUE(node.processor.is_silent(node.slots)) << k.shape;
    node.processor.studio()->transfer_shape(EffectNodeKind::of(k.kind));
    EXPECT_EQ(counter.count(), 0u) << k.shape;
  }
}

TEST(StudioDelays, ValuesAndTempoReachTheProcessors) {
  Node delay(EffectNodeKind::of(EffectKind::stereo_delay), {{K::left_beats, 1.0}, {K::right_delay_ms, 100.0}},
             48000.0f);
  delay.tick(0.0f, 0.0f);
  // One beat at 120 bpm is 500 ms, or 24000 samples at 48000 Hz. The right side is set in
  // milliseconds, and 100 ms gives 4800.
  EXPECT_EQ(delay.processor.studio()->stereo_delay()->glide_left().to(), 24000.0);
  EXPECT_EQ(delay.processor.studio()->stereo_delay()->glide_right().to(), 4800.0);

  Node pattern(EffectNodeKind::of(EffectKind::pattern_delay), {{K::pattern_division, 2.0}, {K::tap_c_time, 2.0}},
               48000.0f);
  pattern.tick(0.0f, 0.0f);
  // "1/8D" at the fixture's 120 bpm is 375 ms; tap C reads at twice that.
  EXPECT_EQ(pattern.processor.studio()->pattern_delay()->tap_glides()[2].to(), 36000.0);
  EXPECT_EQ(pattern.processor.studio()->pattern_delay()->values()[1], 360.0);

  Node chorus(EffectNodeKind::of(EffectKind::stereo_chorus),
              {{K::cycle_beats, 4.0}, {K::voices, 1.0}, {K::base_delay_ms, 20.0}, {K::mod_depth_ms, 5.0}},
              48000.0f);
  chorus.tick(0.0f, 0.0f);
  const StereoChorus* c = chorus.processor.studio()->stereo_chorus();
  EXPECT_EQ(c->settings().cycle_beats, 4.0);
  EXPECT_EQ(c->settings().voices, 1.0);
  EXPECT_EQ(c->settings().base_delay_ms, 20.0);
  EXPECT_EQ(c->settings().mod_depth_ms, 5.0);
  // Mix is not among the overrides above, so this is the value the node gets without one.
  EXPECT_EQ(c->settings().mix, 0.36);
  EXPECT_EQ(c->tempo(), 120.0);
  // Four beats at 120 bpm last 2 seconds, so the oscillator runs at 0.5 Hz and its step is that
  // fraction of a cycle per sample.
  EXPECT_DOUBLE_EQ(c->lfo_step().target, 0.5 / 48000.0);

  Node flanger(EffectNodeKind::of(EffectKind::flanger), {{K::invert_wet, 1.0}, {K::mix, 0.0}}, 48000.0f);
  const auto x = testing::noise(500);
  // With mix at 0 the dry signal must come through bit for bit, even with the wet signal inverted.
  for (float s : x) ASSERT_EQ(flanger.tick(s, s), (StereoFrame{s, s}));
  EXPECT_EQ(flanger.processor.studio()->flanger()->values()[6], 1.0);
}

} // namespace
} // namespace fx
