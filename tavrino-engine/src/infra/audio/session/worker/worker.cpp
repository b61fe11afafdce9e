#include "engine/infra/audio/session/worker.hpp"

#include <algorithm>
#include <array>

#include "audio/device/error.hpp"
#include "audio/device/pulse.hpp"
#include "audio/output/start.hpp"
#include "base/invariant.hpp"
#include "base/overloaded.hpp"
#include "engine/infra/audio/session/engine_stage.hpp"

namespace engine::audio {
namespace {

class BackendOutputOpener final : public OutputOpener {
public:
  explicit BackendOutputOpener(std::shared_ptr<::audio::Backend> backend) : backend_(std::move(backend)) {}
  std::expected<std::unique_ptr<::audio::RunningOutput>, std::string> open(const SessionOutputPlan& plan) override {
    auto started = session_output::start_output(backend_, plan);
    if (!started) return std::unexpected(::audio::display_text(started.error()));
    return std::make_unique<::audio::DesktopOutput>(std::move(*started));
  }
  std::optional<std::string> unanswered_server() override { return backend_->unanswered_server(); }

private:
  std::shared_ptr<::audio::Backend> backend_;
};

struct Playback {
  PreparedPerformance performance;
  std::uint64_t request_id = 0;
  std::uint64_t generation = 0;
  std::uint16_t tail_ms = 0;
};

// Follows an output's underrun count and tells when a burst is to be shown.
class DropoutBursts {
public:
  using TimePoint = base::Clock::TimePoint;

  // The count to show in the status line, or none.
  std::optional<std::uint64_t> observe(std::uint64_t count, TimePoint now) {
    if (count > seen_) {
      const std::uint64_t fresh = count - seen_ < kBurstDropouts ? count - seen_ : kBurstDropouts;
      for (std::uint64_t i = 0; i < fresh; ++i) {
        recent_[next_] = now;
        next_ = (next_ + 1) % recent_.size();
        if (filled_ < recent_.size()) ++filled_;
      }
      seen_ = count;
      // With the ring full, the slot to be written next holds the oldest.
      if (filled_ == recent_.size() && now - recent_[next_] <= kBurstWindow) shown_until_ = now + kBurstHold;
    }
    if (shown_until_ && now <= *shown_until_) return count;
    shown_until_.reset();
    return std::nullopt;
  }
  void reset() { *this = DropoutBursts{}; }

private:
  std::uint64_t seen_ = 0;
  std::array<TimePoint, kBurstDropouts> recent_{};
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  std::optional<TimePoint> shown_until_;
};

// The output's queue in milliseconds, rounded; none when it does not tell.
std::optional<std::uint32_t> queued_ms(const ::audio::RunningOutput& output) {
  const std::uint32_t frames = output.queued_frames();
  const std::uint32_t rate = output.telemetry().sample_rate;
  if (frames == 0 || rate == 0) return std::nullopt;
  return static_cast<std::uint32_t>((std::uint64_t{frames} * 1000 + rate / 2) / rate);
}

bool has_attacks(const PreparedPerformance& performance) {
  for (const auto& attacks : performance.compiled.notes) {
    if (!attacks.empty()) return true;
  }
  return false;
}

class Worker {
public:
  Worker(base::channel::Receiver<SessionCommand>& commands, WorkerServices& services, SessionModel& model,
         SessionShared& shared)
      : commands_(commands), services_(services), model_(model), shared_(shared) {}

  void run() {
    while (!shared_.shutdown.load()) {
      if (!pass()) break;
    }
    leave();
  }

private:
  // One pass; false when every sender is gone.
  bool pass() {
    collect_discovery();
    serve_stop();
    // A suspended output has nothing to watch but its failure and its close.
    const bool watching = (output_ && !suspended_) || discovery_;
    auto received = commands_.recv_timeout(watching ? services_.receive_timeout
                                                    : std::chrono::nanoseconds(kIdleReceiveTimeout));
    if (!received) {
      if (received.error() == base::channel::RecvTimeoutError::Disconnected) return false;
      watch();
      return true;
    }
    bool watch_after = std::visit(base::Overloaded{
                                      [&](WakeCommand&) { return true; },
                                      [&](RefreshDevicesCommand&) {
                                        refresh();
                                        return true;
                                      },
                                      [&](PlayCommand& play) {
                                        if (play.request.id != shared_.latest_request.load()) return true;
                                        return serve(play.request);
                                      },
                                  },
                                  *received);
    if (watch_after) watch();
    return true;
  }

  void collect_discovery() {
    if (!discovery_ || !discovery_->thread_finished()) return;
    DeviceDiscovery finished = std::move(*discovery_);
    discovery_.reset();
    model_.devices_discovered(device_discovery::collect(std::move(finished)));
  }

  void refresh() {
    if (discovery_) return;
    auto started = device_discovery::spawn(services_.lister);
    if (!started) {
      model_.discovery_failed(std::move(started.error()));
    } else {
      discovery_.emplace(std::move(*started));
    }
  }

  void serve_stop() {
    const std::uint64_t through = shared_.stop_through.exchange(0);
    if (through == 0) return;
    if (playback_ && playback_->request_id > through) return;
    if (output_) {
      if (auto cleared = clear(); !cleared) {
        model_.report_error(std::move(cleared.error()));
        close();
        model_.output_lost();
      }
    }
    if (output_ && playback_) quiet_since_ = now();
    playback_.reset();
    if (!model_.playback_stopped()) model_.notify_ui();
  }

  // A suspended output was cleared before it was suspended, and its render
  // side, which would take a clearing, does not run.
  std::expected<void, std::string> clear() {
    if (suspended_) return {};
    return audio_source::clear_programs(*output_, publication_counter_, services_.publication);
  }

  void close() {
    quiet_since_.reset();
    suspended_ = false;
    if (output_) {
      std::unique_ptr<::audio::RunningOutput> output = std::move(output_);
      std::move(*output).close();
    }
    open_profile_.reset();
  }

  // Clears the open output's programs and closes it; a failure to clear is
  // not reported, since the output is closed either way.
  void clear_and_close() {
    (void)clear();
    close();
  }

  // Clears the output; a failure closes it with the error shown.
  void clear_or_close() {
    if (!output_) return;
    if (auto cleared = clear(); !cleared) {
      model_.output_error(std::move(cleared.error()));
      close();
    }
  }

  // False to start the next pass at once, true to watch the output first.
  bool serve(PlayRequest& request) {
    if (!(open_profile_ && *open_profile_ == request.profile)) {
      if (output_) {
        clear_and_close();
      }
      playback_.reset();
      model_.output_closed();
    }
    if (!output_) {
      auto instrument = performance::build_string_instrument(request.document, std::nullopt, request.profile.sound);
      if (!instrument) {
        model_.report_error(std::move(instrument.error()));
        return false;
      }
      model_.opening_started();
      SessionOutputPlan plan;
      plan.instrument = std::move(*instrument);
      plan.device = request.profile.device;
      plan.sample_rate = request.profile.sample_rate;
      plan.buffer_frames = request.profile.buffer_frames;
      plan.queue_step_back_after = services_.queue_step_back_after;
      auto opened = services_.opener->open(plan);
      if (opened) {
        model_.output_opened(**opened);
        bursts_.reset();
        output_ = std::move(*opened);
        open_profile_ = request.profile;
      } else {
        refuse(opened.error());
      }
      model_.opening_finished();
    }
    if (request.id != shared_.latest_request.load()) return false;
    if (!output_) return true;
    const std::uint32_t rate = output_->telemetry().sample_rate;
    if (request.required_sample_rate && *request.required_sample_rate != rate) {
      model_.sample_rate_mismatch();
      clear_or_close();
      playback_.reset();
      return false;
    }
    auto prepared =
        performance::prepare_performance(request.document, request.options, request.style, rate, request.profile.sound);
    if (!prepared) {
      model_.playback_failed(std::move(prepared.error()));
      clear_or_close();
      playback_.reset();
      return true;
    }
    if (suspended_) {
      suspended_ = false;
      if (auto resumed = output_->resume(); !resumed) {
        model_.playback_failed(std::move(resumed.error()));
        playback_.reset();
        close();
        model_.output_lost();
        return true;
      }
    }
    auto published = audio_source::publish_programs(*output_, *prepared, request.id, shared_.latest_request,
                                                    publication_counter_, services_.publication);
    if (!published) {
      model_.playback_failed(std::move(published.error()));
      playback_.reset();
      close();
      model_.output_lost();
    } else if (!*published) {
      playback_.reset();
    } else {
      model_.playback_started(*prepared);
      playback_.reset();
      playback_.emplace(Playback{std::move(*prepared), request.id, **published, request.tail_ms});
    }
    return true;
  }

  // An output that did not open: a saved device that matches none is a
  // notice (the user must choose another), a silent server is said in words.
  void refuse(const std::string& error) {
    if (error.starts_with(kDeviceNotFound)) {
      model_.raise_notice(open_failure_message(error, std::nullopt));
      return;
    }
    model_.open_failed(open_failure_message(error, services_.opener->unanswered_server()));
  }

  // An output that stopped working: a silent server is said in words; while
  // it played, the message is also a notice.
  void failed(std::string failure) {
    if (auto reason = services_.opener->unanswered_server()) failure = server_silent_message(*reason, failure);
    // The notice first: a reader that sees the output closed sees it too.
    if (playback_) model_.raise_notice(failure);
    model_.output_failed(std::move(failure));
  }

  void watch() {
    if (output_) {
      if (auto failure = output_->poll_failure()) {
        failed(std::move(*failure));
        clear_and_close();
        playback_.reset();
        return;
      }
      const std::uint64_t underruns = output_->underruns();
      model_.set_dropouts(underruns, bursts_.observe(underruns, now()));
      model_.set_queued(queued_ms(*output_));
    }
    if (!output_) return;
    if (!playback_) {
      suspend_when_silent();
      if (output_) close_when_quiet();
      return;
    }
    quiet_since_.reset();
    SourceProgramController* controller = source_controller_of(*output_);
    if (!controller) base::invariant_failure("enabled source programs");
    const ProgramState state = controller->shared_state();
    const bool stopped = controller->stopped();
    const PreparedPerformance& performance = playback_->performance;
    const std::uint64_t tail =
        has_attacks(performance) ? std::uint64_t{performance.sample_rate} * playback_->tail_ms / 1000 : 0;
    bool keep = false;
    if (shared_.latest_request.load() == playback_->request_id && state.generation == playback_->generation &&
        !state.faulted) {
      if (performance.timeline.looping()) {
        keep = state.active && !stopped;
      } else {
        keep = state.rendered_frames < performance.total_frames + tail;
      }
    }
    if (keep) {
      std::optional<std::uint64_t> step;
      if (performance.follows_steps) step = session_worker::playhead_step(performance.step_starts, performance.step_count, state.position);
      model_.set_progress(true, step);
      return;
    }
    // Quiet from the moment it stops playing (set before the status says so).
    quiet_since_ = now();
    model_.set_progress(false, std::nullopt);
    clear_or_close();
    playback_.reset();
  }

  // An output with nothing to play is suspended once what it queues is all
  // silence (what rang on after the clearing has faded), so that it costs
  // nothing while it waits for the next request; a failure to suspend closes
  // it with the error shown.
  void suspend_when_silent() {
    if (suspended_) return;
    const std::uint64_t silence = output_->queued_frames() + std::uint64_t{output_->telemetry().sample_rate} *
                                                                 kSilenceBeforeSuspend.count() / 1000;
    if (output_->silent_frames() <= silence) return;
    suspended_ = true;
    if (auto suspended = output_->suspend(); !suspended) {
      model_.output_error(std::move(suspended.error()));
      close();
    }
  }

  // An output that has played nothing for kQuietOutputClose is closed; it
  // renders only silence by then, so closing it makes no click.
  void close_when_quiet() {
    const base::Clock::TimePoint at = now();
    if (!quiet_since_) {
      quiet_since_ = at;
      return;
    }
    if (at - *quiet_since_ < kQuietOutputClose) return;
    clear_and_close();
    model_.output_closed();
  }

  void leave() {
    if (output_) {
      clear_and_close();
    }
    if (discovery_) {
      discovery_->thread.join();
      discovery_.reset();
    }
    model_.worker_stopped();
    playback_.reset();
  }

  base::channel::Receiver<SessionCommand>& commands_;
  WorkerServices& services_;
  SessionModel& model_;
  SessionShared& shared_;
  std::optional<DeviceDiscovery> discovery_;
  std::unique_ptr<::audio::RunningOutput> output_;
  std::optional<OutputProfile> open_profile_;
  std::optional<Playback> playback_;
  std::uint64_t publication_counter_ = 0;
  DropoutBursts bursts_;
  std::optional<base::Clock::TimePoint> quiet_since_; // an open output with nothing playing, since
  bool suspended_ = false;                            // the open output is suspended

  base::Clock::TimePoint now() const {
    return services_.clock ? services_.clock->now() : std::chrono::steady_clock::now();
  }
};

} // namespace

std::unique_ptr<OutputOpener> system_output_opener() { return output_opener(::audio::system_backend()); }

std::unique_ptr<OutputOpener> output_opener(std::shared_ptr<::audio::Backend> backend) {
  return std::make_unique<BackendOutputOpener>(std::move(backend));
}

namespace session_worker {

std::uint64_t playhead_step(std::span<const std::uint64_t> starts, std::uint64_t step_count,
                            std::uint64_t position) {
  const auto at_or_before = static_cast<std::uint64_t>(
      std::upper_bound(starts.begin(), starts.end(), position) - starts.begin());
  const std::uint64_t index = at_or_before == 0 ? 0 : at_or_before - 1;
  if (step_count == 0) base::invariant_failure("playhead step of a performance without steps");
  return index % step_count;
}

void run(base::channel::Receiver<SessionCommand> commands, WorkerServices services,
         std::shared_ptr<SessionModel> model, std::shared_ptr<SessionShared> shared) {
  try {
    Worker worker(commands, services, *model, *shared);
    worker.run();
  } catch (const base::InvariantFailure&) {
    // The worker ends; the model keeps the last published status.
  }
  commands.close();
  shared->worker_exited.store(true);
  if (Waker waker = model->waker_if_healthy(); waker && *waker) (*waker)();
}

} // namespace session_worker
} // namespace engine::audio
