#pragma once
// The engine side of source programs: at most one current program, read
// block by block through its frame cursor. A new program arrives inside a
// replacement group as its publication, is checked with the group's members
// and committed at a block boundary, after the tracks it takes over were
// silenced. Commands of other inputs that touch a track a program ever owned
// are refused. Everything here runs on the render thread, allocates nothing
// and takes no lock; the status record is the only shared part.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "synth/engine/replacement/group.hpp"
#include "synth/engine/source/cursor.hpp"
#include "synth/engine/source/source_program.hpp"
#include "synth/engine/schedule/render/budget.hpp"

namespace synth {

class SynthEngine;

inline constexpr std::size_t kSourceEventCapacity = 256;
inline constexpr std::size_t kMaxSourceSilencedTracks = SourceCommitReport::kMaxApplied;

// Written only by the render thread; the control side reads it.
struct SourceProgramStatus {
  // States.
  static constexpr std::uint8_t kRunning = 0;
  static constexpr std::uint8_t kEventCapacity = 1;
  static constexpr std::uint8_t kCursorCommit = 2;
  static constexpr std::uint8_t kExternalCommand = 3;

  std::atomic<std::uint64_t> generation{0};
  // The current program's cursor progress (zero without a program).
  std::atomic<std::uint64_t> position{0};
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> clock{0};
  std::atomic<bool> active{false};
  std::atomic<std::uint8_t> state{kRunning};

  // A new cell, every value zero, and the identity that names its runtime.
  struct Parts {
    std::shared_ptr<SourceProgramStatus> status;
    std::uint64_t identity = 0;
  };
  static Parts new_shared();
};

// A precompiled program of engine commands for the tracks it owns; built by
// the control side.
struct SourceProgram {
  SourceProgram(std::vector<std::uint8_t> owned_tracks, SourceTimeline timeline, SourceCursor cursor);
  SourceProgram(const SourceProgram&) = delete;
  SourceProgram& operator=(const SourceProgram&) = delete;

  std::vector<std::uint8_t> owned_tracks;
  // The generation each owned track was bound to at the program's commit.
  std::vector<std::uint64_t> generations;
  SourceTimeline timeline;
  SourceCursor cursor;
  // The cursor as prepared, so that a start walks from the beginning.
  SourceCursor start_cursor;
  std::array<SourceEvent, kSourceEventCapacity> events;
  std::uint64_t previewed_count = 0;
  std::optional<rhythm::CursorPreview> preview;
  bool started = false;
  std::uint64_t start_count = 0;
};

enum class SourcePublicationKind : std::uint8_t { Install = 0, Withdraw = 1, Start = 2 };

// The source part of a replacement group. The group's status word is the
// publication's outcome: a SourceProgramError code, 33 until the engine
// stores the real outcome, or 36 on success.
struct SourcePublicationRecord {
  SourcePublicationRecord();
  SourcePublicationRecord(SourcePublicationRecord&&) noexcept;
  SourcePublicationRecord& operator=(SourcePublicationRecord&&) noexcept;
  ~SourcePublicationRecord();

  // The runtime it was made for.
  std::shared_ptr<SourceProgramStatus> status;
  std::uint64_t runtime_identity = 0;
  // The output's shared record (it carries the sample rate).
  std::shared_ptr<const ReplacementSettings> output;
  // The caller's completion handle.
  std::uint64_t identity = 0;
  std::uint64_t expected_generation = 0;
  // Install: the new program. After a commit of Install or Withdraw: the
  // program it replaced, to be dropped off the render thread.
  std::unique_ptr<SourceProgram> program;
  SourcePublicationKind kind = SourcePublicationKind::Withdraw;
  // Written by the render thread.
  std::optional<SourceProgramError> error;
  std::uint64_t committed_generation = 0;
};

// A publication is a replacement group that carries a source part.
using SourcePublication = ReplacementGroup;

class SourceProgramRuntime final : public ScheduleSourcePrograms {
 public:
  explicit SourceProgramRuntime(SourceProgramStatus::Parts parts) noexcept;
  SourceProgramRuntime(SourceProgramRuntime&&) noexcept;
  SourceProgramRuntime& operator=(SourceProgramRuntime&&) noexcept;
  ~SourceProgramRuntime();

  // Checks a publication against this runtime, the group's (preflighted)
  // members and the engine; for Install it also previews the new program's
  // first block of `block_frames` frames.
  std::expected<void, SourceProgramError> preflight(SourcePublicationRecord& publication,
                                                    std::span<const ReplacementMember> members,
                                                    const SynthEngine& engine,
                                                    std::uint64_t block_frames) noexcept;
  // After a successful preflight of the same group: silences the affected
  // tracks, installs or withdraws the program (or starts it) and publishes
  // the status. The replaced program goes back in the publication.
  std::expected<SourceCommitReport, SourceProgramError> commit(SourcePublicationRecord& publication,
                                                               std::span<const ReplacementMember> members,
                                                               SynthEngine& engine) noexcept;

  // The number of previewed events of the next block, or why the program
  // refuses it.
  std::expected<std::uint64_t, SourceRefusal> preview_block(std::uint64_t frames,
                                                            std::uint64_t capacity) noexcept;
  // The previewed commands; empty without a program or a preview.
  std::span<const SourceEvent> previewed_events() const noexcept;
  // Commits the pending preview's applied prefix; whether it was committed.
  bool commit_block(std::uint32_t frames, std::uint64_t events) noexcept;
  // Whether a command of another input may be applied.
  bool admits_legacy_command(const EngineCommand& command) const noexcept;
  // Another input tried to change a reserved track: stops the program's
  // output (state 3) until a later commit.
  void refuse_external() noexcept;

  // The budgeted render's view.
  std::span<const ProgramCommand> pending_commands() const noexcept override;
  bool accepts_command(const EngineCommand& command) const noexcept override;
  bool advance(std::uint64_t frames, std::uint64_t applied_program_commands) noexcept override;
  void set_refused() noexcept override;
  std::uint8_t first_reserved_track() const noexcept override;
  std::uint64_t publication_count() const noexcept override;

  const std::array<bool, 256>& reserved_tracks() const noexcept { return reserved_; }
  bool any_reserved() const noexcept { return any_reserved_; }
  std::uint64_t generation() const noexcept { return generation_; }
  std::uint64_t identity() const noexcept { return identity_; }
  std::uint8_t state() const noexcept { return state_; }
  const std::shared_ptr<SourceProgramStatus>& status() const noexcept { return status_; }
  const SourceProgram* current_program() const noexcept { return program_.get(); }

 private:
  // Tracks to silence at a commit of Install or Withdraw; false when more
  // than 64 still sound.
  struct Affected {
    std::array<std::uint8_t, kMaxSourceSilencedTracks> tracks{};
    std::size_t count = 0;
  };
  std::optional<Affected> affected_tracks(std::span<const ReplacementMember> members,
                                          const SynthEngine& engine) const noexcept;
  void set_state(std::uint8_t state) noexcept;
  void publish() noexcept;

  std::array<bool, 256> reserved_{};
  bool any_reserved_ = false;
  std::shared_ptr<SourceProgramStatus> status_;
  std::uint64_t identity_ = 0;
  std::uint64_t generation_ = 0;
  std::uint8_t state_ = SourceProgramStatus::kRunning;
  std::unique_ptr<SourceProgram> program_;
};

}  // namespace synth
