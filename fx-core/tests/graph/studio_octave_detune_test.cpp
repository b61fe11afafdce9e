/*
 * Runs the octave synth and the stereo detune through the studio dispatch. Each test takes a
 * pointer to the inner processor, ticks audio through the node, changes a slot while running, and
 * checks that the processor saw the change. Reset must then clear the state in place, because the
 * same pointer is read afterwards. The transfer shapes are checked last.
 */
#include <gtest/gtest.h>

#include <vector>

#include "graph/node_fixture.hpp"
#include "graph/signal.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::Node;

TEST(StudioOctave, RoutedThroughTheDispatch) {
  Node node(EffectNodeKind::of(EffectKind::octave_synth), {{K::octave_down_one, 0.0}, {K::octave_down_two, 0.0}},
            44100.0f);
  const OctaveSynth* synth = node.processor.studio()->octave();
  ASSERT_NE(synth, nullptr);
  test_support::AllocationCounter counter;
  // With both lower octaves at zero the output must equal the input exactly, yet the pitch
  // tracking still has to run: about 50 cycles of 110 Hz pass before the lock is read.
  for (std::size_t n = 0; n < 20000; ++n) {
    const float x = 0.5f * testing::sine(110.0, 44100.0, n);
    ASSERT_EQ(node.tick(x, x), (StereoFrame{x, x})) << n;
  }
  EXPECT_NE(synth->locked_frequency(), 0.0);
  // A live value reaches the processor through its slot.
  node.slots[1].smoother.set_target(1.0);
  const StereoFrame y = node.tick(0.5f, 0.5f);
  // Compared with the smoother's present value instead of 1.0, so the check holds even while the
  // ramp is under way.
  EXPECT_EQ(synth->values()[OctaveSynth::down_one], node.slots[1].smoother.value());
  EXPECT_NE(y.left, 0.5f);
  EXPECT_FALSE(node.processor.is_silent(node.slots));
  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  EXPECT_EQ(synth->locked_frequency(), 0.0);
  EXPECT_EQ(counter.count(), 0u);

  const auto shape = node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::octave_synth));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->code, 21);
  EXPECT_EQ(shape->sample_rate, 44100.0f);
  EXPECT_FALSE(node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::stereo_detune)));
}

TEST(StudioStereoDetune, RoutedThroughTheDispatchWithItsLineLengths) {
  Node node(EffectNodeKind::of(EffectKind::stereo_detune), {}, 48000.0f);
  const StereoDetune* detune = node.processor.studio()->stereo_detune();
  ASSERT_NE(detune, nullptr);
  test_support::AllocationCounter counter;
  for (std::size_t n = 0; n < 2000; ++n) node.tick(testing::sine(500.0, 48000.0, n), 0.0f);
  EXPECT_FALSE(node.processor.is_silent(node.slots));
  node.slots[4].smoother.set_target(40.0);
  node.tick(0.0f, 0.0f);
  // One tick with the new target is enough to start a splice in the first voice.
  EXPECT_TRUE(detune->voice(0).splicing);
  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  EXPECT_EQ(counter.count(), 0u);

  const auto shape = node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::stereo_detune));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->code, 22);
  EXPECT_EQ(shape->sample_rate, 48000.0f);
  EXPECT_EQ(shape->lengths[0], 7059u);
  EXPECT_EQ(shape->lengths[1], 7059u);
  TransferShape other = *shape;
  // One sample of difference in the second line alone must make the shapes unequal.
  other.lengths[1] = 7058;
  EXPECT_FALSE(*shape == other);
  EXPECT_FALSE(node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::octave_synth)));
}

} // namespace
} // namespace fx
