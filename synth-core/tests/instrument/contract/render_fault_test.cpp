/*
 * Pins the two text forms of instrument render causes and faults: the readable message and the
 * debug form. The causes are tried through a table, then whole faults are checked for how optional
 * fields print. The strings are compared exactly, so a change of wording or field order fails
 * here.
 */
#include "synth/instrument/contract/render_fault.hpp"

#include <gtest/gtest.h>

#include "synth/wavetable/reconstruction/geometry.hpp"

namespace {

using synth::InstrumentRenderCause;
using synth::InstrumentRenderFault;

TEST(InstrumentRenderCause, TextsAndDebugForms) {
  // This cause carries two rates. Its expected texts are built from the error's own functions, so
  // the test checks that the message passes through unchanged and that the debug form wraps it in
  // Phase(), without fixing the inner wording.
  const synth::MomentSourceError phase{synth::MomentSourceError::LookupRateMismatch{48000.0, 44100.0}};
  struct Case {
    InstrumentRenderCause cause;
    std::string text;
    std::string debug;
  };
  // In the debug form, causes that wrap another error show it in parentheses, while the empty
  // marker types print their bare name.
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
  // Lane 0 is present and must print as Some(0); treating zero as absent would turn it into None.
  const InstrumentRenderFault fault{1, std::nullopt, 0, {InstrumentRenderCause::WorkOverflow{}}};
  EXPECT_EQ(synth::debug_text(fault),
            "InstrumentRenderFault { voice: Some(1), node: None, lane: Some(0), cause: WorkOverflow }");
  // The node 4000000000 is above the signed 32-bit maximum of 2147483647, so printing it through a
  // signed type would show a different number.
  const InstrumentRenderFault located{std::nullopt, 4000000000u, std::nullopt,
                                      {synth::WavetableMixtureError::InvalidRate}};
  EXPECT_EQ(synth::debug_text(located),
            "InstrumentRenderFault { voice: None, node: Some(4000000000), lane: None, cause: "
            "WavetablePreparation(InvalidRate) }");
}

}  // namespace
