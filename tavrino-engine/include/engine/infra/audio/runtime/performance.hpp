#pragma once
// A prepared performance: everything a sound of the project is made from,
// checked and built before anything plays. The six-string instrument set the
// engine is built from, the compiled per-string attack schedule, and a frame
// timeline of ready-made engine commands that the offline renderer and the
// live output play.
//
// The engine-command timeline is the frame timeline of the sequencer: its
// lists carry the prepared parts as follows.
//
//   prepared part | timeline list | when it plays
//   entry         | entry         | from the start
//   cycle         | cycle         | every further turn of a loop
//   wrap          | finish        | the releases of wrapped ties, once a finish is requested
//   boundary      | ending        | the releases at the loop boundary, when a finishing loop ends
//   initial       | stop          | one all-sound-off per string track
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/infra/audio/play_style.hpp"
#include "engine/settings/settings.hpp"
#include "rhythm/timeline/frame/cursor/timeline.hpp"
#include "seq/string_performance/finite.hpp"
#include "synth/engine/engine.hpp"
#include "synth/scene_records/notes.hpp"

namespace engine::audio {

enum class PerformanceScope : std::uint8_t { CurrentShape = 0, Progression = 1, ShapeAudition = 2 };

// Four bytes. `looping` bit 0 loops the progression (only with scope 1 and
// one repeat); `shape_beats` is the length of the single step of scope 0.
struct PerformanceOptions {
  PerformanceScope scope = PerformanceScope::Progression;
  std::uint8_t looping = 0;
  std::uint8_t shape_beats = 4;
  std::uint8_t repeats = 1;

  friend constexpr bool operator==(const PerformanceOptions&, const PerformanceOptions&) = default;
};

// The eight sound settings in their declared order, the six open-string
// pitches and the capo; equal only when every bit is.
using PhysicalStringSource = seq::PhysicalContext;

using EngineTimeline = rhythm::FrameTimeline<synth::EngineCommand>;

struct StringPerformance {
  seq::Pass steps;
  std::vector<std::uint64_t> step_starts;
  std::uint64_t end_frame = 0;
  std::uint64_t beats = 0;
};

struct PreparedPerformance {
  synth::EngineSettings instrument;
  std::vector<std::uint64_t> step_starts;  // every step of every pass, in playing order
  seq::CompiledStringPerformance compiled;
  EngineTimeline timeline;
  std::uint64_t total_frames = 0;
  std::uint64_t total_beats = 0;
  std::uint64_t step_count = 0;  // steps of one pass
  std::uint32_t sample_rate = 0;
  bool follows_steps = false;  // scope 1: the session shows a playhead step
};

namespace performance {

inline constexpr const char* kOptionsOutOfBounds = "Performance options exceed their supported bounds";
inline constexpr const char* kTooManyAttacks = "Performance contains too many scheduled attacks";
inline constexpr std::uint64_t kMaxAttacks = 32768;
inline constexpr float kTrackGain = 0.65f;
inline constexpr std::uint64_t kVoiceLimit = 128;

// The six guitar-string tracks of the document's tuning and capo with the
// user's sound: the document is checked first, then the sound settings.
// The note lists, when given, become the tracks' sequences.
std::expected<synth::EngineSettings, std::string> build_string_instrument(
    const domain::Document& document, std::optional<std::array<std::vector<synth::SequencerNote>, 6>> notes,
    const SoundSettings& sound);

// Whether `strokes` per pass over `passes` passes stay within 32768 attacks.
constexpr bool within_attack_budget(std::uint64_t strokes, std::uint64_t passes) noexcept {
  return passes == 0 || strokes <= kMaxAttacks / passes;
}

// The physical source of the performance from already validated inputs.
PhysicalStringSource string_source(const SoundSettings& sound, const std::array<std::uint8_t, 6>& open_pitches,
                                   std::uint8_t capo) noexcept;

// The step records of one pass of the request.
std::expected<StringPerformance, std::string> build_string_performance(const domain::Document& document,
                                                                       const PerformanceOptions& options,
                                                                       PlayStyle style, std::uint32_t sample_rate,
                                                                       const PhysicalStringSource& source);

// One pass turned into a stationary looping timeline of compiled events.
std::expected<seq::StringTimeline, seq::StringPerformanceError> plan_loop(const PhysicalStringSource& source,
                                                                        std::span<const seq::PerformanceStep> pass,
                                                                        const seq::PerformanceOptions& context);

// A compiled event as the engine command it plays.
synth::EngineCommand engine_command(const seq::StringEventPayload& event) noexcept;

// Everything checked before anything is built; a refusal returns only its text.
std::expected<PreparedPerformance, std::string> prepare_performance(const domain::Document& document,
                                                                    const PerformanceOptions& options,
                                                                    PlayStyle style, std::uint32_t sample_rate,
                                                                    const SoundSettings& sound);

}  // namespace performance
}  // namespace engine::audio
