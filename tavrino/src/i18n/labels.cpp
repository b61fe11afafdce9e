/*
 * Turns tunings, chord qualities, shapes, omitted notes and harmony errors into display text,
 * taking the language from the ImGui context. Fixed words go through tr_ui, and the labels chosen
 * by index share from_table. Tuning names, chord symbols and note names are passed on
 * untranslated.
 */
#include "app/i18n/labels.hpp"

#include <algorithm>

#include "app/i18n/tr.hpp"
#include "engine/domain/model/pitch.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/domain/model/shape.hpp"
#include "harmony/chord/chord.hpp"

namespace app::i18n {
namespace {

constexpr std::string_view kMissing = "—";

// The bound is tested before the table is read, so a bad index gives the untranslated dash. With
// three entries, index 2 is the last word and 3 gives the dash.
std::string_view from_table(ImGuiContext* ctx, std::span<const std::string_view> table, std::size_t index) {
  return index < table.size() ? tr_ui(ctx, table[index]) : kMissing;
}

} // namespace

std::string tuning_label(ImGuiContext* ctx, std::optional<std::string_view> preset) {
  // Tuning names are shown as they are, in every language.
  if (preset) return std::string(*preset);
  return std::string(tr_ui(ctx, "Custom tuning"));
}

std::string tuning_label(ImGuiContext* ctx, std::string_view tuning, const std::optional<std::array<std::uint8_t, 6>>& custom) {
  return tuning_label(ctx, engine::domain::tuning::shown_name(tuning, custom));
}

// Uses tr_message because the text may carry a value: "invalid root: H" matches the template
// "invalid root: {input}", and H is put back into the translation.
std::string harmony_error_text(ImGuiContext* ctx, const harmony::HarmonyError& error) {
  return tr_message(window_language(ctx), error.display_text());
}

std::string_view difficulty_label(ImGuiContext* ctx, std::size_t index) {
  static constexpr std::string_view kTable[] = {"Easy", "Medium", "Hard"};
  return from_table(ctx, kTable, index);
}

// These entries are catalogue keys, not English words; a key found in no table would be shown as
// it stands.
std::string_view mode_label(ImGuiContext* ctx, std::size_t index) {
  static constexpr std::string_view kTable[] = {"mode.major", "mode.natural_minor", "mode.dorian", "mode.mixolydian"};
  return from_table(ctx, kTable, index);
}

std::string_view quality_category_label(ImGuiContext* ctx, std::size_t index) {
  // The order must follow the numeric values of the harmony category, since quality_description
  // casts that category to an index here.
  static constexpr std::string_view kTable[] = {"Triads", "Sevenths", "Extensions", "Suspensions", "Altered colors"};
  return from_table(ctx, kTable, index);
}

std::string quality_description(ImGuiContext* ctx, std::string_view suffix) {
  if (suffix.empty()) return std::string(tr_ui(ctx, "quality.major"));
  // Outside Chinese the suffix is its own description, so the lookups below run for Chinese alone.
  if (window_language(ctx) != Language::SimplifiedChinese) return std::string(suffix);
  if (suffix == "m") return std::string(tr_ui(ctx, "quality.minor"));
  if (suffix == "5") return std::string(tr_ui(ctx, "quality.power"));
  if (suffix == "dim") return std::string(tr_ui(ctx, "quality.diminished"));
  if (suffix == "aug") return std::string(tr_ui(ctx, "quality.augmented"));
  const harmony::ChordQualityRow* row = harmony::find_chord_quality(suffix);
  if (row == nullptr) return std::string(suffix);
  std::string text(suffix);
  text += " · ";
  text += quality_category_label(ctx, static_cast<std::size_t>(row->category));
  return text;
}

std::string shape_name(ImGuiContext* ctx, const std::optional<std::string>& symbol) {
  if (symbol) return *symbol;
  return std::string(tr_ui(ctx, "Custom shape"));
}

std::string shape_label(ImGuiContext* ctx, const engine::domain::Document& document,
                        const engine::domain::Shape& shape) {
  if (!shape.frets) return shape_name(ctx, shape.chord);
  // A shape with every string muted is labelled as a rest, even when it carries a chord symbol.
  const bool sounds = std::any_of(shape.frets->begin(), shape.frets->end(), [](const auto& s) { return !s.is_mute(); });
  if (!sounds) return std::string(tr_ui(ctx, "Rest"));
  return document.shape_chord_label(shape.chord ? std::string_view(*shape.chord) : std::string_view(), *shape.frets);
}

std::string omission_label(ImGuiContext* ctx, std::string_view chord_symbol, std::uint8_t interval) {
  static constexpr std::string_view kDegrees[] = {"1", "♭2", "2", "♭3", "3", "4", "♭5", "5", "♭6", "6", "♭7", "7"};
  const auto chord = harmony::Chord::parse(chord_symbol);
  // Without a readable root there is no note to name, so the degree stands in: 3 gives "♭3", and
  // 14 wraps to 2 and gives "2".
  if (!chord) return std::string(kDegrees[interval % 12]);
  std::string text(chord->root().transposed(interval % 12).name());
  // The tags test the interval before wrapping, so 12 gives the root's note name with no tag.
  if (interval == 0) text += tr_ui(ctx, " (root)");
  else if (interval == 7) text += tr_ui(ctx, " (fifth)");
  return text;
}

// Keeps the caller's order and any duplicates. For a symbol that does not parse, intervals 3 and 7
// give "♭3, 5".
std::string omission_list(ImGuiContext* ctx, std::string_view chord_symbol, std::span<const std::uint8_t> intervals) {
  if (intervals.empty()) return std::string(tr_ui(ctx, "none"));
  std::string text;
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    if (i > 0) text += ", ";
    text += omission_label(ctx, chord_symbol, intervals[i]);
  }
  return text;
}

} // namespace app::i18n
