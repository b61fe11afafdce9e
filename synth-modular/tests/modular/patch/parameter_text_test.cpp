/*
 * Checks the texts that stand for parameters: the id used in JSON, the debug form used in
 * messages, and the small object written for a parameter key. The same ids are run through both
 * text forms, which number family members differently. The bound check and key equality are tested
 * here too, as both depend on whether a parameter belongs to an indexed family.
 */
#include "synth/modular/patch/parameter_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json/writer.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"

namespace synth {
namespace {

using C = ParameterCode;

TEST(ParameterText, JsonIdsAndDebugNames) {
  struct Case {
    ParameterId id;
    std::string_view json;
    std::string_view debug;
  };
  // JSON ids count family members from 1 with at least two digits, while debug names show the raw
  // index, so index 9 gives 10 in one and 9 in the other. A parameter outside the indexed families
  // ignores its index, as PulseWidth with 7 shows. Index 255 must give 256, so the addition may
  // not wrap at eight bits.
  const Case cases[] = {
      {parameter_id(C::Ratio), "ratio", "Ratio"},
      {parameter_id(C::PulseWidth, 7), "pulse_width", "PulseWidth"},
      {parameter_id(C::Band01), "band01", "Band01"},
      {parameter_id(C::Gain1), "gain1", "Gain1"},
      {parameter_id(C::Step32), "step32", "Step32"},
      {parameter_id(C::Offset3), "offset3", "Offset3"},
      {parameter_id(C::SyncStrength), "sync_strength", "SyncStrength"},
      {parameter_id(C::PartialRatio, 0), "partial_ratio_01", "PartialRatio(0)"},
      {parameter_id(C::PartialRatio, 63), "partial_ratio_64", "PartialRatio(63)"},
      {parameter_id(C::PartialEnvelopeRetrigger, 9), "partial_envelope_retrigger_10", "PartialEnvelopeRetrigger(9)"},
      {parameter_id(C::StageValue1, 31), "stage_value1_32", "StageValue1(31)"},
      {parameter_id(C::TriggerDelayMs, 0), "trigger_delay_01", "TriggerDelayMs(0)"},
      {parameter_id(C::TriggerWidthMs, 2), "trigger_width_03", "TriggerWidthMs(2)"},
      {parameter_id(C::CaptureResetValue, 4), "capture_reset_value_05", "CaptureResetValue(4)"},
      // Past the family bound the digits still follow the index.
      {parameter_id(C::UnisonRatio, 255), "unison_ratio_256", "UnisonRatio(255)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_id(c.id).view(), c.json);
    EXPECT_EQ(debug_text(c.id), c.debug);
  }
  // A code that belongs to no parameter gives an empty text, not an error.
  EXPECT_EQ(json_id(ParameterId{213, 0}).view(), "");
}

// Every id of every family member has its own text, so a saved patch names
// each parameter once.
TEST(ParameterText, TextualIdsAreDistinct) {
  std::set<std::string> seen;
  std::size_t total = 0;
  for (int code = 0; code <= kLastParameterCode; ++code) {
    const auto c = static_cast<std::uint8_t>(code);
    // A parameter without a family counts as one member, since its index never reaches the text.
    const int members = is_indexed_parameter(c) ? parameter_index_bound(c) : 1;
    for (int i = 0; i < members; ++i) {
      const ParameterName name = json_id(ParameterId{c, static_cast<std::uint8_t>(i)});
      // The name must not be empty, because an empty one would mean a code in the range has no
      // text.
      ASSERT_FALSE(name.view().empty());
      seen.insert(std::string(name.view()));
      ++total;
    }
  }
  // The set drops duplicates, so two ids sharing a text would make it smaller than the count.
  EXPECT_EQ(seen.size(), total);
}

TEST(ParameterText, KeyDiagnosticFormAndJson) {
  const ParameterKey key{3, parameter_id(C::Cutoff)};
  EXPECT_EQ(debug_text(key), "ParameterKey { node: NodeId(3), parameter: Cutoff }");

  std::string out;
  json::Writer writer(out, json::Style::Pretty);
  ASSERT_TRUE(write_json(writer, key).has_value());
  EXPECT_EQ(out, "{\n  \"node\": 3,\n  \"parameter\": \"cutoff\"\n}");

  std::string big;
  json::Writer wide(big, json::Style::Pretty);
  // The node id is the largest 32-bit unsigned value, which would come out negative if it were
  // written as a signed one.
  ASSERT_TRUE(write_json(wide, ParameterKey{4294967295u, parameter_id(C::PartialRatio, 63)}).has_value());
  EXPECT_EQ(big, "{\n  \"node\": 4294967295,\n  \"parameter\": \"partial_ratio_64\"\n}");
}

TEST(ParameterText, KeyBeyondItsFamilyBoundIsNotWritten) {
  std::string out;
  json::Writer writer(out, json::Style::Pretty);
  const auto written = write_json(writer, ParameterKey{1, parameter_id(C::PartialRatio, 64)});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(display_text(written.error()), "indexed parameter exceeds its bound");
  // The bound is checked before the first character goes out, so a refused key leaves no
  // half-written object behind.
  EXPECT_TRUE(out.empty());
  // UnisonFine has 16 members, so 15 is the last valid index. Cutoff is not indexed, and its bound
  // check passes even with 200.
  EXPECT_TRUE(parameter_index_in_bound(parameter_id(C::UnisonFine, 15)));
  EXPECT_FALSE(parameter_index_in_bound(parameter_id(C::UnisonFine, 16)));
  EXPECT_TRUE(parameter_index_in_bound(parameter_id(C::Cutoff, 200)));
}

TEST(ParameterText, IdentitiesAndKeyEquality) {
  EXPECT_EQ(node_id_debug_text(3), "NodeId(3)");
  EXPECT_EQ(debug_text(SampleId{4}), "SampleId(4)");
  EXPECT_EQ(debug_text(SpectrumId{2}), "SpectrumId(2)");
  // Level is not indexed, so keys with index 0 and 5 name the same parameter and are equal. For
  // PartialLevel the index counts.
  EXPECT_TRUE(ParameterKey::eq({1, parameter_id(C::Level, 0)}, {1, parameter_id(C::Level, 5)}));
  EXPECT_FALSE(ParameterKey::eq({1, parameter_id(C::PartialLevel, 2)}, {1, parameter_id(C::PartialLevel, 3)}));
  EXPECT_FALSE(ParameterKey::eq({1, parameter_id(C::Level)}, {2, parameter_id(C::Level)}));
}

}  // namespace
}  // namespace synth
