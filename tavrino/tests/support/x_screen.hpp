#pragma once
// The program's window as the X server shows it, read from a connection of
// the caller's own (any thread), for tests that look at the screen while the
// window's own loop is waiting or that drive a program in another process.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct SDL_Window;

namespace wintest {

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb; // rows from the top
};

// The X window of an SDL window (the loop's own: SDL_GL_GetCurrentWindow()
// on the loop's thread); 0 when SDL has none.
unsigned long x_window(SDL_Window* window);

// Waits until a window of process `pid` (by its _NET_WM_PID) is viewable,
// woken by the X server's map events; nullopt once `gone()` tells that the
// process has ended, or at `until`, which is a bound for a hang.
std::optional<unsigned long> wait_for_window(pid_t pid, std::chrono::steady_clock::time_point until,
                                             const std::function<bool()>& gone = {});

// The window's whole picture; empty when it cannot be read.
Picture grab(unsigned long window);

} // namespace wintest
