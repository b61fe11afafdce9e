#pragma once
// The user interface's handle on the audio session. Every operation returns
// at once: the handle only try-sends commands to the worker "tavrino-audio"
// and reads back the status the worker publishes; only `shutdown` waits.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "engine/infra/audio/session/worker.hpp"
#include "engine/settings/settings.hpp"

namespace engine::audio {

inline constexpr std::string_view kAuditionBusy = "Audio is busy; try the audition again";
inline constexpr std::string_view kRefreshBusy = "Audio is busy; try refreshing devices again";
inline constexpr std::string_view kRequestExhausted = "Audio request identity is exhausted";

// The settings a new session auditions with.
AuditionSettings default_audition_settings();

// The worker's services over the system's audio devices.
WorkerServices system_worker_services();

class AudioSession {
public:
  // Starts the worker; the operating system's refusal is an invariant failure.
  static std::unique_ptr<AudioSession> start(WorkerServices services = system_worker_services());
  ~AudioSession();
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  std::expected<void, std::string> audition(const domain::Document& document, bool progression, PlayStyle style,
                                            std::uint8_t looping);
  void stop_playback();
  std::expected<void, std::string> apply_settings(const AuditionSettings& settings);
  std::expected<void, std::string> refresh_devices();
  SessionStatus status() const;
  void set_waker(std::function<void()> waker);
  bool reap_worker();
  void shutdown();

  AuditionSettings settings() const;
  SessionShared& shared() noexcept { return *shared_; }
  const std::shared_ptr<SessionModel>& model() const noexcept { return model_; }

private:
  AudioSession() = default;
  friend std::expected<void, std::string> submit_to(AudioSession&, PlayRequest);

  base::channel::Sender<SessionCommand> commands_;
  std::shared_ptr<SessionModel> model_;
  std::shared_ptr<SessionShared> shared_;
  mutable std::mutex settings_mutex_;
  AuditionSettings settings_;
  std::optional<base::NamedThread> worker_;
};

namespace transport {

// The one path by which play requests reach the worker.
std::expected<void, std::string> submit_request(AudioSession& session, const domain::Document& document,
                                                PerformanceOptions options, PlayStyle style, OutputProfile profile,
                                                std::optional<std::uint32_t> required_sample_rate,
                                                std::uint16_t tail_ms);

} // namespace transport
} // namespace engine::audio
