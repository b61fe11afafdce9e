/*
 * Plays what an export would contain through the audio session instead of writing a file. The
 * options pass the same validation as a real export, then the session's settings are copied, given
 * the export's sound and resolved into a profile that is submitted with the performance.
 */
#include "engine/service/export/preview.hpp"

#include "engine/infra/audio/session/engine.hpp"
#include "engine/service/export/prepare.hpp"

namespace engine::preview {

std::expected<void, std::string> start_export_preview(audio::AudioSession& session,
                                                      const domain::Document& document,
                                                      const exports::ExportOptions& options) {
  if (auto valid = exports::validate_export_options(options); !valid) return valid;
  AuditionSettings copy = session.settings();
  copy.sound = options.sound;
  // Stays empty for formats other than WAV, which leaves the output rate at the session's own
  // setting.
  std::optional<std::uint32_t> required;
  if (options.format == exports::ExportFormat::Wav) {
    const std::uint32_t rate = options.sample_rate;
    // This is narrower than the general validation: 22050 Hz is accepted for a WAV export but
    // refused for its preview.
    if (rate != 44100 && rate != 48000 && rate != 96000) {
      return std::unexpected("WAV preview at " + std::to_string(rate) +
                             " Hz is not supported by native audition; choose 44100, 48000 or 96000 Hz");
    }
    copy.output.sample_rate = rate;
    required = rate;
  }
  auto profile = audio::audition_check::resolve_profile(document, std::move(copy));
  if (!profile) return std::unexpected(profile.error());
  audio::PerformanceOptions performance;
  performance.scope = options.scope == exports::ExportScope::Current ? audio::PerformanceScope::CurrentShape : audio::PerformanceScope::Progression;
  performance.looping = 0;
  performance.shape_beats = options.beats;
  performance.repeats = options.repeats;
  return audio::transport::submit_request(session, document, performance, options.style, std::move(*profile), required,
                                          options.tail_ms);
}

} // namespace engine::preview
