#pragma once
// Parameter domains of modular node controls and the values resolved
// against them: the binary32 and binary64 clamps at a sample rate, the
// tagged value types, a node's parameter values, the macro bank, and the
// check of a voice's glide and reference-frequency settings.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "synth/modular/laws/glide.hpp"
#include "synth/modular/settings.hpp"

namespace synth {

enum class ValuePrecision : std::uint8_t { Binary32 = 0, Binary64 = 1 };

// A value tagged with its precision. A binary32 value is kept exactly in the
// wider field.
struct ParameterValue {
  ValuePrecision precision = ValuePrecision::Binary32;
  double value = 0.0;

  static constexpr ParameterValue binary32(float v) noexcept { return {ValuePrecision::Binary32, v}; }
  static constexpr ParameterValue binary64(double v) noexcept { return {ValuePrecision::Binary64, v}; }
  bool is_binary64() const noexcept { return precision == ValuePrecision::Binary64; }
  float as_f32() const noexcept { return static_cast<float>(value); }

  friend constexpr bool operator==(const ParameterValue&, const ParameterValue&) = default;
};

// What mappings and macros carry: the same two variants.
using MappingValue = ParameterValue;

enum class ParameterUnit : std::uint8_t {
  Hertz = 0,
  Milliseconds = 1,
  Semitones = 2,
  Cents = 3,
  Number = 4,
  CycleFraction = 5,
  ModulationIndex = 6,
  Count = 7,
  Decibels = 8,
  DecibelsPerOctave = 9,
  Quality = 10,
  PerSecond = 11,
};

enum class ParameterScale : std::uint8_t { Linear = 0, Set = 1, Integer = 2 };

struct ParameterDomain {
  std::string_view label;
  float minimum = 0.0f;
  float maximum = 1.0f;
  float default_value = 0.0f;
  float smoothing_ms = 0.0f;
  ParameterId id{};
  ParameterUnit unit = ParameterUnit::Number;
  ParameterScale scale = ParameterScale::Linear;

  // The highest frequency a hertz parameter may take at `rate`: 0.45 x the
  // rate held to 8000..384000, or 21600 for a non-finite rate.
  static float frequency_cap(float rate) noexcept;

  // Non-finite values take the default; then the value is clamped to the
  // (capped) range and, on an integer scale, rounded half away from zero.
  // A broken range stops the program.
  float clamp_at_rate(float value, float rate) const noexcept;
  // The same rule in the value's own precision.
  ParameterValue clamp_checked(ParameterValue value, float rate) const noexcept;
};

// The values of one node's parameters in slot order, in the patch's
// parameter precision.
class ParameterValues {
 public:
  static ParameterValues binary32(std::span<const float> values);
  static ParameterValues binary64(std::span<const double> values);
  // `count` zeros of `precision`, in one allocation (none for 0).
  static ParameterValues zeros(ValuePrecision precision, std::size_t count);

  ValuePrecision precision() const noexcept { return precision_; }
  std::size_t size() const noexcept;
  // A slot past the end stops the program.
  ParameterValue get(std::size_t index) const noexcept;
  double get_f64(std::size_t index) const noexcept;

  // The column operations of the patch host (synth/modular/patch/values.hpp).
  // A slot past the end, a binary64 value for a binary32 column, and a copy
  // between columns of other precision or length are broken invariants.
  ParameterValue value_at(std::size_t index) const;
  void set(std::size_t index, ParameterValue value);
  void copy_from(const ParameterValues& other);

 private:
  ValuePrecision precision_ = ValuePrecision::Binary32;
  std::vector<float> f32_;
  std::vector<double> f64_;
};

class MacroValues {
 public:
  static constexpr std::size_t kCount = 8;

  explicit MacroValues(ValuePrecision precision) noexcept : precision_(precision) {}

  // A binary64 bank widens binary32 values; a binary32 bank takes binary32
  // values only. An index of 8 or more, or a binary64 value for a binary32
  // bank, stops the program.
  void set(std::size_t index, MappingValue value) noexcept;
  ParameterValue get(std::size_t index) const noexcept;
  ValuePrecision precision() const noexcept { return precision_; }

 private:
  ValuePrecision precision_;
  std::array<float, kCount> f32_{};
  std::array<double, kCount> f64_{};
};

// A binary64 parameter domain as the host checks settings against it.
struct ParameterDomain64 {
  double minimum = 0.0;
  double maximum = 1.0;
  double default_value = 0.0;
  ParameterScale scale = ParameterScale::Linear;
  bool binary64 = true;

  // Finite, within the bounds, whole on an integer scale, and for a domain
  // that is not binary64 still within the bounds once rounded to binary32.
  bool contains(double value) const noexcept;
};

// The "Reference frequency" domain: 1e-6 to 1e6 Hz, default 440, binary64.
inline constexpr ParameterDomain64 kReferenceFrequencyDomain{1e-6, 1e6, 440.0, ParameterScale::Linear, true};

// The performance settings of a voice as the host offers them.
struct VoicePerformanceSettings {
  std::optional<GlideLaw> glide;
  std::optional<std::array<float, 2>> linear_glide;       // rise, fall semitones per second
  std::optional<std::array<float, 2>> exponential_glide;  // rise, fall ms
  std::optional<double> reference_hz;
};

namespace voice_settings {
// True when every value that is set is acceptable.
bool validate(const VoicePerformanceSettings& settings) noexcept;
}  // namespace voice_settings

}  // namespace synth
