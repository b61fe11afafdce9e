#pragma once
// Renders frames of a voice into zeroed buffers and answers the left
// channel; the tests that look only at what rendering leaves in the voice
// drop it.
#include <cstddef>
#include <vector>

#include "synth/modular/runtime/modular_voice.hpp"

namespace synth::modular_test {

inline std::vector<float> render(ModularVoice& voice, std::size_t frames) {
  std::vector<float> left(frames, 0.0f);
  std::vector<float> right(frames, 0.0f);
  voice.render_block(left, right);
  return left;
}

}  // namespace synth::modular_test
