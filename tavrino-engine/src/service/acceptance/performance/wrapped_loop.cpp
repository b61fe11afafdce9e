/*
 * Shows that a tied note wrapping round a loop stays one continuous sound, with no new attack at
 * the loop boundary. A many-pass finite delivery comes first and is checked for its single
 * release, its match with a continuous reference and its decay. An endless loop is then rendered
 * without control input, and that render serves as the baseline for four probes that leave the
 * loop running, finish it in time, finish it late or stop it. Probe files are written only after
 * that probe's checks pass, and the results are nested into one JSON record.
 */
#include <cmath>

#include "engine/service/acceptance/artifacts.hpp"
#include "engine/domain/model/fixtures.hpp"
#include "engine/service/acceptance/loop_cases.hpp"
#include "engine/service/acceptance/string_cases.hpp"
#include "engine/service/acceptance/trace_fixture.hpp"
#include "service/acceptance/performance/low_string.hpp"

namespace engine::acceptance::cases {

namespace {

using Kind = synth::AppliedAction::Kind;

// The normal release point lies 12 ms before the end of a pass.
constexpr std::uint64_t kReleaseGap = std::uint64_t{kLoopRate} * 12 / 1000;
// A choked string is silent ceil(3 ms) plus two frames after its choke.
constexpr std::uint64_t kChokeSilence = (std::uint64_t{kLoopRate} * 3 + 999) / 1000 + 2;
// Deliberately differs from kProbeBlock: the same loop is rendered with both sizes and compared,
// so any dependence on block boundaries shows up as a PCM difference.
constexpr std::uint64_t kUnboundedBlock = 127;
constexpr std::uint64_t kProbeBlock = 1024;

std::expected<void, std::string> loop_failure(const char* text) { return std::unexpected(std::string(text)); }

}  // namespace

// Array order is attacks, releases, chokes, the same order as the braced TraceCounts values used
// here.
json::Value counts_json(const TraceCounts& counts) {
  return json::Value(json::Value::Array{counts.attacks, counts.releases, counts.chokes});
}

// The length is in samples, not frames. A buffer that is too short counts as unequal, so a
// truncated render cannot pass.
bool prefix_equal(std::span<const float> a, std::span<const float> b, std::uint64_t samples) {
  if (a.size() < samples || b.size() < samples) return false;
  return delivery::samples_equal(a.first(static_cast<std::size_t>(samples)), b.first(static_cast<std::size_t>(samples)));
}

// Bounds are sample indexes into interleaved stereo, with the end excluded. An empty or overlong
// range gives NaN, which makes the callers' "early > late" tests fail instead of passing on
// missing audio.
double range_rms(std::span<const float> pcm, std::uint64_t begin, std::uint64_t end) {
  if (begin >= end || end > pcm.size()) return std::nan("");
  double squares = 0.0;
  for (std::uint64_t i = begin; i < end; ++i) squares += static_cast<double>(pcm[i]) * static_cast<double>(pcm[i]);
  return std::sqrt(squares / static_cast<double>(end - begin));
}

// Both actions are ties, so the string is held through the pattern and a correct render attacks it
// only once, however many passes follow.
std::expected<domain::Document, std::string> wrapped_fixture() {
  const domain::StringAction actions[] = {domain::StringAction::Tie, domain::StringAction::Tie};
  auto document = build_fixture_document(actions, true);
  if (!document) return std::unexpected(display_text(document.error()));
  return std::move(*document);
}

// Looping and finite versions share all other settings, so their PCM can be compared directly. The
// repeat count is what bounds the finite version.
std::expected<audio::PreparedPerformance, std::string> prepare_wrapped(const domain::Document& document, bool looping,
                                                                        std::uint8_t repeats) {
  const audio::PerformanceOptions options{audio::PerformanceScope::Progression,
                                          static_cast<std::uint8_t>(looping ? 1 : 0), 4, repeats};
  return audio::performance::prepare_performance(document, options, audio::PlayStyle::Together, kLoopRate,
                                                 SoundSettings{});
}

// Frames are derived from the period. With a period of 24000 and a release gap of 576, the timely
// finish arrives at 48100, inside the third pass, and releases at 71424. The late finish arrives
// at 71425, one frame after that release point, so the release falls on the pass end at 72000. The
// explicit stop at 120037 expects six chokes and no release.
std::array<LoopProbe, 4> loop_probes(std::uint64_t period) {
  const auto finish = [](std::uint64_t frame) { return render::RenderControl{frame, false, true}; };
  return {
      LoopProbe{"unbounded-probe", std::nullopt, {1, 0, 0}, std::nullopt},
      LoopProbe{"timely-finish", finish(2 * period + 100), {1, 1, 0}, 3 * period - kReleaseGap},
      LoopProbe{"late-finish", finish(3 * period - kReleaseGap + 1), {1, 1, 0}, 3 * period},
      LoopProbe{"explicit-stop", render::RenderControl{5 * period + 37, true, true}, {1, 0, 6}, std::nullopt},
  };
}

// Comparing whole lists demands exactly one release on the low string, at the right frame. Sixteen
// passes with a gap of 576 would give 384000 - 576 = 383424; an extra release at an earlier
// boundary fails as well.
std::expected<void, std::string> check_sixteen_pass_release(std::span<const synth::AppliedCommand> trace) {
  const std::vector<std::uint64_t> expected{kSixteenPasses * 24000 - kReleaseGap};
  if (release_frames(trace, kLowString) != expected) return loop_failure(kSixteenReleaseFrame);
  return {};
}

std::expected<void, std::string> check_sixteen_pass_pcm(std::span<const float> wav, std::span<const float> reference) {
  if (!delivery::samples_equal(wav, reference)) return loop_failure(kSixteenContinuous);
  return {};
}

// The windows are sample indexes, so they cover frames 4800 to 12000 and 360000 to 380000. A
// string that is only ringing must be quieter in the second; a fresh attack along the way could
// undo that.
std::expected<std::pair<double, double>, std::string> check_finite_decay(std::span<const float> wav) {
  const double early = range_rms(wav, 9600, 24000);
  const double late = range_rms(wav, 720000, 760000);
  // Written as a negation so that a NaN from a render that is too short is also a failure.
  if (!(early > late)) return std::unexpected(std::string(kFiniteDecay));
  return std::pair{early, late};
}

// Needs both a trace with one attack and nothing else, and a timeline that is marked as looping.
// The later window starts at frame 120000, a pass boundary when the period is 24000, so a
// restarted note would show up there as a level that has not decayed.
std::expected<std::pair<double, double>, std::string> check_unbounded(const ObservedRender& unbounded,
                                                                      bool program_unbounded) {
  if (!(count_trace_kinds(unbounded.trace) == TraceCounts{1, 0, 0}) || !program_unbounded) {
    return std::unexpected(std::string(kUnboundedReseeded));
  }
  const double early = range_rms(unbounded.pcm, 9600, 24000);
  const double late = range_rms(unbounded.pcm, 240000, 264000);
  if (!(early > late)) return std::unexpected(std::string(kLoopRefreshed));
  return std::pair{early, late};
}

// Counts cover the whole trace, while the release frame is tested on the low string only, and only
// when the probe expects one.
std::expected<void, std::string> check_probe_trace(const LoopProbe& probe,
                                                   std::span<const synth::AppliedCommand> trace) {
  if (!(count_trace_kinds(trace) == probe.expected)) return loop_failure(kProbeCounts);
  if (probe.release_frame && release_frames(trace, kLowString) != std::vector<std::uint64_t>{*probe.release_frame}) {
    return loop_failure(kProbeReleasePoint);
  }
  return {};
}

// Checks the stop in three parts: before it the audio equals the uncontrolled loop, every choke
// falls on the control frame, and after a short fade the output is exactly zero.
std::expected<void, std::string> check_stop_probe(const LoopProbe& probe, const ObservedRender& render,
                                                  const ObservedRender& unbounded) {
  if (!probe.control) return {};
  const std::uint64_t control = probe.control->frame;
  // The control point is a frame, so it is doubled to count samples: frame 120037 compares the
  // first 240074.
  if (!prefix_equal(render.pcm, unbounded.pcm, 2 * control)) return loop_failure(kStopPrefix);
  for (const synth::AppliedCommand& entry : render.trace) {
    if (entry.action.kind == Kind::Choke && entry.frame != control) return loop_failure(kStopChokeFrame);
  }
  // Starts after the choke fade, since the samples just after the stop may still be falling to
  // zero.
  for (std::uint64_t i = 2 * (control + kChokeSilence); i < render.pcm.size(); ++i) {
    if (render.pcm[i] != 0.0f) return loop_failure(kStopSilence);
  }
  return {};
}

// The unbounded render must come from this same prepared loop, as it is the baseline for both the
// stop check and the block-size check. A failing probe ends the run but leaves the files of
// earlier probes in place.
std::expected<json::Value, std::string> run_loop_probes(const std::filesystem::path& folder,
                                                        const domain::Document& document,
                                                        const audio::PreparedPerformance& loop,
                                                        const ObservedRender& unbounded) {
  const std::uint64_t period = loop.timeline.duration();
  json::Value::Array records;
  for (const LoopProbe& probe : loop_probes(period)) {
    auto rendered = render::render_observed_case(loop, kLoopProbeFrames, kProbeBlock, probe.control);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    if (auto checked = check_probe_trace(probe, rendered->trace); !checked) return std::unexpected(checked.error());
    // A probe that ends with a release must sound like one held note released at that frame, which
    // rules out audible seams the trace would not reveal.
    if (probe.release_frame) {
      auto reference = render::check_continuous_reference(document, kLoopRate, kLoopProbeFrames, *probe.release_frame,
                                                          kLowString, kLowPitch, kLevel);
      if (!reference) return std::unexpected(std::move(reference.error()));
      if (!delivery::samples_equal(rendered->pcm, *reference)) return std::unexpected(std::string(kProbeContinuous));
    }
    // A finish requested during the third pass must equal a plain three-pass performance. The
    // probe is picked by its name, so renaming it in loop_probes would silently skip this
    // comparison.
    if (std::string_view(probe.name) == "timely-finish") {
      auto finite = prepare_wrapped(document, false, 3);
      if (!finite) return std::unexpected(std::move(finite.error()));
      auto final_pass = render::render_observed_case(*finite, kLoopProbeFrames, kUnboundedBlock, std::nullopt);
      if (!final_pass) return std::unexpected(std::move(final_pass.error()));
      if (!delivery::samples_equal(rendered->pcm, final_pass->pcm)) return std::unexpected(std::string(kTimelyFinalPass));
    }
    if (probe.control && probe.control->stop) {
      if (auto checked = check_stop_probe(probe, *rendered, unbounded); !checked) {
        return std::unexpected(checked.error());
      }
    }
    if (!probe.control && !delivery::samples_equal(rendered->pcm, unbounded.pcm)) {
      return std::unexpected(std::string(kUnboundedPartitioning));
    }

    const std::string wav = std::string(probe.name) + ".wav";
    if (auto written = render::write_memory_wav(folder / wav, *rendered); !written) {
      return std::unexpected(std::move(written.error()));
    }
    auto trace_file = files::write_trace_file(folder, probe.name, *rendered);
    if (!trace_file) return std::unexpected(std::move(trace_file.error()));

    json::Value record = json::Value::object();
    record["actualCounts"] = counts_json(count_trace_kinds(rendered->trace));
    // A literal, so it has to be kept in step with kLoopProbeFrames and the loop rate.
    record["boundedProbeDurationSeconds"] = 3.0;
    record["boundedProbeFrames"] = kLoopProbeFrames;
    record["completeRenderFrames"] = std::uint64_t{rendered->pcm.size() / 2};
    record["controlAtFrame"] = probe.control ? json::Value(probe.control->frame) : json::Value(nullptr);
    record["expectedCounts"] = counts_json(probe.expected);
    record["expectedReleaseFrame"] = probe.release_frame ? json::Value(*probe.release_frame) : json::Value(nullptr);
    json::Value files = json::Value::object();
    files["actualTrace"] = std::move(*trace_file);
    // Every probe names the sixteen-pass project, because no separate project is saved for each
    // probe.
    files["project"] = std::string(kSixteenPassName) + ".tavrino";
    files["wav"] = wav;
    record["files"] = std::move(files);
    record["name"] = probe.name;
    // Counts whole periods within the probe length, so 144000 frames with a period of 24000 give
    // 6. The zero test avoids a division by zero.
    record["observedBoundaries"] = period == 0 ? std::uint64_t{0} : kLoopProbeFrames / period;
    record["periodFrames"] = period;
    // May be a constant because check_unbounded has already tested the timeline before the probes
    // run.
    record["programUnbounded"] = true;
    record["scope"] = probe.control ? "Bounded offline loop control and complete post-control observation"
                                    : "Unclosed loop observation excerpt; no finite tail claim";
    record["silentAtEnd"] = rendered->silent_at_end;
    records.push_back(std::move(record));
  }
  return json::Value(std::move(records));
}

// Takes the results of the finished delivery and starts with the cheap trace check, before the
// references and loops are rendered. The fixture is rebuilt here, so it must stay the same
// document that wrapped_loop delivered.
std::expected<json::Value, std::string> loop_record_after_delivery(const std::filesystem::path& folder,
                                                                   const ObservedRender& sixteen_wav,
                                                                   std::span<const synth::AppliedCommand> sixteen_trace,
                                                                   json::Value sixteen_record) {
  if (auto checked = check_sixteen_pass_release(sixteen_trace); !checked) return std::unexpected(checked.error());
  auto document = wrapped_fixture();
  if (!document) return std::unexpected(std::move(document.error()));
  // The reference gets the length of the delivered WAV, so a comparison over the full buffer
  // includes the tail after the release.
  auto reference = render::check_continuous_reference(*document, kLoopRate, sixteen_wav.pcm.size() / 2,
                                                      kSixteenPasses * 24000 - kReleaseGap, kLowString, kLowPitch,
                                                      kLevel);
  if (!reference) return std::unexpected(std::move(reference.error()));
  if (auto checked = check_sixteen_pass_pcm(sixteen_wav.pcm, *reference); !checked) {
    return std::unexpected(checked.error());
  }
  auto finite_decay = check_finite_decay(sixteen_wav.pcm);
  if (!finite_decay) return std::unexpected(std::move(finite_decay.error()));

  auto loop = prepare_wrapped(*document, true, 1);
  if (!loop) return std::unexpected(std::move(loop.error()));
  auto unbounded = render::render_observed_case(*loop, kLoopProbeFrames, kUnboundedBlock, std::nullopt);
  if (!unbounded) return std::unexpected(std::move(unbounded.error()));
  auto natural = check_unbounded(*unbounded, loop->timeline.looping());
  if (!natural) return std::unexpected(std::move(natural.error()));

  auto probes = run_loop_probes(folder, *document, *loop, *unbounded);
  if (!probes) return std::unexpected(std::move(probes.error()));

  json::Value record = json::Value::object();
  // Can be stated as true because a mismatch has already returned an error above.
  record["finiteContinuousGatePcmEqual"] = true;
  record["finiteEarlyRms"] = receipt_number(finite_decay->first);
  record["finiteLateRms"] = receipt_number(finite_decay->second);
  record["finiteSixteenPasses"] = std::move(sixteen_record);
  record["probes"] = std::move(*probes);
  record["unboundedNaturalEarlyRms"] = receipt_number(natural->first);
  record["unboundedNaturalLateRms"] = receipt_number(natural->second);
  return record;
}

// Delivers the tied fixture with one attack, one release and no choke expected over all passes,
// then hands the decoded WAV, the trace and the receipt on to the loop checks.
std::expected<json::Value, std::string> wrapped_loop(const std::filesystem::path& folder) {
  auto document = wrapped_fixture();
  if (!document) return std::unexpected(std::move(document.error()));
  exports::ExportOptions options = delivery_options();
  // Repeats are held in 8 bits, so the pass count must not exceed 255.
  options.repeats = static_cast<std::uint8_t>(kSixteenPasses);
  auto delivered = delivery::check_shared_delivery(folder, kSixteenPassName, *document, options, {1, 1, 0});
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  return loop_record_after_delivery(folder, delivered->wav, delivered->rendered.trace, std::move(delivered->receipt));
}

}  // namespace engine::acceptance::cases
