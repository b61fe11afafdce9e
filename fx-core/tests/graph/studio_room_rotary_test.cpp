/*
 * Runs the two room reverbs and the rotary speaker through the studio dispatch. A table gives the
 * expected transfer shape of each kind, and the loop checks dry passing, silence, reset and
 * allocation before comparing it. The second test changes slots on a live node and reads the inner
 * processors to see that the values arrived.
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

TEST(StudioRoomsAndRotary, RoutedThroughTheDispatch) {
  struct Case {
    EffectKind kind;
    std::uint8_t code;
    // Both rooms use code 12 and have the same lengths, so this flag is what tells their shapes
    // apart.
    std::uint8_t flag;
    std::array<std::uint64_t, 4> lengths;
  };
  // Rooms carry pre-delay, both early and the longest line length; the
  // rotary its four audio lines.
  const Case cases[] = {
      {EffectKind::room_reverb, 12, 0, {12003, 2624, 3047, 6146}},
      {EffectKind::acoustic_room, 12, 1, {12003, 2624, 3047, 6146}},
      {EffectKind::rotary_speaker, 29, 0, {363, 363, 363, 363}},
  };
  for (const Case& c : cases) {
    const auto kind = EffectNodeKind::of(c.kind);
    Node node(kind, {{K::mix, 0.0}}, 48000.0f);
    EXPECT_TRUE(node.processor.is_silent(node.slots));
    test_support::AllocationCounter counter;
    for (std::size_t n = 0; n < 3000; ++n) {
      const float x = testing::sine(500.0, 48000.0, n);
      // Mix 0 must return the input exactly, while the delay lines still fill behind it. That is
      // why the node is no longer silent after the loop.
      ASSERT_EQ(node.tick(x, -x), (StereoFrame{x, -x})) << n;
    }
    EXPECT_FALSE(node.processor.is_silent(node.slots));
    node.processor.reset();
    EXPECT_TRUE(node.processor.is_silent(node.slots));
    EXPECT_EQ(counter.count(), 0u);

    const StudioProcessor& studio = *node.processor.studio();
    const auto shape = studio.transfer_shape(kind);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->code, c.code);
    EXPECT_EQ(shape->flag, c.flag);
    EXPECT_EQ(shape->sample_rate, 48000.0f);
    EXPECT_EQ(shape->lengths, c.lengths);
    EXPECT_FALSE(studio.transfer_shape(EffectNodeKind::of(EffectKind::stereo_phaser)));
    // Same kind at another rate, which must not compare equal.
    Node other_rate(kind, {}, 44100.0f);
    EXPECT_FALSE(*shape == *other_rate.processor.studio()->transfer_shape(kind));
  }
  Node room(EffectNodeKind::of(EffectKind::room_reverb), {}, 48000.0f);
  Node acoustic(EffectNodeKind::of(EffectKind::acoustic_room), {}, 48000.0f);
  EXPECT_FALSE(*room.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::room_reverb)) ==
               *acoustic.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::acoustic_room)));
}

TEST(StudioRoomsAndRotary, ParameterChangesReachTheProcessors) {
  Node room(EffectNodeKind::of(EffectKind::acoustic_room), {{K::decay_seconds, 3.0}}, 48000.0f);
  EXPECT_EQ(room.processor.studio()->room()->parameters().rt60_s, 3.0);
  room.slots[1].smoother.set_target(6.0);
  // Snapping skips the smoothing, so a single tick delivers exactly 6.0 and the check can be for
  // equality.
  room.slots[1].smoother.snap();
  room.tick(0.0f, 0.0f);
  EXPECT_EQ(room.processor.studio()->room()->parameters().rt60_s, 6.0);

  Node rotary(EffectNodeKind::of(EffectKind::rotary_speaker), {}, 48000.0f);
  EXPECT_EQ(rotary.processor.studio()->rotary()->horn().speed_target, 0.88);
  rotary.slots[0].smoother.set_target(1.0);
  // No snap is used here: one tick after the slot's target becomes 1.0, the horn's speed target
  // has already moved from 0.88 to 6.65.
  rotary.tick(0.0f, 0.0f);
  EXPECT_EQ(rotary.processor.studio()->rotary()->horn().speed_target, 6.65);
}

} // namespace
} // namespace fx
