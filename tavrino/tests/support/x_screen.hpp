#pragma once
// The program's window as the X server shows it, read from a connection of
// the caller's own (any thread), for tests that look at the screen while the
// window's own loop is waiting.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace wintest {

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb; // rows from the top
};

// The first viewable window whose class or instance is `wm_class`.
std::optional<unsigned long> find_window(std::string_view wm_class);

// The window's whole picture; empty when it cannot be read.
Picture grab(unsigned long window);

} // namespace wintest
