/*
 * Draws the update dialog as a modal and turns clicks into work. In each frame `show` copies the
 * shared state under its mutex, draws from the copy and collects clicks as actions; `carry_out`
 * runs them once the drawing has ended, through the jobs, the preferences or the desktop launcher.
 * Jobs write their results into the same shared state, where a later frame picks them up. The
 * state is created by the first `show` for a context, while `configure` may replace the services
 * at another time.
 */
#include "update/ui/dialog.hpp"

#include <cfloat>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/num.hpp"
#include "kit/catalog.hpp"
#include "kit/components/button.hpp"
#include "kit/components/notice.hpp"
#include "kit/dialogs/modal.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"
#include "kit/update/dialog_content.hpp"
#include "update/installer/download.hpp"
#include "update/ui/plugin.hpp"
#include "update/ui/reveal.hpp"
#include "update/ui/texts.hpp"

namespace update::update_dialog {
namespace {

namespace st = kit::update::state;
namespace ka = kit::update::action;
using kit::IconKind;
using kit::Tone;
using kit::update::UpdateState;
using kit::update::UpdateTexts;

constexpr std::string_view kModalId = "bravik.website.update";
constexpr std::string_view kDismiss = "Dismiss";
constexpr float kSectionGap = 14.0f;

// What the updater keeps for the context besides the plugin: the services
// its jobs share and how the installer is revealed. Set by `configure`, or
// made with the defaults on first use.
class UpdateServices final : public kit::Plugin {
public:
  // Jobs run on detached threads that hold their own reference to the services, so they can
  // outlive this plugin. Closing makes them drop their outcome and takes the repaint callback
  // away.
  ~UpdateServices() override {
    if (services) services->close();
  }
  std::shared_ptr<update_jobs::Services> services;
  desktop::Launch reveal;
};

UpdateServices& services_of(ImGuiContext* ctx) {
  UpdateServices& p = kit::plugin<UpdateServices>(ctx);
  // Fills in only what is missing, so that what `configure` has set stays in place.
  if (!p.services) p.services = update_jobs::make_services(UpdateSettings::from_build());
  if (!p.reveal) p.reveal = desktop::launch;
  return p;
}

void gap(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

// A text at `size` points at the cursor, reported for accessibility.
void text_at(std::string_view text, float size, kit::Colour colour) {
  ImFont* font = ImGui::GetFont();
  // Both ends of the text are passed, since a string_view need not end in a zero byte.
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddText(font, size, at, colour.imu32(), text.data(), text.data() + text.size());
  ImGui::Dummy(extent);
  kit::report_last_item(kit::Role::Label, text);
}

// The sections that stand in a rounded, bordered frame on the surface colour:
// the content is drawn first, inset by the margins, and the frame behind it.
template <class Body>
void framed(const kit::Theme& theme, Body&& body) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* dl = window->DrawList;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawListSplitter split;
  // Two channels let the frame be recorded after the content and still lie beneath it: its height
  // is known only when the body has moved the cursor.
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  const float work_right = window->WorkRect.Max.x, content_right = window->ContentRegionRect.Max.x;
  // Pulls in the right edge so that content that fills the available width stops 14 pixels before
  // the frame. In a region 380 wide the body gets 352. Both edges belong to the window and must be
  // put back, or everything drawn after the frame would be narrower too.
  window->WorkRect.Max.x = window->ContentRegionRect.Max.x = top.x + width - 14.0f;
  ImGui::Indent(14.0f);
  ImGui::SetCursorScreenPos(top + ImVec2(14.0f, 13.0f));
  body();
  ImGui::Unindent(14.0f);
  window->WorkRect.Max.x = work_right;
  window->ContentRegionRect.Max.x = content_right;
  // The cursor's y after the body sets the height. With the top at 100 and the cursor left at 153,
  // the frame ends at 166.
  const ImVec2 frame_max(top.x + width, ImGui::GetCursorScreenPos().y + 13.0f);
  split.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(top, frame_max, theme.surface.imu32(), 10.0f);
  dl->AddRect(top, frame_max, theme.border.imu32(), 10.0f, 0, 1.0f);
  // Channel 0 goes before channel 1, so fill and border are painted first and the content on top
  // of them.
  split.Merge(dl);
  // An empty item at the lower edge makes ImGui count the whole frame in the window's layout;
  // moving the cursor alone would not.
  ImGui::SetCursorScreenPos(ImVec2(top.x, frame_max.y));
  ImGui::Dummy(ImVec2(width, 0.0f));
}

void rule(const kit::Theme& theme) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::GetWindowDrawList()->AddRectFilled(at, at + ImVec2(width, 1.0f), theme.border.imu32());
  // Drawing into the list does not move the cursor, so the line's space is reserved here.
  ImGui::Dummy(ImVec2(width, 1.0f));
}

void notice(std::string_view id, std::string_view title, std::string_view body, Tone tone) {
  kit::Notice n;
  n.message = title;
  n.detail = body;
  n.dismiss_label = kDismiss;
  n.id_salt = kit::id_of(id);
  n.tone = tone;
  (void)kit::Notice::show(n);
}

void bar(std::string_view id, std::string_view label, std::optional<std::string_view> caption, float fraction,
         float height, bool busy) {
  kit::ProgressBar b;
  b.label = label;
  b.value_text = caption;
  b.id_salt = kit::id_of(id);
  b.fraction = fraction;
  b.height = height;
  b.tone = Tone::Accent;
  b.busy = busy;
  (void)kit::ProgressBar::show(b);
}

void downloaded_rows(const kit::Theme& theme, const UpdateTexts& texts, const st::Downloaded& d,
                     std::vector<kit::update::UpdateAction>& actions) {
  // The parts of this row are placed by hand from its top left corner, each centred on its own
  // height within 22 pixels. The 17 pixel icon, for instance, is moved down by round(2.5), which
  // is 3.
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float right = row.x + ImGui::GetContentRegionAvail().x;
  const std::string new_label = kit::update::version_label(d.release.version);
  const std::string size = kit::update::size_label(d.release.size);
  const float row_h = 22.0f;
  ImGui::SetCursorScreenPos(row + ImVec2(0.0f, std::round((row_h - 17.0f) * 0.5f)));
  kit::update_dialog::paint_icon(IconKind::CheckCircle, 17.0f, theme.success);
  const ImVec2 text_size = ImGui::GetFont()->CalcTextSizeA(13.5f, FLT_MAX, 0.0f, texts.new_version.data(),
                                                           texts.new_version.data() + texts.new_version.size());
  // The label starts behind the icon and a gap of 10, at `row.x` + 27; the pill follows 8 pixels
  // after the label's measured width.
  float x = row.x + 17.0f + 10.0f;
  ImGui::SetCursorScreenPos(ImVec2(x, row.y + std::round((row_h - text_size.y) * 0.5f)));
  text_at(texts.new_version, 13.5f, theme.text);
  x += text_size.x + 8.0f;
  const ImVec2 pill = kit::TonePill::size(new_label);
  ImGui::SetCursorScreenPos(ImVec2(x, row.y + std::round((row_h - pill.y) * 0.5f)));
  (void)kit::TonePill::show({new_label, Tone::Success});
  const ImVec2 small = ImGui::GetFont()->CalcTextSizeA(11.5f, FLT_MAX, 0.0f, size.data(), size.data() + size.size());
  // Measured first so that the size label ends at the right edge of the row.
  ImGui::SetCursorScreenPos(ImVec2(right - small.x, row.y + std::round((row_h - small.y) * 0.5f)));
  text_at(size, 11.5f, theme.text_muted);
  // The parts above have left the cursor at different heights. Going back and reserving the whole
  // row once puts the button at a fixed distance below it.
  ImGui::SetCursorScreenPos(row);
  ImGui::Dummy(ImVec2(right - row.x, row_h));
  gap(10.0f);
  kit::Button reveal;
  reveal.label = texts.reveal;
  reveal.leading_icon = IconKind::Folder;
  // The click is only noted here; `carry_out` opens the path after the modal has been drawn.
  if (kit::Button::ui(reveal).clicked) actions.emplace_back(ka::RevealInstaller{d.installer_path});
}

void automatic_row(const kit::Theme& theme, const UpdateTexts& texts, bool automatic,
                   std::vector<kit::update::UpdateAction>& actions) {
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float row_h = 22.0f;
  ImGui::SetCursorScreenPos(row + ImVec2(0.0f, std::round((row_h - 15.0f) * 0.5f)));
  kit::update_dialog::paint_icon(IconKind::Clock, 15.0f, theme.accent_text);
  const ImVec2 text_size = ImGui::GetFont()->CalcTextSizeA(13.0f, FLT_MAX, 0.0f, texts.automatic.data(),
                                                           texts.automatic.data() + texts.automatic.size());
  ImGui::SetCursorScreenPos(row + ImVec2(25.0f, std::round((row_h - text_size.y) * 0.5f)));
  text_at(texts.automatic, 13.0f, theme.text);
  ImGui::SetCursorScreenPos(row);
  // The toggle gets a local copy, so drawing does not change the shared setting. That follows once
  // `carry_out` has handled a `SetAutomatic` action.
  bool value = automatic;
  kit::update_dialog::automatic_toggle(value, actions);
  // The row takes at least 22 pixels, and more if the toggle leaves the cursor lower.
  const float bottom = base::fmax(ImGui::GetCursorScreenPos().y, row.y + row_h);
  ImGui::SetCursorScreenPos(ImVec2(row.x, bottom));
}

// Draws the one section that belongs to the current state. Progress and results stand in a frame,
// while the hand-off, a failure and an unfinished installation are plain notices. Idle matches no
// branch; `body` does not call this for it.
void status_section(const kit::Theme& theme, const UpdateTexts& texts, const UpdateState& status,
                    std::string_view version, std::vector<kit::update::UpdateAction>& actions) {
  const std::string current = kit::update::version_label(version);
  if (std::holds_alternative<st::Checking>(status)) {
    framed(theme, [&] { bar("uk-checking-bar", texts.checking, std::nullopt, 0.0f, 6.0f, true); });
  } else if (std::holds_alternative<st::UpToDate>(status)) {
    framed(theme, [&] { kit::update_dialog::up_to_date_body(theme.text, theme.success, texts, current); });
  } else if (const auto* a = std::get_if<st::Available>(&status)) {
    framed(theme, [&] {
      kit::update_dialog::available_body(texts, theme.text, theme.text_muted, kit::update::size_label(a->release.size),
                                         current, kit::update::version_label(a->release.version));
    });
  } else if (const auto* d = std::get_if<st::Downloading>(&status)) {
    const std::string caption = download_caption(d->downloaded, d->total);
    framed(theme, [&] {
      bar("uk-download-bar", texts.downloading, caption, download_fraction(d->downloaded, d->total), 7.0f, false);
    });
  } else if (const auto* done = std::get_if<st::Downloaded>(&status)) {
    // A failed hand-off or reveal comes back as Downloaded with an error, so the message stands
    // above the rows and the installer stays within reach.
    if (done->error) {
      notice("uk-ready-err", texts.failed, *done->error, Tone::Danger);
      gap(10.0f);
    }
    framed(theme, [&] { downloaded_rows(theme, texts, *done, actions); });
  } else if (std::holds_alternative<st::Installing>(status)) {
    framed(theme, [&] { kit::update_dialog::installing_bar(texts.preparing); });
  } else if (std::holds_alternative<st::HandedOff>(status)) {
    notice("uk-done-callout", texts.ready, {}, Tone::Success);
  } else if (const auto* f = std::get_if<st::Failed>(&status)) {
    notice("uk-error-callout", texts.failed, f->error, Tone::Danger);
  } else if (std::holds_alternative<st::Incomplete>(status)) {
    notice("uk-incomplete-callout", texts.failed, {}, Tone::Warning);
  }
}

void body(const kit::Theme& theme, const UpdateTexts& texts, const UpdateState& status, bool automatic,
          std::string_view version, std::vector<kit::update::UpdateAction>& actions) {
  // In Idle the automatic row stands alone, without the rule and gaps that would set it apart from
  // a section.
  if (!std::holds_alternative<st::Idle>(status)) {
    status_section(theme, texts, status, version, actions);
    gap(kSectionGap);
    rule(theme);
    gap(kSectionGap);
  }
  automatic_row(theme, texts, automatic, actions);
}

std::string_view close_label(ImGuiContext* ctx) {
  const kit::Catalog catalog = kit::i18n::kit_catalog(kit::i18n::active_kit_language(ctx).value_or(kit::KitLanguage::En));
  return catalog.lookup("window.close");
}

// Runs the frame's actions in order. The caller must not hold the state's mutex, because the start
// functions and the branches here lock it themselves. `shown` is the state the dialog was drawn
// from, which a job may have replaced since.
void carry_out(ImGuiContext* ctx, const std::shared_ptr<SharedUpdateState>& state, UpdateServices& services,
               const UpdateState& shown, std::vector<kit::update::UpdateAction>& actions) {
  for (kit::update::UpdateAction& action : actions) {
    if (const auto* set = std::get_if<ka::SetAutomatic>(&action)) {
      std::string product;
      {
        // The product is copied so that the preferences are written without the lock, and a job
        // that wants to publish need not wait for that.
        std::lock_guard lock(state->mutex);
        product = state->product;
      }
      auto written = update_prefs::set_automatic(product, set->value);
      std::lock_guard lock(state->mutex);
      // If writing fails, the preferences in memory stay as they were and the status turns to
      // Failed with the reason.
      if (written) state->prefs = std::move(*written);
      else state->state = st::Failed{std::move(written.error())};
    } else if (std::holds_alternative<ka::CheckNow>(action)) {
      // The `false` marks a check asked for by the user: unlike an automatic one, its result does
      // not open the dialog by itself.
      update_jobs::start_check(state, services.services, false);
      kit::request_repaint(ctx);
    } else if (auto* download = std::get_if<ka::StartDownload>(&action)) {
      update_jobs::start_download(state, services.services, std::move(download->release));
    } else if (auto* install = std::get_if<ka::StartInstall>(&action)) {
      update_jobs::start_install(state, services.services, std::move(install->release),
                                 std::filesystem::path(install->installer_path));
    } else if (const auto* reveal = std::get_if<ka::RevealInstaller>(&action)) {
      auto revealed = reveal_installer(std::filesystem::path(reveal->installer_path), services.reveal);
      if (revealed) continue;
      // Rebuilds the state with the same release and path plus the error text, so a failed reveal
      // does not cost the user the download.
      if (const auto* d = std::get_if<st::Downloaded>(&shown)) {
        std::lock_guard lock(state->mutex);
        state->state = st::Downloaded{d->release, d->installer_path, display_text(revealed.error())};
      }
    }
  }
}

// Creates the state from the preferences and registers the plugin.
void create(ImGuiContext* ctx, std::string_view product, std::string_view version) {
  auto state = std::make_shared<SharedUpdateState>();
  state->product = std::string(product);
  state->version = std::string(version);
  state->platform = kThisPlatform;
  auto loaded = update_prefs::load(product, version);
  // Without readable preferences the session starts with automatic checks off and shows the reason
  // as Failed.
  if (!loaded) {
    state->prefs = update_prefs::Prefs{false, 0, std::nullopt};
    state->state = st::Failed{std::move(loaded.error())};
  } else {
    state->prefs = std::move(loaded->prefs);
    if (loaded->completed) download::remove_installer(product, loaded->completed->text(), kThisPlatform);
    // `install_job` stores a pending version before it hands the installer over. If one is still
    // there after loading, that installation is treated as unfinished.
    if (state->prefs.pending) state->state = st::Incomplete{};
    else state->state = st::Idle{};
  }
  // Only an unfinished installation opens the dialog at the start; a failed load waits until the
  // user opens it.
  state->open = std::holds_alternative<st::Incomplete>(state->state);
  // Registered last, so that `lookup` finds a state that is already filled in.
  UpdatePlugin::register_plugin(ctx, std::move(state));
}

} // namespace

void configure(ImGuiContext* ctx, Environment environment) {
  UpdateServices& p = kit::plugin<UpdateServices>(ctx);
  // Jobs still running on the old services would otherwise publish into the state after the
  // change. Once closed, their outcome is dropped.
  if (p.services) p.services->close();
  p.services = update_jobs::make_services(std::move(environment.settings), std::move(environment.now),
                                          std::move(environment.hand_off));
  p.services->repaint.set(std::move(environment.repaint));
  // An empty launcher is replaced by the desktop's own, so that `services_of` has nothing left to
  // fill in.
  p.reveal = environment.reveal ? std::move(environment.reveal) : desktop::Launch(desktop::launch);
}

void close(ImGuiContext* ctx) {
  // The closed services stay in the plugin, so jobs started later on them drop their outcome as
  // well. `configure` has to bring new services before results can appear again.
  if (auto* p = kit::find_plugin<UpdateServices>(ctx); p != nullptr && p->services) p->services->close();
}

HeaderBadge header_badge(const UpdateState& status) {
  struct Row {
    IconKind icon;
    Tone tone;
  };
  // By the status's index: Idle, Checking, UpToDate, Available, Downloading,
  // Downloaded, Installing, HandedOff, Failed, Incomplete.
  static constexpr Row kRows[] = {
      {IconKind::CloudDownload, Tone::Accent}, {IconKind::CloudDownload, Tone::Accent},
      {IconKind::CheckCircle, Tone::Success},  {IconKind::Download, Tone::Accent},
      {IconKind::Download, Tone::Accent},      {IconKind::Download, Tone::Accent},
      {IconKind::Download, Tone::Accent},      {IconKind::CheckCircle, Tone::Success},
      {IconKind::AlertCircle, Tone::Danger},   {IconKind::AlertCircle, Tone::Warning},
  };
  // The index is used unchecked, so the table needs one row for each alternative, in the variant's
  // order. A new state in the middle needs its row in the same place. Failed, for example, has
  // index 8 and gets the alert icon in the danger tone.
  const Row& r = kRows[status.index()];
  return {r.icon, r.tone};
}

std::string download_caption(std::uint64_t received, std::uint64_t total) {
  std::string caption = kit::update::size_label(received);
  // Relies on the label ending in a unit of three characters, the space included; a label shorter
  // than that would make the subtraction wrap around. If the labels read "1.5 MB" and "3.0 MB",
  // the caption becomes "1.5 / 3.0 MB".
  caption.resize(caption.size() - 3); // without its " MB"
  caption += " / ";
  caption += kit::update::size_label(total);
  return caption;
}

float download_fraction(std::uint64_t received, std::uint64_t total) {
  // An unknown total gives an empty bar instead of a division by zero.
  if (total == 0) return 0.0f;
  const double ratio = static_cast<double>(received) / static_cast<double>(total);
  if (!std::isfinite(ratio)) return 0.0f;
  // 25 of 100 bytes gives 0.25. If more arrives than was announced, such as 120 of 100, the bar
  // stays at 1.0.
  return static_cast<float>(base::fclamp(ratio, 0.0, 1.0));
}

// Works only on the values passed in and takes no lock; clicks and the wish to close are handed
// back for the caller to act on.
Drawn draw(ImGuiContext* ctx, const UpdateTexts& texts, const UpdateState& status, bool automatic,
           std::string_view version) {
  Drawn drawn;
  const std::string subtitle = kit::update::version_label(version);
  const std::string_view close_text = close_label(ctx);
  const HeaderBadge badge = header_badge(status);
  kit::ModalOptions options;
  options.id = kit::id_of(kModalId);
  options.title = texts.title;
  options.subtitle = subtitle;
  options.close_label = close_text;
  options.width = 420.0f;
  options.icon = badge.icon;
  options.tone = badge.tone;
  options.closable = true;
  options.dismiss_on_scrim = true;
  options.dismiss_on_escape = true;
  bool footer_close = false;
  const kit::ModalResult result = kit::Modal::show(
      ctx, options,
      [&] { body(kit::Theme::current(ctx), texts, status, automatic, version, drawn.actions); },
      [&] {
        kit::update_dialog::footer_buttons(status, texts.check, texts.download, texts.install, drawn.actions,
                                           close_text, footer_close);
      });
  // The modal reports its own ways of closing, while the footer's button sets a flag of its own;
  // either one closes the dialog.
  drawn.closed = result.dismissed || footer_close;
  return drawn;
}

// Has to run in each frame even while the dialog is closed, because the schedule for automatic
// checks is driven from here.
void show(ImGuiContext* ctx, std::string_view product, std::string_view version) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  // This toolkit build draws every window into the one root viewport, so the
  // per-frame entry always runs there.
  if (!UpdatePlugin::has_row(ctx)) create(ctx, product, version);
  const std::shared_ptr<SharedUpdateState> state = UpdatePlugin::lookup(ctx);
  if (!state) return;
  UpdateServices& services = services_of(ctx);

  bool automatic = false, open = false;
  std::uint64_t delay = 0;
  UpdateState status;
  {
    std::lock_guard lock(state->mutex);
    // One lock covers all the copies, so they belong to the same moment, and no job has to wait
    // while the dialog is drawn.
    delay = update_prefs::seconds_until_due(state->prefs.last_check, services.services->now());
    automatic = state->prefs.automatic;
    open = state->open;
    status = state->state;
  }

  // Only states in which nothing is running or waiting for the user. A check started in Available
  // or Downloaded would overwrite the offer, and in Incomplete it would hide the message.
  if (automatic && (std::holds_alternative<st::Idle>(status) || std::holds_alternative<st::UpToDate>(status) ||
                    std::holds_alternative<st::Failed>(status))) {
    if (delay > 0) {
      // Asks for a frame when the check falls due, so that an interface that draws only on demand
      // still wakes up for it. With 3600 seconds left, that is an hour from now.
      kit::request_repaint_after(static_cast<double>(delay), ctx);
    } else {
      update_jobs::start_check(state, services.services, true);
      // `start_check` has already changed the status, so it is read again; otherwise this frame
      // would show the old one.
      std::lock_guard lock(state->mutex);
      status = state->state;
    }
  }

  if (!open) return;
  Drawn drawn = draw(ctx, texts(ctx), status, automatic, version);
  // Comes before the closing is handled, so a click in the same frame that closes the dialog still
  // counts.
  carry_out(ctx, state, services, status, drawn.actions);

  if (!drawn.closed) return;
  std::optional<std::string> taken;
  std::string owner;
  {
    std::lock_guard lock(state->mutex);
    state->open = false;
    // Looks at the state as it is now, not at the frame's copy, since an action or a job may have
    // changed it. Closing the dialog counts as having seen the message about the unfinished
    // installation.
    if (std::holds_alternative<st::Incomplete>(state->state)) {
      state->state = st::Idle{};
      taken = std::move(state->prefs.pending);
      // An optional that was moved from still holds a value, so it has to be emptied explicitly.
      state->prefs.pending.reset();
    }
    owner = state->product;
  }
  if (!taken) return;
  // The stored entry is cleared with copies and without the lock; on success the returned
  // preferences replace those in memory.
  if (auto written = update_prefs::clear_pending(owner, *taken)) {
    std::lock_guard lock(state->mutex);
    state->prefs = std::move(*written);
  }
}

} // namespace update::update_dialog
