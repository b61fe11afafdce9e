// The filter nodes measured with steady-state sines: responses at the
// cutoff, the -3 dB point, key tracking, the allpass and the ladder's
// taps, in the binary32 and precise forms.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "single_node.hpp"
#include "synth/modular/runtime/checkpoint/state_copy.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"
#include "synth_test/sample_rate.hpp"

namespace synth {
namespace {

using node_test::single;
using node_test::SingleNode;

using synth_test::kRate;
// A tenth of a second at 48 kHz is thrown away first, so that the start-up transient of the filter
// has died down before the correlation begins.
constexpr int kSettle = 4800;
constexpr int kWindow = 9600;  // 5 Hz bins: whole cycles of every measured frequency

// Selects the binary64 filter arithmetic. It goes together with binary64 patch precision and the
// wide dispatch: with binary32 controls, or through the binary32 dispatcher, such a node stops the
// process, as the death tests below show.
NodeLaws precise_filter() {
  NodeLaws l;
  l.filter_numerics = NumericPrecision::Binary64;
  return l;
}

// One sample of every output, through the binary32 or the wide dispatch,
// with the voice's note pitch.
std::vector<double> step(SingleNode& s, std::vector<double> in, double note, bool wide) {
  // Widening a float to double is exact, so the exact comparisons made by the callers test the
  // node's own binary32 outputs and not a rounded copy.
  if (!wide) {
    std::vector<float> narrow(in.begin(), in.end());
    std::vector<float> out(s.row().output_count);
    VoiceFrame frame{&s.transport};
    frame.note_pitch = static_cast<float>(note);
    (void)dispatch_node_f32(s.node(), narrow, false, frame, false, s.rate, out, {});
    return {out.begin(), out.end()};
  }
  // The wide dispatcher takes float buffers beside the double ones, and they must have the same
  // sizes as the inputs and outputs.
  std::vector<double> out(s.row().output_count);
  std::vector<float> a(in.size()), b(out.size());
  WideVoiceFrame frame{&s.transport};
  frame.note_pitch = note;
  (void)dispatch_node_wide(s.node(), in, false, frame, false, s.rate, out, a, b, {}, false);
  return out;
}

// The magnitudes of every output at f (a multiple of 5 Hz), from the
// correlation with sine and cosine over whole cycles after settling.
std::vector<double> magnitudes(SingleNode& s, double f, double note = 60.0, bool wide = false,
                               std::vector<double> extra = {}) {
  // Clearing the memories first makes a measurement independent of the frequency and settings
  // measured before it. The controls stay as the caller set them.
  s.reset();
  const std::size_t outs = s.row().output_count;
  std::vector<double> cs(outs), sn(outs);
  for (int i = 0; i < kSettle + kWindow; ++i) {
    // The phase runs on from sample 0 through settling, so the reference sines stay aligned with
    // the input. The window holds f / 5 whole cycles (200 at 1000 Hz), which keeps sine and cosine
    // orthogonal wherever it begins.
    const double ph = 2.0 * std::numbers::pi * f * i / kRate;
    std::vector<double> in(s.row().input_count, 0.0);
    in[0] = std::sin(ph);
    // Entry k of `extra` is a constant on input k + 1, because input 0 carries the sine. It may
    // hold at most input_count - 1 values; nothing checks this.
    for (std::size_t k = 0; k < extra.size(); ++k) in[1 + k] = extra[k];
    const std::vector<double> out = step(s, in, note, wide);
    if (i < kSettle) continue;
    for (std::size_t k = 0; k < outs; ++k) {
      sn[k] += out[k] * std::sin(ph);
      cs[k] += out[k] * std::cos(ph);
    }
  }
  std::vector<double> m(outs);
  // An output of amplitude A and any phase shift sums to A * kWindow / 2 across the two
  // correlations, so this scaling gives back A. The input has amplitude 1, which makes A the gain.
  for (std::size_t k = 0; k < outs; ++k) m[k] = 2.0 * std::hypot(sn[k], cs[k]) / kWindow;
  return m;
}

double db(double m) { return 20.0 * std::log10(m); }

// 200 log-spaced frequencies from 20 Hz to 20 kHz on the 5 Hz grid.
std::vector<double> sweep() {
  std::vector<double> f;
  for (int i = 0; i < 200; ++i) {
    // Index 0 gives 20 Hz and index 199 gives 20 kHz. At the low end the steps are finer than the
    // grid: indices 0 to 3 all round to 20 Hz, so the list has repeats but never decreases.
    const double x = 20.0 * std::pow(1000.0, i / 199.0);
    f.push_back(std::fmax(20.0, 5.0 * std::round(x / 5.0)));
  }
  return f;
}

// The first frequency of the sweep where output `k` falls through -3.0103
// dB, placed by interpolation in log frequency.
double minus_3db_point(SingleNode& s, std::size_t k, double note = 60.0, bool wide = false,
                       std::vector<double> extra = {}) {
  const std::vector<double> fs = sweep();
  double prev_f = 0.0, prev_db = 0.0;
  for (double f : fs) {
    const double d = db(magnitudes(s, f, note, wide, extra)[k]);
    // The first point only primes the previous values. The response has to start above -3.0103 dB
    // for the interpolation to have a point on either side of the crossing.
    if (d < -3.0103 && prev_f > 0.0) {
      // With -2.5 dB before and -3.5 dB after, t is 0.5103 / 1.0, so the result lies about 51 % of
      // the way in log frequency.
      const double t = (prev_db + 3.0103) / (prev_db - d);
      return std::exp(std::log(prev_f) + t * (std::log(f) - std::log(prev_f)));
    }
    prev_f = f;
    prev_db = d;
  }
  // Without a crossing the result is 0 Hz, far outside the tolerance of the callers, so their
  // expectation fails visibly.
  return 0.0;
}

// One arithmetic form of the filter. The laws, the patch precision and the `wide` flag must agree,
// since the flag picks the dispatcher that `step` uses.
struct SvfCase {
  const char* name;
  NodeLaws laws;
  PatchPrecision precision;
  bool wide;
};

std::vector<SvfCase> svf_cases() {
  return {{"binary32", {}, {}, false}, {"precise", precise_filter(), node_test::binary64_patch(), true}};
}

SingleNode svf(const SvfCase& c) {
  SingleNode s = single(NodeKind{NodeType::StateVariableFilter}, c.laws, {}, c.precision);
  s.set(0, 1000);
  return s;
}

TEST(StateVariableFilterNode, DefaultMixIsTheLowpassWithItsCorner) {
  for (const SvfCase& c : svf_cases()) {
    SingleNode s = svf(c);
    for (int i = 0; i < 500; ++i) {
      const std::vector<double> out = step(s, {std::sin(0.05 * i), 0, 0, 0}, 60, c.wide);
      // Exact equality is meant: in the default mix the main output has to be the lowpass output
      // itself, without even a rounding difference.
      ASSERT_EQ(out[0], out[1]) << c.name << i;
    }
    // -3.0103 dB is 10 * log10(1/2), the half-power gain expected at the 1000 Hz cutoff. The next
    // check finds the same corner by searching the sweep.
    EXPECT_NEAR(db(magnitudes(s, 1000, 60, c.wide)[0]), -3.0103, 0.02) << c.name;
    EXPECT_NEAR(minus_3db_point(s, 0, 60, c.wide), 1000.0, 5.0) << c.name;
  }
}

TEST(StateVariableFilterNode, NotchMixAndAllpass) {
  for (const SvfCase& c : svf_cases()) {
    SingleNode s = svf(c);
    // With control 5 at 1 the main output must be bit-identical to output 4, the notch.
    s.set(5, 1);
    for (int i = 0; i < 500; ++i) {
      const std::vector<double> out = step(s, {std::sin(0.07 * i), 0, 0, 0}, 60, c.wide);
      ASSERT_EQ(out[0], out[4]) << c.name << i;
    }
    for (double f : sweep()) {
      // An allpass changes phase but not magnitude, so output 5 has to show gain 1 over the whole
      // sweep and not just around the cutoff.
      ASSERT_NEAR(magnitudes(s, f, 60, c.wide)[5], 1.0, 1e-5) << c.name << " " << f;
    }
  }
}

TEST(StateVariableFilterNode, KeyTrackingAndCutoffCap) {
  for (const SvfCase& c : svf_cases()) {
    SingleNode s = svf(c);
    // Full key tracking. Note 72 lies 12 semitones above note 60, which doubles 1000 Hz to 2000
    // Hz. An offset of 12 on input 1 at note 60 must give the same corner, and note 60 alone must
    // leave it at 1000 Hz.
    s.set(2, 1);
    EXPECT_NEAR(minus_3db_point(s, 0, 72, c.wide), 2000.0, 10.0) << c.name;
    EXPECT_NEAR(minus_3db_point(s, 0, 60, c.wide, {12.0}), 2000.0, 10.0) << c.name;
    EXPECT_NEAR(minus_3db_point(s, 0, 60, c.wide), 1000.0, 5.0) << c.name;
    s.set(2, 0);
    s.set(0, 30000);
    (void)step(s, {0, 0, 0, 0}, 60, c.wide);
    // The cutoff is capped at 0.45 times the sample rate, 21600 Hz at 48 kHz. The design is
    // derived while a sample is processed, so one step has to come before the state is read.
    EXPECT_EQ(s.node().state.get<StateVariableNodeState>()->section.cutoff, 21600.0) << c.name;
    // Offsets beyond 192 semitones saturate.
    s.set(0, 20);
    (void)step(s, {0, 1000, 0, 0}, 60, c.wide);
    EXPECT_EQ(s.node().state.get<StateVariableNodeState>()->key.argument, 192.0) << c.name;
  }
}

TEST(StateVariableFilterNode, GainsInDecibels) {
  SingleNode s = svf(svf_cases()[0]);
  s.set(6, -6);
  s.set(7, 12);
  // At 20 Hz the 1000 Hz lowpass is practically flat, so output 1 shows the gains alone: -6 + 12 =
  // 6 dB. Adding 6 through input 3 makes it 12 dB.
  const std::vector<double> m = magnitudes(s, 20);
  EXPECT_NEAR(db(m[1]), 6.0, 0.01);
  // Input 3 adds to the input gain.
  EXPECT_NEAR(db(magnitudes(s, 20, 60, false, {0, 0, 6})[1]), 12.0, 0.01);
}

TEST(FilterNode, FullResonanceIsTenAtTheCutoff) {
  SingleNode s = single(NodeKind{.type = NodeType::Filter, .mode = 0});
  s.set(0, 1000);
  s.set(1, 1);
  EXPECT_NEAR(db(magnitudes(s, 1000)[0]), 20.0, 0.05);
  // At the cutoff the gain is 1 / k, so a damping of 0.1 gives the factor 10, or 20 dB, measured
  // above.
  EXPECT_FLOAT_EQ(s.node().state.get<FilterNodeState>()->section.k, 0.1f);
  s.set(2, 1);
  (void)magnitudes(s, 1000, 72);
  // The state keeps the design of the last sample, so it can be read after the measurement: 1000
  // Hz moved up by 12 semitones.
  EXPECT_EQ(s.node().state.get<FilterNodeState>()->section.cutoff, 2000.0f);
  s.set(0, 30000);
  (void)step(s, {0, 0, 0}, 60, false);
  EXPECT_EQ(s.node().state.get<FilterNodeState>()->section.cutoff, 21600.0f);
}

TEST(FilterNode, ModesSelectTheResponse) {
  for (std::uint8_t mode : {0, 1, 2}) {
    SingleNode s = single(NodeKind{.type = NodeType::Filter, .mode = mode});
    s.set(0, 1000);
    // The two probes lie far on either side of the 1000 Hz cutoff. A lowpass and a highpass must
    // differ between them by more than 100 to 1, while a bandpass must be weak at both.
    const double low = magnitudes(s, 50)[0], high = magnitudes(s, 15000)[0];
    if (mode == 0) { EXPECT_GT(low, 100 * high); }
    if (mode == 2) { EXPECT_GT(high, 100 * low); }
    if (mode == 1) { EXPECT_LT(std::fmax(low, high), 0.2); }
  }
}

struct LadderCase {
  const char* name;
  NodeLaws laws;
  PatchPrecision precision;
  bool wide;
};

TEST(LadderFilterNode, TapsAndDesign) {
  const LadderCase cases[] = {{"binary32", {}, {}, false},
                              {"precise", precise_filter(), node_test::binary64_patch(), true}};
  for (const LadderCase& c : cases) {
    SingleNode s = single(NodeKind{NodeType::LadderFilter}, c.laws, {}, c.precision);
    s.set(0, 1000);
    s.set(1, 0);
    s.set(4, 0);
    const std::vector<double> m = magnitudes(s, 1000, 60, c.wide);
    // Without resonance the four one-pole stages each lose 3.0103 dB at the cutoff, 12.0412 dB
    // together.
    EXPECT_NEAR(db(m[4]), -12.0412, 0.02) << c.name;
    EXPECT_NEAR(m[0], m[4], 1e-12) << c.name;  // slope 24 reads LP4
    // Slope 15 lies halfway between 12 and 18 dB per octave, so the main output is an equal blend
    // of the second and third taps.
    s.set(6, 15);
    for (int i = 0; i < 300; ++i) {
      const std::vector<double> out = step(s, {std::sin(0.03 * i), 0, 0, 0}, 60, c.wide);
      ASSERT_NEAR(out[0], 0.5 * out[2] + 0.5 * out[3], 1e-6) << c.name;
    }
    s.set(1, 1.25);
    (void)step(s, {0, 0, 0, 0}, 60, c.wide);
    // k is four times the resonance control here: 4 * 1.25 = 5. This is the feedback stored in the
    // state after one sample.
    EXPECT_EQ(s.node().state.get<LadderNodeState>()->ladder.k, 5.0) << c.name;
    s.set(1, 1);
    s.set(5, 1);
    (void)step(s, {0, 0, 0, 0}, 60, c.wide);
    // With resonance 1 and control 5 at 1, the input gain of 5 matches 1 + 4 * 1.
    EXPECT_EQ(s.node().state.get<LadderNodeState>()->ladder.input_gain, 5.0) << c.name;
    // The other settings go back to their earlier values, so that the -6 dB of control 7 is the
    // one difference from the first measurement.
    s.set(7, -6);
    s.set(5, 0);
    s.set(1, 0);
    s.set(6, 24);
    EXPECT_NEAR(db(magnitudes(s, 1000, 60, c.wide)[4]), -12.0412 - 6.0, 0.02) << c.name;
  }
}

TEST(FilterNodes, ResetClearsTheMemoriesAndKeepsTheDesign) {
  SingleNode s = svf(svf_cases()[0]);
  // A constant input charges the memories, without which the zero checks after the reset would
  // prove nothing.
  for (int i = 0; i < 50; ++i) (void)step(s, {1, 0, 0, 0}, 60, false);
  const double g = s.node().state.get<StateVariableNodeState>()->section.g;
  s.reset();
  EXPECT_EQ(s.node().state.get<StateVariableNodeState>()->section.state1, 0.0);
  EXPECT_EQ(s.node().state.get<StateVariableNodeState>()->section.state2, 0.0);
  EXPECT_EQ(s.node().state.get<StateVariableNodeState>()->section.g, g);
  SingleNode l = single(NodeKind{NodeType::LadderFilter});
  for (int i = 0; i < 50; ++i) (void)step(l, {1, 0, 0, 0}, 60, false);
  // A note start must leave the ladder's memories alone; clearing them is the task of `reset`.
  l.note_start();
  EXPECT_NE(l.node().state.get<LadderNodeState>()->ladder.s[0], 0.0);
  l.reset();
  EXPECT_EQ(l.node().state.get<LadderNodeState>()->ladder.s[0], 0.0);
  EXPECT_EQ(l.node().state.get<LadderNodeState>()->ladder.y[3], 0.0);
}

// The native kernels of FM and the two filters need binary64 controls: on
// binary32 ones the wide dispatcher takes the fallback, which stops with
// the binary32 dispatcher's text.
TEST(FilterNodes, NativeKernelsOnBinary32ControlsStopInTheWideFallback) {
  // Only the signals are widened. The controls keep their binary32 default, which is the
  // combination that sends a native kernel into the fallback.
  PatchPrecision wide_signals;
  wide_signals.signals = ValuePrecision::Binary64;
  NodeLaws fm;
  fm.fm_numerics = NumericPrecision::Binary64;
  struct Case {
    NodeKind kind;
    NodeLaws laws;
    const char* message;
  };
  const Case cases[] = {
      {NodeKind{NodeType::FmOperator}, fm, "native FM requires the validated wide entry"},
      {NodeKind{NodeType::StateVariableFilter}, precise_filter(), "native wide filter cannot enter binary32 dispatcher"},
      {NodeKind{NodeType::LadderFilter}, precise_filter(), "native wide filter cannot enter binary32 dispatcher"},
  };
  for (const Case& c : cases) {
    SingleNode s = single(c.kind, c.laws, {}, wide_signals);
    ASSERT_FALSE(s.node().has_wide_controls());
    std::vector<double> in(s.row().input_count, 0.5);
    std::vector<double> out(s.row().output_count);
    std::vector<float> a(in.size()), b(out.size());
    const WideVoiceFrame frame{&s.transport};
    // A death test runs its statement in a child process, so the same node can serve the second
    // call. Both values of the last argument must end in the same stop.
    EXPECT_DEATH((void)dispatch_node_wide(s.node(), in, false, frame, false, s.rate, out, a, b, {}, true), c.message);
    EXPECT_DEATH((void)dispatch_node_wide(s.node(), in, false, frame, false, s.rate, out, a, b, {}, false), c.message);
  }
}

TEST(FilterNodes, InvariantsStop) {
  SingleNode precise = single(NodeKind{NodeType::StateVariableFilter}, precise_filter(), {}, node_test::binary64_patch());
  EXPECT_DEATH(precise.run(std::vector<float>(4)), "native wide filter cannot enter binary32 dispatcher");
  SingleNode plain = single(NodeKind{NodeType::StateVariableFilter});
  // States built under different filter laws cannot be copied into one another, and the copy must
  // stop instead of mixing the layouts.
  EXPECT_DEATH((void)node_state_copy::copy_source_state(plain.node().state, precise.node().state),
               "checkpoint filter law");
  StateVariableNodeState st = filter_node::construct_state_variable(48000.0f);
  // Seven controls are too few: the gain test above already sets control 7, the eighth.
  std::vector<float> in(4), controls(7), out(7);
  EXPECT_DEATH(filter_node::process(st, in, controls, 60.0f, out), "compiled node control storage matches its catalog");
}

TEST(FilterNodes, NonFiniteValuesKeepTheStateFinite) {
  const float bad[] = {NAN, INFINITY, -INFINITY};
  for (NodeType type : {NodeType::Filter, NodeType::StateVariableFilter, NodeType::LadderFilter, NodeType::FilterBank}) {
    SingleNode s = single(NodeKind{type});
    for (float v : bad) {
      for (std::size_t port = 0; port < s.row().input_count; ++port) {
        std::vector<float> in(s.row().input_count, 0.3f);
        // One port at a time goes bad while the rest stay at 0.3. The state is not reset in
        // between, so a NaN caught in a recursive memory would also spoil the later samples.
        in[port] = v;
        for (float o : s.run(in)) ASSERT_TRUE(std::isfinite(o));
      }
      for (std::size_t c = 0; c < s.node().controls.size(); ++c) {
        // The good value is put back after three samples, so that one bad control cannot hide the
        // effect of the next.
        const float keep = s.node().controls[c];
        s.node().controls[c] = v;
        for (int i = 0; i < 3; ++i) (void)s.run(std::vector<float>(s.row().input_count, 0.3f));
        s.node().controls[c] = keep;
      }
    }
    // Finite settings again: the filter still passes a finite signal.
    std::vector<float> in(s.row().input_count, 0.0f);
    in[0] = 0.5f;
    for (int i = 0; i < 100; ++i) (void)s.run(in);
    EXPECT_TRUE(std::isfinite(s.run(in)[0]));
    if (type == NodeType::StateVariableFilter) {
      // A finite output does not prove a finite memory, so the integrator is looked at directly.
      EXPECT_TRUE(std::isfinite(s.node().state.get<StateVariableNodeState>()->section.state1));
    }
  }
}


TEST(FilterBankNode, KeyTrackingMovesTheBands) {
  SingleNode s = single(NodeKind{NodeType::FilterBank});
  // Band 7 (centre 1000 Hz) is output 8; its peak on the 5 Hz grid.
  const auto peak = [&](double note, double lo, double hi) {
    // Magnitudes are never negative, so starting at -1 lets the first frequency always count. On a
    // tie the lower frequency stays.
    double best_f = 0.0, best = -1.0;
    for (double f = lo; f <= hi; f += 5.0) {
      const double m = magnitudes(s, f, note)[8];
      if (m > best) best = m, best_f = f;
    }
    return best_f;
  };
  EXPECT_EQ(peak(60, 900, 1100), 1000.0);
  s.set(7, 1);
  EXPECT_EQ(peak(72, 1800, 2200), 2000.0);
  EXPECT_EQ(peak(60, 900, 1100), 1000.0);
  // Global tuning adds to the tracking.
  s.set(0, -12);
  // Twelve semitones of tracking and -12 of tuning cancel, which puts the peak of band 7 back at
  // 1000 Hz.
  EXPECT_EQ(peak(72, 900, 1100), 1000.0);
}

TEST(FilterBankNode, MixLevelsAndGain) {
  SingleNode s = single(NodeKind{NodeType::FilterBank});
  s.set(5, -36);
  std::vector<float> in(18, 0.0f);
  (void)s.run(in);
  // -36 dB is 10^(-36/20), or 0.0158489. The gain is derived during processing, hence the run
  // before it is read.
  EXPECT_NEAR(s.node().state.get<FilterBankNodeState>()->gain, 0.0158489, 1e-7);
  const float gain = s.node().state.get<FilterBankNodeState>()->gain;
  s.set(6, 0);
  for (int i = 0; i < 200; ++i) {
    in[0] = static_cast<float>(std::sin(0.1 * i));
    const std::vector<float> out = s.run(in);
    // With mix 0 the main output is the dry input times the gain, exactly. Output 8 must still
    // move, because the bands keep running when they are not mixed in.
    ASSERT_EQ(out[0], in[0] * gain) << i;
    if (i > 50) { ASSERT_NE(out[8], 0.0f); }
  }
  s.set(6, 1);
  // Controls 8 to 21 are the levels of the 14 bands. With the mix fully on the bands and their
  // levels at 0, the main output has to be exact silence.
  for (std::size_t k = 8; k < 22; ++k) s.set(k, 0);
  for (int i = 0; i < 200; ++i) {
    in[0] = static_cast<float>(std::sin(0.1 * i));
    ASSERT_EQ(s.run(in)[0], 0.0f) << i;
  }
  // A level input of +inf counts as level 0 for its band alone.
  for (std::size_t k = 8; k < 22; ++k) s.set(k, 1);
  // The level inputs of the bands start at input 4, so this one belongs to band 6, heard on output
  // 7. Band 7 on output 8 must carry on.
  in[4 + 6] = INFINITY;
  for (int i = 0; i < 200; ++i) {
    in[0] = static_cast<float>(std::sin(0.1 * i));
    const std::vector<float> out = s.run(in);
    ASSERT_EQ(out[7], 0.0f) << i;
    if (i > 50) { ASSERT_NE(out[8], 0.0f) << i; }
  }
}

TEST(FilterBankNode, ControlCountIsChecked) {
  FilterBankNodeState st = filter_bank_node::construct(48000.0f);
  // A span of 33 controls does not fit the node's catalog, and processing must stop before the
  // controls are used by position.
  std::vector<float> controls(33), in(18), out(15);
  EXPECT_DEATH(filter_bank_node::process(st, controls, in, 60.0f, out),
               "compiled node control storage matches its catalog");
}

}  // namespace
}  // namespace synth
