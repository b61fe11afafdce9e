#pragma once
// One fingering offered for a shape, its total order, and the caller's test
// of whether a fingering fits its context.
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fret/containers/small_list.hpp"
#include "fret/material/search/hand.hpp"
#include "fret/pitch/class/string_fret.hpp"
#include "harmony/note/pitch_class.hpp"

namespace engine::search {

inline constexpr std::string_view kNoFingeringText =
    "The bounded search found no fingering under these held strings, voices, omissions and hand "
    "limits. Other fingerings may exist";
inline constexpr std::string_view kSearchCancelledText = "Voicing search cancelled";

struct Candidate {
  std::string label; // chord symbol, "Notes" or "Rest"
  fret::SmallList<harmony::PitchClass, fret::kStringCount> pitch_classes; // distinct, from the lowest string
  fret::FingerAssignments fingers;
  fret::Frets frets{};
  float score = 0.0f; // lower is better
  std::optional<fret::HandBarre> barre;
  std::uint8_t tier = 0;
  std::uint8_t root = 0; // pitch class searched for

  // Score under the IEEE 754 total order of 32-bit floats, then the string
  // keys (Mute 0, Open 1, Fret n as n + 1) from the lowest string.
  static std::strong_ordering cmp(const Candidate& a, const Candidate& b) noexcept;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The IEEE 754 total order of two floats: -0.0 before +0.0, NaNs at the ends.
std::strong_ordering total_order(float a, float b) noexcept;
// The string keys of two shapes, lexicographically from the lowest string.
std::strong_ordering string_key_order(const fret::Frets& a, const fret::Frets& b) noexcept;

// Whether six string positions fit the caller's context (for instance, keep
// the strings tied into or out of a step). The default check accepts all.
class CandidateCheck {
public:
  CandidateCheck() = default;
  explicit CandidateCheck(std::function<bool(const fret::Frets&)> test) : test_(std::move(test)) {}

  bool operator()(const fret::Frets& frets) const { return !test_ || test_(frets); }

private:
  std::function<bool(const fret::Frets&)> test_;
};

} // namespace engine::search
