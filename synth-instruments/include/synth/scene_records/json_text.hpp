#pragma once
// Numbers in the JSON texts that the scene encoding embeds (the modular
// patch and the effect graphs): a non-finite number is written as null by
// the caller's choice, so it never becomes the writer's error.
#include "json/writer.hpp"

namespace synth::scene_json {

void binary32(json::Writer& writer, float value);
void binary64(json::Writer& writer, double value);

}  // namespace synth::scene_json
