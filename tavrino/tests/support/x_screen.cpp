// Compiled alone: Xlib's header defines macros (None, Bool, Status) that
// break the headers of whatever follows it in a batch.
#include "support/x_screen.hpp"

#include <poll.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// The process a window says it belongs to; 0 when it does not say.
unsigned long net_wm_pid(Display* d, Window w, Atom pid_atom) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1)
    pid = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return pid;
}

// A viewable top-level window of the process. The server is grabbed for the
// scan, so no window can go away between listing it and reading it (which
// would raise an X error, fatal to the test process).
std::optional<unsigned long> viewable_window_of(Display* d, pid_t pid, Atom pid_atom) {
  XGrabServer(d);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<unsigned long> found;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable &&
          net_wm_pid(d, children[i], pid_atom) == static_cast<unsigned long>(pid))
        found = children[i];
    }
    if (children != nullptr) XFree(children);
  }
  XUngrabServer(d);
  XFlush(d);
  return found;
}

} // namespace

unsigned long x_window(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return 0;
  return info.info.x11.window;
}

std::optional<unsigned long> wait_for_window(pid_t pid, std::chrono::steady_clock::time_point until,
                                             const std::function<bool()>& gone) {
  Connection c;
  if (c.display == nullptr) return std::nullopt;
  Display* d = c.display;
  // Map events first, then the windows already up: a map between the two
  // is seen either way.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  for (;;) {
    if (const auto found = viewable_window_of(d, pid, pid_atom)) return found;
    // Until the server reports a change on the root; the wake every 0.1 s
    // only looks whether the process has ended.
    while (XPending(d) == 0) {
      if ((gone && gone()) || std::chrono::steady_clock::now() >= until) return std::nullopt;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      (void)poll(&p, 1, 100);
    }
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
    }
  }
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
