/*
 * Shows the about dialog as a sheet and reduces what happened in it to a single AboutOutcome. The
 * body and footer callbacks report activity through flags and footer_result, show ranks them, and
 * latch_result carries a result across a discarded pass so that it is not lost.
 */
#include <cmath>

#include "base/num.hpp"
#include "kit/dialogs/about.hpp"

namespace kit {

// A request of 100 becomes 240, while NaN or infinity gives the default 520.
float AboutSheet::sheet_width(float requested) {
  return std::isfinite(requested) ? base::fmax(requested, 240.0f) : 520.0f;
}

AboutOutcome AboutSheet::show(const AboutRequest& request, ImGuiContext* ctx) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  const DialogTexts texts = DialogTexts::current(ctx);
  const Theme theme = Theme::current(ctx);
  static const AboutInfo kEmpty{};
  const AboutInfo& info = request.info != nullptr ? *request.info : kEmpty;

  SheetOptions o;
  o.top.value = SheetTop::Bare{true};
  o.id = request.id;
  o.close_label = texts[DialogTexts::kClose];
  o.width = sheet_width(request.width);
  o.dismiss_on_scrim = true;
  o.dismiss_on_escape = true;
  o.startup = false;

  std::uint8_t footer_result = 0;
  const SheetResult r = Sheet::show(
      ctx, o,
      [&] {
        SheetFlags flags;
        flags.secondary = InfoPanel::header(ctx, theme, info, texts, request.mark);
        ImGui::Dummy(ImVec2(0.0f, 14.0f));
        flags.primary = DetailRows::show(theme, {&info.path_row, &info.rows, info.id});
        return flags;
      },
      [&] { InfoPanel::footer(ctx, theme, info, texts, &footer_result); });

  std::uint8_t outcome = 0;
  // When several things happen in one pass the rows win, then the header, the footer and last the
  // dismissal, so a click on content is not reported as a mere close.
  if (r.flags.primary) outcome = 5;
  else if (r.flags.secondary) outcome = 4;
  else if (footer_result != 0) outcome = footer_result;
  else if (r.dismissed) outcome = 1;
  return static_cast<AboutOutcome>(dialogs::latch_result(ctx, derive(request.id, "decision"), 0, outcome));
}

namespace dialogs {

// While a discard is requested, a result is stored and neutral is returned. The next ordinary pass
// returns its own result if it has one, else the stored one, and removes the entry so it is
// delivered once. With neutral 0, a 5 in a discarded pass yields 0, then 5 in the next pass, then
// 0.
std::uint8_t latch_result(ImGuiContext* ctx, Id id, std::uint8_t neutral, std::uint8_t value) {
  Memory& mem = memory(ctx);
  if (discard_requested(ctx)) {
    if (value != neutral) {
      mem.insert_temp(id, value);
      return neutral;
    }
    return value;
  }
  const std::uint8_t* stored = mem.get<std::uint8_t>(id);
  const std::uint8_t kept = stored != nullptr ? *stored : neutral;
  mem.remove(id);
  return value != neutral ? value : kept;
}

}  // namespace dialogs
}  // namespace kit
