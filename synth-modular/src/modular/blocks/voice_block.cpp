/*
 * Allocates a voice block's zero-filled bytes, skipping the allocation when none are asked for,
 * and reports cursor overflow as an invariant failure.
 */
#include "synth/modular/blocks/voice_block.hpp"

#include "base/invariant.hpp"

namespace synth {

void BlockCursor::overflow() noexcept { base::invariant_failure_abort("assertion failed: voice block holds its runs"); }

VoiceBlock VoiceBlock::create(std::size_t bytes) {
  VoiceBlock block;
  if (bytes != 0) {
    block.bytes_.reset(new std::byte[bytes]());
    block.size_ = bytes;
  }
  return block;
}

}  // namespace synth
