// Any bytes either decode to a valid document that encodes and decodes back to
// itself, or give one non-empty message; nothing crashes or hangs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/project_file/project_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pf = engine::project_file;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto document = pf::decode(bytes);
  if (!document) {
    if (document.error().empty() || document.error().size() > engine::errors::kMessageLimit) std::abort();
    return 0;
  }
  const auto text = pf::encode(*document);
  if (!text) std::abort();
  const auto again = pf::decode(*text);
  if (!again || !(*again == *document)) std::abort();
  return 0;
}
