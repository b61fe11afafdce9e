#pragma once
// Constants that many sources use, written once: 2π, quiet NaN and infinity in
// binary64 and binary32.
#include <limits>
#include <numbers>

namespace base {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
inline constexpr float kTwoPiF = 2.0f * std::numbers::pi_v<float>;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr float kInfF = std::numeric_limits<float>::infinity();

}  // namespace base
