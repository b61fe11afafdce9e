#pragma once
// The note divisions of the tempo that beat-following delay and tremolo
// times take.
#include <array>
#include <string_view>

namespace fx {

// One of the eight timing divisions a beat-following time can take.
struct TimingDivision {
  std::string_view label;
  double beats;
};
inline constexpr std::array<TimingDivision, 8> kTimingDivisions = {{
    {"Free time", 0.0},
    {"1/4", 1.0},
    {"1/8D", 0.75},
    {"1/4T", 2.0 / 3.0},
    {"1/8", 0.5},
    {"1/16D", 0.375},
    {"1/8T", 1.0 / 3.0},
    {"1/16", 0.25},
}};
// The beat length of a division index given as a parameter value (negative
// and NaN give 0); an index of 8 or more ends the program.
double timing_division_beats(double index) noexcept;

} // namespace fx
