#pragma once
// The audio session as the application uses it. This build has no audio
// output: its one implementation refuses to play and reports nothing else.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/state/export.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/service/preferences/settings.hpp"

namespace app {

inline constexpr std::string_view kAudioUnavailable = "Audio playback is not available in this build";

struct AudioStatus {
  std::optional<std::string> message;
  bool opening = false;
  bool playing = false;
  std::optional<std::size_t> step;
  bool follows_steps = false;
};

class AudioSession {
public:
  virtual ~AudioSession() = default;
  virtual std::optional<std::string> apply_settings(const engine::OutputSettings& output,
                                                    const engine::SoundSettings& sound) = 0;
  virtual std::optional<std::string> audition(const engine::domain::Document& document, bool progression,
                                              PlayStyle style, bool looping) = 0;
  // True once the worker has ended and is joined (or there is none).
  virtual bool reap_worker() = 0;
  virtual std::optional<std::string> refresh_devices() = 0;
  virtual void set_waker(std::function<void()> wake) = 0;
  virtual AudioStatus status() const = 0;
  virtual void stop_playback() = 0;
  // Plays an export's performance (WAV or MIDI).
  virtual std::optional<std::string> preview(const engine::domain::Document& document,
                                             const ExportOptions& options) = 0;
};

// The session of a build without audio output.
std::unique_ptr<AudioSession> start_unavailable_audio();

} // namespace app
