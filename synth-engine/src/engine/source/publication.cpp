/*
 * Prepares the publications that install, withdraw or start a source program and submits them to a
 * mailbox. A controller shares one status object and identity with the runtime it creates, and
 * each publication copies both so that SourceProgramRuntime::preflight can tell whether it belongs
 * to that runtime. An install group carries the instrument replacements and the program together,
 * while the other two kinds carry only a source record.
 */
#include "synth/engine/source/publication.hpp"

#include <utility>
#include <vector>

#include "base/num.hpp"

namespace synth {

bool source_program::limits_valid(const SourceCallbackLimits& limits) noexcept {
  return limits.block_frames >= 1 && limits.block_frames <= rhythm::kMaxBlockFrames && limits.event_budget >= 1 &&
         limits.event_budget <= kMaxSourceEventBudget && limits.loop_transitions >= 1 &&
         limits.loop_transitions <= rhythm::kMaxLoopTransitions;
}

namespace {

std::unique_ptr<SourcePublication> publication_of(const SourceProgramController& controller, std::uint64_t identity,
                                                  std::uint64_t expected_generation, SourcePublicationKind kind) {
  auto group = std::make_unique<SourcePublication>();
  auto source = std::make_unique<SourcePublicationRecord>();
  source->status = controller.status();
  source->runtime_identity = controller.runtime_identity();
  source->output = controller.handle().settings;
  source->identity = identity;
  source->expected_generation = expected_generation;
  source->kind = kind;
  group->source = std::move(source);
  // The group reads as NotEnabled until something else writes its status.
  group->status = SourceProgramError::NotEnabled.code();
  return group;
}

// Every command of the timeline passes the one command rule.
bool commands_allowed(const SourceTimeline& timeline, std::span<const std::uint8_t> owned) noexcept {
  for (const auto segment : {timeline.entry(), timeline.cycle(), timeline.finish()}) {
    for (const auto& event : segment) {
      // The command rule takes a list of command lists, so a single payload is wrapped as a
      // one-element span inside another one, without a copy.
      const std::span<const EngineCommand> one(&event.payload, 1);
      if (source_program::has_foreign_command(std::span<const std::span<const EngineCommand>>(&one, 1), owned)) {
        return false;
      }
    }
  }
  // These two lists hold bare commands rather than events, so they can go to the rule as they are.
  const std::span<const EngineCommand> lists[] = {timeline.ending(), timeline.stop()};
  return !source_program::has_foreign_command(lists, owned);
}

}  // namespace

SourceProgramController::SourceProgramController(ReplacementPublisher handle, SourceCallbackLimits limits)
    : handle_(std::move(handle)), limits_(limits) {
  SourceProgramStatus::Parts parts = SourceProgramStatus::new_shared();
  // Status and identity are copied out before parts is moved, which leaves the controller and the
  // runtime with the same status object and the same identity.
  status_ = parts.status;
  identity_ = parts.identity;
  runtime_ = std::make_unique<SourceProgramRuntime>(std::move(parts));
}

// Without settings the rate reads as 0, and prepare_install then refuses any non-zero engine rate.
float SourceProgramController::sample_rate() const noexcept {
  return handle_.settings ? handle_.settings->sample_rate : 0.0f;
}

// The value can be out of date by the time a publication reaches the runtime; preflight compares
// it again and refuses a difference.
std::uint64_t SourceProgramController::generation() const noexcept {
  return status_->generation.load(std::memory_order_acquire);
}

// A handle without a mailbox counts as stopped, just like one whose mailbox is closed.
bool SourceProgramController::stopped() const noexcept { return !handle_.mailbox || handle_.mailbox->closed(); }

// Hands the runtime over once. The move empties runtime_, so a second call returns null.
std::unique_ptr<SourceProgramRuntime> SourceProgramController::take_runtime() noexcept { return std::move(runtime_); }

std::unique_ptr<SourcePublication> SourcePublication::withdraw(const SourceProgramController& controller,
                                                               std::uint64_t identity,
                                                               std::uint64_t expected_generation) {
  return publication_of(controller, identity, expected_generation, SourcePublicationKind::Withdraw);
}

std::unique_ptr<SourcePublication> SourcePublication::start(const SourceProgramController& controller,
                                                            std::uint64_t identity, std::uint64_t expected_generation) {
  return publication_of(controller, identity, expected_generation, SourcePublicationKind::Start);
}

// Tests limits, rate, tracks, commands and cursor before it prepares any instrument, so a bad
// request fails early and nothing has been submitted. The timeline is taken by value and moves
// into the program only at the end, because the command check and the cursor still need it.
std::expected<std::unique_ptr<SourcePublication>, SourceProgramError> SourcePublication::prepare_install(
    const SourceProgramController& controller, std::uint64_t identity, std::uint64_t expected_generation,
    std::uint32_t engine_rate, SourceTimeline timeline, std::span<const SourceProgramTrack> tracks) {
  const SourceCallbackLimits& limits = controller.limits();
  if (!source_program::limits_valid(limits)) return std::unexpected(SourceProgramError::InvalidCallbackLimits);
  // The controller keeps its rate as a float, so it is converted before the comparison: 48000.0
  // matches an engine rate of 48000.
  if (engine_rate != base::saturating_cast<std::uint32_t>(controller.sample_rate())) {
    return std::unexpected(SourceProgramError::RateMismatch);
  }
  if (tracks.empty() || tracks.size() > kMaxSourceProgramTracks) return std::unexpected(SourceProgramError::UnboundTracks);
  std::vector<std::uint8_t> owned;
  owned.reserve(tracks.size());
  for (const SourceProgramTrack& track : tracks) {
    // Owned tracks are stored as bytes. An index above 255 is refused, since the cast would turn
    // 256 into track 0.
    if (!track.bound || track.index > 255) return std::unexpected(SourceProgramError::UnboundTracks);
    owned.push_back(static_cast<std::uint8_t>(track.index));
  }
  if (!commands_allowed(timeline, owned)) return std::unexpected(SourceProgramError::ForeignCommand);
  auto cursor = source_cursor::create(
      timeline, rhythm::CursorLimits{limits.event_budget, limits.block_frames, limits.loop_transitions});
  if (!cursor) return std::unexpected(SourceProgramError::InvalidTimeline);

  std::vector<replacement::ReplacementRequestEntry> entries;
  entries.reserve(tracks.size());
  // The entries follow the order of tracks, as owned does. The order matters because preflight
  // compares members with owned tracks position by position.
  for (const SourceProgramTrack& track : tracks) {
    entries.push_back(replacement::ReplacementRequestEntry{track.generation, track.configuration, track.index});
  }
  auto group = replacement::prepare_instrument(controller.handle(), identity, entries);
  if (!group) return std::unexpected(SourceProgramError::from_replacement(group.error()));

  std::unique_ptr<SourcePublication> publication = std::move(*group);
  auto source = publication_of(controller, identity, expected_generation, SourcePublicationKind::Install);
  // The replacement group already exists, so only the source record is taken from the helper's
  // group and the rest of that group is discarded.
  publication->source = std::move(source->source);
  publication->source->program = std::make_unique<SourceProgram>(std::move(owned), std::move(timeline), *cursor);
  publication->status = SourceProgramError::NotEnabled.code();
  return publication;
}

namespace source_program {

SourceProgramController controller(ReplacementPublisher handle, SourceCallbackLimits limits) {
  return SourceProgramController(std::move(handle), limits);
}

std::expected<std::unique_ptr<SourcePublication>, SourceProgramError> create(
    const SourceProgramController& controller, std::uint64_t identity, std::uint64_t expected_generation,
    std::uint32_t sample_rate, SourceTimeline timeline, std::span<const SourceProgramTrack> tracks) {
  return SourcePublication::prepare_install(controller, identity, expected_generation, sample_rate,
                                             std::move(timeline), tracks);
}

// Uses the generation visible now, so if another install or withdrawal is committed first,
// preflight refuses this one.
std::unique_ptr<SourcePublication> empty_publication(const SourceProgramController& controller,
                                                     std::uint64_t identity) {
  return SourcePublication::withdraw(controller, identity, controller.generation());
}

// Takes ownership of the publication: the caller's pointer is empty afterwards, whether or not the
// mailbox accepts it.
std::expected<std::unique_ptr<SourcePublication>, replacement::PublishRefused> submit(
    ReplacementMailbox& mailbox, std::unique_ptr<SourcePublication> publication) {
  return replacement::publish_group(mailbox, std::move(publication));
}

}  // namespace source_program

}  // namespace synth
