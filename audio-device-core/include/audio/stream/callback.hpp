#pragma once
// The device data callback: renders the engine's planar stereo in chunks,
// maps it onto the device's channels and converts every sample to the
// device's format. Runs on the library's real-time thread; never allocates,
// locks or waits.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/device/backend.hpp"
#include "audio/engine_output/output_state.hpp"
#include "pcm/host_instant.hpp"

namespace audio {

struct PendingPromotion {
  std::uint32_t buffer_frames = 0;
  std::uint32_t sample_rate = 0;
};

struct DeviceCallbackState {
  std::optional<pcm::RenderSource> source;
  std::optional<pcm::WaveformCaptureWriter> capture;
  std::uint32_t sample_rate = 0;
  std::vector<float> left;
  std::vector<float> right;
  std::size_t channels = 1;
  std::size_t chunk_limit = 0;
  std::optional<PendingPromotion> pending_promotion;
  // Frames rendered since the last audible sample, for the output's owner;
  // none: not counted.
  std::shared_ptr<std::atomic<std::uint64_t>> silent_frames;

  DeviceCallbackState() = default;
  DeviceCallbackState(EngineOutputState output, std::size_t buffer_frames, std::size_t channels,
                      std::optional<PendingPromotion> promotion);
  DeviceCallbackState(DeviceCallbackState&&) noexcept = default;
  DeviceCallbackState& operator=(DeviceCallbackState&&) noexcept = default;
  // The render source goes first (a render-ahead source stops its worker),
  // then the capture, then the buffers.
  ~DeviceCallbackState();
};

// The one-shot slot through which the stream opening hands the state to the
// first data callback.
struct CallbackHandoff {
  std::optional<DeviceCallbackState> state;
  std::atomic<std::uint8_t> taken{0};
};

namespace callback {

// A sample this close to zero is silence: half a 16-bit step, so it plays
// as zero on a 16-bit device.
inline constexpr float kInaudible = 1.0f / 65536.0f;

// Fills the whole interleaved buffer from the state's render source; the
// base instant is when the buffer's first frame is expected to play.
// Instantiated for the ten sample types.
template <class T>
void fill_device_buffer(std::span<T> buffer, DeviceCallbackState& state, std::optional<pcm::HostInstant> base,
                        std::uint32_t sample_rate) noexcept;

void render_planar(DeviceCallbackState& state, std::span<float> left, std::span<float> right) noexcept;

// The host instant at which a callback's first frame plays: `now` plus how
// far the library's playback instant lies past its callback instant, when
// that is 0..=2 s.
std::optional<pcm::HostInstant> base_instant(pcm::HostInstant now, const CallbackTimes& times) noexcept;

// `base` plus `seconds`, rounded to the nearest nanosecond; none on overflow.
std::optional<pcm::HostInstant> instant_plus(pcm::HostInstant base, double seconds) noexcept;

// The data callback of one sample format, holding a reference to the hand-off.
std::unique_ptr<DataCallback> data_callback(SampleFormat format, std::shared_ptr<CallbackHandoff> handoff,
                                            std::uint32_t sample_rate);

} // namespace callback
} // namespace audio
