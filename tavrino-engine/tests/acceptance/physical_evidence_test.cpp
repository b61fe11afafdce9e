// Raw-sample evidence of the physical guitar string.
#include "engine/service/acceptance/physical_evidence.hpp"

#include <gtest/gtest.h>

namespace engine::acceptance::physical_evidence {
namespace {

constexpr StringContact kFretted5{StringContact::kFretted, 5};
constexpr StringContact kCapo{StringContact::kCapoOpen, 0};

// Baseline that check_case accepts. Tests copy it and change one or a few fields, so a refusal can
// be traced to the change. The cents value has six decimals on purpose: the message shows it
// rounded to five.
PhysicalCase passing() {
  PhysicalCase c;
  c.rate = 48000;
  c.midi = 40;
  c.contact = kFretted5;
  c.cents = -0.123456;
  c.first10ms_rms = 0.01;
  c.early_rms = 0.05;
  c.late_rms = 0.01;
  c.first_audible = 3;
  c.release_late_rms = 0.000001;
  c.silent_by = 1280;
  c.silent_after = true;
  c.peak = 0.5f;
  return c;
}

TEST(PhysicalEvidence, CaseSetUp) {
  // The open key is the sounding key minus the fret: 36 - 5 = 31. The capo case sits two frets up,
  // so 88 - 2 = 86. The last argument is the case index, not a string number: index 79 wraps round
  // to string 1.
  const synth::GuitarConfig fretted = case_config(36, kFretted5, 2);
  EXPECT_EQ(fretted.open_key, 31);
  EXPECT_EQ(fretted.capo, 0);
  EXPECT_EQ(fretted.string, 2);
  const synth::GuitarConfig capo = case_config(88, kCapo, 79);
  EXPECT_EQ(capo.open_key, 86);
  EXPECT_EQ(capo.capo, 2);
  EXPECT_EQ(capo.string, 1);
  EXPECT_EQ(contact_text(kFretted5), "Fretted { fret: 5 }");
  EXPECT_EQ(contact_text(kCapo), "CapoOpen");
}

TEST(PhysicalEvidence, PassRuleAndItsMessage) {
  EXPECT_TRUE(check_case(passing()));
  PhysicalCase full_scale = passing();
  // Full scale is already refused, even with a clipped count of 0, so the peak limit is exclusive.
  full_scale.peak = 1.0f;
  EXPECT_EQ(check_case(full_scale).error(),
            "Physical string rate=48000 MIDI=40 contact=Fretted { fret: 5 }: cents=-0.12346, firstAudible=Some(3), "
            "attackRms=0.01, earlyRms=0.05, lateRms=0.01, releaseLateRms=0.000001, silentBy=Some(1280), silent=true, "
            "peak=1, clipped=0");
  PhysicalCase ringing = passing();
  // Several fields change at once here because the test is about how absent values are printed,
  // not about which of them caused the refusal.
  ringing.silent_by = std::nullopt;
  ringing.silent_after = false;
  ringing.first_audible = std::nullopt;
  const auto refused = check_case(ringing);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("firstAudible=None"), std::string::npos);
  EXPECT_NE(refused.error().find("silentBy=None, silent=false"), std::string::npos);

  auto with = [](auto change) {
    PhysicalCase c = passing();
    change(c);
    return c;
  };
  // Each entry breaks one condition, mostly at its edge. Exactly 5 cents is refused, as is a first
  // audible frame of 480, and a late level equal to the early one does not count as decay.
  const PhysicalCase failing[] = {
      with([](PhysicalCase& c) { c.cents = 5.0; }),
      with([](PhysicalCase& c) { c.first10ms_rms = 0.0001; }),
      with([](PhysicalCase& c) { c.first_audible = 480; }),  // r / 100 at 48 kHz
      with([](PhysicalCase& c) { c.late_rms = c.early_rms; }),
      with([](PhysicalCase& c) { c.release_late_rms = 0.00001; }),
      with([](PhysicalCase& c) { c.clipped = 1; }),
  };
  for (const PhysicalCase& c : failing) EXPECT_FALSE(check_case(c));
}

TEST(PhysicalEvidence, CaseObject) {
  PhysicalCase c = passing();
  // passing() leaves config at its default, so it must be set before case_json reads the fret and
  // tone from it.
  c.config = case_config(40, kFretted5, 5);
  const json::Value v = case_json(c);
  EXPECT_EQ(v.as_object().at("relativeFret").as_uint(), 5u);
  EXPECT_EQ(v.as_object().at("physicalStoppingFret").as_uint(), 5u);
  EXPECT_EQ(v.as_object().at("contact").as_string(), "fretted");
  EXPECT_DOUBLE_EQ(v.as_object().at("silentByReleaseSecondsUpperBound").as_double(), 1280.0 / 48000.0);
  // The setting is a float. Widened to double, 4.2 becomes 4.199999809265137, and the receipt
  // keeps those digits instead of rounding them back.
  EXPECT_EQ(json::to_compact(v.as_object().at("tone").as_object().at("decaySeconds")), "4.199999809265137");
}

TEST(PhysicalEvidence, AllEightyOneCasesPass) {
  auto receipt = run_receipt();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["caseCount"].as_uint(), 81u);
  const auto& cases = (*receipt)["pitchMeasurements"].as_array();
  ASSERT_EQ(cases.size(), 81u);
  const auto& first = cases.front().as_object();
  EXPECT_EQ(first.at("rate").as_uint(), 44100u);
  EXPECT_EQ(first.at("midi").as_uint(), 36u);
  EXPECT_EQ(first.at("contact").as_string(), "nut-open");
  EXPECT_EQ(first.at("stringIndex").as_uint(), 0u);
  const auto& last = cases.back().as_object();
  EXPECT_EQ(last.at("rate").as_uint(), 96000u);
  EXPECT_EQ(last.at("midi").as_uint(), 88u);
  EXPECT_EQ(last.at("contact").as_string(), "fretted");
  EXPECT_EQ(last.at("stringIndex").as_uint(), 2u);
  // Contact changes faster than pitch: case 79 is MIDI 88 on the capo and case 80 is the same
  // pitch fretted. With the capo the relative fret is 0 while the string is physically stopped at
  // fret 2.
  const auto& capo88 = cases[79].as_object();
  EXPECT_EQ(capo88.at("baseOpenMidi").as_uint(), 86u);
  EXPECT_EQ(capo88.at("relativeFret").as_uint(), 0u);
  EXPECT_EQ(capo88.at("physicalStoppingFret").as_uint(), 2u);
  for (const json::Value& c : cases) {
    const std::uint64_t bound = c.as_object().at("silentByReleaseFrameUpperBound").as_uint();
    const std::uint64_t rate = c.as_object().at("rate").as_uint();
    // The bound is a multiple of 256 frames or the whole one-second release. The second form is
    // needed at 44100, because 172 * 256 = 44032 leaves 68 frames over.
    EXPECT_TRUE(bound % 256 == 0 || bound == rate) << bound;
  }
  EXPECT_EQ(json::to_compact((*receipt)["maxAllowedPitchCents"]), "5.0");
  EXPECT_EQ((*receipt)["frettedRelativeFret"].as_uint(), 5u);
}

}  // namespace
}  // namespace engine::acceptance::physical_evidence
