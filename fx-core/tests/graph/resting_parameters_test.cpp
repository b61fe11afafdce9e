// The resting skip of the parameter application: a node run through
// apply_parameters gives the same output bits and ends in the same state as
// the same node run through apply_parameters_every_sample, for every node
// kind, across parameter jumps, ramps and steady stretches; and a runtime,
// which skips a resting node without reading its slots, still applies every
// control and state exchange that reaches one.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fx/graph/runtime.hpp"
#include "node_fixture.hpp"
#include "runtime_fixture.hpp"

namespace fx::testing {
namespace {

constexpr float kRestingRate = 48000.0f;

// Every kind behind the dispatch, with the payloads that pick another
// processor or state shape.
std::vector<EffectNodeKind> resting_kinds() {
  std::vector<EffectNodeKind> kinds;
  for (std::uint8_t n = 1; n < kEffectKindCount; ++n) {
    const auto tag = static_cast<EffectKind>(n);
    if (tag == EffectKind::echo) {
      kinds.push_back(EffectNodeKind::echo(600.0f));
    } else if (tag == EffectKind::phaser) {
      kinds.push_back(EffectNodeKind::phaser(4));
    } else {
      kinds.push_back(EffectNodeKind::of(tag));
    }
  }
  for (const auto mode : {EqualizerMode::low_shelf, EqualizerMode::high_shelf, EqualizerMode::lowpass,
                          EqualizerMode::highpass}) {
    kinds.push_back(EffectNodeKind::equalizer(mode));
  }
  for (const auto curve : {ClipperCurve::tanh, ClipperCurve::hard, ClipperCurve::asymmetric}) {
    kinds.push_back(EffectNodeKind::soft_clipper(curve));
  }
  kinds.push_back(EffectNodeKind::expander(ExpanderLookahead::medium));
  return kinds;
}

// A tone with a decaying noisy attack every 2,000 frames.
float resting_input(std::size_t n, int channel) {
  static std::uint32_t seed = 1;
  seed = seed * 1664525u + 1013904223u;
  const double t = static_cast<double>(n) / kRestingRate;
  const double attack = std::exp(-static_cast<double>(n % 2000) / 150.0);
  const double noise = (static_cast<double>(seed >> 8) / 8388608.0 - 1.0) * attack;
  const double tone = 0.4 * std::sin(2.0 * 3.141592653589793 * (channel == 0 ? 110.0 : 164.8) * t);
  return static_cast<float>(tone + 0.5 * noise);
}

// A value inside the slot's bound range, away from its default.
double moved_value(const EffectParameterSlot& slot, double share) {
  const ParameterDescriptor& d = slot.descriptor;
  double v = d.min + (d.max - d.min) * share;
  if (d.integer) v = std::round(v);
  return v;
}

std::uint64_t frame_bits(StereoFrame f) {
  return (std::uint64_t{std::bit_cast<std::uint32_t>(f.left)} << 32) | std::bit_cast<std::uint32_t>(f.right);
}

struct RestingPair {
  Node skipping;
  Node reference;
  std::size_t frame = 0;
  std::size_t first_difference = SIZE_MAX;

  explicit RestingPair(EffectNodeKind kind) : skipping(kind, {}, kRestingRate), reference(kind, {}, kRestingRate) {}

  void run(std::size_t frames) {
    for (std::size_t k = 0; k < frames; ++k, ++frame) {
      const float l = resting_input(frame, 0);
      const float r = resting_input(frame, 1);
      skipping.processor.apply_parameters(skipping.slots);
      const StereoFrame a = skipping.processor.process({l, r}, skipping.slots, 120.0);
      reference.processor.apply_parameters_every_sample(reference.slots);
      const StereoFrame b = reference.processor.process({l, r}, reference.slots, 120.0);
      if (frame_bits(a) != frame_bits(b) && first_difference == SIZE_MAX) first_difference = frame;
    }
  }

  // The same change on both: targets set, or set and reached at once.
  void move(double share, bool snap) {
    for (Node* node : {&skipping, &reference}) {
      for (EffectParameterSlot& slot : node->slots) {
        slot.smoother.set_target(moved_value(slot, share));
        if (snap) slot.smoother.snap();
      }
    }
  }

  bool smoothers_match() const {
    if (skipping.slots.size() != reference.slots.size()) return false;
    for (std::size_t i = 0; i < skipping.slots.size(); ++i) {
      if (!(skipping.slots[i].smoother == reference.slots[i].smoother)) return false;
    }
    return true;
  }
};

TEST(RestingParameters, EveryKindKeepsItsBitsThroughJumpsRampsAndSteadyStretches) {
  for (const EffectNodeKind kind : resting_kinds()) {
    SCOPED_TRACE(std::string(kind_name(kind.tag)) + " payload " + std::to_string(kind.payload));
    RestingPair pair(kind);
    pair.run(300);
    EXPECT_TRUE(pair.skipping.processor.parameters_resting());
    pair.move(0.37, false);  // ramps where the slot smooths, jumps elsewhere
    pair.run(1200);
    pair.move(0.37, true);   // arrived: a steady stretch at the moved values
    pair.run(1500);
    EXPECT_TRUE(pair.skipping.processor.parameters_resting());
    pair.move(0.61, false);
    pair.run(1500);
    EXPECT_EQ(pair.first_difference, SIZE_MAX);
    EXPECT_TRUE(pair.smoothers_match());
    // Hidden state shows in what follows: both on the reference path, with
    // one more change.
    pair.move(0.2, false);
    const std::size_t before = pair.frame;
    for (std::size_t k = 0; k < 512; ++k) {
      const StereoFrame x{resting_input(before + k, 0), resting_input(before + k, 1)};
      pair.skipping.processor.apply_parameters_every_sample(pair.skipping.slots);
      pair.reference.processor.apply_parameters_every_sample(pair.reference.slots);
      const StereoFrame a = pair.skipping.processor.process(x, pair.skipping.slots, 120.0);
      const StereoFrame b = pair.reference.processor.process(x, pair.reference.slots, 120.0);
      ASSERT_EQ(frame_bits(a), frame_bits(b)) << "frame " << k << " after the run";
    }
  }
}

// A one-pole glide stops a few units in the last place short of its target
// once a step no longer changes the value; from then on the node rests.
TEST(RestingParameters, AGlideThatStopsShortOfItsTargetRests) {
  RestingPair pair(EffectNodeKind::of(EffectKind::gain));
  pair.move(0.6, false);
  pair.run(2000);
  EXPECT_FALSE(pair.skipping.processor.parameters_resting());
  pair.run(30000);
  const OnePoleSmoother& level = pair.skipping.slots[0].smoother;
  EXPECT_NE(std::bit_cast<std::uint64_t>(level.value()), std::bit_cast<std::uint64_t>(level.target()));
  EXPECT_TRUE(pair.skipping.processor.parameters_resting());
  pair.run(500);
  EXPECT_EQ(pair.first_difference, SIZE_MAX);
  EXPECT_TRUE(pair.smoothers_match());
}

// Slots exchanged behind two resting processors (as a state transfer moves
// smoothers and heads them for the new document values) are applied, not
// skipped: one arrives at rest at other values, the other still glides
// toward the target the processor last rested at.
TEST(RestingParameters, SlotsChangedBehindARestingProcessorAreApplied) {
  const EffectNodeKind kind = EffectNodeKind::echo(600.0f);
  Node a(kind, {{EffectParameterKey::mix, 0.9}}, kRestingRate);
  Node b(kind, {{EffectParameterKey::mix, 0.1}}, kRestingRate);
  Node a_reference(kind, {{EffectParameterKey::mix, 0.9}}, kRestingRate);
  Node b_reference(kind, {{EffectParameterKey::mix, 0.1}}, kRestingRate);
  for (std::size_t n = 0; n < 200; ++n) {
    const float x = resting_input(n, 0);
    a.tick(x, -x);
    b.tick(x, -x);
    a_reference.processor.apply_parameters_every_sample(a_reference.slots);
    a_reference.processor.process({x, -x}, a_reference.slots, 120.0);
    b_reference.processor.apply_parameters_every_sample(b_reference.slots);
    b_reference.processor.process({x, -x}, b_reference.slots, 120.0);
  }
  ASSERT_TRUE(a.processor.parameters_resting());
  ASSERT_TRUE(b.processor.parameters_resting());
  const auto head_for = [](Node& node, double mix) {
    for (EffectParameterSlot& slot : node.slots) {
      if (slot.descriptor.key == EffectParameterKey::mix) slot.smoother.set_target(mix);
    }
  };
  head_for(b, 0.9);
  head_for(b_reference, 0.9);
  std::swap(a.slots, b.slots);
  std::swap(a_reference.slots, b_reference.slots);
  for (std::size_t n = 200; n < 2000; ++n) {
    const float x = resting_input(n, 0);
    a_reference.processor.apply_parameters_every_sample(a_reference.slots);
    b_reference.processor.apply_parameters_every_sample(b_reference.slots);
    ASSERT_EQ(frame_bits(a.tick(x, -x)), frame_bits(a_reference.processor.process({x, -x}, a_reference.slots, 120.0)))
        << "frame " << n;
    ASSERT_EQ(frame_bits(b.tick(x, -x)), frame_bits(b_reference.processor.process({x, -x}, b_reference.slots, 120.0)))
        << "frame " << n;
  }
  for (std::size_t i = 0; i < a.slots.size(); ++i) {
    EXPECT_TRUE(a.slots[i].smoother == a_reference.slots[i].smoother) << "slot " << i;
    EXPECT_TRUE(b.slots[i].smoother == b_reference.slots[i].smoother) << "slot " << i;
  }
}

// The gain node's left output for `x` with its level smoother stepped once.
float resting_gain_left(float x, OnePoleSmoother& level) {
  return static_cast<float>(static_cast<double>(x) * level.step() * (1.0 - 0.0));
}

TEST(RestingParameters, ARuntimeAppliesWhatReachesARestingNode) {
  const EffectGraphDocument gain = chain_of({of(EffectKind::gain)});
  const auto rest = [](EffectGraphRuntime& runtime) {
    for (std::size_t n = 0; n < 64; ++n) runtime.process_block(resting_input(n, 0), 0.0f);
    ASSERT_TRUE(runtime.node(1).processor.parameters_resting());
  };

  EffectGraphRuntime controlled = runtime_of(gain);
  rest(controlled);
  ASSERT_TRUE(controlled.set_control_target(2, static_cast<std::uint8_t>(EffectParameterKey::level), 0.5));
  OnePoleSmoother level = controlled.node(1).parameters[0].smoother;
  for (std::size_t n = 0; n < 400; ++n) {
    const float x = resting_input(n, 0);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(controlled.process_block(x, 0.0f).left),
              std::bit_cast<std::uint32_t>(resting_gain_left(x, level)))
        << "frame " << n;
  }

  // The new runtime's smoother starts from the old value and heads for its
  // own document's level.
  EffectGraphDocument quieter = gain;
  quieter.nodes[1].parameters[EffectParameterKey::level] = 0.25;
  for (const bool swap_first : {false, true}) {
    EffectGraphRuntime old = runtime_of(gain);
    EffectGraphRuntime next = runtime_of(quieter);
    rest(old);
    rest(next);
    if (swap_first) next.swap_matching_state(old);
    ASSERT_TRUE(next.transfer_state_from(old));
    OnePoleSmoother glide = next.node(1).parameters[0].smoother;
    ASSERT_EQ(glide.value(), 1.0);
    for (std::size_t n = 0; n < 400; ++n) {
      const float x = resting_input(n, 0);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(next.process_block(x, 0.0f).left),
                std::bit_cast<std::uint32_t>(resting_gain_left(x, glide)))
          << "frame " << n << (swap_first ? " after a swap" : "");
    }
  }
}

} // namespace
} // namespace fx::testing
