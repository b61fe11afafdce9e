/*
 * Runs the caller's side of an audio session: requests and settings come in here, and a worker
 * thread does the playing. Play and stop both draw numbers from one rising counter, so a stop
 * covers what was asked before it and leaves later requests alone. Play requests travel through a
 * small command queue, while the stop number is shared directly and doesn't depend on room in that
 * queue. Shutdown sets a flag, issues a stop and joins the worker.
 */
#include <limits>
#include <system_error>

#include "base/invariant.hpp"
#include "engine/infra/audio/session/engine.hpp"

namespace engine::audio {
namespace {

constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

// The next identity; none when the counter is exhausted.
std::optional<std::uint64_t> advance(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load();
  for (;;) {
    if (current == kLast) return std::nullopt;
    if (counter.compare_exchange_weak(current, current + 1)) return current + 1;
  }
}

bool sound_equal(const SoundSettings& a, const SoundSettings& b) {
  return a.brightness == b.brightness && a.damping == b.damping && a.decay_s == b.decay_s && a.body == b.body &&
         a.pick_position == b.pick_position && a.release_ms == b.release_ms && a.stereo_width == b.stereo_width &&
         a.level_db == b.level_db;
}

} // namespace

AuditionSettings default_audition_settings() { return AuditionSettings{}; }

WorkerServices system_worker_services() {
  WorkerServices services;
  services.opener = system_output_opener();
  services.lister = system_device_lister();
  return services;
}

std::unique_ptr<AudioSession> AudioSession::start(WorkerServices services) {
  std::unique_ptr<AudioSession> session(new AudioSession());
  auto [sender, receiver] = base::channel::bounded<SessionCommand>(2);
  session->commands_ = std::move(sender);
  session->model_ = std::make_shared<SessionModel>();
  session->shared_ = std::make_shared<SessionShared>();
  session->settings_ = default_audition_settings();
  auto shared_receiver = std::make_shared<base::channel::Receiver<SessionCommand>>(std::move(receiver));
  try {
    session->worker_.emplace("tavrino-audio", [shared_receiver, services = std::move(services),
                                               model = session->model_, shared = session->shared_](std::stop_token) {
      session_worker::run(std::move(*shared_receiver), services, model, shared);
    });
  } catch (const std::system_error&) {
    base::invariant_failure("start tavrino audio controller");
  }
  return session;
}

AudioSession::~AudioSession() { shutdown(); }

std::expected<void, std::string> AudioSession::audition(const domain::Document& document, bool progression,
                                                        PlayStyle style, std::uint8_t looping) {
  AuditionSettings copy = settings();
  auto profile = audition_check::resolve_profile(document, std::move(copy));
  if (!profile) return std::unexpected(profile.error());
  PerformanceOptions options;
  options.scope = progression ? PerformanceScope::Progression : PerformanceScope::ShapeAudition;
  // A single shape doesn't loop and gets no tail, while a progression gets a tail of 500 ms.
  options.looping = progression ? looping : 0;
  options.shape_beats = 4;
  options.repeats = 1;
  return transport::submit_request(*this, document, options, style, std::move(*profile), std::nullopt,
                                   progression ? 500 : 0);
}

// Takes a number without queuing a play: if the latest request is 7, the stop becomes 8 and the
// next play 9. With the counter exhausted, the stop number is the maximum, which no request can
// exceed.
void AudioSession::stop_playback() {
  std::uint64_t current = shared_->latest_request.load();
  std::uint64_t id = kLast;
  while (current != kLast) {
    if (shared_->latest_request.compare_exchange_weak(current, current + 1)) {
      id = current + 1;
      break;
    }
  }
  // The number is stored before the wake so that the worker can find it on waking. A wake lost to
  // a full queue is ignored, as commands are then already waiting there.
  shared_->stop_through.store(id);
  (void)commands_.try_send(WakeCommand{});
}

std::expected<void, std::string> AudioSession::apply_settings(const AuditionSettings& settings) {
  if (auto valid = settings.validate(); !valid) return std::unexpected(std::string(display_text(valid.error())));
  {
    std::lock_guard lock(settings_mutex_);
    const AuditionSettings& stored = settings_;
    // Unchanged settings return early, so applying them again doesn't interrupt playback.
    const bool equal = sound_equal(stored.sound, settings.sound) &&
                       stored.output.buffer_frames == settings.output.buffer_frames &&
                       stored.output.device == settings.output.device &&
                       stored.output.sample_rate == settings.output.sample_rate;
    if (equal) return {};
    settings_ = settings;
  }
  // What is playing was started with the old settings, so it is stopped; the new ones apply from
  // the next audition.
  stop_playback();
  return {};
}

std::expected<void, std::string> AudioSession::refresh_devices() {
  bool sent = false;
  bool already = false;
  model_->with_status([&](SessionStatus& status) {
    if (status.discovering) {
      already = true;
      return;
    }
    // A true result from try_send means failure, hence the negation. Sending and setting the flag
    // inside with_status keeps the two in step, so a later caller sees discovering and sends
    // nothing.
    if (!commands_.try_send(RefreshDevicesCommand{})) {
      status.discovering = true;
      sent = true;
    }
  });
  if (already) return {};
  if (!sent) return std::unexpected(std::string(kRefreshBusy));
  model_->notify_ui();
  return {};
}

SessionStatus AudioSession::status() const { return model_->status(); }

void AudioSession::set_waker(std::function<void()> waker) {
  model_->set_waker(std::move(waker));
  model_->notify_ui();
}

// Doesn't wait for a worker still at work: the first call asks for shutdown, and the join comes
// only after the worker has reported its exit. Call it again until it returns true.
bool AudioSession::reap_worker() {
  if (!shared_->shutdown.exchange(true)) stop_playback();
  if (shared_->worker_exited.load()) {
    if (worker_) {
      worker_->join();
      worker_.reset();
    }
    return true;
  }
  return !worker_;
}

void AudioSession::shutdown() {
  // The pointer is empty if start failed before setting it, and then there is no worker to stop.
  if (!shared_) return;
  if (!shared_->shutdown.exchange(true)) stop_playback();
  if (worker_) {
    worker_->join();
    worker_.reset();
  }
}

AuditionSettings AudioSession::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

std::expected<void, std::string> submit_to(AudioSession& session, PlayRequest request) {
  auto id = advance(session.shared_->latest_request);
  if (!id) return std::unexpected(std::string(kRequestExhausted));
  request.id = *id;
  if (session.commands_.try_send(PlayCommand{std::move(request)})) {
    // The number is already used up when the queue turns out to be full, so it is marked as
    // stopped, which covers earlier requests too, and the caller is told the session is busy.
    session.shared_->stop_through.store(*id);
    (void)session.commands_.try_send(WakeCommand{});
    return std::unexpected(std::string(kAuditionBusy));
  }
  return {};
}

namespace transport {

std::expected<void, std::string> submit_request(AudioSession& session, const domain::Document& document,
                                                PerformanceOptions options, PlayStyle style, OutputProfile profile,
                                                std::optional<std::uint32_t> required_sample_rate,
                                                std::uint16_t tail_ms) {
  // The request number stays 0 until submit_to assigns the real one.
  PlayRequest request{document, std::move(profile), required_sample_rate, 0, options, tail_ms, style};
  return submit_to(session, std::move(request));
}

} // namespace transport
} // namespace engine::audio
