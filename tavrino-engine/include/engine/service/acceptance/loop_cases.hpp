#pragma once
// String-performance cases over loops and sample rates: a tie wrapping from
// the last step to the first must sound as one continuous note however many
// passes play, an endless all-tie loop must never re-attack and must end at
// exactly the frames Finish and Stop promise; and three finite fixtures must
// obey the same audio and applied-command laws at three rates and three
// render block sizes, every row kept in matrix.json.
//
// Every check is a function over evidence (renders, traces, samples), so each
// failure text can be reached with small synthetic evidence; the drivers
// render the real evidence and call the checks in order.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/service/acceptance/delivery.hpp"
#include "engine/service/acceptance/evidence.hpp"
#include "engine/service/acceptance/observed.hpp"
#include "json/value.hpp"
#include "synth/engine/applied_command.hpp"

namespace engine::acceptance::cases {

// Attacks, releases and chokes of a trace; other entries are not counted.
using TraceCounts = delivery::ExpectedCounts;
inline TraceCounts count_trace_kinds(std::span<const synth::AppliedCommand> trace) noexcept {
  return delivery::trace_counts(trace);
}
// [attacks, releases, chokes]
json::Value counts_json(const TraceCounts& counts);
// The frames of the release entries of one string, in trace order.
inline std::vector<std::uint64_t> release_frames(std::span<const synth::AppliedCommand> trace, std::uint8_t string) {
  return delivery::action_frames(trace, synth::AppliedAction::Kind::Release, string);
}
// The first `samples` of both, which must both hold that many.
bool prefix_equal(std::span<const float> a, std::span<const float> b, std::uint64_t samples);
// sqrt(sum of squares of samples [begin, end) / (end - begin)) in double;
// NaN when the range is empty or not inside the samples.
double range_rms(std::span<const float> pcm, std::uint64_t begin, std::uint64_t end);

// ---- Wrapped loop -------------------------------------------------------

inline constexpr const char* kSixteenReleaseFrame = "Sixteen wrapped passes did not keep their finite last release frame";
inline constexpr const char* kSixteenContinuous =
    "Sixteen wrapped passes reinjected energy or changed the real continuous gate PCM";
inline constexpr const char* kFiniteDecay = "Wrapped finite source did not preserve natural decay";
inline constexpr const char* kUnboundedReseeded =
    "Actual unbounded all-Tie program reseeded or released in its bounded probe";
inline constexpr const char* kLoopRefreshed = "Actual loop refreshed its decayed source";
inline constexpr const char* kProbeCounts = "Actual loop control changed expected attack/release/choke counts";
inline constexpr const char* kProbeReleasePoint = "Actual timed Finish ignored its normal/late release point";
inline constexpr const char* kProbeContinuous = "Actual loop Finish differs from an independent finite continuous gate";
inline constexpr const char* kTimelyFinalPass = "Timely loop Finish differs from its actual finite final pass";
inline constexpr const char* kStopPrefix = "Stop changed its already rendered source prefix";
inline constexpr const char* kStopChokeFrame = "Stop Chokes did not apply at their exact relative frame";
inline constexpr const char* kStopSilence = "Stopped loop is not silent after ceil(3ms) plus two frames";
inline constexpr const char* kUnboundedPartitioning = "Actual unbounded loop depends on callback partitioning";

inline constexpr std::uint32_t kLoopRate = 48000;
inline constexpr std::uint64_t kLoopProbeFrames = 144000;  // 3 s
inline constexpr std::uint64_t kSixteenPasses = 16;
inline constexpr const char* kSixteenPassName = "wrapped-sixteen-passes";

// The wrapped fixture: Tie, Tie on the lowest string, its tie wrapping from
// the second step back to the first.
std::expected<domain::Document, std::string> wrapped_fixture();
// The wrapped fixture as the whole progression at 48000 Hz with the default
// sound, style Together, 4 current-shape beats: looping with one repeat, or
// not looping with `repeats`.
std::expected<audio::PreparedPerformance, std::string> prepare_wrapped(const domain::Document& document, bool looping,
                                                                        std::uint8_t repeats);

struct LoopProbe {
  const char* name = "";
  std::optional<render::RenderControl> control;  // with its zero-frame flush
  TraceCounts expected;
  std::optional<std::uint64_t> release_frame;  // of string 0
};
// "unbounded-probe", "timely-finish", "late-finish", "explicit-stop" for a
// loop of `period` frames at 48000 Hz.
std::array<LoopProbe, 4> loop_probes(std::uint64_t period);

// Steps of the sixteen-pass delivery: its string-0 releases are [383424];
// its WAV equals the continuous reference; the early RMS beats the late one.
std::expected<void, std::string> check_sixteen_pass_release(std::span<const synth::AppliedCommand> trace);
std::expected<void, std::string> check_sixteen_pass_pcm(std::span<const float> wav, std::span<const float> reference);
// RMS of samples 9600..24000 and 720000..760000; the early one must be larger.
std::expected<std::pair<double, double>, std::string> check_finite_decay(std::span<const float> wav);

// The unbounded render U: counts [1, 0, 0] and an unbounded program; then the
// RMS of samples 9600..24000 must beat that of 240000..264000.
std::expected<std::pair<double, double>, std::string> check_unbounded(const ObservedRender& unbounded,
                                                                      bool program_unbounded);

// The checks of one probe that need no further render: its counts and, when
// a release is expected, its string-0 release frames.
std::expected<void, std::string> check_probe_trace(const LoopProbe& probe, std::span<const synth::AppliedCommand> trace);
// A Stop probe against U: the prefix before the control, every choke at the
// control frame, zeros from 2 x (control + ceil(3 ms) + 2) to the end.
std::expected<void, std::string> check_stop_probe(const LoopProbe& probe, const ObservedRender& render,
                                                  const ObservedRender& unbounded);

// Renders the four probes of the prepared loop, checks them against U and
// the references, writes each probe's WAV and trace into `folder` and
// returns the four probe records in order.
std::expected<json::Value, std::string> run_loop_probes(const std::filesystem::path& folder,
                                                        const domain::Document& document,
                                                        const audio::PreparedPerformance& loop,
                                                        const ObservedRender& unbounded);

// Everything after the sixteen-pass delivery: its checks (given its decoded
// WAV, applied-command trace and case record), the unbounded render and the
// four probes; returns the loop record.
std::expected<json::Value, std::string> loop_record_after_delivery(const std::filesystem::path& folder,
                                                                   const ObservedRender& sixteen_wav,
                                                                   std::span<const synth::AppliedCommand> sixteen_trace,
                                                                   json::Value sixteen_record);

// The whole group: the sixteen-pass delivery "wrapped-sixteen-passes"
// (the finite cases' delivery options, "Tavrino practice" played Together,
// with 16 repeats; expecting one attack and one release), then
// everything above; returns the loop record.
std::expected<json::Value, std::string> wrapped_loop(const std::filesystem::path& folder);

// ---- Sample-rate matrix -------------------------------------------------

inline constexpr std::array<std::uint32_t, 3> kMatrixRates = {44100, 48000, 96000};
inline constexpr std::array<std::uint64_t, 3> kMatrixBlocks = {1, 127, 1024};
inline constexpr const char* kMatrixFile = "matrix.json";
inline constexpr const char* kMatrixSchema = "tavrino.string-performance-matrix.v1";

// The frame geometry of one rate, all in integer arithmetic.
struct MatrixGeometry {
  std::uint32_t rate = 0;
  std::uint64_t beat = 0;            // B = r / 4
  std::uint64_t release_gap = 0;     // g = r * 12 / 1000
  std::uint64_t frames = 0;          // F = r + r / 2
  std::uint64_t tie_release = 0;     // 2B - g
  std::uint64_t choke_frame = 0;     // 2B
  std::uint64_t three_ms = 0;        // c = ceil(3r / 1000)
  std::uint64_t silence_from = 0;    // 2B + c + 2
  std::uint64_t repluck_begin = 0;   // B
  std::uint64_t repluck_end = 0;     // B + r / 20
};
MatrixGeometry matrix_geometry(std::uint32_t rate);

// The three renders of one row and the two references of its rate.
struct MatrixRenders {
  ObservedRender tie;
  ObservedRender repluck;
  ObservedRender choke;
};

// The row object with its verdict in `passed`; a comparison of unequal
// lengths returns its text instead.
std::expected<json::Value, std::string> matrix_row(const MatrixGeometry& geometry, std::uint64_t block,
                                                   const MatrixRenders& renders, std::span<const float> tie_reference,
                                                   std::span<const float> choke_reference);

// "Actual PCM/trace law failed at <r>Hz, block <b>; retained matrix.json
// contains its numeric row"
std::string matrix_failure_text(std::uint32_t rate, std::uint64_t block);

// How a matrix case is rendered: the observed renderer, or a test's stand-in.
using MatrixRender = std::expected<ObservedRender, std::string> (*)(const audio::PreparedPerformance& performance,
                                                                    std::uint64_t frames, std::uint64_t block_frames,
                                                                    std::optional<render::RenderControl> control);

// Renders the nine rows, rewrites `folder`/matrix.json after each and fails
// at the first row that has not passed; returns the matrix summary.
std::expected<json::Value, std::string> sample_rate_matrix(const std::filesystem::path& folder,
                                                           MatrixRender render_case = &render::render_observed_case);

}  // namespace engine::acceptance::cases
