/*
 * Pins the exact wording of error and identity texts. Each test builds values by hand and compares
 * the whole string, so a change of wording, spacing or field order fails. display_text gives plain
 * messages, while debug_text spells out type and field names.
 */
#include "synth/errors/texts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using synth::AdmissionError;
using synth::ProbeError;
using synth::SpectralFrameError;

TEST(ProbeErrorText, EachVariant) {
  struct Case {
    ProbeError error;
    const char* text;
  };
  const Case cases[] = {
      {{ProbeError::Kind::ProbesUnsupported}, "instrument does not support modular probes"},
      {{ProbeError::Kind::EmptySelection}, "select at least one graph signal or parameter"},
      {ProbeError::unavailable_address(255), "graph probe address 255 is unavailable"},
      {ProbeError::unavailable_address(0), "graph probe address 0 is unavailable"},
      {ProbeError::unavailable_address(7), "graph probe address 7 is unavailable"},
      {{ProbeError::Kind::VoiceNotAudible}, "selected voice is not audible"},
      {{ProbeError::Kind::NoteNotRendered}, "selected note has not rendered yet"},
      {{ProbeError::Kind::ActivationIdentitiesExhausted}, "voice activation identities are exhausted"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(synth::display_text(c.error), c.text);
}

TEST(SpectralFrameErrorText, ShapeAndValue) {
  EXPECT_EQ(synth::display_text(SpectralFrameError{SpectralFrameError::FrameShape{"no partials"}}),
            "invalid spectral frame shape: no partials");
  // Frame and partial differ, so swapping them in the text would show.
  EXPECT_EQ(synth::display_text(SpectralFrameError{SpectralFrameError::FrameValue{"amplitude", 2, 17}}),
            "invalid spectral amplitude at frame 2, partial 17");
}

TEST(AdmissionErrorForm, EachVariant) {
  // The pairs fill required, retained and limits in that order. All six numbers differ, so no
  // field can be printed in another's place unnoticed.
  const AdmissionError over{AdmissionError::LimitExceeded{{600, 1}, {1000, 3}, {1024, 4}}};
  EXPECT_EQ(synth::debug_text(over),
            "LimitExceeded { required: StorageSize { bytes: 600, allocations: 1 }, retained: StorageSize { bytes: "
            "1000, allocations: 3 }, limits: ResourceLimits { maximum_bytes: 1024, maximum_allocations: 4 } }");
  struct Case {
    AdmissionError error;
    const char* form;
  };
  const Case cases[] = {
      {AdmissionError::Layout{dsp::StorageLayoutError::InvalidShape}, "Layout(InvalidShape)"},
      {AdmissionError::Layout{dsp::StorageLayoutError::CapacityOverflow}, "Layout(CapacityOverflow)"},
      {AdmissionError::UnsupportedInstrument{}, "UnsupportedInstrument"},
      {AdmissionError::UnadmittedAssets{}, "UnadmittedAssets"},
      {AdmissionError::UnadmittedPreparation{}, "UnadmittedPreparation"},
  };
  for (const Case& c : cases) EXPECT_EQ(synth::debug_text(c.error), c.form);
}

TEST(ReservationErrorText, TheStoragePoolsTexts) {
  // This is the dsp type, not synth::AdmissionError above. Its message leaves out the numbers, so
  // the values here only need to build the variant.
  const dsp::AdmissionError over{dsp::AdmissionError::LimitExceeded{{1, 2}, {3, 4}, {5, 6}}};
  EXPECT_EQ(dsp::display_text(over), "synthesis memory budget exceeded");
  EXPECT_EQ(dsp::display_text(dsp::AdmissionError{dsp::StorageLayoutError::CapacityOverflow}),
            "synthesis storage exceeds an addressable allocation layout");
  EXPECT_EQ(dsp::display_text(dsp::AdmissionError{dsp::StorageLayoutError::InvalidShape}),
            "synthesis storage does not match a valid construction shape");
}

TEST(SmallForms, IdentitiesAndMarkers) {
  // The largest 32-bit unsigned value; printed as signed it would read -1.
  EXPECT_EQ(synth::debug_text(synth::WavetableId{4294967295u}), "WavetableId(4294967295)");
  EXPECT_EQ(synth::debug_text(synth::Incompatible{}), "Incompatible");
  EXPECT_EQ(synth::debug_text(synth::Invalid{"prepared sample has frames"}), "Invalid(\"prepared sample has frames\")");
  // The input holds two quotes, a backslash and a line feed. Each must come out as a two-character
  // escape, so the form stays on one line within its own quotes.
  EXPECT_EQ(synth::debug_text(synth::Invalid{"a \"b\"\\\n"}), "Invalid(\"a \\\"b\\\"\\\\\\n\")");
}

}  // namespace
