/*
 * Runs the unison, sync and multi-wave oscillator nodes one sample at a time through the
 * single-node fixture. Controls are set first, a reset or note start applies start phases where a
 * test needs them, and the run calls then advance the node. The result of run is the fixture's own
 * output buffer, which the next run overwrites, so frames needed later are copied. Phases and sync
 * flags are checked sample by sample, while tuning is measured over 48000 samples and compared in
 * cents.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "single_node.hpp"

namespace synth {
namespace {

using node_test::cents;
using node_test::measured_frequency;
using node_test::single;

// ---- Unison ----

std::array<float, 6> unison_inputs(float f, float detune = 0.0f) { return {f, 0, 0, 0, detune, 0}; }

TEST(UnisonNode, OneOscillator) {
  auto s = single(NodeKind{NodeType::Unison, 1, 0, 1});
  ASSERT_EQ(s.out.size(), 3u);
  s.set(8, 0.0);  // spread
  // Guards the equality check: two silent channels would also be equal, so the voice's own output
  // must be nonzero at least once.
  bool sounding = false;
  for (int i = 0; i < 500; ++i) {
    const std::vector<float>& out = s.run(unison_inputs(440.0f));
    ASSERT_EQ(out[0], out[1]) << i;
    sounding = sounding || out[2] != 0.0f;
  }
  EXPECT_TRUE(sounding);
}

// A fresh node for each call. Outputs 0 and 1 are the mix and outputs 2 and 3 the single voices,
// so the two pitches can be measured separately over one second.
std::array<double, 2> voice_cents(float detune_input, float detune_control) {
  auto s = single(NodeKind{NodeType::Unison, 0, 0, 2});
  s.set(7, detune_control);
  std::vector<double> a(48000);
  std::vector<double> b(48000);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::vector<float>& out = s.run(unison_inputs(440.0f, detune_input));
    a[i] = out[2];
    b[i] = out[3];
  }
  return {cents(measured_frequency(a, 48000.0), 440.0), cents(measured_frequency(b, 48000.0), 440.0)};
}

TEST(UnisonNode, DetuneSpreadsTwoVoicesSymmetrically) {
  const std::array<double, 2> c = voice_cents(0.0f, 15.0f);
  EXPECT_NEAR(c[0], -15.0, 0.1);
  EXPECT_NEAR(c[1], 15.0, 0.1);
  // Input 4 = -15 takes the detune back to 0.
  const std::array<double, 2> collapsed = voice_cents(-15.0f, 15.0f);
  EXPECT_NEAR(collapsed[0], 0.0, 0.1);
  EXPECT_NEAR(collapsed[1], 0.0, 0.1);
}

TEST(UnisonNode, RestartOnNote) {
  auto s = single(NodeKind{NodeType::Unison, 1, 0, 3});
  s.set(5, 0.3);   // note start phase
  s.set(9, 0.5);   // restart phase span
  s.set(11 + 4, 0.1);        // oscillator 1 phase offset
  s.set(11 + 6 + 4, -0.45);  // oscillator 2
  s.set(11 + 12 + 4, 0.9);   // oscillator 3
  for (int i = 0; i < 300; ++i) s.run(unison_inputs(440.0f));
  // Reads the live state on each call, so the vectors are snapshots from before and after a note
  // start.
  const auto phases = [&s] {
    std::vector<float> p;
    for (const UnisonVoice& v : s.node().state.get<UnisonNodeState>()->bank.voices()) p.push_back(v.oscillator.phase);
    return p;
  };
  // Off: the phases run on across the note.
  const std::vector<float> running = phases();
  s.note_start();
  EXPECT_EQ(phases(), running);
  s.set(6, 1.0);
  s.note_start();
  const std::vector<float> restarted = phases();
  const std::array<double, 3> offsets{0.1, -0.45, 0.9};
  const std::vector<UnisonVoice>& voices = s.node().state.get<UnisonNodeState>()->bank.voices();
  for (std::size_t k = 0; k < 3; ++k) {
    // Spread runs to both sides of zero, so half the span of 0.5 is applied to it. fmod keeps the
    // sign of its argument, hence the added 1: an offset of -0.45 with spread 0 gives -0.15, which
    // becomes 0.85.
    double expected = std::fmod(offsets[k] + 0.3 + voices[k].spread * 0.5 * 0.5, 1.0);
    if (expected < 0.0) expected += 1.0;
    EXPECT_NEAR(restarted[k], expected, 1e-6) << k;
  }
}

// ---- Sync oscillator ----

std::array<float, 12> sync_inputs(float trigger = 0.0f, float position = 0.0f, float restart = 0.0f) {
  // Slot 0 is the frequency, 8 the sync trigger, 9 its position within the frame, 10 the phase
  // modulation and 11 the restart. The multi-wave tests use the same layout.
  return {440.0f, 0, 0, 0, 0, 0, 0, 0, trigger, position, 0, restart};
}

// The control is truncated, not rounded, and held to the four modes: 1.99 is 1 (Hard) and 7.9 ends
// at 3 (Soft). NaN falls back to Free.
TEST(SyncNode, ModeOfTheControl) {
  EXPECT_EQ(sync_node::mode_of(7.9f), SyncMode::Soft);
  EXPECT_EQ(sync_node::mode_of(-2.0f), SyncMode::Free);
  EXPECT_EQ(sync_node::mode_of(std::numeric_limits<float>::quiet_NaN()), SyncMode::Free);
  EXPECT_EQ(sync_node::mode_of(1.99f), SyncMode::Hard);
  EXPECT_EQ(sync_node::mode_of(2.0f), SyncMode::Reverse);
}

TEST(SyncNode, HeldRestartRestartsOnceAndThatFrameIsFree) {
  auto s = single(NodeKind{NodeType::SyncOscillator, 1});
  // At 440 Hz and 48000 samples per second a frame adds about 0.0092, so 0.999 passes 1 at once
  // and leaves about 0.008. A second restart would show 0.999 again, which the check below 0.01
  // rules out.
  s.set(5, 0.999);  // the leader wraps in the restart frame
  for (int i = 0; i < 5; ++i) s.run(sync_inputs());
  const std::vector<float> first = s.run(sync_inputs(0, 0, 1));
  EXPECT_EQ(first[2], static_cast<float>(0.999f));
  EXPECT_EQ(first[4], 1.0f);  // wrapped
  EXPECT_EQ(first[6], 0.0f);  // but no sync: the frame is free
  // Held high: no further restart; the next wrap syncs (hard mode).
  const std::vector<float> second = s.run(sync_inputs(0, 0, 1));
  EXPECT_LT(second[2], 0.01f);
  // One leader cycle takes about 109 frames, so the limit of 1000 just stops an endless loop.
  // After the loop the output buffer holds the wrap frame, where the sync position must match the
  // leader's wrap position.
  int frames = 0;
  while (s.run(sync_inputs(0, 0, 1))[4] == 0.0f && frames < 1000) ++frames;
  EXPECT_EQ(s.out[6], 1.0f);
  EXPECT_EQ(s.out[7], s.out[5]);
}

TEST(SyncNode, ExternalPortDecidesTheSource) {
  // Unconnected: input 8 is ignored and the leader's wraps sync.
  auto free_port = single(NodeKind{NodeType::SyncOscillator, 1});
  // 4800 samples at 440 Hz hold 44 leader cycles, so more than 40 wraps are expected whatever the
  // start phase.
  int wraps = 0;
  int syncs = 0;
  for (int i = 0; i < 4800; ++i) {
    const std::vector<float>& out = free_port.run(sync_inputs(i % 7 < 3 ? 1.0f : 0.0f, 0.5f));
    wraps += out[4] == 1.0f;
    syncs += out[6] == 1.0f;
  }
  EXPECT_GT(wraps, 40);
  EXPECT_EQ(syncs, wraps);

  // Connected without an edge: nothing syncs although the leader wraps.
  auto cabled = single(NodeKind{NodeType::SyncOscillator, 1}, {}, {8});
  wraps = syncs = 0;
  for (int i = 0; i < 4800; ++i) {
    const std::vector<float>& out = cabled.run(sync_inputs(0.0f, 0.5f));
    wraps += out[4] == 1.0f;
    syncs += out[6] == 1.0f;
  }
  EXPECT_GT(wraps, 40);
  EXPECT_EQ(syncs, 0);
  // One rising edge syncs once, at its position.
  EXPECT_EQ(cabled.run(sync_inputs(1.0f, 0.5f))[6], 1.0f);
  EXPECT_EQ(cabled.out[7], 0.5f);
  // The trigger is still high, so there is no second edge.
  EXPECT_EQ(cabled.run(sync_inputs(1.0f, 0.5f))[6], 0.0f);
}

// With a pull of 0, soft mode must match free mode bit for bit, over about 27 leader cycles and so
// across many sync points.
TEST(SyncNode, SoftModeWithoutPullIsFree) {
  auto soft = single(NodeKind{NodeType::SyncOscillator, 1});
  soft.set(11, 3.0);
  soft.set(13, 0.0);
  auto free_mode = single(NodeKind{NodeType::SyncOscillator, 1});
  free_mode.set(11, 0.0);
  for (int i = 0; i < 3000; ++i) {
    const std::vector<float> a = soft.run(sync_inputs());
    const std::vector<float>& b = free_mode.run(sync_inputs());
    ASSERT_EQ(a[0], b[0]) << i;
    ASSERT_EQ(a[3], b[3]) << i;
    ASSERT_EQ(a[8], b[8]) << i;
  }
}

TEST(SyncNode, StartPhasesOfBothOscillators) {
  auto s = single(NodeKind{NodeType::SyncOscillator, 0});
  s.set(5, 0.25);
  s.set(10, 0.5);
  s.reset();
  const std::vector<float>& out = s.run(sync_inputs());
  EXPECT_EQ(out[2], 0.25f);
  EXPECT_EQ(out[3], 0.5f);
  // The controls swap roles here: control 5 starts the audible oscillator and control 10 the sync
  // clock, whereas in the sync node control 5 starts the leader and 10 the follower. The reset
  // applies both.
  auto m = single(NodeKind{NodeType::MultiWaveOscillator});
  m.set(5, 0.25);
  m.set(10, 0.5);
  m.reset();
  const std::vector<float>& multi = m.run(sync_inputs());
  EXPECT_EQ(multi[4], 0.5f);   // the sync clock
  EXPECT_EQ(multi[5], 0.25f);  // the audible oscillator
}

TEST(MultiWaveNode, ReverseModeFlipsTheDirectionAtTheFirstSync) {
  auto s = single(NodeKind{NodeType::MultiWaveOscillator});
  s.set(11, 2.0);
  s.set(7, 0.77);  // sync clock slower than the audible oscillator
  // Direction must stay at 1 up to the first sync, and the frame that reports the sync must
  // already show -1. The clock runs at 0.77 * 440 = 338.8 Hz, so a sync comes well within 5000
  // frames.
  int frames = 0;
  while (frames < 5000) {
    const std::vector<float>& out = s.run(sync_inputs());
    if (out[8] == 1.0f) break;
    ASSERT_EQ(out[10], 1.0f) << frames;
    ++frames;
  }
  ASSERT_LT(frames, 5000);
  EXPECT_EQ(s.out[10], -1.0f);
}

TEST(MultiWaveNode, SyncAtTheFrameStartReportsTheResetPhase) {
  auto s = single(NodeKind{NodeType::MultiWaveOscillator}, {}, {8});
  s.set(11, 1.0);  // hard
  s.set(12, 0.3);  // reset target
  // Moves the phase away from its start, so that 0.3 can come only from the sync.
  for (int i = 0; i < 20; ++i) s.run(sync_inputs());
  const std::vector<float>& out = s.run(sync_inputs(1.0f, 0.0f));
  EXPECT_EQ(out[8], 1.0f);
  EXPECT_EQ(out[9], 0.0f);
  EXPECT_EQ(out[5], 0.3f);
  // Later frames start from the synced phase.
  EXPECT_GT(s.run(sync_inputs(1.0f, 0.0f))[5], 0.3f);
}

TEST(SyncNode, NaiveOutputReadsTheFollowerAtItsFrameStart) {
  auto s = single(NodeKind{NodeType::SyncOscillator, 1});  // saw
  s.set(10, 0.25);
  s.reset();
  // Phase modulation of pi/2 radians at index 1 moves the read a quarter.
  std::array<float, 12> in = sync_inputs();
  // pi/2 of a full 2 * pi turn is 0.25, so the saw is read at 0.25 + 0.25 = 0.5, its zero
  // crossing. The reported phase stays at the unmodulated 0.25.
  in[10] = static_cast<float>(M_PI / 2.0);
  s.set(14, 1.0);
  const std::vector<float>& out = s.run(in);
  EXPECT_EQ(out[3], 0.25f);
  EXPECT_NEAR(out[1], 0.0f, 1e-6f);  // the saw at 0.5
}

// The frequency of the strongest component in [lo, hi] of a Hann-windowed
// signal, by a coarse and then a fine search of its transform.
double peak_frequency(const std::vector<double>& x, double rate, double lo, double hi) {
  const auto magnitude = [&x, rate](double f) {
    std::complex<double> sum = 0.0;
    const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * f / rate);
    std::complex<double> z = 1.0;
    const double n = static_cast<double>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / n);
      sum += w * x[i] * z;
      z *= step;
      // Repeated multiplication lets the length of z drift from 1, so it is normalised every 1024
      // samples.
      if ((i & 1023) == 1023) z /= std::abs(z);
    }
    return std::abs(sum);
  };
  double best = lo;
  double best_m = -1.0;
  for (double f = lo; f <= hi; f += 0.5) {
    const double m = magnitude(f);
    if (m > best_m) best_m = m, best = f;
  }
  // Copied because the fine search changes best, which would otherwise move its own upper bound.
  // The 0.5 Hz grid alone is too coarse, since one cent at 440 Hz is about 0.25 Hz; 0.01 Hz is
  // about 0.04 cents.
  const double centre = best;
  for (double f = centre - 0.5; f <= centre + 0.5; f += 0.01) {
    const double m = magnitude(f);
    if (m > best_m) best_m = m, best = f;
  }
  return best;
}

// Hard sync resets the follower once per leader cycle, so the output repeats at 440 Hz even for
// fractional ratios. A follower running free at 1.37 * 440 = 602.8 Hz would lie outside the
// searched band of 400 to 480 Hz.
TEST(SyncNode, HardSyncKeepsTheLeadersFundamental) {
  for (const std::uint8_t law : {0, 1}) {
    for (const double ratio : {1.37, 2.5, 3.9}) {
      NodeLaws laws;
      laws.sync_law = law;
      auto s = single(NodeKind{NodeType::SyncOscillator, 1}, laws);
      s.set(7, ratio);
      std::vector<double> x(48000);
      for (double& v : x) v = s.run(sync_inputs())[0];
      EXPECT_LT(std::fabs(cents(peak_frequency(x, 48000.0, 400.0, 480.0), 440.0)), 1.0)
          << "law " << int(law) << " ratio " << ratio;
    }
  }
}

}  // namespace
}  // namespace synth
