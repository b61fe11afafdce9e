#pragma once
// The control side of live replacement for one engine: made once while the
// engine is cold, it switches the engine's effect hand-off on and keeps the
// publishers of both streams. It prepares replacement groups, effect
// packages and effect-control batches away from the render thread, publishes
// them into the engine's mailboxes, reclaims what the render thread gives
// back and reads the outcomes written into it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fx/graph/error.hpp"
#include "synth/engine/effects/channel.hpp"
#include "synth/engine/effects/controls.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/replacement/group.hpp"
#include "synth/engine/replacement/preparation.hpp"
#include "synth/engine/replacement_snapshot.hpp"

namespace synth {

// Why a control could not be made: the engine has no live replacement
// (ReplacementNotEnabled), or its effect hand-off could not be switched on.
using ReplacementControlError = std::variant<TrackReplacementError, fx::EffectGraphError>;
std::string display_text(const ReplacementControlError& error);

// The engine back, with its hand-off on, and its control.
struct EngineWithControl;

class ReplacementControl {
 public:
  // Cold, before the first block: takes the engine's replacement publisher
  // and enables its effect hand-off with a mailbox of `effect_slots` (0
  // meaning 8, at most 64). On a refusal the engine is destroyed.
  static std::expected<EngineWithControl, ReplacementControlError> enable(SynthEngine engine,
                                                                         std::size_t effect_slots = 0);

  const ReplacementPublisher& publisher() const noexcept { return replacement_; }
  const EffectPublisher& effects() const noexcept { return effects_; }
  // The effect generation the render thread has reached; batches are made
  // against it.
  std::uint64_t effect_generation() const noexcept;

  // ---- replacement groups ----
  // Builds a group of new instruments: VoiceWorkersUnavailable when
  // background voice workers are asked for (every voice renders on the
  // render thread), then GroupSize and RepeatedTrack, then each member's
  // preparation (MpeUnsupported among its refusals).
  std::expected<std::unique_ptr<ReplacementGroup>, TrackReplacementError> prepare_instruments(
      std::uint64_t caller_reference, std::span<const replacement::ReplacementRequestEntry> entries,
      std::uint64_t voice_workers = 0) const;
  // A group carrying only an effect-control batch, with the batch's
  // snapshot when one is given (built by effect_control_snapshot).
  static std::unique_ptr<ReplacementGroup> control_group(EffectControlBatch batch,
                                                         std::optional<ReplacementSnapshot> snapshot = std::nullopt);
  // Puts a group up for the engine. A group still pending comes back
  // Superseded; a stopped engine gives the group back unpublished.
  std::expected<std::unique_ptr<ReplacementGroup>, replacement::PublishRefused> publish(
      std::unique_ptr<ReplacementGroup> group) const;
  // One group the render thread gave back, or null.
  std::unique_ptr<ReplacementGroup> reclaim() const noexcept;

  // Success when every member committed (or, for a group without members,
  // the group did), the refusal the render thread or a newer publication
  // wrote, or none while the group has no outcome yet.
  static std::optional<std::expected<void, TrackReplacementError>> outcome(const ReplacementGroup& group);

  // ---- effects ----
  // A complete set of effects for every track and the bus, prepared and
  // admitted for this engine's effect channel.
  std::expected<std::unique_ptr<PreparedEffects>, fx::EffectGraphError> prepare_effects(const EffectScene& scene) const;
  // Puts a package up for the engine; the one still pending comes back.
  std::unique_ptr<PreparedEffects> publish_effects(std::unique_ptr<PreparedEffects> package) const;
  // One package the render thread gave back (holding what it replaced, or
  // its refusal), or null.
  std::unique_ptr<PreparedEffects> reclaim_effects() const noexcept;

  // ---- effect controls ----
  // A batch against the current effect generation: InvalidCount outside
  // 1..=256 updates, DuplicateParameter when a target, node and parameter
  // come twice. `topology` names every runtime the engine has, with its
  // complete routing.
  std::expected<EffectControlBatch, fx::EffectControlError> control_batch(
      std::vector<EffectTopologyEntry> topology, std::vector<EffectControlUpdate> updates) const;

  // ---- snapshots ----
  // The marker a structural recording follows; the render thread sets its
  // consumed flag. An effect-control snapshot names the batch it follows:
  // a group that carries it with any other batch, or without one, is
  // refused (IncompatibleSourceEffects).
  static ReplacementSnapshot snapshot(std::uint8_t kind, std::uint64_t first_identity,
                                      std::uint64_t second_identity) noexcept;
  static ReplacementSnapshot effect_control_snapshot(const EffectControlBatch& batch, std::uint64_t first_identity,
                                                     std::uint64_t second_identity) noexcept;

 private:
  ReplacementControl(ReplacementPublisher replacement, EffectPublisher effects) noexcept
      : replacement_(std::move(replacement)), effects_(std::move(effects)) {}

  ReplacementPublisher replacement_;
  EffectPublisher effects_;
};

struct EngineWithControl {
  SynthEngine engine;
  ReplacementControl control;
};

}  // namespace synth
