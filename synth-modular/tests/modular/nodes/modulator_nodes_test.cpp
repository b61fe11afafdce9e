/*
 * Runs the LFO, noise, step sequencer, musical clock and function generator nodes sample by sample
 * and compares their outputs and states with values worked out by hand. Most tests build a
 * one-node fixture, set controls, call `note_start` or `reset`, and then `run` it, while others
 * call a node's own functions on a bare state. Controls take effect when a sample is processed, so
 * a derived value is read from the state after at least one run. The clock tests also move the
 * fixture's transport themselves, because running the node does not advance it. Noise is checked
 * by exact sequences and, for its slope, by averaged spectra.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "base/numbers.hpp"
#include "single_node.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"
#include "synth/modular/runtime/wide_epoch.hpp"
#include "synth/modular/program/node_ports.hpp"
#include "synth_test/fft.hpp"

namespace synth {
namespace {

using node_test::single;
using base::kNaNF;
using base::kInfF;

// Chooses how the LFO keeps its phase: as a float fraction of a cycle under the legacy law, or in
// a two-part accumulator under the accurate one.
NodeLaws lfo_law(AccuracyLaw law) {
  NodeLaws l;
  l.lfo_phase = law;
  return l;
}

// ---- LFO ----

TEST(LfoNode, RateSetUp) {
  struct Case {
    float control;
    float rate;
  };
  // Infinite and NaN rates fall back to 1 Hz, while finite ones are limited to 0 to 40 Hz: 100
  // becomes 40 and -3 becomes 0.
  for (const Case c : {Case{kInfF, 1.0f}, Case{kNaNF, 1.0f}, Case{100.0f, 40.0f}, Case{-3.0f, 0.0f}, Case{7.5f, 7.5f}}) {
    for (const AccuracyLaw law : {AccuracyLaw::LegacyF32, AccuracyLaw::Accurate}) {
      auto s = single(NodeKind{NodeType::Lfo}, lfo_law(law));
      s.node().controls[0] = c.control;
      s.run({});
      const LfoState& state = *s.node().state.get<LfoState>();
      if (law == AccuracyLaw::Accurate) {
        // The accurate law adds the rate itself at each sample and wraps at the sample rate, so
        // its step stays undivided. The legacy law adds the fraction of a cycle, for example 7.5 /
        // 48000.
        EXPECT_EQ(state.precise.step, c.rate) << c.control;
      } else {
        EXPECT_EQ(state.increment, c.rate / 48000.0f) << c.control;
      }
    }
  }
}

TEST(LfoNode, LegacyIncrementAt8000Hz) {
  // A NaN sample rate is replaced by 8000 Hz. At 40 Hz the increment is then 40 / 8000 = 0.005,
  // the largest fraction reached at that rate.
  LfoState s = lfo_node::construct(kNaNF, 0, 40.0f, AccuracyLaw::LegacyF32);
  EXPECT_EQ(s.sample_rate, 8000.0f);
  const std::array<float, 3> controls{40.0f, 1.0f, 0.0f};
  (void)lfo_node::process(s, controls);
  EXPECT_EQ(s.increment, 0.005f);
  // These samples cover about 500 cycles. Float rounding builds up over them, and the wrap must
  // still never leave the phase at exactly 1.
  for (int i = 0; i < 100000; ++i) {
    (void)lfo_node::process(s, controls);
    ASSERT_GE(s.phase, 0.0f);
    ASSERT_LT(s.phase, 1.0f);
  }
}

TEST(LfoNode, AccurateLawReturnsToZeroEveryPeriod) {
  // The triangle keeps the run cheap; the phase law is the same for both.
  LfoState s = lfo_node::construct(48000.0f, 1, 1.0f, AccuracyLaw::Accurate);
  const std::array<float, 3> controls{1.0f, 1.0f, 0.0f};
  // At 1 Hz every step adds exactly 1 to a whole-number accumulator, so a
  // thousand cycles show what ten thousand would.
  for (int cycle = 0; cycle < 1000; ++cycle) {
    // Both parts of the accumulator must be exactly zero at the start of a cycle. A remainder of
    // any size would add up to drift over a long note.
    ASSERT_EQ(s.precise.phase.hi, 0.0) << cycle;
    ASSERT_EQ(s.precise.phase.lo, 0.0) << cycle;
    for (int i = 0; i < 48000; ++i) (void)lfo_node::process(s, controls);
  }
}

TEST(LfoNode, ShapesStartAtPhaseZero) {
  for (const AccuracyLaw law : {AccuracyLaw::LegacyF32, AccuracyLaw::Accurate}) {
    LfoState tri = lfo_node::construct(48000.0f, 1, 1.0f, law);
    const std::array<float, 3> controls{1.0f, 1.0f, 0.0f};
    // The output is taken before the phase advances, so the first call shows phase 0: -1 for the
    // triangle and 0 for the sine. The second call of the sine is already positive.
    EXPECT_EQ(lfo_node::process(tri, controls), -1.0f);
    LfoState sine = lfo_node::construct(48000.0f, 0, 1.0f, law);
    EXPECT_EQ(lfo_node::process(sine, controls), 0.0f);
    EXPECT_GT(lfo_node::process(sine, controls), 0.0f);
    // Rate 0 holds the wave at the current phase; depth 0 gives the offset.
    const std::array<float, 3> held{0.0f, 0.5f, 0.25f};
    // The first held call reads the phase reached so far. With rate 0 the second must read the
    // same phase and give the same value.
    const float v = lfo_node::process(sine, held);
    EXPECT_EQ(lfo_node::process(sine, held), v);
    const std::array<float, 3> flat{3.0f, 0.0f, 0.25f};
    EXPECT_EQ(lfo_node::process(sine, flat), 0.25f);
  }
}

TEST(LfoNode, RestartOnNoteGivesTheOffset) {
  for (const AccuracyLaw law : {AccuracyLaw::LegacyF32, AccuracyLaw::Accurate}) {
    auto s = single(NodeKind{NodeType::Lfo}, lfo_law(law));
    s.set(0, 3.3);
    // At phase 0 the sine is 0, so a restarted LFO gives exactly this offset.
    s.set(2, 0.4);
    s.set(3, 1.0);
    for (int note = 0; note < 2; ++note) {
      s.note_start();
      EXPECT_EQ(s.run({})[0], 0.4f);
      // 1.3 s at 3.3 Hz is 4.29 cycles, so the phase is well away from zero when the next note
      // begins and the restart can be told from chance.
      for (int i = 0; i < 62400; ++i) s.run({});  // 1.3 s
    }
    // Without the switch the phase runs on.
    s.set(3, 0.0);
    s.note_start();
    EXPECT_NE(s.run({})[0], 0.4f);
    // A reset returns to phase 0 even with the restart switch off.
    s.reset();
    EXPECT_EQ(s.run({})[0], 0.4f);
  }
}

// ---- Coloured and physical noise ----

TEST(NoiseNode, SeedFromTheControl) {
  // The fraction is dropped, negative and NaN values give 0, and values too large for 32 bits give
  // the maximum. The limits must come before the conversion, since converting a float outside the
  // range is undefined in C++.
  EXPECT_EQ(noise_node::seed32(3.7f), 3u);
  EXPECT_EQ(noise_node::seed32(-5.0f), 0u);
  EXPECT_EQ(noise_node::seed32(kNaNF), 0u);
  EXPECT_EQ(noise_node::seed32(5e9f), 4294967295u);
  // This is 2^32 - 256, the largest float below 2^32, and it must pass without being limited.
  EXPECT_EQ(noise_node::seed32(4294967040.0f), 4294967040u);
  // The salt fills the upper 32 bits and the control the lower ones, so nodes with different salts
  // get different seeds from the same control value.
  EXPECT_EQ(noise_node::seed(0x12345678u, 3.7f), (std::uint64_t{0x12345678u} << 32) | 3u);
}

TEST(NoiseNode, SpectrumParamsFromControlsAndInputs) {
  const std::array<float, 8> controls{1, -3.0f, 100, 8000, 1000, 0, 0, 0};
  // Input 1 adds to the slope: -3 + 1.5 = -1.5. Inputs 2 to 4 shift the frequencies in semitones:
  // +12 turns 100 into 200 and -12 turns 8000 into 4000. The shift of 300 is limited to 192, which
  // is 16 octaves.
  const std::array<float, 6> inputs{0, 1.5f, 12, -12, 300, 1};
  const NoiseSpectrumParams p = noise_node::spectrum_params(controls, inputs);
  EXPECT_EQ(p.slope, -1.5f);
  EXPECT_EQ(p.start, 200.0f);
  EXPECT_EQ(p.end, 4000.0f);
  EXPECT_EQ(p.unity, 1000.0f * std::exp2(16.0f));
  // An empty input span counts as zero offsets, so the controls come through unchanged.
  const NoiseSpectrumParams zero = noise_node::spectrum_params(controls, {});
  EXPECT_EQ(zero, (NoiseSpectrumParams{-3.0f, 100, 8000, 1000}));
}

TEST(NoiseAdapter, ConfigureReachesTheHeldUnit) {
  const NoiseSpectrumParams first{-3.0f, 50.0f, 9000.0f, 1000.0f};
  const NoiseSpectrumParams second{-6.0f, 50.0f, 9000.0f, 500.0f};
  NoiseAdapter physical = NoiseAdapter::create(48000.0f, 12, 9, first, true);
  NoiseAdapter shelves = NoiseAdapter::create(48000.0f, 12, 9, first, false);
  ASSERT_TRUE(physical.physical());
  ASSERT_FALSE(shelves.physical());
  // `std::get` throws if the source holds the other law, so these helpers also check that
  // configuring has not switched it.
  const auto spectrum = [](const NoiseAdapter& a) { return std::get<PhysicalSpectrum>(a.source.law()); };
  const auto tilt = [](const NoiseAdapter& a) { return std::get<TiltShelves>(a.source.law()); };
  physical.configure(second);
  shelves.configure(second);
  EXPECT_EQ(spectrum(physical).params(), second);
  EXPECT_EQ(tilt(shelves).params(), second);
  // The same settings again derive nothing new: the filters and their
  // histories run on as in an untouched copy.
  for (int i = 0; i < 10; ++i) (void)physical.source.next_sample(), (void)shelves.source.next_sample();
  // The copies are taken after some samples, when the filter histories are no longer zero. A
  // needless rebuild in `configure` would then show up as a different sequence.
  NoiseAdapter physical_copy = physical;
  NoiseAdapter shelves_copy = shelves;
  physical.configure(second);
  shelves.configure(second);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(physical.source.next_sample(), physical_copy.source.next_sample());
    ASSERT_EQ(shelves.source.next_sample(), shelves_copy.source.next_sample());
  }
  // The node's law follows its kind.
  EXPECT_TRUE(single(NodeKind{NodeType::PhysicalNoise, 0, 0, 4}).node().state.get<NoiseNode>()->adapter.physical());
  EXPECT_FALSE(single(NodeKind{NodeType::ColoredNoise, 0, 0, 4}).node().state.get<NoiseNode>()->adapter.physical());
}

TEST(NoiseNode, HeldTriggerReseedsOnce) {
  for (const NodeType type : {NodeType::ColoredNoise, NodeType::PhysicalNoise}) {
    auto s = single(NodeKind{type, 0, 0, 8});
    s.set(5, 42.0);
    const std::uint32_t salt = s.node().state.get<NoiseNode>()->salt;
    // These samples move the generator on with the trigger low, so that the later match with a
    // fresh source can only come from the reseed.
    for (int i = 0; i < 10; ++i) s.run(std::array<float, 6>{0, 0, 0, 0, 0, 1});
    // The reference: a fresh source with the node's seed.
    NoiseSource reference = NoiseSource::create(48000.0f, 8, noise_node::seed(salt, 42.0f),
                                                NoiseSpectrumParams{}, type == NodeType::PhysicalNoise);
    const std::array<float, 6> high{1, 0, 0, 0, 0, 1};
    // The trigger stays high throughout. If it reseeded on the level instead of the edge, the node
    // would repeat its first pair while the reference moved on.
    for (int i = 0; i < 200; ++i) {
      const auto expected = reference.next_sample();
      const std::vector<float>& out = s.run(high);
      ASSERT_EQ(out[1], expected.first) << i;
      ASSERT_EQ(out[2], expected.second) << i;
    }
    // A new rising edge starts the sequence again.
    NoiseSource again = NoiseSource::create(48000.0f, 8, noise_node::seed(salt, 42.0f), NoiseSpectrumParams{},
                                            type == NodeType::PhysicalNoise);
    // One low sample is needed before the next high one can count as a rising edge.
    s.run(std::array<float, 6>{0, 0, 0, 0, 0, 1});
    EXPECT_EQ(s.run(high)[2], again.next_sample().second);
  }
}

TEST(NoiseNode, LevelInputAndOffset) {
  auto s = single(NodeKind{NodeType::ColoredNoise, 0, 0, 8});
  s.set(7, 0.3);
  const std::array<float, 6> silent{0, 0, 0, 0, 0, 0};
  bool moving = false;
  for (int i = 0; i < 20; ++i) {
    const std::vector<float>& out = s.run(silent);
    // With level 0 the main output is the offset alone. The coloured and white outputs do not go
    // through the level, and so must keep moving.
    EXPECT_EQ(out[0], 0.3f);
    moving = moving || (out[1] != 0.0f && out[2] != 0.0f);
  }
  EXPECT_TRUE(moving);
  // Unconnected, the level multiplier is 1.
  EXPECT_EQ(node_port_default(NodeKind{NodeType::ColoredNoise}, 5).kind, PortDefaultKind::One);
}

TEST(NoiseNode, VoicesWithOneSeedDiffer) {
  // The last argument differs between the two fixtures and gives them different salts for the same
  // seed control.
  auto a = single(NodeKind{NodeType::PhysicalNoise, 0, 0, 8}, {}, {}, {}, 0);
  auto b = single(NodeKind{NodeType::PhysicalNoise, 0, 0, 8}, {}, {}, {}, 1);
  const std::array<float, 6> in{0, 0, 0, 0, 0, 1};
  int same = 0;
  for (int i = 0; i < 64; ++i) same += a.run(in)[2] == b.run(in)[2] ? 1 : 0;
  // A few equal samples are tolerated; a shared sequence would give 64.
  EXPECT_LT(same, 4);
  // The same voice restarts the same sequence at every reset.
  a.reset();
  const float first = a.run(in)[2];
  for (int i = 0; i < 10; ++i) a.run(in);
  a.reset();
  EXPECT_EQ(a.run(in)[2], first);
}

using synth_test::fft;

// Welch power spectra (Hann, 50 % overlap) of the coloured and white
// outputs; their ratio is the cascade's power response.
std::vector<double> measured_gain_db(NodeType type, float slope) {
  auto s = single(NodeKind{type, 0, 0, 32});
  s.set(1, slope);
  // 2^20 samples in segments of 8192 with a hop of 4096 give 255 overlapping segments, enough
  // averaging to bring the random ripple down.
  constexpr std::size_t kTotal = std::size_t{1} << 20;
  constexpr std::size_t kSegment = 8192;
  std::vector<float> coloured(kTotal);
  std::vector<float> white(kTotal);
  const std::array<float, 6> in{0, 0, 0, 0, 0, 1};
  for (std::size_t i = 0; i < kTotal; ++i) {
    const std::vector<float>& out = s.run(in);
    coloured[i] = out[1];
    white[i] = out[2];
  }
  std::vector<double> pc(kSegment / 2 + 1, 0.0);
  std::vector<double> pw(kSegment / 2 + 1, 0.0);
  std::vector<std::complex<double>> a(kSegment);
  std::vector<std::complex<double>> b(kSegment);
  for (std::size_t start = 0; start + kSegment <= kTotal; start += kSegment / 2) {
    for (std::size_t i = 0; i < kSegment; ++i) {
      // The same window is applied to both signals, so its scaling cancels in the ratio and needs
      // no correction.
      const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / kSegment);
      a[i] = w * coloured[start + i];
      b[i] = w * white[start + i];
    }
    fft(a);
    fft(b);
    for (std::size_t k = 0; k < pc.size(); ++k) {
      pc[k] += std::norm(a[k]);
      pw[k] += std::norm(b[k]);
    }
  }
  std::vector<double> db(pc.size());
  // The coloured output is the white one after filtering, so dividing by the measured white power
  // removes the chance shape of this particular sequence and leaves the filter's response.
  for (std::size_t k = 0; k < pc.size(); ++k) db[k] = 10.0 * std::log10(pc[k] / pw[k]);
  return db;
}

TEST(NoiseNode, MeasuredSpectraFollowTheSlope) {
  constexpr double kBin = 48000.0 / 8192.0;
  for (const NodeType type : {NodeType::ColoredNoise, NodeType::PhysicalNoise}) {
    for (const float slope : {-3.0103f, -6.0f}) {
      const std::vector<double> db = measured_gain_db(type, slope);
      // Least-squares line of dB over octaves, 100 Hz to 5 kHz.
      double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
      for (std::size_t k = 1; k < db.size(); ++k) {
        const double f = static_cast<double>(k) * kBin;
        if (f < 100.0 || f > 5000.0) continue;
        // Octaves are counted from 1 kHz, so the slope of the fitted line is directly in dB per
        // octave: 2 kHz is 1 and 500 Hz is -1.
        const double x = std::log2(f / 1000.0);
        sx += x;
        sy += db[k];
        sxx += x * x;
        sxy += x * db[k];
        n += 1;
      }
      const double fitted = (n * sxy - sx * sy) / (n * sxx - sx * sx);
      EXPECT_NEAR(fitted, slope, 0.5) << static_cast<int>(type) << " " << slope;
      // Unity at 1 kHz: the bins within 50 Hz of it.
      double at = 0.0;
      int count = 0;
      for (std::size_t k = 1; k < db.size(); ++k) {
        // Bins are about 5.86 Hz apart, so this averages 17 of them, numbers 163 to 179, because a
        // single bin is too noisy for the 0.5 dB tolerance.
        if (std::fabs(static_cast<double>(k) * kBin - 1000.0) <= 50.0) {
          at += db[k];
          ++count;
        }
      }
      EXPECT_NEAR(at / count, 0.0, 0.5) << static_cast<int>(type) << " " << slope;
    }
  }
}

// ---- Step sequencer ----

TEST(StepSequencer, InternalClockSteps) {
  auto s = single(NodeKind{NodeType::StepSequencer});
  // Controls 3 to 10 hold the eight step values. Giving step k the value k + 1 lets the output
  // name the step that is playing.
  for (int k = 0; k < 8; ++k) s.set(3 + k, k + 1);
  const std::array<float, 2> run{0, 1};
  for (int step = 0; step < 100; ++step) {
    int high = 0;
    // The default rate gives 12000 samples per step, or 4 steps a second. The gate is high for the
    // first 6000 of them, and over 100 steps the boundary must not slip by even one sample.
    for (int i = 0; i < 12000; ++i) {
      const std::vector<float>& out = s.run(run);
      ASSERT_EQ(out[0], static_cast<float>(step % 8 + 1)) << step << " " << i;
      high += out[1] == 1.0f ? 1 : 0;
      if (i < 6000) { ASSERT_EQ(out[1], 1.0f); }
    }
    ASSERT_EQ(high, 6000) << step;
  }
}

TEST(StepSequencer, RateZeroAndRun) {
  auto s = single(NodeKind{NodeType::StepSequencer});
  s.set(3, 5.0);
  s.set(4, 7.0);
  // At rate 0 the clock stands still: the first step's value remains on the output, but no gate
  // opens.
  s.set(0, 0.0);
  for (int i = 0; i < 50000; ++i) {
    const std::vector<float>& out = s.run(std::array<float, 2>{0, 1});
    ASSERT_EQ(out[1], 0.0f);
    ASSERT_EQ(out[0], 5.0f);
  }
  // Not running: the step's value, no gate.
  s.set(0, 40.0);
  // At 40 Hz a step lasts 1200 samples, so a running clock would have passed four steps in this
  // time. With the run input low the index has to stay at 0.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(s.run(std::array<float, 2>{0, 0})[1], 0.0f);
  EXPECT_EQ(s.node().state.get<StepClockState>()->index, 0u);
  EXPECT_EQ(node_port_default(NodeKind{NodeType::StepSequencer}, 1).kind, PortDefaultKind::One);
}

TEST(StepSequencer, ExternalClockEdges) {
  // The cable on input 0 is what switches the node from its internal rate to external clock edges.
  auto s = single(NodeKind{NodeType::StepSequencer}, {}, {0});
  ASSERT_TRUE(s.row().clock_input);
  for (int k = 0; k < 8; ++k) s.set(3 + k, 10 * k);
  s.note_start();
  const std::array<float, 2> low{0, 1};
  const std::array<float, 2> high{1, 1};
  EXPECT_EQ(s.run(low)[0], 0.0f);
  // The first edge keeps step 0; holding it high advances nothing.
  for (int i = 0; i < 100; ++i) {
    const std::vector<float>& out = s.run(high);
    ASSERT_EQ(out[0], 0.0f);
    ASSERT_EQ(out[1], 1.0f);
  }
  // The gate follows the external clock down. This low sample also lets the next high one count as
  // an edge.
  EXPECT_EQ(s.run(low)[1], 0.0f);
  EXPECT_EQ(s.run(high)[0], 10.0f);
  s.run(low);
  EXPECT_EQ(s.run(high)[0], 20.0f);
  // A note start begins again at step 0, and its first edge keeps it.
  s.note_start();
  EXPECT_EQ(s.run(high)[0], 0.0f);
}

TEST(StepSequencer, FewerStepsFoldThePosition) {
  auto s = single(NodeKind{NodeType::StepSequencer});
  for (int k = 0; k < 8; ++k) s.set(3 + k, k);
  // The position is put beyond the three steps set next, as when the count is lowered while
  // playing. The output must come from a step within the new count, here step 2.
  s.node().state.get<StepClockState>()->index = 5;
  s.set(1, 3.0);
  EXPECT_EQ(s.run(std::array<float, 2>{0, 1})[0], 2.0f);
}

// ---- Musical clock ----

TEST(MusicalClock, FollowsTheTransport) {
  auto s = single(NodeKind{NodeType::MusicalClock});
  // At 120 beats a minute and 48 kHz a beat lasts 24000 samples, so the loop covers exactly four
  // beats.
  s.transport = VoiceTransport{0, 0.0, 120.0, 48000.0, 1};
  int wraps = 0;
  double previous = -1.0;
  for (int i = 0; i < 24000 * 4; ++i) {
    const std::vector<float>& out = s.run({});
    if (i == 0) {
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_EQ(out[1], 1.0f);
      EXPECT_EQ(out[2], 0.0f);
      EXPECT_EQ(out[3], 1.0f);
      EXPECT_EQ(out[4], 2.0f);
      EXPECT_EQ(out[5], 1.0f);
    }
    if (i % 24000 == 0) { EXPECT_EQ(out[0], 0.0f) << i; }
    const double phase = s.node().state.get<MusicalClockState>()->last_phase;
    // A phase lower than the one before marks a wrap. The previous phase starts at -1 so that the
    // first sample is not counted.
    if (phase < previous) ++wraps;
    previous = phase;
    // The transport moves on after the sample, so sample i is computed at frame i.
    voice_transport::advance_frame(s.transport);
  }
  // Four beats hold three wraps, since the fourth would come with sample 96000, just after the
  // loop.
  EXPECT_EQ(wraps, 3);
  EXPECT_EQ(s.transport.frames, 96000u);
}

TEST(MusicalClock, StoppedTransportAndRatioDefaults) {
  auto s = single(NodeKind{NodeType::MusicalClock});
  // Frame 12000 is half a beat, so the phase reads 0.5 although the transport is stopped. The gate
  // and the running output stay at 0.
  s.transport = VoiceTransport{12000, 0.0, 120.0, 48000.0, 0};
  const std::vector<float>& out = s.run({});
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[5], 0.0f);

  s.transport.running = 1;
  s.node().controls[0] = kNaNF;
  s.run({});
  // A NaN ratio falls back to 1, while a ratio of 0 is raised to the lower limit of 1/64.
  EXPECT_EQ(s.node().state.get<MusicalClockState>()->cache_ratio, 1.0f);
  s.node().controls[0] = 0.0f;
  s.run({});
  EXPECT_EQ(s.node().state.get<MusicalClockState>()->cache_ratio, 1.0f / 64.0f);
}

TEST(MusicalClock, AnchorEntersThroughTheExactStartPhase) {
  // 2.5 * 0.5 = 1.25 leaves 0.25. For -0.25 the result is 0.75, because the fraction is counted up
  // from the next lower whole number and so is never negative.
  EXPECT_EQ(musical_clock_node::start_phase(2.5, 0.5), 0.25);
  EXPECT_EQ(musical_clock_node::start_phase(-0.25, 1.0), 0.75);
  auto s = single(NodeKind{NodeType::MusicalClock});
  s.transport = VoiceTransport{0, 10.25, 120.0, 48000.0, 1};
  EXPECT_EQ(s.run({})[0], 0.25f);
}

TEST(MusicalClock, TransportPhaseSanitisesTheMultiplierAndCaches) {
  // At frame 0 the phase is the start phase frac(position x multiplier).
  const VoiceTransport transport{0, 2.75, 120.0, 48000.0, 1};
  const struct {
    float multiplier;
    double phase;
  } cases[] = {{0.5f, 0.375}, {100.0f, 0.0}, {kNaNF, 0.75}, {0.0f, 2.75 / 64.0}};
  for (const auto& c : cases) {
    // A fresh cache makes each case compute its phase. For 0.5 this is the fraction of 1.375. The
    // NaN case counts as 1 and leaves 0.75, and 0 counts as 1/64.
    MusicalClockState cache = musical_clock_node::construct(1);
    EXPECT_EQ(musical_clock_node::from_transport(cache, transport, c.multiplier, 0.0f), c.phase) << c.multiplier;
    EXPECT_TRUE(cache.cache_valid);
  }
  // Equal anchor and multiplier take the cached start phase; a moved
  // anchor recomputes it.
  MusicalClockState cache = musical_clock_node::construct(1);
  musical_clock_node::from_transport(cache, transport, 0.5f, 0.0f);
  // A false value is planted in the cache. Getting 0.125 back instead of the true 0.375 proves
  // that the cached start was used.
  cache.cache_start = 0.125;
  EXPECT_EQ(musical_clock_node::from_transport(cache, transport, 0.5f, 0.0f), 0.125);
  const VoiceTransport moved{0, 3.0, 120.0, 48000.0, 1};
  // The moved anchor must discard the planted value: 3.0 * 0.5 = 1.5 leaves 0.5.
  EXPECT_EQ(musical_clock_node::from_transport(cache, moved, 0.5f, 0.0f), 0.5);
}

TEST(MusicalClock, QuadratureOffProbesTheLastPhase) {
  NodeLaws laws;
  // With this law off the node leaves its sine and cosine outputs at 0, although the phase of 6000
  // / 24000 = 0.25 would make the sine 1.
  laws.musical_clock_quadrature = 0;
  auto s = single(NodeKind{NodeType::MusicalClock}, laws);
  s.transport = VoiceTransport{6000, 0.0, 120.0, 48000.0, 1};
  const std::vector<float>& out = s.run({});
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 0.0f);
  const MusicalClockState& state = *s.node().state.get<MusicalClockState>();
  // The probe works out the sine and cosine from the last phase when asked, rounded to float as a
  // binary32 output would be. For output 0 it hands back the value passed in.
  EXPECT_EQ(musical_clock_node::probe_output(state, 2, 0.0), static_cast<double>(static_cast<float>(std::sin(M_PI / 2))));
  EXPECT_EQ(musical_clock_node::probe_output(state, 3, 0.0),
            static_cast<double>(static_cast<float>(std::cos(2 * M_PI * 0.25))));
  EXPECT_EQ(musical_clock_node::probe_output(state, 0, 0.125), 0.125);
  s.reset();
  EXPECT_FALSE(s.node().state.get<MusicalClockState>()->cache_valid);
  EXPECT_EQ(s.node().state.get<MusicalClockState>()->last_phase, 0.0);
}

// ---- Function generator ----

TEST(FunctionGenerator, NoteStartWithoutGateOrTriggerCables) {
  auto s = single(NodeKind{NodeType::FunctionGenerator, 0, 0, 2});
  s.set(10, 10.0);  // 10 ms to 1
  s.set(11, 1.0);
  s.set(13, 10.0);  // 10 ms to 0.5
  s.set(14, 0.5);
  const std::array<float, 5> in{0, 0, 0, 0, 0};
  for (int note = 0; note < 3; ++note) {
    s.note_start();
    const std::vector<float>& first = s.run(in);
    EXPECT_EQ(first[3], 1.0f) << note;
    EXPECT_EQ(first[4], 1.0f);
    // 10 ms are 480 samples. With the first sample above, 481 have run, so the second segment has
    // begun and output 3 reads 2.
    for (int i = 0; i < 480; ++i) s.run(in);
    EXPECT_EQ(s.out[3], 2.0f) << note;
  }
  // With a gate cable, the note start alone starts nothing.
  auto gated = single(NodeKind{NodeType::FunctionGenerator, 0, 0, 2}, {}, {0});
  gated.note_start();
  EXPECT_EQ(gated.run(in)[3], 0.0f);
}

TEST(FunctionGenerator, TimeOffsetDoublesTheSegments) {
  auto s = single(NodeKind{NodeType::FunctionGenerator, 0, 0, 1});
  s.set(11, 1.0);
  s.note_start();
  const std::array<float, 5> in{0, 0, 0, 0, 1};
  // The segment ends in its 9600th sample.
  int samples = 1;
  // The condition runs the node before the body reads the outputs, so the last run, which raises
  // output 5, is already in the count. The limit of 20000 keeps a segment that never ends from
  // hanging the test.
  for (; s.run(in)[5] == 0.0f && samples < 20000; ++samples) ASSERT_EQ(s.out[3], 1.0f);
  EXPECT_EQ(samples, 9600);
  // The time input of 1 doubles the default length of 4800 samples, and the engine has to report
  // the same 9600 that the loop counted.
  EXPECT_EQ(s.node().state.get<FunctionGeneratorState>()->engine.length(), 9600u);
  EXPECT_EQ(s.out[7], 1.0f);
}

TEST(FunctionGenerator, ResetRestsAtTheInitialValue) {
  auto s = single(NodeKind{NodeType::FunctionGenerator, 0, 0, 1});
  s.set(0, 0.25);
  s.set(11, 1.0);
  s.note_start();
  const std::array<float, 5> in{0, 0, 0, 0, 0};
  // The segment is well under way after these samples, so its level has left 0.25 and the reset
  // has something to restore.
  for (int i = 0; i < 100; ++i) s.run(in);
  s.reset();
  const MsegEngine& e = s.node().state.get<FunctionGeneratorState>()->engine;
  EXPECT_EQ(e.level(), 0.25);
  EXPECT_EQ(e.state(), MsegState::Idle);
  EXPECT_EQ(e.elapsed(), 0u);
  // Running on after the reset must not restart anything: the output holds the initial value and
  // the segment number stays 0.
  const std::vector<float>& out = s.run(in);
  EXPECT_EQ(out[1], 0.25f);
  EXPECT_EQ(out[3], 0.0f);
}

TEST(FunctionGenerator, Binary64RunsInTheWideDispatchOnly) {
  NodeLaws laws;
  laws.function_numerics = NumericPrecision::Binary64;
  auto s = single(NodeKind{NodeType::FunctionGenerator, 0, 0, 1}, laws, {}, node_test::binary64_patch());
  // The law and the binary64 patch together must select the native kernel, or the rest of the test
  // would measure a different one.
  ASSERT_EQ(s.node().state.kernel(), NodeKernel::NativeFunction);
  s.set(8, 0.5);
  s.set(9, 0.1);
  s.set(11, 1.0);
  s.note_start();
  const std::array<double, 5> in{0, 0, 0, 0, 1};
  std::array<double, 9> out{};
  std::array<float, 9> a{};
  std::array<float, 9> b{};
  int samples = 0;
  do {
    ++samples;
    ASSERT_TRUE(dispatch_node_wide(s.node(), in, false, WideVoiceFrame{&s.transport}, false, 48000.0f, out, a, b, {},
                                   true));
    if (samples == 4800) {
      const double level = s.node().state.get<NativeFunctionState>()->engine.level();
      // Halfway through the segment the main output is the level times control 8 plus control 9,
      // compared in double without tolerance, which a detour through float would fail.
      EXPECT_EQ(out[0], 0.5 * level + 0.1);
      EXPECT_EQ(out[3], 1.0);
    }
  } while (out[5] == 0.0 && samples < 20000);
  EXPECT_EQ(samples, 9600);
  // The same node has no binary32 path, so a plain `run` must stop the process.
  EXPECT_DEATH(s.run(std::array<float, 5>{}), "native function cannot enter binary32 dispatcher");
}

}  // namespace
}  // namespace synth
