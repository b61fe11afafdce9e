#pragma once
// The audio session as the application uses it: the engine's live session
// behind a small interface, so that tests can script it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/export.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/settings/settings.hpp"

namespace app {

struct AudioStatus {
  std::optional<std::string> message;
  bool opening = false;
  bool playing = false;
  std::optional<std::size_t> step;
  bool follows_steps = false;
  // While a burst of dropouts is shown: the dropouts since the output opened.
  std::optional<std::uint64_t> dropout_burst;
  // The latest message to keep in view until dismissed, and how many such
  // messages the session raised (each is shown once).
  std::optional<std::string> notice;
  std::uint64_t notices = 0;
};

// What the settings dialog reads of the session.
struct AudioDeviceState {
  std::vector<std::string> devices;
  bool discovering = false;
  std::optional<std::string> open_output; // "{device} · {rate} Hz · {frames} frames"
  std::uint64_t dropouts = 0;             // since the open output opened
  std::optional<std::uint32_t> queued_ms; // the open output's queue, when its backend tells
  std::optional<std::string> discovery_error;
  std::optional<std::string> last_error;
  friend bool operator==(const AudioDeviceState&, const AudioDeviceState&) = default;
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
  virtual AudioDeviceState devices() const = 0;
  virtual void stop_playback() = 0;
  // Plays an export's performance (WAV or MIDI).
  virtual std::optional<std::string> preview(const engine::domain::Document& document,
                                             const ExportOptions& options) = 0;
};

// The engine's audio session over the system's devices.
std::unique_ptr<AudioSession> start_live_audio();

} // namespace app
