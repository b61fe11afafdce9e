#pragma once
// One translated line per reviewable change of a slide or transposition, and
// the small labels those lines and other views are built from.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/domain/model/transform.hpp"
#include "fret/authored/fingering.hpp"
#include "fret/pitch/class/string_fret.hpp"
#include "fret/pitch/class/voicing.hpp"
#include "harmony/note/pitch_class.hpp"

struct ImGuiContext;

namespace app::i18n {

std::string describe_transform_change(ImGuiContext* ctx, const engine::domain::TransformChange& change);

// "Step {number}" (index + 1) or "Current shape".
std::string change_target_label(ImGuiContext* ctx, const engine::domain::TransformTarget& target);
// "muted", "open", "fret {number}", or "free" when unset.
std::string string_fret_label(ImGuiContext* ctx, const std::optional<fret::StringFret>& state);
std::string pitch_class_or_free(ImGuiContext* ctx, const std::optional<harmony::PitchClass>& pitch_class);
// The names joined by " · ".
std::string pitch_material_text(std::span<const harmony::PitchClass> pitch_classes);
// Pitch-class name and octave, MIDI 60 = C4.
std::string note_name(std::uint8_t midi);
// Each sounding string's note name, "×" for a silent one.
std::array<std::string, fret::kStringCount> note_names(const fret::Pitches& pitches);

} // namespace app::i18n
