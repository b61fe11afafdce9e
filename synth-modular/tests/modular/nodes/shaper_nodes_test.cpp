// The wavefolder and slew nodes measured against their laws: the folded
// mean against a numerical mean of the triangle, the wavefolder's aligned
// dry path and reset, and the slew's rates, modes and flags in all three
// kernel forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/numbers.hpp"
#include "single_node.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"

namespace synth {
namespace {

using node_test::single;
using node_test::SingleNode;

using base::kInfF;
using base::kNaNF;

// The triangle of period 4 between -1 and +1 written from its shape.
double triangle(double x) {
  // Worked values: x = 5 gives floor(6 / 4) = 1, so p = 1 and the result is the peak, 2 - 1 = 1; x
  // = -2 gives floor(-0.25) = -1, so p = 2 and the result is 0.
  const double p = x - 4.0 * std::floor((x + 1.0) / 4.0);  // in [-1, 3)
  return p < 1.0 ? p : 2.0 - p;
}

// Midpoint rule: it is exact on straight pieces, so beyond rounding only cells holding a corner
// add error. A b below a just makes the step negative, and a equal to b gives the triangle's value
// there.
double numerical_mean(double a, double b) {
  const int n = 200000;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += triangle(a + (b - a) * (i + 0.5) / n);
  return sum / n;
}

TEST(WavefolderLaw, FoldMatchesTheTriangle) {
  // The step 0.125 is exact in binary, so x never drifts and the loop hits the corners at odd
  // integers and the end point 9.
  for (double x = -9.0; x <= 9.0; x += 0.125) EXPECT_DOUBLE_EQ(wavefolder::fold(x), triangle(x)) << x;
}

TEST(WavefolderLaw, FoldedMeanIsTheMeanOverTheLine) {
  const struct {
    double g, r;
  } cases[] = {{0.0, 0.5},  {0.5, 1.5},   {1.5, 0.5},  {0.9, 2.7},  {2.5, 3.5},  {3.2, 4.1},
               {-0.5, -1.5}, {-2.5, -3.5}, {-3.8, -2.1}, {-1.2, 0.6}, {0.0, 10.0}, {0.25, 2.25},
               {-7.0, 5.5}, {5.0, 6.5},   {-4.5, -5.9}};
  for (const auto& c : cases) {
    EXPECT_NEAR(wavefolder::folded_mean(c.g, c.r), numerical_mean(c.g, c.r), 1e-6) << c.g << " -> " << c.r;
  }
  // The triangle climbs from 0.5 to 1 and falls back to 0.5, so the mean is 0.75 although both
  // ends read 0.5.
  EXPECT_EQ(wavefolder::folded_mean(0.5, 1.5), 0.75);
  // Widths of 2 and more take the antiderivative difference.
  const auto by_integral = [](double lo, double hi) {
    return (wavefolder::fold_integral(hi) - wavefolder::fold_integral(lo)) / (hi - lo);
  };
  EXPECT_EQ(wavefolder::folded_mean(0.0, 10.0), by_integral(0.0, 10.0));
  // Swapping the ends negates both the numerator and the denominator, so a falling move must give
  // the same quotient as a rising one.
  EXPECT_EQ(wavefolder::folded_mean(2.25, 0.25), by_integral(0.25, 2.25));
  // With zero width the difference quotient would be 0 / 0, so the mean has to become the fold's
  // value at that point.
  EXPECT_EQ(wavefolder::folded_mean(1.0, 1.0), -1.0 + 2.0);  // T(1) = 1
}

TEST(WavefolderLaw, SettingsAreSanitised) {
  const std::vector<float> controls{2, 0, 1, 1, 1, 0, 1};
  // Input 0 is the signal, inputs 1 to 4 offset drive, bias, threshold and mix, and input 5 is the
  // reset.
  const std::vector<float> inputs{0, kNaNF, 100, -10, kInfF, 0};
  const WavefolderSettings s = wavefolder::sanitize_settings(wavefolder::form_settings(controls, inputs));
  EXPECT_EQ(s[0], 2.0f);    // NaN drive takes its default
  EXPECT_EQ(s[1], 8.0f);    // bias clamped
  EXPECT_EQ(s[2], 0.01f);   // threshold offset -10
  EXPECT_EQ(s[3], 1.0f);    // infinite mix takes its default
}

// Control 6, the retrigger on note start, keeps its initial setting, which the reset test relies
// on being on.
struct Folder {
  SingleNode s = single(NodeKind{NodeType::Wavefolder});
  Folder(float drive, float bias, float threshold, float mix, float gain, float offset) {
    s.set(0, drive);
    s.set(1, bias);
    s.set(2, threshold);
    s.set(3, mix);
    s.set(4, gain);
    s.set(5, offset);
  }
  // Runs one sample, with history carried over from the call before. The result is a copy, because
  // SingleNode::run returns a reference to a buffer that its next call overwrites.
  std::vector<float> run(float x, float reset = 0.0f, float threshold_offset = 0.0f) {
    const std::vector<float> in{x, 0, 0, threshold_offset, 0, reset};
    return s.run(in);
  }
};

TEST(WavefolderNode, ConstantInputSettlesOnTheFold) {
  Folder f(1, 0, 1, 1, 1, 0);
  EXPECT_EQ(f.run(0.5f)[0], 0.25f);  // the mean over 0 .. 0.5
  // Repeating the input makes the previous and current arguments equal, so the outputs settle on
  // the fold itself. Output 0 is the mix, 1 the folded part, 2 the dry path and 3 the slope sign.
  const std::vector<float> out = f.run(0.5f);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], 0.5f);
  EXPECT_EQ(out[3], 1.0f);
  EXPECT_EQ(f.s.row().output_count, 4u);
}

TEST(WavefolderNode, OutputsFollowTheLaw) {
  Folder f(3, 0.25f, 0.5f, 0.75f, -2, 0.5f);
  // History starts at zero, not at the biased rest point. At i = 0, r = 0.25 / 0.5 = 0.5 while the
  // previous argument is 0, so e = 0.25 and output 1 is 0.125.
  double prev_x = 0.0, prev_r = 0.0;
  for (int i = 0; i < 400; ++i) {
    const float x = static_cast<float>(std::sin(0.03 * i) * 1.3);
    const std::vector<float> out = f.run(x);
    const double r = (0.25 + 3.0 * x) / 0.5;
    const double e = wavefolder::folded_mean(prev_r, r);
    // The folded mean spans the previous and current samples, so the dry path averages the same
    // two to stay in step with it.
    const double dry = (prev_x + x) / 2.0;
    // Here 0.25 is 1 - mix and e * 0.5 scales the fold back up by the threshold. At i = 0 this
    // gives 0.5 - 2 * 0.09375 = 0.3125.
    ASSERT_EQ(out[0], static_cast<float>(0.5 + -2.0 * (0.25 * dry + e * 0.5 * 0.75))) << i;
    ASSERT_EQ(out[1], static_cast<float>(e * 0.5)) << i;
    ASSERT_EQ(out[2], static_cast<float>(dry)) << i;
    // fmod keeps the sign of r, so y lies in (-4, 4) and the rising slope shows up in three
    // ranges. For example, y = -3.5 is the same phase as 0.5, hence +1.
    const double y = std::fmod(r, 4.0);
    ASSERT_EQ(out[3], (y >= -1 && y < 1) || y < -3 || y >= 3 ? 1.0f : -1.0f) << i;
    prev_x = x;
    prev_r = r;
  }
}

TEST(WavefolderNode, MixZeroPassesTheAlignedDry) {
  Folder f(4, 0, 1, 0, 2, 0.25f);
  (void)f.run(0.3f);
  const std::vector<float> out = f.run(0.7f);
  EXPECT_EQ(out[0], static_cast<float>(0.25 + 2.0 * ((0.3f + 0.7f) / 2.0)));
  // Output 1 is taken before the mix, so it still carries the fold when output 0 is fully dry.
  EXPECT_EQ(out[1], static_cast<float>(wavefolder::folded_mean(4.0 * 0.3f, 4.0 * 0.7f)));
}

TEST(WavefolderNode, InfiniteInputCountsAsZero) {
  Folder f(1, 0, 1, 1, 1, 0);
  (void)f.run(0.5f);
  const std::vector<float> out = f.run(kInfF);
  // The sample still enters the history as 0, so the dry path is (0.5 + 0) / 2.
  EXPECT_EQ(out[2], 0.25f);
  EXPECT_EQ(out[1], static_cast<float>(wavefolder::folded_mean(0.5, 0.0)));
}

TEST(WavefolderNode, ThresholdOffsetClampsToTheFloor) {
  Folder f(1, 0, 1, 1, 1, 0);
  (void)f.run(0.001f, 0.0f, -10.0f);
  // The second identical sample is needed: the first averages from zero history and would give
  // half the value, 0.0005.
  const std::vector<float> out = f.run(0.001f, 0.0f, -10.0f);
  // r = 0.001 / 0.01 = 0.1, held: e = 0.1 and the folded part e x 0.01.
  EXPECT_FLOAT_EQ(out[1], 0.001f);
}

TEST(WavefolderNode, ResetTriggerClearsOnceAndEventsClear) {
  Folder f(1, 0, 1, 1, 1, 0);
  (void)f.run(0.5f);
  (void)f.run(0.5f);
  // A rising edge clears the history: the mean runs from 0 again.
  EXPECT_EQ(f.run(0.5f, 1.0f)[0], 0.25f);
  // Held high: no second clear.
  EXPECT_EQ(f.run(0.5f, 1.0f)[0], 0.5f);
  // A note start with the retrigger on clears; off keeps the history.
  f.s.note_start();
  EXPECT_EQ(f.run(0.5f)[2], 0.25f);
  f.s.set(6, 0);
  f.s.note_start();
  EXPECT_EQ(f.run(0.5f)[2], 0.5f);
  // Control 6 is still 0 here, so this shows that a node reset clears the history whatever the
  // retrigger says.
  f.s.reset();
  EXPECT_EQ(f.run(0.5f)[2], 0.25f);
}

TEST(WavefolderNode, NonFiniteValuesKeepTheStateFinite) {
  Folder f(1, 0, 1, 1, 1, 0);
  const float bad[] = {kNaNF, kInfF, -kInfF, 1e30f};
  for (float v : bad) {
    for (std::size_t port = 0; port < 6; ++port) {
      std::vector<float> in(6, 0.2f);
      in[port] = v;
      const std::vector<float>& out = f.s.run(in);
      for (float o : out) ASSERT_TRUE(std::isfinite(o));
    }
    for (std::size_t c = 0; c < 7; ++c) {
      // Written straight into the live control rather than through set(), so the smoother's target
      // is left alone.
      f.s.node().controls[c] = v;
      (void)f.run(0.4f);
      f.s.node().controls[c] = 1.0f;
    }
  }
  const WavefolderState* st = f.s.node().state.get<WavefolderState>();
  ASSERT_NE(st, nullptr);
  // Both fields feed the next sample's means, so a single NaN stored here would spread to later
  // outputs.
  EXPECT_TRUE(std::isfinite(st->previous_argument));
  EXPECT_TRUE(std::isfinite(st->previous_input));
}

// Slew: inputs 0 signal, 1 reset, 2 bypass, 3 hold, 4/5 rate offsets.
std::vector<float> slew_in(float x, float reset = 0, float bypass = 0, float hold = 0) {
  return {x, reset, bypass, hold, 0, 0};
}

SingleNode slew(SlewMode mode, PatchPrecision precision = {}) {
  return single(NodeKind{.type = NodeType::Slew, .mode = static_cast<std::uint8_t>(mode)}, {}, {}, precision);
}

// Same one-sample step as SingleNode::run, but through the binary64 dispatcher; a and b are
// binary32 buffers sized like the inputs and outputs.
std::vector<double> run_wide(SingleNode& s, const std::vector<float>& in) {
  const std::vector<double> wide_in(in.begin(), in.end());
  std::vector<double> out(s.row().output_count);
  std::vector<float> a(in.size()), b(out.size());
  (void)dispatch_node_wide(s.node(), wide_in, false, WideVoiceFrame{&s.transport}, false, s.rate, out, a, b, {}, false);
  return out;
}

TEST(SlewNode, LinearRiseLandsExactlyOnTheTarget) {
  SingleNode s = slew(SlewMode::Linear);
  // A linear rate is in units per second: 24 / 48000 = 0.0005 per sample, so a climb of 1 takes
  // 2000 samples.
  s.set(0, 24);
  int n = 0;
  float v = 0.0f;
  while (v != 1.0f && n < 5000) v = s.run(slew_in(1))[1], ++n;
  EXPECT_EQ(n, 2000);
  // 0.0005 is not exact in binary, so an exact 1.0 means the last step stops at the target instead
  // of adding a full increment.
  EXPECT_EQ(s.node().state.get<SlewState>()->value, 1.0);
  EXPECT_EQ(s.run(slew_in(1))[4], 0.0f);
}

TEST(SlewNode, RiseZeroFreezes) {
  SingleNode s = slew(SlewMode::Linear);
  s.set(0, 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s.run(slew_in(1))[1], 0.0f);
  // The fall still moves.
  EXPECT_EQ(s.run(slew_in(-1))[3], 1.0f);
}

TEST(SlewNode, ExponentialTimeConstant) {
  SingleNode s = slew(SlewMode::Exponential);
  // In exponential mode the same control is a time constant in milliseconds. 48000 samples are one
  // second, one time constant, which leaves exp(-1) of the distance.
  s.set(0, 1000);
  for (int i = 0; i < 48000; ++i) (void)s.run(slew_in(1));
  EXPECT_NEAR(s.node().state.get<SlewState>()->value, 1.0 - std::exp(-1.0), 1e-9);
}

TEST(SlewNode, ResetHeldHighResetsOnceThenFollows) {
  SingleNode s = slew(SlewMode::Linear);
  // Control 2 is the value a reset jumps to. The resetting sample outputs it unmoved, and the next
  // one rises by a step at the initial rate of 24.
  s.set(2, 0.5);
  EXPECT_EQ(s.run(slew_in(1, 1))[1], 0.5f);
  const std::vector<float> out = s.run(slew_in(1, 1));
  EXPECT_EQ(out[1], static_cast<float>(0.5 + 24.0 / 48000.0));
  EXPECT_EQ(out[2], 1.0f);
}

TEST(SlewNode, HoldAndBypass) {
  SingleNode s = slew(SlewMode::Linear);
  for (int i = 0; i < 10; ++i) (void)s.run(slew_in(1));
  for (int i = 0; i < 10; ++i) {
    const std::vector<float> out = s.run(slew_in(static_cast<float>(i), 0, 0, 1));
    ASSERT_EQ(out[2], 0.0f);
    ASSERT_EQ(out[3], 0.0f);
    ASSERT_EQ(out[4], 0.0f);
  }
  EXPECT_EQ(s.run(slew_in(0.375f, 0, 1))[1], 0.375f);
  EXPECT_EQ(s.run(slew_in(0.375f, 0, 1))[4], 0.0f);
  // Bypass still bounds the signal: large values stop at 1e6 and NaN becomes 0.
  EXPECT_EQ(s.run(slew_in(5e6f, 0, 1))[1], 1e6f);
  EXPECT_EQ(s.run(slew_in(kNaNF, 0, 1))[1], 0.0f);
}

TEST(SlewNode, GainOffsetAndNoteStart) {
  SingleNode s = slew(SlewMode::Linear);
  s.set(4, -2);
  s.set(5, 3);
  // 48000 per second is one unit per sample, so 0.5 is reached at once and output 0 is 3 - 2 * 0.5
  // = 2.
  s.set(0, 48000);
  EXPECT_EQ(s.run(slew_in(0.5f))[0], 2.0f);
  s.set(2, 0.25);
  s.note_start();  // "Reset on note" off
  EXPECT_EQ(s.run(slew_in(0.5f))[1], 0.5f);
  s.set(3, 1);
  s.set(0, 24);
  s.note_start();
  // The reset value is re-read; the rise keeps its setting until the kernel runs.
  EXPECT_EQ(s.node().state.get<SlewState>()->value, 0.25);
  s.reset();
  EXPECT_EQ(s.node().state.get<SlewState>()->rise, 24.0f);
}

TEST(SlewNode, KernelFormsAgree) {
  for (SlewMode mode : {SlewMode::Linear, SlewMode::Exponential}) {
    SingleNode narrow = slew(mode);
    PatchPrecision wide_signals;
    wide_signals.signals = ValuePrecision::Binary64;
    SingleNode mixed = slew(mode, wide_signals);
    SingleNode wide = slew(mode, node_test::binary64_patch());
    for (SingleNode* s : {&narrow, &mixed, &wide}) {
      // These whole numbers are exact in binary32 and binary64, so the three forms start from
      // identical settings.
      s->set(0, mode == SlewMode::Linear ? 300 : 2);
      s->set(1, mode == SlewMode::Linear ? 500 : 3);
    }
    for (int i = 0; i < 3000; ++i) {
      const float x = static_cast<float>((i / 200) % 2 == 0 ? 1.0 : -0.5);
      // Resets fire at i = 5, 1002, 1999 and 2996, and hold covers the last nine samples of each
      // 400, so both interrupt a moving slew.
      const std::vector<float> in = slew_in(x, i % 997 == 5 ? 1.0f : 0.0f, 0, i % 400 > 390 ? 1.0f : 0.0f);
      const std::vector<float> a = narrow.run(in);
      const std::vector<double> b = run_wide(mixed, in);
      const std::vector<double> c = run_wide(wide, in);
      for (std::size_t k = 1; k < 5; ++k) {
        // The narrow form must equal the wide result rounded once to float, while the two wide
        // forms must match exactly.
        ASSERT_EQ(a[k], static_cast<float>(b[k])) << i;
        ASSERT_EQ(b[k], c[k]) << i;
      }
    }
  }
}

TEST(SlewNode, NonFiniteValuesKeepTheStateFinite) {
  SingleNode s = slew(SlewMode::Exponential);
  const float bad[] = {kNaNF, kInfF, -kInfF};
  for (float v : bad) {
    for (std::size_t port = 0; port < 6; ++port) {
      std::vector<float> in = slew_in(0.5f);
      in[port] = v;
      (void)s.run(in);
    }
    for (std::size_t c = 0; c < 6; ++c) {
      // The slew's controls differ in scale, so each gets its own value back before the next is
      // spoiled.
      const float keep = s.node().controls[c];
      s.node().controls[c] = v;
      (void)s.run(slew_in(0.5f));
      s.node().controls[c] = keep;
    }
  }
  const SlewState* st = s.node().state.get<SlewState>();
  EXPECT_TRUE(std::isfinite(st->value));
  // The coefficients derived from the rate controls are kept in the state, so they are checked
  // along with the value.
  EXPECT_TRUE(std::isfinite(st->rise_coefficient));
  EXPECT_TRUE(std::isfinite(st->fall_coefficient));
}

}  // namespace
}  // namespace synth
