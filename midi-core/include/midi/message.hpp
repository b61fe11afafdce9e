#pragma once
// One channel-voice message packed into 32 bits: byte 0 the kind (0 Note Off,
// 1 Note On, 2 polyphonic aftertouch, 3 Control Change, 4 Program Change,
// 5 channel aftertouch, 6 Pitch Bend), byte 1 the channel, bytes 2 and 3 the
// data bytes; Pitch Bend keeps its 14-bit value in bits 16 and up.
#include <cstdint>

namespace midi {

class MidiMessage {
public:
  constexpr MidiMessage() noexcept = default;
  constexpr explicit MidiMessage(std::uint32_t packed) noexcept : packed_(packed) {}

  constexpr std::uint32_t packed() const noexcept { return packed_; }
  constexpr std::uint8_t kind() const noexcept { return static_cast<std::uint8_t>(packed_); }
  constexpr std::uint8_t channel() const noexcept { return static_cast<std::uint8_t>(packed_ >> 8); }
  constexpr std::uint8_t data1() const noexcept { return static_cast<std::uint8_t>(packed_ >> 16); }
  constexpr std::uint8_t data2() const noexcept { return static_cast<std::uint8_t>(packed_ >> 24); }
  constexpr std::uint16_t bend_value() const noexcept { return static_cast<std::uint16_t>(packed_ >> 16); }

  // The channel is at most 15 and the data fit the kind.
  bool is_valid() const noexcept;

private:
  std::uint32_t packed_ = 0;
};

} // namespace midi
