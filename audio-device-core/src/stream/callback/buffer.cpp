/*
 * Fills device buffers of ten sample formats from a source that renders stereo float planes. The
 * device calls a format-specific callback, which on its first call claims the render state from a
 * shared handoff slot and plays silence if it gets none. Each buffer is then cut into chunks no
 * larger than the planes; a chunk is announced with its playback instant, rendered, copied to the
 * optional capture, and interleaved and converted. The playback instant comes from the device's
 * own timestamps, and is left out when these are missing or implausible.
 */
#include <cmath>
#include <limits>

#include "audio/device/priority.hpp"
#include "audio/stream/callback.hpp"
#include "base/num.hpp"

namespace audio {

// Both planes get their full size here, so that filling a buffer later needs no allocation on the
// device thread.
DeviceCallbackState::DeviceCallbackState(EngineOutputState output, std::size_t buffer_frames, std::size_t channels,
                                         std::optional<PendingPromotion> promotion)
    : source(std::move(output.source)),
      capture(std::move(output.capture)),
      sample_rate(output.sample_rate),
      left(buffer_frames, 0.0f),
      right(buffer_frames, 0.0f),
      channels(channels),
      chunk_limit(buffer_frames),
      pending_promotion(promotion) {}

DeviceCallbackState::~DeviceCallbackState() {
  // Explicit resets fix the order, source before capture, whatever order the members are declared
  // in.
  source.reset();
  capture.reset();
}

namespace callback {
namespace {

constexpr std::uint64_t kMaxAheadNanos = 2'000'000'000;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

template <class T>
struct Sample;

template <>
struct Sample<std::int8_t> {
  static constexpr std::int8_t silence = 0;
  // Full scale is 128, so 0.5 becomes 64 and -1.0 becomes -128, while 1.0 gives 128 and has to be
  // clamped to 127.
  static std::int8_t from(float v) noexcept { return base::saturating_cast<std::int8_t>(base::fclamp(v * 128.0f, -128.0f, 127.0f)); }
};
template <>
struct Sample<std::uint8_t> {
  static constexpr std::uint8_t silence = 128;
  // Flipping the top bit of the signed result shifts the range up by 128: -128 becomes 0, 0
  // becomes 128 and 127 becomes 255. The wider unsigned formats use the same step.
  static std::uint8_t from(float v) noexcept { return static_cast<std::uint8_t>(static_cast<std::uint8_t>(Sample<std::int8_t>::from(v)) ^ 0x80u); }
};
template <>
struct Sample<std::int16_t> {
  static constexpr std::int16_t silence = 0;
  static std::int16_t from(float v) noexcept { return base::saturating_cast<std::int16_t>(base::fclamp(v * 32768.0f, -32768.0f, 32767.0f)); }
};
template <>
struct Sample<std::uint16_t> {
  static constexpr std::uint16_t silence = 32768;
  static std::uint16_t from(float v) noexcept { return static_cast<std::uint16_t>(static_cast<std::uint16_t>(Sample<std::int16_t>::from(v)) ^ 0x8000u); }
};
template <>
struct Sample<std::int32_t> {
  static constexpr std::int32_t silence = 0;
  // There is no float clamp here because 2147483647 has no exact float value; the saturating cast
  // turns 1.0, which scales to 2147483648, into the largest integer.
  static std::int32_t from(float v) noexcept { return base::saturating_cast<std::int32_t>(v * 2147483648.0f); }
};
template <>
struct Sample<std::uint32_t> {
  static constexpr std::uint32_t silence = 0x80000000u;
  static std::uint32_t from(float v) noexcept { return static_cast<std::uint32_t>(Sample<std::int32_t>::from(v)) ^ 0x80000000u; }
};
template <>
struct Sample<std::int64_t> {
  static constexpr std::int64_t silence = 0;
  static std::int64_t from(float v) noexcept { return base::saturating_cast<std::int64_t>(v * 9223372036854775808.0f); }
};
template <>
struct Sample<std::uint64_t> {
  static constexpr std::uint64_t silence = 0x8000000000000000ull;
  static std::uint64_t from(float v) noexcept { return static_cast<std::uint64_t>(Sample<std::int64_t>::from(v)) ^ 0x8000000000000000ull; }
};
template <>
struct Sample<float> {
  static constexpr float silence = 0.0f;
  static float from(float v) noexcept { return v; }
};
template <>
struct Sample<double> {
  static constexpr double silence = 0.0;
  static double from(float v) noexcept { return static_cast<double>(v); }
};

template <class T>
void fill_silence(std::span<T> buffer) noexcept {
  for (T& s : buffer) s = Sample<T>::silence;
}

// NaN and infinities become silence rather than full scale; finite values are limited to the range
// -1 to 1 before conversion.
float playable(float v) noexcept {
  if (!std::isfinite(v)) return 0.0f;
  return base::fclamp(v, -1.0f, 1.0f);
}

// Carries whole seconds out of the nanosecond sum: 100 s 999'000'000 ns plus 10'666'667 ns gives
// 101 s 9'666'667 ns.
std::optional<pcm::HostInstant> add_nanos(pcm::HostInstant at, std::uint64_t seconds, std::uint64_t nanos) noexcept {
  std::uint64_t total_nanos = static_cast<std::uint64_t>(at.nanos) + nanos;
  seconds += total_nanos / kNanosPerSecond;
  total_nanos %= kNanosPerSecond;
  // Compares against the room left before adding, since the unsigned sum would otherwise wrap
  // round to an early instant.
  if (at.seconds > std::numeric_limits<std::uint64_t>::max() - seconds) return std::nullopt;
  return pcm::HostInstant{at.seconds + seconds, static_cast<std::uint32_t>(total_nanos)};
}

// The handoff slot may be shared by several callbacks, and the one that wins the exchange in
// take_state() owns the state from then on. The state dies with the callback.
template <class T>
class FormatCallback final : public DataCallback {
public:
  FormatCallback(std::shared_ptr<CallbackHandoff> handoff, std::uint32_t sample_rate) noexcept
      : handoff_(std::move(handoff)), sample_rate_(sample_rate) {}

  // The samples argument counts values of T, not bytes or frames, as it becomes the length of the
  // span.
  void on_data(void* data, std::size_t samples, const CallbackTimes& times) noexcept override {
    std::span<T> buffer(static_cast<T*>(data), samples);
    if (!state_) take_state();
    if (!state_) {
      fill_silence(buffer);
      return;
    }
    if (restarted_.load(std::memory_order_acquire)) {
      restarted_.store(false, std::memory_order_relaxed);
      // The fill consumes pending_promotion, so it is refilled from the copy that take_state()
      // kept.
      state_->pending_promotion = promotion_;
    }
    const auto base = base_instant(pcm::HostInstant::now(), times);
    fill_device_buffer(buffer, *state_, base, sample_rate_);
  }

  // A restarted stream calls from a new thread, which is promoted again.
  void on_restart() noexcept override { restarted_.store(true, std::memory_order_release); }

private:
  void take_state() noexcept {
    std::uint8_t expected = 0;
    // The flag is claimed even if the slot turns out to be empty. This callback then stays silent,
    // because its later exchanges fail too.
    if (!handoff_->taken.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    if (!handoff_->state) return;
    state_.emplace(std::move(*handoff_->state));
    handoff_->state.reset();
    promotion_ = state_->pending_promotion;
  }

  std::optional<DeviceCallbackState> state_;
  std::optional<PendingPromotion> promotion_;
  std::atomic<bool> restarted_{false};
  std::shared_ptr<CallbackHandoff> handoff_;
  std::uint32_t sample_rate_;
};

} // namespace

// Moves the host clock's now forward by the distance between callback and playback time. Missing
// times, playback before the callback, or a lead above two seconds give no instant; a lead of
// exactly two seconds is accepted.
std::optional<pcm::HostInstant> base_instant(pcm::HostInstant now, const CallbackTimes& times) noexcept {
  if (!times.callback_nanos || !times.playback_nanos) return std::nullopt;
  const std::int64_t callback = *times.callback_nanos;
  const std::int64_t playback = *times.playback_nanos;
  if (playback < callback) return std::nullopt;
  // Both lie on one clock, so the difference of two non-negative-ordered
  // values fits once it is known to be small.
  const std::uint64_t ahead = static_cast<std::uint64_t>(playback) - static_cast<std::uint64_t>(callback);
  if (ahead > kMaxAheadNanos) return std::nullopt;
  return add_nanos(now, 0, ahead);
}

std::optional<pcm::HostInstant> instant_plus(pcm::HostInstant base, double seconds) noexcept {
  // The negated comparison also rejects NaN, and the upper bound of 2^64 keeps the cast to an
  // unsigned integer defined.
  if (!(seconds >= 0.0) || seconds >= 18446744073709551616.0) return std::nullopt;
  const double whole = std::trunc(seconds);
  std::uint64_t secs = static_cast<std::uint64_t>(whole);
  // Rounding can yield a full 1'000'000'000 here, which add_nanos() carries into the seconds.
  auto nanos = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e9));
  return add_nanos(base, secs, nanos);
}

// The capture sees the rendered planes before clamping and channel mapping; the result of its push
// is ignored, so it cannot hold up playback with an error.
void render_planar(DeviceCallbackState& state, std::span<float> left, std::span<float> right) noexcept {
  state.source->render(left, right);
  if (state.capture) (void)state.capture->push(left, right, state.sample_rate);
}

template <class T>
void fill_device_buffer(std::span<T> buffer, DeviceCallbackState& state, std::optional<pcm::HostInstant> base,
                        std::uint32_t sample_rate) noexcept {
  // The exchange empties the slot before the call, so a refused promotion is not tried again. It
  // runs ahead of the capacity test, and so takes place even if the buffer ends up silent.
  if (auto promotion = std::exchange(state.pending_promotion, std::nullopt)) {
    priority::promote_current_thread(promotion->buffer_frames, promotion->sample_rate);
  }
  // A chunk must fit both planes as well as the limit, or the render would write past the shorter
  // one.
  std::size_t capacity = state.chunk_limit;
  if (state.left.size() < capacity) capacity = state.left.size();
  if (state.right.size() < capacity) capacity = state.right.size();
  if (capacity == 0 || !state.source) {
    fill_silence(buffer);
    return;
  }
  const std::size_t width = state.channels < 1 ? 1 : state.channels;
  // A whole multiple of the frame width, so just the last chunk can end in a partial frame.
  const std::size_t chunk_samples = capacity * width;
  const double rate = sample_rate < 1 ? 1.0 : static_cast<double>(sample_rate);
  const bool mono = state.channels < 2;

  std::size_t remaining = buffer.size();
  T* out = buffer.data();
  bool audible = false;
  for (std::size_t k = 0; remaining > 0; ++k) {
    const std::size_t n = remaining < chunk_samples ? remaining : chunk_samples;
    const std::size_t frames = n / width;
    if (frames >= 1) {
      std::optional<pcm::HostInstant> at;
      // Earlier chunks were full, so k * capacity is the frame offset: with 512 frames at 48000 Hz
      // the second chunk lies 10.666667 ms after the base.
      if (base) at = instant_plus(*base, static_cast<double>(k * capacity) / rate);
      state.source->set_pending_playback(at);
      render_planar(state, std::span(state.left.data(), frames), std::span(state.right.data(), frames));
    }
    for (std::size_t i = 0, s = 0; s < n; ++i) {
      for (std::size_t c = 0; c < width && s < n; ++c, ++s) {
        // Samples beyond the last whole frame have no rendered data. Five samples on two channels
        // make two frames and one silent sample.
        if (i >= frames) {
          out[s] = Sample<T>::silence;
          continue;
        }
        float v;
        if (mono) {
          v = (state.left[i] + state.right[i]) * 0.5f;
        } else if (c == 0) {
          v = state.left[i];
        } else if (c == 1) {
          v = state.right[i];
        } else {
          v = 0.0f;
        }
        const float p = playable(v);
        audible = audible || p > kInaudible || p < -kInaudible;
        out[s] = Sample<T>::from(p);
      }
    }
    out += n;
    remaining -= n;
  }
  // Counts frames in an unbroken silent run: one audible sample in the buffer sets it back to 0.
  // The early return above leaves the count as it was.
  if (state.silent_frames) {
    if (audible) {
      state.silent_frames->store(0, std::memory_order_relaxed);
    } else {
      state.silent_frames->fetch_add(buffer.size() / width, std::memory_order_relaxed);
    }
  }
}

// The template body lives in this source file, so each sample type must be instantiated here for
// callers elsewhere to link.
#define AUDIO_FILL_INSTANCE(T)                                                                                     \
  template void fill_device_buffer<T>(std::span<T>, DeviceCallbackState&, std::optional<pcm::HostInstant>,        \
                                      std::uint32_t) noexcept;
AUDIO_FILL_INSTANCE(std::int8_t)
AUDIO_FILL_INSTANCE(std::int16_t)
AUDIO_FILL_INSTANCE(std::int32_t)
AUDIO_FILL_INSTANCE(std::int64_t)
AUDIO_FILL_INSTANCE(std::uint8_t)
AUDIO_FILL_INSTANCE(std::uint16_t)
AUDIO_FILL_INSTANCE(std::uint32_t)
AUDIO_FILL_INSTANCE(std::uint64_t)
AUDIO_FILL_INSTANCE(float)
AUDIO_FILL_INSTANCE(double)
#undef AUDIO_FILL_INSTANCE

std::unique_ptr<DataCallback> data_callback(SampleFormat format, std::shared_ptr<CallbackHandoff> handoff,
                                            std::uint32_t sample_rate) {
  switch (format) {
  case SampleFormat::I8: return std::make_unique<FormatCallback<std::int8_t>>(std::move(handoff), sample_rate);
  case SampleFormat::I16: return std::make_unique<FormatCallback<std::int16_t>>(std::move(handoff), sample_rate);
  case SampleFormat::I32: return std::make_unique<FormatCallback<std::int32_t>>(std::move(handoff), sample_rate);
  case SampleFormat::I64: return std::make_unique<FormatCallback<std::int64_t>>(std::move(handoff), sample_rate);
  case SampleFormat::U8: return std::make_unique<FormatCallback<std::uint8_t>>(std::move(handoff), sample_rate);
  case SampleFormat::U16: return std::make_unique<FormatCallback<std::uint16_t>>(std::move(handoff), sample_rate);
  case SampleFormat::U32: return std::make_unique<FormatCallback<std::uint32_t>>(std::move(handoff), sample_rate);
  case SampleFormat::U64: return std::make_unique<FormatCallback<std::uint64_t>>(std::move(handoff), sample_rate);
  case SampleFormat::F32: return std::make_unique<FormatCallback<float>>(std::move(handoff), sample_rate);
  case SampleFormat::F64: return std::make_unique<FormatCallback<double>>(std::move(handoff), sample_rate);
  }
  // Reached when the value matches none of the enumerators above; the caller then gets a null
  // callback.
  return nullptr;
}

} // namespace callback
} // namespace audio
