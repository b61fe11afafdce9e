#pragma once
// What the application needs of the window's toolkit: the context, textures,
// fonts, a repaint from any thread, the close request and its answers, the
// files dropped in this frame, the window's state and the layout passes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include <imgui.h>

#include "app/platform/adapter.hpp"

namespace app {

class Host {
public:
  virtual ~Host() = default;
  virtual ImGuiContext* context() = 0;
  // Registers the pixels under the name (linear filtering, clamped edges, no mipmaps).
  virtual ImTextureID create_texture(std::string_view name, const adapter::Icon& image) = 0;
  virtual void destroy_texture(ImTextureID texture) = 0;
  // Adds the CJK fallback with the glyphs of the texts to every font, outside a frame.
  virtual void install_fonts(std::span<const std::string_view> texts) = 0;
  // Asks for a repaint; the callable is safe to call from any thread.
  virtual std::function<void()> repaint_hook() = 0;
  // The system asks to close the window in this frame.
  virtual bool close_requested() const = 0;
  // Keeps the window open after the system's close request of this frame.
  virtual void cancel_close() = 0;
  // Closes the window at the end of this frame.
  virtual void close() = 0;
  virtual std::span<const std::filesystem::path> dropped_files() const = 0;
  virtual bool maximised() const = 0;
  virtual bool focused() const = 0;
  // The layout pass within the current frame, from 0.
  virtual int pass() const = 0;
};

} // namespace app
