// When the window's loop lays out its next frame.
#include "app/shell/pacing.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using app::shell::PaceInput;

TEST(FramePacing, WaitsOutTheRefreshPeriodUnlessTheSwapDid) {
  constexpr double p60 = 1.0 / 60.0, p144 = 1.0 / 144.0;
  const struct Case {
    const char* what;
    PaceInput in;
    std::optional<double> wait;
  } cases[] = {
      // vsync on, the swap waited for the display: the next frame at once.
      {"vsync, swap took the period", {true, 60.0, 10.0, 10.0 + p60, 10.0 + p60, false, true, {}}, 0.0},
      // vsync accepted but the swap came back early (a virtual display): wait.
      {"vsync, early swap", {true, 60.0, 10.0, 10.002, 10.002, false, true, {}}, p60 - 0.002},
      // no vsync: always paced to one period after the frame's start.
      {"no vsync, early swap", {false, 60.0, 10.0, 10.001, 10.004, false, true, {}}, p60 - 0.004},
      {"no vsync, unknown rate", {false, 0.0, 10.0, 10.001, 10.001, false, true, {}}, p60 - 0.001},
      {"no vsync, 144 Hz", {false, 144.0, 10.0, 10.001, 10.001, false, true, {}}, p144 - 0.001},
      // a frame that took longer than a period: no wait, whatever the swap did.
      {"no vsync, late frame", {false, 60.0, 10.0, 10.030, 10.030, false, true, {}}, 0.0},
      {"vsync, late frame", {true, 60.0, 10.0, 10.030, 10.030, false, true, {}}, 0.0},
      // hidden or minimized: four frames a second, even with vsync.
      {"hidden", {true, 60.0, 10.0, 10.0 + p60, 10.0 + p60, true, true, {}}, 0.25 - p60},
      {"hidden, no vsync", {false, 60.0, 10.0, 10.001, 10.001, true, true, {}}, 0.249},
      {"hidden, long frame", {false, 60.0, 10.0, 10.3, 10.3, true, true, {}}, 0.0},
      // a repaint asked for later keeps its delay, but never comes sooner than the pacing.
      {"repaint after 0.5 s", {false, 60.0, 10.0, 10.001, 10.001, false, false, 0.5}, 0.5},
      {"repaint after 1 ms", {false, 60.0, 10.0, 10.001, 10.001, false, false, 0.001}, p60 - 0.001},
      {"repaint after NaN", {false, 60.0, 10.0, 10.001, 10.001, false, false,
                             std::numeric_limits<double>::quiet_NaN()}, p60 - 0.001},
      // no repaint asked for: wait for events alone.
      {"nothing asked", {false, 60.0, 10.0, 10.001, 10.001, false, false, {}}, std::nullopt},
      {"nothing asked, hidden", {true, 60.0, 10.0, 10.001, 10.001, true, false, {}}, std::nullopt},
      // a nonsense rate counts as unknown.
      {"NaN rate", {false, std::numeric_limits<double>::quiet_NaN(), 10.0, 10.0, 10.0, false, true, {}}, p60},
  };
  for (const Case& c : cases) {
    const std::optional<double> wait = app::shell::next_frame_wait(c.in);
    ASSERT_EQ(wait.has_value(), c.wait.has_value()) << c.what;
    if (wait) {
      EXPECT_NEAR(*wait, *c.wait, 1e-9) << c.what;
    }
  }
}

TEST(FramePacing, PeriodFromTheDisplayRate) {
  EXPECT_DOUBLE_EQ(app::shell::frame_period(120.0, false), 1.0 / 120.0);
  EXPECT_DOUBLE_EQ(app::shell::frame_period(-5.0, false), 1.0 / 60.0);
  EXPECT_DOUBLE_EQ(app::shell::frame_period(120.0, true), 0.25);
}

// Ctrl+E sent as four events that all arrive before the next frame: the
// frame sees Ctrl and E down, the next one both released; a double click
// takes four frames, one per change of the button.
TEST(InputBatches, AKeyOrButtonChangedTwiceOrAReleaseAfterAPressWaitsForTheNextFrame) {
  using Kind = app::shell::InputBatch::Kind;
  struct Event {
    Kind kind;
    int code;
    bool down;
  };
  constexpr int kCtrl = 224, kE = 8, kA = 4, kB = 5;
  const struct Case {
    const char* what;
    std::vector<Event> events;
    std::vector<std::size_t> frames; // events taken by each frame
  } cases[] = {
      {"Ctrl+E", {{Kind::Key, kCtrl, true}, {Kind::Key, kE, true}, {Kind::Key, kE, false}, {Kind::Key, kCtrl, false}},
       {2, 2}},
      {"typed a, b", {{Kind::Key, kA, true}, {Kind::Key, kB, true}, {Kind::Key, kA, false}, {Kind::Key, kB, false}},
       {2, 2}},
      // Ctrl went down in an earlier frame: E is seen with it.
      {"E pressed as Ctrl is let go", {{Kind::Key, kE, true}, {Kind::Key, kCtrl, false}, {Kind::Key, kE, false}},
       {1, 2}},
      {"Ctrl+click",
       {{Kind::Key, kCtrl, true}, {Kind::Button, 1, true}, {Kind::Key, kCtrl, false}, {Kind::Button, 1, false}},
       {2, 2}},
      {"double click",
       {{Kind::Button, 1, true}, {Kind::Button, 1, false}, {Kind::Button, 1, true}, {Kind::Button, 1, false}},
       {1, 1, 1, 1}},
      {"keys let go together", {{Kind::Key, kE, false}, {Kind::Key, kCtrl, false}}, {2}},
      {"a key and a button of the same code", {{Kind::Key, 1, true}, {Kind::Button, 1, true}}, {2}},
  };
  for (const Case& c : cases) {
    app::shell::InputBatch batch;
    std::vector<std::size_t> frames;
    std::size_t next = 0;
    while (next < c.events.size()) {
      batch.clear();
      std::size_t taken = 0;
      while (next < c.events.size() && batch.admit(c.events[next].kind, c.events[next].code, c.events[next].down)) {
        ++next;
        ++taken;
      }
      ASSERT_GT(taken, 0u) << c.what;
      frames.push_back(taken);
    }
    EXPECT_EQ(frames, c.frames) << c.what;
  }
}
} // namespace
