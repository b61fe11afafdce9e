// The checkpoint copy of a monophonic modular voice, and the cold frame
// twins of modular voices.
#include "base/invariant.hpp"
#include "synth/modular/runtime/mono_voice.hpp"

namespace synth {

// Here `twin` is the source and this voice the target. The inner voice goes first because its copy
// alone can refuse, and a refusal aborts before the held notes, current note, config or hold
// change. These must travel together, since the next note operation judges legato and priority
// from all of them.
void MonoModularVoice::copy_from_checkpoint(const MonoModularVoice& twin) noexcept {
  if (!voice_.copy_from_checkpoint(twin.voice_)) base::invariant_failure_abort("all voices admitted before copying any state");
  held_ = twin.held_;
  current_ = twin.current_;
  config_ = twin.config_;
  hold_ = twin.hold_;
  current_key_ = twin.current_key_;
}

// The single voice is passed as a span of one, so its flag is bit 0. The held table and hold state
// are not captured here.
std::uint64_t MonoModularVoice::capture_frame_twin(MonoModularVoice& twin, bool capture_mode) const noexcept {
  return modular_voices::capture_frame_twin(std::span<const ModularVoice>(&voice_, 1),
                                            std::span<ModularVoice>(&twin.voice_, 1), capture_mode);
}

void MonoModularVoice::restore_frame_twin(const MonoModularVoice& twin, std::uint64_t flags,
                                          bool capture_mode) noexcept {
  modular_voices::restore_frame_twin(std::span<const ModularVoice>(&twin.voice_, 1),
                                     std::span<ModularVoice>(&voice_, 1), flags, capture_mode);
}

namespace modular_voices {

// Bit i is set when voice i was copied whole: voices 0 and 2 sounding give 5. Voices past the 64th
// are skipped, as the mask has no bit for them.
std::uint64_t capture_frame_twin(std::span<const ModularVoice> voices, std::span<ModularVoice> twins,
                                 bool capture_mode) noexcept {
  if (voices.size() != twins.size()) base::invariant_failure_abort("assertion failed: cold frame voice counts");
  std::uint64_t flags = 0;
  for (std::size_t i = 0; i < voices.size() && i < 64; ++i) {
    if (capture_voice_twin(voices[i], twins[i], capture_mode)) flags |= std::uint64_t{1} << i;
  }
  return flags;
}

// A silent voice leaves its twin's other state stale, so restore needs the returned flag to know
// what it may read.
bool capture_voice_twin(const ModularVoice& voice, ModularVoice& twin, bool capture_mode) noexcept {
  if (voice.sounding()) {
    if (!twin.copy_from_checkpoint(voice)) base::invariant_failure_abort("private frame twins retain exact resources");
    return true;
  }
  if (capture_mode) twin.transport() = voice.transport();
  return false;
}

// Takes the flags and `capture_mode` of the matching capture, with the voices in the same order.
void restore_frame_twin(std::span<const ModularVoice> twins, std::span<ModularVoice> voices, std::uint64_t flags,
                        bool capture_mode) noexcept {
  if (voices.size() != twins.size()) base::invariant_failure_abort("assertion failed: cold frame voice counts");
  for (std::size_t i = 0; i < voices.size() && i < 64; ++i) {
    restore_voice_twin(twins[i], voices[i], ((flags >> i) & 1u) != 0, capture_mode);
  }
}

// A voice that was silent at capture keeps its present state, apart from the transport in capture
// mode.
void restore_voice_twin(const ModularVoice& twin, ModularVoice& voice, bool captured, bool capture_mode) noexcept {
  if (captured) {
    if (!voice.copy_from_checkpoint(twin)) base::invariant_failure_abort("private frame twins retain exact resources");
  } else if (capture_mode) {
    voice.transport() = twin.transport();
  }
}

}  // namespace modular_voices

}  // namespace synth
