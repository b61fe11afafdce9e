#pragma once
// The self-test's own renders: a prepared performance played through the
// offline renderer in bounded blocks with every applied command traced, an
// independent one-note reference straight through a fresh engine, the RMS
// difference of two renders and a render written out as a float WAV file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/service/acceptance/evidence.hpp"
#include "json/value.hpp"
#include "synth/engine/applied_command.hpp"

namespace engine::acceptance {

// {"detune_cents", "kind": "attack", "pitch", "velocity"}, {"kind": "release",
// "pitch"}, {"kind": "choke"} or {"kind": "unexpected"}; the two floats are
// widened to doubles (0 is written 0.0) and a nonfinite one is null.
json::Value to_json(const synth::AppliedAction& action);
// {"action", "frame", "string"}
json::Value to_json(const synth::AppliedCommand& command);

namespace render {

inline constexpr std::uint64_t kMaxSeconds = 20;
inline constexpr std::uint64_t kMaxBlockFrames = 1024;
inline constexpr std::uint64_t kReferenceBlockFrames = 127;

inline constexpr const char* kRenderOutOfBounds = "Performance render exceeds bounded duration/block size";
inline constexpr const char* kControlOutside = "Performance control is outside its observed render";
inline constexpr const char* kTraceOverflow = "Performance trace exceeded 4096 actual applied commands";
inline constexpr const char* kNonfinitePcm = "Performance renderer produced nonfinite PCM";
inline constexpr const char* kUnexpectedCommand = "Performance renderer applied an unexpected command";
inline constexpr const char* kReferenceOutOfBounds = "Continuous physical reference exceeds its finite bound";
inline constexpr const char* kReferencePrefixes = "Independent continuous GuitarString reference failed its actual prefixes";
inline constexpr const char* kUnequalDuration = "PCM comparison has unequal complete duration";

// One stop (or finish) request at `frame`; with `flush` a zero-frame render
// follows it at once, so commands due at that frame are applied first.
struct RenderControl {
  std::uint64_t frame = 0;
  bool stop = true;
  bool flush = false;
};

// The length of the next block: the requested length cut to what is left,
// and, while a control is pending ahead, to the frames before it.
std::uint64_t next_block_frames(std::uint64_t rendered, std::uint64_t frames, std::uint64_t block,
                                std::optional<std::uint64_t> pending_control) noexcept;

// What every observed render must satisfy once rendered: finite samples and
// no command other than note-on, note-off and all-sound-off.
std::expected<void, std::string> check_observed(std::span<const float> pcm,
                                                std::span<const synth::AppliedCommand> trace);

std::expected<ObservedRender, std::string> render_observed_case(const audio::PreparedPerformance& performance,
                                                                std::uint64_t frames, std::uint64_t block_frames,
                                                                std::optional<RenderControl> control);

// One note on one string, released at `release_frame`, rendered through a
// freshly built engine in 127-frame blocks; interleaved stereo.
std::expected<std::vector<float>, std::string> check_continuous_reference(const domain::Document& document,
                                                                          std::uint32_t sample_rate,
                                                                          std::uint64_t frames,
                                                                          std::uint64_t release_frame,
                                                                          std::uint8_t string, std::uint8_t pitch,
                                                                          float velocity);

// The root-mean-square sample difference (differences in float, sums in double).
std::expected<double, std::string> compare_pcm(std::span<const float> a, std::span<const float> b);

// The render's PCM as a stereo float32 WAV file at its rate.
std::expected<void, std::string> write_memory_wav(const std::filesystem::path& path, const ObservedRender& render);

}  // namespace render
}  // namespace engine::acceptance
