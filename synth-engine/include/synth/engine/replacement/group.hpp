#pragma once
// The records of live track replacement: the settings an engine fixes when
// replacement is enabled, the group the control side publishes, its members
// (which become a track's old tails once committed) and the error every
// refusal is reported with.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "fx/graph/runtime.hpp"
#include "fx/smoother.hpp"
#include "sync/channel/owned/mailbox.hpp"
#include "synth/engine/alignment.hpp"
#include "synth/engine/effects/channel.hpp"
#include "synth/instruments/contract/graph_work.hpp"
#include "synth/engine/replacement/error.hpp"
#include "synth/engine/replacement_snapshot.hpp"
#include "synth/errors/texts.hpp"
#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/contract/mapping_error.hpp"
#include "synth/engine/source/track.hpp"
#include "synth/instruments/contract/engine_command.hpp"
#include "synth/engine/source/source_program.hpp"

namespace rhythm {
template <class P>
class FrameTimeline;
}  // namespace rhythm

namespace synth {

class EffectControlBatch;
struct EngineTelemetry;
struct SourcePublicationRecord;
class SourceProgramController;

inline constexpr std::uint64_t kMaxTailCapacity = 64;
inline constexpr float kMaxLatencyReservation = 65536.0f;

// What an engine fixes when replacement is enabled, shared read-only with the
// control side. Its address is the identity of the engine's replacement
// stream. Requests (engine set-up) fill only the first two fields.
struct ReplacementSettings {
  std::uint64_t tail_capacity = 0;   // old-tail slots per track and mailbox slots, 1..=64
  float latency_reservation = 0.0f;  // frames, 0..=65536
  std::vector<bool> mpe_tracks{};    // one per track: receives a zone of an MPE input
  std::optional<dsp::ResourcePool> pool{};
  bool staged_storage = false;  // instruments are built with staged storage
  float sample_rate = 48000.0f;
  float latency_ceiling = 0.0f;  // the common latency of every track
};

// Status words of members and groups. Codes 0..19 are the error kinds; a
// group's source status continues them with the source refusals.
inline constexpr std::uint32_t kSourceProgramsNotEnabled = 33;
inline constexpr std::string_view kSourceProgramsNotEnabledText =
    "source programs were not enabled for this supplying output";
inline constexpr std::uint32_t kReplacementGroupDisplaced = 35;
inline constexpr std::uint32_t kReplacementCommitted = 36;
inline constexpr std::uint32_t kReplacementGroupNoOutcome = sync_core::kPayloadStatusNeedsNoSlot;
// A group with neither members nor a source publication (effects or effect
// controls alone) waits under this status and takes one mailbox slot; its
// outcome replaces it: an error code or kReplacementCommitted.
inline constexpr std::uint32_t kReplacementGroupAwaiting = 38;

// One track of a group. Before its commit it holds the new instrument; after
// an instrument commit it holds the previous one and is that track's old
// tail until it is silent.
struct ReplacementMember {
  enum class Admission : std::uint8_t { NotAdmitted, Instrument, Mapping };

  std::optional<std::uint64_t> expected_generation;
  // The payload: an instrument (with its per-voice work model when it has
  // one) or, when `mapping` is set, a mapping continuation for the
  // instrument the track plays, with that instrument's work model.
  std::optional<GraphWork> work_model;
  std::shared_ptr<const MappingContinuation> mapping;
  std::optional<TrackAlignment> alignment;
  std::unique_ptr<InstrumentContract> instrument;
  fx::OnePoleSmoother gain_state;
  std::uint64_t previous_generation = 0;
  Admission admission = Admission::NotAdmitted;
  std::uint64_t new_generation = 0;
  std::uint64_t tail_slot = 0;
  // 15 until an outcome is written: an error code, or kReplacementCommitted.
  std::uint32_t status = 15;
  std::optional<TrackReplacementError> error;
  std::uint64_t committed_generation = 0;
  std::uint64_t caller_reference = 0;
  std::shared_ptr<const ReplacementSettings> stream;
  std::uint64_t track = 0;

  bool is_mapping() const noexcept { return mapping != nullptr; }
};

// A request to change what some tracks play, committed whole or not at all.
// Built by the control side; the render thread writes only the statuses.
struct ReplacementGroup {
  ReplacementGroup();
  ReplacementGroup(ReplacementGroup&&) noexcept;
  ReplacementGroup& operator=(ReplacementGroup&&) noexcept;
  ~ReplacementGroup();

  // Source publications (a group with `source`), built by the control side
  // for a controller's runtime; their outcome is 33 until the engine stores
  // one. Withdraw removes the current program; start plays it from its
  // beginning; prepare_install checks a program in this order and answers
  // the first failure: the callback limits (20), the engine rate (21), the
  // tracks (22), the commands (23), the cursor preparation (25), the
  // members' preparation (0..19).
  static std::unique_ptr<ReplacementGroup> withdraw(const SourceProgramController& controller, std::uint64_t identity,
                                                    std::uint64_t expected_generation);
  static std::unique_ptr<ReplacementGroup> start(const SourceProgramController& controller, std::uint64_t identity,
                                                 std::uint64_t expected_generation);
  static std::expected<std::unique_ptr<ReplacementGroup>, SourceProgramError> prepare_install(
      const SourceProgramController& controller, std::uint64_t identity, std::uint64_t expected_generation,
      std::uint32_t engine_rate, rhythm::FrameTimeline<EngineCommand> timeline,
      std::span<const SourceProgramTrack> tracks);

  std::vector<ReplacementMember> members;
  // The group's (source) status word: 37 while no outcome was written.
  std::uint32_t status = kReplacementGroupNoOutcome;
  // A source-program publication; its outcome is the status word.
  std::unique_ptr<SourcePublicationRecord> source;
  std::unique_ptr<EffectControlBatch> effect_controls;
  std::optional<ReplacementSnapshot> snapshot;
  std::unique_ptr<PreparedEffects> prepared_effects;
  // The refusal of a group with neither members nor a source publication,
  // which has no other place to carry it.
  std::optional<TrackReplacementError> error;

  bool carries_members_or_source() const noexcept { return !members.empty() || source != nullptr; }

  // The mailbox's view: one entry per member.
  std::size_t entry_count() const noexcept { return members.size(); }
  bool carries_source_publication() const noexcept { return source != nullptr; }
  std::uint32_t status_word() const noexcept { return status; }
  ReplacementMember& entry(std::size_t i) noexcept { return members[i]; }
};

using ReplacementMailbox = sync_core::OwnedMailbox<ReplacementGroup>;
// A committed member kept as a track's old tail.
using ReplacementTail = sync_core::MappedLease<ReplacementGroup>;

// What the control side holds of an engine with replacement enabled.
struct ReplacementPublisher {
  std::shared_ptr<const ReplacementSettings> settings;
  std::shared_ptr<ReplacementMailbox> mailbox;
  std::shared_ptr<EngineTelemetry> telemetry;
};

struct TrackReplacementReceipt {
  std::uint64_t track = 0;
  std::uint64_t generation = 0;
  friend constexpr bool operator==(const TrackReplacementReceipt&, const TrackReplacementReceipt&) = default;
};

// What a committed source publication did: the all-sound-off commands it
// applied (kind 12, track command 11) in ascending track order, and the
// generation the runtime is at. Unchanged when the group carried none.
struct SourceCommitReport {
  static constexpr std::size_t kMaxApplied = 64;

  bool changed = false;
  std::uint64_t generation = 0;
  std::array<EngineCommand, kMaxApplied> applied{};
  std::size_t applied_count = 0;

  std::span<const EngineCommand> applied_commands() const noexcept { return {applied.data(), applied_count}; }
};

struct ReplacementCommitReport {
  std::array<std::optional<TrackReplacementReceipt>, 64> receipts{};
  std::size_t receipt_count = 0;
  bool snapshot = false;
  std::uint64_t snapshot_first_identity = 0;
  std::uint64_t snapshot_second_identity = 0;
  // Present when the group carried prepared effects.
  std::optional<EffectHandoffOutcome> effects;
  SourceCommitReport source;
};

// The engine's side of the replacement stream.
struct ReplacementReceiver {
  enum class State : std::uint8_t { Disabled, Enabled, Latched };

  ReplacementReceiver() = default;
  ReplacementReceiver(ReplacementReceiver&&) noexcept = default;
  ReplacementReceiver& operator=(ReplacementReceiver&&) noexcept = default;
  // The engine is gone: publishers are told the stream has stopped.
  ~ReplacementReceiver() {
    if (mailbox) mailbox->close();
  }

  std::shared_ptr<const ReplacementSettings> settings;
  std::shared_ptr<ReplacementMailbox> publisher_mailbox;
  std::shared_ptr<ReplacementMailbox> mailbox;
  State state = State::Disabled;
};

}  // namespace synth
