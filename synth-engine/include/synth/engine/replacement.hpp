#pragma once
// Live replacement on the render thread: committing a published group at a
// block start, and the old tails that replaced instruments leave behind.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "synth/engine/engine.hpp"
#include "synth/engine/replacement/group.hpp"

namespace synth {

class SourceProgramRuntime;

// Render thread, once per block: takes the newest group, checks every member
// against the engine and commits all of them or none. A refused group only
// has its statuses written. `source_reserved` names the tracks source
// programs own, when the caller drives source programs.
std::optional<ReplacementCommitReport> commit_replacement(SynthEngine& engine,
                                                          const std::array<bool, 256>* source_reserved,
                                                          std::uint64_t block_frames) noexcept;
// As commit_replacement, for a caller that commits before the render loop
// runs: sets the one-block latch so the loop does not commit again.
std::optional<ReplacementCommitReport> commit_replacement_latched(SynthEngine& engine,
                                                                  const std::array<bool, 256>* source_reserved,
                                                                  std::uint64_t block_frames) noexcept;
// As commit_replacement, for a caller that drives source programs: the
// runtime's reserved tracks guard every group, and a group's source
// publication is checked and committed with it. The report's source part
// lists the all-sound-off commands the commit applied. The latched form
// sets the one-block latch.
std::optional<ReplacementCommitReport> commit_replacement_with_sources(SynthEngine& engine,
                                                                       SourceProgramRuntime& runtime,
                                                                       std::uint64_t block_frames) noexcept;
std::optional<ReplacementCommitReport> commit_replacement_with_sources_latched(SynthEngine& engine,
                                                                               SourceProgramRuntime& runtime,
                                                                               std::uint64_t block_frames) noexcept;
// The render loop's commit at block start: a set latch is cleared and
// nothing is committed.
void commit_replacement_at_block_start(SynthEngine& engine) noexcept;

// Renders the track's old tails, adding into the destination through each
// tail's own alignment and gain, and retires every tail that is silent after
// it. The staged form also takes tails with a staged renderer. With a
// transport, each tail renders at it as the track's instrument does.
void render_old_tails(EngineTrack& track, std::span<float> work_left, std::span<float> work_right,
                      std::span<float> destination_left, std::span<float> destination_right,
                      const VoiceTransport* transport = nullptr) noexcept;
void render_old_tails_staged(EngineTrack& track, std::span<float> work_left, std::span<float> work_right,
                             std::span<float> destination_left, std::span<float> destination_right,
                             const VoiceTransport* transport = nullptr) noexcept;

std::uint64_t old_tails_active_voice_count(const EngineTrack& track) noexcept;
// Each tail's model times its voices, saturating; none as soon as one tail
// has no model.
std::optional<GraphWork> old_tails_graph_work(const EngineTrack& track) noexcept;
// A tail is silent when its instrument is and its alignment holds nothing.
bool tail_is_silent(const ReplacementMember& tail) noexcept;

// Commands that reach old tails.
void set_old_tails_gain(EngineTrack& track, double gain) noexcept;
void old_tails_all_sound_off(EngineTrack& track) noexcept;
bool old_tails_play_identified_note(const EngineTrack& track, std::uint64_t note_id) noexcept;

}  // namespace synth
