#pragma once
// Asking a modular voice container which voice plays a note: the newest
// voice, a voice by index, or the voice of a note identity; and the answer.
#include <cstdint>
#include <optional>

namespace synth {

class ModularVoice;

struct NoteQuery {
  enum class Kind : std::uint8_t { Newest = 0, Index = 1, Identity = 2 };

  Kind kind = Kind::Newest;
  std::uint8_t index = 0;
  std::uint64_t note_id = 0;

  static constexpr NoteQuery newest() noexcept { return {Kind::Newest, 0, 0}; }
  static constexpr NoteQuery by_index(std::uint8_t index) noexcept { return {Kind::Index, index, 0}; }
  static constexpr NoteQuery by_identity(std::uint64_t id) noexcept { return {Kind::Identity, 0, id}; }
};

struct VoiceProbe {
  std::optional<std::uint64_t> note_id;
  // The gate is closed or the voice is choked.
  bool releasing = false;
  std::uint8_t index = 0;
  std::uint8_t key = 0;
  const ModularVoice* voice = nullptr;
};

}  // namespace synth
