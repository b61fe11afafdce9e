#pragma once
// The one error of live track replacement. Its kind's value is its outcome
// code; source-program errors carry it for their codes 0..19.
#include <cstdint>
#include <string>
#include <variant>

#include "fx/graph/runtime.hpp"
#include "synth/errors/texts.hpp"
#include "synth/instruments/contract/mapping_error.hpp"

namespace synth {

// Every refusal of replacement. The kind's value is its outcome code.
struct TrackReplacementError {
  enum class Kind : std::uint8_t {
    EffectControls,
    IncompatibleSourceEffects,
    SourcePreflightRefused,
    Mapping,
    Admission,
    VoiceWorkersUnavailable,
    InvalidReservation,
    ReplacementNotEnabled,
    TrackMissing,
    LatencyAboveCeiling,
    WrongStream,
    GenerationDiffers,
    ReplacementGenerationExhausted,
    MpeUnsupported,
    UnmodelledInstrument,
    NoTailSlot,
    Superseded,
    GroupSize,
    RepeatedTrack,
    IncompatibleRetainedEffects,
  };

  Kind kind = Kind::NoTailSlot;
  // EffectControls, Mapping and Admission carry the error they report.
  std::variant<std::monostate, fx::EffectControlError, MappingContinuationError, AdmissionError> nested;
  // TrackMissing and RepeatedTrack: the track; GenerationDiffers: expected
  // and actual; GroupSize: the member count and the capacity.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // LatencyAboveCeiling: the latency and the reservation (or ceiling).
  float latency = 0.0f;
  float reservation = 0.0f;

  static TrackReplacementError of(Kind kind) noexcept;
  static TrackReplacementError effect_controls(const fx::EffectControlError& error) noexcept;
  static TrackReplacementError mapping(const MappingContinuationError& error) noexcept;
  static TrackReplacementError admission(const AdmissionError& error) noexcept;
  static TrackReplacementError track_missing(std::uint64_t track) noexcept;
  static TrackReplacementError latency_above_ceiling(float latency, float reservation) noexcept;
  static TrackReplacementError generation_differs(std::uint64_t expected, std::uint64_t actual) noexcept;
  static TrackReplacementError group_size(std::uint64_t count, std::uint64_t capacity) noexcept;
  static TrackReplacementError repeated_track(std::uint64_t track) noexcept;

  std::uint32_t code() const noexcept { return static_cast<std::uint32_t>(kind); }

  friend bool operator==(const TrackReplacementError&, const TrackReplacementError&) = default;
};

std::string display_text(const TrackReplacementError& error);
// The variant name, with its fields or nested error.
std::string debug_text(const TrackReplacementError& error);

}  // namespace synth
