/*
 * Gives callers one object for swapping instruments and effects, built around two mailboxes: one
 * for replacement groups, one for effect packages. enable() splits an engine into the engine and
 * its control. After that a caller prepares a group or package, publishes it and later reclaims
 * what comes back through the same mailbox. Results are not sent separately: outcome() reads them
 * from the status and error fields of the group. Effect control batches use the instrument path,
 * inside a group that control_group() builds without members.
 */
#include "synth/engine/replacement/control.hpp"

#include <utility>

#include "base/invariant.hpp"
#include "base/overloaded.hpp"
#include "synth/engine/effects/handoff.hpp"

namespace synth {

std::string display_text(const ReplacementControlError& error) {
  return std::visit(base::Overloaded{
                        [](const TrackReplacementError& refused) { return display_text(refused); },
                        [](const fx::EffectGraphError& refused) { return fx::display_text(refused); },
                    },
                    error);
}

// The replacement publisher is fetched first because the engine is moved away into
// enable_effect_handoff. The engine is taken by value and neither error type returns it, so a
// caller gives it up even when the call is refused.
std::expected<EngineWithControl, ReplacementControlError> ReplacementControl::enable(SynthEngine engine,
                                                                                   std::size_t effect_slots) {
  std::optional<ReplacementPublisher> replacement = engine.replacement_publisher();
  if (!replacement) return std::unexpected(TrackReplacementError::of(TrackReplacementError::Kind::ReplacementNotEnabled));
  auto enabled = enable_effect_handoff(std::move(engine), effect_slots);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  std::optional<EffectPublisher> effects = enabled->effects().publisher();
  // A missing publisher after a successful enable is a broken internal promise, so it is not
  // reported to the caller as a refusal.
  if (!effects) base::invariant_failure("an enabled effect channel has a publisher");
  return EngineWithControl{std::move(*enabled), ReplacementControl(std::move(*replacement), std::move(*effects))};
}

std::uint64_t ReplacementControl::effect_generation() const noexcept {
  return effects_.identity->generation.load(std::memory_order_acquire);
}

std::expected<std::unique_ptr<ReplacementGroup>, TrackReplacementError> ReplacementControl::prepare_instruments(
    std::uint64_t caller_reference, std::span<const replacement::ReplacementRequestEntry> entries,
    std::uint64_t voice_workers) const {
  // Any nonzero worker count is refused before an instrument is built.
  if (voice_workers != 0) {
    return std::unexpected(TrackReplacementError::of(TrackReplacementError::Kind::VoiceWorkersUnavailable));
  }
  return replacement::prepare_instrument(replacement_, caller_reference, entries);
}

// The group gets no members, so outcome() judges it by its own status and error. Awaiting with no
// error reads there as still undecided.
std::unique_ptr<ReplacementGroup> ReplacementControl::control_group(EffectControlBatch batch,
                                                                    std::optional<ReplacementSnapshot> snapshot) {
  auto group = std::make_unique<ReplacementGroup>();
  group->effect_controls = std::make_unique<EffectControlBatch>(std::move(batch));
  group->snapshot = snapshot;
  group->status = kReplacementGroupAwaiting;
  return group;
}

std::expected<std::unique_ptr<ReplacementGroup>, replacement::PublishRefused> ReplacementControl::publish(
    std::unique_ptr<ReplacementGroup> group) const {
  // A group with neither members nor source may be sent again after it was reclaimed. Clearing its
  // status and error keeps outcome() from reporting the previous trip as the result of this one.
  if (group && !group->carries_members_or_source()) {
    group->status = kReplacementGroupAwaiting;
    group->error.reset();
  }
  return replacement::publish_group(*replacement_.mailbox, std::move(group));
}

std::unique_ptr<ReplacementGroup> ReplacementControl::reclaim() const noexcept {
  auto returned = replacement_.mailbox->reclaim();
  return returned ? std::move(returned->payload) : nullptr;
}

// An empty optional means undecided. A group without members is judged by its own fields, with
// displacement turned into Superseded. Otherwise members are read in order and the first one with
// an error or without a commit decides, so two committed members followed by an uncommitted one
// still give an empty optional.
std::optional<std::expected<void, TrackReplacementError>> ReplacementControl::outcome(const ReplacementGroup& group) {
  if (group.members.empty()) {
    if (group.status == kReplacementCommitted) return std::expected<void, TrackReplacementError>{};
    if (group.error) return std::unexpected(*group.error);
    if (group.status == kReplacementGroupDisplaced) {
      return std::unexpected(TrackReplacementError::of(TrackReplacementError::Kind::Superseded));
    }
    return std::nullopt;
  }
  for (const ReplacementMember& member : group.members) {
    if (member.error) return std::unexpected(*member.error);
    if (member.status != kReplacementCommitted) return std::nullopt;
  }
  return std::expected<void, TrackReplacementError>{};
}

std::expected<std::unique_ptr<PreparedEffects>, fx::EffectGraphError> ReplacementControl::prepare_effects(
    const EffectScene& scene) const {
  return effect_handoff::prepare(effects_, scene);
}

// The package that the mailbox hands back goes to the caller unmarked, whereas publish() marks a
// displaced group as superseded.
std::unique_ptr<PreparedEffects> ReplacementControl::publish_effects(std::unique_ptr<PreparedEffects> package) const {
  return effects_.mailbox->publish(std::move(package));
}

std::unique_ptr<PreparedEffects> ReplacementControl::reclaim_effects() const noexcept {
  auto returned = effects_.mailbox->reclaim();
  return returned ? std::move(returned->payload) : nullptr;
}

std::expected<EffectControlBatch, fx::EffectControlError> ReplacementControl::control_batch(
    std::vector<EffectTopologyEntry> topology, std::vector<EffectControlUpdate> updates) const {
  return EffectControlBatch::make(effects_, effect_generation(), std::move(topology), std::move(updates));
}

ReplacementSnapshot ReplacementControl::snapshot(std::uint8_t kind, std::uint64_t first_identity,
                                                 std::uint64_t second_identity) noexcept {
  return ReplacementSnapshot{kind, first_identity, second_identity, false, nullptr};
}

// Call this before moving the batch into control_group(), which takes it by value, since the
// shared content is read from the batch here.
ReplacementSnapshot ReplacementControl::effect_control_snapshot(const EffectControlBatch& batch,
                                                                std::uint64_t first_identity,
                                                                std::uint64_t second_identity) noexcept {
  return ReplacementSnapshot{kEffectControlSnapshotKind, first_identity, second_identity, false,
                             batch.shared_content()};
}

}  // namespace synth
