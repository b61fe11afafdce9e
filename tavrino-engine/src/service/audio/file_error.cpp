/*
 * Turns each kind of audio error into one line of display text. Six kinds put a fixed prefix
 * before their stored text; the limit and allocation kinds build a sentence around their numbers,
 * which go through the decimal helper.
 */
#include "engine/service/audio/file_error.hpp"

#include <algorithm>

#include "base/overloaded.hpp"

namespace engine::audio {

// Written by hand because std::to_string has no overload for 128-bit integers. Digits come out
// lowest first, so 305 is collected as "503" and then reversed; zero returns early because the
// loop would leave it an empty string.
std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string display_text(const AudioFileError& error) {
  using E = AudioFileError;
  return std::visit(
      base::Overloaded{
          [](const E::Io& e) { return "io error: " + e.text; },
          [](const E::DecodeFailed& e) { return "decode failed: " + e.text; },
          [](const E::EncodeFailed& e) { return "encode failed: " + e.text; },
          [](const E::UnsupportedChannelLayout& e) { return "unsupported channel layout: " + e.text; },
          [](const E::InvalidInput& e) { return "invalid input: " + e.text; },
          [](const E::LimitExceeded& e) {
            return "audio " + e.what + " exceeds its limit (" + decimal(e.value) + " > " + decimal(e.limit) + ")";
          },
          [](const E::AllocationFailed& e) {
            return "audio allocation failed for " + e.what + " (" + decimal(e.bytes) + " bytes requested)";
          },
          [](const E::BackendUnavailable& e) { return "backend unavailable: " + e.text; },
      },
      error.kind);
}

}  // namespace engine::audio
