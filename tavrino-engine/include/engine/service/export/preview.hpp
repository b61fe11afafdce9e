#pragma once
// Listening to an export before writing it: the export's tone, scope,
// style, repeats, beats and tail played through the live audio session,
// and a WAV export at the WAV file's own rate.
#include <cstdint>
#include <expected>
#include <string>

#include "engine/domain/model/document.hpp"
#include "engine/service/export/records.hpp"

namespace engine::audio {
class AudioSession;
}

namespace engine::preview {

// The export options are checked as the export checks them; then the
// export's tone, scope, style, repeats, beats and tail play through the
// session. A WAV export plays at its own rate, which must be one the native
// audition supports.
std::expected<void, std::string> start_export_preview(audio::AudioSession& session,
                                                      const domain::Document& document,
                                                      const exports::ExportOptions& options);

} // namespace engine::preview
