/*
 * Renders a document offline, measures the PCM and records the commands the renderer applied, so
 * that planned notes and actual behaviour can be compared. The fixture path prepares a
 * performance, lists its scheduled notes, renders it, checks the signal levels, and only then
 * writes a WAV and a trace and returns a summary. Two further helpers serve other cases: one
 * writes a trace for an existing render, the other saves a project, reloads it and inspects the
 * saved bytes. File-writing helpers report failure through the returned error and give back bare
 * file names, relative to the folder passed in.
 */
#include "engine/service/acceptance/trace_fixture.hpp"

#include <cmath>

#include "base/float_text.hpp"
#include "base/fs.hpp"
#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/project_file/project_file.hpp"
#include "engine/service/acceptance/artifacts.hpp"
#include "engine/service/acceptance/observed.hpp"

namespace engine::acceptance {

namespace {

constexpr std::uint32_t kFixtureRate = 48000;
// Equals 500 ms at kFixtureRate (24000 / 48000), the figure quoted in the durationPolicy text, so
// the three must change together.
constexpr std::uint64_t kProgressionTail = 24000;
constexpr std::uint64_t kFixtureBlock = 512;

const char* style_name(audio::PlayStyle style) {
  switch (style) {
  case audio::PlayStyle::Strum: return "strum";
  case audio::PlayStyle::Arpeggio: return "arpeggio";
  case audio::PlayStyle::Together: return "together";
  }
  // Reached only by a value outside the listed enumerators.
  return "strum";
}

json::Value trace_events(std::span<const synth::AppliedCommand> trace) {
  json::Value::Array events;
  events.reserve(trace.size());
  for (const synth::AppliedCommand& entry : trace) events.push_back(to_json(entry));
  return json::Value(std::move(events));
}

}  // namespace

// Expects interleaved stereo. Peak, RMS, DC and the clip count run over single samples of both
// channels, while the stereo difference runs over frames. One frame of 0.5 and 0.25 differs by
// 0.25, so its difference RMS is 0.25. Empty input divides zero by zero and leaves NaN in the
// averages, which check_fixture_pcm then rejects.
PcmStatistics pcm_statistics(std::span<const float> pcm) {
  PcmStatistics s;
  double sum = 0.0, squares = 0.0, differences = 0.0;
  for (const float v : pcm) {
    // Needs its own flag because a NaN never compares greater than the peak and so would leave the
    // peak looking normal.
    if (!std::isfinite(v)) s.finite = false;
    const float magnitude = std::fabs(v);
    if (magnitude > s.peak) s.peak = magnitude;
    if (magnitude >= 1.0f) ++s.clipped;
    sum += v;
    // Widened to double before multiplying, so the long sum does not gather float rounding errors.
    squares += static_cast<double>(v) * v;
  }
  const std::size_t frames = pcm.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    const float d = pcm[2 * i] - pcm[2 * i + 1];
    differences += static_cast<double>(d) * d;
  }
  const double n = static_cast<double>(pcm.size());
  s.rms = std::sqrt(squares / n);
  s.dc = sum / n;
  s.stereo_difference_rms = std::sqrt(differences / static_cast<double>(frames));
  return s;
}

// Accepts only a signal that is audible, below full scale and centred near zero. Each limit is
// written as a condition that must hold, so a NaN in RMS or DC fails it. A peak under 0.98 also
// rules out clipped samples, which are counted from 1.0 upwards, so the clip count needs no test
// here.
std::expected<void, std::string> check_fixture_pcm(const std::string& name, const PcmStatistics& stats) {
  if (stats.finite && stats.rms > 0.001 && stats.peak >= 0.01f && stats.peak < 0.98f && std::fabs(stats.dc) < 0.005) {
    return {};
  }
  return std::unexpected(name + " PCM failed: finite=" + (stats.finite ? "true" : "false") +
                         " peak=" + base::float_text(stats.peak) + " rms=" + base::float_text(stats.rms) +
                         " dc=" + base::float_text(stats.dc));
}

namespace fixture {

// Returns the summary without writing it; only the WAV and the trace go to disk. The summary holds
// the planned notes, and the trace file holds what the renderer applied.
std::expected<json::Value, std::string> write_applied_performance_traces(const std::filesystem::path& folder,
                                                                         const std::string& name,
                                                                         const domain::Document& document,
                                                                         bool progression, audio::PlayStyle style) {
  // Without the progression flag the draft is rendered as the chord audition
  // plays it: the plain preview, whose plan already ends with its release window.
  const audio::PerformanceOptions options{
      progression ? audio::PerformanceScope::Progression : audio::PerformanceScope::ShapeAudition, 0, 4, 1};
  auto prepared = audio::performance::prepare_performance(document, options, style, kFixtureRate, SoundSettings{});
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  json::Value::Array scheduled;
  // The outer index is the string number, so the list is ordered by string first and is not sorted
  // by start time across strings.
  for (std::size_t string = 0; string < prepared->compiled.notes.size(); ++string) {
    for (const seq::PhysicalNote& note : prepared->compiled.notes[string]) {
      json::Value entry = json::Value::object();
      // A note's end is exclusive: a start of 1000 and an end of 25000 give 24000 frames.
      entry["durationFrames"] = note.end - note.start;
      entry["midi"] = std::uint64_t{note.key};
      entry["startFrame"] = note.start;
      entry["string"] = std::uint64_t{string};
      entry["velocity"] = receipt_number(note.level);
      scheduled.push_back(std::move(entry));
    }
  }
  json::Value::Array step_frames;
  for (const std::uint64_t frame : prepared->step_starts) step_frames.push_back(frame);

  // A progression plan stops with the music, so the tail is added to let the last notes ring out.
  // A plan of 96000 frames renders 120000, while a chord audition is rendered at its planned
  // length.
  const std::uint64_t frames = prepared->total_frames + (progression ? kProgressionTail : 0);
  auto rendered = render::render_observed_case(*prepared, frames, kFixtureBlock, std::nullopt);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  const PcmStatistics stats = pcm_statistics(rendered->pcm);
  // Checked before any file is written, so a bad render leaves neither a WAV nor a trace from this
  // call.
  if (auto checked = check_fixture_pcm(name, stats); !checked) return std::unexpected(std::move(checked.error()));

  if (auto wav = render::write_memory_wav(folder / (name + ".wav"), *rendered); !wav) {
    return std::unexpected(std::move(wav.error()));
  }
  const std::string trace_name = name + ".trace.json";
  json::Value trace = json::Value::object();
  trace["events"] = trace_events(rendered->trace);
  trace["frames"] = std::uint64_t{rendered->pcm.size() / 2};
  trace["sampleRate"] = std::uint64_t{rendered->sample_rate};
  trace["schema"] = kTraceSchema;
  trace["source"] = "PerformanceRenderer::render_observed";
  if (auto written = artifacts::write_json_artifact(folder / trace_name, trace); !written) {
    return std::unexpected(std::move(written.error()));
  }

  json::Value summary = json::Value::object();
  summary["actualTraceFile"] = trace_name;
  json::Value::Array open;
  for (const auto pitch : document.open_pitches()) open.push_back(std::uint64_t{pitch});
  summary["baseOpenMidi"] = json::Value(std::move(open));
  summary["capo"] = std::uint64_t{document.capo};
  summary["clippedSamples"] = stats.clipped;
  summary["dcMean"] = receipt_number(stats.dc);
  summary["durationPolicy"] =
      "complete prepared music plus 500ms for progression; chord preview retains its built-in 500ms release window; "
      "no silence trimming";
  summary["finite"] = stats.finite;
  summary["frames"] = std::uint64_t{rendered->pcm.size() / 2};
  summary["instrument"] = "GuitarString";
  summary["name"] = name;
  summary["peak"] = static_cast<double>(stats.peak);
  summary["physicalStrings"] =
      json::Value(json::Value::Array{std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                     std::uint64_t{4}, std::uint64_t{5}});
  summary["rms"] = receipt_number(stats.rms);
  summary["sampleRate"] = std::uint64_t{kFixtureRate};
  summary["scheduledNotes"] = json::Value(std::move(scheduled));
  // Length of the plan without the progression tail, unlike "frames", which is measured from the
  // rendered buffer.
  summary["sequenceFrames"] = prepared->total_frames;
  summary["stepFrames"] = json::Value(std::move(step_frames));
  summary["stereoDifferenceRms"] = receipt_number(stats.stereo_difference_rms);
  summary["style"] = style_name(style);
  summary["wavEncoding"] = "stereo float32";
  return summary;
}

}  // namespace fixture

namespace files {

// Duration is derived from the buffer and its own rate, not from a plan: 144000 frames at 48000 Hz
// give 3.0 seconds.
std::expected<std::string, std::string> write_trace_file(const std::filesystem::path& folder, const std::string& name,
                                                         const ObservedRender& render) {
  const std::uint64_t frames = render.pcm.size() / 2;
  json::Value trace = json::Value::object();
  trace["durationSeconds"] = receipt_number(static_cast<double>(frames) / static_cast<double>(render.sample_rate));
  trace["events"] = trace_events(render.trace);
  trace["frames"] = frames;
  trace["origin"] = "SynthEngine::process_block_checked_observed via PerformanceRenderer";
  trace["sampleRate"] = std::uint64_t{render.sample_rate};
  trace["schema"] = kTraceSchema;
  const std::string file = name + ".trace.json";
  if (auto written = artifacts::write_json_artifact(folder / file, trace); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return file;
}

// Proves two separate things: that loading gives back an equal document, and that the file on disk
// really carries schema 3. The file stays in the folder as evidence, also when a later check
// fails.
std::expected<std::string, std::string> check_project_roundtrip(const std::filesystem::path& folder,
                                                                const std::string& name,
                                                                const domain::Document& document) {
  const std::string file = name + ".tavrino";
  const std::filesystem::path path = folder / file;
  if (auto saved = project_file::save(path, document); !saved) return std::unexpected(std::move(saved.error()));
  auto loaded = project_file::load(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!(*loaded == document)) return std::unexpected(std::string(kRoundtripChanged));
  // Reads at most 2 MiB, so an unexpectedly large file is reported as an error rather than loaded
  // whole.
  auto bytes = base::fs::read_bounded_regular(path, std::size_t{2} * 1024 * 1024);
  if (!bytes) {
    return std::unexpected(bytes.error().text.empty() ? std::string("Project file is not a regular file")
                                                      : std::move(bytes.error().text));
  }
  // The raw JSON is parsed apart from the project loader, because a successful load alone would
  // not show which schema number was written.
  auto parsed = json::parse_value(*bytes);
  if (parsed.error) return std::unexpected(parsed.error->text());
  const json::Value& value = parsed.value;
  if (!value.is_object()) return std::unexpected(std::string(kNotSchema3));
  const auto schema = value.as_object().find("schema");
  // The type test precedes as_uint, so a missing schema or one stored as text, such as "3", gives
  // the schema error.
  if (schema == value.as_object().end() || !schema->second.is_uint() || schema->second.as_uint() != 3) {
    return std::unexpected(std::string(kNotSchema3));
  }
  return file;
}

}  // namespace files
}  // namespace engine::acceptance
