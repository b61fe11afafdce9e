#pragma once
// A scripted source-program runtime and a renderer over logging instruments
// for the output renderer's tests.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "../engine/loop_fixture.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/output/renderer.hpp"

namespace synth::test {

// Previews `events` no-op commands per block and refuses what the runtime
// rules refuse; what reached it is counted.
struct ScriptedPrograms final : output::OutputSourcePrograms {
  std::array<bool, 256> reserved{};
  std::uint64_t events = 0;
  std::optional<SourceProgramRefusal> refusal;
  std::vector<ProgramCommand> commands = std::vector<ProgramCommand>(256, ProgramCommand{engine_command::no_op(), 0});
  std::uint64_t previewed = 0;
  std::uint64_t last_frames = 0;
  std::uint64_t last_capacity = 0;
  std::uint64_t advanced_frames = 0;
  std::uint64_t advanced_commands = 0;
  std::uint64_t generation = 0;
  int refusals = 0;  // set_refused calls (state 3)

  const std::array<bool, 256>& reserved_tracks() const noexcept override { return reserved; }
  std::expected<std::uint64_t, SourceProgramRefusal> preview_block(std::uint64_t frames,
                                                                   std::uint64_t capacity) noexcept override {
    last_frames = frames;
    last_capacity = capacity;
    previewed = 0;
    if (refusal) return std::unexpected(*refusal);
    if (events > capacity) return std::unexpected(SourceProgramRefusal::EventCapacity);
    previewed = events;
    return previewed;
  }
  std::span<const ProgramCommand> pending_commands() const noexcept override {
    return std::span<const ProgramCommand>(commands.data(), previewed);
  }
  bool accepts_command(const EngineCommand& command) const noexcept override {
    const std::uint32_t kind = command.kind;
    if (kind <= 8 || kind == engine_command::kTrack || kind == engine_command::kTrackMute)
      return !reserved[command.track];
    if (kind == engine_command::kMpeMessage || kind == engine_command::kMpeReset) {
      for (bool r : reserved)
        if (r) return false;
    }
    return true;
  }
  bool advance(std::uint64_t frames, std::uint64_t applied) noexcept override {
    advanced_frames += frames;
    advanced_commands += applied;
    previewed = 0;
    return true;
  }
  std::optional<ReplacementCommitReport> commit_replacement(SynthEngine& engine,
                                                            std::uint64_t block_frames) noexcept override {
    return commit_replacement_latched(engine, &reserved, block_frames);
  }
  void set_refused() noexcept override { ++refusals; }
  std::uint8_t first_reserved_track() const noexcept override {
    for (std::size_t t = 0; t < reserved.size(); ++t)
      if (reserved[t]) return static_cast<std::uint8_t>(t);
    return 0;
  }
  std::uint64_t publication_count() const noexcept override { return generation; }
};

struct RendererRig {
  // `replacement`: the engine has live replacement, as an output with a
  // structural recording has.
  explicit RendererRig(bool with_programs, std::uint64_t queue_capacity = 1024, std::size_t tracks = 2,
                       bool replacement = false) {
    std::unique_ptr<ScriptedPrograms> owned;
    if (with_programs) {
      owned = std::make_unique<ScriptedPrograms>();
      programs = owned.get();
    }
    CommandSchedule schedule = CommandSchedule::open(64);
    schedule_shared = schedule.shared;
    SynthEngine engine = loop_engine(instruments, tracks);
    if (replacement) engine = std::move(*SynthEngine::enable_track_replacement(std::move(engine), 8, 0.0f));
    renderer = output::OutputRenderer::create(std::move(engine), std::move(schedule.receiver), queue_capacity,
                                              std::move(owned));
  }

  bool push(const EngineCommand& command) { return renderer->command_queue()->try_push(command); }

  std::vector<LoopInstrument*> instruments;
  ScriptedPrograms* programs = nullptr;
  std::shared_ptr<ScheduleShared> schedule_shared;
  std::unique_ptr<output::OutputRenderer> renderer;
  std::vector<float> left = std::vector<float>(256, 1.0f);
  std::vector<float> right = std::vector<float>(256, 1.0f);
};

inline EngineCommand control_for(std::uint8_t track) {
  return engine_command::modular_control(track, 1);
}

}  // namespace synth::test
