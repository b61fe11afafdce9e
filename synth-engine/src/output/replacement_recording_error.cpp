/*
 * Converts recording errors into the wider ReplacementRecordingError and renders that type as
 * text. Two codes get alternatives of their own, yet their text is fetched from the same dsp
 * codes, so the wording does not depend on the form an error arrives in.
 */
#include "synth/output/replacement_recording_error.hpp"

#include "base/overloaded.hpp"

namespace synth::output {

ReplacementRecordingError ReplacementRecordingError::from_recording(dsp::RecordingError error) {
  switch (error) {
    case dsp::RecordingError::SnapshotBudgetExhausted:
      return {SnapshotBudgetExhausted{}};
    case dsp::RecordingError::IdentitiesExhausted:
      return {IdentitiesExhausted{}};
    default:
      // The remaining codes are carried unchanged and keep their own text.
      return {error};
  }
}

std::string display_text(const ReplacementRecordingError& error) {
  // std::visit needs a handler for each alternative, so a kind added without a matching one fails
  // to compile.
  return std::visit(
      base::Overloaded{
          [](const ReplacementRecordingError::SnapshotBudgetExhausted&) {
            return std::string(dsp::display_text(dsp::RecordingError::SnapshotBudgetExhausted));
          },
          [](const ReplacementRecordingError::IdentitiesExhausted&) {
            return std::string(dsp::display_text(dsp::RecordingError::IdentitiesExhausted));
          },
          [](const ReplacementRecordingError::SampleRateMismatch&) {
            return std::string("replacement recording sample rate differs from the prepared engine");
          },
          [](const SceneError& e) { return synth::display_text(e); },
          [](const fx::EffectGraphError& e) { return fx::display_text(e); },
          [](const dsp::RecordingError& e) { return std::string(dsp::display_text(e)); },
          [](const TrackReplacementError& e) { return synth::display_text(e); },
      },
      error.kind);
}

}  // namespace synth::output
