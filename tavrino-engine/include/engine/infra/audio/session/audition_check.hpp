#pragma once
// The check an audition or export preview passes on the caller's thread
// before anything is queued: the user's audition settings resolved against
// the document into the profile the session compares open outputs with.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/domain/model/document.hpp"
#include "engine/settings/settings.hpp"

namespace engine::audio {

// Two requests with equal profiles share one open output and one instrument
// set. Floats compare with ==, so a profile holding a NaN never matches.
struct OutputProfile {
  std::optional<std::string> device;
  std::optional<std::uint32_t> sample_rate;
  std::uint32_t buffer_frames = 512;
  SoundSettings sound;
  std::array<std::uint8_t, 6> open_pitches{};  // low string first
  std::uint8_t capo = 0;

  friend bool operator==(const OutputProfile&, const OutputProfile&) = default;
};

struct DocumentStrings {
  std::array<std::uint8_t, 6> open_pitches{};
  std::uint8_t capo = 0;
};

namespace audition_check {

// The settings are checked first (sound, then output), then the document;
// each failure returns its validation's text unchanged.
std::expected<OutputProfile, std::string> resolve_profile(const domain::Document& document, AuditionSettings settings);

// The document validated, then its six open-string pitches (the custom tuning
// when set) and its capo. No range check of the pitches happens here.
std::expected<DocumentStrings, std::string> document_strings(const domain::Document& document);

}  // namespace audition_check
}  // namespace engine::audio
