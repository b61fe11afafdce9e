#pragma once
// Label helpers shared by the views: difficulty, key mode, chord-quality
// category and description, shape names and omitted intervals.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct ImGuiContext;

namespace engine::domain {
struct Document;
struct Shape;
} // namespace engine::domain

namespace harmony {
struct HarmonyError;
}

namespace app::i18n {

// The chord or note parser's refusal in the window language.
std::string harmony_error_text(ImGuiContext* ctx, const harmony::HarmonyError& error);

// "Easy", "Medium", "Hard"; "—" outside 0..2.
std::string_view difficulty_label(ImGuiContext* ctx, std::size_t index);
// The key modes in the order of the tonal key's modes; "—" outside 0..3.
std::string_view mode_label(ImGuiContext* ctx, std::size_t index);
// The chord-quality categories 0..4; "—" outside.
std::string_view quality_category_label(ImGuiContext* ctx, std::size_t index);

// The name of a document's tuning in the window language: the named
// tuning, or the preset whose open pitches a custom tuning equals, else
// "Custom tuning".
std::string tuning_label(ImGuiContext* ctx, std::string_view tuning, const std::optional<std::array<std::uint8_t, 6>>& custom);
// The label for a tuning whose preset is already known: the preset's name,
// else "Custom tuning".
std::string tuning_label(ImGuiContext* ctx, std::optional<std::string_view> preset);

// A chord suffix ("m7") described for the window language.
std::string quality_description(ImGuiContext* ctx, std::string_view suffix);
// The chord symbol, or the translated "Custom shape".
std::string shape_name(ImGuiContext* ctx, const std::optional<std::string>& symbol);
std::string shape_label(ImGuiContext* ctx, const engine::domain::Document& document,
                        const engine::domain::Shape& shape);
// One omitted interval: the note above the parsed chord's root (with
// " (root)" or " (fifth)"), else the degree name of the interval.
std::string omission_label(ImGuiContext* ctx, std::string_view chord_symbol, std::uint8_t interval);
// "none", or the omitted intervals' labels joined with ", ".
std::string omission_list(ImGuiContext* ctx, std::string_view chord_symbol, std::span<const std::uint8_t> intervals);

} // namespace app::i18n
