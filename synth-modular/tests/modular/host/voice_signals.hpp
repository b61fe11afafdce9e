#pragma once
// The signal storage of every voice of a bank, voice after voice: what the
// staging tests compare bit for bit between a bank and its cold twin.
#include <vector>

#include "synth/modular/host/voice_bank.hpp"

namespace synth::modular_test {

inline std::vector<float> signals_of(VoiceBank& bank) {
  std::vector<float> out;
  for (ModularVoice& v : bank.voices()) out.insert(out.end(), v.signals().begin(), v.signals().end());
  return out;
}

}  // namespace synth::modular_test
