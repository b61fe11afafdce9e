#include "synth/sample_hold/bank.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace synth {
namespace {

// One channel clocked by the shared clock: (clock, input, capture enable,
// shared reset) per frame.
struct Step {
  double clock;
  double input;
  bool enabled = true;
  double reset = 0.0;
};

template <typename T>
struct Run {
  std::vector<T> held;
  std::vector<int> captured;
  std::vector<int> tracking;
};

template <typename T>
Run<T> run(const HoldChannelSettings& settings, const std::vector<Step>& steps, bool reset_present = false) {
  HoldBankStateOf<T> state;
  const std::array<HoldChannelSettings, 1> s{settings};
  Run<T> r;
  for (const Step& step : steps) {
    HoldBankFrameOf<T> frame;
    frame.shared_clock = {true, static_cast<T>(step.clock)};
    frame.shared_reset = {reset_present, static_cast<T>(step.reset)};
    frame.capture_enabled = step.enabled;
    frame.channels[0].input = static_cast<T>(step.input);
    const HoldBankOutputOf<T> out = HoldBank::process(state, s, 1, frame);
    r.held.push_back(out.channels[0].held);
    r.captured.push_back(out.channels[0].captured);
    r.tracking.push_back(out.channels[0].tracking);
    EXPECT_EQ(out.any_captured, out.channels[0].captured);
    EXPECT_EQ(out.any_tracking, out.channels[0].tracking);
  }
  return r;
}

HoldChannelSettings with_mode(std::uint8_t mode) {
  HoldChannelSettings s;
  s.mode = mode;
  return s;
}

template <typename T>
void expect_run(const Run<T>& r, const std::vector<double>& held, const std::vector<int>& captured,
                const std::vector<int>& tracking, const char* name) {
  ASSERT_EQ(r.held.size(), held.size()) << name;
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(r.held[i], static_cast<T>(held[i])) << name << " frame " << i;
    EXPECT_EQ(r.captured[i], captured[i]) << name << " frame " << i;
    EXPECT_EQ(r.tracking[i], tracking[i]) << name << " frame " << i;
  }
}

template <typename T>
void modes_and_edges() {
  // Mode 3 with the clock held high follows the input every frame.
  expect_run(run<T>(with_mode(3), {{1, 0.25}, {1, 0.5}, {1, -2}, {0, 7}}), {0.25, 0.5, -2, -2}, {1, 1, 1, 0},
             {1, 1, 1, 0}, "track high");
  expect_run(run<T>(with_mode(4), {{1, 0.25}, {0, 0.5}, {0, -2}, {1, 7}}), {0, 0.5, -2, -2}, {0, 1, 1, 0},
             {0, 1, 1, 0}, "track low");
  // Rising, falling and both edges; mode 7 counts as rising.
  const std::vector<Step> square{{0, 1}, {1, 2}, {1, 3}, {0, 4}, {0, 5}, {1, 6}};
  expect_run(run<T>(with_mode(0), square), {0, 2, 2, 2, 2, 6}, {0, 1, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}, "rising");
  expect_run(run<T>(with_mode(7), square), {0, 2, 2, 2, 2, 6}, {0, 1, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}, "mode 7");
  expect_run(run<T>(with_mode(1), square), {0, 0, 0, 4, 4, 4}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0}, "falling");
  expect_run(run<T>(with_mode(2), square), {0, 2, 2, 4, 4, 6}, {0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0}, "both");
  // Threshold 0.5 without hysteresis: 0.5 is an edge.
  expect_run(run<T>(with_mode(0), {{0.4999, 1}, {0.5, 2}, {0.5, 3}, {0.4999, 4}, {0.5, 5}}), {0, 2, 2, 2, 5},
             {0, 1, 0, 0, 1}, {0, 0, 0, 0, 0}, "threshold");
  // Hysteresis 1 around 0.5: rises at 1.0 and falls only below 0.0.
  HoldChannelSettings hyst = with_mode(2);
  hyst.hysteresis = 1.0f;
  expect_run(run<T>(hyst, {{0.99, 1}, {1.0, 2}, {0.0, 3}, {-0.01, 4}, {0.99, 5}, {1.0, 6}}), {0, 2, 2, 4, 4, 6},
             {0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0}, "hysteresis");
}

TEST(HoldBank, ModesEdgesAndHysteresis) {
  modes_and_edges<float>();
  modes_and_edges<double>();
}

template <typename T>
void resets_and_enable() {
  HoldChannelSettings s = with_mode(0);
  s.reset_value = 3.0f;
  // The first frame loads the reset value; a reset and a clock edge in one
  // frame give the reset value and no capture; the reset latches until it
  // falls below 0.5.
  expect_run(run<T>(s, {{0, 1, true, 0}, {1, 2, true, 1}, {0, 5, true, 1}, {1, 6, true, 1}, {0, 7, true, 0},
                        {1, 8, true, 0.7}},
                    true),
             {3, 3, 3, 6, 6, 3}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0}, "reset");
  // Capture enable low: nothing captured, but the clock state still moves,
  // so the edge during the disabled time is lost.
  expect_run(run<T>(s, {{0, 1}, {1, 2, false}, {1, 3}, {0, 4}, {1, 5}}), {3, 3, 3, 3, 5}, {0, 0, 0, 0, 1},
             {0, 0, 0, 0, 0}, "enable");
  // A non-finite input is not captured; a non-finite clock is low.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expect_run(run<T>(with_mode(0), {{0, 1}, {1, nan}, {nan, 2}, {1, 3}}), {0, 0, 0, 3}, {0, 0, 0, 1}, {0, 0, 0, 0},
             "non-finite");
  HoldChannelSettings track = with_mode(3);
  expect_run(run<T>(track, {{1, 1}, {nan, 2}, {1, nan}}), {1, 1, 1}, {1, 0, 0}, {1, 0, 0}, "invalid clock");
}

TEST(HoldBank, ResetsAndCaptureEnable) {
  resets_and_enable<float>();
  resets_and_enable<double>();
}

TEST(HoldBank, SettingsAreSanitisedAndTheMappedValueClamped) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    HoldChannelSettings settings;
    double input;
    double held, mapped;
  } cases[] = {
      {{0.5f, 0, 2.0f, 1.0f, 0, 0}, 3.0, 3.0, 7.0},
      {{0.5f, 0, nan, inf, 0, 0}, 3.0, 3.0, 3.0},          // gain 1, offset 0
      {{0.5f, 0, 100.0f, 0, 0, 0}, 1e5, 1e5, 1e6},         // gain 16, then the clamp
      {{0.5f, 0, 1.0f, -5e6f, 0, 0}, 0.0, 0.0, -1e6},      // offset clamped
      {{nan, 0, 1.0f, 0, 0, 0}, 2.0, 2.0, 2.0},            // threshold 0.5
      {{40.0f, 0, 1.0f, 0, 0, 0}, 2.0, 0.0, 0.0},          // threshold 16: no edge at 1
  };
  for (const Case& c : cases) {
    HoldBankState state;
    const std::array<HoldChannelSettings, 1> s{c.settings};
    HoldBankFrame frame;
    frame.shared_clock = {true, 0.0f};
    (void)HoldBank::process(state, s, 1, frame);
    frame.shared_clock = {true, 1.0f};
    frame.channels[0].input = static_cast<float>(c.input);
    const HoldBankOutput out = HoldBank::process(state, s, 1, frame);
    EXPECT_EQ(out.channels[0].held, static_cast<float>(c.held));
    EXPECT_EQ(out.channels[0].mapped, static_cast<float>(c.mapped));
  }
  // The reset value is clamped to +-1e6, and a non-finite one is 0.
  for (const auto& [value, expected] : {std::pair{3e7f, 1e6f}, {-3e7f, -1e6f}, {nan, 0.0f}}) {
    HoldBankState state;
    HoldChannelSettings s;
    s.reset_value = value;
    EXPECT_EQ(HoldBank::process(state, std::span(&s, 1), 1, HoldBankFrame{}).channels[0].held, expected);
  }
}

TEST(HoldBank, ChannelsHaveTheirOwnClocksAndResets) {
  HoldBankState state;
  HoldBankFrame frame;
  frame.shared_clock = {true, 0.0f};
  // Zero channels run one; channels beyond the settings take the defaults.
  (void)HoldBank::process(state, {}, 0, frame);
  EXPECT_EQ(state.channels, 1);
  (void)HoldBank::process(state, {}, 40, frame);
  EXPECT_EQ(state.channels, 32);

  HoldBankState bank;
  frame.channels[1].clock = {true, 0.0f};
  (void)HoldBank::process(bank, {}, 3, frame);
  for (std::size_t i = 0; i < 3; ++i) frame.channels[i].input = static_cast<float>(i + 1);
  frame.shared_clock = {true, 1.0f};
  HoldBankOutput out = HoldBank::process(bank, {}, 3, frame);
  EXPECT_EQ(out.channels[0].held, 1.0f);
  EXPECT_EQ(out.channels[1].held, 0.0f) << "channel 1 follows its own clock";
  EXPECT_EQ(out.channels[2].held, 3.0f);
  frame.channels[1].clock = {true, 1.0f};
  frame.channels[2].reset = {true, 1.0f};
  out = HoldBank::process(bank, {}, 3, frame);
  EXPECT_EQ(out.channels[1].held, 2.0f);
  EXPECT_EQ(out.channels[1].captured, 1);
  EXPECT_EQ(out.channels[2].held, 0.0f) << "channel 2's own reset";
  EXPECT_EQ(out.any_captured, 1);

  // Clearing keeps the held values until the next frame reloads them.
  HoldBank::clear(bank);
  EXPECT_EQ(bank.held[1], 2.0f);
  EXPECT_EQ(bank.initialised, 0);
  frame.shared_clock = {true, 0.0f};
  out = HoldBank::process(bank, {}, 3, frame);
  EXPECT_EQ(out.channels[0].held, 0.0f) << "reloaded";
  EXPECT_EQ(out.channels[1].held, 2.0f) << "reloaded, then its high clock is an edge again";
  EXPECT_EQ(out.channels[1].captured, 1);
}

TEST(HoldBank, TheBinary64TwinHoldsBinary64Values) {
  HoldBankState64 state;
  HoldBankFrame64 frame;
  (void)HoldBank::process(state, {}, 1, frame);
  frame.shared_clock = {true, 1.0};
  frame.channels[0].input = 0.1;
  HoldChannelSettings s;
  s.gain = 3.0f;
  const HoldBankOutput64 out = HoldBank::process(state, std::span(&s, 1), 1, frame);
  EXPECT_EQ(out.channels[0].held, 0.1);
  EXPECT_EQ(out.channels[0].mapped, 3.0 * 0.1);
  // The thresholds stay binary32: a threshold of 0.1 is 0.1f, above the
  // binary64 0.1.
  HoldChannelSettings tenth;
  tenth.threshold = 0.1f;
  HoldBankState64 fine;
  frame.shared_clock = {true, 0.0};
  (void)HoldBank::process(fine, std::span(&tenth, 1), 1, frame);
  frame.shared_clock = {true, 0.1};
  EXPECT_EQ(HoldBank::process(fine, std::span(&tenth, 1), 1, frame).channels[0].captured, 0);
  frame.shared_clock = {true, static_cast<double>(0.1f)};
  EXPECT_EQ(HoldBank::process(fine, std::span(&tenth, 1), 1, frame).channels[0].captured, 1);
}

TEST(HoldBank, ModeControls) {
  EXPECT_EQ(hold_bank::mode_of(4.9f), 4);
  EXPECT_EQ(hold_bank::mode_of(7.0f), 0);
  EXPECT_EQ(hold_bank::mode_of(-3.0f), 0);
  EXPECT_EQ(hold_bank::mode_of(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(hold_bank::mode_of(300.0), 0);
  EXPECT_EQ(hold_bank::mode_of(2.999), 2);
}

}  // namespace
}  // namespace synth
