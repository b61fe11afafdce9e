// Feeds arbitrary reply bodies to the release check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/release/feed.hpp"

// No result is examined, so an input fails only by crashing, hanging or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The length must travel with the pointer: fuzzer input has no terminating zero and may contain
  // zero bytes.
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto platform : {update::ReleasePlatform::Linux, update::ReleasePlatform::Windows}) {
    (void)update::feed::check_release("https://127.0.0.1", "tavrino", "0.2.2", platform, body);
  }
  return 0;
}
