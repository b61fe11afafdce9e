#pragma once
// Asking a container of modular voices which voice plays a note: the
// newest voice, a voice by index, or the voice of a note identity; and
// what the answer tells of that voice.
#include <cstdint>
#include <optional>

namespace synth {

// Which sounding voice a probe reads.
struct VoiceQuery {
  enum class Kind : std::uint8_t { Newest, Index, Identity };
  Kind kind = Kind::Newest;
  std::uint8_t index = 0;
  std::uint64_t note_id = 0;

  static constexpr VoiceQuery newest() noexcept { return {}; }
  static constexpr VoiceQuery at(std::uint8_t index) noexcept { return {Kind::Index, index, 0}; }
  static constexpr VoiceQuery identity(std::uint64_t note_id) noexcept { return {Kind::Identity, 0, note_id}; }
  friend constexpr bool operator==(const VoiceQuery&, const VoiceQuery&) = default;
};

// A sounding voice as a probe sees it; the voice itself is the container's
// voice at `index`.
struct VoiceProbe {
  std::optional<std::uint64_t> note_id;
  // The gate is closed or the voice is choked.
  bool releasing = false;
  std::uint8_t index = 0;
  std::uint8_t key = 0;

  friend constexpr bool operator==(const VoiceProbe&, const VoiceProbe&) = default;
};

}  // namespace synth
