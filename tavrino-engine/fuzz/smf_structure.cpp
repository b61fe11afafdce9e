// Any bytes either walk as whole SMF tracks, each ending in its EndOfTrack, or
// give one non-empty message; nothing crashes, hangs or reads out of bounds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/service/acceptance/export_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto walked = engine::acceptance::artifacts::check_midi_structure(std::span(data, size));
  if (!walked) {
    if (walked.error().empty()) std::abort();
    return 0;
  }
  // Each track takes at least its 8-byte header and a 4-byte EndOfTrack.
  if (size < 14 || walked->size() * 12 > size - 14) std::abort();
  return 0;
}
