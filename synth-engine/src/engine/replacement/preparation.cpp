/*
 * Builds replacement instruments and hands them over as one group. prepare_instrument checks the
 * entry list, then has prepare_track build, check and align one instrument per entry against the
 * shared settings; the first refusal discards the whole group. publish_group places a finished
 * group in the mailbox and marks the one it pushes out as superseded, in the fields that the
 * control's outcome() reads.
 */
#include "synth/engine/replacement/preparation.hpp"

#include <vector>

#include "base/invariant.hpp"

namespace synth::replacement {

namespace {

constexpr double kPreparationGainSmoothingMs = 15.0;

using PreparationKind = TrackReplacementError::Kind;

}  // namespace

std::expected<ReplacementMember, TrackReplacementError> prepare_track(
    const std::shared_ptr<const ReplacementSettings>& context, std::uint64_t caller_reference,
    const ReplacementRequestEntry& entry) {
  // Valid tracks run from 0 to mpe_tracks.size() - 1. A track out of range is an ordinary refusal,
  // while a null request counts as a broken precondition.
  if (entry.track >= context->mpe_tracks.size()) return std::unexpected(TrackReplacementError::track_missing(entry.track));
  if (entry.request == nullptr) base::invariant_failure("replacement entry without a build request");

  const float rate = context->sample_rate;
  const dsp::ResourcePool* pool = context->pool ? &*context->pool : nullptr;
  std::unique_ptr<InstrumentContract> instrument;
  if (pool != nullptr) {
    auto built = factory::build_instrument(rate, *entry.request, pool, context->staged_storage);
    if (!built) return std::unexpected(TrackReplacementError::admission(built.error()));
    instrument = std::move(*built);
  } else {
    // Without a pool only an incomplete request (a sampler without a
    // recording) is refused.
    auto built = factory::build_instrument(rate, *entry.request, nullptr, false);
    if (!built) return std::unexpected(TrackReplacementError::admission(built.error()));
    instrument = std::move(*built);
    // The builder was told false for staged storage on this path, so the finished instrument has
    // to be admitted separately. With a pool the setting goes straight to the builder.
    if (context->staged_storage) {
      if (auto admitted = instrument->try_admit_staged_storage(); !admitted) {
        return std::unexpected(TrackReplacementError::admission(admitted.error()));
      }
    }
  }

  const float latency = instrument->latency_samples();
  // A latency equal to the reservation passes: with 256 reserved, 256 is accepted and 257 refused.
  // The alignment further down works from latency_ceiling, a separate setting.
  if (latency > context->latency_reservation) {
    return std::unexpected(TrackReplacementError::latency_above_ceiling(latency, context->latency_reservation));
  }
  // Only tracks flagged in mpe_tracks demand this, and they need both abilities.
  if (context->mpe_tracks[entry.track] && !(instrument->supports_identified_notes() && instrument->supports_mpe())) {
    return std::unexpected(TrackReplacementError::of(PreparationKind::MpeUnsupported));
  }
  std::optional<GraphWork> work_model = instrument->graph_work_model();
  auto alignment = TrackAlignment::prepare(latency, context->latency_ceiling, pool);
  if (!alignment) return std::unexpected(TrackReplacementError::admission(alignment.error()));

  ReplacementMember member;
  member.expected_generation = entry.expected_generation;
  member.work_model = work_model;
  member.alignment = std::move(*alignment);
  member.instrument = std::move(instrument);
  member.gain_state = fx::OnePoleSmoother::make(1.0, kPreparationGainSmoothingMs, rate);
  // No error is set with this starting code, and outcome() looks at the error before the status.
  member.status = static_cast<std::uint32_t>(PreparationKind::NoTailSlot);
  member.caller_reference = caller_reference;
  member.stream = context;
  member.track = entry.track;
  return member;
}

std::expected<std::unique_ptr<ReplacementGroup>, TrackReplacementError> prepare_instrument(
    const ReplacementPublisher& handle, std::uint64_t caller_reference,
    std::span<const ReplacementRequestEntry> entries) {
  const std::shared_ptr<const ReplacementSettings>& context = handle.settings;
  const std::uint64_t count = entries.size();
  // The group must hold between 1 and tail_capacity entries.
  if (count == 0 || count > context->tail_capacity) {
    return std::unexpected(TrackReplacementError::group_size(count, context->tail_capacity));
  }
  // Compares each entry with those before it, ahead of any building, so a repeat costs no
  // instrument. Tracks 3, 5, 3 are refused at i = 2, j = 0, naming track 3.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[j].track == entries[i].track) {
        return std::unexpected(TrackReplacementError::repeated_track(entries[i].track));
      }
    }
  }
  auto group = std::make_unique<ReplacementGroup>();
  group->members.reserve(entries.size() < 4 ? 4 : entries.size());
  for (const ReplacementRequestEntry& entry : entries) {
    auto member = prepare_track(context, caller_reference, entry);
    // Returning here destroys the group along with the members already built, so a partial group
    // cannot leave this function.
    if (!member) return std::unexpected(member.error());
    group->members.push_back(std::move(*member));
  }
  group->status = kReplacementGroupNoOutcome;
  return group;
}

std::expected<std::unique_ptr<ReplacementGroup>, PublishRefused> publish_group(ReplacementMailbox& slot,
                                                                               std::unique_ptr<ReplacementGroup> group) {
  // A closed mailbox gives the group back inside the refusal, so the caller keeps ownership. On
  // success the returned pointer is the displaced group, or null if there was none.
  if (slot.closed()) return std::unexpected(PublishRefused{std::move(group)});
  std::unique_ptr<ReplacementGroup> displaced = slot.publish(std::move(group));
  if (displaced) {
    const TrackReplacementError superseded = TrackReplacementError::of(PreparationKind::Superseded);
    for (ReplacementMember& member : displaced->members) {
      member.status = superseded.code();
      member.error = superseded;
    }
    // A group marked as having no outcome of its own keeps that status, because its members carry
    // the result.
    if (displaced->status != kReplacementGroupNoOutcome) displaced->status = kReplacementGroupDisplaced;
  }
  return displaced;
}

}  // namespace synth::replacement
