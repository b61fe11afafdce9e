/*
 * Exercises a record of twenty numbered parameters, then the tuning, voice-setting and comb-layout
 * laws around it. One number n serves as the index into the descriptor table, as the argument of
 * set(n, x), which returns false on refusal, and as the argument of value(n). A setting whose
 * switch is off goes to an optional memory, where value(n) still finds it and from which the
 * switch brings it back. Updates of whole structures go through apply_update, which sanitizes
 * voice and tuning settings but refuses a complete record that is out of range. The tests build
 * their own records, so they can run in any order.
 */
#include "synth/modular/control/instrument_parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "synth_test/modular_patches.hpp"

namespace synth {
namespace {

using base::kNaN;

constexpr auto mono_with = synth_test::mono_config;
constexpr auto monophonic = synth_test::monophonic_parameters;

ModularControl host(std::uint8_t n, double x) { return {HostParameterControl{n, x}}; }

// The loop pins id to position, which the later tests rely on when they pass bare numbers to set
// and value.
TEST(HostParameterDescriptors, TableAndAcceptance) {
  const auto table = host_parameter_descriptors();
  for (std::size_t n = 0; n < table.size(); ++n) EXPECT_EQ(table[n].id, n);
  EXPECT_EQ(table[0].label, "Attack");
  EXPECT_EQ(table[11].choices.size(), 3u);
  EXPECT_EQ(table[11].choices[2].label, "Exponential time constant");
  EXPECT_EQ(table[14].minimum, static_cast<double>(0.01f));
  EXPECT_TRUE(table[19].wide);
  EXPECT_EQ(table[19].unit, "Hz");
  EXPECT_TRUE(table[6].choices.size() == 2 && table[6].unit.empty());
  struct Case {
    std::size_t n;
    double x;
    bool accepted;
  };
  // Entry 7 takes whole choices, so 1.5 is refused between two of them and 3.0 past the last. For
  // entry 19 the step of 1e-9 still exists in a double, whose spacing near 1e6 is about 1.2e-10;
  // in binary32, with a spacing of 0.0625, it would vanish and the value would wrongly pass.
  const Case cases[] = {
      {7, 1.5, false}, {7, 3.0, false}, {7, 2.0, true},     {0, 0.4, false},        {4, 4.0, true},
      {4, kNaN, false}, {14, 0.01, true}, {14, 0.0099, false}, {19, 1e6, true},     {19, 1e6 + 1e-9, false},
      {12, 1e9, true}, {16, -96.5, false}, {16, 96.000001, false},
  };
  // 0.01 lies above the binary32 0.01, the minimum. A transpose just above
  // 96 is refused although it rounds to 96 in binary32; the reference is
  // wide, so nothing above 1e6 passes.
  for (const Case& c : cases) EXPECT_EQ(table[c.n].accepts(c.x), c.accepted) << c.n << " " << c.x;
}

TEST(InstrumentParameters, DefaultsValidateAndReadBack) {
  const InstrumentParameters p;
  EXPECT_TRUE(p.validate());
  // The position in this list is the parameter number, so 24 and 36 belong to 12 and 13, and 80
  // and 120 to 14 and 15. The 0.7f is widened because the record stores a float, and the plain
  // double 0.7 would not compare equal.
  const double expected[] = {5, 150, static_cast<double>(0.7f), 250, 0.5, 1, 0, 0, 1, 0, 1, 0, 24, 36, 80, 120,
                             0, 0, 0, 440};
  for (std::size_t n = 0; n < kHostParameterCount; ++n) EXPECT_EQ(p.value(n), expected[n]) << n;
  // Reading a default such as value(12) comes from no stored memory: an untouched record has none.
  EXPECT_EQ(p.control_memory(), std::nullopt);
}

TEST(InstrumentParameters, ReferenceIsRememberedUntilOverridden) {
  InstrumentParameters p;
  // With switch 18 off, the reference goes to memory: the tuning stays without an override while
  // value(19) already answers 880. Turning 18 on then puts the remembered number in force.
  ASSERT_TRUE(p.set(19, 880.0));
  EXPECT_FALSE(p.tuning.reference_hz.has_value());
  EXPECT_EQ(p.value(19), 880.0);
  ASSERT_TRUE(p.set(18, 1.0));
  EXPECT_EQ(p.tuning.reference_hz, 880.0);

  InstrumentParameters q;
  ASSERT_TRUE(q.set(18, 1.0));
  EXPECT_EQ(q.tuning.reference_hz, 440.0);  // the patch reference
  ASSERT_TRUE(q.set(19, 432.0));
  // Switching off moves 432 from the tuning into memory instead of dropping it, so the next
  // switch-on brings back 432 and not the patch's 440.
  ASSERT_TRUE(q.set(18, 0.0));
  EXPECT_FALSE(q.tuning.reference_hz.has_value());
  ASSERT_TRUE(q.control_memory().has_value());
  EXPECT_EQ(q.control_memory()->reference_hz, 432.0);
  EXPECT_EQ(q.value(19), 432.0);
  ASSERT_TRUE(q.set(18, 1.0));
  EXPECT_EQ(q.tuning.reference_hz, 432.0);
  // A reference is binary64 and not rounded.
  ASSERT_TRUE(q.set(19, 432.1));
  EXPECT_EQ(*q.tuning.reference_hz, 432.1);
}

TEST(InstrumentParameters, RefusalsLeaveTheRecordUnchanged) {
  InstrumentParameters p;
  const InstrumentParameters before = p;
  // The pairs cover different grounds for refusal: between choices, past the last choice, below
  // the range, past the last parameter number, and not a number.
  for (auto [n, x] : {std::pair<std::size_t, double>{7, 1.5}, {7, 3.0}, {0, 0.4}, {20, 0.0}, {5, kNaN}}) {
    EXPECT_FALSE(p.set(n, x)) << n;
  }
  EXPECT_EQ(p.voice, before.voice);
  EXPECT_EQ(p.play, before.play);
  // Parameter 7 is remembered while play is polyphonic, so a refusal that came after the write
  // would show up here as a memory.
  EXPECT_FALSE(p.memory.has_value());
  EXPECT_TRUE(p.set(4, 4.0));
  EXPECT_EQ(p.voice.gain, 4.0f);
  // The double sum is 3.3000000000000003 and is rounded to float once, on storing; the expectation
  // performs the same single rounding.
  EXPECT_TRUE(p.set(0, 1.1 + 2.2));
  EXPECT_EQ(p.voice.envelope.attack_ms, static_cast<float>(1.1 + 2.2));
}

TEST(InstrumentParameters, GlideLawsRememberTheirPairs) {
  // The exponential law is in force here, so numbers 12 and 13, the linear pair, address memory
  // and leave the glide alone. Number 13 was not set and reads its default, 36.
  InstrumentParameters p = monophonic(glide_law::exponential({70.0f, 90.0f}));
  ASSERT_TRUE(p.set(12, 50.0));
  EXPECT_EQ(p.play.monophonic->glide, glide_law::exponential({70.0f, 90.0f}));
  EXPECT_EQ(p.value(12), 50.0);
  EXPECT_EQ(p.value(13), 36.0);
  // The switch works both ways at once: the linear pair (50 set, 36 default) comes into force, and
  // the exponential pair being left goes to memory, where value(14) then finds 70.
  ASSERT_TRUE(p.set(11, 1.0));
  EXPECT_EQ(p.play.monophonic->glide, glide_law::linear({50.0f, 36.0f}));
  ASSERT_TRUE(p.memory && p.memory->exponential_glide);
  EXPECT_EQ(*p.memory->exponential_glide, (ExponentialGlideTimes{70.0f, 90.0f}));
  EXPECT_EQ(p.value(14), 70.0);
  // Back to exponential restores the remembered times; the linear pair is
  // remembered in its turn.
  ASSERT_TRUE(p.set(11, 2.0));
  EXPECT_EQ(p.play.monophonic->glide, glide_law::exponential({70.0f, 90.0f}));
  EXPECT_EQ(*p.memory->linear_glide, (LinearGlideRates{50.0f, 36.0f}));
  // A rise in force changes the configuration itself.
  ASSERT_TRUE(p.set(15, 300.0));
  EXPECT_EQ(p.play.monophonic->glide, glide_law::exponential({70.0f, 300.0f}));
  // Switching the law off and on with nothing remembered takes the defaults.
  InstrumentParameters q = monophonic(GlideLaw{});
  // The law being left is off and has no pair of its own, which is why the record still has no
  // memory afterwards.
  ASSERT_TRUE(q.set(11, 2.0));
  EXPECT_EQ(q.play.monophonic->glide, glide_law::exponential({80.0f, 120.0f}));
  EXPECT_FALSE(q.memory.has_value());
}

TEST(InstrumentParameters, MonophonicSettingsWhilePolyphonicAreRemembered) {
  InstrumentParameters p;
  // A monophonic setting made during polyphonic play creates a remembered configuration and leaves
  // the play mode as it was.
  ASSERT_TRUE(p.set(7, 2.0));
  EXPECT_FALSE(p.play.is_monophonic());
  ASSERT_TRUE(p.memory && p.memory->mono);
  EXPECT_EQ(p.memory->mono->priority, NotePriority::LowestKey);
  EXPECT_EQ(p.value(7), 2.0);
  // Turning monophonic play on takes the remembered configuration.
  ASSERT_TRUE(p.set(6, 1.0));
  EXPECT_EQ(p.play.monophonic->priority, NotePriority::LowestKey);
  // Now the configuration is in force, so the change lands in it directly. Returning to polyphonic
  // play must save that changed copy, or the legato setting would be lost.
  ASSERT_TRUE(p.set(8, 0.0));
  EXPECT_FALSE(p.play.monophonic->legato);
  ASSERT_TRUE(p.set_play_configuration(PlayMode::polyphonic()));
  EXPECT_FALSE(p.memory->mono->legato);
  // An invalid law is refused.
  EXPECT_FALSE(p.set_play_configuration(PlayMode::mono(mono_with(glide_law::linear({-1.0f, 2.0f})))));
  EXPECT_FALSE(p.play.is_monophonic());
}

TEST(InstrumentParameters, SetPlayConfigurationRemembersTheLawBeingLeft) {
  InstrumentParameters p = monophonic(glide_law::linear({10.0f, 20.0f}));
  ASSERT_TRUE(p.set_play_configuration(PlayMode::mono(mono_with(glide_law::exponential({5.0f, 6.0f})))));
  EXPECT_EQ(*p.memory->linear_glide, (LinearGlideRates{10.0f, 20.0f}));
  // The same law leaves nothing to remember.
  InstrumentParameters q = monophonic(glide_law::linear({10.0f, 20.0f}));
  ASSERT_TRUE(q.set_play_configuration(PlayMode::mono(mono_with(glide_law::linear({1.0f, 2.0f})))));
  EXPECT_FALSE(q.memory.has_value());
}

TEST(InstrumentParameters, ApplyUpdateByKind) {
  InstrumentParameters p;
  // Parameter 6 switches the play kind. The set method takes it, but an update may not, whatever
  // the value.
  EXPECT_FALSE(p.apply_update(host(6, 0.0), 48000.0f));  // even at its current value
  EXPECT_FALSE(p.apply_update(host(6, 1.0), 48000.0f));
  EXPECT_TRUE(p.apply_update(host(4, 2.0), 48000.0f));
  EXPECT_EQ(p.voice.gain, 2.0f);
  // Play configurations are for monophonic instruments only.
  EXPECT_FALSE(p.apply_update({PlayMode::mono(kFallbackMonoConfig)}, 48000.0f));
  InstrumentParameters m = monophonic(GlideLaw{});
  EXPECT_TRUE(m.apply_update({PlayMode::mono(mono_with(glide_law::linear({3.0f, 4.0f})))}, 48000.0f));
  EXPECT_EQ(m.value(12), 3.0);

  // Tuning controls are sanitized first; given directly they are refused.
  TuningControls wild{std::numeric_limits<float>::quiet_NaN(), 0.0f, 5e6};
  // A refusal must leave the tuning untouched. The sanitized route below keeps the current
  // transpose for NaN and clamps 5e6 to 1e6.
  EXPECT_FALSE(p.apply_tuning(wild));
  EXPECT_FALSE(p.tuning.reference_hz.has_value());
  EXPECT_TRUE(p.apply_update({wild}, 48000.0f));
  EXPECT_EQ(p.tuning.reference_hz, 1000000.0);
  EXPECT_EQ(p.tuning.transpose_semitones, 0.0f);

  // A whole record: same patch reference and play kind, and valid.
  InstrumentParameters record = p;
  // The record is copied afresh from p before each refusal that follows, except where it has just
  // been applied, so a single difference decides the outcome.
  record.voice.gain = 3.0f;
  EXPECT_TRUE(p.apply_update({record}, 48000.0f));
  EXPECT_EQ(p.voice.gain, 3.0f);
  record.patch_reference_hz = 441.0;
  EXPECT_FALSE(p.apply_update({record}, 48000.0f));
  record = p;
  record.play = PlayMode::mono(kFallbackMonoConfig);
  EXPECT_FALSE(p.apply_update({record}, 48000.0f));
  record = p;
  // A gain above 4 makes the whole record fail, whereas the same 9 inside a voice-settings update
  // below is clamped to 4.
  record.voice.gain = 9.0f;
  EXPECT_FALSE(p.apply_update({record}, 48000.0f));

  // Voice settings are sanitized at the rate.
  EXPECT_TRUE(p.apply_update({VoiceSettings{{kNaN, 0, 2, 40000}, -1, 9}}, 48000.0f));
  EXPECT_EQ(p.voice, (VoiceSettings{{5, 1, 1, 30000}, 0, 4}));

  // Kinds applied elsewhere are not applied here.
  EXPECT_FALSE(p.apply_update({NoteExpression{}}, 48000.0f));
  EXPECT_FALSE(p.apply_update({MacroValueControl32{0, 0.5f}}, 48000.0f));
}

TEST(ModularControl, CodesRunFromOneInTableOrder) {
  // The codes are the alternatives' positions plus one, so inserting or reordering a kind would
  // shift these numbers.
  EXPECT_EQ(ModularControl{InstrumentParameters{}}.code(), 1);
  EXPECT_EQ(ModularControl{ParameterValueControl64{}}.code(), 3);
  EXPECT_EQ(ModularControl{VoiceSettings{}}.code(), 6);
  EXPECT_EQ(ModularControl{NoteExpression{}}.code(), 7);
  EXPECT_EQ(ModularControl{HostParameterControl{}}.code(), 10);
}

TEST(TuningControls, SanitizedAndValidate) {
  // The three current values differ from the limits and from each other, so a fallback for NaN
  // shows which field it came from.
  const TuningControls current{3.0f, 7.0f, 432.0};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    TuningControls update;
    TuningControls expected;
  };
  // NaN falls back to the current value and other numbers are clamped, so a reference of 0 becomes
  // 0.000001. An absent reference stays absent instead of taking the current 432.
  const Case cases[] = {
      {{nan, 2000.0f, std::nullopt}, {3.0f, 1200.0f, std::nullopt}},
      {{-100.0f, nan, 5e6}, {-96.0f, 7.0f, 1e6}},
      {{1.0f, 2.0f, kNaN}, {1.0f, 2.0f, 432.0}},
      {{1.0f, 2.0f, 0.0}, {1.0f, 2.0f, 0.000001}},
  };
  for (const Case& c : cases) {
    const TuningControls s = tuning_controls::sanitized(c.update, current);
    EXPECT_EQ(s.transpose_semitones, c.expected.transpose_semitones);
    EXPECT_EQ(s.fine_cents, c.expected.fine_cents);
    EXPECT_EQ(s.reference_hz, c.expected.reference_hz);
    EXPECT_TRUE(tuning_controls::validate(s).has_value());
  }
  // With no current reference to fall back to, NaN becomes no override at all.
  EXPECT_EQ(tuning_controls::sanitized({1.0f, 2.0f, kNaN}, {}).reference_hz, std::nullopt);
  for (const TuningControls& bad : {TuningControls{96.5f, 0.0f, {}}, TuningControls{0.0f, nan, {}},
                                    TuningControls{0.0f, 0.0f, 5e6}, TuningControls{0.0f, 0.0f, kNaN}}) {
    const auto r = tuning_controls::validate(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "master controls require finite transpose +/-96, fine +/-1200 cents and valid reference Hz");
  }
}

TEST(VoiceSettings, SanitizeAtRate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    VoiceSettings in;
    VoiceSettings out;
  };
  // Non-finite fields take their defaults, infinities included: the gain of minus infinity returns
  // as 0.5. Finite ones are clamped, so 20001 becomes 20000 and a release of 1 becomes 2, and the
  // last row passes unchanged.
  const Case cases[] = {
      {{{nan, 0, 2, 40000}, -1, 9}, {{5, 1, 1, 30000}, 0, 4}},
      {{{0.25f, nan, nan, nan}, nan, nan}, {{0.5f, 150, 0.7f, 250}, 1, 0.5f}},
      {{{20001, 20001, -1, 1}, inf, -inf}, {{20000, 20000, 0, 2}, 1, 0.5f}},
      {{{7, 8, 0.5f, 9}, 0.25f, 1.5f}, {{7, 8, 0.5f, 9}, 0.25f, 1.5f}},
  };
  for (const Case& c : cases) EXPECT_EQ(voice_settings::sanitize_at_rate(c.in, 48000.0f), c.out);
}

TEST(CombLayoutFor, CombKindsOnly) {
  const NodeKind comb{.type = NodeType::CombResonator, .minimum_frequency_hz = 20};
  const auto layout = comb_layout_for(comb, 48000.0);
  ASSERT_TRUE(layout.has_value());
  // One period of 20 Hz at 48000 is 2400 samples, and the capacity is 4 more.
  EXPECT_EQ(layout->capacity, 2404u);
  EXPECT_EQ(comb_layout_for(NodeKind{NodeType::Filter}, 48000.0), std::nullopt);
  // If nothing is thrown, the message keeps its initial value and the comparison at the end fails,
  // so the missing exception is caught too.
  std::string message;
  try {
    (void)comb_layout_for(comb, 4000.0);
  } catch (const base::InvariantFailure& failure) {
    message = failure.message();
  }
  EXPECT_EQ(message, "prepared comb construction and bounded internal sample rate");
}

}  // namespace
}  // namespace synth
