/*
 * Checks audition settings and a document, then merges the output choice, sound, tuning and capo
 * into one output profile, giving back the first error it meets.
 */
#include "engine/infra/audio/session/audition_check.hpp"

#include <utility>

namespace engine::audio::audition_check {

std::expected<DocumentStrings, std::string> document_strings(const domain::Document& document) {
  if (auto valid = document.validate(); !valid) return std::unexpected(std::move(valid.error().text));
  return DocumentStrings{document.open_pitches(), document.capo};
}

std::expected<OutputProfile, std::string> resolve_profile(const domain::Document& document, AuditionSettings settings) {
  if (auto valid = settings.validate(); !valid) return std::unexpected(std::string(display_text(valid.error())));
  auto strings = document_strings(document);
  if (!strings) return std::unexpected(std::move(strings.error()));
  // The settings were passed by value, so the device can be moved out without touching the
  // caller's copy.
  return OutputProfile{std::move(settings.output.device), settings.output.sample_rate, settings.output.buffer_frames,
                       settings.sound, strings->open_pitches, strings->capo};
}

}  // namespace engine::audio::audition_check
