/*
 * Checks the sync oscillators at two levels. The law tests build a SyncStep by hand, describing
 * the follower phase over one frame as one or two straight segments, and compare the render and
 * moments integrals with closed forms or with a brute-force quadrature of the ideal waveforms. The
 * oscillator tests call render_frame repeatedly and use the SyncStep it reports, so an expected
 * value can be rebuilt from the same phase path. Restart, checkpoint copies, aliasing and extreme
 * inputs are covered that way, with carried state compared bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "json/writer.hpp"
#include "synth/sync/entry.hpp"
#include "synth/sync/laws/filter.hpp"
#include "synth/sync/laws/wave.hpp"
#include "test_support/alloc_counter.hpp"
#include "synth_test/bits.hpp"
#include "synth_test/fft.hpp"

namespace {

using synth::MultiWaveState;
using synth::PhaseSegment;
using synth::PulseSettings;
using synth::SyncFilterLaw;
using synth::SyncFrameInput;
using synth::SyncMode;
using synth::SyncOscillatorState;
using synth::SyncSource;
using synth::SyncStep;
using synth::SyncWaveform;
namespace sync_wave = synth::sync_wave;
namespace sync_filter = synth::sync_filter;
namespace sync_phase = synth::sync_phase;

using base::kNaN;
using base::kInf;
using base::kTwoPi;

using synth_test::bits;

// Frame time runs from 0 to 1, so the slope is in cycles per frame. The phase is left unwrapped:
// 0.9 with slope 0.3 ends at 1.2, and whoever evaluates the segment must handle the wrap.
SyncStep one_segment(double phase, double slope) {
  SyncStep s;
  s.follower_phase_before = phase;
  s.segments[0] = {0.0, 1.0, phase, slope};
  s.segment_count = 1;
  return s;
}

// Cuts the single segment at the sync time and continues from the reset phase. Both segments share
// that time as end and start, so together they cover the frame without gap or overlap; keep the
// two in step when changing either.
SyncStep synced(double phase, double slope, double at, double reset, double slope_after) {
  SyncStep s = one_segment(phase, slope);
  s.synced = true;
  s.sync_time = at;
  s.phase_after_sync = reset;
  s.segments[0].end_time = at;
  s.segments[1] = {at, 1.0, reset, slope_after};
  s.segment_count = 2;
  return s;
}

// Reference waveforms, evaluated at a point with no band limiting. The floor also brings
// backward-running phases into [0, 1): -0.25 becomes 0.75. The triangle is -1 at phase 0 and
// reaches 1 at 0.5.
double ideal(SyncWaveform w, double width, double p) {
  p -= std::floor(p);
  switch (w) {
    case SyncWaveform::Sine:
      return std::sin(kTwoPi * p);
    case SyncWaveform::Saw:
      return 2.0 * p - 1.0;
    case SyncWaveform::Pulse:
      return p < width ? 1.0 : -1.0;
    case SyncWaveform::Triangle:
      return 1.0 - 4.0 * std::fabs(p - 0.5);
  }
  return 0.0;
}

// The four cubic B-spline pieces that cover one frame. They add up to 1 at each u, for example
// 1/6, 4/6, 1/6 and 0 at u = 0, so a constant waveform passes through the filter unchanged.
double bspline_row(int row, double u) {
  switch (row) {
    case 0:
      return (1 - u) * (1 - u) * (1 - u) / 6.0;
    case 1:
      return (3 * u * u * u - 6 * u * u + 4) / 6.0;
    case 2:
      return (-3 * u * u * u + 3 * u * u + 3 * u + 1) / 6.0;
    default:
      return u * u * u / 6.0;
  }
}

// Brute-force midpoint quadrature of waveform(phase(t) + offset) against
// the four B-spline rows, 1 - t and t.
std::array<double, 6> brute(const SyncStep& step, SyncWaveform w, double width, double offset) {
  // A jump of height 2 can be misplaced by up to half a cell, an error of about 1e-6 at this point
  // count. That is why the comparison below can demand 5e-6 and no much tighter bound.
  constexpr int kPoints = 1 << 20;
  std::array<double, 6> sum{};
  for (int i = 0; i < kPoints; ++i) {
    const double t = (i + 0.5) / kPoints;
    // The second segment is looked at only when the step has two, and the sync instant itself
    // already belongs to it.
    const PhaseSegment& s =
        step.segment_count == 2 && t >= step.segments[1].start_time ? step.segments[1] : step.segments[0];
    const double f = ideal(w, width, s.start_phase + offset + s.increment * (t - s.start_time));
    // Slots 0 to 3 hold the cubic rows, slot 4 the falling weight 1 - t and slot 5 the rising
    // weight t. The quadrature test reads them by these positions.
    for (int row = 0; row < 4; ++row) sum[row] += bspline_row(row, t) * f;
    sum[4] += (1.0 - t) * f;
    sum[5] += t * f;
  }
  for (double& x : sum) x /= kPoints;
  return sum;
}

// The order matters: MultiWaveMatchesFourSingleOscillators pairs entry i with output i of the
// multi-wave state, and SavedNames expects the names in this sequence.
constexpr std::array<SyncWaveform, 4> kWaves = {SyncWaveform::Sine, SyncWaveform::Saw, SyncWaveform::Pulse,
                                                SyncWaveform::Triangle};

// Widths are held to 0.05..0.95, with 0.5 standing in for a non-finite one. Offsets wrap into [0,
// 1). The -1e-20 case is the delicate one: adding 1 to it rounds to exactly 1, which lies outside
// that range, so 0 is expected.
TEST(SyncLaws, FramePreparation) {
  EXPECT_EQ(sync_wave::prepare({0.01, 0.0}).width, 0.05);
  EXPECT_EQ(sync_wave::prepare({0.99, 0.0}).width, 0.95);
  EXPECT_EQ(sync_wave::prepare({kNaN, 0.0}).width, 0.5);
  EXPECT_EQ(sync_wave::prepare({kInf, 0.0}).width, 0.5);
  EXPECT_EQ(sync_wave::prepare({0.5, 1.25}).phase_offset, 0.25);
  EXPECT_EQ(sync_wave::prepare({0.5, -0.25}).phase_offset, 0.75);
  EXPECT_EQ(sync_wave::prepare({0.5, kNaN}).phase_offset, 0.0);
  EXPECT_EQ(sync_wave::prepare({0.5, -1e-20}).phase_offset, 0.0);
  // The law sees the sanitised width.
  const SyncStep step = one_segment(0.0, 0.2);
  // The phase runs from 0 to 0.2 and so crosses both 0.01 and 0.05. Using the raw width would move
  // the falling edge from t = 0.25 to t = 0.05 and change the integral.
  EXPECT_EQ(sync_wave::render({0.01, 0.0}, SyncWaveform::Pulse, step, 1.0, -1.0),
            sync_wave::render({0.05, 0.0}, SyncWaveform::Pulse, step, 1.0, -1.0));
  EXPECT_EQ(sync_filter::moments({0.01, 0.0}, SyncWaveform::Pulse, step),
            sync_filter::moments({0.05, 0.0}, SyncWaveform::Pulse, step));
}

// Pins the exact serialized text. "triangle" appears twice in a row because a waveform and a
// filter law share that name, each written through its own overload.
TEST(SyncLaws, SavedNames) {
  std::string out;
  json::Writer writer(out, json::Style::Compact);
  writer.begin_array();
  for (const SyncWaveform w : kWaves) synth::serialize(writer, w);
  synth::serialize(writer, SyncFilterLaw::Triangle);
  synth::serialize(writer, SyncFilterLaw::Cubic);
  writer.end_array();
  EXPECT_EQ(out, R"(["sine","saw","pulse","triangle","triangle","cubic"])");
}

// A saw that wraps once inside a frame without sync is integrated exactly
// in two straight pieces split at the wrap.
TEST(SyncLaws, SawWrapSplitsTheFrameIntoTwoPieces) {
  const SyncStep step = one_segment(0.9, 0.3);  // wraps at t = 1/3
  // f = 0.8 + 0.6t before the wrap and 0.6t - 1.2 after it.
  const auto f0 = [](double t) { return 0.8 * t + 0.3 * t * t; };
  const auto f1 = [](double t) { return 0.3 * t * t - 1.2 * t; };
  // The g functions are antiderivatives of t times the waveform, as the f functions are of the
  // waveform alone: t(0.8 + 0.6t) integrates to 0.4t² + 0.2t³.
  const auto g0 = [](double t) { return 0.4 * t * t + 0.2 * t * t * t; };
  const auto g1 = [](double t) { return 0.2 * t * t * t - 0.6 * t * t; };
  const double third = 1.0 / 3.0;
  // Worked out, plain is 0.3 - 0.5333 = -0.2333 and ramp is 0.0519 - 0.3407 = -0.2889.
  const double plain = (f0(third) - f0(0.0)) + (f1(1.0) - f1(third));
  const double ramp = (g0(third) - g0(0.0)) + (g1(1.0) - g1(third));
  // The last two arguments of render are the constant and the slope of the weight over the frame:
  // (1, 0) weighs by 1, (1, -1) by 1 - t and (0, 1) by t.
  EXPECT_NEAR(sync_wave::render({}, SyncWaveform::Saw, step, 1.0, 0.0), plain, 1e-15);
  EXPECT_NEAR(sync_wave::render({}, SyncWaveform::Saw, step, 1.0, -1.0), plain - ramp, 1e-15);
  EXPECT_NEAR(sync_wave::render({}, SyncWaveform::Saw, step, 0.0, 1.0), ramp, 1e-15);
}

// With zero slope there is no crossing time to solve for and a division by the increment would
// fail. The waveform is a constant v, so each result is v times the area under its weight: 1/2 for
// 1 - t, and 1/24, 11/24, 11/24, 1/24 for the cubic rows, which sum to 1.
TEST(SyncLaws, FlatPhaseIsOnePiece) {
  for (const SyncWaveform w : kWaves) {
    const SyncStep step = one_segment(0.3, 0.0);
    const double v = ideal(w, 0.5, 0.3);
    EXPECT_NEAR(sync_wave::render({}, w, step, 1.0, -1.0), 0.5 * v, 1e-15);
    const auto m = sync_filter::moments({}, w, step);
    EXPECT_NEAR(m[0], v / 24.0, 1e-15);
    EXPECT_NEAR(m[1], 11.0 * v / 24.0, 1e-15);
    EXPECT_NEAR(m[2], 11.0 * v / 24.0, 1e-15);
    EXPECT_NEAR(m[3], v / 24.0, 1e-15);
  }
}

// Both laws' integrals against brute-force quadrature, over frames with and
// without a sync split, forward and backward, with offsets and pulse widths
// that put kinks inside the pieces.
TEST(SyncLaws, IntegralsMatchQuadrature) {
  // Each entry is step, width, offset. The second runs backward from 0.55 to 0.18 once the offset
  // is added, passing the triangle's peak at 0.5 and the pulse edge at 0.3. The fourth reverses at
  // the sync and crosses the wrap from above, going from 1.05 to 0.91.
  const std::vector<std::tuple<SyncStep, double, double>> cases = {
      {one_segment(0.9, 0.3), 0.5, 0.0},
      {one_segment(0.1, -0.37), 0.3, 0.45},
      {synced(0.7, 0.41, 0.62, 0.0, 0.41), 0.2, 0.3},
      {synced(0.05, 0.2, 0.3, 0.95, -0.2), 0.9, 0.1},
      {synced(0.5, 0.01, 0.5, 0.25, 0.01), 0.5, 0.0},
  };
  for (const auto& [step, width, offset] : cases) {
    for (const SyncWaveform w : kWaves) {
      const PulseSettings pulse{width, offset};
      const auto m = sync_filter::moments(pulse, w, step);
      const auto ref = brute(step, w, width, offset);
      for (int row = 0; row < 4; ++row) EXPECT_NEAR(m[row], ref[row], 5e-6) << static_cast<int>(w) << " row " << row;
      EXPECT_NEAR(sync_wave::render(pulse, w, step, 1.0, -1.0), ref[4], 5e-6) << static_cast<int>(w);
      EXPECT_NEAR(sync_wave::render(pulse, w, step, 0.0, 1.0), ref[5], 5e-6) << static_cast<int>(w);
    }
  }
}

// The moments are integrals over t from 0 to 1: c0 of cos(xt), s1 of t sin(xt), c2 of t² cos(xt)
// and s3 of t³ sin(xt). The closed forms here come from integrating by parts.
TEST(SyncLaws, SmallArgumentSeriesMeetTheClosedForms) {
  const auto c2 = [](double x) { return std::sin(x) / x + 2 * std::cos(x) / (x * x) - 2 * std::sin(x) / (x * x * x); };
  const auto s3 = [](double x) {
    return (6 * std::cos(x) / (x * x) + 3 * std::sin(x) / x - std::cos(x) - 6 * std::sin(x) / (x * x * x)) / x;
  };
  // Tolerances widen with the power of x divided out, because large terms cancel. At x = 0.1249
  // the s3 form subtracts terms near 3079 to leave about 0.025, so roughly 1e-12 is the best it
  // can confirm. Negative x checks that the c moments are even and the s moments odd.
  for (const double x : {0.1249, -0.1249, 0.4999, -0.4999}) {
    EXPECT_NEAR(sync_wave::moment_c0(x), std::sin(x) / x, 1e-16);
    EXPECT_NEAR(sync_wave::moment_s1(x), (std::sin(x) - x * std::cos(x)) / (x * x), 1e-15);
    EXPECT_NEAR(sync_filter::moment_c2(x), c2(x), 1e-13);
    EXPECT_NEAR(sync_filter::moment_s3(x), s3(x), 1e-12);
  }
  // At 0 the closed forms are 0/0, so the limits must come out exactly, such as 1/3 for the
  // integral of t².
  EXPECT_EQ(sync_wave::moment_c0(0.0), 1.0);
  EXPECT_EQ(sync_wave::moment_s1(0.0), 0.0);
  EXPECT_EQ(sync_filter::moment_c2(0.0), 1.0 / 3.0);
  EXPECT_EQ(sync_filter::moment_s3(0.0), 0.0);
  // The first three terms of the power series of s3, used since the closed form has lost its
  // accuracy at this x.
  EXPECT_NEAR(sync_filter::moment_s3(1e-3), 1e-3 / 5.0 - 1e-9 / 42.0 + 1e-15 / 1080.0, 1e-20);
}

// An unsynced baseline frame. Tests that want sync start from it and then set both the mode and
// the source tag.
SyncFrameInput free_frame(double follower_hz, double width = 0.5, double offset = 0.0) {
  SyncFrameInput in;
  in.pulse = {width, offset};
  in.sync.mode = SyncMode::Free;
  in.source.tag = 0;
  in.source.leader_frequency = 440.0;
  in.source.follower_frequency = follower_hz;
  return in;
}

// Frequency 0 holds the follower at phase 0.1, so the waveform is sin(0.2π), about 0.588. The
// output must equal it from the very first frame; a filter history starting at zero would show a
// ramp instead.
TEST(SyncLaws, CubicLawStartsAsIfTheWaveformHadBeenConstant) {
  auto osc = SyncOscillatorState::create(48000.0f, SyncWaveform::Sine, SyncFilterLaw::Cubic);
  osc.restart(0.0, 0.1);
  const double expected = std::sin(kTwoPi * 0.1);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(osc.render_frame(free_frame(0.0)).value, expected, 1e-15) << i;
}

// The ten frames before the restart fill the law's history, so the test also proves that the
// restart discards it. Phase 0.2 plus offset 0.1 gives a point value of 0.2 on the triangle, and
// the follower moves 0.05 per frame. The first output is then 0.1 for the missing rising half plus
// 0.1333 for the falling half.
TEST(SyncLaws, TriangleLawFirstFrameAfterARestartUsesHalfThePointValue) {
  auto osc = SyncOscillatorState::create(48000.0f, SyncWaveform::Triangle, SyncFilterLaw::Triangle);
  for (int i = 0; i < 10; ++i) osc.render_frame(free_frame(1000.0));
  osc.restart(0.3, 0.2);
  const PulseSettings pulse{0.5, 0.1};
  const auto frame = osc.render_frame(free_frame(2400.0, pulse.width, pulse.phase_offset));
  const double point = sync_wave::evaluate_shape(3, pulse, frame.report);
  EXPECT_NEAR(point, ideal(SyncWaveform::Triangle, 0.5, 0.3), 1e-12);
  EXPECT_EQ(frame.value, 0.5 * point + sync_wave::render(pulse, SyncWaveform::Triangle, frame.report, 1.0, -1.0));
  // The next frame takes the rising half from this one.
  const auto next = osc.render_frame(free_frame(2400.0, pulse.width, pulse.phase_offset));
  // Each output spans two frames: the previous step under the rising weight and the current one
  // under the falling weight. The comparison is exact, so the order of operations counts too.
  EXPECT_EQ(next.value, sync_wave::render(pulse, SyncWaveform::Triangle, frame.report, 0.0, 1.0) +
                            sync_wave::render(pulse, SyncWaveform::Triangle, next.report, 1.0, -1.0));
}

TEST(SyncLaws, RestartWrapsPhasesAndRunsForward) {
  auto osc = SyncOscillatorState::create(44100.0f, SyncWaveform::Saw, SyncFilterLaw::Cubic);
  // Set by hand to the backward state, so that the restart has a direction to undo.
  osc.phase.direction = -1;
  osc.render_frame(free_frame(100.0));
  osc.restart(1.25, kNaN);
  EXPECT_EQ(sync_phase::fraction(osc.phase.leader), 0.25);
  EXPECT_EQ(sync_phase::fraction(osc.phase.follower), 0.0);
  EXPECT_EQ(osc.phase.direction, 1);
  EXPECT_FALSE(osc.law.initialised);
  auto multi = MultiWaveState::create(kNaN, SyncFilterLaw::Triangle);
  EXPECT_EQ(multi.phase.sample_rate, 48000.0f);
  multi.render_frame(free_frame(100.0));
  multi.restart(-0.25, 2.5);
  EXPECT_EQ(sync_phase::fraction(multi.phase.leader), 0.75);
  EXPECT_EQ(sync_phase::fraction(multi.phase.follower), 0.5);
  EXPECT_FALSE(multi.law.triangle.has_previous);
}

// Compares bits, not values, so the multi-wave path must do the same floating-point operations in
// the same order as a single oscillator. The follower runs at 3.3 times the 440 Hz leader, so hard
// sync cuts its cycles short.
TEST(SyncLaws, MultiWaveMatchesFourSingleOscillators) {
  for (const SyncFilterLaw law : {SyncFilterLaw::Triangle, SyncFilterLaw::Cubic}) {
    auto multi = MultiWaveState::create(48000.0f, law);
    std::array<SyncOscillatorState, 4> single;
    for (std::size_t i = 0; i < 4; ++i) single[i] = SyncOscillatorState::create(48000.0f, kWaves[i], law);
    SyncFrameInput in = free_frame(1452.0, 0.3, 0.05);
    in.sync.mode = SyncMode::Hard;
    in.source.tag = SyncSource::kLeader;
    for (int f = 0; f < 300; ++f) {
      const auto m = multi.render_frame(in);
      for (std::size_t i = 0; i < 4; ++i) ASSERT_EQ(bits(m.values[i]), bits(single[i].render_frame(in).value));
    }
  }
}

using synth_test::fft;

// Power in the bins further than 8 bins from every harmonic of 440 Hz
// (Blackman-Harris window).
double aliased_power(const std::vector<double>& x) {
  // Hard sync repeats the wave at the leader's rate, so true partials fall on multiples of 440 Hz.
  // Folded ones do not: harmonic 60 at 26400 Hz lands on 21600 Hz, 40 Hz away from the nearest
  // multiple. With 16384 samples, 8 bins are about 23 Hz, so that partial is counted. Bins near 0
  // Hz are left out because their nearest multiple is 0.
  const std::size_t n = x.size();
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = kTwoPi * static_cast<double>(i) / static_cast<double>(n);
    const double w = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
    a[i] = x[i] * w;
  }
  fft(a);
  const double bin_hz = 48000.0 / static_cast<double>(n);
  double power = 0.0;
  for (std::size_t k = 1; k < n / 2; ++k) {
    const double hz = static_cast<double>(k) * bin_hz;
    const double harmonic = std::round(hz / 440.0) * 440.0;
    if (std::fabs(hz - harmonic) > 8.0 * bin_hz) power += std::norm(a[k]);
  }
  return power;
}

TEST(SyncLaws, LawsReduceTheAliasingOfAHardSyncedSaw) {
  constexpr std::size_t kFrames = 16384;
  SyncFrameInput in;
  in.sync.mode = SyncMode::Hard;
  in.source.tag = SyncSource::kLeader;
  in.source.leader_frequency = 440.0;
  in.source.follower_frequency = 3.3 * 440.0;
  std::vector<double> point, triangle, cubic;
  auto tri = SyncOscillatorState::create(48000.0f, SyncWaveform::Saw, SyncFilterLaw::Triangle);
  auto cub = SyncOscillatorState::create(48000.0f, SyncWaveform::Saw, SyncFilterLaw::Cubic);
  for (std::size_t i = 0; i < kFrames + 64; ++i) {
    const auto t = tri.render_frame(in);
    const auto c = cub.render_frame(in);
    // Drops the start-up of both filters. The loop runs 64 frames longer to make up for it, which
    // leaves exactly kFrames samples for the transform.
    if (i < 64) continue;
    // Samples the saw, shape 1, at a point of the same phase path the triangle law has just
    // integrated, so the three signals differ only in filtering.
    point.push_back(sync_wave::evaluate_shape(1, {}, t.report));
    triangle.push_back(t.value);
    cubic.push_back(c.value);
  }
  const double p = aliased_power(point);
  const double t = aliased_power(triangle);
  const double c = aliased_power(cubic);
  RecordProperty("aliased_point_db", std::to_string(10 * std::log10(p)));
  RecordProperty("aliased_triangle_db", std::to_string(10 * std::log10(t)));
  RecordProperty("aliased_cubic_db", std::to_string(10 * std::log10(c)));
  std::printf("aliased power: point %.2f dB, triangle %.2f dB, cubic %.2f dB\n", 10 * std::log10(p),
              10 * std::log10(t), 10 * std::log10(c));
  // Only the ranking is asserted; the decibel figures are recorded for information.
  EXPECT_LT(t, p);
  EXPECT_LT(c, t);
}

// Reverse mode makes the running direction part of the state to be copied, besides the phases and
// the filter history. After 333 frames the twin is well into its run, so a field left out of the
// copy can show up as a differing bit.
TEST(SyncLaws, TwinCopiesContinueBitIdentically) {
  SyncFrameInput in = free_frame(1713.0, 0.37, 0.0);
  in.sync.mode = SyncMode::Reverse;
  in.source.tag = SyncSource::kLeader;
  for (const SyncFilterLaw law : {SyncFilterLaw::Triangle, SyncFilterLaw::Cubic}) {
    auto twin = SyncOscillatorState::create(48000.0f, SyncWaveform::Pulse, law);
    auto live = SyncOscillatorState::create(48000.0f, SyncWaveform::Pulse, law);
    auto multi_twin = MultiWaveState::create(48000.0f, law);
    auto multi_live = MultiWaveState::create(48000.0f, law);
    for (int i = 0; i < 333; ++i) {
      twin.render_frame(in);
      multi_twin.render_frame(in);
    }
    // Counting starts after construction and warm-up, so it covers the two copies and the 500
    // frames that follow.
    test_support::AllocationCounter allocations;
    live.copy_from_checkpoint(twin);
    multi_live.copy_from_checkpoint(multi_twin);
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(bits(live.render_frame(in).value), bits(twin.render_frame(in).value));
      const auto a = multi_live.render_frame(in);
      const auto b = multi_twin.render_frame(in);
      for (std::size_t k = 0; k < 4; ++k) ASSERT_EQ(bits(a.values[k]), bits(b.values[k]));
    }
    EXPECT_EQ(allocations.count(), 0u);
  }
  auto cubic = SyncOscillatorState::create(48000.0f, SyncWaveform::Saw, SyncFilterLaw::Cubic);
  const auto triangle = SyncOscillatorState::create(48000.0f, SyncWaveform::Saw, SyncFilterLaw::Triangle);
  auto multi = MultiWaveState::create(48000.0f, SyncFilterLaw::Triangle);
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { cubic.copy_from_checkpoint(triangle); },
           [&] { multi.copy_from_checkpoint(MultiWaveState::create(48000.0f, SyncFilterLaw::Cubic)); }}) {
    // Caught by hand because the message is checked as well as the type. Reaching the line after
    // attempt() means the copy across laws was accepted, which is reported as a failure.
    try {
      attempt();
      ADD_FAILURE() << "copy across laws";
    } catch (const base::InvariantFailure& f) {
      EXPECT_EQ(f.message(), "internal error: entered unreachable code: checkpoint construction law");
    }
  }
}

// Hostile widths, offsets, phases, frequencies and sync positions keep every
// output finite and within -1..1, and frames allocate nothing.
TEST(SyncLaws, HostileInputsStayBoundedWithoutAllocating) {
  // 1.0 - 1e-17 rounds to 1.0, the first value outside a wrapped phase range, and 1e-310 is
  // subnormal.
  const std::vector<double> specials = {kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e300, 0.5, 1.0 - 1e-17, 1e-310};
  std::mt19937 rng(17);
  std::uniform_int_distribution<std::size_t> pick(0, specials.size() - 1);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  // About one draw in three is a special value; the others spread over ±40000, far beyond the
  // normal range of widths and phases.
  const auto value = [&] { return rng() % 3 == 0 ? specials[pick(rng)] : u(rng) * 20000.0; };
  for (const SyncFilterLaw law : {SyncFilterLaw::Triangle, SyncFilterLaw::Cubic}) {
    for (const SyncWaveform w : kWaves) {
      auto osc = SyncOscillatorState::create(static_cast<float>(specials[pick(rng)]), w, law);
      auto multi = MultiWaveState::create(48000.0f, law);
      test_support::AllocationCounter allocations;
      for (int i = 0; i < 3000; ++i) {
        // Restarts at frame 0 and then nine more times, with hostile phases, so they land on
        // states that earlier frames have already disturbed.
        if (i % 301 == 0) {
          osc.restart(value(), value());
          multi.restart(value(), value());
        }
        SyncFrameInput in;
        in.pulse = {value(), value()};
        in.sync.mode = static_cast<SyncMode>(rng() % 4);
        in.sync.reset_target = value();
        in.sync.pull_amount = value();
        in.source.tag = rng() % 3;
        in.source.external_time = rng() % 2 ? specials[pick(rng)] : u(rng);
        in.source.leader_frequency = value();
        in.source.follower_frequency = value();
        const double v = osc.render_frame(in).value;
        ASSERT_TRUE(std::isfinite(v) && v >= -1.0 && v <= 1.0) << v;
        for (const double x : multi.render_frame(in).values) ASSERT_TRUE(std::isfinite(x) && x >= -1.0 && x <= 1.0);
      }
      EXPECT_EQ(allocations.count(), 0u);
    }
  }
}

}  // namespace
