/*
 * Instantiates the voice bank template for MonoModularVoice, so its member code is emitted here.
 */
#include "synth/voice/bank.hpp"

namespace synth {

template class BasicVoiceBank<MonoModularVoice>;

}  // namespace synth
