#pragma once
// The message clamp shared by the project file, the preferences and recovery.
#include <cstddef>
#include <string>

namespace engine::errors {

inline constexpr std::size_t kMessageLimit = 4096;

// `text` unchanged when it holds at most 4096 bytes; otherwise cut at a
// character boundary no later than byte 4093 and ended with "…".
std::string truncate_message(std::string text);

} // namespace engine::errors
