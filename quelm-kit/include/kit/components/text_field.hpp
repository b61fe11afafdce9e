#pragma once
// The kit's single-line input: its own frame, border and focus ring around
// Dear ImGui's single-line editor, with size classes, a leading icon, prefix
// and suffix labels, a validation status and a secret mode with an eye button.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/components/widget.hpp"
#include "kit/icons.hpp"

namespace kit {

struct FieldStatus {
  enum class Kind : std::uint8_t { Neutral, Success, Warning, Error };
  Kind kind = Kind::Neutral;
  std::string_view message{};

  static FieldStatus neutral() { return {}; }
  static FieldStatus success() { return {Kind::Success, {}}; }
  static FieldStatus warning(std::string_view m) { return {Kind::Warning, m}; }
  static FieldStatus error(std::string_view m) { return {Kind::Error, m}; }
  bool invalid() const { return kind == Kind::Warning || kind == Kind::Error; }
};

struct TextField {
  FieldStatus status{};
  std::optional<float> width{};
  std::optional<float> height{};
  std::optional<float> font_size{};
  std::optional<float> side_inset{};
  std::uint64_t id_salt = 0;
  std::string* text = nullptr;
  std::string_view placeholder{};
  std::string_view reveal_label{};
  std::string_view conceal_label{};
  std::optional<std::string_view> accessible_label{};
  std::optional<std::string_view> prefix{};
  std::optional<std::string_view> suffix{};
  bool secret = false;
  bool monospace = false;
  ControlSize size = ControlSize::Default;
  IconKind leading_icon = kNoIcon;

  // The outer width for a preferred width and the available width.
  static float outer_width(std::optional<float> preferred, float available);
  // The text area inside the field rectangle.
  static ImRect text_rect(const TextField& field, const ImRect& r, float prefix_width, float suffix_width);
  // The field's identity in the current window.
  static Id identity(const TextField& field);

  static Response show(const TextField& field);
};

// What the editor's accessibility node carries beyond the layer's report:
// whether it is marked invalid and its description. Recorded per frame while
// accessibility recording is on.
struct FieldAccess {
  Id id = 0;
  bool invalid = false;
  std::string description;
};
std::span<const FieldAccess> field_access_details(ImGuiContext* ctx = nullptr);

}  // namespace kit
