/*
 * Turns a list of open keys into track settings and builds an engine from them; position alone
 * sets the string index, so key 45, second in the standard list, becomes string 1, and an empty
 * list adds no track.
 */
#include "synth_test/guitar_tracks.hpp"

namespace synth_test {

synth::EngineSettings guitar_string_tracks(std::span<const std::uint8_t> open_keys) {
  synth::EngineSettings settings;
  for (std::size_t string = 0; string < open_keys.size(); ++string) {
    synth::GuitarConfig config;
    config.open_key = open_keys[string];
    config.string = static_cast<std::uint8_t>(string);
    synth::TrackSettings track;
    track.instrument.settings = config;
    settings.tracks.push_back(std::move(track));
  }
  return settings;
}

synth::SynthEngine guitar_string_engine(float rate, std::span<const std::uint8_t> open_keys) {
  return synth::build::build_engine(rate, guitar_string_tracks(open_keys));
}

}  // namespace synth_test
