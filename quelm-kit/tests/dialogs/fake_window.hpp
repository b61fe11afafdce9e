/*
 * Queries answer from public fields that a test sets, while commands only count calls or store
 * their arguments. Commands never change what the queries return: after set_maximised(true),
 * maximised() still gives is_maximised as the test left it.
 */
#pragma once
// A platform window that records what the kit asked of it.
#include <optional>
#include <string>
#include <vector>

#include "kit/window/native.hpp"

namespace kit::test {

class FakeWindow : public window::NativeWindow {
public:
  bool foreground = true;
  bool is_maximised = false;
  bool is_fullscreen = false;
  int minimised = 0;
  std::vector<bool> maximise_calls;
  std::vector<window::HitCode> drags;
  std::optional<window::HitCode> offered;
  std::vector<std::string> opened;

  bool is_foreground() const override { return foreground; }
  bool maximised() const override { return is_maximised; }
  bool fullscreen() const override { return is_fullscreen; }
  void minimise() override { ++minimised; }
  void set_maximised(bool m) override { maximise_calls.push_back(m); }
  void begin_move_resize(window::HitCode code) override { drags.push_back(code); }
  // Keeps just the latest offer, including an empty one, and drops the zone's corners.
  void offer_hit(std::optional<window::HitCode> code, ImVec2, ImVec2) override { offered = code; }
  // Reports success for every address, so callers never see a failed opening.
  bool open_url(std::string_view address) override {
    opened.emplace_back(address);
    return true;
  }
};

}  // namespace kit::test
