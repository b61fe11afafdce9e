/*
 * Holds parameter values to their domains and stores them in single or double precision. A domain
 * clamps a value at a given sample rate, while the value containers remember one precision and
 * hand each value back tagged with it. Broken domains, bad indexes and a double written to a
 * single-precision macro bank stop the program, whereas the validating functions answer false.
 */
#include "synth/modular/laws/parameter.hpp"

#include <cmath>
#include <string>

#include "base/float_text.hpp"
#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {

[[noreturn]] void broken_range(float minimum, float maximum) noexcept {
  // The message is built only on the way to stopping the program.
  const std::string message = "min > max, or either was NaN. min = " + base::float_text(minimum) +
                              ", max = " + base::float_text(maximum);
  base::invariant_failure_abort(message.c_str());
}

// The bounds after the frequency cap; a broken range stops the program.
struct Bounds {
  float lo;
  float hi;
};

// The cap can pull the maximum of a Hertz domain below its minimum at a low rate, so the range is
// tested after capping, not before.
Bounds bounds_at(const ParameterDomain& d, float rate) noexcept {
  float hi = d.maximum;
  if (d.unit == ParameterUnit::Hertz) hi = base::fmin(ParameterDomain::frequency_cap(rate), hi);
  if (std::isnan(d.minimum) || std::isnan(hi) || hi < d.minimum) broken_range(d.minimum, hi);
  return {d.minimum, hi};
}

}  // namespace

// The rate is held to 8000 through 384000, which gives caps from 3600 to 172800 Hz. At 44100 the
// cap is 19845, and a non-finite rate gives the cap for 48000.
float ParameterDomain::frequency_cap(float rate) noexcept {
  if (!std::isfinite(rate)) return 21600.0f;
  return 0.45f * base::fmin(base::fmax(rate, 8000.0f), 384000.0f);
}

float ParameterDomain::clamp_at_rate(float value, float rate) const noexcept {
  const Bounds b = bounds_at(*this, rate);
  // The default replaces a non-finite value before the clamp, so it is held to the capped range
  // too. With a Hertz maximum of 20000, an input of 30000 at rate 44100 becomes 19845.
  if (!std::isfinite(value)) value = default_value;
  value = base::fmin(b.hi, base::fmax(b.lo, value));
  if (scale == ParameterScale::Integer) value = std::round(value);
  return value;
}

// The result keeps the precision of the input. Single-precision values take the float path above,
// while doubles are clamped against the same float bounds widened, so both meet the same limits.
ParameterValue ParameterDomain::clamp_checked(ParameterValue input, float rate) const noexcept {
  if (!input.is_binary64()) return ParameterValue::binary32(clamp_at_rate(input.as_f32(), rate));
  const Bounds b = bounds_at(*this, rate);
  double value = input.value;
  if (!std::isfinite(value)) value = default_value;
  value = base::fmin(static_cast<double>(b.hi), base::fmax(static_cast<double>(b.lo), value));
  if (scale == ParameterScale::Integer) value = std::round(value);
  return ParameterValue::binary64(value);
}

// Copies the span into the single-precision list and leaves the other empty; precision_ decides
// which list size and get read, so the two must be set together.
ParameterValues ParameterValues::binary32(std::span<const float> values) {
  ParameterValues out;
  out.precision_ = ValuePrecision::Binary32;
  out.f32_.assign(values.begin(), values.end());
  return out;
}

ParameterValues ParameterValues::binary64(std::span<const double> values) {
  ParameterValues out;
  out.precision_ = ValuePrecision::Binary64;
  out.f64_.assign(values.begin(), values.end());
  return out;
}

ParameterValues ParameterValues::zeros(ValuePrecision precision, std::size_t count) {
  ParameterValues out;
  out.precision_ = precision;
  if (precision == ValuePrecision::Binary64) {
    out.f64_.assign(count, 0.0);
  } else {
    out.f32_.assign(count, 0.0f);
  }
  return out;
}

std::size_t ParameterValues::size() const noexcept {
  return precision_ == ValuePrecision::Binary64 ? f64_.size() : f32_.size();
}

// The index is tested against the list in use, and the value comes back tagged with its precision.
ParameterValue ParameterValues::get(std::size_t index) const noexcept {
  if (index >= size()) base::invariant_failure_abort("parameter slot within the node's values");
  if (precision_ == ValuePrecision::Binary64) return ParameterValue::binary64(f64_[index]);
  return ParameterValue::binary32(f32_[index]);
}

double ParameterValues::get_f64(std::size_t index) const noexcept { return get(index).value; }

// A double bank accepts either precision, since widening loses nothing. A single-precision bank
// stops on a double instead of rounding it unseen.
void MacroValues::set(std::size_t index, MappingValue value) noexcept {
  if (index >= kCount) base::invariant_failure_abort("macro index within the eight-slot bank");
  if (precision_ == ValuePrecision::Binary64) {
    f64_[index] = value.value;
    return;
  }
  if (value.is_binary64()) base::invariant_failure_abort("assertion failed: matches!(value, MappingValue::Binary32(_))");
  f32_[index] = value.as_f32();
}

ParameterValue MacroValues::get(std::size_t index) const noexcept {
  if (index >= kCount) base::invariant_failure_abort("macro index within the eight-slot bank");
  if (precision_ == ValuePrecision::Binary64) return ParameterValue::binary64(f64_[index]);
  return ParameterValue::binary32(f32_[index]);
}

bool ParameterDomain64::contains(double value) const noexcept {
  if (!std::isfinite(value) || value < minimum || value > maximum) return false;
  if (scale == ParameterScale::Integer && std::trunc(value) != value) return false;
  if (!binary64) {
    // A double inside the range can leave it when rounded to float. With a maximum of 0.1, the
    // value 0.1 narrows to about 0.1000000015 and is refused.
    const double narrowed = static_cast<float>(value);
    if (!(narrowed >= minimum && narrowed <= maximum)) return false;
  }
  return true;
}

// Settings that are absent pass. The linear pair is checked as kind 1 and the exponential pair as
// kind 2, each as rise then fall.
bool voice_settings::validate(const VoicePerformanceSettings& s) noexcept {
  if (s.glide && !glide_law::validate(*s.glide)) return false;
  if (s.linear_glide && !glide_law::validate_pair(1, (*s.linear_glide)[0], (*s.linear_glide)[1])) return false;
  if (s.exponential_glide && !glide_law::validate_pair(2, (*s.exponential_glide)[0], (*s.exponential_glide)[1]))
    return false;
  if (s.reference_hz && !kReferenceFrequencyDomain.contains(*s.reference_hz)) return false;
  return true;
}

}  // namespace synth
