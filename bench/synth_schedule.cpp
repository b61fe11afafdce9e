// The command schedule's own cost per 256-frame block: a full pending heap of
// 16384 inputs, 256 of them due in each block (and 256 new ones arriving, due
// 64 blocks later), rendered through the budgeted block render. The same 256
// commands rendered straight through the engine's block render loop give the
// engine's part; the difference is the schedule's share of the 5.33 ms
// callback (target: under 2 %, 107 us).
// bench-deps: synth-engine
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "synth/engine/command.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/render_loop.hpp"
#include "synth/engine/schedule/render/budget.hpp"
#include "synth/engine/schedule/render/receive.hpp"

namespace {

using namespace synth;

constexpr std::uint64_t kCapacity = 16384;
constexpr std::uint64_t kScheduleFrames = 256;
constexpr std::uint64_t kPerBlock = 256;
constexpr std::uint64_t kAhead = kCapacity / kPerBlock;  // blocks

// A sounding instrument that only counts what reaches it.
struct CountingInstrument final : InstrumentContract {
  std::uint64_t notes = 0;
  void note_on(std::uint8_t, float, float) noexcept override { ++notes; }
  void note_off(std::uint8_t) noexcept override {}
  void all_notes_off() noexcept override {}
  void all_sound_off() noexcept override {}
  void apply_control(const InstrumentControl&) noexcept override {}
  void render(std::span<float> left, std::span<float> right) noexcept override {
    left[0] += 1e-6f;
    right[0] += 1e-6f;
  }
  bool is_silent() const noexcept override { return false; }
  std::uint64_t active_voice_count() const noexcept override { return 0; }
  bool is_key_sounding(std::uint8_t) const noexcept override { return false; }
  void reset() noexcept override {}
};

struct Builder final : InstrumentBuilder {
  std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build(float, const InstrumentBuildRequest&,
                                                                          const dsp::ResourcePool*) override {
    return std::make_unique<CountingInstrument>();
  }
};

SynthEngine make_engine() {
  Builder builder;
  EngineSettings settings;
  settings.tracks.resize(1);
  return std::move(*SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder));
}

// One block's inputs: 256 notes spread over the block (a new frame every
// fourth input, so the loop cuts 64 steps).
ScheduledInput input_for(std::uint64_t block, std::uint64_t i, std::uint64_t sequence) {
  ScheduledInput input;
  input.body = engine_command::track(0, TrackCommand::note_on(static_cast<std::uint8_t>(i & 127), 0.0f, 0.001f));
  input.time = block * kScheduleFrames + (i / 4) * 4;
  input.sequence = sequence;
  return input;
}

void BM_ScheduledBlockFullHeap(benchmark::State& bench) {
  SynthEngine engine = make_engine();
  CommandSchedule schedule = CommandSchedule::open(kCapacity);
  ScheduleShared& shared = *schedule.shared;
  std::vector<float> left(kScheduleFrames), right(kScheduleFrames);
  std::uint64_t sequence = 0;
  std::uint64_t next_block = 0;  // the block the next inputs are due in
  auto send_block = [&] {
    for (std::uint64_t i = 0; i < kPerBlock; ++i) {
      shared.pending.fetch_add(1, std::memory_order_relaxed);
      shared.inputs->try_push(input_for(next_block, i, sequence++));
    }
    ++next_block;
  };
  // Fill the heap: 63 blocks ahead received, one more waiting in the ring.
  for (std::uint64_t b = 0; b + 1 < kAhead; ++b) {
    send_block();
    receive::receive_commands(schedule.receiver, 0);
  }
  std::uint64_t heap_high = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    send_block();
    bench.ResumeTiming();
    const BlockOutcome outcome = budget::render_scheduled_block(schedule.receiver, engine, left, right, 256);
    benchmark::DoNotOptimize(outcome);
    const std::uint64_t count = schedule.receiver.pending.count() + outcome.committed();
    heap_high = count > heap_high ? count : heap_high;
  }
  bench.counters["heap"] = static_cast<double>(heap_high);
  bench.counters["applied_per_block"] =
      static_cast<double>(schedule.receiver.committed) / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_ScheduledBlockFullHeap)->Unit(benchmark::kMicrosecond);

void BM_EngineBlockSameCommands(benchmark::State& bench) {
  SynthEngine engine = make_engine();
  std::vector<float> left(kScheduleFrames), right(kScheduleFrames);
  std::vector<TimedEngineCommand> commands;
  for (std::uint64_t i = 0; i < kPerBlock; ++i) {
    const ScheduledInput input = input_for(0, i, i);
    commands.push_back({input.body, input.time});
  }
  for (auto _ : bench) {
    const BlockOutcome outcome = render_loop::render_engine_block(engine, left, right, commands);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_EngineBlockSameCommands)->Unit(benchmark::kMicrosecond);

}  // namespace
