/*
 * Links the kit to the platform window through one NativeWindow pointer held in the context's
 * temporary memory. Until install_native has run, drags do nothing and open_address returns false.
 * Drags also require the window to be in the foreground.
 */
#include "kit/window/native.hpp"

#include <imgui.h>

#include "kit/layer.hpp"

namespace kit::window {
namespace {

// Holds a plain pointer that nothing here deletes, so the window must outlive its use through the
// context.
struct Installed {
  NativeWindow* window = nullptr;
};

Id key() { return id_of("quelm-native-window"); }

bool is_web_address(std::string_view a) {
  auto starts = [&](std::string_view p) {
    if (a.size() <= p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  if (!starts("https://") && !starts("http://")) return false;
  for (char c : a)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

// Installing null has the same effect as having no window.
void install_native(ImGuiContext* ctx, NativeWindow* native) { memory(ctx).insert_temp(key(), Installed{native}); }

NativeWindow* native(ImGuiContext* ctx) {
  const Installed* i = memory(ctx).get<Installed>(key());
  return i != nullptr ? i->window : nullptr;
}

NativeOptions options_for_title(std::string_view title) {
  NativeOptions o;
  o.title = std::string(title);
  o.decorations = false;
  o.transparent = false;
  return o;
}

void begin_native_drag(ImGuiContext* ctx, HitCode code) {
  NativeWindow* w = native(ctx);
  if (w == nullptr || !w->is_foreground()) return;
  w->begin_move_resize(code);
}

void offer_native_drag(ImGuiContext* ctx, HitCode code, ImVec2 min, ImVec2 max) {
  NativeWindow* w = native(ctx);
  if (w == nullptr || !w->is_foreground()) return;
  w->offer_hit(code, min, max);
}

bool open_address(ImGuiContext* ctx, std::string_view address) {
  NativeWindow* w = native(ctx);
  if (w == nullptr || !is_web_address(address)) return false;
  return w->open_url(address);
}

}  // namespace kit::window
