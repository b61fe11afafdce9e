/*
 * Runs the tuning law in its four precision forms and checks their results and caches, then the
 * texts of the law enums. A frequency is multiplied by 2^(semitones / 12) and a linear offset is
 * added last. The ratio is the costly part, so a cache keeps it together with the pitch sum it
 * came from. A cache therefore carries state from one call to the next, and the tests read or
 * overwrite it to see when the ratio is computed.
 */
#include "synth/modular/laws/tuning.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <string>

#include "json/writer.hpp"
#include "synth/modular/laws/law_names.hpp"

namespace synth {
namespace {

struct Forms {
  float narrow;
  double binary64;
  double mixed;
  double wide;
};

Forms all_forms(std::array<float, 3> in, std::array<float, 3> c) {
  TuningCache a;
  // Each form gets a fresh cache of its own, so no form can pick up a ratio that another one
  // computed.
  WideTuningCache b, m, w;
  // Widening a float to double is exact, so the four forms start from identical values and differ
  // just in their arithmetic.
  const std::array<double, 3> in64{in[0], in[1], in[2]};
  const std::array<double, 3> c64{c[0], c[1], c[2]};
  return {tuning_law::frequency_input(a, in, c), tuning_law::frequency_input_binary64(b, in, c),
          tuning_law::frequency_input_mixed(m, in64, c), tuning_law::frequency_input_wide(w, in64, c64)};
}

TEST(TuningLaw, NeutralControlsPassTheFrequencyPort) {
  // With a pitch sum of zero the ratio must be exactly 1. Comparing the doubles with f, not with a
  // decimal constant, shows that the float comes through with no rounding added.
  for (const float f : {440.0f, 0.1f, 12345.678f, -3.0f}) {
    const Forms r = all_forms({f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
    EXPECT_EQ(r.narrow, f);
    EXPECT_EQ(r.binary64, f);
    EXPECT_EQ(r.mixed, f);
    EXPECT_EQ(r.wide, f);
  }
}

TEST(TuningLaw, ClampedSumAndExactOctaves) {
  // The input and the control add up to 120 + 96 = 216 semitones, which is clamped to 192: 16
  // octaves, or a factor of 65536. The mirrored case stops at -192 and brings 65536 down to 1.
  const Forms top = all_forms({1.0f, 120.0f, 0.0f}, {1.0f, 96.0f, 0.0f});
  EXPECT_EQ(top.narrow, 65536.0f);
  EXPECT_EQ(top.wide, 65536.0);
  const Forms bottom = all_forms({65536.0f, -120.0f, 0.0f}, {1.0f, -96.0f, 0.0f});
  EXPECT_EQ(bottom.narrow, 1.0f);
  EXPECT_EQ(bottom.binary64, 1.0);
  // The third control is in cents: 1200 make 12 semitones, and a whole octave must double the
  // frequency exactly in all four forms.
  const Forms octave = all_forms({440.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 1200.0f});
  EXPECT_EQ(octave.narrow, 880.0f);
  EXPECT_EQ(octave.binary64, 880.0);
  EXPECT_EQ(octave.mixed, 880.0);
  EXPECT_EQ(octave.wide, 880.0);
  // The linear offset passes through, also below zero.
  EXPECT_EQ(all_forms({100.0f, 0.0f, -150.0f}, {1.0f, 0.0f, 0.0f}).wide, -50.0);
}

TEST(TuningLaw, BinaryFormFusesTheLastStep) {
  // 3 x 2^(1/12) + 0.1: one rounding in the wide forms.
  WideTuningCache cache;
  const std::array<double, 3> in{3.0, 1.0, 0.1};
  const std::array<double, 3> c{1.0, 0.0, 0.0};
  // std::fma rounds once, after the product and the sum. A separate multiply and add would round
  // twice and could miss this exact comparison.
  EXPECT_EQ(tuning_law::frequency_input_wide(cache, in, c), std::fma(3.0, std::exp2(1.0 / 12.0), 0.1));
}

TEST(TuningLaw, CacheComputesOnlyOnAChangedSum) {
  TuningCache cache;
  // This bit pattern is a NaN, so no finite pitch sum can match it and the first call has to
  // compute the ratio.
  EXPECT_EQ(cache.key_bits, 0xFFFFFFFFu);
  const std::array<float, 3> c{1.0f, 7.0f, 0.0f};
  const std::array<float, 3> in{100.0f, 0.0f, 0.0f};
  (void)tuning_law::frequency_input(cache, in, c);
  EXPECT_EQ(cache.key_bits, std::bit_cast<std::uint32_t>(7.0f));
  // A poisoned ratio shows whether the exponential ran again.
  cache.ratio = 3.0f;
  EXPECT_EQ(tuning_law::frequency_input(cache, in, c), 300.0f);
  // The smallest possible change of the sum is enough: the key is compared bit by bit, with no
  // tolerance, so the poisoned ratio is replaced.
  const std::array<float, 3> next{1.0f, std::nextafter(7.0f, 8.0f), 0.0f};
  EXPECT_NE(tuning_law::frequency_input(cache, in, next), 300.0f);
  EXPECT_EQ(cache.key_bits, std::bit_cast<std::uint32_t>(next[1]));

  WideTuningCache wide;
  const std::array<double, 3> in64{100.0, 0.0, 0.0};
  const std::array<double, 3> c64{1.0, 12.0, 0.0};
  EXPECT_EQ(tuning_law::frequency_input_wide(wide, in64, c64), 200.0);
  // Twelve semitones gave the ratio 2 and so 200. Once it is overwritten by 3, the unchanged sum
  // must yield 300, which proves the reuse.
  wide.ratio = 3.0;
  EXPECT_EQ(tuning_law::frequency_input_wide(wide, in64, c64), 300.0);
  const std::array<double, 3> c64_next{1.0, std::nextafter(12.0, 13.0), 0.0};
  EXPECT_NE(tuning_law::frequency_input_wide(wide, in64, c64_next), 300.0);
}

TEST(LawNames, SavedTexts) {
  EXPECT_EQ(law_text::text(PhaseSourceLaw::LegacyPoint), "legacy_point");
  EXPECT_EQ(law_text::text(PhaseSourceLaw::Reconstructed20), "reconstructed20");
  EXPECT_EQ(law_text::text(PhaseSourceLaw::Moment20), "moment20");
  EXPECT_EQ(law_text::text(AccuracyLaw::LegacyF32), "legacy_f32");
  EXPECT_EQ(law_text::text(AccuracyLaw::Accurate), "accurate");
  // Some texts repeat across enums: legacy_f32 appears in three of them and binary64 in two. A
  // text therefore identifies a value only together with its enum.
  EXPECT_EQ(law_text::text(OscillatorTuningLaw::LegacyF32), "legacy_f32");
  EXPECT_EQ(law_text::text(OscillatorTuningLaw::Binary64), "binary64");
  EXPECT_EQ(law_text::text(NumericPrecision::Original), "original");
  EXPECT_EQ(law_text::text(NumericPrecision::Binary64), "binary64");
  EXPECT_EQ(law_text::text(ControlPrecision::LegacyF32), "legacy_f32");
  EXPECT_EQ(law_text::text(ControlPrecision::Precise), "precise");
  std::string out;
  json::Writer writer(out, json::Style::Compact);
  law_text::write(writer, PhaseSourceLaw::Moment20);
  // The writer adds the JSON quotes; the text function returns the bare word.
  EXPECT_EQ(out, "\"moment20\"");
  EXPECT_FALSE(writer.error());
}

}  // namespace
}  // namespace synth
