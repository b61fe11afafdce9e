/*
 * Runs a source program inside the engine, from accepting publications to stepping through the
 * timeline block by block. A publication passes preflight and then commit, which relies on those
 * checks and aborts where some of them do not hold. For a block, preview_block fills the program's
 * event buffer, previewed_events exposes it, and commit_block moves the cursor and uses up the
 * preview. A refusal is kept in state_ and stops further previews until a commit sets it running
 * again; publish copies generation, state and cursor values into atomics for readers outside.
 */
#include "synth/engine/source/runtime.hpp"

#include <limits>

#include "base/identity.hpp"
#include "base/invariant.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/engine.hpp"

namespace synth {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::atomic<base::IdentityCounter> g_runtime_identities{base::IdentityCounter{}};

// Draws a new identity from one process-wide counter by stepping a local copy and swapping it in.
// When the swap fails, compare_exchange_weak reloads seen, so the next round starts from the
// current value and no identity is handed out twice. Running out is fatal rather than a reason to
// reuse one.
std::uint64_t next_runtime_identity() {
  base::IdentityCounter seen = g_runtime_identities.load();
  for (;;) {
    base::IdentityCounter next = seen;
    const auto taken = next.next();
    if (!taken) base::invariant_failure("source-program runtime identities are exhausted");
    if (g_runtime_identities.compare_exchange_weak(seen, next)) return *taken;
  }
}

std::array<SourceEvent, kSourceEventCapacity> no_op_events() noexcept {
  std::array<SourceEvent, kSourceEventCapacity> events;
  for (SourceEvent& event : events) event = SourceEvent{engine_command::no_op(), 0};
  return events;
}

// The track a command of another input would change, if it names one.
std::optional<std::uint8_t> track_of(const EngineCommand& command) noexcept {
  // The track field is read only for these kinds. Other commands give nullopt, which
  // admits_legacy_command lets through, apart from the two MPE kinds it tests first.
  if (command.kind <= engine_command::kMaxInstrumentControl || command.kind == engine_command::kTrack ||
      command.kind == engine_command::kTrackMute) {
    return command.track;
  }
  return std::nullopt;
}

}  // namespace

SourceProgramStatus::Parts SourceProgramStatus::new_shared() {
  return Parts{std::make_shared<SourceProgramStatus>(), next_runtime_identity()};
}

// Keeps the prepared cursor twice: cursor moves with playback, while start_cursor stays where it
// is as the point a Start rewinds to. generations takes its size from owned_tracks, so
// owned_tracks has to be declared before it.
SourceProgram::SourceProgram(std::vector<std::uint8_t> tracks, SourceTimeline program_timeline, SourceCursor prepared)
    : owned_tracks(std::move(tracks)),
      generations(owned_tracks.size(), 0),
      timeline(std::move(program_timeline)),
      cursor(prepared),
      start_cursor(prepared),
      events(no_op_events()) {}

SourcePublicationRecord::SourcePublicationRecord() = default;
SourcePublicationRecord::SourcePublicationRecord(SourcePublicationRecord&&) noexcept = default;
SourcePublicationRecord& SourcePublicationRecord::operator=(SourcePublicationRecord&&) noexcept = default;
SourcePublicationRecord::~SourcePublicationRecord() = default;

SourceProgramRuntime::SourceProgramRuntime(SourceProgramStatus::Parts parts) noexcept
    : status_(std::move(parts.status)), identity_(parts.identity) {}
SourceProgramRuntime::SourceProgramRuntime(SourceProgramRuntime&&) noexcept = default;
SourceProgramRuntime& SourceProgramRuntime::operator=(SourceProgramRuntime&&) noexcept = default;
SourceProgramRuntime::~SourceProgramRuntime() = default;

// Collects the sounding tracks that a change would touch: those of the current program and those
// of the new members. Marking them in one table counts a track in both groups once and gives the
// result in track order. More sounding tracks than Affected can hold gives nullopt, not a
// shortened list.
std::optional<SourceProgramRuntime::Affected> SourceProgramRuntime::affected_tracks(
    std::span<const ReplacementMember> members, const SynthEngine& engine) const noexcept {
  std::array<bool, 256> marked{};
  if (program_) {
    for (const std::uint8_t track : program_->owned_tracks) marked[track] = true;
  }
  for (const ReplacementMember& member : members) {
    if (member.track >= marked.size()) base::invariant_failure_abort("source program member track below 256");
    marked[member.track] = true;
  }
  Affected affected;
  for (std::size_t track = 0; track < marked.size(); ++track) {
    if (!marked[track] || !engine.track_is_sounding(track)) continue;
    if (affected.count == affected.tracks.size()) return std::nullopt;
    affected.tracks[affected.count++] = static_cast<std::uint8_t>(track);
  }
  return affected;
}

// Decides whether commit may run, without changing the runtime itself. For an install it also
// previews the first block into the publication's own program, so the events are ready as soon as
// commit swaps that program in.
std::expected<void, SourceProgramError> SourceProgramRuntime::preflight(SourcePublicationRecord& publication,
                                                                        std::span<const ReplacementMember> members,
                                                                        const SynthEngine& engine,
                                                                        std::uint64_t block_frames) noexcept {
  // Both the status object and the identity must match, so a publication made for another runtime
  // is refused before anything else in it is looked at.
  if (publication.status.get() != status_.get() || publication.runtime_identity != identity_) {
    return std::unexpected(SourceProgramError::ForeignEngine);
  }
  // Someone else's install or withdrawal since this publication was prepared has raised
  // generation_, and its assumptions no longer hold.
  if (publication.expected_generation != generation_) {
    return std::unexpected(SourceProgramError::generation_differs(publication.expected_generation, generation_));
  }
  // Install and Withdraw add one to the generation, which would wrap to 0 at the maximum. Start
  // leaves the generation alone and stays allowed.
  if (generation_ == kMax && publication.kind != SourcePublicationKind::Start) {
    return std::unexpected(SourceProgramError::GenerationExhausted);
  }
  std::size_t affected = 0;
  if (publication.kind != SourcePublicationKind::Start) {
    const std::optional<Affected> tracks = affected_tracks(members, engine);
    if (!tracks) return std::unexpected(SourceProgramError::TracksNotBound);
    affected = tracks->count;
  }
  switch (publication.kind) {
    case SourcePublicationKind::Install: {
      SourceProgram* program = publication.program.get();
      if (program == nullptr) return std::unexpected(SourceProgramError::InvalidTimeline);
      if (members.size() != program->owned_tracks.size()) return std::unexpected(SourceProgramError::TracksNotBound);
      for (std::size_t i = 0; i < members.size(); ++i) {
        const ReplacementMember& member = members[i];
        // Members must match the owned tracks by position, because commit copies the new
        // generations across by index.
        if (member.track != program->owned_tracks[i] || !member.expected_generation ||
            member.admission == ReplacementMember::Admission::NotAdmitted) {
          return std::unexpected(SourceProgramError::TracksNotBound);
        }
      }
      // The cursor takes frames as 32 bits, so a larger block is refused instead of being cut down
      // by the cast.
      if (block_frames > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(SourceProgramError::EventBudgetExceeded);
      }
      program->preview.reset();
      program->previewed_count = 0;
      // One place is held back for each all_sound_off that commit will issue. With 3 sounding
      // tracks the preview may write at most kSourceEventCapacity - 3 events.
      const std::span<SourceEvent> out(program->events.data(), kSourceEventCapacity - affected);
      auto preview = source_cursor::preview(program->cursor, program->timeline,
                                            static_cast<std::uint32_t>(block_frames), out);
      if (!preview) return std::unexpected(SourceProgramError::EventBudgetExceeded);
      program->preview = *preview;
      program->previewed_count = preview->event_count;
      return {};
    }
    case SourcePublicationKind::Withdraw:
      // A withdrawal must carry no program, since commit swaps in whatever the publication holds
      // and an empty pointer is what removes the current one.
      if (!members.empty() || publication.program) return std::unexpected(SourceProgramError::TracksNotBound);
      return {};
    case SourcePublicationKind::Start:
      // Start acts on the program already installed, so it needs one in place and brings none of
      // its own.
      if (!program_ || !members.empty() || publication.program) return std::unexpected(SourceProgramError::NotEnabled);
      return {};
  }
  return std::unexpected(SourceProgramError::NotEnabled);
}

// Applies a publication that preflight has accepted. Start works on the installed program and
// returns early; Install and Withdraw silence the affected tracks, exchange the program and raise
// the generation.
std::expected<SourceCommitReport, SourceProgramError> SourceProgramRuntime::commit(
    SourcePublicationRecord& publication, std::span<const ReplacementMember> members, SynthEngine& engine) noexcept {
  SourceCommitReport report;
  if (publication.kind == SourcePublicationKind::Start) {
    if (!program_) return std::unexpected(SourceProgramError::NotEnabled);
    SourceProgram& program = *program_;
    // A program that has already started, or whose phase is Stopping or later, is not rewound. A
    // second Start therefore keeps the position and start_count, yet still clears the preview,
    // sets the state to running and reports a change.
    if (!program.started && program.cursor.state().phase < rhythm::Phase::Stopping) {
      if (program.start_count == kMax) return std::unexpected(SourceProgramError::CursorRejected);
      program.started = true;
      program.cursor = program.start_cursor;
      ++program.start_count;
    }
    program.preview.reset();
    program.previewed_count = 0;
    state_ = SourceProgramStatus::kRunning;
    publish();
    report.changed = true;
    report.generation = generation_;
    return report;
  }

  // This has to come before the swap, while program_ is still the outgoing program, or its
  // sounding tracks would be missed and left ringing.
  const std::optional<Affected> affected = affected_tracks(members, engine);
  if (!affected) base::invariant_failure_abort("preflighted source program tracks");
  for (std::size_t i = 0; i < affected->count; ++i) {
    const std::uint8_t track = affected->tracks[i];
    (void)engine.dispatch_track_command(track, TrackCommand::all_sound_off());
    report.applied[report.applied_count++] = engine_command::track(track, TrackCommand::all_sound_off());
  }

  if (SourceProgram* program = publication.program.get()) {
    for (const std::uint8_t track : program->owned_tracks) {
      reserved_[track] = true;
      any_reserved_ = true;
    }
    // Preflight has required equal lengths for an install; taking the shorter one keeps the copy
    // inside both lists in any case.
    const std::size_t n = members.size() < program->generations.size() ? members.size() : program->generations.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (members[i].admission == ReplacementMember::Admission::NotAdmitted) {
        base::invariant_failure_abort("entire group admitted before source commit");
      }
      program->generations[i] = members[i].new_generation;
    }
  }
  // The old program ends up in the publication, so it is not destroyed here but together with the
  // publication or by its owner. For a withdrawal the publication holds null, and program_ becomes
  // empty.
  program_.swap(publication.program);

  ++generation_;
  // This also lifts an earlier refusal, so preview_block works again after a successful install or
  // withdrawal.
  state_ = SourceProgramStatus::kRunning;
  publish();
  report.changed = true;
  report.generation = generation_;
  return report;
}

// Writes the events of the next frames into the program's buffer and returns their number; the
// cursor stays put until commit_block. A state other than running is returned as a refusal, so one
// failure keeps blocking calls until a publication is committed.
std::expected<std::uint64_t, SourceRefusal> SourceProgramRuntime::preview_block(std::uint64_t frames,
                                                                                std::uint64_t capacity) noexcept {
  switch (state_) {
    case SourceProgramStatus::kRunning: break;
    case SourceProgramStatus::kCursorCommit: return std::unexpected(SourceRefusal::CursorCommit);
    case SourceProgramStatus::kExternalCommand: return std::unexpected(SourceRefusal::ExternalCommand);
    default: return std::unexpected(SourceRefusal::EventCapacity);
  }
  // Having no program is not an error: the block simply has no events.
  if (!program_) return 0;
  // This refuses the one call only, whereas a failed preview further down also changes the state
  // and so blocks later calls.
  if (frames > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(SourceRefusal::EventCapacity);
  SourceProgram& program = *program_;
  program.preview.reset();
  program.previewed_count = 0;
  // The smaller of the caller's capacity and the buffer size wins, so a capacity of 10 lets the
  // preview write at most 10 events.
  const std::size_t room = capacity < kSourceEventCapacity ? static_cast<std::size_t>(capacity) : kSourceEventCapacity;
  auto preview = source_cursor::preview(program.cursor, program.timeline, static_cast<std::uint32_t>(frames),
                                        std::span<SourceEvent>(program.events.data(), room));
  if (!preview) {
    set_state(SourceProgramStatus::kEventCapacity);
    return std::unexpected(SourceRefusal::EventCapacity);
  }
  if (preview->event_count > kSourceEventCapacity) base::invariant_failure_abort("previewed events fit the buffer");
  program.preview = *preview;
  program.previewed_count = preview->event_count;
  return preview->event_count;
}

std::span<const SourceEvent> SourceProgramRuntime::previewed_events() const noexcept {
  if (!program_ || !program_->preview) return {};
  // The span points into the program's own buffer, so it must be used before the next preview
  // overwrites it or the program is replaced.
  return {program_->events.data(), static_cast<std::size_t>(program_->previewed_count)};
}

bool SourceProgramRuntime::commit_block(std::uint32_t frames, std::uint64_t events) noexcept {
  if (!program_ || !program_->preview) return false;
  SourceProgram& program = *program_;
  // The preview is copied and cleared before the commit, so it serves once even when the commit
  // fails. A second call without a new preview_block returns false.
  const rhythm::CursorPreview preview = *program.preview;
  program.preview.reset();
  program.previewed_count = 0;
  auto committed = source_cursor::commit(program.cursor, program.timeline, preview, frames, events);
  if (!committed) {
    // The failure is stored as well as returned, and preview_block then refuses with CursorCommit.
    set_state(SourceProgramStatus::kCursorCommit);
    return false;
  }
  publish();
  return true;
}

bool SourceProgramRuntime::admits_legacy_command(const EngineCommand& command) const noexcept {
  // These kinds are not checked against a single track, so one reserved track is enough to refuse
  // them.
  if (command.kind == engine_command::kMpeMessage || command.kind == engine_command::kMpeReset) return !any_reserved_;
  const std::optional<std::uint8_t> track = track_of(command);
  return !track || !reserved_[*track];
}

void SourceProgramRuntime::refuse_external() noexcept { set_state(SourceProgramStatus::kExternalCommand); }

std::span<const ProgramCommand> SourceProgramRuntime::pending_commands() const noexcept { return previewed_events(); }

bool SourceProgramRuntime::accepts_command(const EngineCommand& command) const noexcept {
  return admits_legacy_command(command);
}

bool SourceProgramRuntime::advance(std::uint64_t frames, std::uint64_t applied_program_commands) noexcept {
  // Nothing was previewed: nothing to move past.
  if (!program_ || !program_->preview) return true;
  // The count is clamped rather than cut down: 5000000000 frames become 4294967295, where a plain
  // cast would give 705032704.
  const std::uint32_t f = frames > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                            : static_cast<std::uint32_t>(frames);
  return commit_block(f, applied_program_commands);
}

void SourceProgramRuntime::set_refused() noexcept { refuse_external(); }

// Returns 0 both when track 0 is the first owned track and when there is no program, so the result
// alone does not show that a track is reserved.
std::uint8_t SourceProgramRuntime::first_reserved_track() const noexcept {
  return program_ && !program_->owned_tracks.empty() ? program_->owned_tracks.front() : 0;
}

std::uint64_t SourceProgramRuntime::publication_count() const noexcept { return generation_; }

// Updates only the state; the other published values stay as the last publish left them.
void SourceProgramRuntime::set_state(std::uint8_t state) noexcept {
  state_ = state;
  status_->state.store(state, std::memory_order_release);
}

// Without a program the cursor values are published as 0 and active as false, so a withdrawn
// program leaves no old position behind.
void SourceProgramRuntime::publish() noexcept {
  SourceProgramStatus& status = *status_;
  const rhythm::WalkState* walk = program_ ? &program_->cursor.state() : nullptr;
  status.position.store(walk ? walk->position : 0, std::memory_order_relaxed);
  status.cycles.store(walk ? walk->cycles : 0, std::memory_order_relaxed);
  status.clock.store(walk ? walk->clock : 0, std::memory_order_relaxed);
  status.active.store(program_ && program_->cursor.running(), std::memory_order_relaxed);
  status.generation.store(generation_, std::memory_order_relaxed);
  // The state goes last, with release order, so a reader that acquires this value also sees the
  // fields stored above it, or newer ones.
  status.state.store(state_, std::memory_order_release);
}

}  // namespace synth
