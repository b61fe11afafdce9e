/*
 * Pins down the tables that describe effect parameters and the functions that turn a descriptor
 * into a usable value. A node kind yields a list of descriptors; binding one to a sample rate
 * narrows its range, and resolving a value then clamps it, rounds it for integer parameters or
 * refuses it. The runtime parameter list combines these steps for a whole node. Expected numbers
 * are written out literally and mostly compared exactly, so a changed table row, key number or
 * error text fails here. The tests share no mutable state and can run in any order.
 */
#include "fx/graph/descriptors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "base/numbers.hpp"
#include "fx/graph/document.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using base::kNaN;

// Scans the list in order and returns a reference into it, so the list must outlive the result;
// callers that pass a temporary list copy the descriptor or use it within the same expression. A
// missing key records a non-fatal failure and returns an empty static descriptor, which lets the
// calling test carry on.
const ParameterDescriptor& find(const std::vector<ParameterDescriptor>& list, K key) {
  for (const auto& d : list) {
    if (d.key == key) return d;
  }
  static const ParameterDescriptor none{};
  ADD_FAILURE() << "no descriptor for " << key_name(key);
  return none;
}

// Walks the key numbers from zero, so the numbering must have no gaps: an unnamed number stops the
// test. Inserting into the set exposes two keys that share a name.
TEST(EffectParameterKey, NamesRoundTripAndAreDistinct) {
  std::set<std::string_view> names;
  for (unsigned i = 0; i < kEffectParameterKeyCount; ++i) {
    const auto key = static_cast<K>(i);
    const std::string_view name = key_name(key);
    ASSERT_FALSE(name.empty()) << i;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(key_from_name(name), key) << name;
  }
  EXPECT_EQ(key_name(K::level), "level");
  EXPECT_EQ(key_name(K::phaser_stages), "phaser_stages");
  EXPECT_EQ(static_cast<unsigned>(K::phaser_stages), 117u);
  EXPECT_EQ(key_name(K::image_monitor), "image_monitor");
  EXPECT_EQ(static_cast<unsigned>(K::image_monitor), 215u);
  // 215 is the last named key, so 216 is the first number without a name and gives an empty string
  // instead of failing. Lookup by name is case-sensitive, which is why "Level" finds nothing.
  EXPECT_EQ(key_name(static_cast<K>(216)), "");
  EXPECT_EQ(key_from_name("Level"), std::nullopt);
}

// A kind is a tag plus a payload whose meaning depends on the tag: echo keeps its maximum delay,
// phaser its stage count, equalizer its mode. Tag 35 is one past envelope_filter at 34 and has an
// empty name.
TEST(EffectNodeKind, NamesAndPayloads) {
  EXPECT_EQ(kind_name(EffectKind::input), "input");
  EXPECT_EQ(kind_name(EffectKind::envelope_filter), "envelope_filter");
  EXPECT_EQ(static_cast<int>(EffectKind::envelope_filter), 34);
  EXPECT_EQ(kind_from_name("true_peak_limiter"), EffectKind::true_peak_limiter);
  EXPECT_EQ(kind_name(static_cast<EffectKind>(35)), "");
  EXPECT_EQ(kind_from_name("nope"), std::nullopt);
  const EffectNodeKind echo = EffectNodeKind::echo(200.5f);
  EXPECT_EQ(echo.number(), 4);
  EXPECT_EQ(echo.maximum_delay_ms(), 200.5f);
  EXPECT_EQ(EffectNodeKind::phaser(6).stages(), 6u);
  EXPECT_EQ(EffectNodeKind::equalizer(EqualizerMode::lowpass).payload, 3);
  EXPECT_EQ(EffectNodeKind::expander(ExpanderLookahead::long_).payload, 3);
}

// The count may depend on the payload as well as the tag: a peak or high shelf equalizer has three
// parameters, while lowpass and highpass have only two. Numbers beyond the known tags, such as 35
// and 255, give an empty list rather than an error.
TEST(ParameterDescriptors, CountsPerKind) {
  struct Case {
    EffectNodeKind kind;
    std::size_t count;
  };
  const Case cases[] = {
      {EffectNodeKind::of(EffectKind::input), 0},
      {EffectNodeKind::of(EffectKind::gain), 2},
      {EffectNodeKind::of(EffectKind::mixer), 1},
      {EffectNodeKind::equalizer(EqualizerMode::peak), 3},
      {EffectNodeKind::equalizer(EqualizerMode::high_shelf), 3},
      {EffectNodeKind::equalizer(EqualizerMode::lowpass), 2},
      {EffectNodeKind::equalizer(EqualizerMode::highpass), 2},
      {EffectNodeKind::echo(5000.0f), 10},
      {EffectNodeKind::of(EffectKind::compressor), 16},
      {EffectNodeKind::of(EffectKind::multiband_compressor), 32},
      {EffectNodeKind::of(EffectKind::pattern_delay), 38},
      {EffectNodeKind::of(EffectKind::envelope_filter), 18},
      {EffectNodeKind::of(static_cast<EffectKind>(35)), 0},
      {EffectNodeKind::of(static_cast<EffectKind>(255)), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_parameter_descriptors(c.kind).size(), c.count) << int(c.kind.number());
    // The count function has to agree with the length of the list, since callers may use the one
    // without building the other.
    EXPECT_EQ(node_parameter_count(c.kind), c.count) << int(c.kind.number());
  }
  const auto pass = node_parameter_descriptors(EffectNodeKind::equalizer(EqualizerMode::lowpass));
  EXPECT_EQ(pass[0].key, K::frequency);
  EXPECT_EQ(pass[1].key, K::q);
  // Compares whole descriptors, so the mixer's single row must match the gain's first row in
  // range, default, label and the other compared fields, not just in key.
  EXPECT_EQ(node_parameter_descriptors(EffectNodeKind::of(EffectKind::mixer))[0],
            node_parameter_descriptors(EffectNodeKind::of(EffectKind::gain))[0]);
}

// Two sets do the work: one per kind rejects a key listed twice in the same node, and one across
// kinds must end up as large as the key enumeration, which proves that no key is left without a
// descriptor. The range checks also fail on NaN, because comparisons with NaN are false.
TEST(ParameterDescriptors, EveryKeyUsedAndNoneTwiceInAKind) {
  std::set<K> used;
  for (unsigned n = 0; n < kEffectKindCount; ++n) {
    std::set<K> in_kind;
    for (const auto& d : node_parameter_descriptors(EffectNodeKind::of(static_cast<EffectKind>(n)))) {
      EXPECT_TRUE(in_kind.insert(d.key).second) << n << " " << key_name(d.key);
      EXPECT_LE(d.min, d.max) << n << " " << key_name(d.key);
      EXPECT_GE(d.default_value, d.min) << n << " " << key_name(d.key);
      EXPECT_LE(d.default_value, d.max) << n << " " << key_name(d.key);
      EXPECT_FALSE(d.label.empty());
      used.insert(d.key);
    }
  }
  EXPECT_EQ(used.size(), kEffectParameterKeyCount);
}

TEST(ParameterDescriptors, SampleRowsAndIdentity) {
  const auto echo = node_parameter_descriptors(EffectNodeKind::echo(5000.0f));
  const ParameterDescriptor& damping = find(echo, K::damping_hz);
  EXPECT_EQ(damping.label, "Feedback lowpass");
  EXPECT_EQ(damping.unit, "Hz");
  EXPECT_EQ(damping.min, 200.0);
  EXPECT_EQ(damping.max, 172800.0);
  EXPECT_EQ(damping.default_value, 4500.0);
  EXPECT_EQ(damping.smoothing_ms, 5.0);
  const ParameterDescriptor& ping = find(echo, K::ping_pong);
  EXPECT_TRUE(ping.integer);
  // An integer row sets the bit 256 in its identity, so ping_pong gives 10 | 256 = 266, while
  // damping has a plain 8.
  EXPECT_EQ(ping.identity(), 10u | 256u);
  EXPECT_EQ(damping.identity(), 8u);
  const auto env = node_parameter_descriptors(EffectNodeKind::of(EffectKind::envelope_filter));
  EXPECT_EQ(env.back().key, K::listen_key);
  EXPECT_EQ(env.back().label, "Listen to sidechain");
  EXPECT_EQ(find(env, K::envelope_morph).default_value, -0.3);
}

// The delay row is built from the echo's capacity: the maximum equals the capacity and the default
// is 350 ms or the capacity, whichever is smaller. A capacity of 200 therefore defaults to 200,
// and one of 5000 to 350.
TEST(ParameterDescriptors, EchoDelayFollowsCapacity) {
  const auto small = find(node_parameter_descriptors(EffectNodeKind::echo(200.0f)), K::delay_ms);
  EXPECT_EQ(small.min, 0.0);
  EXPECT_EQ(small.max, 200.0);
  EXPECT_EQ(small.default_value, 200.0);
  const auto large = find(node_parameter_descriptors(EffectNodeKind::echo(5000.0f)), K::delay_ms);
  EXPECT_EQ(large.max, 5000.0);
  EXPECT_EQ(large.default_value, 350.0);
  auto bound = bind_descriptor_to_rate(small, 48000.0f);
  ASSERT_TRUE(bound);
  // Binding raises the lower end from 0 to one sample period in milliseconds, about 0.0208 at 48
  // kHz.
  EXPECT_EQ(bound->min, 1000.0 / 48000.0);
  EXPECT_EQ(bound->max, 200.0);
}

// Uses the lowest accepted rate, where the caps bite hardest. Frequency keys stop at 0.45 of the
// rate, 3600 Hz, and the two resonance bounds at 0.42 of it, 3360 Hz. A default above the new
// maximum is pulled down to it, one below it stays (3500 under 3600), and level is untouched by
// the rate.
TEST(BindDescriptorToRate, CapsAtEightKilohertz) {
  struct Case {
    EffectNodeKind kind;
    K key;
    double min, max, default_value;
  };
  const Case cases[] = {
      {EffectNodeKind::equalizer(EqualizerMode::peak), K::frequency, 20, 3600, 1000},
      {EffectNodeKind::of(EffectKind::stereo_width), K::side_shelf_hz, 500, 3600, 3500},
      {EffectNodeKind::of(EffectKind::resonance_suppressor), K::resonance_low_hz, 90, 3360, 1400},
      {EffectNodeKind::of(EffectKind::resonance_suppressor), K::resonance_high_hz, 300, 3360, 3360},
      {EffectNodeKind::echo(5000.0f), K::delay_ms, 0.125, 5000, 350},
      {EffectNodeKind::of(EffectKind::gain), K::level, 0, 4, 1},
  };
  for (const Case& c : cases) {
    auto bound = bind_descriptor_to_rate(find(node_parameter_descriptors(c.kind), c.key), 8000.0f);
    ASSERT_TRUE(bound) << key_name(c.key);
    EXPECT_EQ(bound->min, c.min) << key_name(c.key);
    EXPECT_EQ(bound->max, c.max) << key_name(c.key);
    EXPECT_EQ(bound->default_value, c.default_value) << key_name(c.key);
  }
  auto eq48 = bind_descriptor_to_rate(
      find(node_parameter_descriptors(EffectNodeKind::equalizer(EqualizerMode::peak)), K::frequency), 48000.0f);
  ASSERT_TRUE(eq48);
  // 0.45 * 48000 = 21600, so the cap scales with the rate and is not a fixed limit.
  EXPECT_EQ(eq48->max, 21600.0);
}

// Both ends of the rate range are accepted, and one hertz outside either end is refused, as are
// NaN and infinity. Rate errors and range errors carry different texts.
TEST(BindDescriptorToRate, RefusesBadRatesAndRanges) {
  const auto level = node_parameter_descriptors(EffectNodeKind::of(EffectKind::gain))[0];
  for (float rate : {7999.0f, 384001.0f, std::numeric_limits<float>::quiet_NaN(),
                     std::numeric_limits<float>::infinity()}) {
    auto bound = bind_descriptor_to_rate(level, rate);
    ASSERT_FALSE(bound) << rate;
    EXPECT_EQ(bound.error().display_text(), "effect graph sample rate must be finite8..=384kHz");
  }
  EXPECT_TRUE(bind_descriptor_to_rate(level, 8000.0f));
  EXPECT_TRUE(bind_descriptor_to_rate(level, 384000.0f));

  ParameterDescriptor inverted = level;
  // Level reaches up to 4, so a minimum of 5 leaves an empty range, which binding reports as an
  // error instead of swapping the ends.
  inverted.min = 5.0;
  auto bad = bind_descriptor_to_rate(inverted, 48000.0f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display_text(), "invalid effect graph: invalid physical parameter range");
  // An echo capacity smaller than one sample period cannot hold a delay.
  auto tiny = bind_descriptor_to_rate(find(node_parameter_descriptors(EffectNodeKind::echo(0.01f)), K::delay_ms),
                                      48000.0f);
  // One sample at 48 kHz lasts about 0.0208 ms, more than the 0.01 ms capacity, so the raised
  // minimum passes the maximum and the range is empty.
  EXPECT_FALSE(tiny);
  // A NaN ceiling of a frequency key binds to 0.45 of the rate.
  ParameterDescriptor nan_max = level;
  nan_max.key = K::frequency;
  nan_max.max = kNaN;
  auto capped = bind_descriptor_to_rate(nan_max, 8000.0f);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->max, 3600.0);
}

// The result keeps the raw input beside the fitted value, together with the node, range and rate
// used. A half rounds up here: 2.5 becomes 3, where rounding to even would give 2. Too large an
// input is clamped, but NaN is an error, as no clamp can place it.
TEST(ResolveParameterValue, ClampsRoundsAndRefusesNaN) {
  const auto stages = find(node_parameter_descriptors(EffectNodeKind::of(EffectKind::stereo_phaser)),
                           K::phaser_stages);
  auto r = resolve_parameter_value(stages, 12, K::phaser_stages, 2.5, 48000.0f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 3.0);
  EXPECT_EQ(r->input, 2.5);
  EXPECT_EQ(r->node_id, 12u);
  EXPECT_EQ(r->min, 0.0);
  EXPECT_EQ(r->max, 3.0);
  EXPECT_EQ(r->sample_rate, 48000.0f);
  auto high = resolve_parameter_value(stages, 12, K::phaser_stages, 9.0, 48000.0f);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->value, 3.0);
  auto nan = resolve_parameter_value(stages, 12, K::phaser_stages, kNaN, 48000.0f);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().display_text(), "invalid effect graph: non-finite physical effect parameter");
  auto rate = resolve_parameter_value(stages, 12, K::phaser_stages, 1.0, 7999.0f);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().kind, EffectGraphErrorKind::SampleRate);
}

// The live counterpart takes no rate and reports refusal as an empty optional instead of an error.
// Negative infinity is refused although a clamp could have mapped it to the minimum; a finite 1e9
// is clamped to 4.
TEST(ResolveControlValue, FitsLiveValues) {
  const auto stages = find(node_parameter_descriptors(EffectNodeKind::of(EffectKind::stereo_phaser)),
                           K::phaser_stages);
  const auto level = node_parameter_descriptors(EffectNodeKind::of(EffectKind::gain))[0];
  EXPECT_EQ(resolve_control_value(stages, 2.5), 3.0);
  EXPECT_EQ(resolve_control_value(stages, -0.5), 0.0);
  EXPECT_EQ(resolve_control_value(stages, 1.4999), 1.0);
  EXPECT_EQ(resolve_control_value(stages, kNaN), std::nullopt);
  EXPECT_EQ(resolve_control_value(level, 2.25), 2.25);
  EXPECT_EQ(resolve_control_value(level, 1e9), 4.0);
  EXPECT_EQ(resolve_control_value(level, -std::numeric_limits<double>::infinity()), std::nullopt);
}

// A descriptor whose range is inverted or NaN is a broken precondition here, unlike in binding,
// where it is a returned error. The death check runs each call in a child process, so the test
// program survives it.
TEST(ResolveControlValueDeathTest, BrokenDomainEndsTheProgram) {
  ParameterDescriptor broken = node_parameter_descriptors(EffectNodeKind::of(EffectKind::gain))[0];
  broken.min = 5.0;
  EXPECT_DEATH(resolve_control_value(broken, 1.0), "min > max, or either was NaN");
  broken.min = kNaN;
  EXPECT_DEATH(resolve_control_value(broken, 1.0), "min > max, or either was NaN");
}

// Parameters come out in descriptor order, which is what the indices rely on. A value stored in
// the node wins over the default, and defaults are fitted to the bound range. In an echo, feedback
// and mix get no smoothing, whereas damping keeps its 5 ms.
TEST(RuntimeParameters, DefaultsOwnValuesAndEchoSmoothing) {
  EffectNode echo{1, EffectNodeKind::echo(200.0f), {{K::feedback, 0.5}}, {}};
  const auto descriptors = node_parameter_descriptors(echo.kind);
  auto params = runtime_parameters(echo, descriptors, 8000.0f);
  ASSERT_TRUE(params);
  ASSERT_EQ(params->size(), 10u);
  EXPECT_EQ((*params)[0].value, 200.0);          // delay_ms default follows the capacity
  EXPECT_EQ((*params)[0].descriptor.min, 0.125);  // bound to the rate
  EXPECT_EQ((*params)[1].value, 0.5);
  EXPECT_EQ((*params)[1].smoothing_ms, 0.0);  // feedback
  EXPECT_EQ((*params)[2].smoothing_ms, 0.0);  // mix
  EXPECT_EQ((*params)[3].smoothing_ms, 5.0);
  EXPECT_EQ((*params)[3].value, 3600.0);  // damping default 4500 fitted to 8 kHz

  EffectNode chorus{2, EffectNodeKind::of(EffectKind::stereo_chorus), {}, {}};
  auto chorus_params = runtime_parameters(chorus, node_parameter_descriptors(chorus.kind), 48000.0f);
  ASSERT_TRUE(chorus_params);
  const auto chorus_descriptors = node_parameter_descriptors(chorus.kind);
  // The zeroed smoothing times belong to the echo; a chorus keeps the time given by each
  // descriptor.
  for (std::size_t i = 0; i < chorus_params->size(); ++i) {
    EXPECT_EQ((*chorus_params)[i].smoothing_ms, chorus_descriptors[i].smoothing_ms);
  }

  // One NaN among the node's own values makes the whole call fail, so no partial parameter list is
  // returned.
  EffectNode bad{3, EffectNodeKind::of(EffectKind::gain), {{K::level, kNaN}}, {}};
  auto refused = runtime_parameters(bad, node_parameter_descriptors(bad.kind), 48000.0f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(), "invalid effect graph: non-finite physical effect parameter");
}

// A resource error can wrap either an exceeded budget or a storage layout error, and in the second
// case the text is the same as for the storage error itself.
TEST(EffectGraphError, DisplayTexts) {
  struct Case {
    EffectGraphError error;
    const char* text;
  };
  const Case cases[] = {
      {EffectGraphError::storage(dsp::StorageLayoutError::InvalidShape),
       "synthesis storage does not match a valid construction shape"},
      {EffectGraphError::storage(dsp::StorageLayoutError::CapacityOverflow),
       "synthesis storage exceeds an addressable allocation layout"},
      {EffectGraphError::resource(dsp::AdmissionError(dsp::AdmissionError::LimitExceeded{})),
       "synthesis memory budget exceeded"},
      {EffectGraphError::resource(dsp::AdmissionError(dsp::StorageLayoutError::CapacityOverflow)),
       "synthesis storage exceeds an addressable allocation layout"},
      {EffectGraphError::invalid("graph contains a cycle"), "invalid effect graph: graph contains a cycle"},
      {EffectGraphError::limit_exceeded(), "effect graph exceeds its document/node/connection/history limit"},
      {EffectGraphError::unsupported_schema(), "unsupported effect graph schema"},
      {EffectGraphError::sample_rate(), "effect graph sample rate must be finite8..=384kHz"},
      {EffectGraphError::unequal_stereo_block(), "effect block has unequal stereo lengths"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_text(c.error), c.text);
  EXPECT_EQ(static_cast<int>(EffectGraphErrorKind::UnequalStereoBlock), 6);
}

} // namespace
} // namespace fx
