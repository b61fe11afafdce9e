/*
 * Gives out references to members of EngineEffects, so handoff code can replace the live effect
 * set, its installed flag, channel state, identity and mailbox in place; each reference is valid
 * only as long as the EngineEffects it came from.
 */
#pragma once
// The effect operations' way into the engine's effect state.
#include "synth/engine/effects/engine_effects.hpp"

namespace synth {

struct EffectsAccess {
  static EffectSet& set(EngineEffects& effects) noexcept { return effects.set_; }
  static bool& installed(EngineEffects& effects) noexcept { return effects.installed_; }
  static EngineEffects::ChannelState& state(EngineEffects& effects) noexcept { return effects.state_; }
  static std::shared_ptr<EffectChannelIdentity>& identity(EngineEffects& effects) noexcept {
    return effects.identity_;
  }
  static std::shared_ptr<EffectMailbox>& mailbox(EngineEffects& effects) noexcept { return effects.mailbox_; }
  static const std::shared_ptr<EffectMailbox>& mailbox(const EngineEffects& effects) noexcept {
    return effects.mailbox_;
  }
};

}  // namespace synth
