// bench-deps: sequencer-core rhythm-core test-support
#include "seq/string_performance/finite.hpp"

#include <benchmark/benchmark.h>

#include "test_support/alloc_counter.hpp"

namespace {

using namespace seq;

constexpr std::uint64_t kStepFrames = 4800;

PhysicalContext context() {
  PhysicalContext c;
  c.sound = {0.5f, 0.25f, 1.0f, 0.0f, 0.75f, 0.1f, 0.2f, 0.3f};
  c.open_pitches = {40, 45, 50, 55, 59, 64};
  return c;
}

// 16 passes of 64 steps with 32 strokes each (32,768 strokes); every eighth
// step ties string 0 and chokes string 5.
std::vector<Pass> sequence_performance(const PhysicalContext& c) {
  std::vector<Pass> passes;
  for (std::uint64_t p = 0; p < 16; ++p) {
    Pass pass;
    for (std::uint64_t k = 0; k < 64; ++k) {
      PerformanceStep step;
      step.start = (p * 64 + k) * kStepFrames;
      step.end = step.start + kStepFrames;
      step.tie_release_lead = 240;
      // Steps 7, 15 and so on to 63, so k - 1 below cannot wrap under zero.
      const bool special = k % 8 == 7;
      for (std::uint8_t s = 0; s < seq::kStringCount; ++s) {
        const std::uint8_t fret = static_cast<std::uint8_t>((k + s) % 5);
        StringAction action = StringAction::Repluck;
        if (special && s == 0) action = StringAction::Tie;
        if (special && s == 5) action = StringAction::Choke;
        // A tied string keeps the fret of the step before: at k = 7 string 0 holds fret 1, as at k
        // = 6, instead of 2, which gives key 41.
        const std::uint8_t held = special && s == 0 ? static_cast<std::uint8_t>((k - 1 + s) % 5) : fret;
        step.strings[s] = StringSlot{
            PhysicalSource{c, 0.0f, s, held, static_cast<std::uint8_t>(c.open_pitches[s] + held)}, action};
      }
      // Runs after the slots are filled, since each stroke takes its key from one. A string is
      // struck again after 6 * 140 = 840 frames while a stroke lasts up to 900, so neighbouring
      // strokes on a string overlap by 60.
      for (std::uint64_t i = 0; i < 32; ++i) {
        const auto s = static_cast<std::uint8_t>(i % 6);
        const std::uint64_t start = step.start + i * 140;
        // The last four strokes are cut at the step's end: stroke 31 starts at 4340 and would
        // otherwise end at 5240, past 4800.
        step.strokes.push_back(Stroke{start, std::min(step.end, start + 900), 0.0f, 0.7f, s,
                                      step.strings[s].source->key});
      }
      pass.push_back(std::move(step));
    }
    passes.push_back(std::move(pass));
  }
  return passes;
}

void BM_Compile32768Strokes(benchmark::State& state) {
  const PhysicalContext c = context();
  const std::vector<Pass> passes = sequence_performance(c);
  std::size_t events = 0;
  for (auto _ : state) {
    // The result dies within the iteration, so its destruction is timed with the compile; the
    // passes are built before the loop.
    auto out = finite::compile(c, passes, {});
    if (!out) {
      state.SkipWithError(display_text(out.error()).c_str());
      return;
    }
    events = out->timeline.entry().size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_Compile32768Strokes)->Unit(benchmark::kMillisecond);

void BM_CursorBlock256(benchmark::State& state) {
  const PhysicalContext c = context();
  auto out = finite::compile(c, sequence_performance(c), {});
  if (!out) {
    state.SkipWithError(display_text(out.error()).c_str());
    return;
  }
  const StringTimeline& timeline = out->timeline;
  std::vector<rhythm::EmittedEvent<StringEventPayload>> buffer(256);
  auto cursor = rhythm::FrameCursor::create(timeline, {256, 256, 1});
  std::uint64_t events = 0;
  // Starts after the timeline, buffer and first cursor exist, which keeps their setup out of the
  // count.
  const test_support::AllocationCounter allocations;
  for (auto _ : state) {
    // A cursor that has stopped is replaced by a new one on the same timeline, so the loop can
    // outlast the performance.
    if (!cursor->running()) cursor = rhythm::FrameCursor::create(timeline, {256, 256, 1});
    auto p = cursor->preview(timeline, 256, std::span(buffer));
    // Commits the event count that preview has just reported for the same 256 frames, so the order
    // of the two calls matters.
    auto r = cursor->commit(timeline, *p, 256, p->event_count);
    events += r->events;
    benchmark::DoNotOptimize(buffer.data());
  }
  // Read before the counters are written, as adding entries to that map can allocate.
  const std::uint64_t made = allocations.count();
  state.counters["events/block"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
  state.counters["allocations"] = static_cast<double>(made);
}
BENCHMARK(BM_CursorBlock256);

} // namespace
