#pragma once
// Plays a prepared performance without an audio device: an engine built from
// the performance's instrument set and a frame cursor over its command
// timeline, rendered block by block into the caller's planar stereo buffers.
// Every call takes the same prepared performance again; the cursor checks
// that it is the one the renderer was made for. After `create` nothing here
// allocates except an error text.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/infra/audio/runtime/performance.hpp"
#include "synth/engine/applied_command.hpp"
#include "synth/engine/command.hpp"

namespace engine::audio {

class PerformanceRenderer {
 public:
  static constexpr std::uint64_t kEventBudget = 256;
  static constexpr std::uint32_t kBlockFrames = 16384;
  static constexpr std::uint32_t kLoopTransitions = 64;

  static std::expected<PerformanceRenderer, std::string> create(const PreparedPerformance& performance);

  // Renders min(left, right) frames, at most 16384 per call.
  std::expected<void, std::string> render(const PreparedPerformance& performance, std::span<float> left,
                                          std::span<float> right);
  // The same, with every applied command appended to `observer` at its frame
  // counted from the start of the performance.
  std::expected<void, std::string> render_observed(const PreparedPerformance& performance, std::span<float> left,
                                                   std::span<float> right, synth::AppliedCommandTrace& observer);

  std::expected<void, std::string> request_stop();
  std::expected<void, std::string> request_finish();

  // "Performance rendering refused: track {} generation {} at host offset {}: {}"
  static std::string refusal_text(const synth::BlockOutcome& outcome);

  const synth::SynthEngine& engine() const noexcept { return engine_; }
  const rhythm::FrameCursor& cursor() const noexcept { return cursor_; }

 private:
  PerformanceRenderer(synth::SynthEngine engine, rhythm::FrameCursor cursor);

  std::expected<void, std::string> render_block(const PreparedPerformance& performance, std::span<float> left,
                                                std::span<float> right, synth::AppliedCommandTrace* observer);

  std::vector<rhythm::EmittedEvent<synth::EngineCommand>> cursor_commands_;
  std::vector<synth::TimedEngineCommand> engine_commands_;
  synth::SynthEngine engine_;
  rhythm::FrameCursor cursor_;
  synth::StagedBlockRecord staged_;
};

}  // namespace engine::audio
