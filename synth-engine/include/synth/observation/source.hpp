#pragma once
// Set-up of an observation of the engine's rendered output: the consumer's
// policy is checked, then the wake-up channel, the packet ring and the packet
// interval are built. Cold; the render path only uses what this built.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "synth/errors/texts.hpp"

namespace synth {

// Why an observation of the rendered output cannot be set up or continued.
struct ObservationError {
  enum class Kind : std::uint8_t {
    InvalidPolicy = 0,
    InvalidSampleRate = 1,
    RateMismatch = 2,  // observation and engine rates
    IdentityExhausted = 3,
    SourceStopped = 4,
    NothingSelected = 5,
    TrackUnavailable = 6,
    GraphChanged = 7,  // the new generation
    ClockBackwards = 8,
    ClockAlreadyStarted = 9,
    NoSafeSample = 10,
    Probe = 11,  // the engine's probe error
  };

  Kind kind = Kind::InvalidPolicy;
  std::uint32_t observation_rate = 0;
  std::uint32_t engine_rate = 0;
  std::uint64_t generation = 0;
  ProbeError probe{};

  static ObservationError of(Kind kind) noexcept;
  static ObservationError rate_mismatch(std::uint32_t observation, std::uint32_t engine) noexcept;
  static ObservationError graph_changed(std::uint64_t generation) noexcept;
  static ObservationError probe_failed(const ProbeError& error) noexcept;

  std::uint32_t code() const noexcept { return static_cast<std::uint32_t>(kind); }

  // The variants without fields, by their names.
  static const ObservationError InvalidPolicy;
  static const ObservationError InvalidSampleRate;
  static const ObservationError IdentityExhausted;
  static const ObservationError SourceStopped;
  static const ObservationError NothingSelected;
  static const ObservationError TrackUnavailable;
  static const ObservationError ClockBackwards;
  static const ObservationError ClockAlreadyStarted;
  static const ObservationError NoSafeSample;

  friend bool operator==(const ObservationError&, const ObservationError&) = default;
};

inline const ObservationError ObservationError::InvalidPolicy{.kind = Kind::InvalidPolicy};
inline const ObservationError ObservationError::InvalidSampleRate{.kind = Kind::InvalidSampleRate};
inline const ObservationError ObservationError::IdentityExhausted{.kind = Kind::IdentityExhausted};
inline const ObservationError ObservationError::SourceStopped{.kind = Kind::SourceStopped};
inline const ObservationError ObservationError::NothingSelected{.kind = Kind::NothingSelected};
inline const ObservationError ObservationError::TrackUnavailable{.kind = Kind::TrackUnavailable};
inline const ObservationError ObservationError::ClockBackwards{.kind = Kind::ClockBackwards};
inline const ObservationError ObservationError::ClockAlreadyStarted{.kind = Kind::ClockAlreadyStarted};
inline const ObservationError ObservationError::NoSafeSample{.kind = Kind::NoSafeSample};

std::string display_text(const ObservationError& error);

// Wakes the observation consumer; counts pending wake-ups up to its capacity.
class ObservationWakeChannel {
 public:
  // Capacity max(requested, 4).
  static std::shared_ptr<ObservationWakeChannel> create(std::uint64_t requested_capacity);

  explicit ObservationWakeChannel(std::uint64_t capacity) noexcept : capacity_(capacity) {}

  std::uint64_t capacity() const noexcept { return capacity_; }
  // False when the capacity is already pending.
  bool notify() noexcept;
  // True when a wake-up was pending, and takes it.
  bool take() noexcept;

 private:
  std::uint64_t capacity_;
  std::atomic<std::uint64_t> pending_{0};
};

// One packet of observed audio; the observation code owns its layout.
struct alignas(8) ObservationPacket {
  std::array<std::uint8_t, 640> bytes{};
};
static_assert(sizeof(ObservationPacket) == 640);

struct ObservationPacketRing {
  explicit ObservationPacketRing(std::uint64_t capacity);

  std::uint64_t capacity = 0;
  std::uint64_t mask = 0;
  std::unique_ptr<ObservationPacket[]> packets;
  std::array<std::atomic<std::uint64_t>, 5> counters{};
  std::atomic<bool> flag{true};
};

struct ObservationSource {
  std::uint64_t identity = 0;
  std::uint64_t renderer_identity = 0;
  std::shared_ptr<ObservationWakeChannel> wake;
  std::shared_ptr<ObservationWakeChannel> consumer_wake;
  std::shared_ptr<ObservationPacketRing> ring;
  std::shared_ptr<ObservationPacketRing> consumer_ring;
  std::uint64_t interval_frames = 0;
  std::uint32_t sample_rate = 0;

  // Checks the policy (1..=64 packets, 1..=1000000 microseconds) before the
  // rate (8000..=384000 Hz); nothing is allocated before both pass.
  static std::expected<ObservationSource, ObservationError> create(std::uint32_t sample_rate,
                                                                   std::uint64_t identity, std::uint64_t packets,
                                                                   std::uint32_t interval_us);
};

}  // namespace synth
