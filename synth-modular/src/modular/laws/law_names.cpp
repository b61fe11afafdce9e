/*
 * Turns the law and precision enums into their text names and writes those names as JSON strings.
 * Each overload of text pairs an enum with its own name table, and the write overloads go through
 * text.
 */
#include "synth/modular/laws/law_names.hpp"

#include "json/enum_names.hpp"
#include "json/writer.hpp"

namespace synth {

std::string_view law_text::text(PhaseSourceLaw law) noexcept { return json::enum_name<PhaseSourceLaw>(kPhaseSourceLawNames, law); }
std::string_view law_text::text(AccuracyLaw law) noexcept { return json::enum_name<AccuracyLaw>(kAccuracyLawNames, law); }
std::string_view law_text::text(OscillatorTuningLaw law) noexcept {
  return json::enum_name<OscillatorTuningLaw>(kOscillatorTuningLawNames, law);
}
std::string_view law_text::text(NumericPrecision law) noexcept {
  return json::enum_name<NumericPrecision>(kNumericPrecisionNames, law);
}
std::string_view law_text::text(ControlPrecision law) noexcept {
  return json::enum_name<ControlPrecision>(kControlPrecisionNames, law);
}

// Because the writers call text, a name changed in a table changes in the JSON too, along with
// anything that reads it.
void law_text::write(json::Writer& w, PhaseSourceLaw law) { w.string(text(law)); }
void law_text::write(json::Writer& w, AccuracyLaw law) { w.string(text(law)); }
void law_text::write(json::Writer& w, OscillatorTuningLaw law) { w.string(text(law)); }
void law_text::write(json::Writer& w, NumericPrecision law) { w.string(text(law)); }
void law_text::write(json::Writer& w, ControlPrecision law) { w.string(text(law)); }

}  // namespace synth
