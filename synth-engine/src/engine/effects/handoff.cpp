/*
 * Installs effects in an engine before it renders, and later replaces them through a mailbox. The
 * control side calls prepare, which does the allocating and builds a complete package; the engine
 * side acquires that package, runs preflight and then commit. Commit exchanges ownership by
 * swapping, so the old effects travel back inside the package instead of being freed by the engine
 * side. Delay and filter state that still fits is moved into the new runtimes first, and the
 * generation number rises by one with each commit.
 */
#include "synth/engine/effects/handoff.hpp"

#include <utility>

#include "access.hpp"
#include "base/invariant.hpp"

namespace synth {
namespace {

using fx::EffectGraphError;

constexpr std::size_t kDefaultEffectMailboxSlots = 8;

const dsp::ResourcePool* pool_of(const std::optional<dsp::ResourcePool>& pool) noexcept {
  return pool ? &*pool : nullptr;
}

// New takes over old: first the positions whose node configuration is
// unchanged, then every remaining partner node.
void carry_state(fx::EffectGraphRuntime& fresh, fx::EffectGraphRuntime& old) noexcept {
  fresh.swap_matching_state(old);
  // Preflight accepted the pair through same_topology, so a false result breaks that promise. Part
  // of the state may already have been swapped by then, hence the abort.
  if (!fresh.transfer_state_from(old)) base::invariant_failure_abort("preflighted retained effect state");
}

// Takes at most one package per call. An empty result covers three cases: no channel, nothing to
// acquire, or a refusal, which the sender can read from the package status.
std::optional<EffectHandoffOutcome> receive_now(SynthEngine& engine) noexcept {
  EngineEffects& effects = engine.effects();
  if (!effects.channel_enabled()) return std::nullopt;
  auto lease = EffectMailbox::try_acquire(EffectsAccess::mailbox(effects));
  if (!lease) return std::nullopt;
  PreparedEffects& package = *lease->payload();
  // Runs while the lease is held, and a refused package leaves the live effects untouched.
  const auto generation = effect_handoff::preflight(engine, package);
  if (!generation) {
    package.status = {EffectHandoffStatus::Kind::Refused, generation.error(), 0};
    return std::nullopt;
  }
  return effect_handoff::commit(engine, package, *generation);
  // The lease returns the package to the control side as it ends.
}

}  // namespace

// The engine is taken by value and handed back on success, so a caller who moves it in loses it
// when an error is returned.
std::expected<SynthEngine, fx::EffectGraphError> install_insert_effects(SynthEngine engine, const EffectScene& scene) {
  EngineEffects& effects = engine.effects();
  if (engine.has_rendered() || effects.installed() || effects.has_rack()) {
    return std::unexpected(EffectGraphError::invalid("effects must be installed once during cold construction"));
  }
  const std::size_t tracks = engine.tracks().size();
  // Preparing and building finish before the engine's set is assigned, so no error path leaves it
  // partly installed.
  auto prepared = prepare_effect_scene(scene, engine.sample_rate(), tracks);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto built = build_effect_set(*prepared, tracks, pool_of(engine.pool()));
  if (!built) return std::unexpected(std::move(built.error()));
  EffectsAccess::set(effects) = std::move(*built);
  EffectsAccess::installed(effects) = true;
  engine.telemetry()->effect_latency.store(effects.latency(), std::memory_order_relaxed);
  return engine;
}

std::expected<SynthEngine, fx::EffectGraphError> enable_effect_handoff(SynthEngine engine, std::size_t capacity) {
  EngineEffects& effects = engine.effects();
  if (engine.has_rendered() || effects.channel_enabled()) {
    return std::unexpected(EffectGraphError::invalid("effect handoff must be enabled before rendering"));
  }
  // Zero selects the default of 8 slots and larger requests are cut to the mailbox maximum, so the
  // capacity itself never causes an error.
  const std::size_t slots =
      capacity == 0 ? kDefaultEffectMailboxSlots : (capacity < sync_core::kMaxMailboxSlots ? capacity : sync_core::kMaxMailboxSlots);
  // The identity holds what prepare needs, so packages can be built without access to the engine.
  auto identity = std::make_shared<EffectChannelIdentity>();
  identity->track_count = engine.tracks().size();
  identity->pool = engine.pool();
  identity->sample_rate = engine.sample_rate();
  EffectSet& set = EffectsAccess::set(effects);
  const std::size_t chain_slots = identity->track_count < kMaxEffectTracks ? identity->track_count : kMaxEffectTracks;
  // Commit swaps only into slots that exist and does not grow the vector. Without this resize, an
  // engine with no installed effects would ignore the chains of its first package.
  if (set.chains.size() < chain_slots) set.chains.resize(chain_slots);
  EffectsAccess::mailbox(effects) = EffectMailbox::create(slots);
  EffectsAccess::identity(effects) = std::move(identity);
  EffectsAccess::state(effects) = EngineEffects::ChannelState::Enabled;
  return engine;
}

// Explicit receive, which latches the channel even when nothing was taken. The next block start
// then skips its own receive: if two packages wait, this call may take one, the following block
// start takes none, and the one after may take the other.
std::optional<EffectHandoffOutcome> receive_effect_handoff(SynthEngine& engine) noexcept {
  auto outcome = receive_now(engine);
  EngineEffects& effects = engine.effects();
  if (effects.channel_enabled()) EffectsAccess::state(effects) = EngineEffects::ChannelState::Latched;
  return outcome;
}

std::optional<EffectHandoffOutcome> receive_effect_handoff_at_block_start(SynthEngine& engine) noexcept {
  EngineEffects& effects = engine.effects();
  // The latch lasts for one block start, and clearing it here lets the next call receive again.
  if (effects.channel_state() == EngineEffects::ChannelState::Latched) {
    EffectsAccess::state(effects) = EngineEffects::ChannelState::Enabled;
    return std::nullopt;
  }
  return receive_now(engine);
}

namespace effect_handoff {

// Works from the publisher's identity alone. An empty scene is valid and gives null chains and no
// rack, so committing it removes the current effects.
std::expected<std::unique_ptr<PreparedEffects>, fx::EffectGraphError> prepare(const EffectPublisher& publisher,
                                                                              const EffectScene& scene) {
  if (!publisher.identity) return std::unexpected(EffectGraphError::invalid("effect handoff is not enabled"));
  const EffectChannelIdentity& identity = *publisher.identity;
  auto prepared = prepare_effect_scene(scene, identity.sample_rate, identity.track_count);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto built = build_effect_set(*prepared, identity.track_count, pool_of(identity.pool));
  if (!built) return std::unexpected(std::move(built.error()));
  auto package = std::make_unique<PreparedEffects>();
  package->channel = publisher.identity;
  package->chains = std::move(built->chains);
  package->rack = std::move(built->rack);
  package->reservation = std::move(built->reservation);
  return package;
}

// Decides whether commit can succeed without changing the engine or the package, and returns the
// generation to pass on: a live generation of 4 gives 5.
std::expected<std::uint64_t, EffectHandoffRefusal> preflight(const SynthEngine& engine,
                                                             const PreparedEffects& package) noexcept {
  const EngineEffects& effects = engine.effects();
  if (!effects.channel_enabled() || package.channel.get() != effects.channel_identity().get()) {
    return std::unexpected(EffectHandoffRefusal::WrongChannel);
  }
  const std::uint64_t generation = effects.generation();
  // Adding one to the maximum would wrap to 0, which is also what an engine without a channel
  // reports.
  if (generation == UINT64_MAX) return std::unexpected(EffectHandoffRefusal::GenerationExhausted);
  const fx::EffectGraphRuntime* old_bus = effects.bus();
  // Topology matters only where an old and a new bus both exist, since state is carried between
  // them. Adding or removing a bus passes, and the same holds for the chains below.
  if (old_bus != nullptr && package.rack && package.rack->bus && !package.rack->bus->same_topology(*old_bus)) {
    return std::unexpected(EffectHandoffRefusal::IncompatibleRetainedState);
  }
  const std::size_t tracks = engine.tracks().size();
  for (std::size_t t = 0; t < package.chains.size() && t < tracks; ++t) {
    const fx::EffectGraphRuntime* old = effects.chain(t);
    if (package.chains[t] && old != nullptr && !package.chains[t]->same_topology(*old)) {
      return std::unexpected(EffectHandoffRefusal::IncompatibleRetainedState);
    }
  }
  return generation + 1;
}

// Requires a successful preflight on this engine and package, with no change to either in between.
// Nothing here returns an error.
EffectHandoffOutcome commit(SynthEngine& engine, PreparedEffects& package, std::uint64_t generation) noexcept {
  EngineEffects& effects = engine.effects();
  EffectSet& set = EffectsAccess::set(effects);
  if (set.rack && package.rack) {
    auto& old_stages = set.rack->stages;
    auto& new_stages = package.rack->stages;
    for (std::size_t i = 0; i < old_stages.size() && i < new_stages.size(); ++i) {
      // A stage with the same latency and delay keeps its old line, so samples already in flight
      // are not lost. The old stage moves into the package's rack, which becomes the live rack
      // further down.
      if (old_stages[i].latency() == new_stages[i].latency() && old_stages[i].delay() == new_stages[i].delay()) {
        std::swap(old_stages[i], new_stages[i]);
      }
    }
    if (set.rack->bus && package.rack->bus) carry_state(*package.rack->bus, *set.rack->bus);
  }
  const std::size_t tracks = engine.tracks().size();
  for (std::size_t t = 0; t < package.chains.size() && t < tracks && t < set.chains.size(); ++t) {
    // State has to move before the swap, while the new runtime is still in the package and the old
    // one in the live set. Where either is null there is nothing to carry.
    if (package.chains[t] && set.chains[t]) carry_state(*package.chains[t], *set.chains[t]);
    std::swap(set.chains[t], package.chains[t]);
  }
  std::swap(set.rack, package.rack);
  // The reservation travels with the storage it accounts for, so the old one stays held until the
  // package is released.
  std::swap(set.reservation, package.reservation);
  // Read after the swaps, so the reported latency belongs to the new set.
  engine.telemetry()->effect_latency.store(effects.latency(), std::memory_order_relaxed);

  package.status = {EffectHandoffStatus::Kind::HandedOver, EffectHandoffRefusal::WrongChannel, generation};
  const auto& identity = effects.channel_identity();
  if (!identity) base::invariant_failure_abort("preflight admitted effect channel");
  // Release order lets a thread that acquires this number also see the writes made before it. From
  // here on, control batches made for the earlier generation are stale.
  identity->generation.store(generation, std::memory_order_release);

  EffectHandoffOutcome outcome{generation, false, 0, 0};
  if (package.snapshot) {
    package.snapshot->consumed = true;
    outcome.snapshot = true;
    outcome.first_identity = package.snapshot->first_identity;
    outcome.second_identity = package.snapshot->second_identity;
  }
  return outcome;
}

}  // namespace effect_handoff
}  // namespace synth
