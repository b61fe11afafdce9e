#pragma once
// The effect channel: the record that names one engine's effect stream, the
// package of prepared effects the control side sends through the effect
// mailbox, and what a hand-off reports.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "fx/graph/runtime.hpp"
#include "sync/channel/owned/mailbox.hpp"
#include "synth/engine/effects/rack.hpp"
#include "synth/engine/replacement_snapshot.hpp"

namespace synth {

// Made when the channel is enabled. Packages and control batches name their
// channel by this record's address. Only the engine's thread writes the
// generation; the control side reads it to know what its batches are made
// against.
struct EffectChannelIdentity {
  std::size_t track_count = 0;
  std::optional<dsp::ResourcePool> pool;
  float sample_rate = 48000.0f;
  std::atomic<std::uint64_t> generation{0};
};

enum class EffectHandoffRefusal : std::uint8_t {
  WrongChannel,  // another engine's channel, or the channel is disabled
  GenerationExhausted,
  IncompatibleRetainedState,
};

struct EffectHandoffStatus {
  enum class Kind : std::uint8_t { Pending, Refused, HandedOver };
  Kind kind = Kind::Pending;
  EffectHandoffRefusal refusal = EffectHandoffRefusal::WrongChannel;
  std::uint64_t generation = 0;  // of HandedOver

  friend constexpr bool operator==(const EffectHandoffStatus&, const EffectHandoffStatus&) = default;
};

// A complete set of effects built and admitted by the control side. The
// render thread writes only the status; after a hand-off the package holds
// what the engine had before (chains, rack, reservation), which goes back to
// the control side to be freed there.
struct PreparedEffects {
  EffectHandoffStatus status;
  std::shared_ptr<const EffectChannelIdentity> channel;
  std::vector<std::unique_ptr<fx::EffectGraphRuntime>> chains;  // one per track, in order
  std::unique_ptr<EffectRack> rack;
  std::optional<ReplacementSnapshot> snapshot;
  std::optional<dsp::ResourceReservation> reservation;

  // The mailbox's view: one entry under one slot.
  std::size_t entry_count() const noexcept { return 1; }
  std::uint32_t status_word() const noexcept;
  PreparedEffects& entry(std::size_t) noexcept { return *this; }
};

using EffectMailbox = sync_core::OwnedMailbox<PreparedEffects>;

// What the control side holds of an enabled channel: the identity to build
// packages and batches for, and the mailbox to publish into and reclaim from.
struct EffectPublisher {
  std::shared_ptr<const EffectChannelIdentity> identity;
  std::shared_ptr<EffectMailbox> mailbox;
};

struct EffectHandoffOutcome {
  std::uint64_t generation = 0;
  bool snapshot = false;
  std::uint64_t first_identity = 0;
  std::uint64_t second_identity = 0;

  friend constexpr bool operator==(const EffectHandoffOutcome&, const EffectHandoffOutcome&) = default;
};

}  // namespace synth
