/*
 * Plays through PortAudio: the backend lists devices, a device probes its formats and builds a
 * stream, and the stream passes PortAudio's callbacks to the data callback and error handler it
 * was given. They share one process-wide session, whose mutex guards opening, starting, stopping,
 * probing and listing. Devices and open streams hold leases, which keep a new listing from
 * restarting PortAudio under them. Audio is rendered on PortAudio's own thread without that mutex,
 * and two atomic flags tell that thread whether a stream's end was asked for.
 */
#include "audio/device/portaudio.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>

#include <alsa/asoundlib.h>
#include <portaudio.h>

namespace audio {
namespace {

// Rates probed for the supported ranges.
constexpr std::array<double, 11> kStandardRates{8000,  11025, 16000, 22050,  32000, 44100,
                                                 48000, 88200, 96000, 176400, 192000};
// The formats PortAudio offers, the preferred first.
constexpr std::array<std::pair<SampleFormat, PaSampleFormat>, 5> kFormats{{
    {SampleFormat::F32, paFloat32},
    {SampleFormat::I32, paInt32},
    {SampleFormat::I16, paInt16},
    {SampleFormat::I8, paInt8},
    {SampleFormat::U8, paUInt8},
}};

// Formats missing from the table, such as I64 or F64, give none, and build_output_stream turns
// that into an error.
std::optional<PaSampleFormat> pa_format(SampleFormat format) {
  for (const auto& [ours, theirs] : kFormats) {
    if (ours == format) return theirs;
  }
  return std::nullopt;
}

std::string pa_text(PaError error) {
  std::string text = Pa_GetErrorText(error);
  // This code only says that the host API failed, so the host's own text, when there is one, is
  // added in brackets.
  if (error == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText && info->errorText[0]) {
      text += " (";
      text += info->errorText;
      text += ")";
    }
  }
  return text;
}

// ALSA reports every plugin it cannot open on standard error while
// PortAudio probes devices; the probe's own result is what counts.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// One PortAudio session for the process. Devices and streams hold a lease;
// the session is initialised again for a listing only while none is held.
class Session {
public:
  static Session& get() {
    static Session session;
    return session;
  }
  std::mutex& mutex() { return mutex_; }

  // Under the mutex. Initialises PortAudio, or with `again` initialises it
  // anew (so that its device list is current) when nothing holds a lease.
  std::expected<void, std::string> refresh(bool again) {
    // Terminating ends every device index and open stream, so it must wait until no lease is left.
    // While one is held, a listing shows the devices PortAudio found when it was last initialised.
    if (again && initialised_ && leases_ == 0) {
      Pa_Terminate();
      initialised_ = false;
    }
    if (!initialised_) {
      // Set before Pa_Initialize, because that call already probes the devices.
      snd_lib_error_set_handler(&quiet_alsa);
      const PaError e = Pa_Initialize();
      if (e != paNoError) return std::unexpected(pa_text(e));
      initialised_ = true;
    }
    return {};
  }
  // Under the mutex.
  void acquire() { ++leases_; }
  // Takes the mutex itself, unlike acquire(). The mutex is not recursive, so a Lease destroyed by
  // a thread that already holds it would deadlock.
  void release() {
    std::lock_guard lock(mutex_);
    --leases_;
  }

private:
  std::mutex mutex_;
  bool initialised_ = false;
  std::size_t leases_ = 0;
};

class Lease {
public:
  // Under the session's mutex.
  Lease() { Session::get().acquire(); }
  ~Lease() { Session::get().release(); }
  // A copy would give back a lease that was never counted.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
};

// PortAudio keeps a raw pointer to this object as its callback argument, so the object must stay
// at one address and close its stream before its members go.
class PaOutputStream final : public Stream {
public:
  PaOutputStream(std::unique_ptr<DataCallback> data, std::shared_ptr<StreamErrorHandler> errors, int channels)
      : data_(std::move(data)), errors_(std::move(errors)), channels_(static_cast<std::size_t>(channels)) {}

  ~PaOutputStream() override {
    if (!stream_) return;
    // Set before the abort, which makes PortAudio call on_finished; otherwise a normal close would
    // be reported as a lost device.
    stopping_.store(true);
    // This lock ends with the destructor's body, before lease_ is destroyed and takes the same
    // mutex to release itself.
    std::lock_guard lock(Session::get().mutex());
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

  std::expected<void, std::string> open(PaStreamParameters params, double rate, unsigned long frames) {
    {
      std::lock_guard lock(Session::get().mutex());
      lease_.emplace();
      PaError e = Pa_OpenStream(&stream_, nullptr, &params, rate, frames, paClipOff | paDitherOff, &on_data, this);
      if (e != paNoError) {
        // A null stream_ tells the destructor that there is nothing to abort or close.
        stream_ = nullptr;
        return std::unexpected(pa_text(e));
      }
      // Installed while the stream is still stopped, as PortAudio requires. If this fails, stream_
      // stays set and the destructor closes it.
      e = Pa_SetStreamFinishedCallback(stream_, &on_finished);
      if (e != paNoError) return std::unexpected(pa_text(e));
    }
    return {};
  }

  std::expected<void, std::string> play() override {
    std::lock_guard lock(Session::get().mutex());
    const PaError e = Pa_StartStream(stream_);
    if (e != paNoError) return std::unexpected(pa_text(e));
    // PortAudio's queue is fixed once the stream runs.
    if (const PaStreamInfo* info = Pa_GetStreamInfo(stream_); info && info->outputLatency > 0.0) {
      // Seconds times the stream's actual rate gives frames: 0.02 s at 48000 Hz is reported as
      // 960.
      errors_->on_queue(static_cast<std::uint32_t>(std::lround(info->outputLatency * info->sampleRate)));
    }
    return {};
  }

  // Stopped, PortAudio's stream thread ends and the device takes nothing;
  // the abort drops what the device buffer holds. Started again, PortAudio
  // runs the callback on a new thread.
  std::expected<void, std::string> suspend() override {
    std::lock_guard lock(Session::get().mutex());
    if (paused_.load()) return {};
    // Set before the abort for the same reason as stopping_ in the destructor: on_finished must
    // already see that this end was asked for.
    paused_.store(true);
    const PaError e = Pa_AbortStream(stream_);
    if (e != paNoError) return std::unexpected(pa_text(e));
    return {};
  }

  std::expected<void, std::string> resume() override {
    std::lock_guard lock(Session::get().mutex());
    if (!paused_.load()) return {};
    // Called while no stream thread runs, so it cannot overlap on_data, which may start as soon as
    // Pa_StartStream does.
    data_->on_restart();
    // Cleared before the start, so that a device failing right after it is reported.
    paused_.store(false);
    const PaError e = Pa_StartStream(stream_);
    if (e != paNoError) return std::unexpected(pa_text(e));
    return {};
  }

private:
  static int on_data(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                     PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PaOutputStream*>(user);
    CallbackTimes times;
    // Both times at zero mean that PortAudio gave none, and times keeps its defaults. Otherwise
    // seconds become nanoseconds: 1.5 gives 1500000000.
    if (time && (time->currentTime != 0.0 || time->outputBufferDacTime != 0.0)) {
      times.callback_nanos = std::llround(time->currentTime * 1e9);
      times.playback_nanos = std::llround(time->outputBufferDacTime * 1e9);
    }
    if (flags & paOutputUnderflow) self->errors_->on_underflow();
    // The data callback counts samples, not frames: 256 frames of stereo are 512.
    self->data_->on_data(output, static_cast<std::size_t>(frames) * self->channels_, times);
    return paContinue;
  }

  // PortAudio has no error callback: its stream thread ends when the
  // device fails under it, which is when the device has gone away.
  static void on_finished(void* user) {
    auto* self = static_cast<PaOutputStream*>(user);
    // This may run while suspend() or the destructor holds the session's mutex and waits for the
    // stream to end, so it reads atomics and must not take that mutex.
    if (self->stopping_.load() || self->paused_.load()) return;
    self->errors_->on_error(StreamErrorKind::DeviceNotAvailable, "the output stream ended unexpectedly");
  }

  // Empty until open() fills it, because a lease may only be taken under the session's mutex.
  std::optional<Lease> lease_;
  PaStream* stream_ = nullptr;
  std::unique_ptr<DataCallback> data_;
  std::shared_ptr<StreamErrorHandler> errors_;
  std::size_t channels_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false}; // stopped by suspend(): its end is no failure
};

class PaDevice final : public Device {
public:
  // Under the session's mutex.
  explicit PaDevice(PaDeviceIndex index) : index_(index) {
    // The details are copied, as the structure belongs to PortAudio. Without it valid_ stays false
    // and the queries below return errors.
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(index)) {
      valid_ = true;
      name_ = info->name ? info->name : "";
      max_channels_ = info->maxOutputChannels;
      default_rate_ = info->defaultSampleRate;
      latency_ = info->defaultLowOutputLatency;
    }
  }

  std::expected<std::string, std::string> name() const override {
    if (!valid_) return std::unexpected(std::string("device information is not available"));
    return name_;
  }

  std::expected<std::vector<OutputConfigRange>, std::string> supported_output_configs() const override {
    if (!valid_) return std::unexpected(std::string("device information is not available"));
    std::lock_guard lock(Session::get().mutex());
    // Probed at the first request and kept for this object's life, so later calls ask PortAudio
    // nothing; the caller gets a copy.
    if (!ranges_) ranges_ = probe_ranges();
    return *ranges_;
  }

  std::expected<OutputConfig, std::string> default_output_config() const override {
    if (!valid_ || max_channels_ < 1) return std::unexpected(std::string("device has no output channels"));
    // Written as a negation so that NaN is refused too; the upper bound keeps the rounded rate
    // within 32 bits.
    if (!(default_rate_ >= 1.0) || default_rate_ > 4294967295.0) {
      return std::unexpected(std::string("device reports no default sample rate"));
    }
    OutputConfig config;
    config.sample_rate = static_cast<std::uint32_t>(std::lround(default_rate_));
    // Stereo at most: a device with 8 channels gives 2, one with a single channel gives 1.
    config.channels = static_cast<std::uint16_t>(max_channels_ < 2 ? max_channels_ : 2);
    config.format = SampleFormat::F32;
    return config;
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamConfig& config, std::unique_ptr<DataCallback> data,
      std::shared_ptr<StreamErrorHandler> errors) override {
    const auto format = pa_format(config.format);
    if (!format) {
      return std::unexpected(std::string("sample format ") + format_name(config.format) +
                             " is not supported by PortAudio");
    }
    PaStreamParameters params{};
    params.device = index_;
    params.channelCount = config.channels;
    params.sampleFormat = *format;
    params.suggestedLatency = latency_;
    auto stream = std::make_unique<PaOutputStream>(std::move(data), std::move(errors), config.channels);
    const unsigned long frames = config.buffer_frames ? *config.buffer_frames : paFramesPerBufferUnspecified;
    if (auto opened = stream->open(params, config.sample_rate, frames); !opened) {
      // Returning destroys the stream, which locks the session's mutex to close and to release its
      // lease; open() has let go of it by then.
      return std::unexpected(opened.error());
    }
    return std::unique_ptr<Stream>(std::move(stream));
  }

private:
  // Under the session's mutex.
  std::vector<OutputConfigRange> probe_ranges() const {
    std::vector<OutputConfigRange> ranges;
    // Mono, stereo and the device's full count. The third is skipped where the first two cover it:
    // a maximum of 2 probes 1 and 2, a maximum of 8 probes 1, 2 and 8.
    std::array<int, 3> counts{1, 2, max_channels_};
    for (std::size_t c = 0; c < counts.size(); ++c) {
      const int channels = counts[c];
      if (channels < 1 || channels > max_channels_ || (c == 2 && channels <= 2)) continue;
      for (const auto& [ours, theirs] : kFormats) {
        PaStreamParameters params{};
        params.device = index_;
        params.channelCount = channels;
        params.sampleFormat = theirs;
        params.suggestedLatency = latency_;
        std::optional<double> lo;
        double hi = 0;
        for (double rate : kStandardRates) {
          if (Pa_IsFormatSupported(nullptr, &params, rate) != paFormatIsSupported) continue;
          // The rates rise, so the first accepted is the lowest and the last the highest: 44100
          // and 48000 accepted give the range 44100 to 48000.
          if (!lo) lo = rate;
          hi = rate;
        }
        if (lo) {
          ranges.push_back({static_cast<std::uint16_t>(channels), static_cast<std::uint32_t>(*lo),
                            static_cast<std::uint32_t>(hi), std::nullopt, ours});
        }
      }
    }
    return ranges;
  }

  // Keeps index_ meaningful: PortAudio may number its devices anew when it is initialised again,
  // which this lease prevents.
  Lease lease_;
  PaDeviceIndex index_;
  bool valid_ = false;
  std::string name_;
  int max_channels_ = 0;
  double default_rate_ = 0;
  double latency_ = 0;
  mutable std::optional<std::vector<OutputConfigRange>> ranges_;
};

class PaBackend final : public Backend {
public:
  std::unique_ptr<Device> default_output_device() override {
    std::lock_guard lock(Session::get().mutex());
    // Does not renew the device list, so a default changed since the last initialisation may not
    // show until a listing renews it.
    if (!Session::get().refresh(false)) return nullptr;
    const PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    if (index == paNoDevice) return nullptr;
    return std::make_unique<PaDevice>(index);
  }

  std::expected<std::vector<std::unique_ptr<Device>>, std::string> output_devices() override {
    std::lock_guard lock(Session::get().mutex());
    if (auto ok = Session::get().refresh(true); !ok) return std::unexpected(ok.error());
    const PaDeviceIndex count = Pa_GetDeviceCount();
    // A negative count is a PortAudio error code.
    if (count < 0) return std::unexpected(pa_text(count));
    std::vector<std::unique_ptr<Device>> devices;
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      // Input-only devices are left out before a PaDevice, and with it a lease, is made.
      if (!info || info->maxOutputChannels < 1) continue;
      devices.push_back(std::make_unique<PaDevice>(i));
    }
    return devices;
  }
};

} // namespace

std::shared_ptr<Backend> portaudio_backend() {
  static const std::shared_ptr<Backend> backend = std::make_shared<PaBackend>();
  return backend;
}

} // namespace audio
