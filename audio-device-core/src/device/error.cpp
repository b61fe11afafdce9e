/*
 * Turns sample formats and error values into readable text. The error overloads pick a prefix by
 * kind and append the message or number; a core error that wraps a device error hands over to the
 * device overload, so the text carries one prefix. No switch has a default, so a value outside its
 * cases reaches the return after it.
 */
#include "audio/device/error.hpp"

#include <string>

#include "audio/device/backend.hpp"

namespace audio {

const char* format_name(SampleFormat format) noexcept {
  switch (format) {
  case SampleFormat::I8: return "i8";
  case SampleFormat::I16: return "i16";
  case SampleFormat::I32: return "i32";
  case SampleFormat::I64: return "i64";
  case SampleFormat::U8: return "u8";
  case SampleFormat::U16: return "u16";
  case SampleFormat::U32: return "u32";
  case SampleFormat::U64: return "u64";
  case SampleFormat::F32: return "f32";
  case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

std::string display_text(const AudioDeviceError& error) {
  switch (error.kind) {
  case AudioDeviceError::Kind::Device: return "audio device error: " + error.message;
  case AudioDeviceError::Kind::Stream: return "audio stream error: " + error.message;
  case AudioDeviceError::Kind::StartTimedOut:
    return "audio stream start timed out after " + std::to_string(error.milliseconds) + " ms";
  }
  // A kind outside the cases gives an empty string, not an exception.
  return {};
}

std::string display_text(const AudioCoreError& error) {
  using K = AudioCoreError::Kind;
  switch (error.kind) {
  case K::Io: return "io error: " + error.message;
  case K::DecodeFailed: return "decode failed: " + error.message;
  case K::EncodeFailed: return "encode failed: " + error.message;
  case K::UnsupportedSampleRate: return "unsupported sample rate: " + std::to_string(error.value);
  case K::InvalidInput: return "invalid input: " + error.message;
  // Here message names what was being allocated and value is the size: "ring" and 4096 give "audio
  // allocation failed for ring (4096 bytes requested)".
  case K::AllocationFailed:
    return "audio allocation failed for " + error.message + " (" + std::to_string(error.value) + " bytes requested)";
  case K::BackendUnavailable: return "backend unavailable: " + error.message;
  case K::Device: return display_text(error.device);
  }
  return {};
}

} // namespace audio
