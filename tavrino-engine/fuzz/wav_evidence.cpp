// Any bytes either decode to whole stereo frames of finite samples or give
// one non-empty message; nothing crashes, hangs or reads out of bounds.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/service/acceptance/evidence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = engine::acceptance::render::decode_wav_bytes(std::span(data, size));
  if (!decoded) {
    if (decoded.error().empty()) std::abort();
    return 0;
  }
  if (decoded->pcm.size() % 2 != 0 || decoded->pcm.size() * 4 > size || !decoded->trace.empty()) std::abort();
  for (float sample : decoded->pcm) {
    if (!std::isfinite(sample)) std::abort();
  }
  return 0;
}
