#pragma once
// The twelve pitch classes, note-name parsing and the pitch-class set of a
// root plus intervals.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harmony/error.hpp"

namespace harmony {

// A pitch class: semitones above C, 0 to 11, in one byte.
class PitchClass {
public:
  enum Value : std::uint8_t { C, Cs, D, Ds, E, F, Fs, G, Gs, A, As, B };

  constexpr PitchClass() noexcept = default;
  constexpr PitchClass(Value v) noexcept : value_(v) {}

  // `semitones` reduced into 0 to 11 (Euclidean remainder), so negative values wrap.
  static constexpr PitchClass from_semitones(int semitones) noexcept {
    int r = semitones % 12;
    if (r < 0) r += 12;
    return PitchClass(static_cast<Value>(r));
  }

  constexpr std::uint8_t value() const noexcept { return value_; }

  // The pitch class `semitones` above this one (negative goes down).
  constexpr PitchClass transposed(int semitones) const noexcept {
    return from_semitones(int{value_} + semitones);
  }

  // Display name with sharps only: "C", "C#", … "B".
  std::string_view name() const noexcept;

  // Reads a note name: letter A-G (either case) and at most one accidental
  // ("#", "b", "B", "♯", "♭"), surrounding Unicode white space ignored.
  // Fails with InvalidRoot carrying `text` as given.
  static std::expected<PitchClass, HarmonyError> parse(std::string_view text);

  friend constexpr bool operator==(PitchClass, PitchClass) noexcept = default;
  friend constexpr auto operator<=>(PitchClass, PitchClass) noexcept = default;

private:
  std::uint8_t value_ = 0;
};

// A MIDI pitch as a note name with its octave, sharps only: 40 is "E2", 60 "C4".
std::string note_name(std::uint8_t midi);

// An optional pitch class stored in one byte: 0 to 11, or 12 for none.
inline constexpr std::uint8_t kNoPitchClass = 12;

constexpr std::uint8_t pitch_class_byte(std::optional<PitchClass> pc) noexcept {
  return pc ? pc->value() : kNoPitchClass;
}

// Any byte of 12 or more reads as none.
constexpr std::optional<PitchClass> pitch_class_from_byte(std::uint8_t byte) noexcept {
  if (byte >= 12) return std::nullopt;
  return PitchClass(static_cast<PitchClass::Value>(byte));
}

namespace pitch {

// The root text (letter plus an optional accidental) and the rest of a chord
// symbol, both slices of the trimmed `symbol`. A blank text fails with
// InvalidChordName, a text that does not start with A-G with InvalidRoot.
std::expected<std::pair<std::string_view, std::string_view>, HarmonyError> split_root(std::string_view symbol);

// The distinct pitch classes of `root` plus each interval, in first-seen order.
// Intervals above 11 fold onto their pitch classes.
std::vector<PitchClass> distinct_pitch_classes(PitchClass root, std::span<const std::int8_t> intervals);
std::vector<PitchClass> distinct_pitch_classes(PitchClass root, std::span<const std::uint8_t> intervals);

} // namespace pitch

} // namespace harmony
