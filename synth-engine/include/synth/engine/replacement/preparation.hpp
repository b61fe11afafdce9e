#pragma once
// The control side of live replacement: building, checking and aligning the
// new instruments of a group away from the render thread, and publishing
// the prepared group to the engine.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "synth/engine/replacement/group.hpp"
#include "synth/factory/factory.hpp"

namespace synth::replacement {

struct ReplacementRequestEntry {
  // Carried into the prepared member: the commit refuses the member when
  // the track's generation differs from it.
  std::optional<std::uint64_t> expected_generation;
  const InstrumentBuildRequest* request = nullptr;
  std::uint64_t track = 0;
};

// Builds every entry's instrument in order: GroupSize for 0 or more than
// the tail capacity, RepeatedTrack before anything is built, then the first
// error of prepare_track. The group starts with no outcome (37).
std::expected<std::unique_ptr<ReplacementGroup>, TrackReplacementError> prepare_instrument(
    const ReplacementPublisher& handle, std::uint64_t caller_reference,
    std::span<const ReplacementRequestEntry> entries);

// One member: built at the context's rate (admitted to its pool when it has
// one), checked against the latency reservation and the track's MPE input,
// and aligned to the common latency ceiling. Status 15 until committed.
std::expected<ReplacementMember, TrackReplacementError> prepare_track(
    const std::shared_ptr<const ReplacementSettings>& context, std::uint64_t caller_reference,
    const ReplacementRequestEntry& entry);

// A closed mailbox: the group comes back unpublished.
struct PublishRefused {
  std::unique_ptr<ReplacementGroup> group;
};
inline constexpr std::string_view kPublishRefusedText = "The audio source controller has stopped";

// Puts the group up for the engine. The group it displaces, if one was still
// pending, comes back with every member marked Superseded (16) and its status
// 35 unless it had none yet (37); null when nothing was pending.
std::expected<std::unique_ptr<ReplacementGroup>, PublishRefused> publish_group(ReplacementMailbox& slot,
                                                                               std::unique_ptr<ReplacementGroup> group);

}  // namespace synth::replacement
