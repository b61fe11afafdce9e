#pragma once
// The marker a control side attaches to a hand-off so that a structural
// recording learns when the render thread consumed it: its kind, two
// identities, and the consumed flag the render thread sets.
#include <cstdint>
#include <memory>

namespace synth {

struct EffectControlContent;

// The kind of a snapshot that follows an effect-control batch; it travels
// only with the batch it names. Every other kind refuses a group with a batch.
inline constexpr std::uint8_t kEffectControlSnapshotKind = 1;

struct ReplacementSnapshot {
  std::uint8_t kind = 0;
  std::uint64_t first_identity = 0;
  std::uint64_t second_identity = 0;
  bool consumed = false;
  // For the effect-control kind, the batch it follows, by the content that
  // batch shares (held, so that no later batch can take its place).
  std::shared_ptr<const EffectControlContent> batch;

  friend bool operator==(const ReplacementSnapshot&, const ReplacementSnapshot&) = default;
};

}  // namespace synth
