#pragma once
// The budgeted block render: receive the timed external commands, select the
// due ones whole group by whole group under the block's command budget, run
// the engine's block render loop over them and settle what it committed
// (receipts, late and dropped counts, re-queueing, position, statistics).
// Render thread only; nothing allocates, locks or waits.
#include <cstdint>
#include <span>

#include "rhythm/timeline/frame/cursor/events.hpp"
#include "synth/engine/outcome.hpp"
#include "synth/engine/render_loop.hpp"
#include "synth/engine/schedule/render/state.hpp"

namespace synth {

// A command a running source program generates for the block, with its
// frame offset: what the program's frame cursor previews.
using ProgramCommand = rhythm::EmittedEvent<EngineCommand>;

// What the budgeted render needs of the live renderer's source-program
// runtime.
class ScheduleSourcePrograms {
 public:
  // The program's commands for this block, in non-decreasing offsets.
  virtual std::span<const ProgramCommand> pending_commands() const noexcept = 0;
  // False for a command that touches a track the running program reserves.
  virtual bool accepts_command(const EngineCommand& command) const noexcept = 0;
  // Moves the program's cursor past the frames rendered and the program
  // commands applied; false when the cursor refuses.
  virtual bool advance(std::uint64_t frames, std::uint64_t applied_program_commands) noexcept = 0;
  // Marks the runtime refused (state 3).
  virtual void set_refused() noexcept = 0;
  virtual std::uint8_t first_reserved_track() const noexcept = 0;
  virtual std::uint64_t publication_count() const noexcept = 0;

 protected:
  ~ScheduleSourcePrograms() = default;
};

namespace budget {

inline constexpr std::uint64_t kMaxCommands = 256;

BlockOutcome render_scheduled_block(ScheduleState& state, SynthEngine& engine, std::span<float> left,
                                    std::span<float> right, std::uint64_t budget) noexcept;
BlockOutcome render_scheduled_block_observed(ScheduleState& state, SynthEngine& engine, std::span<float> left,
                                             std::span<float> right, std::uint64_t budget,
                                             EngineObservationRecorder& recorder) noexcept;
BlockOutcome render_scheduled_block_with_sources(ScheduleState& state, SynthEngine& engine, std::span<float> left,
                                                 std::span<float> right, std::uint64_t budget,
                                                 ScheduleSourcePrograms& runtime,
                                                 EngineObservationRecorder* recorder) noexcept;

// The outcome of a block a source program refuses: a stop at `frames` whose
// record is the refusal, on the program's first reserved track and
// publication count; nothing committed.
BlockOutcome program_refusal(SourceProgramRefusal refusal, std::uint64_t frames,
                             const ScheduleSourcePrograms& runtime) noexcept;

// Takes due groups from the heap into the state's commands and inputs; the
// number selected (0..limit).
std::uint64_t select_due_groups(ScheduleState& state, std::uint64_t end, std::uint64_t frames,
                                std::uint64_t limit) noexcept;

}  // namespace budget

}  // namespace synth
