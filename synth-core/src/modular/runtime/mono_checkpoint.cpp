// The checkpoint copy of a monophonic modular voice.
#include "base/invariant.hpp"
#include "synth/modular/runtime/mono_voice.hpp"

namespace synth {

void MonoModularVoice::copy_from_checkpoint(const MonoModularVoice& twin) noexcept {
  if (!voice_.copy_from_checkpoint(twin.voice_)) base::invariant_failure_abort("all voices admitted before copying any state");
  held_ = twin.held_;
  current_ = twin.current_;
  config_ = twin.config_;
  hold_ = twin.hold_;
  current_key_ = twin.current_key_;
}

}  // namespace synth
