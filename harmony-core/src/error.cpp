/*
 * Builds an error message by putting a fixed phrase for the error's kind in front of its stored
 * text; the free function forwards to the member, so both give the same string.
 */
#include "harmony/error.hpp"

namespace harmony {

namespace {

std::string_view prefix(HarmonyErrorKind kind) {
  switch (kind) {
    case HarmonyErrorKind::InvalidRoot: return "invalid root: ";
    case HarmonyErrorKind::InvalidChordName: return "invalid chord name: ";
    case HarmonyErrorKind::UnsupportedChordQuality: return "unsupported chord quality: ";
    case HarmonyErrorKind::InvalidDegree: return "invalid degree: ";
    case HarmonyErrorKind::InvalidScale: return "invalid scale: ";
    case HarmonyErrorKind::InvalidPitch: return "invalid pitch: ";
    case HarmonyErrorKind::InvalidMelodyTargets: return "invalid melody targets: ";
  }
  // With no default label above, compilers can warn about a kind that lacks a case.
  return "harmony error: ";
}

} // namespace

std::string HarmonyError::display_text() const {
  std::string out(prefix(kind));
  out += text;
  return out;
}

std::string display_text(const HarmonyError& error) { return error.display_text(); }

} // namespace harmony
