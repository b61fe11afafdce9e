/*
 * Checks a batch of effect parameter changes against the live engine and then sets them all, or
 * refuses the batch before the first one is set. A batch carries the channel identity, the
 * generation and the effect topology it was written for, and preflight compares these with the
 * engine's own. Because a handoff raises the generation, a batch made for the previous effects is
 * refused as stale. After apply has run, the batch is marked committed and cannot be applied
 * again.
 */
#include "synth/engine/effects/controls.hpp"

#include <array>
#include <cmath>

#include "base/invariant.hpp"

namespace synth {

struct EffectControlsAccess {
  static bool& committed(EffectControlBatch& batch) noexcept { return batch.committed_; }
  static EffectControlBatch blank() { return EffectControlBatch(); }
  static void fill(EffectControlBatch& batch, std::shared_ptr<const EffectChannelIdentity> channel,
                   std::shared_ptr<const EffectControlContent> content, std::uint64_t generation) {
    batch.channel_ = std::move(channel);
    batch.content_ = std::move(content);
    batch.generation_ = generation;
  }
};

namespace {

using fx::EffectControlError;
using fx::EffectControlErrorKind;

// Null means the target has no runtime: the track is out of range, or it or the bus has no
// effects. Callers turn null into their own error.
const fx::EffectGraphRuntime* runtime_of(const SynthEngine& engine, EffectControlTarget target) noexcept {
  if (target.kind == EffectControlTarget::Kind::Bus) return engine.effects().bus();
  if (target.track >= engine.tracks().size()) return nullptr;
  return engine.effects().chain(target.track);
}

// Both overloads share one lookup. Casting const away is sound here because the caller passed a
// mutable engine.
fx::EffectGraphRuntime* runtime_of(SynthEngine& engine, EffectControlTarget target) noexcept {
  return const_cast<fx::EffectGraphRuntime*>(runtime_of(std::as_const(engine), target));
}

// Index of a runtime among the engine's at most 256 chains and one bus.
std::size_t runtime_index(EffectControlTarget target) noexcept {
  return target.kind == EffectControlTarget::Kind::Bus ? kMaxEffectTracks : target.track;
}

}  // namespace

std::expected<EffectControlBatch, fx::EffectControlError> EffectControlBatch::make(
    const EffectPublisher& publisher, std::uint64_t generation, std::vector<EffectTopologyEntry> topology,
    std::vector<EffectControlUpdate> updates) {
  if (updates.empty() || updates.size() > kMaxEffectControlUpdates) {
    return std::unexpected(EffectControlError::of(EffectControlErrorKind::BatchSize));
  }
  // Each update is compared with those before it, so three updates take 0 + 1 + 2 = 3 comparisons;
  // the size limit above keeps this quadratic search bounded. With no address named twice, the
  // order of updates cannot decide which value wins.
  for (std::size_t i = 0; i < updates.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (updates[i].target == updates[j].target && updates[i].node == updates[j].node &&
          updates[i].parameter == updates[j].parameter) {
        return std::unexpected(EffectControlError::of(EffectControlErrorKind::DuplicateTarget));
      }
    }
  }
  EffectControlBatch batch = EffectControlsAccess::blank();
  EffectControlsAccess::fill(batch, publisher.identity,
                             std::make_shared<const EffectControlContent>(
                                 EffectControlContent{std::move(topology), std::move(updates)}),
                             generation);
  return batch;
}

namespace effect_controls {

// Changes nothing, so it can be called alone to test a batch. The cheap checks of commit flag,
// channel and generation come before the walk over topology and updates.
std::expected<void, fx::EffectControlError> preflight(const SynthEngine& engine,
                                                      const EffectControlBatch& batch) noexcept {
  if (batch.committed()) return std::unexpected(EffectControlError::of(EffectControlErrorKind::AlreadyCommitted));
  const EngineEffects& effects = engine.effects();
  // Identity is compared by pointer, so two engines with equal track counts and sample rates still
  // count as different channels.
  if (!effects.channel_enabled() || batch.channel().get() != effects.channel_identity().get()) {
    return std::unexpected(EffectControlError::of(EffectControlErrorKind::ForeignEngine));
  }
  const std::uint64_t current = effects.generation();
  if (batch.generation() != current) {
    return std::unexpected(EffectControlError::stale_generation(batch.generation(), current));
  }

  const EffectControlContent& content = batch.content();
  std::size_t runtimes = effects.bus() != nullptr ? 1 : 0;
  for (std::size_t t = 0; t < engine.tracks().size() && t < kMaxEffectTracks; ++t) {
    if (effects.chain(t) != nullptr) ++runtimes;
  }
  const auto mismatch = std::unexpected(EffectControlError::of(EffectControlErrorKind::TopologyMismatch));
  // Equal counts, together with the refusal of repeats below, make the topology list cover the
  // live runtimes exactly: a bus and two chains need three entries, and naming one chain twice
  // cannot hide a missing one.
  if (content.topology.size() != runtimes) return mismatch;
  std::array<bool, kMaxEffectTracks + 1> named{};
  for (const EffectTopologyEntry& entry : content.topology) {
    const fx::EffectGraphRuntime* runtime = runtime_of(engine, entry.target);
    bool& seen = named[runtime_index(entry.target)];
    if (runtime == nullptr || seen || !runtime->control_topology_matches(entry.topology)) return mismatch;
    seen = true;
  }

  for (const EffectControlUpdate& update : content.updates) {
    // NaN and infinities are refused before the runtime sees them.
    if (!std::isfinite(update.value)) {
      return std::unexpected(EffectControlError::of(EffectControlErrorKind::ValueOutOfDomain));
    }
    const fx::EffectGraphRuntime* runtime = runtime_of(engine, update.target);
    // Called through a pointer to const, apply_control serves as a trial of the address and value;
    // apply does the real write with set_control_target.
    if (runtime == nullptr || !runtime->apply_control(update.node, update.parameter, update.value)) {
      return std::unexpected(EffectControlError::of(EffectControlErrorKind::AddressUnavailable));
    }
  }
  return {};
}

std::expected<void, fx::EffectControlError> apply(SynthEngine& engine, EffectControlBatch& batch) noexcept {
  // Validation is repeated here even if the caller has just run preflight, because the loop below
  // has no way to undo updates already written.
  if (auto checked = preflight(engine, batch); !checked) return checked;
  for (const EffectControlUpdate& update : batch.content().updates) {
    fx::EffectGraphRuntime* runtime = runtime_of(engine, update.target);
    // Preflight found this runtime and accepted this update, so a failure now means the engine
    // changed in between or the two checks disagree. Aborting avoids going on with a half-applied
    // batch.
    if (runtime == nullptr) base::invariant_failure_abort("preflighted effect bus");
    if (!runtime->set_control_target(update.node, update.parameter, update.value)) {
      base::invariant_failure_abort("preflighted authoritative effect control");
    }
  }
  EffectControlsAccess::committed(batch) = true;
  return {};
}

}  // namespace effect_controls
}  // namespace synth
