/*
 * Pins the exact wording of instrument render faults in two forms: the report text from
 * `display_text` and the structured form from `debug_text`. A cause is checked alone first, then
 * inside a fault that adds an optional voice, node and lane. The strings are compared whole, so
 * any change of wording, order or punctuation fails here.
 */
#include "synth/instruments/contract/render_fault.hpp"

#include <gtest/gtest.h>

#include "synth/wavetable/reconstruction/geometry.hpp"

namespace {

using synth::InstrumentRenderCause;
using synth::InstrumentRenderFault;

TEST(InstrumentRenderCause, TextsAndDebugForms) {
  // The expected strings for this cause are built from the error's own two texts. The case
  // therefore fixes only the wrapping: the report text passes through unchanged, and the debug
  // form gains `Phase(...)`.
  const synth::MomentSourceError phase{synth::MomentSourceError::LookupRateMismatch{48000.0, 44100.0}};
  struct Case {
    InstrumentRenderCause cause;
    std::string text;
    std::string debug;
  };
  // Each row builds a cause from one alternative. Wavetable and source program errors gain a
  // prefix in the report text, while the debug form wraps the enumerator's name.
  const Case cases[] = {
      {{phase}, synth::display_text(phase), "Phase(" + synth::debug_text(phase) + ")"},
      {{synth::WavetableMixtureError::HarmonicPreparation},
       "wavetable mixture preparation: HarmonicPreparation",
       "WavetablePreparation(HarmonicPreparation)"},
      {{InstrumentRenderCause::NonfiniteSample{}}, "nonfinite instrument source sample", "NonfiniteSample"},
      {{InstrumentRenderCause::WorkOverflow{}}, "instrument render work counter overflow", "WorkOverflow"},
      {{InstrumentRenderCause::SourceRejected{}}, "instrument source rejected the frame", "SourceRejected"},
      {{synth::SourceProgramRefusal::EventCapacity},
       "source program refused the block: source program event block exceeds the shared callback budget",
       "SourceProgram(EventCapacity)"},
      {{synth::SourceProgramRefusal::ExternalCommand},
       "source program refused the block: legacy input attempted to mutate a track reserved by source programs",
       "SourceProgram(ExternalCommand)"},
      {{synth::SourceProgramRefusal::CursorCommit},
       "source program refused the block: source program cursor rejected its applied prefix",
       "SourceProgram(CursorCommit)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(synth::display_text(c.cause), c.text);
    EXPECT_EQ(synth::debug_text(c.cause), c.debug);
  }
}

TEST(InstrumentRenderFault, DebugFormNamesTheFourFields) {
  // Lane 0 is present and must print as `Some(0)`, while the empty node prints as `None`. Presence
  // decides the form, not the value.
  const InstrumentRenderFault fault{1, std::nullopt, 0, {InstrumentRenderCause::WorkOverflow{}}};
  EXPECT_EQ(synth::debug_text(fault),
            "InstrumentRenderFault { voice: Some(1), node: None, lane: Some(0), cause: WorkOverflow }");
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so a node printed through a
  // signed type would come out negative.
  const InstrumentRenderFault located{std::nullopt, 4000000000u, std::nullopt,
                                      {synth::WavetableMixtureError::InvalidRate}};
  EXPECT_EQ(synth::debug_text(located),
            "InstrumentRenderFault { voice: None, node: Some(4000000000), lane: None, cause: "
            "WavetablePreparation(InvalidRate) }");
}

TEST(InstrumentRenderFault, ReportTextNamesEachPlacePresent) {
  // One cause serves every row, so the rows differ only in which places are present.
  const InstrumentRenderCause rejected{InstrumentRenderCause::SourceRejected{}};
  struct Case {
    std::optional<std::uint8_t> voice;
    std::optional<std::uint32_t> node;
    std::optional<std::uint8_t> lane;
    std::string text;
  };
  // Places appear in the order voice, node, lane, and an absent one drops out together with its
  // "at". With none present, the colon follows "failed" directly. The largest values, 255 and
  // 4294967295, are ordinary numbers here and must not be taken as marks for "absent".
  const Case cases[] = {
      {2, 17, 0, "instrument render failed at voice 2 at node 17 at lane 0: instrument source rejected the frame"},
      {std::nullopt, std::nullopt, std::nullopt, "instrument render failed: instrument source rejected the frame"},
      {std::nullopt, 17, std::nullopt, "instrument render failed at node 17: instrument source rejected the frame"},
      {255, std::nullopt, 7, "instrument render failed at voice 255 at lane 7: instrument source rejected the frame"},
      {std::nullopt, 4294967295u, std::nullopt,
       "instrument render failed at node 4294967295: instrument source rejected the frame"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(synth::display_text(InstrumentRenderFault{c.voice, c.node, c.lane, rejected}), c.text);
  }
  // Voice 0 must still be named, which a test of the value instead of its presence would miss.
  const InstrumentRenderFault nonfinite{0, std::nullopt, std::nullopt, {InstrumentRenderCause::NonfiniteSample{}}};
  EXPECT_EQ(synth::display_text(nonfinite), "instrument render failed at voice 0: nonfinite instrument source sample");
}

}  // namespace
