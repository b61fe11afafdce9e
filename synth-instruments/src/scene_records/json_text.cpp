/*
 * Writes floating-point values as JSON numbers, with null in place of infinities and NaN, which
 * JSON numbers cannot express.
 */
#include "synth/scene_records/json_text.hpp"

#include <cmath>

namespace synth::scene_json {

void binary32(json::Writer& writer, float value) {
  if (std::isfinite(value)) {
    writer.number(value);
  } else {
    writer.null();
  }
}

void binary64(json::Writer& writer, double value) {
  if (std::isfinite(value)) {
    writer.number(value);
  } else {
    writer.null();
  }
}

}  // namespace synth::scene_json
