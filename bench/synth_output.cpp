// The output renderer's cost per device callback: 256 frames at 48 kHz
// (5.33 ms of audio) rendered by render_planar from the default performance
// (six guitar strings) played as a source program that strums the open E
// chord about once a second, with 64 commands from other inputs queued per
// callback. Target: under 2 % of the callback (107 us).
// bench-deps: synth-core synth-test-support
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "synth/engine/command.hpp"
#include "synth/output/renderer.hpp"
#include "synth_test/guitar_tracks.hpp"

namespace {

constexpr float kRate = 48000.0f;
constexpr std::size_t kFrames = 256;
constexpr std::uint64_t kQueuedPerCallback = 64;

// A program that owns the six string tracks and strums them every 187
// blocks; each strum is six note-ons spread over the block.
class StrumProgram final : public synth::output::OutputSourcePrograms {
public:
  StrumProgram() {
    for (std::size_t t = 0; t < 6; ++t) reserved_[t] = true;
    constexpr std::array<std::uint8_t, 6> kChord{40, 47, 52, 56, 59, 64};
    for (std::size_t s = 0; s < 6; ++s)
      strum_[s] = synth::ProgramCommand{
          synth::engine_command::track(static_cast<std::uint8_t>(s), synth::TrackCommand::note_on(kChord[s], 0.0f, 0.9f)),
          static_cast<std::uint32_t>(s * 40)};
  }
  const std::array<bool, 256>& reserved_tracks() const noexcept override { return reserved_; }
  std::expected<std::uint64_t, synth::SourceProgramRefusal> preview_block(std::uint64_t,
                                                                          std::uint64_t capacity) noexcept override {
    pending_ = block_ % 187 == 0 ? strum_.size() : 0;
    if (pending_ > capacity) return std::unexpected(synth::SourceProgramRefusal::EventCapacity);
    return pending_;
  }
  std::span<const synth::ProgramCommand> pending_commands() const noexcept override {
    return std::span<const synth::ProgramCommand>(strum_.data(), pending_);
  }
  bool accepts_command(const synth::EngineCommand& command) const noexcept override {
    const std::uint32_t kind = command.kind;
    if (kind <= 8 || kind == synth::engine_command::kTrack || kind == synth::engine_command::kTrackMute)
      return !reserved_[command.track];
    return kind != synth::engine_command::kMpeMessage && kind != synth::engine_command::kMpeReset;
  }
  bool advance(std::uint64_t, std::uint64_t) noexcept override {
    ++block_;
    pending_ = 0;
    return true;
  }
  void set_refused() noexcept override {}
  std::uint8_t first_reserved_track() const noexcept override { return 0; }
  std::uint64_t publication_count() const noexcept override { return 1; }

private:
  std::array<bool, 256> reserved_{};
  std::array<synth::ProgramCommand, 6> strum_{};
  std::uint64_t pending_ = 0;
  std::uint64_t block_ = 0;
};

void BM_OutputRenderPlanar(benchmark::State& state) {
  synth::CommandSchedule schedule = synth::CommandSchedule::open(0);
  auto renderer = synth::output::OutputRenderer::create(synth_test::guitar_string_engine(kRate),
                                                        std::move(schedule.receiver), 1024,
                                                        std::make_unique<StrumProgram>());
  const std::shared_ptr<synth::output::CommandQueue> queue = renderer->command_queue();
  std::array<synth::EngineCommand, kQueuedPerCallback> queued{};
  for (std::size_t i = 0; i < queued.size(); ++i)
    queued[i] = synth::engine_command::track_gain(static_cast<std::uint8_t>(i % 6), i % 2 == 0 ? 1.0f : 0.9f);
  std::vector<float> left(kFrames), right(kFrames);
  for (auto _ : state) {
    queue->push_slice(queued);
    renderer->render_planar(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  state.counters["callback_share_pct"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * (kFrames / static_cast<double>(kRate)) / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["overruns"] = static_cast<double>(renderer->shared()->overruns.load());
}
BENCHMARK(BM_OutputRenderPlanar);

} // namespace
