/*
 * Puts the native window interface on top of SDL. When SDL asks what lies at a point, hit_test
 * answers from the zone last offered by the interface, after checking that the offer still fits
 * the point and the window's state. The answer makes SDL move or resize the window, or hand the
 * press to the application. The SDL window is borrowed and never destroyed here.
 */
#include "kit/window/sdl_window.hpp"

#include <string>

#include <SDL2/SDL.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/window/controls.hpp"

namespace kit::window {
namespace {

// The data pointer is the object registered by the constructor, so an SdlWindow has to stay at one
// address for as long as the callback is installed.
SDL_HitTestResult on_hit_test(SDL_Window*, const SDL_Point* point, void* data) {
  return static_cast<SDL_HitTestResult>(static_cast<const SdlWindow*>(data)->hit_test(point->x, point->y));
}

SDL_HitTestResult result_of(HitCode code) {
  switch (code) {
    case HitCode::Caption: return SDL_HITTEST_DRAGGABLE;
    case HitCode::Left: return SDL_HITTEST_RESIZE_LEFT;
    case HitCode::Right: return SDL_HITTEST_RESIZE_RIGHT;
    case HitCode::Top: return SDL_HITTEST_RESIZE_TOP;
    case HitCode::TopLeft: return SDL_HITTEST_RESIZE_TOPLEFT;
    case HitCode::TopRight: return SDL_HITTEST_RESIZE_TOPRIGHT;
    case HitCode::Bottom: return SDL_HITTEST_RESIZE_BOTTOM;
    case HitCode::BottomLeft: return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    case HitCode::BottomRight: return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
  }
  return SDL_HITTEST_NORMAL;
}

}  // namespace

SdlWindow::SdlWindow(SDL_Window* window) : window_(window) {
  // SDL returns 0 on success. Where hit tests are refused, installed_ stays false and the
  // destructor has nothing to undo.
  installed_ = window_ != nullptr && SDL_SetWindowHitTest(window_, on_hit_test, this) == 0;
}

// Removes the callback so that SDL cannot call into a dead object. The SDL window must still exist
// at this point.
SdlWindow::~SdlWindow() {
  if (installed_) SDL_SetWindowHitTest(window_, nullptr, nullptr);
}

unsigned int SdlWindow::window_flags(const NativeOptions& o) {
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
  if (!o.decorations) flags |= SDL_WINDOW_BORDERLESS;
  // An unset resizable option counts as true; only an explicit false leaves the flag out.
  if (o.resizable.value_or(true)) flags |= SDL_WINDOW_RESIZABLE;
  return flags;
}

bool SdlWindow::is_foreground() const {
  return window_ != nullptr && (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

bool SdlWindow::maximised() const { return window_ != nullptr && (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED); }

bool SdlWindow::fullscreen() const {
  return window_ != nullptr && (SDL_GetWindowFlags(window_) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP));
}

void SdlWindow::minimise() {
  if (window_ != nullptr) SDL_MinimizeWindow(window_);
}

void SdlWindow::set_maximised(bool maximised) {
  if (window_ == nullptr) return;
  if (maximised) SDL_MaximizeWindow(window_);
  else SDL_RestoreWindow(window_);
}

// SDL needs a terminated string, which a string_view does not promise, hence the copy. The address
// is not checked here; open_address does that before calling.
bool SdlWindow::open_url(std::string_view address) {
  const std::string text(address);
  return SDL_OpenURL(text.c_str()) == 0;
}

// Takes a point relative to the window. The normal result leaves the press to the application.
int SdlWindow::hit_test(int x, int y) const {
  if (!offered_ || !is_foreground()) return SDL_HITTEST_NORMAL;
  // The pointer may have left the caption since the frame that offered it
  // (no frame between a move and the press): a press elsewhere is the
  // application's.
  if (*offered_ == HitCode::Caption) {
    // The right and bottom bounds are exclusive: with a range of 0 to 100, 99 is inside and 100 is
    // not.
    const bool inside = x >= offered_min_.x && x < offered_max_.x && y >= offered_min_.y && y < offered_max_.y;
    return inside ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
  }
  // The window may have been maximised after the zone was offered, and then it has no edges to
  // drag.
  if (maximised() || fullscreen()) return SDL_HITTEST_NORMAL;
  // The pointer may have moved since the frame that offered the zone: the
  // zone must still be the one under the press.
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  const std::optional<ResizeZone> zone =
      resize_zone(ImRect(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)),
                  ImVec2(static_cast<float>(x), static_cast<float>(y)));
  // With Left offered on an 800 by 600 window, a press at (5, 300) is still West and resizes. A
  // press at (5, 10) is now NorthWest, so it goes to the application.
  if (!zone || hit_code(zone->direction) != *offered_) return SDL_HITTEST_NORMAL;
  return result_of(*offered_);
}

}  // namespace kit::window
