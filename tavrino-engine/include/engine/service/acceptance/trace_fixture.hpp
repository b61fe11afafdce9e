#pragma once
// Reference fixtures rendered the way playback prepares them: the WAV file,
// the trace of applied commands and a summary for the caller's receipt; the
// trace file of a render made elsewhere; and a project-file round trip.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "engine/domain/model/document.hpp"
#include "engine/infra/audio/play_style.hpp"
#include "engine/service/acceptance/evidence.hpp"
#include "json/value.hpp"

namespace engine::acceptance {

inline constexpr const char* kTraceSchema = "tavrino.applied-performance-trace.v1";
inline constexpr const char* kRoundtripChanged = "Performance project roundtrip changed authored context/edges";
inline constexpr const char* kNotSchema3 = "Performance project was not saved as schema3";

// One pass over interleaved stereo PCM.
struct PcmStatistics {
  bool finite = true;
  float peak = 0.0f;
  double rms = 0.0;
  double dc = 0.0;
  double stereo_difference_rms = 0.0;
  std::uint64_t clipped = 0;  // samples of magnitude 1.0 or more
};
PcmStatistics pcm_statistics(std::span<const float> pcm);

// Finite, rms above 0.001, 0.01 <= peak < 0.98, |dc| below 0.005; else
// "<name> PCM failed: finite=… peak=… rms=… dc=…".
std::expected<void, std::string> check_fixture_pcm(const std::string& name, const PcmStatistics& stats);

namespace fixture {

// Writes `<name>.wav` and `<name>.trace.json` into `folder` and returns the
// fixture's summary. `progression` renders the whole progression plus 500 ms,
// otherwise the draft's chord preview (the audition's scope), whose plan
// holds its own 500 ms release window after the held strings.
std::expected<json::Value, std::string> write_applied_performance_traces(const std::filesystem::path& folder,
                                                                         const std::string& name,
                                                                         const domain::Document& document,
                                                                         bool progression, audio::PlayStyle style);

}  // namespace fixture

namespace files {

// The trace file of a render made by the caller; returns its file name.
std::expected<std::string, std::string> write_trace_file(const std::filesystem::path& folder, const std::string& name,
                                                         const ObservedRender& render);

// Saves `<name>.tavrino`, reloads it and checks it is unchanged and schema 3;
// returns the file name.
std::expected<std::string, std::string> check_project_roundtrip(const std::filesystem::path& folder,
                                                                const std::string& name,
                                                                const domain::Document& document);

}  // namespace files
}  // namespace engine::acceptance
