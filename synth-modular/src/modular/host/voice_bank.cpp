/*
 * Explicitly instantiates the voice bank template for monophonic voices in this translation unit.
 */
#include "synth/modular/host/voice_bank.hpp"

namespace synth {

template class BasicVoiceBank<MonoModularVoice>;

}  // namespace synth
