#pragma once
// Installing insert effects on a cold engine, enabling the effect channel,
// and handing a complete new set of effects over while the engine renders:
// prepared and admitted on the control side, checked and exchanged in place
// on the render thread so that matching effect state carries over.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "fx/graph/error.hpp"
#include "synth/engine/effects/channel.hpp"
#include "synth/engine/engine.hpp"

namespace synth {

// Cold only, once: prepares the scene at the engine's rate and track count,
// admits its whole storage in one reservation against the engine's pool and
// builds the chains and the rack. On an error the engine is destroyed.
std::expected<SynthEngine, fx::EffectGraphError> install_insert_effects(SynthEngine engine, const EffectScene& scene);

// Cold only, once: creates the effect mailbox (0 slots meaning 8, at most
// 64) and the channel at effect generation 0. On an error the engine is
// destroyed.
std::expected<SynthEngine, fx::EffectGraphError> enable_effect_handoff(SynthEngine engine, std::size_t capacity);

// Takes a pending package and hands it over; a refusal is written into the
// package's status and gives nothing. Either way the package goes back to
// the control side through the mailbox. A caller that receives before the
// render loop runs uses this: it sets the one-block latch, so the loop does
// not receive again in that block.
std::optional<EffectHandoffOutcome> receive_effect_handoff(SynthEngine& engine) noexcept;
// The render loop's receive at block start: a set latch is cleared and
// nothing is received; otherwise as receive_effect_handoff, without latching.
std::optional<EffectHandoffOutcome> receive_effect_handoff_at_block_start(SynthEngine& engine) noexcept;

namespace effect_handoff {

// Control side: prepares `scene` for the publisher's channel, admits it
// against the channel's pool and builds the package.
std::expected<std::unique_ptr<PreparedEffects>, fx::EffectGraphError> prepare(const EffectPublisher& publisher,
                                                                              const EffectScene& scene);

// The new effect generation, or the refusal. Changes nothing.
std::expected<std::uint64_t, EffectHandoffRefusal> preflight(const SynthEngine& engine,
                                                             const PreparedEffects& package) noexcept;
// Only after a successful preflight: exchanges the effects with the
// package's, continuing equal stages and every matching node's state.
EffectHandoffOutcome commit(SynthEngine& engine, PreparedEffects& package, std::uint64_t generation) noexcept;

}  // namespace effect_handoff
}  // namespace synth
