/*
 * Renders a prepared performance block by block through a synth engine. A cursor follows the
 * timeline: for each block it previews the due commands, the engine plays them, and the cursor
 * then commits the frames that were actually rendered. Preview and commit must stay paired around
 * the engine call, or timeline and engine would drift apart. Stop and finish requests go to the
 * cursor alone, so they take effect through the commands of later blocks.
 */
#include "engine/infra/audio/runtime/renderer.hpp"

#include <algorithm>
#include <utility>

namespace engine::audio {
namespace {

constexpr const char* kBlockTooLarge = "Performance block is too large";
constexpr const char* kEndedEarly = "Performance render ended before the requested audio prefix";

std::string timeline_text(rhythm::TimelineError error) { return std::string(rhythm::display_text(error)); }

}  // namespace

std::string PerformanceRenderer::refusal_text(const synth::BlockOutcome& outcome) {
  const synth::StagedStopReport& stop = outcome.stop;
  return "Performance rendering refused: track " + std::to_string(stop.track) + " generation " +
         std::to_string(stop.generation) + " at host offset " + std::to_string(stop.frame) + ": " +
         synth::display_text(stop.record.cause);
}

// Both buffers get their full size here and are reused by each block. They hold kEventBudget
// entries, the same limit given to the cursor in create, so a preview's events fit.
PerformanceRenderer::PerformanceRenderer(synth::SynthEngine engine, rhythm::FrameCursor cursor)
    : cursor_commands_(kEventBudget, rhythm::EmittedEvent<synth::EngineCommand>{synth::engine_command::no_op(), 0}),
      engine_commands_(kEventBudget, synth::TimedEngineCommand{synth::engine_command::no_op(), 0}),
      engine_(std::move(engine)),
      cursor_(std::move(cursor)) {}

std::expected<PerformanceRenderer, std::string> PerformanceRenderer::create(const PreparedPerformance& performance) {
  synth::SynthEngine engine =
      synth::build::build_engine(static_cast<float>(performance.sample_rate), performance.instrument);
  auto cursor = rhythm::FrameCursor::create(performance.timeline,
                                            rhythm::CursorLimits{kEventBudget, kBlockFrames, kLoopTransitions});
  if (!cursor) return std::unexpected(timeline_text(cursor.error()));
  return PerformanceRenderer(std::move(engine), std::move(*cursor));
}

// Pass the performance that create was given: the cursor's position refers to that timeline, which
// is handed in anew for each block.
std::expected<void, std::string> PerformanceRenderer::render(const PreparedPerformance& performance,
                                                             std::span<float> left, std::span<float> right) {
  return render_block(performance, left, right, nullptr);
}

std::expected<void, std::string> PerformanceRenderer::render_observed(const PreparedPerformance& performance,
                                                                      std::span<float> left, std::span<float> right,
                                                                      synth::AppliedCommandTrace& observer) {
  return render_block(performance, left, right, &observer);
}

std::expected<void, std::string> PerformanceRenderer::render_block(const PreparedPerformance& performance,
                                                                   std::span<float> left, std::span<float> right,
                                                                   synth::AppliedCommandTrace* observer) {
  // With channels of unequal size only the shorter length is rendered, and the rest of the longer
  // one is not touched.
  const std::size_t length = std::min(left.size(), right.size());
  // This comes before the cast, which would cut a length of 2^32 down to 0 frames.
  if (length >= (std::size_t{1} << 32)) return std::unexpected(std::string(kBlockTooLarge));
  const auto frames = static_cast<std::uint32_t>(length);
  // Read before the commit moves the clock, so the observer gets the frame at which this block
  // starts.
  const std::uint64_t base_frame = cursor_.state().clock;

  auto preview = cursor_.preview(performance.timeline, frames,
                                 std::span<rhythm::EmittedEvent<synth::EngineCommand>>(cursor_commands_));
  if (!preview) return std::unexpected(timeline_text(preview.error()));
  const std::size_t count = static_cast<std::size_t>(preview->event_count);
  // Cursor and engine use different event types with the same offsets, so the two fields are
  // copied across.
  for (std::size_t i = 0; i < count; ++i) {
    engine_commands_[i].body = cursor_commands_[i].payload;
    engine_commands_[i].offset = cursor_commands_[i].offset;
  }

  const std::span<float> out_left = left.first(length);
  const std::span<float> out_right = right.first(length);
  const std::span<const synth::TimedEngineCommand> commands(engine_commands_.data(), count);
  const synth::BlockOutcome outcome =
      observer ? engine_.process_block_checked_observed(out_left, out_right, commands, staged_, *observer, base_frame)
               : engine_.process_block_checked(out_left, out_right, commands, staged_);
  // A refused offset returns before the commit, so the cursor stays where it was.
  if (const auto refused = outcome.offset_error()) return std::unexpected(synth::display_text(*refused));

  // What rendered is committed also after a fault, so the cursor never
  // replays commands the engine already applied.
  const auto rendered = static_cast<std::uint32_t>(std::min<std::uint64_t>(outcome.completed_host_frames(), frames));
  auto committed = cursor_.commit(performance.timeline, *preview, rendered, outcome.committed());
  if (!committed) return std::unexpected(timeline_text(committed.error()));
  // These tests have to follow the commit: a block that faults after 100 of 256 frames still moves
  // the cursor by 100, and the caller gets the error.
  if (outcome.status() != synth::BlockOutcome::Status::Completed) return std::unexpected(refusal_text(outcome));
  if (rendered < frames) return std::unexpected(std::string(kEndedEarly));
  return {};
}

namespace {
// Only a running cursor takes a request; one already stopping, finishing or
// ended is left alone, whatever its revision.
bool takes_requests(const rhythm::FrameCursor& cursor) noexcept {
  const rhythm::Phase phase = cursor.state().phase;
  return phase == rhythm::Phase::Entry || phase == rhythm::Phase::Cycle || phase == rhythm::Phase::Ending;
}
}  // namespace

std::expected<void, std::string> PerformanceRenderer::request_stop() {
  if (!takes_requests(cursor_)) return {};
  if (auto done = cursor_.request_stop(); !done) return std::unexpected(timeline_text(done.error()));
  return {};
}

std::expected<void, std::string> PerformanceRenderer::request_finish() {
  // Once finishing is set, a repeated request succeeds without reaching the cursor.
  if (!takes_requests(cursor_) || cursor_.state().finishing) return {};
  if (auto done = cursor_.request_finish(); !done) return std::unexpected(timeline_text(done.error()));
  return {};
}

}  // namespace engine::audio
