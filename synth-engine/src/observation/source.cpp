/*
 * Builds observation sources from a checked policy and supplies their wake channel, packet ring
 * and error texts. ObservationSource::create validates first, then stores one ring and one wake
 * channel under both the source's own and the consumer's handles, so the two ends share state. The
 * wake channel is a bounded counter that notify raises and take lowers, without locks.
 */
#include "synth/observation/source.hpp"

#include <algorithm>
#include <bit>

namespace synth {

ObservationError ObservationError::of(Kind kind) noexcept {
  ObservationError error;
  error.kind = kind;
  return error;
}

ObservationError ObservationError::rate_mismatch(std::uint32_t observation, std::uint32_t engine) noexcept {
  ObservationError error = of(Kind::RateMismatch);
  error.observation_rate = observation;
  error.engine_rate = engine;
  return error;
}

ObservationError ObservationError::graph_changed(std::uint64_t generation) noexcept {
  ObservationError error = of(Kind::GraphChanged);
  error.generation = generation;
  return error;
}

ObservationError ObservationError::probe_failed(const ProbeError& probe) noexcept {
  ObservationError error = of(Kind::Probe);
  error.probe = probe;
  return error;
}

std::string display_text(const ObservationError& error) {
  using Kind = ObservationError::Kind;
  switch (error.kind) {
    case Kind::InvalidPolicy:
      return "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds";
    case Kind::InvalidSampleRate: return "observation sample rate must be 8..=384kHz";
    case Kind::RateMismatch:
      return "observation rate " + std::to_string(error.observation_rate) + " differs from engine rate " +
             std::to_string(error.engine_rate);
    case Kind::IdentityExhausted: return "observation request identities are exhausted";
    case Kind::SourceStopped: return "observation source stopped";
    case Kind::NothingSelected: return "no observation selected";
    case Kind::TrackUnavailable: return "selected audio track is unavailable";
    case Kind::GraphChanged: return "audio graph changed to generation " + std::to_string(error.generation);
    case Kind::ClockBackwards: return "observation source clock moved backwards";
    case Kind::ClockAlreadyStarted: return "observation source clock already started";
    case Kind::NoSafeSample: return "source rendering did not leave a safely observable sample";
    case Kind::Probe: return display_text(error.probe);
  }
  // Reached only when the kind matches no case above; it repeats the SourceStopped text.
  return "observation source stopped";
}

// A request below 4 is raised to 4, so 1 gives 4 and 10 stays 10.
std::shared_ptr<ObservationWakeChannel> ObservationWakeChannel::create(std::uint64_t requested_capacity) {
  return std::make_shared<ObservationWakeChannel>(std::max<std::uint64_t>(requested_capacity, 4));
}

// Adds one pending wake, or returns false and leaves the count alone when it is already at
// capacity. A failed exchange reloads pending, so the limit is tested again before each retry.
bool ObservationWakeChannel::notify() noexcept {
  std::uint64_t pending = pending_.load(std::memory_order_relaxed);
  while (pending < capacity_) {
    // Release here pairs with the acquire in take, so what the notifier wrote beforehand is
    // visible to the thread that takes this wake.
    if (pending_.compare_exchange_weak(pending, pending + 1, std::memory_order_release, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// Removes one pending wake. Testing for zero before each exchange keeps the unsigned count from
// wrapping below zero.
bool ObservationWakeChannel::take() noexcept {
  std::uint64_t pending = pending_.load(std::memory_order_relaxed);
  while (pending > 0) {
    if (pending_.compare_exchange_weak(pending, pending - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// The mask selects a slot only if the capacity is a power of two: capacity 8 gives mask 7, and
// position 9 lands in slot 1. ObservationSource::create rounds the size to ensure this.
ObservationPacketRing::ObservationPacketRing(std::uint64_t ring_capacity)
    : capacity(ring_capacity), mask(ring_capacity - 1), packets(new ObservationPacket[ring_capacity]()) {}

std::expected<ObservationSource, ObservationError> ObservationSource::create(std::uint32_t sample_rate,
                                                                             std::uint64_t identity,
                                                                             std::uint64_t packets,
                                                                             std::uint32_t interval_us) {
  // Policy and rate are checked before anything is allocated, with both ends of each range
  // accepted.
  if (packets < 1 || packets > 64 || interval_us < 1 || interval_us > 1000000) {
    return std::unexpected(ObservationError::InvalidPolicy);
  }
  if (sample_rate < 8000 || sample_rate > 384000) return std::unexpected(ObservationError::InvalidSampleRate);

  ObservationSource source;
  source.identity = identity;
  source.renderer_identity = identity;
  source.wake = ObservationWakeChannel::create(4);
  source.consumer_wake = source.wake;
  // Rounds up to a power of two of at least 2, so the ring can hold more than was asked for: 1
  // gives 2, 5 gives 8, 64 stays 64.
  source.ring = std::make_shared<ObservationPacketRing>(std::bit_ceil(std::max<std::uint64_t>(packets, 2)));
  source.consumer_ring = source.ring;
  // The product needs 64 bits: 384000 times 1000000 does not fit in 32. Rounding up keeps the
  // interval at one frame or more; 44100 Hz with 1000 us gives 44.1, stored as 45.
  const std::uint64_t product = std::uint64_t{sample_rate} * interval_us;
  source.interval_frames = product / 1000000 + (product % 1000000 != 0 ? 1 : 0);
  source.sample_rate = sample_rate;
  return source;
}

}  // namespace synth
