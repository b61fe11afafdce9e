#pragma once
// How the payload-independent walk hands events to a payload-aware writer.
#include <cstddef>
#include <cstdint>

namespace rhythm {

enum class Segment : std::uint8_t { Entry, Cycle, Finish, Ending, Stop };

struct Emitter {
  // Writes the event `index` of `segment` into output slot `slot` with `offset`.
  void (*emit)(void* context, Segment segment, std::size_t index, std::uint32_t offset,
               std::uint64_t slot) noexcept = nullptr;
  void* context = nullptr;
};

} // namespace rhythm
