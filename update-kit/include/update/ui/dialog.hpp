#pragma once
// The "Software Update" dialog: called once per frame after the
// application's own frame, it keeps the updater's state for the toolkit
// context, runs the daily automatic check, draws the dialog while it is open
// and turns its buttons into jobs.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "kit/components/widget.hpp"
#include "kit/icons.hpp"
#include "kit/update/records.hpp"
#include "update/desktop/open_path.hpp"
#include "update/ui/jobs.hpp"

struct ImGuiContext;

namespace update::update_dialog {

// What the updater uses of its surroundings; set once, before the first frame.
struct Environment {
  UpdateSettings settings = UpdateSettings::from_build();
  std::function<std::uint64_t()> now;    // empty: the wall clock
  update_jobs::HandOff hand_off;         // empty: install::hand_off
  std::function<void()> repaint;         // a repaint request callable from any thread
  desktop::Launch reveal;                // empty: desktop::launch
};

void configure(ImGuiContext* ctx, Environment environment);
// At exit: the repaint handle empties and running transfers stop.
void close(ImGuiContext* ctx);

void show(ImGuiContext* ctx, std::string_view product, std::string_view version);

// The header's badge by status.
struct HeaderBadge {
  kit::IconKind icon;
  kit::Tone tone;
  bool operator==(const HeaderBadge&) const = default;
};
HeaderBadge header_badge(const kit::update::UpdateState& status);

struct Drawn {
  std::vector<kit::update::UpdateAction> actions; // in the order the widgets were drawn
  bool closed = false;
};
// One frame of the dialog over a copy of the status.
Drawn draw(ImGuiContext* ctx, const kit::update::UpdateTexts& texts, const kit::update::UpdateState& status,
           bool automatic, std::string_view version);

// The caption of the download bar ("1.0 / 2.0 MB") and its fill, 0 to 1.
std::string download_caption(std::uint64_t received, std::uint64_t total);
float download_fraction(std::uint64_t received, std::uint64_t total);

} // namespace update::update_dialog
