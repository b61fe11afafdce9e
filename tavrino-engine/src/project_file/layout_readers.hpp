#pragma once
// Readers that the current and the legacy layouts share. Each leaves `out`
// unchanged when the reader has failed.
#include <cstddef>
#include <optional>

#include "fret/pitch/class/string_fret.hpp"
#include "fret/pitch/class/voicing.hpp"
#include "json/reader.hpp"

namespace engine::project_file::detail {

// null, or six open-string pitches.
void read_pitches(json::Node node, std::optional<fret::OpenPitches>& out);
// null, or six string states.
void read_frets(json::Node node, std::optional<fret::Frets>& out);
// null, or a step index.
void read_cursor(json::Node node, std::optional<std::size_t>& out);

} // namespace engine::project_file::detail
