#pragma once
// The pieces of the update dialog's body and footer: the up-to-date and
// update-available bodies, the installing bar, the footer's action and Close
// buttons, and the automatic-check switch. They draw at the cursor across the
// available width, report by appending actions or setting the close flag, and
// keep nothing between frames.
#include <string_view>
#include <vector>

#include <imgui.h>

#include "kit/colour.hpp"
#include "kit/icons.hpp"
#include "kit/update/records.hpp"

namespace kit::update_dialog {

using update::UpdateAction;
using update::UpdateState;
using update::UpdateTexts;

void up_to_date_body(Colour text, Colour success, const UpdateTexts& texts, std::string_view current_label);
void up_to_date_row(Colour text, Colour success, const UpdateTexts& texts, std::string_view current_label);
void version_pill(std::string_view current_label);

void available_body(const UpdateTexts& texts, Colour text, Colour text_muted, std::string_view size_label,
                    std::string_view current_label, std::string_view new_label);
void new_version_row(const UpdateTexts& texts, Colour text, Colour text_muted, std::string_view size_label);
void size_label(std::string_view size_label, Colour text_muted);

void installing_bar(std::string_view preparing);

void footer_buttons(const UpdateState& state, std::string_view check, std::string_view download,
                    std::string_view install, std::vector<UpdateAction>& actions, std::string_view close_text,
                    bool& close);
void automatic_toggle(bool& automatic, std::vector<UpdateAction>& actions);

// Shared with the updater's own rows.
void version_change_row(std::string_view current_label, Colour text_muted, std::string_view new_label);
// A square of `side` that senses only hovering, with the icon centred in it.
void paint_icon(IconKind icon, float side, Colour colour);

}  // namespace kit::update_dialog
