#pragma once
// Listening to an export before writing it: the export's tone, scope,
// style, repeats, beats and tail played through the live audio session,
// and a WAV export at the WAV file's own rate.
#include <cstdint>
#include <expected>
#include <string>

#include "engine/domain/model/document.hpp"
#include "engine/service/audio/play_style.hpp"
#include "engine/service/preferences/settings.hpp"

namespace engine::audio {
class AudioSession;
}

namespace engine::preview {

// What of an export's options the preview plays.
struct PreviewOptions {
  std::string title;
  SoundSettings sound;
  std::uint32_t sample_rate = 48000;
  std::uint16_t tail_ms = 0;
  std::uint8_t scope = 1; // 0 the current shape, 1 the progression
  audio::PlayStyle style = audio::PlayStyle::Strum;
  bool wav = false;
  std::uint8_t repeats = 1;
  std::uint8_t beats = 4;
};

inline constexpr const char* kExportOptionsOutOfBounds = "Export options exceed their supported bounds";

// The sound settings first (their own text), then the bounds: repeats and
// beats 1 to 16, a rate of 8000 to 384000, a tail of at most 5000 ms and a
// title of at most 160 characters.
std::expected<void, std::string> validate_preview_options(const PreviewOptions& options);

std::expected<void, std::string> start_export_preview(audio::AudioSession& session,
                                                      const domain::Document& document,
                                                      const PreviewOptions& options);

} // namespace engine::preview
