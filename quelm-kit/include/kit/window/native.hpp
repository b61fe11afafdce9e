#pragma once
// What the kit asks of the platform window it draws into: minimise,
// maximise and restore, its maximised and fullscreen states, whether it is
// the focused window, handing a move or resize over to the window manager,
// and opening a web address. The application installs one per context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

struct ImGuiContext;

namespace kit::window {

// Hit-test codes of a drag handed to the system: the caption, the four edges
// and the four corners.
enum class HitCode : std::uint8_t {
  Caption = 2,
  Left = 10,
  Right = 11,
  Top = 12,
  TopLeft = 13,
  TopRight = 14,
  Bottom = 15,
  BottomLeft = 16,
  BottomRight = 17,
};

class NativeWindow {
public:
  virtual ~NativeWindow() = default;
  // Whether this window is the focused one of the desktop; nothing is handed
  // over to the window manager otherwise.
  virtual bool is_foreground() const = 0;
  virtual bool maximised() const = 0;
  virtual bool fullscreen() const = 0;
  virtual void minimise() = 0;
  virtual void set_maximised(bool maximised) = 0;
  // Starts a system move (Caption) or resize now, from the pointer's press.
  virtual void begin_move_resize(HitCode code) = 0;
  // The zone under the pointer in this frame, for platforms that decide at
  // the moment of the press (before the frame sees it); none: the press is
  // the application's. `min` and `max` bound the zone's area in window
  // coordinates: the pointer may have left it by the time of the press.
  virtual void offer_hit(std::optional<HitCode> code, ImVec2 min, ImVec2 max) {
    (void)code;
    (void)min;
    (void)max;
  }
  // Opens the address in the desktop's browser without a shell.
  virtual bool open_url(std::string_view address) = 0;
};

// The context's window, or nullptr. The window outlives its installation.
void install_native(ImGuiContext* ctx, NativeWindow* native);
NativeWindow* native(ImGuiContext* ctx = nullptr);

struct NativeOptions {
  std::string title;
  bool decorations = true;
  bool transparent = false;
  std::optional<std::string> app_id;
  std::optional<bool> resizable;
  std::optional<float> min_width, min_height;
};

// Options for an undecorated, opaque window with this title; the rest unset.
NativeOptions options_for_title(std::string_view title);

// Hands the pointer's press to the system when this window is the focused one.
void begin_native_drag(ImGuiContext* ctx, HitCode code);
// Offers a caption drag for the press to come while the pointer is over the
// application's drag area, which lies within `min`-`max` (window coordinates).
void offer_native_drag(ImGuiContext* ctx, HitCode code, ImVec2 min, ImVec2 max);

// Opens a web address (http or https only) through the installed window.
bool open_address(ImGuiContext* ctx, std::string_view address);

}  // namespace kit::window
