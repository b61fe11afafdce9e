/*
 * Adapts one engine audio session to the interface the app works with. Commands are forwarded, and
 * their results turn into an optional refusal text. Status and device queries each ask the engine
 * for its status anew and copy a different part of it, so two queries in a row can describe
 * different moments.
 */
#include "app/state/audio.hpp"

#include "engine/infra/audio/session/engine.hpp"
#include "engine/service/export/preview.hpp"

namespace app {
namespace {

// Turns the sense round: success gives nullopt and failure gives the error text, so a caller that
// finds a value has been refused.
std::optional<std::string> refusal(const std::expected<void, std::string>& result) {
  if (result) return std::nullopt;
  return result.error();
}

class LiveAudio final : public AudioSession {
public:
  LiveAudio() : session_(engine::audio::AudioSession::start()) {}

  std::optional<std::string> apply_settings(const engine::OutputSettings& output,
                                            const engine::SoundSettings& sound) override {
    // The aggregate takes sound before output, the reverse of this method's parameters.
    return refusal(session_->apply_settings(engine::AuditionSettings{sound, output}));
  }
  std::optional<std::string> audition(const engine::domain::Document& document, bool progression, PlayStyle style,
                                      bool looping) override {
    return refusal(session_->audition(document, progression, style, looping ? 1 : 0));
  }
  bool reap_worker() override { return session_->reap_worker(); }
  std::optional<std::string> refresh_devices() override { return refusal(session_->refresh_devices()); }
  void set_waker(std::function<void()> wake) override { session_->set_waker(std::move(wake)); }
  AudioStatus status() const override {
    const engine::audio::SessionStatus s = session_->status();
    AudioStatus out;
    out.message = s.last_error;
    out.opening = s.opening;
    out.playing = s.playing;
    // With no playhead step from the engine, step keeps its default, which is not the same as
    // being told step 0.
    if (s.playhead_step) out.step = static_cast<std::size_t>(*s.playhead_step);
    out.follows_steps = s.step_tracking;
    out.dropout_burst = s.dropout_burst;
    out.notice = s.notice;
    out.notices = s.notices;
    return out;
  }
  AudioDeviceState devices() const override {
    const engine::audio::SessionStatus s = session_->status();
    AudioDeviceState out;
    for (const auto& device : s.devices) out.devices.push_back(device.name);
    out.discovering = s.discovering;
    // An empty description leaves open_output at its default instead of passing an empty name on.
    if (!s.output_description.empty()) out.open_output = s.output_description;
    out.dropouts = s.dropouts;
    out.queued_ms = s.queued_ms;
    out.discovery_error = s.discovery_error;
    out.last_error = s.last_error;
    return out;
  }
  void stop_playback() override { session_->stop_playback(); }
  std::optional<std::string> preview(const engine::domain::Document& document, const ExportOptions& options) override {
    return refusal(engine::preview::start_export_preview(*session_, document, options));
  }

private:
  // Set in the constructor and dereferenced by every method without a check, so it must hold a
  // session for the object's whole life.
  std::unique_ptr<engine::audio::AudioSession> session_;
};

} // namespace

std::unique_ptr<AudioSession> start_live_audio() { return std::make_unique<LiveAudio>(); }

} // namespace app
