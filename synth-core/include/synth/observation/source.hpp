#pragma once
// Set-up of an observation of the engine's rendered output: the consumer's
// policy is checked, then the wake-up channel, the packet ring and the packet
// interval are built. Cold; the render path only uses what this built.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace synth {

enum class ObservationError : std::uint8_t {
  InvalidPolicy,
  InvalidSampleRate,
};

std::string_view display_text(ObservationError error) noexcept;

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
