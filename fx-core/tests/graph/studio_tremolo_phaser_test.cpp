/*
 * Runs the harmonic tremolo and the stereo phaser through the studio dispatch. Oscillator speed is
 * checked through the phase: it starts at zero, so after a known number of samples it shows the
 * rate in use. Other tests cover exact dry passing, silence and reset, transfer shapes, rejected
 * value counts and absence of allocation.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/invariant.hpp"
#include "graph/node_fixture.hpp"
#include "graph/signal.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::Node;

TEST(StudioHarmonicTremolo, DivisionReachesTheNodeAsBeats) {
  struct Case {
    double division, tempo, expected_hz;
  };
  // Division 1 is one beat per cycle: 120 bpm gives 2 Hz, while 600 bpm would give 10 Hz and is
  // held to 8. Division 3 at 120 bpm gives 3 Hz, two thirds of a beat per cycle.
  const Case cases[] = {{1, 120, 2.0}, {1, 600, 8.0}, {0, 120, 3.2}, {7, 120, 8.0}, {3, 120, 3.0}};
  for (const Case& c : cases) {
    Node node(EffectNodeKind::of(EffectKind::harmonic_tremolo), {{K::tremolo_division, c.division}}, 48000.0f);
    const HarmonicTremoloNode* tremolo = node.processor.studio()->harmonic_tremolo();
    ASSERT_NE(tremolo, nullptr);
    // The processor is called directly because tick() uses the fixture's tempo and these cases
    // need their own. Parameters are applied first so that the sample runs with the chosen
    // division.
    node.processor.apply_parameters(node.slots);
    node.processor.process({0.0f, 0.0f}, node.slots, c.tempo);
    // After one sample the phase equals a single step, which is the frequency divided by the
    // sample rate.
    EXPECT_NEAR(tremolo->phase(), c.expected_hz / 48000.0, 1e-15) << c.division << " " << c.tempo;
  }

  // A live change of division is mapped the same way.
  Node node(EffectNodeKind::of(EffectKind::harmonic_tremolo), {{K::tremolo_division, 1.0}}, 44100.0f);
  node.slots[4].smoother.set_target(4.0);
  // The new division counts in full on the first tick, with no value in between: 4 Hz at 120 bpm,
  // or half a beat per cycle.
  node.tick(0.0f, 0.0f);
  EXPECT_NEAR(node.processor.studio()->harmonic_tremolo()->phase(), 4.0 / 44100.0, 1e-15);
}

TEST(StudioHarmonicTremolo, SilenceResetAndTransferShape) {
  Node node(EffectNodeKind::of(EffectKind::harmonic_tremolo), {{K::mix, 0.0}}, 44100.0f);
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  for (std::size_t n = 0; n < 500; ++n) {
    const float x = testing::sine(300.0, 44100.0, n);
    // Mix 0 passes the input exactly, but the filters still take it in, so the node is not silent
    // until it is reset.
    ASSERT_EQ(node.tick(x, -x), (StereoFrame{x, -x})) << n;
  }
  EXPECT_FALSE(node.processor.is_silent(node.slots));
  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  const auto shape = node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::harmonic_tremolo));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->code, 23);
  EXPECT_EQ(shape->sample_rate, 44100.0f);
  EXPECT_FALSE(node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::stereo_phaser)));
}

TEST(StudioStereoPhaser, RoutedThroughTheDispatch) {
  Node node(EffectNodeKind::of(EffectKind::stereo_phaser), {{K::mix, 0.0}, {K::cycle_beats, 4.0}}, 48000.0f);
  const StereoPhaserNode* phaser = node.processor.studio()->stereo_phaser();
  ASSERT_NE(phaser, nullptr);
  for (std::size_t n = 0; n < 500; ++n) {
    const float x = testing::sine(600.0, 48000.0, n);
    ASSERT_EQ(node.tick(x, 0.5f * x), (StereoFrame{x, 0.5f * x})) << n;
  }
  // 4 beats at the fixture's 120 BPM.
  EXPECT_NEAR(phaser->phase(), 500 * 0.5 / 48000.0, 1e-12);
  EXPECT_FALSE(node.processor.is_silent(node.slots));

  // "Stages" is read from its slot on every sample.
  node.slots[4].smoother.set_target(3.0);
  node.tick(0.0f, 0.0f);
  // The slot's value of 3 must select tap 3 after one tick.
  EXPECT_EQ(phaser->tap(), 3u);

  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  const auto shape = node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::stereo_phaser));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->code, 30);
  EXPECT_EQ(shape->sample_rate, 48000.0f);
}

TEST(StudioTremoloAndPhaser, ShapeChecksAndNoAllocation) {
  struct Case {
    StudioVariant variant;
    std::size_t count;
    const char* message;
  };
  // Both counts are wrong for their variant on purpose, so construction has to throw with the
  // matching message.
  for (const Case c : {Case{StudioVariant::harmonic_tremolo, 16, "harmonic tremolo descriptor shape"},
                       Case{StudioVariant::stereo_phaser, 17, "stereo phaser descriptor shape"}}) {
    try {
      StudioProcessor::construct({c.variant, 0, 48000.0f}, std::vector<double>(c.count, 0.0));
      ADD_FAILURE() << c.message;
    } catch (const base::InvariantFailure& failure) {
      EXPECT_EQ(failure.message(), c.message);
    }
  }

  Node tremolo(EffectNodeKind::of(EffectKind::harmonic_tremolo), {{K::tremolo_division, 2.0}}, 48000.0f);
  Node phaser(EffectNodeKind::of(EffectKind::stereo_phaser), {}, 48000.0f);
  // Both nodes exist before counting starts, so any allocation counted comes from processing,
  // silence queries, reset or the shape request.
  test_support::AllocationCounter counter;
  for (std::size_t n = 0; n < 1000; ++n) {
    const float x = testing::sine(440.0, 48000.0, n);
    tremolo.tick(x, x);
    phaser.tick(x, x);
    // The answer is dropped, as the call is here just to be counted.
    tremolo.processor.is_silent(tremolo.slots);
    phaser.processor.is_silent(phaser.slots);
  }
  tremolo.processor.reset();
  phaser.processor.reset();
  tremolo.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::harmonic_tremolo));
  EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace fx
