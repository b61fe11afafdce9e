#pragma once
// The error of the audio file code. Every caller turns it into its display
// text before it reaches the user.
#include <cstdint>
#include <string>
#include <variant>

namespace engine::audio {

struct AudioFileError {
  struct Io {
    std::string text;  // the file system's own text
  };
  struct DecodeFailed {
    std::string text;
  };
  struct EncodeFailed {
    std::string text;
  };
  struct UnsupportedChannelLayout {
    std::string text;
  };
  struct InvalidInput {
    std::string text;
  };
  struct LimitExceeded {
    std::string what;
    unsigned __int128 value = 0;
    unsigned __int128 limit = 0;
  };
  struct AllocationFailed {
    std::string what;
    unsigned __int128 bytes = 0;
  };
  struct BackendUnavailable {
    std::string text;
  };
  using Kind = std::variant<Io, DecodeFailed, EncodeFailed, UnsupportedChannelLayout, InvalidInput, LimitExceeded,
                            AllocationFailed, BackendUnavailable>;
  Kind kind;

  static AudioFileError invalid_input(std::string text) { return {InvalidInput{std::move(text)}}; }
  static AudioFileError encode_failed(std::string text) { return {EncodeFailed{std::move(text)}}; }
};

// "io error: …", "invalid input: …", "audio {what} exceeds its limit ({value} > {limit})", …
std::string display_text(const AudioFileError& error);

// A 128-bit unsigned number in decimal.
std::string decimal(unsigned __int128 value);

}  // namespace engine::audio
