#pragma once
// The state of one string in a shape: muted, open, or stopped at a fret.
// A shape is six of them, index 0 for the lowest string; the user reads
// string numbers 6 - index (string 6 is the lowest).
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace fret {

inline constexpr std::size_t kStringCount = 6;
// The highest fret of the neck; with a capo the playable limit is 24 - capo.
inline constexpr std::uint8_t kMaxFret = 24;

enum class StringState : std::uint8_t { Mute, Open, Fret };

class StringFret {
public:
  constexpr StringFret() noexcept = default; // Mute

  static constexpr StringFret mute() noexcept { return StringFret(StringState::Mute, 0); }
  static constexpr StringFret open() noexcept { return StringFret(StringState::Open, 0); }
  // A stopped string. Fret 0 and frets above 24 can be held so that checks can
  // refuse them; valid shapes use 1 to 24 and `open()` for fret 0.
  static constexpr StringFret at(std::uint8_t fret) noexcept {
    return StringFret(StringState::Fret, fret);
  }

  constexpr StringState state() const noexcept { return state_; }
  constexpr bool is_mute() const noexcept { return state_ == StringState::Mute; }
  constexpr bool is_open() const noexcept { return state_ == StringState::Open; }
  constexpr bool is_fret() const noexcept { return state_ == StringState::Fret; }
  constexpr bool sounds() const noexcept { return state_ != StringState::Mute; }
  // The stopped fret; 0 for `Mute` and `Open`.
  constexpr std::uint8_t fret() const noexcept { return fret_; }

  // Mute < Open < Fret 1 < Fret 2 < ... < Fret 24.
  friend constexpr auto operator<=>(const StringFret&, const StringFret&) noexcept = default;

private:
  constexpr StringFret(StringState state, std::uint8_t fret) noexcept : state_(state), fret_(fret) {}

  StringState state_ = StringState::Mute;
  std::uint8_t fret_ = 0;
};

using Frets = std::array<StringFret, kStringCount>;

// User-facing string number of a string index (index 0 is string 6).
constexpr std::uint8_t string_number(std::size_t index) noexcept {
  return static_cast<std::uint8_t>(kStringCount - index);
}
// String index of a string number 1 to 6.
constexpr std::size_t string_index(std::uint8_t number) noexcept { return kStringCount - number; }

// "Mute", "Open" or "Fret(n)".
std::string debug_text(StringFret value);
std::ostream& operator<<(std::ostream& out, StringFret value);

} // namespace fret
