#pragma once
// The state the session worker publishes and the user interface reads. The
// worker changes it only through the named transitions; each wakes the UI
// only when the status actually changed, with no lock of the model held.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device/device_list.hpp"

namespace audio {
class RunningOutput;
}

namespace engine::audio {

struct PreparedPerformance;

inline constexpr std::string_view kSampleRateMismatch = "The output device did not negotiate the requested WAV sample rate";
// The status line's text while a burst of dropouts is shown; {count} is the
// dropouts since the output opened.
inline constexpr std::string_view kDropoutBurst =
    "Audio output could not keep up: {count} dropouts; a larger buffer may help";

// What a message says first when the sound server does not answer; the
// system's text follows in parentheses.
inline constexpr std::string_view kServerSilent =
    "The sound server does not answer; check that it is running, then press Play";
// What a message says first when no server is expected and the system has
// no output device either; the system's text follows in parentheses.
inline constexpr std::string_view kNoSoundOutput =
    "No sound output was found: start the sound server or connect an output device, then press Play";
inline constexpr std::string_view kNoDefaultDevice = "audio device error: no default output device available";
// What follows the refusal of a saved output device that matches none.
inline constexpr std::string_view kChooseDevice = "choose a device in Settings → Output device";
inline constexpr std::string_view kDeviceNotFound = "audio device error: output device not found: ";

// "{kServerSilent} ({reason}; {error})", the reason left out when the error
// already holds it.
std::string server_silent_message(std::string_view reason, std::string_view error);
// A failure to open in words: a refused device name with what to do, a
// silent server (`unanswered`: its reason) as server_silent_message, no
// device at all as "{kNoSoundOutput} ({error})", else the error itself.
std::string open_failure_message(std::string_view error, const std::optional<std::string>& unanswered);

struct SessionStatus {
  bool output_open = false;
  bool opening = false;
  bool playing = false;
  bool step_tracking = false;
  std::optional<std::uint64_t> playhead_step;
  std::optional<std::string> last_error;
  std::string output_description;
  std::vector<::audio::device_list::OutputDeviceEntry> devices;
  bool discovering = false;
  std::optional<std::string> discovery_error;
  // Underruns of the open output since it opened, and while a burst of them
  // is being shown, the count to show.
  std::uint64_t dropouts = 0;
  std::optional<std::uint64_t> dropout_burst;
  // The audio the open output keeps queued ahead of the device, in
  // milliseconds, when its backend tells.
  std::optional<std::uint32_t> queued_ms;
  // A message that stays in view until the user dismisses it: a failure the
  // user must act on (a saved device that matches none, an output lost
  // while it played). `notices` counts them, so each is shown once.
  std::optional<std::string> notice;
  std::uint64_t notices = 0;

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

using DiscoveryReply = std::expected<std::vector<::audio::device_list::OutputDeviceEntry>, std::string>;
using Waker = std::shared_ptr<const std::function<void()>>;

// "device · 48000 Hz · 512 frames" (the dots are U+00B7).
std::string describe_output(std::string_view device, std::uint32_t sample_rate, std::uint32_t buffer_frames);

class SessionModel {
public:
  SessionModel();
  SessionModel(const SessionModel&) = delete;
  SessionModel& operator=(const SessionModel&) = delete;

  SessionStatus status() const;
  void notify_ui() const;
  void set_waker(std::function<void()> waker);
  // The stored waker, or none when its lock was left poisoned.
  Waker waker_if_healthy() const noexcept;

  bool output_opened(const ::audio::RunningOutput& output);
  bool output_opened(std::string_view device, std::uint32_t sample_rate, std::uint32_t buffer_frames);
  bool opening_started();
  bool opening_finished();
  bool open_failed(std::string_view error);
  bool report_error(std::string error);
  bool playback_started(const PreparedPerformance& performance);
  bool playback_started(bool follows_steps);
  bool set_progress(bool playing, std::optional<std::uint64_t> step);
  bool playback_stopped();
  bool playback_failed(std::string error);
  bool sample_rate_mismatch();
  bool output_closed();
  bool output_lost();
  bool output_error(std::string error);
  bool output_failed(std::string error);
  bool devices_discovered(DiscoveryReply reply);
  bool discovery_failed(std::string error);
  bool worker_stopped();
  bool set_dropouts(std::uint64_t count, std::optional<std::uint64_t> burst);
  bool set_queued(std::optional<std::uint32_t> queued_ms);
  // The status line's error, also raised as a notice.
  bool raise_notice(std::string message);

  // Runs `change` on the status under its lock (the UI uses it to set
  // `discovering` while it sends a refresh); wakes nobody.
  void with_status(const std::function<void(SessionStatus&)>& change);

  // A mutex that remembers a holder ending by an exception: every later
  // locker then stops with an invariant failure.
  struct Cell;

private:
  bool transition(const std::function<void(SessionStatus&)>& change);

  std::shared_ptr<Cell> status_;
  std::shared_ptr<Cell> waker_cell_;
  SessionStatus status_value_;
  Waker waker_;
};

} // namespace engine::audio
