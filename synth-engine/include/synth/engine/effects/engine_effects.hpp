#pragma once
// The engine's insert effects: a chain slot per track, the rack, the
// reservation covering both, and the effect channel once enabled. One thread
// owns it with the engine; everything here after construction allocates and
// frees nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "synth/engine/effects/channel.hpp"
#include "synth/engine/effects/rack.hpp"

namespace synth {

class EngineEffects {
 public:
  enum class ChannelState : std::uint8_t { Disabled, Enabled, Latched };

  fx::EffectGraphRuntime* chain(std::size_t track) noexcept {
    return track < set_.chains.size() ? set_.chains[track].get() : nullptr;
  }
  const fx::EffectGraphRuntime* chain(std::size_t track) const noexcept {
    return track < set_.chains.size() ? set_.chains[track].get() : nullptr;
  }
  EffectRack* rack() noexcept { return set_.rack.get(); }
  const EffectRack* rack() const noexcept { return set_.rack.get(); }
  bool has_rack() const noexcept { return set_.rack != nullptr; }
  fx::EffectGraphRuntime* bus() noexcept { return set_.rack && set_.rack->bus ? &*set_.rack->bus : nullptr; }
  const fx::EffectGraphRuntime* bus() const noexcept {
    return set_.rack && set_.rack->bus ? &*set_.rack->bus : nullptr;
  }
  std::uint64_t latency() const noexcept { return set_.rack ? set_.rack->latency : 0; }
  const std::optional<dsp::ResourceReservation>& reservation() const noexcept { return set_.reservation; }
  bool installed() const noexcept { return installed_; }

  ChannelState channel_state() const noexcept { return state_; }
  bool channel_enabled() const noexcept { return state_ != ChannelState::Disabled; }
  // The engine's own record of its channel (null while disabled).
  const std::shared_ptr<EffectChannelIdentity>& channel_identity() const noexcept { return identity_; }
  std::uint64_t generation() const noexcept;
  // The control side's handle on the channel, or none while disabled.
  std::optional<EffectPublisher> publisher() const;

  // Render loop, per track of a step: adds the track through its chain and
  // stage (see render_track in rack.hpp).
  void render_track(std::size_t track, double tempo, std::span<float> left, std::span<float> right,
                    TrackSourceRender source) noexcept {
    synth::render_track(track, chain(track), rack(), tempo, left, right, source);
  }
  // Render loop, after the tracks of a step: the bus graph over the mixed
  // frames in place, with the tempo when positive and finite. Nothing
  // without a bus graph.
  void process_bus(std::span<float> left, std::span<float> right, double tempo) noexcept;

  // Engine command kind 19: target 1 names track `track`'s chain, any other
  // value the bus graph. A missing runtime or a refused value is ignored.
  void apply_effect_parameter(std::uint8_t target, std::uint8_t track, std::uint32_t node, std::uint8_t parameter,
                              double value) noexcept;
  // Engine command kind 20: resets the named runtime's state; ignored when
  // it is missing.
  void apply_effect_reset(std::uint8_t target, std::uint8_t track) noexcept;

 private:
  friend struct EffectsAccess;

  EffectSet set_;
  std::shared_ptr<EffectChannelIdentity> identity_;
  std::shared_ptr<EffectMailbox> mailbox_;
  ChannelState state_ = ChannelState::Disabled;
  bool installed_ = false;
};

}  // namespace synth
