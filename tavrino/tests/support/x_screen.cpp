// Compiled alone: Xlib's header defines macros (None, Bool, Status) that
// break the headers of whatever follows it in a batch.
#include "support/x_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace wintest {

namespace {

struct Connection {
  Display* display = XOpenDisplay(nullptr);
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

bool has_class(Display* d, Window w, std::string_view wm_class) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) == 0) return false;
  const bool match = (hint.res_name != nullptr && wm_class == hint.res_name) ||
                     (hint.res_class != nullptr && wm_class == hint.res_class);
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return match;
}

std::optional<unsigned long> search(Display* d, Window w, std::string_view wm_class) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable && has_class(d, w, wm_class)) return w;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned int i = 0; i < count && !found; ++i) found = search(d, children[i], wm_class);
  if (children != nullptr) XFree(children);
  return found;
}

} // namespace

std::optional<unsigned long> find_window(std::string_view wm_class) {
  Connection c;
  if (c.display == nullptr) return std::nullopt;
  return search(c.display, DefaultRootWindow(c.display), wm_class);
}

Picture grab(unsigned long window) {
  Picture out;
  Connection c;
  if (c.display == nullptr) return out;
  XWindowAttributes a{};
  if (XGetWindowAttributes(c.display, window, &a) == 0) return out;
  XImage* image = XGetImage(c.display, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  out.width = a.width;
  out.height = a.height;
  out.rgb.reserve(static_cast<std::size_t>(a.width) * a.height * 3);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      out.rgb.push_back(static_cast<std::uint8_t>((p >> 16) & 0xff));
      out.rgb.push_back(static_cast<std::uint8_t>((p >> 8) & 0xff));
      out.rgb.push_back(static_cast<std::uint8_t>(p & 0xff));
    }
  XDestroyImage(image);
  return out;
}

} // namespace wintest
