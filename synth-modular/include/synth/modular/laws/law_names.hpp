#pragma once
// The named laws a modular node or patch carries, with the texts a saved
// patch uses for them (in code order, for json::enum_name and
// json::read_enum).
#include <array>
#include <cstdint>
#include <string_view>

namespace json {
class Writer;
}

namespace synth {

// How an FM operator or wavetable source forms its phase.
enum class PhaseSourceLaw : std::uint8_t { LegacyPoint = 0, Reconstructed20 = 1, Moment20 = 2 };
// Phase and envelope arithmetic: single precision, or double precision.
enum class AccuracyLaw : std::uint8_t { LegacyF32 = 0, Accurate = 1 };
enum class OscillatorTuningLaw : std::uint8_t { LegacyF32 = 0, Binary64 = 1 };
// The oscillator precision and the FM numerics.
enum class NumericPrecision : std::uint8_t { Original = 0, Binary64 = 1 };
enum class ControlPrecision : std::uint8_t { LegacyF32 = 0, Precise = 1 };

inline constexpr std::array<std::string_view, 3> kPhaseSourceLawNames{"legacy_point", "reconstructed20", "moment20"};
inline constexpr std::array<std::string_view, 2> kAccuracyLawNames{"legacy_f32", "accurate"};
inline constexpr std::array<std::string_view, 2> kOscillatorTuningLawNames{"legacy_f32", "binary64"};
inline constexpr std::array<std::string_view, 2> kNumericPrecisionNames{"original", "binary64"};
inline constexpr std::array<std::string_view, 2> kControlPrecisionNames{"legacy_f32", "precise"};

namespace law_text {
std::string_view text(PhaseSourceLaw law) noexcept;
std::string_view text(AccuracyLaw law) noexcept;
std::string_view text(OscillatorTuningLaw law) noexcept;
std::string_view text(NumericPrecision law) noexcept;
std::string_view text(ControlPrecision law) noexcept;

// Writes the text as a JSON string; a failure stays recorded in the writer.
void write(json::Writer& writer, PhaseSourceLaw law);
void write(json::Writer& writer, AccuracyLaw law);
void write(json::Writer& writer, OscillatorTuningLaw law);
void write(json::Writer& writer, NumericPrecision law);
void write(json::Writer& writer, ControlPrecision law);
}  // namespace law_text

}  // namespace synth
