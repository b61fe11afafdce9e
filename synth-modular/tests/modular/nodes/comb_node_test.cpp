// The comb resonator node: its layout check at construction, the clear
// trigger, the limits of its request, the pitch and decay of an impulse's
// ring, and twins and allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "single_node.hpp"
#include "synth/modular/runtime/checkpoint/state_copy.hpp"
#include "synth/modular/storage/construction.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using node_test::single;
using node_test::SingleNode;

// 20 Hz is the lowest floor a layout accepts, and the floor sets the longest delay, so the default
// gives the longest line for a given sample rate.
SingleNode comb(CombMode mode, std::uint16_t minimum = 20) {
  return single(NodeKind{.type = NodeType::CombResonator,
                         .mode = static_cast<std::uint8_t>(mode),
                         .minimum_frequency_hz = minimum});
}

// Inputs: excitation x, base frequency f, clear trigger.
std::vector<float> comb_in(float x, float f, float clear = 0.0f) {
  // Ports left unset stay at 0, among them port 3, which adds Hz to the fundamental.
  std::vector<float> in(9, 0.0f);
  in[0] = x;
  in[1] = f;
  in[8] = clear;
  return in;
}

TEST(CombResonatorNode, LayoutIsCheckedAtConstruction) {
  SingleNode s = comb(CombMode::Feedback);
  ASSERT_TRUE(s.plan.nodes[s.index].comb_layout.has_value());
  // One period of the 20 Hz floor is 48000 / 20 = 2400 samples, and the layout adds 4 more.
  EXPECT_EQ(s.plan.nodes[s.index].comb_layout->capacity, 2404u);
  EXPECT_EQ(s.node().state.get<CombResonatorNode>()->comb.history.capacity(), 2404u);
  const StorageConstruction construction(s.program, 48000.0f);
  // Filled before the allocation counter starts, so growing this vector is not charged to the node
  // built at the end.
  std::vector<double> initial;
  for (std::size_t c = 0; c < s.plan.nodes[s.index].control_count; ++c) {
    initial.push_back(construction.effective_value(s.index, c).value);
  }
  const auto build = [&](std::optional<CombLayout> layout) {
    PreparedResources resources;
    resources.comb_layout = layout;
    return NodeRuntime::create(s.row(), s.plan.nodes[s.index], s.plan.modulation[s.index], 48000.0, 7, initial,
                               resources, base::CpuFeatures{});
  };
  // The first layout is absent. The second is valid in itself but made for 44100 Hz, with 2205 + 4
  // = 2209 samples instead of 2404, so a check for mere presence would let it through.
  for (const std::optional<CombLayout>& wrong : {std::optional<CombLayout>{}, std::optional(*CombLayout::create(44100.0, 20))}) {
    try {
      (void)build(wrong);
      ADD_FAILURE() << "a wrong prepared layout was accepted";
    } catch (const base::InvariantFailure& f) {
      EXPECT_NE(f.message().find("prepared comb layout"), std::string::npos);
    }
  }
  test_support::AllocationCounter counter;
  const NodeRuntime node = build(s.plan.nodes[s.index].comb_layout);
  // Construction must allocate exactly as often as the storage plan says, so a buffer added to the
  // node has to be added to the plan as well.
  EXPECT_EQ(counter.count(), s.plan.nodes[s.index].storage.total.allocations);
}

TEST(CombResonatorNode, AfterAClearOnlyTheDryPasses) {
  SingleNode s = comb(CombMode::Feedback);
  // Mix 0.5 and gain 2 give the dry path a factor of (1 - 0.5) x 2 = 1, which lets the loop below
  // expect exactly 0.3 back.
  s.set(7, 0.5);
  s.set(6, 2);
  // 300 samples cover more than two periods of 440 Hz, about 109 samples each, so signal is
  // circulating and a later read of 0 must come from the clear.
  for (int i = 0; i < 300; ++i) (void)s.run(comb_in(i == 0 ? 1.0f : 0.0f, 440));
  const std::size_t delay = static_cast<std::size_t>(s.run(comb_in(0, 440))[7]);
  ASSERT_GT(delay, 100u);
  // The line empties on the first of these samples and then refills with 0.3. The first new value
  // needs the whole delay to reach the read point, so output 1 stays at 0 for exactly this many
  // samples.
  for (std::size_t i = 0; i < delay; ++i) {
    const std::vector<float>& out = s.run(comb_in(0.3f, 440, 1.0f));
    ASSERT_EQ(out[0], 0.3f) << i;  // (1 - mix) x gain x x
    ASSERT_EQ(out[1], 0.0f) << i;
  }
  // Held high, the trigger does not clear again: the line now returns.
  EXPECT_NE(s.run(comb_in(0.3f, 440, 1.0f))[1], 0.0f);
  // The voice reset and a note start with the retrigger on clear too.
  s.note_start();
  EXPECT_EQ(s.run(comb_in(0.3f, 440))[1], 0.0f);
  // The count restarts with the clear, and the one sample run since the note start has been
  // written. After the voice reset below nothing has run yet, hence 0.
  EXPECT_EQ(s.node().state.get<CombResonatorNode>()->comb.history.written(), 1u);
  s.reset();
  EXPECT_EQ(s.node().state.get<CombResonatorNode>()->comb.history.written(), 0u);
}

TEST(CombResonatorNode, RequestLimits) {
  SingleNode s = comb(CombMode::Feedback);
  s.set(3, 1.5);
  EXPECT_EQ(s.run(comb_in(0, 440))[6], 0.999999f);
  EXPECT_EQ(s.run(comb_in(0, 5))[9], 20.0f);
  // The ceiling is an eighth of the sample rate: 48000 / 8 = 6000 Hz.
  EXPECT_EQ(s.run(comb_in(0, 20000))[9], 6000.0f);
  // Transpose and fine tune move the fundamental; input 3 adds Hz.
  s.set(1, 12);
  // Twelve semitones up double the frequency and 1200 cents down halve it, so 440 Hz remains and
  // the added 10 Hz gives 450.
  s.set(2, -1200);
  std::vector<float> in = comb_in(0, 440);
  in[3] = 10;
  EXPECT_NEAR(s.run(in)[9], 450.0f, 1e-3f);
}

// The fundamental's component over whole-ish periods starting at n0.
std::complex<double> component(const std::vector<double>& y, std::size_t n0, std::size_t n, double f) {
  std::complex<double> c;
  // The phase counts from sample 0 and not from n0, so two windows share one reference and the
  // angle between their results shows only how far the true pitch lies from f.
  for (std::size_t i = n0; i < n0 + n; ++i) c += y[i] * std::polar(1.0, -2.0 * std::numbers::pi * f * i / 48000.0);
  return c;
}

TEST(CombResonatorNode, DecayModeRingsAtItsPitchAndDecaysOnTarget) {
  SingleNode s = comb(CombMode::DecayPositive);
  std::vector<double> y;
  for (int i = 0; i < 48000; ++i) y.push_back(s.run(comb_in(i == 0 ? 1.0f : 0.0f, 220))[0]);
  // 10 x 48000 / 220 = 2181.8, rounded to whole samples.
  const std::size_t window = 2182;  // ten periods
  const std::size_t n1 = 4800, n2 = 28800;
  const std::complex<double> c1 = component(y, n1, window, 220.0);
  const std::complex<double> c2 = component(y, n2, window, 220.0);
  const double dt = static_cast<double>(n2 - n1) / 48000.0;
  // A pitch error of e Hz turns the phase by 2 pi e dt between the windows. With dt = 0.5 s the
  // angle is unambiguous only for errors within 1 Hz, about 8 cents, well beyond the one cent
  // allowed below.
  const double f = 220.0 + std::arg(c2 / c1) / (2.0 * std::numbers::pi * dt);
  EXPECT_LT(std::fabs(1200.0 * std::log2(f / 220.0)), 1.0) << f;
  const double drop_db = 20.0 * std::log10(std::abs(c1) / std::abs(c2));
  // Scales the measured drop to 60 dB: a fall of 30 dB over the 0.5 s between the windows gives
  // 1000 ms.
  const double t60_ms = 60.0 / drop_db * dt * 1000.0;
  EXPECT_NEAR(t60_ms, 1000.0, 10.0);
}

TEST(CombResonatorNode, TwinsRenderTheSameBitsAndNothingAllocates) {
  for (CombMode mode : {CombMode::Feedback, CombMode::DecayPositive, CombMode::DecayNegative}) {
    SingleNode voice = comb(mode);
    SingleNode twin = comb(mode);
    // Impulses, clears and a frequency wandering from 300 to 306 Hz leave the history, the tuning
    // and the smoothers in a state a fresh twin does not have.
    for (int i = 0; i < 700; ++i) (void)voice.run(comb_in(i % 300 == 0 ? 1.0f : 0.0f, 300.0f + (i % 7), i % 250 == 9 ? 1.0f : 0.0f));
    std::vector<std::vector<float>> inputs;
    for (int i = 700; i < 1400; ++i) {
      inputs.push_back(comb_in(i % 300 == 0 ? 1.0f : 0.0f, 300.0f + (i % 7), i % 250 == 9 ? 1.0f : 0.0f));
    }
    test_support::AllocationCounter counter;
    ASSERT_TRUE(node_state_copy::copy_source_state(twin.node().state, voice.node().state));
    // The smoothers live beside the node state, so copying the state alone would leave the twin
    // gliding from other values.
    twin.node().smoothers.copy_from_checkpoint(voice.node().smoothers);
    for (int i = 700; i < 1400; ++i) {
      const std::vector<float>& in = inputs[static_cast<std::size_t>(i - 700)];
      const std::vector<float>& a = voice.run(in);
      const std::vector<float>& b = twin.run(in);
      // Comparing bytes also catches differences that == hides, such as 0 against -0.
      ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << i;
      // Both events come after the comparison, so they first show in the next sample, and both
      // voices must receive them at the same point.
      if (i == 1000) voice.note_start(), twin.note_start();
      if (i == 1200) voice.reset(), twin.reset();
    }
    EXPECT_EQ(counter.count(), 0u);
  }
}

TEST(CombResonatorNode, HistoryCopyNeedsEqualCapacities) {
  CombHistory a = CombHistory::create(10);
  const CombHistory b = CombHistory::create(11);
  EXPECT_DEATH(a.copy_from(b), "comb history length mismatch");
}

TEST(CombResonatorNode, NonFiniteValuesKeepTheStateFinite) {
  SingleNode s = comb(CombMode::DecayNegative);
  const float bad[] = {NAN, INFINITY, -INFINITY};
  for (float v : bad) {
    for (std::size_t port = 0; port < 9; ++port) {
      std::vector<float> in = comb_in(0.5f, 330);
      in[port] = v;
      for (float o : s.run(in)) ASSERT_TRUE(std::isfinite(o));
    }
    for (std::size_t c = 0; c < 9; ++c) {
      // The control is written past the setter and put back afterwards, so each pass has a single
      // bad value.
      const float keep = s.node().controls[c];
      s.node().controls[c] = v;
      for (float o : s.run(comb_in(0.5f, 330))) ASSERT_TRUE(std::isfinite(o));
      s.node().controls[c] = keep;
    }
  }
  // This value feeds back from sample to sample, so a NaN that got in would never leave, even if
  // the outputs were made finite.
  EXPECT_TRUE(std::isfinite(s.node().state.get<CombResonatorNode>()->comb.damped));
}

}  // namespace
}  // namespace synth
