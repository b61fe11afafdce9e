#pragma once
// Latency alignment: the delay that brings a track's output up to the
// engine's common target latency, its plan and its stereo delay line. Plans
// and alignments are made cold; only AlignmentDelay::process runs while
// rendering.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "dsp/delay/fractional.hpp"
#include "dsp/memory/resources.hpp"
#include "synth/errors/texts.hpp"

namespace synth {

namespace latency {
// The latency when finite and within 0..65536 (-0 becomes +0); otherwise a
// broken invariant, "invalid instrument latency: " and the value.
float validate_instrument_latency(float latency);
}  // namespace latency

struct AlignmentPlan {
  enum class Kind : std::uint8_t { Integer, Fractional, None };

  Kind kind = Kind::None;
  float fraction = 0.0f;
  std::uint64_t capacity = 0;  // frames
  std::uint64_t bytes = 0;  // capacity × one stereo pair of binary32
  std::uint64_t offset = 0;  // fractional: age of the newest frame the kernel reads
  float latency = 0.0f;
  float delay = 0.0f;  // target - latency

  // A plan for delaying `latency` up to `target`, or InvalidShape (invalid
  // latency or target, a fractional delay under 32 frames) or
  // CapacityOverflow (a line of 2^60 frames or more).
  static std::expected<AlignmentPlan, dsp::StorageLayoutError> make(float latency, float target) noexcept;

  friend constexpr bool operator==(const AlignmentPlan&, const AlignmentPlan&) = default;
};

struct StereoFrame {
  float left = 0.0f;
  float right = 0.0f;
  friend constexpr bool operator==(const StereoFrame&, const StereoFrame&) = default;
};

class AlignmentDelay {
 public:
  // A zeroed line for a plan that has a delay.
  static AlignmentDelay make(const AlignmentPlan& plan);

  // Writes one frame and answers the delayed one. Allocates nothing.
  StereoFrame process(float left, float right) noexcept;

  // Frames in the ring that are not silent (NaN counts as not silent).
  std::uint64_t held() const noexcept { return held_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t offset() const noexcept { return offset_; }
  bool fractional() const noexcept { return fractional_; }

 private:
  AlignmentDelay() = default;

  std::unique_ptr<StereoFrame[]> frames_;
  std::uint64_t capacity_ = 0;
  std::uint64_t write_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t offset_ = 0;
  bool fractional_ = false;
  std::array<float, dsp::delay::kFractionalTaps> taps_{};
};

class TrackAlignment {
 public:
  // Plans, reserves the line against `pool` when given and builds it.
  static std::expected<TrackAlignment, AdmissionError> prepare(float latency, float target,
                                                               const dsp::ResourcePool* pool);
  // prepare without a pool; a refusal is a broken invariant.
  static TrackAlignment make(float latency, float target);
  // A plan already counted in a larger reservation, which this alignment
  // may or may not keep.
  static TrackAlignment from_plan(const AlignmentPlan& plan, std::optional<dsp::ResourceReservation> reservation);

  float latency() const noexcept { return latency_; }
  float delay() const noexcept { return delay_; }
  AlignmentDelay* line() noexcept { return line_ ? &*line_ : nullptr; }
  const AlignmentDelay* line() const noexcept { return line_ ? &*line_ : nullptr; }
  const std::optional<dsp::ResourceReservation>& reservation() const noexcept { return reservation_; }
  // True while its delay line still holds a non-silent frame.
  bool holds_signal() const noexcept { return line_ && line_->held() > 0; }

 private:
  TrackAlignment() = default;

  std::optional<AlignmentDelay> line_;
  float latency_ = 0.0f;
  float delay_ = 0.0f;
  std::optional<dsp::ResourceReservation> reservation_;
};

}  // namespace synth
