#pragma once
// The device layer's error and the output path's error.
#include <cstdint>
#include <string>
#include <variant>

namespace audio {

struct AudioDeviceError {
  enum class Kind : std::uint8_t { Device, Stream, StartTimedOut };
  Kind kind = Kind::Device;
  std::string message;          // Device, Stream
  std::uint64_t milliseconds = 0; // StartTimedOut

  static AudioDeviceError device(std::string message) { return {Kind::Device, std::move(message), 0}; }
  static AudioDeviceError stream(std::string message) { return {Kind::Stream, std::move(message), 0}; }
  static AudioDeviceError start_timed_out(std::uint64_t ms) { return {Kind::StartTimedOut, {}, ms}; }
  friend bool operator==(const AudioDeviceError&, const AudioDeviceError&) = default;
};
std::string display_text(const AudioDeviceError& error);

// The error of the whole output path; the tags are the variants' order.
struct AudioCoreError {
  enum class Kind : std::uint8_t {
    Io = 0,
    DecodeFailed = 1,
    EncodeFailed = 2,
    UnsupportedSampleRate = 3,
    InvalidInput = 4,
    AllocationFailed = 5,
    BackendUnavailable = 6,
    Device = 7,
  };
  Kind kind = Kind::InvalidInput;
  std::string message;        // Io (the error's text), DecodeFailed, EncodeFailed, InvalidInput, BackendUnavailable; AllocationFailed: what
  std::uint64_t value = 0;    // UnsupportedSampleRate: the rate; AllocationFailed: the byte count
  AudioDeviceError device{};  // Device

  static AudioCoreError of(Kind kind, std::string message, std::uint64_t value = 0) {
    return {kind, std::move(message), value, {}};
  }
  static AudioCoreError invalid_input(std::string message) { return of(Kind::InvalidInput, std::move(message)); }
  static AudioCoreError from(AudioDeviceError error) { return {Kind::Device, {}, 0, std::move(error)}; }
  friend bool operator==(const AudioCoreError&, const AudioCoreError&) = default;
};
std::string display_text(const AudioCoreError& error);

} // namespace audio
