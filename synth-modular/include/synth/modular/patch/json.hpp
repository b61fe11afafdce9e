#pragma once
// The JSON text of a modular patch: the form in which a patch leaves the
// program, as the body of a modular instrument in the scene encoding.
// Pretty layout, two spaces per level, members in a fixed order with the
// legacy values left out; a non-finite number is written as null. Nothing
// reads the text back.
#include <expected>
#include <string>

#include "json/writer.hpp"
#include "synth/modular/patch/patch.hpp"

namespace synth {

// Appends the patch's JSON text (from "{" to the matching "}", no final
// line break). Fails with `IndexedParameterOutOfBound` at the first indexed
// parameter past its family's bound (a node parameter, a modulation target
// or a macro route target), or with `InvalidUtf8` for a name that is not
// valid UTF-8; the text appended so far is then incomplete.
std::expected<void, PatchJsonError> write_modular_patch(const ModularPatch& patch, std::string& output);

// A node's "parameters" value: binary32 entries as one object keyed by the
// parameters' text ids; binary64 entries as {"binary64": {...}}.
std::expected<void, PatchJsonError> write_node_parameters(const NodeParameters& parameters, json::Writer& writer);

// The play-mode and glide writers, each one value at the writer's position.
void serialize_glide_law(const GlideLaw& law, json::Writer& writer);
void serialize_play_mode(const PlayMode& mode, json::Writer& writer);
void serialize(NotePriority priority, json::Writer& writer);
void serialize(VelocityMode velocity, json::Writer& writer);
void serialize(GlideApplication application, json::Writer& writer);

namespace voice_mode {
// The configuration with its keys in the order priority, legato, velocity,
// glide_application, glide.
void serialize(const MonoConfig& config, json::Writer& writer);
}  // namespace voice_mode

}  // namespace synth
