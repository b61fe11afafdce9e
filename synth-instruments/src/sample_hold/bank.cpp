/*
 * Runs a bank of sample-and-hold channels one frame per call, with one template serving float and
 * double signals. For each channel it cleans the settings, follows the clock through a Schmitt
 * trigger, applies resets, and then captures or tracks the input as the mode asks. The caller owns
 * the state, which carries clock levels, reset latches and held values between frames. Clearing
 * the state makes the next frame load the reset values again.
 */
#include "synth/sample_hold/bank.hpp"

#include <cmath>

#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "synth/edges/edges.hpp"

namespace synth {

namespace {

constexpr float kHeldLimit = 1e6f;

// The settings as the bank applies them (binary32 in both widths).
struct Sanitised {
  float rise = 0.5f;  // threshold + half-width
  float fall = 0.5f;  // threshold - half-width
  float gain = 1.0f;
  float offset = 0.0f;
  float reset_value = 0.0f;
  CaptureMode mode = CaptureMode::Rising;
};

float finite_or(float value, float fallback) noexcept { return std::isfinite(value) ? value : fallback; }

Sanitised sanitise(const HoldChannelSettings& s) noexcept {
  Sanitised out;
  out.gain = finite_or(s.gain, 1.0f);
  out.offset = finite_or(s.offset, 0.0f);
  out.reset_value = finite_or(s.reset_value, 0.0f);
  const float threshold = base::fsanitize(s.threshold, 0.5f, -16.0f, 16.0f);
  // The hysteresis is the full width of the band: threshold 0.5 with hysteresis 0.2 gives rise 0.6
  // and fall 0.4.
  const float half = base::fsanitize(s.hysteresis, 0.0f, 0.0f, 32.0f) * 0.5f;
  out.rise = threshold + half;
  out.fall = threshold - half;
  out.mode = s.mode <= 4 ? static_cast<CaptureMode>(s.mode) : CaptureMode::Rising;
  return out;
}

template <typename T>
bool reset_edge(const HoldSignal<T>& signal, std::uint8_t& latch) noexcept {
  return edges::half_edge(signal.present, signal.value, latch);
}

template <typename T>
void run(HoldBankStateOf<T>& state, std::span<const HoldChannelSettings> settings, std::uint32_t channels,
         const HoldBankFrameOf<T>& frame, HoldBankOutputOf<T>& out) noexcept {
  const std::uint32_t n = hold_bank::channels_run(channels);
  state.channels = static_cast<std::uint8_t>(n);
  out.any_captured = 0;
  out.any_tracking = 0;
  // Taken once before the loop, so the shared latch is handled once per frame and the channels all
  // see the same answer.
  const bool shared_reset = reset_edge(frame.shared_reset, state.shared_reset_latch);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Sanitised s = sanitise(i < settings.size() ? settings[i] : HoldChannelSettings{});
    const auto& in = frame.channels[i];

    // A channel's own clock wins whenever it is present, even if its value is not finite.
    const HoldSignal<T>& clock = in.clock.present ? in.clock : frame.shared_clock;
    const bool valid = clock.present && std::isfinite(clock.value);
    // Runs ahead of the enable and reset tests, so the trigger goes on following the clock while
    // captures are blocked.
    const auto [rising, falling] = edges::schmitt(clock.present, clock.value, s.rise, s.fall, state.clock_high[i]);

    // Kept out of the || below, whose short circuit would skip this channel's latch whenever the
    // shared reset fires.
    const bool channel_reset = reset_edge(in.reset, state.reset_latch[i]);
    const bool reset = shared_reset || channel_reset;
    // The first frame after a clear loads the reset value too, but unlike a reset it still allows
    // a capture in the same frame.
    if (reset || state.initialised == 0) {
      state.held[i] = static_cast<T>(base::fclamp(s.reset_value, -kHeldLimit, kHeldLimit));
    }

    bool capture = false;
    bool tracks = false;
    if (frame.capture_enabled && !reset) {
      switch (s.mode) {
        case CaptureMode::Rising: capture = rising; break;
        case CaptureMode::Falling: capture = falling; break;
        case CaptureMode::Both: capture = rising || falling; break;
        // Tracking captures on each frame while the level holds, not just on its edge. `valid` is
        // needed because the stored level alone would let an absent clock count as high or low.
        case CaptureMode::TrackHigh: tracks = capture = valid && state.clock_high[i] != 0; break;
        case CaptureMode::TrackLow: tracks = capture = valid && state.clock_high[i] == 0; break;
      }
    }
    // An input that is NaN or infinite leaves the held value in place, and the channel reports
    // neither capture nor tracking.
    if (capture && !std::isfinite(in.input)) capture = tracks = false;
    if (capture) state.held[i] = in.input;

    auto& o = out.channels[i];
    o.held = state.held[i];
    const T limit = static_cast<T>(kHeldLimit);
    const T offset = static_cast<T>(base::fclamp(s.offset, -kHeldLimit, kHeldLimit));
    const T gain = static_cast<T>(base::fclamp(s.gain, -16.0f, 16.0f));
    // The limit applies to the mapped output, while a captured value is held as it came. Offset 1,
    // gain 2 and a held 0.25 give 1.5.
    o.mapped = base::fclamp(offset + gain * o.held, -limit, limit);
    o.captured = capture ? 1 : 0;
    o.tracking = tracks ? 1 : 0;
    out.any_captured |= o.captured;
    out.any_tracking |= o.tracking;
  }
  // Set after the loop, so each channel run in the first frame still sees 0 and loads its reset
  // value.
  state.initialised = 1;
}

// The held values are not touched here; the cleared `initialised` flag makes the next run
// overwrite them.
template <typename T>
void clear_state(HoldBankStateOf<T>& state) noexcept {
  state.clock_high.fill(0);
  state.reset_latch.fill(0);
  state.shared_reset_latch = 0;
  state.initialised = 0;
}

}  // namespace

// A count of 0 still runs one channel, and a count above the bank size is cut to it.
std::uint8_t hold_bank::channels_run(std::uint32_t count) noexcept {
  if (count == 0) return 1;
  return static_cast<std::uint8_t>(count > kHoldBankChannels ? kHoldBankChannels : count);
}

std::uint8_t hold_bank::mode_of(float control) noexcept {
  const std::uint8_t mode = base::saturating_cast<std::uint8_t>(control);
  return mode <= 4 ? mode : 0;
}

std::uint8_t hold_bank::mode_of(double control) noexcept {
  const std::uint8_t mode = base::saturating_cast<std::uint8_t>(control);
  return mode <= 4 ? mode : 0;
}

HoldBankOutput HoldBank::process(HoldBankState& state, std::span<const HoldChannelSettings> settings,
                                 std::uint32_t channels, const HoldBankFrame& frame) noexcept {
  HoldBankOutput out;
  run(state, settings, channels, frame, out);
  return out;
}

HoldBankOutput64 HoldBank::process(HoldBankState64& state, std::span<const HoldChannelSettings> settings,
                                   std::uint32_t channels, const HoldBankFrame64& frame) noexcept {
  HoldBankOutput64 out;
  run(state, settings, channels, frame, out);
  return out;
}

void HoldBank::clear(HoldBankState& state) noexcept { clear_state(state); }
void HoldBank::clear(HoldBankState64& state) noexcept { clear_state(state); }

}  // namespace synth
