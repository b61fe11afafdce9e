#include "app/state/audio.hpp"

namespace app {
namespace {

class UnavailableAudio final : public AudioSession {
public:
  std::optional<std::string> apply_settings(const engine::OutputSettings&, const engine::SoundSettings&) override {
    return std::nullopt;
  }
  std::optional<std::string> audition(const engine::domain::Document&, bool, PlayStyle, bool) override {
    return std::string(kAudioUnavailable);
  }
  bool reap_worker() override { return true; }
  std::optional<std::string> refresh_devices() override { return std::string(kAudioUnavailable); }
  void set_waker(std::function<void()> wake) override { wake_ = std::move(wake); }
  AudioStatus status() const override { return {}; }
  void stop_playback() override {}
  std::optional<std::string> preview(const engine::domain::Document&, const ExportOptions&) override {
    return std::string(kAudioUnavailable);
  }

private:
  std::function<void()> wake_;
};

} // namespace

std::unique_ptr<AudioSession> start_unavailable_audio() { return std::make_unique<UnavailableAudio>(); }

} // namespace app
