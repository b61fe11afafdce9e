/*
 * Keeps the session status and the UI's wake-up function behind two separate locks. Events such as
 * output_opened or playback_failed go through transition, which edits the status under its lock,
 * compares it with a copy taken before, and wakes the UI after unlocking if something differs;
 * status() then hands readers a copy. with_status edits without waking. An exception that unwinds
 * through a held Guard poisons that lock, so later Guards on it fail rather than work on a
 * half-made change.
 */
#include "engine/infra/audio/session/model.hpp"

#include <exception>
#include <string>

#include "audio/output/start.hpp"
#include "base/invariant.hpp"
#include "engine/infra/audio/runtime/performance.hpp"

namespace engine::audio {

struct SessionModel::Cell {
  std::mutex mutex;
  bool poisoned = false;
};

namespace {

// Holds a cell's mutex; a holder that unwinds by an exception poisons it.
class Guard {
public:
  // Members initialize in declaration order, so the mutex is already held when poisoned is read.
  explicit Guard(SessionModel::Cell& cell) : cell_(cell), lock_(cell.mutex), unwinding_(std::uncaught_exceptions()) {
    if (cell_.poisoned) {
      lock_.unlock();
      base::invariant_failure("session model lock poisoned by a failed thread");
    }
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() {
    // The body runs before lock_ is destroyed, so the flag is written under the mutex. Comparing
    // with the count at construction keeps a Guard made during another exception's unwinding from
    // poisoning the cell when it ends normally.
    if (std::uncaught_exceptions() > unwinding_) cell_.poisoned = true;
  }

private:
  SessionModel::Cell& cell_;
  std::unique_lock<std::mutex> lock_;
  int unwinding_;
};

} // namespace

// "Speakers", 48000 and 256 give "Speakers · 48000 Hz · 256 frames".
std::string describe_output(std::string_view device, std::uint32_t sample_rate, std::uint32_t buffer_frames) {
  std::string text(device);
  text += " \u00B7 ";
  text += std::to_string(sample_rate);
  text += " Hz \u00B7 ";
  text += std::to_string(buffer_frames);
  text += " frames";
  return text;
}

namespace {

// "{words} ({detail})": what happened and what to do, the system's text after it.
std::string session_words_then_detail(std::string_view words, std::string_view detail) {
  std::string text(words);
  text += " (";
  text += detail;
  text += ")";
  return text;
}

} // namespace

std::string server_silent_message(std::string_view reason, std::string_view error) {
  // A reason already contained in the error is not said twice: "timed out" with "connect: timed
  // out" puts only the error in the brackets, while with "no stream" they hold "timed out; no
  // stream".
  if (reason.empty() || error.find(reason) != std::string_view::npos) {
    return session_words_then_detail(kServerSilent, error);
  }
  std::string detail(reason);
  if (!error.empty()) detail += "; ";
  detail += error;
  return session_words_then_detail(kServerSilent, detail);
}

std::string open_failure_message(std::string_view error, const std::optional<std::string>& unanswered) {
  // Tested first, so a missing device asks for another choice even when a server also failed to
  // answer. The match is by prefix, since the error may carry more text after it.
  if (error.starts_with(kDeviceNotFound)) {
    std::string text(error);
    text += "; ";
    text += kChooseDevice;
    return text;
  }
  if (unanswered) return server_silent_message(*unanswered, error);
  if (error == kNoDefaultDevice) return session_words_then_detail(kNoSoundOutput, error);
  return std::string(error);
}

// The waker starts as a function that does nothing, so notify_ui works before set_waker is called.
SessionModel::SessionModel()
    : status_(std::make_shared<Cell>()), waker_cell_(std::make_shared<Cell>()),
      waker_(std::make_shared<const std::function<void()>>([] {})) {}

SessionStatus SessionModel::status() const {
  Guard guard(*status_);
  return status_value_;
}

// The waker is copied under the lock and called outside it, so it may itself call set_waker or
// status(); the mutex is not recursive and would otherwise deadlock. The copy also keeps the
// function alive if it is replaced meanwhile.
void SessionModel::notify_ui() const {
  Waker waker;
  {
    Guard guard(*waker_cell_);
    waker = waker_;
  }
  if (waker && *waker) (*waker)();
}

void SessionModel::set_waker(std::function<void()> waker) {
  // Allocated before locking, so a failed allocation cannot poison the cell.
  auto stored = std::make_shared<const std::function<void()>>(std::move(waker));
  Guard guard(*waker_cell_);
  waker_ = std::move(stored);
}

// Takes the plain mutex because Guard fails on a poisoned cell, and this must not throw. The
// worker calls it last, after a possible invariant failure, and checks for null.
Waker SessionModel::waker_if_healthy() const noexcept {
  std::lock_guard lock(waker_cell_->mutex);
  if (waker_cell_->poisoned) return nullptr;
  return waker_;
}

void SessionModel::with_status(const std::function<void(SessionStatus&)>& change) {
  Guard guard(*status_);
  change(status_value_);
}

// Returns whether the status differs afterwards, not whether the change ran: writing equal values
// gives false and no wake-up. serve_stop in the worker relies on this result to wake the UI itself
// when nothing changed.
bool SessionModel::transition(const std::function<void(SessionStatus&)>& change) {
  bool changed = false;
  {
    Guard guard(*status_);
    const SessionStatus before = status_value_;
    change(status_value_);
    changed = !(status_value_ == before);
  }
  if (changed) notify_ui();
  return changed;
}

bool SessionModel::output_opened(const ::audio::RunningOutput& output) {
  const ::audio::OutputStreamInfo& info = output.telemetry();
  return output_opened(info.device_name, info.sample_rate, info.buffer_frames);
}

// A new output starts with no error and zeroed dropout figures, so nothing from the previous one
// shows; playing is left alone.
bool SessionModel::output_opened(std::string_view device, std::uint32_t sample_rate, std::uint32_t buffer_frames) {
  std::string description = describe_output(device, sample_rate, buffer_frames);
  return transition([&](SessionStatus& s) {
    s.output_open = true;
    s.last_error.reset();
    s.output_description = description;
    s.dropouts = 0;
    s.dropout_burst.reset();
    s.queued_ms.reset();
  });
}

bool SessionModel::opening_started() {
  return transition([](SessionStatus& s) { s.opening = true; });
}

bool SessionModel::opening_finished() {
  return transition([](SessionStatus& s) { s.opening = false; });
}

bool SessionModel::open_failed(std::string_view error) {
  return transition([&](SessionStatus& s) { s.last_error = std::string(error); });
}

bool SessionModel::report_error(std::string error) {
  return transition([&](SessionStatus& s) { s.last_error = std::move(error); });
}

bool SessionModel::playback_started(const PreparedPerformance& performance) {
  return playback_started(performance.follows_steps);
}

bool SessionModel::playback_started(bool follows_steps) {
  return transition([&](SessionStatus& s) {
    s.last_error.reset();
    s.playing = true;
    s.step_tracking = follows_steps;
    s.playhead_step.reset();
  });
}

// The worker reports progress on each watch of a sounding performance; the comparison in
// transition limits the wake-ups to real changes of step or state.
bool SessionModel::set_progress(bool playing, std::optional<std::uint64_t> step) {
  return transition([&](SessionStatus& s) {
    s.playing = playing;
    s.playhead_step = step;
  });
}

bool SessionModel::playback_stopped() {
  return transition([](SessionStatus& s) {
    s.playing = false;
    s.playhead_step.reset();
  });
}

bool SessionModel::playback_failed(std::string error) {
  return transition([&](SessionStatus& s) {
    s.last_error = std::move(error);
    s.playing = false;
    s.playhead_step.reset();
  });
}

bool SessionModel::sample_rate_mismatch() {
  return transition([](SessionStatus& s) {
    s.last_error = std::string(kSampleRateMismatch);
    s.playing = false;
    s.playhead_step.reset();
  });
}

bool SessionModel::output_closed() {
  return transition([](SessionStatus& s) {
    s.output_open = false;
    s.playing = false;
    s.playhead_step.reset();
    s.output_description.clear();
    s.dropouts = 0;
    s.dropout_burst.reset();
    s.queued_ms.reset();
  });
}

// Unlike output_closed, this keeps the description, the dropout count and the playing state.
bool SessionModel::output_lost() {
  return transition([](SessionStatus& s) {
    s.output_open = false;
    s.dropout_burst.reset();
    s.queued_ms.reset();
  });
}

bool SessionModel::output_error(std::string error) {
  return transition([&](SessionStatus& s) {
    s.last_error = std::move(error);
    s.output_open = false;
    s.dropout_burst.reset();
    s.queued_ms.reset();
  });
}

// All fields change under one lock, so no reader sees a closed output that still plays.
bool SessionModel::output_failed(std::string error) {
  return transition([&](SessionStatus& s) {
    s.last_error = std::move(error);
    s.playing = false;
    s.playhead_step.reset();
    s.output_open = false;
    s.dropout_burst.reset();
    s.queued_ms.reset();
  });
}

bool SessionModel::set_queued(std::optional<std::uint32_t> queued_ms) {
  return transition([&](SessionStatus& s) { s.queued_ms = queued_ms; });
}

bool SessionModel::raise_notice(std::string message) {
  return transition([&](SessionStatus& s) {
    // Copied before the next line moves the message away. The counter makes a repeated identical
    // message still count as a change and wake the UI.
    s.last_error = message;
    s.notice = std::move(message);
    ++s.notices;
  });
}

bool SessionModel::set_dropouts(std::uint64_t count, std::optional<std::uint64_t> burst) {
  return transition([&](SessionStatus& s) {
    s.dropouts = count;
    s.dropout_burst = burst;
  });
}

bool SessionModel::devices_discovered(DiscoveryReply reply) {
  return transition([&](SessionStatus& s) {
    s.discovering = false;
    if (reply) {
      s.devices = std::move(*reply);
      s.discovery_error.reset();
    } else {
      // The device list found earlier stays in place when a discovery fails.
      s.discovery_error = std::move(reply.error());
    }
  });
}

bool SessionModel::discovery_failed(std::string error) {
  return transition([&](SessionStatus& s) {
    s.discovering = false;
    s.discovery_error = std::move(error);
  });
}

// last_error and the notice are kept, so the UI can still show why the worker ended.
bool SessionModel::worker_stopped() {
  return transition([](SessionStatus& s) {
    s.output_open = false;
    s.opening = false;
    s.playing = false;
    s.discovering = false;
    s.playhead_step.reset();
    s.output_description.clear();
    s.dropout_burst.reset();
    s.queued_ms.reset();
  });
}

} // namespace engine::audio
