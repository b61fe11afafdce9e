#pragma once
// A bank of up to 32 sample-and-hold channels that share a clock, a reset
// and a capture enable. Each channel may have its own clock and reset, a
// capture mode over a Schmitt-trigger clock, and a gain and offset applied
// to the held value. The bank runs in binary32 and, for binary64 graphs, in
// binary64; both sanitise their settings in binary32.
#include <array>
#include <cstdint>
#include <span>

namespace synth {

inline constexpr std::uint32_t kHoldBankChannels = 32;

// Any other mode byte counts as `Rising`.
enum class CaptureMode : std::uint8_t { Rising = 0, Falling = 1, Both = 2, TrackHigh = 3, TrackLow = 4 };

struct HoldChannelSettings {
  float threshold = 0.5f;
  float hysteresis = 0.0f;
  float gain = 1.0f;
  float offset = 0.0f;
  float reset_value = 0.0f;
  std::uint8_t mode = 0;
};

template <typename T>
struct HoldBankStateOf {
  std::array<std::uint8_t, kHoldBankChannels> clock_high{};
  std::array<std::uint8_t, kHoldBankChannels> reset_latch{};
  std::array<T, kHoldBankChannels> held{};
  std::uint8_t shared_reset_latch = 0;
  // Clear until the first frame has loaded every reset value.
  std::uint8_t initialised = 0;
  // The channels processed, 1..32.
  std::uint8_t channels = 1;
};

template <typename T>
struct HoldSignal {
  bool present = false;
  T value = 0;
};

template <typename T>
struct HoldBankFrameOf {
  struct Channel {
    HoldSignal<T> clock;
    HoldSignal<T> reset;
    T input = 0;
  };
  std::array<Channel, kHoldBankChannels> channels{};
  HoldSignal<T> shared_clock;
  HoldSignal<T> shared_reset;
  bool capture_enabled = true;
};

template <typename T>
struct HoldBankOutputOf {
  struct Channel {
    T held = 0;
    T mapped = 0;
    std::uint8_t captured = 0;
    std::uint8_t tracking = 0;
  };
  std::array<Channel, kHoldBankChannels> channels{};
  std::uint8_t any_captured = 0;
  std::uint8_t any_tracking = 0;
};

using HoldBankState = HoldBankStateOf<float>;
using HoldBankState64 = HoldBankStateOf<double>;
using HoldBankFrame = HoldBankFrameOf<float>;
using HoldBankFrame64 = HoldBankFrameOf<double>;
using HoldBankOutput = HoldBankOutputOf<float>;
using HoldBankOutput64 = HoldBankOutputOf<double>;

struct HoldBank {
  // One frame over `channels` channels (0 runs one, more than 32 run 32);
  // channels beyond `settings` take the default settings.
  static HoldBankOutput process(HoldBankState& state, std::span<const HoldChannelSettings> settings,
                                std::uint32_t channels, const HoldBankFrame& frame) noexcept;
  static HoldBankOutput64 process(HoldBankState64& state, std::span<const HoldChannelSettings> settings,
                                  std::uint32_t channels, const HoldBankFrame64& frame) noexcept;

  // Clears every clock state and reset latch and the initialised flag, so
  // that the next frame reloads the reset values. Held values are kept
  // until then.
  static void clear(HoldBankState& state) noexcept;
  static void clear(HoldBankState64& state) noexcept;
};

namespace hold_bank {
// The channels a count runs: 0 gives 1, above 32 gives 32.
std::uint8_t channels_run(std::uint32_t count) noexcept;
// A mode control clamped to 0..255 and truncated (NaN 0); above 4 is 0.
std::uint8_t mode_of(float control) noexcept;
std::uint8_t mode_of(double control) noexcept;
}  // namespace hold_bank

}  // namespace synth
