#pragma once
// The refusal of a structural (replacement) recording: its own three cases,
// or the scene, effect-graph, recording or track-replacement error it
// carries, each shown as that error's text.
#include <cstdint>
#include <string>
#include <variant>

#include "dsp/recording/errors.hpp"
#include "fx/graph/error.hpp"
#include "synth/engine/replacement/group.hpp"
#include "synth/scene/error.hpp"

namespace synth::output {

struct ReplacementRecordingError {
  struct SnapshotBudgetExhausted {
    friend constexpr bool operator==(const SnapshotBudgetExhausted&, const SnapshotBudgetExhausted&) = default;
  };
  struct IdentitiesExhausted {
    friend constexpr bool operator==(const IdentitiesExhausted&, const IdentitiesExhausted&) = default;
  };
  struct SampleRateMismatch {
    friend constexpr bool operator==(const SampleRateMismatch&, const SampleRateMismatch&) = default;
  };
  using Kind = std::variant<SnapshotBudgetExhausted, IdentitiesExhausted, SampleRateMismatch, SceneError,
                            fx::EffectGraphError, dsp::RecordingError, TrackReplacementError>;

  Kind kind;

  // A recording refusal: the snapshot budget and identity cases are this
  // error's own; every other case is carried as the recording error.
  static ReplacementRecordingError from_recording(dsp::RecordingError error);

  std::uint32_t code() const noexcept { return static_cast<std::uint32_t>(kind.index()); }
  friend bool operator==(const ReplacementRecordingError&, const ReplacementRecordingError&) = default;
};

std::string display_text(const ReplacementRecordingError& error);

}  // namespace synth::output
