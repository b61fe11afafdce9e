/*
 * Renders instrument failures as text in two styles: sentences for people and structured forms for
 * diagnostics. A fault's text combines the optional voice, node and lane where it happened with
 * the text of its cause. The cause functions visit a variant and hand nested errors to those
 * errors' own text functions, adding a prefix or wrapper where the source of the failure would
 * otherwise be lost.
 */
#include "synth/instruments/contract/render_fault.hpp"

#include "synth/diagnostic.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"
#include "base/overloaded.hpp"

namespace synth {

namespace {

template <class T>
std::string optional_form(const std::optional<T>& value) {
  return value ? diagnostic::wrapped("Some", std::to_string(*value)) : std::string("None");
}

}  // namespace

// The visitor has no catch-all, so a new cause alternative that matches no lambda here fails to
// compile; debug_text below needs the same addition.
std::string display_text(const InstrumentRenderCause& cause) {
  return std::visit(base::Overloaded{
                        [](const MomentSourceError& error) { return display_text(error); },
                        [](WavetableMixtureError error) {
                          return "wavetable mixture preparation: " + std::string(display_text(error));
                        },
                        [](InstrumentRenderCause::NonfiniteSample) {
                          return std::string("nonfinite instrument source sample");
                        },
                        [](InstrumentRenderCause::WorkOverflow) {
                          return std::string("instrument render work counter overflow");
                        },
                        [](InstrumentRenderCause::SourceRejected) {
                          return std::string("instrument source rejected the frame");
                        },
                        [](SourceProgramRefusal error) {
                          return "source program refused the block: " + std::string(display_text(error));
                        },
                    },
                    cause.kind);
}

std::string debug_text(const InstrumentRenderCause& cause) {
  return std::visit(
      base::Overloaded{
          [](const MomentSourceError& error) { return diagnostic::wrapped("Phase", debug_text(error)); },
          [](WavetableMixtureError error) { return diagnostic::wrapped("WavetablePreparation", display_text(error)); },
          [](InstrumentRenderCause::NonfiniteSample) { return std::string("NonfiniteSample"); },
          [](InstrumentRenderCause::WorkOverflow) { return std::string("WorkOverflow"); },
          [](InstrumentRenderCause::SourceRejected) { return std::string("SourceRejected"); },
          [](SourceProgramRefusal error) { return diagnostic::wrapped("SourceProgram", debug_text(error)); },
      },
      cause.kind);
}

// Absent positions are still listed, as None, so the set of fields is the same for every fault.
std::string debug_text(const InstrumentRenderFault& fault) {
  return diagnostic::Fields("InstrumentRenderFault")
      .field_text("voice", optional_form(fault.voice))
      .field_text("node", optional_form(fault.node))
      .field_text("lane", optional_form(fault.lane))
      .field_text("cause", debug_text(fault.cause))
      .finish();
}

std::string display_text(const InstrumentRenderFault& fault) {
  std::string text = "instrument render failed";
  // These tests ask whether a position is present, not whether it is nonzero. Voice 0 and lane 2
  // with no node give "instrument render failed at voice 0 at lane 2: " and then the cause.
  if (fault.voice) text += " at voice " + std::to_string(*fault.voice);
  if (fault.node) text += " at node " + std::to_string(*fault.node);
  if (fault.lane) text += " at lane " + std::to_string(*fault.lane);
  text += ": ";
  text += display_text(fault.cause);
  return text;
}

}  // namespace synth
