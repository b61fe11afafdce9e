/*
 * Reads, writes and copies a column of parameter values held in one of two arrays, f32_ or f64_,
 * as precision_ selects. Each operation checks its index, length or precision before it touches an
 * array, and a mismatch ends in an invariant failure.
 */
#include "synth/modular/patch/values.hpp"

#include <algorithm>
#include <string>

#include "base/invariant.hpp"

namespace synth {

void column_index_failure(std::size_t index, std::size_t length) {
  base::invariant_failure("index out of bounds: the len is " + std::to_string(length) + " but the index is " +
                          std::to_string(index));
}

ParameterValue ParameterValues::value_at(std::size_t index) const {
  if (index >= size()) column_index_failure(index, size());
  if (precision_ == ValuePrecision::Binary64) return ParameterValue::binary64(f64_[index]);
  return ParameterValue::binary32(f32_[index]);
}

// Widening is allowed and narrowing is not: a binary64 value offered to a binary32 column fails,
// even if it would fit exactly.
void ParameterValues::set(std::size_t index, ParameterValue value) {
  if (index >= size()) column_index_failure(index, size());
  if (precision_ == ValuePrecision::Binary64) {
    // A binary32 value is kept exactly in the wider field, so it widens as
    // the binary32 number it is.
    f64_[index] = value.value;
    return;
  }
  if (value.is_binary64()) base::invariant_failure("assertion `left == right` failed\n  left: 1\n right: 0");
  f32_[index] = value.as_f32();
}

// Precision and length must both match, and both are checked before the first element is written.
// Nothing is converted or resized.
void ParameterValues::copy_from(const ParameterValues& other) {
  if (other.precision_ != precision_) {
    base::invariant_failure("internal error: entered unreachable code: admitted parameter domain");
  }
  if (other.size() != size()) {
    base::invariant_failure("source slice length (" + std::to_string(other.size()) +
                            ") does not match destination slice length (" + std::to_string(size()) + ")");
  }
  if (precision_ == ValuePrecision::Binary64) {
    std::copy(other.f64_.begin(), other.f64_.end(), f64_.begin());
  } else {
    std::copy(other.f32_.begin(), other.f32_.end(), f32_.begin());
  }
}

}  // namespace synth
