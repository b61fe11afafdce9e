// Fuzz target for the Standard MIDI File reader: any bytes give either a sound
// result or one of the reader's failure texts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "midi/files/parse.hpp"
#include "smf_reader_oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = midi::files::parse_midi({data, size});
  if (result ? !midi::fuzz::is_sound(*result) : !midi::fuzz::is_reader_failure_text(result.error())) {
    std::fprintf(stderr, "unexpected reader answer: %s\n", result ? "unsound result" : result.error().c_str());
    std::abort();
  }
  return 0;
}
