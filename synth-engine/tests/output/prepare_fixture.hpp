#pragma once
// A prepared output over the six open guitar strings, staged, built and
// prepared as the output start does it.
#include <cstdint>
#include <expected>
#include <string>

#include "synth/output/prepared_output.hpp"
#include "synth_test/guitar_tracks.hpp"

namespace synth::test {

// The settings every live output of the audio session uses.
inline output::EngineOutputSettings session_output_settings() {
  output::EngineOutputSettings settings;
  settings.replacement = ReplacementSettings{.tail_capacity = 8, .latency_reservation = 32.0f};
  settings.source_programs = SourceCallbackLimits{.block_frames = 16384, .event_budget = 256, .loop_transitions = 64};
  return settings;
}

inline std::expected<output::PreparedOutput, std::string> prepare_six_strings(
    output::EngineOutputSettings settings, std::uint64_t capacity = 1024, std::uint32_t rate = 48000,
    std::uint32_t stream_rate = 48000, bool waveform = false) {
  auto setup = output::source::stage_output(synth_test::guitar_string_tracks(synth_test::kStandardOpenKeys),
                                            std::move(settings), capacity, std::nullopt, false);
  if (!setup) return std::unexpected("staging: " + setup.error());
  auto engine = output::output_engine::build(setup->settings, static_cast<float>(rate), std::move(setup->config));
  if (!engine) return std::unexpected("build: " + engine.error());
  return output::prepared_output::prepare(std::move(*engine), std::move(*setup), rate, stream_rate, waveform);
}

}  // namespace synth::test
