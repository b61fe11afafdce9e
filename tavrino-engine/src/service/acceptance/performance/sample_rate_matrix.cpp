/*
 * Renders three short phrases, a tie, a repluck and a choke, at each pairing of sample rate and
 * block size, and holds the audio and command traces to exact rules. Frame positions are derived
 * from the rate and shared by the renders, the references and the checks. Each pairing yields a
 * JSON row with its figures and a verdict, collected in one file. The first failing row ends the
 * run; otherwise a summary comes back.
 */
#include <cmath>

#include "engine/service/acceptance/artifacts.hpp"
#include "engine/service/acceptance/loop_cases.hpp"
#include "engine/service/acceptance/string_cases.hpp"
#include "engine/service/acceptance/trace_fixture.hpp"
#include "service/acceptance/performance/low_string.hpp"

namespace engine::acceptance::cases {

namespace {

using Kind = synth::AppliedAction::Kind;

constexpr float kQuietestPeak = 0.000001f;
constexpr float kLoudestPeak = 0.98f;
constexpr double kLeastExcitationRms = 0.00001;

json::Value trace_json(std::span<const synth::AppliedCommand> trace) {
  json::Value::Array entries;
  entries.reserve(trace.size());
  for (const synth::AppliedCommand& entry : trace) entries.push_back(to_json(entry));
  return json::Value(std::move(entries));
}

// The samples [begin, end) cut to what the render holds.
std::span<const float> sample_range(std::span<const float> pcm, std::uint64_t begin, std::uint64_t end) {
  // Begin is clamped first and end is not let fall below it, so a reversed or out-of-range request
  // gives an empty span: with 10 samples, [8, 5) becomes [8, 8).
  const std::uint64_t size = pcm.size();
  const std::uint64_t b = begin < size ? begin : size;
  const std::uint64_t e = end < size ? (end < b ? b : end) : size;
  return pcm.subspan(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
}

// Holds a sample and sounds without clipping.
bool sounds_unclipped(std::span<const float> pcm) {
  if (pcm.empty()) return false;
  const PcmStatistics stats = pcm_statistics(pcm);
  return stats.finite && stats.peak > kQuietestPeak && stats.peak < kLoudestPeak;
}

// The largest magnitude of the samples, NaN when one is not finite.
double peak_of(std::span<const float> pcm) {
  if (pcm.empty()) return 0.0;
  const PcmStatistics stats = pcm_statistics(pcm);
  // NaN compares unequal to 0.0, so a tail with a non-finite sample can't pass as silence.
  return stats.finite ? static_cast<double>(stats.peak) : std::nan("");
}

// Exactly a release of pitch 40 followed by a choke at the choke frame.
bool choke_actions_at(std::span<const synth::AppliedCommand> trace, std::uint64_t frame) {
  // Gathers the actions of any string at that frame, in trace order, so an extra action or a choke
  // placed before the release fails the test.
  std::vector<synth::AppliedAction> actions;
  for (const synth::AppliedCommand& entry : trace) {
    if (entry.frame == frame) actions.push_back(entry.action);
  }
  const synth::AppliedAction release{Kind::Release, kLowPitch, 0.0f, 0.0f};
  const synth::AppliedAction choke{Kind::Choke, 0, 0.0f, 0.0f};
  return actions.size() == 2 && actions_equal(actions[0], release) && actions_equal(actions[1], choke);
}

json::Value summary(std::uint64_t rows) {
  json::Value value = json::Value::object();
  value["actualAudioAndCommandObservations"] = true;
  json::Value::Array blocks, rates;
  for (const std::uint64_t b : kMatrixBlocks) blocks.emplace_back(b);
  for (const std::uint32_t r : kMatrixRates) rates.emplace_back(r);
  value["blockFrames"] = json::Value(std::move(blocks));
  // Each row stands for three renders, so 12 rows report 36.
  value["caseRenders"] = rows * 3;
  value["file"] = kMatrixFile;
  value["rows"] = rows;
  value["sampleRates"] = json::Value(std::move(rates));
  return value;
}

}  // namespace

// Turns a rate into frame positions, with a beat of a quarter second. At 48000 the beat is 12000,
// the release gap 576, the tie release 23424, the choke 24000, silence starts at 24146 and the
// render holds 72000 frames. Beat, gap and three_ms must be set before the fields that build on
// them.
MatrixGeometry matrix_geometry(std::uint32_t rate) {
  MatrixGeometry g;
  const std::uint64_t r = rate;
  g.rate = rate;
  g.beat = r / 4;
  g.release_gap = r * 12 / 1000;
  g.frames = r + r / 2;
  g.tie_release = 2 * g.beat - g.release_gap;
  g.choke_frame = 2 * g.beat;
  // Rounded up, so the choke gets at least a full 3 ms before silence is demanded: at 44100, 132.3
  // frames become 133.
  g.three_ms = (3 * r + 999) / 1000;
  g.silence_from = 2 * g.beat + g.three_ms + 2;
  g.repluck_begin = g.beat;
  g.repluck_end = g.beat + r / 20;
  return g;
}

// Judges one pairing of rate and block size. A broken rule only sets passed to false, so the row
// keeps its numbers; an error is returned only when a comparison itself fails to give a figure.
std::expected<json::Value, std::string> matrix_row(const MatrixGeometry& geometry, std::uint64_t block,
                                                   const MatrixRenders& renders, std::span<const float> tie_reference,
                                                   std::span<const float> choke_reference) {
  const std::uint64_t beat = geometry.beat;
  auto tie_difference = render::compare_pcm(renders.tie.pcm, tie_reference);
  if (!tie_difference) return std::unexpected(std::move(tie_difference.error()));
  // Positions are in frames and the audio holds two samples per frame, hence the factor 2. Until
  // the first note is released, one gap before the second beat, the repluck must match the tie
  // sample for sample.
  const bool repluck_prefix = prefix_equal(renders.repluck.pcm, renders.tie.pcm, 2 * (beat - geometry.release_gap));
  // For a twentieth of a second from the second beat, the repluck must differ from the tie, which
  // shows that a new attack sounded.
  auto excitation = render::compare_pcm(sample_range(renders.repluck.pcm, 2 * beat, 2 * geometry.repluck_end),
                                        sample_range(renders.tie.pcm, 2 * beat, 2 * geometry.repluck_end));
  if (!excitation) return std::unexpected(std::move(excitation.error()));
  // The choke lands two beats in, which is 4 * beat samples.
  const bool choke_prefix = prefix_equal(renders.choke.pcm, choke_reference, 4 * beat);
  const double post_peak = peak_of(sample_range(renders.choke.pcm, 2 * geometry.silence_from, renders.choke.pcm.size()));

  const TraceCounts tie_counts = count_trace_kinds(renders.tie.trace);
  const TraceCounts repluck_counts = count_trace_kinds(renders.repluck.trace);
  const TraceCounts choke_counts = count_trace_kinds(renders.choke.trace);
  // The tie must equal its reference exactly, with a single release at tie_release, so its second
  // step may not restart the note. The choke's tail must be exactly 0.0, not merely quiet.
  const bool passed = *tie_difference == 0.0 && tie_counts == TraceCounts{1, 1, 0} &&
                      release_frames(renders.tie.trace, kLowString) ==
                          std::vector<std::uint64_t>{geometry.tie_release} &&
                      repluck_prefix && *excitation > kLeastExcitationRms && repluck_counts == TraceCounts{2, 2, 0} &&
                      choke_prefix && post_peak == 0.0 && choke_counts == TraceCounts{1, 1, 1} &&
                      choke_actions_at(renders.choke.trace, geometry.choke_frame) &&
                      sounds_unclipped(renders.tie.pcm) && sounds_unclipped(renders.repluck.pcm) &&
                      sounds_unclipped(renders.choke.pcm);

  json::Value tie = json::Value::object();
  tie["actualCounts"] = counts_json(tie_counts);
  tie["actualTrace"] = trace_json(renders.tie.trace);
  tie["continuousReferenceDifferenceRms"] = receipt_number(*tie_difference);
  tie["expectedCounts"] = counts_json({1, 1, 0});
  tie["expectedOffFrame"] = geometry.tie_release;

  json::Value repluck = json::Value::object();
  repluck["actualCounts"] = counts_json(repluck_counts);
  repluck["actualTrace"] = trace_json(renders.repluck.trace);
  repluck["expectedCounts"] = counts_json({2, 2, 0});
  repluck["newExcitationDifferenceRms"] = receipt_number(*excitation);
  repluck["prefixBeforeOriginalReleaseEqual"] = repluck_prefix;

  json::Value choke = json::Value::object();
  choke["actualCounts"] = counts_json(choke_counts);
  choke["actualTrace"] = trace_json(renders.choke.trace);
  choke["continuousPrefixEqual"] = choke_prefix;
  choke["expectedChokeFrame"] = geometry.choke_frame;
  choke["expectedCounts"] = counts_json({1, 1, 1});
  choke["postThreeMsPeak"] = receipt_number(post_peak);
  choke["silenceFromFrame"] = geometry.silence_from;

  json::Value row = json::Value::object();
  row["blockFrames"] = block;
  row["choke"] = std::move(choke);
  row["durationSecondsPerCase"] = static_cast<double>(geometry.frames) / static_cast<double>(geometry.rate);
  row["framesPerCase"] = geometry.frames;
  row["passed"] = passed;
  row["repluck"] = std::move(repluck);
  row["sampleRate"] = std::uint64_t{geometry.rate};
  row["tie"] = std::move(tie);
  return row;
}

std::string matrix_failure_text(std::uint32_t rate, std::uint64_t block) {
  return "Actual PCM/trace law failed at " + std::to_string(rate) + "Hz, block " + std::to_string(block) +
         "; retained matrix.json contains its numeric row";
}

std::expected<json::Value, std::string> sample_rate_matrix(const std::filesystem::path& folder, MatrixRender render_case) {
  auto tie = tie_fixture();
  if (!tie) return std::unexpected(std::move(tie.error()));
  auto repluck = repluck_fixture();
  if (!repluck) return std::unexpected(std::move(repluck.error()));
  auto choke = choke_fixture();
  if (!choke) return std::unexpected(std::move(choke.error()));
  // The order must match targets below, because index i pairs a phrase with the render slot it
  // fills.
  const domain::Document* documents[3] = {&*tie, &*repluck, &*choke};

  json::Value::Array rows;
  for (const std::uint32_t rate : kMatrixRates) {
    const MatrixGeometry geometry = matrix_geometry(rate);
    // Made once per rate and compared with each block size, so a result that changes with the
    // block size fails.
    auto tie_reference = render::check_continuous_reference(*tie, rate, geometry.frames, geometry.tie_release,
                                                            kLowString, kLowPitch, kLevel);
    if (!tie_reference) return std::unexpected(std::move(tie_reference.error()));
    // This reference releases the tied note at three beats, past the choke at two, so the choke
    // phrase can be compared right up to its choke frame with no release in the way. At 48000 that
    // is frame 36000 against 24000.
    auto choke_reference = render::check_continuous_reference(*tie, rate, geometry.frames, 3 * geometry.beat,
                                                              kLowString, kLowPitch, kLevel);
    if (!choke_reference) return std::unexpected(std::move(choke_reference.error()));

    for (const std::uint64_t block : kMatrixBlocks) {
      MatrixRenders renders;
      ObservedRender* targets[3] = {&renders.tie, &renders.repluck, &renders.choke};
      for (std::size_t i = 0; i < 3; ++i) {
        auto prepared = audio::performance::prepare_performance(
            *documents[i], audio::PerformanceOptions{audio::PerformanceScope::Progression, 0, 4, 1},
            audio::PlayStyle::Together, rate, SoundSettings{});
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        auto rendered = render_case(*prepared, geometry.frames, block, std::nullopt);
        if (!rendered) return std::unexpected(std::move(rendered.error()));
        *targets[i] = std::move(*rendered);
      }
      auto row = matrix_row(geometry, block, renders, *tie_reference, *choke_reference);
      if (!row) return std::unexpected(std::move(row.error()));
      const bool passed = row->find("passed")->as_bool();
      rows.push_back(std::move(*row));

      json::Value file = json::Value::object();
      // The list is copied, not moved, since later passes add to it.
      file["rows"] = json::Value(rows);
      file["schema"] = kMatrixSchema;
      // Written before the verdict is acted on, so the file on disk includes the failing row that
      // the error text points to.
      if (auto written = artifacts::write_json_artifact(folder / kMatrixFile, file); !written) {
        return std::unexpected(std::move(written.error()));
      }
      if (!passed) return std::unexpected(matrix_failure_text(rate, block));
    }
  }
  return summary(rows.size());
}

}  // namespace engine::acceptance::cases
