/*
 * Builds the synth settings for six guitar strings, one track each, from the document's tuning and
 * capo, the sound settings and optional notes per string. The document and the sound are checked
 * first, so a refusal returns before any track is made.
 */
#include <cmath>
#include <utility>

#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/infra/audio/session/audition_check.hpp"

namespace engine::audio::performance {

std::expected<synth::EngineSettings, std::string> build_string_instrument(
    const domain::Document& document, std::optional<std::array<std::vector<synth::SequencerNote>, 6>> notes,
    const SoundSettings& sound) {
  auto strings = audition_check::document_strings(document);
  if (!strings) return std::unexpected(std::move(strings.error()));
  if (auto valid = sound.validate(); !valid) return std::unexpected(std::string(display_text(valid.error())));
  std::array<std::optional<std::vector<synth::SequencerNote>>, 6> lists{};
  // When notes are given, each string gets a list, possibly empty; otherwise all six stay absent.
  if (notes) {
    for (std::size_t s = 0; s < 6; ++s) lists[s] = std::move((*notes)[s]);
  }

  synth::EngineSettings settings;
  settings.tracks.reserve(6);
  for (std::uint8_t s = 0; s < 6; ++s) {
    const float index = static_cast<float>(s);
    synth::GuitarConfig config;
    // Later strings ring shorter, down to 1.25 less at index 5.
    config.decay_s = sound.decay_s - 0.25f * index;
    config.damping = sound.damping;
    config.brightness = sound.brightness;
    config.pick_position = sound.pick_position + 0.008f * index;
    config.attack_ms = 0.6f;
    config.release_ms = sound.release_ms;
    config.body = sound.body;
    config.body_scale = 1.0f;
    // Spreads the strings evenly around the centre, from -0.15 to 0.15 at a stereo width of 1.
    config.pan = (index - 2.5f) * 0.06f * sound.stereo_width;
    config.gain = 0.75f;
    // Every string has its own fixed seed, so the strings differ from each other but stay the same
    // between builds.
    config.seed = 1730458497u + 5943u * s;
    config.open_key = strings->open_pitches[s];
    config.capo = strings->capo;
    config.string = s;
    synth::TrackSettings track;
    track.instrument.settings = config;
    // A string without a given list has no notes at all, which a scene
    // tells from an empty list.
    track.has_notes = lists[s].has_value();
    if (lists[s]) track.sequence = synth::sequencer_notes::sanitize(std::move(*lists[s]));
    track.gain = kTrackGain;
    settings.tracks.push_back(std::move(track));
  }
  settings.voice_limit = kVoiceLimit;
  // Converts decibels to a linear factor: 0 dB gives 0.65 and -20 dB gives 0.065.
  settings.master_gain = std::pow(10.0f, sound.level_db / 20.0f) * 0.65f;
  return settings;
}

}  // namespace engine::audio::performance
