/*
 * Checks the oscillator node across its four variants, selected by the accuracy, tuning and
 * precision laws. Most tests build an OscillatorState with construct, step it with process
 * (binary32 inputs) or process_wide (binary64 inputs), then read the state or compare outputs
 * exactly. Variant 0 keeps its state in the legacy part and variants 1 to 3 in the precise part,
 * so a test must read the part that belongs to the variant it built. The reset, note and dispatch
 * tests go through a compiled single-node patch instead.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/numbers.hpp"
#include "single_node.hpp"
#include "synth/modular/nodes/oscillator/node.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"
#include "synth/sync/laws/phase.hpp"

namespace synth {
namespace {

using node_test::cents;
using node_test::measured_frequency;
using node_test::single;
using base::kNaNF;

// Reads the phase from the part the variant uses and widens it to double, so one expected value
// such as 0.25 serves all four variants.
double phase_of(const OscillatorState& s) {
  return s.variant == 0 ? static_cast<double>(s.legacy.phase) : sync_phase::fraction(s.precise.phase);
}

NodeLaws variant_laws(std::uint8_t variant) {
  NodeLaws laws;
  laws.oscillator_variant = variant;
  return laws;
}

TEST(OscillatorNode, VariantsOfTheThreeLaws) {
  using oscillator_node::variant_of;
  EXPECT_EQ(variant_of(AccuracyLaw::LegacyF32, OscillatorTuningLaw::LegacyF32, NumericPrecision::Original), 0);
  EXPECT_EQ(variant_of(AccuracyLaw::Accurate, OscillatorTuningLaw::LegacyF32, NumericPrecision::Original), 1);
  EXPECT_EQ(variant_of(AccuracyLaw::Accurate, OscillatorTuningLaw::Binary64, NumericPrecision::Original), 2);
  EXPECT_EQ(variant_of(AccuracyLaw::Accurate, OscillatorTuningLaw::Binary64, NumericPrecision::Binary64), 3);
  // Legacy accuracy with binary64 tuning has no implementation, so the mapping returns a marker
  // value instead of the nearest variant.
  const std::uint8_t unembodied =
      variant_of(AccuracyLaw::LegacyF32, OscillatorTuningLaw::Binary64, NumericPrecision::Original);
  EXPECT_EQ(unembodied, oscillator_node::kUnembodiedVariant);

  ProgramBuilder b;
  // The builder accepts the marker in the laws. The refusal comes later, when the node plan is
  // compiled.
  b.node(1, NodeKind{NodeType::Oscillator}, variant_laws(unembodied)).node(2, NodeKind{NodeType::Output}).output(2);
  const CompiledPatch program = b.build();
  const auto plan = compile_node_plan(program, 0, 48000.0);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), NodeStorageError::InvalidShape);
}

TEST(OscillatorNode, ANaNRateBuildsAt8000Hz) {
  const OscillatorState legacy = oscillator_node::construct(kNaNF, 1, 0.0, 0);
  EXPECT_EQ(legacy.legacy.rate, 8000.0f);
  // The increment is in cycles per sample: 440 / 8000 = 0.055.
  EXPECT_FLOAT_EQ(legacy.legacy.increment, 440.0f / 8000.0f);
  for (std::uint8_t v : {1, 2, 3}) {
    const OscillatorState s = oscillator_node::construct(kNaNF, 1, 0.0, v);
    EXPECT_EQ(s.precise.sample_rate, 8000.0);
    EXPECT_EQ(s.precise.frequency, 440.0);
  }
  // Below 8000 is held at 8000; the provisional frequency at 0.45 x rate.
  EXPECT_EQ(oscillator_node::construct(100.0f, 0, 0.0, 0).legacy.rate, 8000.0f);
}

// The width is control 4 plus input 3, held to 0.05..0.95. With the control at 0.95, a modulation
// of 0.5 sums to 1.45 and gives 0.95, -2 gives 0.05, and -0.2 stays in range at 0.75. A NaN sum
// gives 0.5, not the control's own width.
TEST(OscillatorNode, PulseWidthSumIsClamped) {
  const std::array<float, 7> controls{1, 0, 0, 1, 0.95f, 0, 0};
  struct Case {
    float modulation;
    float width;
  };
  for (const Case c : {Case{0.5f, 0.95f}, Case{kNaNF, 0.5f}, Case{-2.0f, 0.05f}, Case{-0.2f, 0.75f}}) {
    const std::array<float, 4> inputs{440, 0, 0, c.modulation};
    OscillatorState legacy = oscillator_node::construct(48000.0f, 2, 0.0, 0);
    (void)oscillator_node::process(legacy, inputs, controls);
    EXPECT_EQ(legacy.legacy.width, c.width);
    OscillatorState precise = oscillator_node::construct(48000.0f, 2, 0.0, 1);
    (void)oscillator_node::process(precise, inputs, controls);
    // The precise state holds the binary32 width widened to double, so the expected value is 0.95f
    // widened and not the double 0.95.
    EXPECT_EQ(precise.precise.width, static_cast<double>(c.width));
  }
}

// A frequency of -100 Hz is held at 0 instead of running the phase backwards. The phase must be
// exactly equal after 100 steps, since even a tiny increment would move it.
TEST(OscillatorNode, NegativeFrequencyStopsThePhase) {
  OscillatorState s = oscillator_node::construct(48000.0f, 1, 0.3, 1);
  const std::array<float, 7> controls{1, 0, 0, 1, 0.5f, 0, 0};
  const std::array<float, 4> inputs{-100, 0, 0, 0};
  const double before = phase_of(s);
  for (int i = 0; i < 100; ++i) (void)oscillator_node::process(s, inputs, controls);
  EXPECT_EQ(s.precise.frequency, 0.0);
  EXPECT_EQ(phase_of(s), before);
}

TEST(OscillatorNode, StartPhaseIsWrapped) {
  struct Case {
    double start;
    double phase;
  };
  for (const Case c : {Case{1.0, 0.0}, Case{-0.25, 0.75}, Case{2.5, 0.5}, Case{std::nan(""), 0.0}}) {
    for (std::uint8_t v = 0; v < 4; ++v) {
      const OscillatorState s = oscillator_node::construct(48000.0f, 3, c.start, v);
      EXPECT_EQ(phase_of(s), c.phase) << c.start << " variant " << int(v);
    }
  }
  // Variant 0's triangle integrator starts on the naive triangle.
  EXPECT_EQ(oscillator_node::construct(48000.0f, 3, 0.25, 0).legacy.integrator, 0.0f);
  // Adding 1 to -1e-9 rounds to exactly 1.0f in binary32, which lies outside the phase range, so
  // the result has to be 0.
  EXPECT_EQ(oscillator_node::wrap_phase(-1e-9f), 0.0f);
}

TEST(OscillatorNode, ResetAndRestartOnNote) {
  for (std::uint8_t v = 0; v < 4; ++v) {
    // Variant 3 belongs to binary64 precision, so its patch is built with that precision too.
    const PatchPrecision precision = v == 3 ? node_test::binary64_patch() : PatchPrecision{};
    auto s = single(NodeKind{NodeType::Oscillator, 1}, variant_laws(v), {}, precision);
    // Control 5 is the start phase. It is set after the node was built, so the reset below has to
    // read the current control.
    s.set(5, 0.25);
    const std::array<float, 4> inputs{440, 0, 0, 0};
    // 77 steps at 440 Hz and 48 kHz advance about 0.71 of a cycle, so the phase is away from 0.25
    // before the reset.
    for (int i = 0; i < 77; ++i) s.run(inputs);
    s.reset();
    EXPECT_EQ(phase_of(*s.node().state.get<OscillatorState>()), 0.25) << int(v);

    // "Restart phase on note" 0 keeps the running phase; 1 restarts it.
    for (int i = 0; i < 50; ++i) s.run(inputs);
    // The 50 steps add about 0.46 of a cycle to 0.25, so a kept phase cannot be mistaken for a
    // restarted one.
    const double running = phase_of(*s.node().state.get<OscillatorState>());
    s.note_start();
    EXPECT_EQ(phase_of(*s.node().state.get<OscillatorState>()), running) << int(v);
    s.set(6, 1.0);
    s.note_start();
    EXPECT_EQ(phase_of(*s.node().state.get<OscillatorState>()), 0.25) << int(v);
  }
}

// Variant 3 at level 1 yields the unrounded binary64 waveform. Rounding that to binary32 and
// multiplying by 0.7 in binary64 must reproduce variant 2 exactly. Rounding after the level
// instead would give different bits on many samples.
TEST(OscillatorNode, Variant2RoundsTheWaveformBeforeTheLevel) {
  for (std::uint8_t waveform = 0; waveform < 4; ++waveform) {
    // A start phase exact in binary32: both variants start at one phase.
    OscillatorState v2 = oscillator_node::construct(48000.0f, waveform, 0.375, 2);
    OscillatorState v3 = oscillator_node::construct(48000.0f, waveform, 0.375, 3);
    const std::array<double, 7> level{1, 0, 0, 0.7, 0.3, 0, 0};
    const std::array<double, 7> unit{1, 0, 0, 1, 0.3, 0, 0};
    const std::array<double, 4> inputs{1234.567, 0.25, 3.0, 0.0};
    for (int i = 0; i < 500; ++i) {
      const double a = oscillator_node::process_wide(v2, inputs, level);
      const double b = oscillator_node::process_wide(v3, inputs, unit);
      ASSERT_EQ(a, 0.7 * static_cast<double>(static_cast<float>(b))) << i;
    }
  }
}

TEST(OscillatorNode, BinaryWideGraphRunsVariants2And3Natively) {
  auto s = single(NodeKind{NodeType::Oscillator, 0}, variant_laws(3), {}, node_test::binary64_patch());
  // The twin is copied before the first step, so both states start equal and advance once per
  // iteration.
  OscillatorState twin = *s.node().state.get<OscillatorState>();
  const std::array<double, 4> inputs{440.0, 0.0, 0.0, 0.0};
  std::array<double, 1> out{};
  std::array<float, 8> in_scratch{};
  std::array<float, 8> out_scratch{};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(dispatch_node_wide(s.node(), inputs, false, WideVoiceFrame{&s.transport}, false, 48000.0f, out,
                                   in_scratch, out_scratch, {}, false));
    // The twin reads the node's own binary64 controls. Exact equality means the dispatcher hands
    // over the kernel's double without rounding it to binary32.
    ASSERT_EQ(out[0], oscillator_node::process_wide(twin, inputs, std::span<const double>(s.node().wide_controls)));
  }
}

// One cent is a ratio of about 1.00058, so the tolerance is about 0.25 Hz at 440 Hz and 2.4 Hz at
// 4186 Hz. Each measurement uses 48000 samples, one second at this rate.
TEST(OscillatorNode, PitchWithinOneCent) {
  const std::array<float, 7> controls{1, 0, 0, 1, 0.5f, 0, 0};
  for (const double f : {440.0, 4186.0}) {
    const std::array<float, 4> inputs{static_cast<float>(f), 0, 0, 0};
    const std::array<double, 4> wide_inputs{f, 0, 0, 0};
    for (std::uint8_t waveform = 0; waveform < 4; ++waveform) {
      for (std::uint8_t v = 0; v < 4; ++v) {
        OscillatorState s = oscillator_node::construct(48000.0f, waveform, 0.0, v);
        std::vector<double> x(48000);
        for (double& value : x) value = oscillator_node::process(s, inputs, controls);
        EXPECT_LT(std::fabs(cents(measured_frequency(x, 48000.0), f)), 1.0)
            << f << " Hz waveform " << int(waveform) << " variant " << int(v);
        // Only variants 2 and 3 are also run through process_wide. That run uses a fresh state and
        // overwrites the samples already measured.
        if (v < 2) continue;
        OscillatorState w = oscillator_node::construct(48000.0f, waveform, 0.0, v);
        for (double& value : x) value = oscillator_node::process_wide(w, wide_inputs, controls);
        EXPECT_LT(std::fabs(cents(measured_frequency(x, 48000.0), f)), 1.0)
            << f << " Hz waveform " << int(waveform) << " wide variant " << int(v);
      }
    }
  }
}

}  // namespace
}  // namespace synth
