#pragma once
// The audio output library as the device layer sees it: devices, their
// output configurations, and output streams with a data callback and an
// error callback. PulseAudio (pulse.hpp) and PortAudio (portaudio.hpp)
// implement it; tests drive a scripted one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device/queue.hpp"

namespace audio {

// The ten sample formats a device buffer can have.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
const char* format_name(SampleFormat format) noexcept;

// A device's buffer-size capability in frames (bounds as reported, in either order).
struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  friend bool operator==(const BufferSizeRange&, const BufferSizeRange&) = default;
};

// One output configuration: what a stream can be opened with.
struct OutputConfig {
  std::optional<BufferSizeRange> buffer_size; // none: unknown
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

// A supported range of rates for one channel count and format.
struct OutputConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::optional<BufferSizeRange> buffer_size;
  SampleFormat format = SampleFormat::F32;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::uint32_t> buffer_frames; // none: the device's default
  SampleFormat format = SampleFormat::F32;
  std::chrono::milliseconds queue_step_back_after = kQueueStepBackAfter;
};

// The stream clock's view of one callback, in nanoseconds on the library's
// own clock; none when the library gave no usable times.
struct CallbackTimes {
  std::optional<std::int64_t> callback_nanos;
  std::optional<std::int64_t> playback_nanos;
};

// Called on the library's real-time thread with an interleaved buffer of
// `samples` values in the stream's sample format.
class DataCallback {
public:
  virtual ~DataCallback() = default;
  virtual void on_data(void* buffer, std::size_t samples, const CallbackTimes& times) noexcept = 0;
  // The library is about to call again from a thread of its own after the
  // stream was suspended; called while no data callback runs.
  virtual void on_restart() noexcept {}
};

enum class StreamErrorKind : std::uint8_t { DeviceNotAvailable, Other };

// Told of a stream's failures, of each dropout the library or the server
// reports (once per gap), of the audio the stream keeps queued ahead of the
// device whenever that changes, and whether the server's graph is watched
// for cycles it lost; called on the library's threads, never inside the
// data callback.
class StreamErrorHandler {
public:
  virtual ~StreamErrorHandler() = default;
  virtual void on_error(StreamErrorKind kind, const std::string& text) noexcept = 0;
  virtual void on_underflow() noexcept {}
  virtual void on_queue(std::uint32_t /*frames*/) noexcept {}
  virtual void on_graph_watch(bool /*watching*/) noexcept {}
};

// A built output stream; destroying it stops the output and the library's
// stream thread, after which neither callback runs again.
class Stream {
public:
  virtual ~Stream() = default;
  virtual std::expected<void, std::string> play() = 0;
  // While nothing is to be played: the device stops asking for audio and
  // what the stream holds is dropped, the stream staying open; no gap of a
  // suspended stream counts as a dropout. resume() plays again, from fresh
  // audio. Called on the owner's thread, never in the data callback.
  virtual std::expected<void, std::string> suspend() { return {}; }
  virtual std::expected<void, std::string> resume() { return {}; }
};

// The other names a saved choice of a device may hold, where the device is
// named by its description and the server's own name for it tells apart
// devices that share the description (name() is then "description (own)").
struct DeviceAliases {
  std::string full;        // "description (own)": this device's whatever devices are beside it
  std::string description; // possibly shared: a choice saved as this means the first device with it
};

class Device {
public:
  virtual ~Device() = default;
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual std::optional<DeviceAliases> aliases() const { return std::nullopt; }
  virtual std::expected<std::vector<OutputConfigRange>, std::string> supported_output_configs() const = 0;
  virtual std::expected<OutputConfig, std::string> default_output_config() const = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamConfig& config, std::unique_ptr<DataCallback> data, std::shared_ptr<StreamErrorHandler> errors) = 0;
};

class Backend {
public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<Device> default_output_device() = 0;
  virtual std::expected<std::vector<std::unique_ptr<Device>>, std::string> output_devices() = 0;
  // Whether `name`, which this backend does not list, means its default
  // device (a name saved by another backend that reached the same server).
  virtual bool names_default_device(std::string_view /*name*/) { return false; }
  // Why the sound server this backend plays through does not answer, with
  // the server library's text; none when it answers or none is expected.
  virtual std::optional<std::string> unanswered_server() { return std::nullopt; }
};

} // namespace audio
