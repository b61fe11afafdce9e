/*
 * Exercises effect nodes through the common dispatch layer, from parameter slots down to the
 * concrete processor. Each slot holds a descriptor and a smoother; a tick reads the slots and
 * passes one stereo frame through the processor selected by the node's tag. Many kinds share the
 * studio tag and are routed on to a variant plus a payload, which also decide whether running
 * state can be moved to another node. Several tests compare against a reference smoother or exact
 * samples. Others check that the real-time calls do not allocate and that malformed parameter
 * lists are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/invariant.hpp"
#include "fx/node/timing_division.hpp"
#include "graph/node_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::Node;

// Pan only attenuates the side it moves away from. With level 0.5 and pan 0.5 the left sample is
// 0.25 * 0.5 * 0.5 = 0.0625, while the right one is just -0.5 * 0.5 = -0.25. The values are exact
// in binary, so equality is a fair test.
TEST(NodeDispatch, InputGainAndMixer) {
  Node input(EffectNodeKind::of(EffectKind::input), {}, 48000.0f);
  EXPECT_EQ(input.processor.tag(), NodeTag::input);
  EXPECT_EQ(input.tick(0.25f, -0.5f), (StereoFrame{0.25f, -0.5f}));

  struct Case {
    double level, pan;
    float left, right;
  };
  const Case cases[] = {
      {2.0, 1.0, 0.0f, -1.0f},
      {2.0, -1.0, 0.5f, 0.0f},
      {0.5, 0.5, 0.0625f, -0.25f},
      {1.5, 0.0, 0.375f, -0.75f},
  };
  for (const Case& c : cases) {
    Node gain(EffectNodeKind::of(EffectKind::gain), {{K::level, c.level}, {K::pan, c.pan}}, 48000.0f);
    EXPECT_EQ(gain.tick(0.25f, -0.5f), (StereoFrame{c.left, c.right})) << c.level << " " << c.pan;
  }
  Node mixer(EffectNodeKind::of(EffectKind::mixer), {{K::level, 3.0}}, 48000.0f);
  EXPECT_EQ(mixer.tick(0.25f, -0.5f), (StereoFrame{0.75f, -1.5f}));
  // Checked right after a non-zero frame: a mixer holds no tail, so it counts as silent at once.
  EXPECT_TRUE(mixer.processor.is_silent(mixer.slots));
}

// A separate smoother with the same start, time and rate predicts the gain. It steps before the
// comparison, so even the first frame already uses a level one step below 1. Slot 0 must be the
// level.
TEST(NodeDispatch, GainFollowsItsSmoothedLevel) {
  Node gain(EffectNodeKind::of(EffectKind::gain), {}, 48000.0f);
  gain.slots[0].smoother.set_target(0.0);
  OnePoleSmoother expected = OnePoleSmoother::make(1.0, 10.0, 48000.0);
  expected.set_target(0.0);
  for (int i = 0; i < 100; ++i) {
    const double level = expected.step();
    ASSERT_EQ(gain.tick(1.0f, 1.0f).right, static_cast<float>(1.0 * level)) << i;
  }
}

// Reading the next value advances the smoother by one step and returns the result, so two reads
// have to match the second step of a copy. Code that reads a slot twice per sample would therefore
// run its smoothing at double speed.
TEST(ParameterSlots, ReadsStepAndTargetsDoNot) {
  auto slots = testing::make_slots(EffectNodeKind::of(EffectKind::envelope_filter), {{K::mix, 0.5}}, 48000.0f);
  OnePoleSmoother reference = slots[0].smoother;
  slots[0].smoother.set_target(slots[0].smoother.value() + 1.0);
  reference.set_target(reference.value() + 1.0);
  next_parameter_value(slots, 0);
  const double twice = next_parameter_value(slots, 0);
  reference.step();
  EXPECT_EQ(twice, reference.step());

  // The gathered array follows slot order, and its size of 18 is the parameter count of an
  // envelope filter.
  const auto gathered = gather_parameters<18>(slots);
  EXPECT_EQ(gathered[0], slots[0].smoother.value());
  EXPECT_EQ(gathered[17], slots[17].smoother.value());

  // The scan has no end check and relies on this kind having a mix slot.
  std::size_t mix = 0;
  while (slots[mix].descriptor.key != K::mix) ++mix;
  slots[mix].smoother.set_target(0.75);
  const OnePoleSmoother before = slots[mix].smoother;
  // Asking for the target gives 0.75 at once and must leave the smoother unchanged, which the
  // comparison with the saved copy proves. A key the node lacks reads as 0 rather than failing.
  EXPECT_EQ(parameter_target(slots, K::mix), 0.75);
  EXPECT_EQ(slots[mix].smoother, before);
  EXPECT_EQ(parameter_target(slots, K::phaser_stages), 0.0);
}

// Gain has two slots, so index 2 is the first one out of range; the access ends the program
// instead of reading past the end.
TEST(ParameterSlotsDeathTest, IndexBeyondTheSlots) {
  auto slots = testing::make_slots(EffectNodeKind::of(EffectKind::gain), {}, 48000.0f);
  EXPECT_DEATH(next_parameter_value(slots, 2), "parameter slot index out of range");
}

// The index is a parameter value, so it arrives as a double and is truncated: 7.9 picks entry 7.
// NaN and negative input fall back to entry 0, but 8.0 lies past the table and ends the program.
TEST(TimingDivisions, BeatLengths) {
  EXPECT_EQ(timing_division_beats(0.0), 0.0);
  EXPECT_EQ(timing_division_beats(2.0), 0.75);
  EXPECT_EQ(timing_division_beats(3.0), 2.0 / 3.0);
  EXPECT_EQ(timing_division_beats(7.9), 0.25);
  EXPECT_EQ(timing_division_beats(std::nan("")), 0.0);
  EXPECT_EQ(timing_division_beats(-3.0), 0.0);
  EXPECT_EQ(kTimingDivisions[5].label, "1/16D");
  EXPECT_DEATH(timing_division_beats(8.0), "timing division index out of range");
}

// Passes one value too few to each variant and expects an exception that names it. Subtracting one
// requires a count of at least 1, since the unsigned count would otherwise wrap around.
TEST(StudioProcessor, ConstructChecksTheCountOfEveryVariant) {
  for (std::uint8_t v = 0; v < kStudioVariantCount; ++v) {
    const auto variant = static_cast<StudioVariant>(v);
    const std::string name(studio_variant_name(variant));
    const std::vector<double> values(studio_parameter_count(variant) - 1, 0.0);
    try {
      StudioProcessor::construct({variant, 0, 48000.0f}, values);
      ADD_FAILURE() << name << " accepted a short list";
    } catch (const base::InvariantFailure& failure) {
      EXPECT_EQ(failure.message(), name + " descriptor shape");
    }
  }
  try {
    StudioProcessor::construct({StudioVariant::stereo_delay, 0, 48000.0f}, std::vector<double>(14, 0.0));
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "stereo delay descriptor shape");
  }
  // These are display names used in messages, not identifiers, hence the capitals and the hyphen.
  EXPECT_EQ(studio_variant_name(StudioVariant::dynamic_eq), "dynamic EQ");
  EXPECT_EQ(studio_variant_name(StudioVariant::de_esser), "de-esser");
}

// Kinds from number 12 upward all go through the studio processor, and its own count table has to
// match the descriptor lists, or construction would refuse a valid node. Phaser is handled outside
// it and has no route. The payload separates kinds that share a variant, such as 1 for auto-pan,
// or carries the expander's lookahead.
TEST(StudioProcessor, CountsAndRoutesMatchTheDescriptorLists) {
  for (unsigned n = 12; n < kEffectKindCount; ++n) {
    const auto kind = EffectNodeKind::of(static_cast<EffectKind>(n));
    const auto route = studio_route(kind);
    ASSERT_TRUE(route) << n;
    EXPECT_EQ(studio_parameter_count(route->variant), node_parameter_count(kind)) << kind_name(kind.tag);
    EXPECT_EQ(node_tag(kind), NodeTag::studio);
  }
  EXPECT_FALSE(studio_route(EffectNodeKind::of(EffectKind::phaser)));
  EXPECT_EQ(studio_route(EffectNodeKind::of(EffectKind::auto_pan))->payload, 1);
  EXPECT_EQ(studio_route(EffectNodeKind::expander(ExpanderLookahead::medium))->payload, 2);
  EXPECT_EQ(node_tag(EffectNodeKind::phaser(4)), NodeTag::phaser);
}

TEST(StudioProcessor, AWrongParameterCountIsRefusedByName) {
  try {
    StudioProcessor::construct({StudioVariant::rotary_speaker, 0, 48000.0f}, std::vector<double>(17, 0.0));
    ADD_FAILURE();
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "rotary speaker descriptor shape");
  }
}

// The studio pointer is borrowed from the node's processor, so it shows the effect of later calls
// without being fetched again.
TEST(StudioProcessor, StereoMotionStateParametersResetAndSilence) {
  testing::Node node(EffectNodeKind::of(EffectKind::auto_pan), {{K::depth, 0.25}}, 44100.0f);
  const StudioProcessor* studio = node.processor.studio();
  ASSERT_NE(studio, nullptr);
  ASSERT_NE(studio->stereo_motion(), nullptr);
  EXPECT_EQ(studio->stereo_motion()->mode, 1);
  EXPECT_EQ(studio->stereo_motion()->sample_rate, 44100.0f);
  node.slots[3].smoother.set_target(0.0);
  node.processor.apply_parameters(node.slots);
  // After a new target is set, the processor must hold the smoother's current value, not the
  // target itself.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(studio->stereo_motion()->values[i], node.slots[i].smoother.value());
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  node.processor.reset();
  EXPECT_EQ(studio->stereo_motion()->phase, 0.0);
}

// A transfer shape tells whether two processors have interchangeable state. Two codes are shared:
// 12 by both rooms and 15 by tremolo and auto-pan, so only the flag keeps those pairs apart.
TEST(TransferShapes, CodesFlagsAndEquality) {
  const std::array<std::uint64_t, 4> lengths{100, 200, 300, 400};
  struct Case {
    StudioVariant variant;
    std::uint8_t payload;
    EffectNodeKind kind;
    std::uint8_t code, flag;
  };
  const Case cases[] = {
      {StudioVariant::stereo_delay, 0, EffectNodeKind::of(EffectKind::stereo_delay), 10, 0},
      {StudioVariant::pattern_delay, 0, EffectNodeKind::of(EffectKind::pattern_delay), 11, 0},
      {StudioVariant::room, 0, EffectNodeKind::of(EffectKind::room_reverb), 12, 0},
      {StudioVariant::acoustic_room, 0, EffectNodeKind::of(EffectKind::acoustic_room), 12, 1},
      {StudioVariant::de_esser, 0, EffectNodeKind::of(EffectKind::de_esser), 13, 0},
      {StudioVariant::stereo_motion, 0, EffectNodeKind::of(EffectKind::stereo_tremolo), 15, 0},
      {StudioVariant::stereo_motion, 1, EffectNodeKind::of(EffectKind::auto_pan), 15, 1},
      {StudioVariant::flanger, 0, EffectNodeKind::of(EffectKind::flanger), 16, 0},
      {StudioVariant::expander, 2, EffectNodeKind::expander(ExpanderLookahead::medium), 28, 0},
      {StudioVariant::stereo_phaser, 0, EffectNodeKind::of(EffectKind::stereo_phaser), 30, 0},
  };
  for (const Case& c : cases) {
    auto shape = studio_transfer_shape(c.variant, c.payload, c.kind, 48000.0f, lengths);
    ASSERT_TRUE(shape) << int(c.code);
    EXPECT_EQ(shape->code, c.code);
    EXPECT_EQ(shape->flag, c.flag);
    EXPECT_EQ(shape->sample_rate, 48000.0f);
  }
  for (std::uint8_t v = 0; v < kStudioVariantCount; ++v) {
    // The skipped variants do not fit the plain rule used below. Variants 0 and 1 have codes 10
    // and 11, and the remaining ones follow v + 9, so variant 4 gives 13.
    if (v == 2 || v == 3 || v == 6) continue;
    const auto variant = static_cast<StudioVariant>(v);
    for (unsigned n = 12; n < kEffectKindCount; ++n) {
      const auto kind = EffectNodeKind::of(static_cast<EffectKind>(n));
      const auto shape = studio_transfer_shape(variant, 0, kind, 48000.0f, lengths);
      // A shape exists only if the target kind routes to the same variant; each other pairing has
      // to give an empty result.
      if (studio_route(kind)->variant == variant) {
        ASSERT_TRUE(shape);
        EXPECT_EQ(shape->code, v == 0 ? 10 : v == 1 ? 11 : v + 9);
      } else {
        EXPECT_FALSE(shape) << int(v) << " " << n;
      }
    }
  }
  // A tremolo state never goes into an auto-pan node, nor a room into an acoustic room.
  EXPECT_FALSE(studio_transfer_shape(StudioVariant::stereo_motion, 0, EffectNodeKind::of(EffectKind::auto_pan),
                                     48000.0f, lengths));
  const auto tremolo = studio_transfer_shape(StudioVariant::stereo_motion, 0,
                                             EffectNodeKind::of(EffectKind::stereo_tremolo), 48000.0f, lengths);
  const auto pan = studio_transfer_shape(StudioVariant::stereo_motion, 1, EffectNodeKind::of(EffectKind::auto_pan),
                                         48000.0f, lengths);
  EXPECT_NE(*tremolo, *pan);
  const auto room = studio_transfer_shape(StudioVariant::room, 0, EffectNodeKind::of(EffectKind::room_reverb),
                                          48000.0f, lengths);
  const auto acoustic = studio_transfer_shape(StudioVariant::acoustic_room, 0,
                                              EffectNodeKind::of(EffectKind::acoustic_room), 48000.0f, lengths);
  EXPECT_NE(*room, *acoustic);

  // Lengths take part where the code carries them; the rate always does.
  const auto delay = [&](std::array<std::uint64_t, 4> l, float rate) {
    return *studio_transfer_shape(StudioVariant::stereo_delay, 0, EffectNodeKind::of(EffectKind::stereo_delay), rate, l);
  };
  EXPECT_EQ(delay({1, 2, 3, 4}, 48000.0f), delay({1, 2, 9, 9}, 48000.0f));
  EXPECT_NE(delay({1, 2, 3, 4}, 48000.0f), delay({1, 3, 3, 4}, 48000.0f));
  EXPECT_NE(delay({1, 2, 3, 4}, 48000.0f), delay({1, 2, 3, 4}, 44100.0f));
  // De-esser shapes ignore all four lengths.
  const auto deesser = [&](std::array<std::uint64_t, 4> l) {
    return *studio_transfer_shape(StudioVariant::de_esser, 0, EffectNodeKind::of(EffectKind::de_esser), 48000.0f, l);
  };
  EXPECT_EQ(deesser({1, 2, 3, 4}), deesser({5, 6, 7, 8}));

  testing::Node node(EffectNodeKind::of(EffectKind::stereo_tremolo), {}, 48000.0f);
  EXPECT_EQ(node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::stereo_tremolo)), *tremolo);
  EXPECT_FALSE(node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::auto_pan)));
}

// State can be kept only when tag and payload both match. An echo of 200 ms and one of 201 ms are
// already incompatible, as are two phasers with different stage counts.
TEST(StateCompatible, KindPairs) {
  struct Case {
    EffectNodeKind a, b;
    bool compatible;
  };
  const Case cases[] = {
      {EffectNodeKind::echo(200.0f), EffectNodeKind::echo(201.0f), false},
      {EffectNodeKind::echo(200.0f), EffectNodeKind::echo(200.0f), true},
      {EffectNodeKind::of(EffectKind::compressor), EffectNodeKind::of(EffectKind::compressor), true},
      {EffectNodeKind::equalizer(EqualizerMode::peak), EffectNodeKind::equalizer(EqualizerMode::lowpass), false},
      {EffectNodeKind::equalizer(EqualizerMode::peak), EffectNodeKind::equalizer(EqualizerMode::peak), true},
      {EffectNodeKind::phaser(4), EffectNodeKind::phaser(6), false},
      {EffectNodeKind::soft_clipper(ClipperCurve::tanh), EffectNodeKind::soft_clipper(ClipperCurve::hard), false},
      {EffectNodeKind::expander(ExpanderLookahead::off), EffectNodeKind::expander(ExpanderLookahead::long_), false},
      {EffectNodeKind::of(EffectKind::gain), EffectNodeKind::of(EffectKind::mixer), false},
      {EffectNodeKind::of(EffectKind::stereo_tremolo), EffectNodeKind::of(EffectKind::auto_pan), false},
      {EffectNodeKind::of(EffectKind::envelope_filter), EffectNodeKind::of(EffectKind::envelope_filter), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectNodeKind::state_compatible(c.a, c.b), c.compatible) << int(c.a.number()) << " " << int(c.b.number());
  }
}

TEST(NodeDispatch, RealTimeCallsAllocateNothing) {
  std::vector<Node> nodes;
  nodes.emplace_back(EffectNodeKind::of(EffectKind::gain), std::map<K, double>{{K::pan, 0.3}}, 48000.0f);
  nodes.emplace_back(EffectNodeKind::of(EffectKind::mixer), std::map<K, double>{}, 48000.0f);
  nodes.emplace_back(EffectNodeKind::equalizer(EqualizerMode::low_shelf), std::map<K, double>{}, 48000.0f);
  nodes.emplace_back(EffectNodeKind::of(EffectKind::stereo_width),
                     std::map<K, double>{{K::image_bass_hz, 120.0}, {K::side_shelf_db, 3.0}}, 48000.0f);
  nodes.emplace_back(EffectNodeKind::of(EffectKind::stereo_tremolo), std::map<K, double>{}, 48000.0f);
  test_support::AllocationCounter counter;
  float sum = 0.0f;
  for (int i = 0; i < 100000; ++i) {
    const float x = static_cast<float>(std::sin(i * 0.01));
    for (std::size_t n = 0; n < 4; ++n) {
      if (i % 5000 == 0) nodes[n].slots[0].smoother.set_target(i % 10000 == 0 ? 0.5 : 1.5);
      sum += nodes[n].tick(x, -x).left;
      sum += nodes[n].processor.is_silent(nodes[n].slots) ? 1.0f : 0.0f;
    }
    nodes[4].processor.apply_parameters(nodes[4].slots);
  }
  for (auto& node : nodes) node.processor.reset();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
} // namespace fx

namespace fx {
namespace {

// The limiter's parameter struct is ordered differently from the slots. Each of the four settings
// has its own value, so a swapped pair would show up, both after construction and after the
// per-sample path.
TEST(StudioProcessor, LimiterTakesItsValuesInItsOwnOrder) {
  testing::Node node(EffectNodeKind::of(EffectKind::true_peak_limiter),
                     {{EffectParameterKey::gain_contour, 0.2}, {EffectParameterKey::stereo_link, 0.4},
                      {EffectParameterKey::release_link, 0.6}, {EffectParameterKey::hold_ms, 12.0}},
                     48000.0f);
  const TruePeakLimiter* limiter = node.processor.studio()->limiter();
  ASSERT_NE(limiter, nullptr);
  for (int pass = 0; pass < 2; ++pass) {  // as built, then as applied per sample
    EXPECT_EQ(limiter->parameters().gain_contour, 0.2f);
    EXPECT_EQ(limiter->parameters().stereo_link, 0.4f);
    EXPECT_EQ(limiter->parameters().release_link, 0.6f);
    EXPECT_EQ(limiter->parameters().hold_ms, 12.0f);
    EXPECT_EQ(limiter->parameters().ceiling_db, -1.0f);
    EXPECT_TRUE(node.processor.is_silent(node.slots));
    node.processor.apply_parameters(node.slots);
  }
  // The limiter delays its input by 384 samples, 8 ms at 48 kHz. The impulse of 0.5 lies below the
  // -1 dB ceiling, about 0.89, so it comes out unchanged. The node is silent again once it has
  // left.
  for (std::size_t n = 0; n <= 384; ++n) {
    const StereoFrame y = node.tick(n == 0 ? 0.5f : 0.0f, 0.0f);
    EXPECT_EQ(y.left, n == 384 ? 0.5f : 0.0f) << n;
  }
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  // A fresh sample is still inside the delay, so the node is not silent until reset clears it.
  node.tick(0.25f, 0.0f);
  EXPECT_FALSE(node.processor.is_silent(node.slots));
  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
}

// At 8 kHz the requested 12500 Hz is cut to 0.42 of the rate, 3360 Hz, and the analysis size is
// 256.
TEST(StudioProcessor, ResonanceSuppressorIsRoutedWithItsSettings) {
  testing::Node node(EffectNodeKind::of(EffectKind::resonance_suppressor),
                     {{EffectParameterKey::resonance_high_hz, 12500.0}, {EffectParameterKey::mix, 0.0}}, 8000.0f);
  const ResonanceSuppressorNode* suppressor = node.processor.studio()->resonance();
  ASSERT_NE(suppressor, nullptr);
  EXPECT_EQ(suppressor->settings().high_hz, 3360.0);
  EXPECT_EQ(suppressor->analyzer().config().size, 256u);
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  // Mix 0 and listen off: the input passes unchanged while notches work.
  for (std::size_t n = 0; n < 4000; ++n) {
    const float x = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 2000.0 * static_cast<double>(n) / 8000.0));
    const StereoFrame y = node.tick(x, x);
    ASSERT_EQ(y.left, x) << n;
  }
  // Although the output equalled the input, the processor still holds signal history, so it
  // reports silence only after reset.
  EXPECT_FALSE(node.processor.is_silent(node.slots));
  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  EXPECT_EQ(node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::resonance_suppressor))->code, 20);
}

} // namespace
} // namespace fx
