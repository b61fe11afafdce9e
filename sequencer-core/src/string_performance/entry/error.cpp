/*
 * Defines equality for the values that describe a physical sound source, and builds, compares and
 * prints the errors a string performance can fail with. Each factory here sets the kind plus the
 * fields that belong to it, and display_text() reads back those same fields for that kind. A new
 * kind therefore needs its fields and its case in the switch kept in step.
 */
#include "seq/string_performance/input.hpp"

#include <bit>
#include <cstring>

namespace seq {

bool operator==(const PhysicalContext& a, const PhysicalContext& b) noexcept {
  // Sound values compare by bit pattern, so 0.0f and -0.0f differ while two NaNs with the same
  // bits are equal. Float == would give the opposite answer in both cases.
  for (std::size_t i = 0; i < a.sound.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a.sound[i]) != std::bit_cast<std::uint32_t>(b.sound[i])) return false;
  }
  return a.open_pitches == b.open_pitches && a.capo == b.capo;
}

bool operator==(const PhysicalSource& a, const PhysicalSource& b) noexcept {
  // Detune compares by value, unlike the sound array, so 0.0f equals -0.0f here.
  return a.context == b.context && a.detune_cents == b.detune_cents && a.string == b.string &&
         a.fret == b.fret && a.key == b.key;
}

StringPerformanceError StringPerformanceError::invalid_input(const char* text) noexcept {
  StringPerformanceError e{StringPerformanceErrorKind::InvalidInput};
  e.text = text;
  return e;
}

StringPerformanceError StringPerformanceError::tie_without_attack(std::uint32_t pass,
                                                                  std::uint32_t step,
                                                                  std::uint32_t string) noexcept {
  StringPerformanceError e{StringPerformanceErrorKind::TieWithoutAttack};
  e.pass = pass;
  e.step = step;
  e.string = string;
  return e;
}

StringPerformanceError StringPerformanceError::return_tie_without_source(std::uint32_t string) noexcept {
  StringPerformanceError e{StringPerformanceErrorKind::ReturnTieWithoutSource};
  e.string = string;
  return e;
}

StringPerformanceError StringPerformanceError::wrap(rhythm::TimelineError error) noexcept {
  StringPerformanceError e{StringPerformanceErrorKind::Timeline};
  e.timeline = error;
  return e;
}

bool operator==(const StringPerformanceError& a, const StringPerformanceError& b) noexcept {
  // strcmp() compares message contents, not addresses, and needs non-null text on both sides
  // whenever the kinds match, even for kinds that print no text.
  return a.kind == b.kind && std::strcmp(a.text, b.text) == 0 && a.pass == b.pass &&
         a.step == b.step && a.string == b.string && a.timeline == b.timeline;
}

std::string display_text(const StringPerformanceError& error) {
  using K = StringPerformanceErrorKind;
  switch (error.kind) {
  case K::InvalidPhysicalString: return "invalid physical string source";
  case K::MixedContexts: return "a plan cannot mix physical/source contexts";
  case K::InvalidInput: return std::string("invalid performance input: ") + error.text;
  case K::SizeBound: return "performance size or duration exceeds its finite bound";
  case K::TieWithoutAttack:
    return "tie has no matching prior physical attack at pass " + std::to_string(error.pass) +
           ", step " + std::to_string(error.step) + ", string " + std::to_string(error.string);
  case K::ReturnTieWithoutSource:
    return "return tie has no matching picked source on physical string " + std::to_string(error.string);
  case K::MidiDetune: return "MIDI detune needs an explicit bend-aware projection";
  case K::Timeline: return std::string(rhythm::display_text(error.timeline));
  }
  // Reached when kind holds a value outside the listed cases, so the function still returns a
  // string.
  return "invalid performance input";
}

} // namespace seq
