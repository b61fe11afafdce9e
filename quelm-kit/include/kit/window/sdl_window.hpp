#pragma once
// The kit's window interface over an SDL2 window. Moves and resizes go to the
// window manager through SDL's hit test: the kit offers the zone under the
// pointer every frame, and SDL asks for it at the moment of the press, before
// the application sees the press. Nothing is handed over while another window
// has the focus.
#include <optional>
#include <string_view>

#include "kit/window/native.hpp"

struct SDL_Window;

namespace kit::window {

class SdlWindow final : public NativeWindow {
public:
  explicit SdlWindow(SDL_Window* window);
  ~SdlWindow() override;
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;

  // SDL window flags for the options (borderless without decorations, resizable, OpenGL).
  static unsigned int window_flags(const NativeOptions& options);

  bool is_foreground() const override;
  bool maximised() const override;
  bool fullscreen() const override;
  void minimise() override;
  void set_maximised(bool maximised) override;
  // With SDL the press is handed over by the hit test; a press the
  // application already received cannot be handed over any more.
  void begin_move_resize(HitCode) override {}
  void offer_hit(std::optional<HitCode> code, ImVec2 min, ImVec2 max) override {
    offered_ = code;
    offered_min_ = min;
    offered_max_ = max;
  }
  bool open_url(std::string_view address) override;

  // What the hit test answers for a point in window coordinates (SDL_HitTestResult).
  int hit_test(int x, int y) const;
  bool hit_test_installed() const { return installed_; }

private:
  SDL_Window* window_;
  std::optional<HitCode> offered_;
  ImVec2 offered_min_, offered_max_;
  bool installed_ = false;
};

}  // namespace kit::window
