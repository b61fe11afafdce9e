#pragma once
// Batches of effect-control updates made on the control side against one
// effect generation and applied once on the render thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "fx/graph/document.hpp"
#include "fx/graph/runtime.hpp"
#include "synth/engine/effects/channel.hpp"
#include "synth/engine/engine.hpp"

namespace synth {

struct EffectControlTarget {
  enum class Kind : std::uint8_t { Bus, Track };
  Kind kind = Kind::Bus;
  std::uint8_t track = 0;

  static constexpr EffectControlTarget bus() noexcept { return {Kind::Bus, 0}; }
  static constexpr EffectControlTarget track_chain(std::uint8_t index) noexcept { return {Kind::Track, index}; }

  friend constexpr bool operator==(const EffectControlTarget&, const EffectControlTarget&) = default;
};

struct EffectControlUpdate {
  EffectControlTarget target;
  std::uint32_t node = 0;
  std::uint8_t parameter = 0;
  double value = 0.0;
};

// A runtime the batch addresses, with its complete routing topology.
struct EffectTopologyEntry {
  EffectControlTarget target;
  fx::EffectGraphDocument topology;
};

struct EffectControlContent {
  std::vector<EffectTopologyEntry> topology;
  std::vector<EffectControlUpdate> updates;  // 1..=256
};

inline constexpr std::size_t kMaxEffectControlUpdates = 256;

class EffectControlBatch {
 public:
  // Control side: InvalidCount outside 1..=256 updates, DuplicateParameter
  // when an update names a target, node and parameter an earlier one named.
  static std::expected<EffectControlBatch, fx::EffectControlError> make(
      const EffectPublisher& publisher, std::uint64_t generation, std::vector<EffectTopologyEntry> topology,
      std::vector<EffectControlUpdate> updates);

  const std::shared_ptr<const EffectChannelIdentity>& channel() const noexcept { return channel_; }
  const EffectControlContent& content() const noexcept { return *content_; }
  // What names this batch: its content, shared by its copies and its snapshot.
  const std::shared_ptr<const EffectControlContent>& shared_content() const noexcept { return content_; }
  std::uint64_t generation() const noexcept { return generation_; }
  bool committed() const noexcept { return committed_; }

 private:
  friend struct EffectControlsAccess;
  EffectControlBatch() = default;

  std::shared_ptr<const EffectChannelIdentity> channel_;
  std::shared_ptr<const EffectControlContent> content_;
  std::uint64_t generation_ = 0;
  bool committed_ = false;
};

namespace effect_controls {

// Changes nothing.
std::expected<void, fx::EffectControlError> preflight(const SynthEngine& engine,
                                                      const EffectControlBatch& batch) noexcept;
// Runs the preflight, then gives every update to its runtime and marks the
// batch committed.
std::expected<void, fx::EffectControlError> apply(SynthEngine& engine, EffectControlBatch& batch) noexcept;

}  // namespace effect_controls
}  // namespace synth
