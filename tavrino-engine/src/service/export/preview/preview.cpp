#include "engine/service/export/preview.hpp"

#include "base/utf8.hpp"
#include "engine/infra/audio/session/engine.hpp"

namespace engine::preview {

std::expected<void, std::string> validate_preview_options(const PreviewOptions& options) {
  if (auto sound = options.sound.validate(); !sound) return std::unexpected(std::string(display_text(sound.error())));
  const bool within = options.repeats >= 1 && options.repeats <= 16 && options.beats >= 1 && options.beats <= 16 &&
                      options.sample_rate >= 8000 && options.sample_rate <= 384000 && options.tail_ms <= 5000 &&
                      base::utf8::scalar_count(options.title) <= 160;
  if (!within) return std::unexpected(std::string(kExportOptionsOutOfBounds));
  return {};
}

std::expected<void, std::string> start_export_preview(audio::AudioSession& session,
                                                      const domain::Document& document,
                                                      const PreviewOptions& options) {
  if (auto valid = validate_preview_options(options); !valid) return valid;
  AuditionSettings copy = session.settings();
  copy.sound = options.sound;
  std::optional<std::uint32_t> required;
  if (options.wav) {
    const std::uint32_t rate = options.sample_rate;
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
  performance.scope = options.scope == 0 ? audio::PerformanceScope::CurrentShape : audio::PerformanceScope::Progression;
  performance.looping = 0;
  performance.shape_beats = options.beats;
  performance.repeats = options.repeats;
  return audio::transport::submit_request(session, document, performance, options.style, std::move(*profile), required,
                                          options.tail_ms);
}

} // namespace engine::preview
