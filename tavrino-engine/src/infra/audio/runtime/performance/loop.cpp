/*
 * Turns one pass of performance steps into a looping event timeline. The pass is copied four times
 * end to end and compiled as one finite performance; events of the first copy become the entry,
 * those of the second the repeating cycle, and the last copy shows how the loop may finish. This
 * split holds only when the compiled events have settled into a repeating pattern, so a pass that
 * doesn't settle is refused. Frames are stored relative to the start of their own section.
 */
#include <algorithm>

#include "engine/infra/audio/runtime/performance.hpp"
#include "seq/string_performance/validation.hpp"

namespace engine::audio::performance {
namespace {

using seq::StringPerformanceError;
using seq::StringPerformanceErrorKind;

constexpr const char* kDeclaredCycleEnd = "loop uses its declared cycle end";
constexpr const char* kNotStationary = "loop did not reach a stationary event cycle";
constexpr const char* kInvalidEnding = "invalid finite loop ending";
constexpr std::uint64_t kMaxLoopStrokes = 8192;

StringPerformanceError size_bound() { return StringPerformanceError::of(StringPerformanceErrorKind::SizeBound); }

seq::StringTimeline::Event timed(const seq::StringEvent& event, std::uint64_t frame) {
  return {event.payload(), frame};
}

}  // namespace

std::expected<seq::StringTimeline, seq::StringPerformanceError> plan_loop(const PhysicalStringSource& source,
                                                                        std::span<const seq::PerformanceStep> pass,
                                                                        const seq::PerformanceOptions& context) {
  // The loop length comes from the last step's end, so a context that brings its own end frame is
  // refused.
  if (context.end_frame) return std::unexpected(StringPerformanceError::invalid_input(kDeclaredCycleEnd));
  if (pass.empty() || pass.size() > seq::kMaxStepsPerPass) return std::unexpected(size_bound());
  std::uint64_t strokes = 0;
  for (const seq::PerformanceStep& step : pass) {
    strokes += step.strokes.size();
    if (strokes > kMaxLoopStrokes) return std::unexpected(size_bound());
  }
  const seq::Pass single(pass.begin(), pass.end());
  if (auto valid = seq::validation::validate(source, std::span(&single, 1), context); !valid)
    return std::unexpected(valid.error());

  const std::uint64_t m = pass.back().end;
  // Testing m against 2^62 first keeps 4 * m from overflowing; only then can the four-pass length
  // be held to the limit in seconds.
  if (m >= (std::uint64_t{1} << 62) || 4 * m > std::uint64_t{context.sample_rate} * seq::kMaxSeconds)
    return std::unexpected(size_bound());

  std::vector<seq::Pass> passes(4);
  for (std::uint64_t k = 0; k < 4; ++k) {
    passes[k].reserve(pass.size());
    for (const seq::PerformanceStep& step : pass) {
      seq::PerformanceStep copy = step;
      copy.start += k * m;
      copy.end += k * m;
      for (seq::Stroke& stroke : copy.strokes) {
        stroke.start += k * m;
        stroke.end += k * m;
      }
      passes[k].push_back(std::move(copy));
    }
  }
  seq::PerformanceOptions four = context;
  four.end_frame = 4 * m;
  auto compiled = seq::finite::compile(source, passes, four);
  if (!compiled) return std::unexpected(compiled.error());
  const std::vector<seq::StringEvent> events = compiled->schedule();

  std::vector<seq::StringTimeline::Event> entry, cycle, wrap;
  std::vector<seq::StringEventPayload> boundary, initial;
  for (const seq::StringEvent& event : events) {
    // Passes are half-open: with m = 96000, an event at 95999 stays in the entry, one at 96000
    // becomes frame 0 of the cycle, and one at 192000 goes into neither list.
    if (event.frame < m) entry.push_back(timed(event, event.frame));
    else if (event.frame < 2 * m) cycle.push_back(timed(event, event.frame - m));
  }
  if (!seq::finite::loop_cycle_is_stationary(events, m))
    return std::unexpected(StringPerformanceError::invalid_input(kNotStationary));

  // Releases exactly on the first seam also sit in the cycle at frame 0; this list holds their
  // payloads separately and skips one equal to the last kept.
  for (const seq::StringEvent& event : events) {
    if (event.frame != m || event.kind != seq::StringEventKind::Release) continue;
    const seq::StringEventPayload payload = event.payload();
    if (!boundary.empty() && boundary.back() == payload) continue;
    boundary.push_back(payload);
  }
  std::stable_sort(boundary.begin(), boundary.end(), [](const seq::StringEventPayload& a, const seq::StringEventPayload& b) {
    return a.string != b.string ? a.string < b.string : a.key < b.key;
  });

  for (std::uint8_t s = 0; s < seq::kStringCount; ++s) {
    // For a string tied across the return that still has a source at the exit, the end of its
    // final note in the fourth pass gives the release frame. With m = 1000, q = 3950 gives 950; q
    // may equal 4 * m, which puts the release at m itself.
    if (!context.return_ties[s] || !compiled->exit_sources[s]) continue;
    const auto& notes = compiled->notes[s];
    if (notes.empty()) return std::unexpected(StringPerformanceError::return_tie_without_source(s));
    const std::uint64_t q = notes.back().end;
    if (q < 3 * m || q > 4 * m) return std::unexpected(StringPerformanceError::invalid_input(kInvalidEnding));
    seq::StringEventPayload release{seq::StringEventKind::Release, compiled->exit_sources[s]->key, 0.0f, 0.0f, s};
    wrap.push_back({release, q - 3 * m});
  }
  std::stable_sort(wrap.begin(), wrap.end(), [](const auto& a, const auto& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.payload.string < b.payload.string;
  });

  // A choke ignores the key when it becomes an engine command, so 0 serves for whichever note a
  // string is holding.
  for (std::uint8_t s = 0; s < seq::kStringCount; ++s)
    initial.push_back({seq::StringEventKind::Choke, 0, 0.0f, 0.0f, s});

  auto timeline = seq::StringTimeline::create(m, std::move(entry), std::move(cycle), std::move(wrap), std::move(boundary),
                                              std::move(initial), true);
  if (!timeline) return std::unexpected(StringPerformanceError::wrap(timeline.error()));
  return std::move(*timeline);
}

}  // namespace engine::audio::performance
