#pragma once
// Plain-text descriptions of shapes for readers who cannot see the diagram
// (`Shape::describe`), and the short text of one string.
#include <string>

#include "fret/pitch/class/string_fret.hpp"

namespace engine::domain::shape {

// "x" for a muted string, "open", or the fret in decimal.
std::string string_state_text(fret::StringFret state);

} // namespace engine::domain::shape
