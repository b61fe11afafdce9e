/*
 * Exercises a wavetable oscillator from single table reads up to dispatch through a runtime
 * record. Small hand-made banks drive the point law through process, where expected samples can be
 * worked out and compared exactly. The moment law goes through process_checked, which returns a
 * fault instead of a sample; those tests share one prepared set of resources and build their own
 * states from it. Calling process on a moment state ends the program, so the entry has to match
 * the law the state was constructed with. The last test covers the interval weights that blend two
 * frames.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "source_fixture.hpp"
#include "synth/modular/nodes/sources/wavetable_node.hpp"
#include "synth/modular/runtime/dispatch/dispatch_body.hpp"
#include "synth/wavetable/reconstruction/mixture.hpp"
#include "synth_test/sample_rate.hpp"
#include "synth_test/wavetable_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::kRateF;
using base::kNaNF;

// A flat frame reads as the same value at every phase, so a test built on it sees only the choice
// and blend of frames or levels.
std::vector<float> constant_frame(float v, std::size_t n = 8) { return std::vector<float>(n, v); }

// The result of create is dereferenced at once, so callers must pass levels that it accepts.
std::shared_ptr<const WavetableBank> bank_of(std::vector<WavetableBankLevel> levels) {
  return std::make_shared<const WavetableBank>(*WavetableBank::create(std::move(levels)));
}

// ratio, transpose, fine, level, position, phase, retrigger, index
std::array<float, 8> controls(float position = 0.0f, float level = 1.0f) {
  return {1.0f, 0.0f, 0.0f, level, position, 0.0f, 0.0f, 1.0f};
}

// Cubic through p1 at t = 0 and p2 at t = 1, with p0 and p3 shaping the slopes. The tests compare
// with exact equality, so regrouping these terms could change the rounding and fail them.
float catmull_rom(float p0, float p1, float p2, float p3, float t) {
  return p1 + 0.5f * t * ((p2 - p0) + t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) + t * (3.0f * (p1 - p2) + p3 - p0)));
}

TEST(WavetableRead, PositionChoosesTheFrames) {
  const std::vector<std::vector<float>> frames{constant_frame(0.0f), constant_frame(1.0f), constant_frame(5.0f)};
  struct Case {
    float position;
    float value;
  };
  // Position spans the frames from 0 to 1, so with three frames 0.5 lands on frame 1 and 0.75
  // lands at 1.5, halfway between 1 and 5, which is 3. Negative values stay on the first frame.
  // NaN and infinity also read the first frame, so infinity is not treated as a large position
  // that would clamp to the last.
  for (const Case& c : {Case{0.5f, 1.0f}, Case{kNaNF, 0.0f}, Case{-3.0f, 0.0f}, Case{1.0f, 5.0f}, Case{0.75f, 3.0f},
                        Case{std::numeric_limits<float>::infinity(), 0.0f}}) {
    EXPECT_EQ(WavetableBank::read(frames, 0.3, c.position), c.value) << c.position;
  }
}

TEST(WavetableRead, IndicesWrapPastTheEnd) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> frame(2048);
  for (float& v : frame) v = d(rng);
  const std::vector<std::vector<float>> frames{frame};
  // This is about 2047.8, in the gap between the last sample and the first. The four points of the
  // cubic are then 2046, 2047, 0 and 1, so two of them come from the start of the frame.
  const double x = 2048.0 * 0.9999;
  const float t = static_cast<float>(x - std::floor(x));
  EXPECT_EQ(std::floor(x), 2047.0);
  EXPECT_EQ(WavetableBank::read(frames, 0.9999, 0.0f), catmull_rom(frame[2046], frame[2047], frame[0], frame[1], t));
  // A negative phase wraps into the cycle.
  EXPECT_EQ(WavetableBank::read(frames, -0.0001, 0.0f), WavetableBank::read(frames, 1.0 - 0.0001, 0.0f));
}

TEST(WavetableNode, LevelsFollowTheFrequency) {
  // Levels of 64, 32 and 16 harmonics, told apart by their values.
  const auto bank = bank_of({{64.0f, {constant_frame(1.0f)}}, {32.0f, {constant_frame(2.0f)}}, {16.0f, {constant_frame(4.0f)}}});
  // At 48000 Hz the limit is 21600 Hz, so 64 harmonics fit up to 337.5 Hz and 32 harmonics up to
  // 675 Hz.
  const float limit = 0.45f * kRateF;
  struct Case {
    float frequency;
    float expected;
  };
  // Level 0 up to limit / 64 (the crossfade to level 1 starts at half of it);
  // level 1 from there with its crossfade from limit / 64 to limit / 32;
  // above every limit the last level alone.
  const float g0 = 200.0f;
  // 200 Hz lies between 168.75 and 337.5, so the weight is 31.25 / 168.75, about 0.185, and the
  // blend of 1 and 2 is about 1.185. For 500 Hz the range is 337.5 to 675, the weight about 0.481
  // and the blend of 2 and 4 about 2.963.
  const float w0 = base::fclamp((g0 - 0.5f * limit / 64.0f) / (limit / 64.0f - 0.5f * limit / 64.0f), 0.0f, 1.0f);
  const float g1 = 500.0f;
  const float w1 = base::fclamp((g1 - limit / 64.0f) / (limit / 32.0f - limit / 64.0f), 0.0f, 1.0f);
  // 100 Hz is below the first crossfade and reads level 0 alone. The negative frequency expects
  // the same value as its positive twin, because the level follows the magnitude. The level
  // control of 0.5 then halves each result.
  for (const Case& c : {Case{100.0f, 1.0f}, Case{g0, 1.0f + (2.0f - 1.0f) * w0}, Case{g1, 2.0f + (4.0f - 2.0f) * w1},
                        Case{-g1, 2.0f + (4.0f - 2.0f) * w1}, Case{20000.0f, 4.0f}}) {
    WavetableState s = WavetableNode::construct(bank, 0.0, PhaseSourceLaw::LegacyPoint, kRateF, {});
    EXPECT_EQ(WavetableNode::process(s, std::array<float, 5>{c.frequency, 0, 0, 0, 0}, controls(0.0f, 0.5f), kRateF),
              c.expected * 0.5f)
        << c.frequency;
  }
}

TEST(WavetableNode, PhaseAndPositionModulation) {
  std::vector<float> saw(16);
  for (std::size_t i = 0; i < saw.size(); ++i) saw[i] = static_cast<float>(i) / 8.0f - 1.0f;
  const auto bank = bank_of({{1.0f, {saw, constant_frame(0.5f, 16)}}});
  WavetableState s = WavetableNode::construct(bank, 0.25, PhaseSourceLaw::LegacyPoint, kRateF, {});
  // The test keeps its own phase beside the node's, starting from the same 0.25, and rebuilds each
  // expected sample from it.
  double phase = 0.25;
  const std::array<float, 8> c = controls(0.25f);
  for (int n = 0; n < 32; ++n) {
    const std::array<float, 5> in{1000.0f, 0, 0, 0.1f * static_cast<float>(n), 0.125f};
    const double p = unit_phase::advance_scaled(phase, 1000.0, kRateF);
    // Input 3 is in radians and the table phase in cycles, hence the division by two pi; the
    // factor 1.0 is the index control. The offset goes on a copy of the advanced phase, so
    // modulation shifts the read without building up from sample to sample. At n = 31 it is 3.1
    // radians, about 0.49 of a cycle.
    const double m = p + 1.0 * static_cast<double>(in[3]) / 6.283185307179586;
    // The position is the control plus input 4, 0.25 + 0.125 = 0.375, which blends the saw with
    // the flat frame.
    ASSERT_EQ(WavetableNode::process(s, in, c, kRateF), WavetableBank::read(bank->level(0).frames, m, 0.375f)) << n;
  }
}

// Holds what a moment-law state is prepared from. Member order matters: binding is made from fx,
// and entry copies binding, so each must be declared after the one it uses.
struct MomentBank {
  synth_test::WavetableFixture fx = synth_test::WavetableFixture::build({32, 1, {synth_test::kSine}});
  // The lookup rate is 32 times the audio rate, 1536000 Hz for 48000 Hz. A state running at
  // another audio rate does not match this binding.
  std::shared_ptr<const WavetableRateBinding> binding =
      std::make_shared<const WavetableRateBinding>(fx.binding_at(32.0 * 48000.0));
  ReconstructionTablesRef tables = *ReconstructionTablesRef::build(nullptr, base::CpuFeatures{});
  std::shared_ptr<const PrefilterKernel> prefilter = std::make_shared<const PrefilterKernel>(PrefilterKernel::prepare());
  MomentBankEntry entry{binding, std::nullopt};

  // The result points into this object, so the object has to outlive it. Passing an entry replaces
  // only the bank entry, which lets a test supply a failed one with everything else intact.
  WavetableMomentResources resources(const MomentBankEntry* e = nullptr) const {
    return {&tables, &prefilter, e != nullptr ? e : &entry, false};
  }
  WavetableState state(float rate = kRateF, const MomentBankEntry* e = nullptr) const {
    return WavetableNode::construct(nullptr, 0.2, PhaseSourceLaw::Moment20, rate, resources(e));
  }
};

// Built on first use and then shared, so the tables and the kernel are prepared once for all the
// moment tests.
const MomentBank& moment_bank() {
  static const MomentBank bank;
  return bank;
}

// A fixed 2500 Hz with slowly swinging phase modulation. It depends on n alone, so two states
// given the same n receive identical inputs.
std::array<float, 5> tone(int n) { return {2500.0f, 0, 0, 0.6f * std::sin(0.05f * static_cast<float>(n)), 0}; }

TEST(WavetableMoment, SamplesAreMomentSourceSteps) {
  const MomentBank& b = moment_bank();
  WavetableState s = b.state();
  // A bare moment source with the node's rate, start phase, tables and binding serves as the
  // reference. Its settings must equal those the node uses, or samples and work counts would part.
  MomentSourceState direct = MomentSourceState::prepare(kRateF, 0.2, b.tables, b.prefilter,
                                                        {3.75e-7, 0.25, 16384, 81920, 64, 32, false}, b.binding.get(), true);
  RenderWorkCounters work;
  RenderWorkCounters direct_work;
  const std::array<float, 8> c = controls(0.0f, 0.8f);
  for (int n = 0; n < 24; ++n) {
    const auto in = tone(n);
    const auto out = WavetableNode::process_checked(s, in, c, kRateF, work);
    ASSERT_TRUE(out.has_value()) << n << " " << display_text(out.error());
    // The level of 0.8 goes into the step itself, so the returned sample is compared without
    // further scaling.
    const auto expected = moment_source::render_step(direct, {static_cast<double>(in[3]) * 1.0, 2500.0f, 0.8f, 0.0f}, direct_work);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(*out, static_cast<float>(expected->sample)) << n;
  }
  // Equal counters show that the node does no counted work beyond the direct steps.
  EXPECT_EQ(work, direct_work);
  EXPECT_EQ(work.counters[0], 24u);
  // The point entry refuses the moment law.
  EXPECT_DEATH((void)WavetableNode::process(s, tone(0), c, kRateF), "Moment20 uses checked graph rendering");
}

TEST(WavetableMoment, LookupRateAndArithmeticFaultsCommitNothing) {
  const MomentBank& b = moment_bank();
  const std::array<float, 8> c = controls();
  // Construction accepts the unsuitable rate; the mismatch is reported at render. This state needs
  // 32 * 44100 = 1411200 Hz, while the shared binding was made for 1536000 Hz.
  WavetableState at44 = b.state(44100.0f);
  RenderWorkCounters work;
  for (int n = 0; n < 3; ++n) {
    const auto out = WavetableNode::process_checked(at44, tone(n), c, 44100.0f, work);
    ASSERT_FALSE(out.has_value());
    const auto* phase = std::get_if<MomentSourceError>(&out.error().kind);
    ASSERT_NE(phase, nullptr);
    EXPECT_TRUE(std::holds_alternative<MomentSourceError::LookupRateMismatch>(phase->kind));
    EXPECT_EQ(display_text(out.error()), "moment source requires lookup rate 1411200 Hz, received 1536000 Hz");
  }
  // Counter 0 counts attempts, so the three refused samples are included.
  EXPECT_EQ(work.counters[0], 3u);

  WavetableState s = b.state();
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(WavetableNode::process_checked(s, tone(n), c, kRateF, work).has_value());
  // Copies taken after four good samples, so there is real history to compare once the fifth
  // fails.
  const ControlHistory history = s.moment->source.plan.history();
  const double phase = s.moment->source.plan.phase();
  const PointHistory points = s.moment->source.points;
  const std::uint64_t before = work.counters[0];
  // The control register belongs to the thread, so it is put back straight after the call, before
  // any check can return early and leave flush to zero on for later code.
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8000u);  // flush to zero
  const auto out = WavetableNode::process_checked(s, tone(4), c, kRateF, work);
  _mm_setcsr(csr);
  ASSERT_FALSE(out.has_value());
  const auto* phase_error = std::get_if<MomentSourceError>(&out.error().kind);
  ASSERT_NE(phase_error, nullptr);
  EXPECT_TRUE(std::holds_alternative<MomentSourceError::UnsupportedArithmetic>(phase_error->kind));
  EXPECT_EQ(display_text(out.error()), "moment source requires supported IEEE rounding and underflow controls");
  EXPECT_EQ(work.counters[0], before + 1);
  EXPECT_EQ(s.moment->source.plan.history(), history);
  EXPECT_EQ(s.moment->source.plan.phase(), phase);
  EXPECT_EQ(s.moment->source.points, points);
  // The same sample renders once the control state is the default again.
  EXPECT_TRUE(WavetableNode::process_checked(s, tone(4), c, kRateF, work).has_value());

  // An entry without a binding carries the reason its preparation failed. Construction still
  // succeeds, and rendering hands that reason back as the cause.
  const MomentBankEntry failed{nullptr, WavetableMixtureError::TaylorPreparation};
  WavetableState broken = b.state(kRateF, &failed);
  const auto refused = WavetableNode::process_checked(broken, tone(0), c, kRateF, work);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), InstrumentRenderCause{WavetableMixtureError::TaylorPreparation});
  EXPECT_EQ(display_text(refused.error()), "wavetable mixture preparation: TaylorPreparation");
}

TEST(WavetableMoment, TwinsContinueBitForBitAndRestartClears) {
  const MomentBank& b = moment_bank();
  const std::array<float, 8> c = controls(0.0f, 0.7f);
  WavetableState live = b.state();
  WavetableState twin = b.state();
  RenderWorkCounters work;
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(WavetableNode::process_checked(live, tone(n), c, kRateF, work));
  // The twin takes over the live state after six samples, so both must continue from the seventh
  // with equal bits. Comparing bits also tells 0.0 from -0.0, which float equality would not.
  WavetableNode::copy_from_checkpoint(twin, live);
  // Built before counting: a fresh state allocates its blocks.
  WavetableState fresh = b.state();
  test_support::AllocationCounter counter;
  for (int n = 6; n < 12; ++n) {
    const auto a = WavetableNode::process_checked(live, tone(n), c, kRateF, work);
    const auto t = WavetableNode::process_checked(twin, tone(n), c, kRateF, work);
    ASSERT_TRUE(a && t);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*a), std::bit_cast<std::uint32_t>(*t)) << n;
  }
  // A restart is a fresh start at the phase.
  WavetableNode::restart(live, 0.2);
  for (int n = 0; n < 3; ++n) {
    const auto a = WavetableNode::process_checked(live, tone(n), c, kRateF, work);
    const auto f = WavetableNode::process_checked(fresh, tone(n), c, kRateF, work);
    ASSERT_TRUE(a && f);
    ASSERT_EQ(*a, *f) << n;
  }
  // Covers the renders of all three states and the restart, but not the checkpoint copy, which ran
  // before counting began.
  EXPECT_EQ(counter.count(), 0u);

  // Point-law twins too.
  const auto bank = bank_of({{8.0f, {constant_frame(0.5f, 32), std::vector<float>(32, -0.25f)}}});
  WavetableState p = WavetableNode::construct(bank, 0.1, PhaseSourceLaw::LegacyPoint, kRateF, {});
  WavetableState q = WavetableNode::construct(bank, 0.7, PhaseSourceLaw::LegacyPoint, kRateF, {});
  for (int n = 0; n < 20; ++n) (void)WavetableNode::process(p, tone(n), controls(0.4f), kRateF);
  WavetableNode::copy_from_checkpoint(q, p);
  for (int n = 20; n < 60; ++n) {
    ASSERT_EQ(WavetableNode::process(q, tone(n), controls(0.4f), kRateF), WavetableNode::process(p, tone(n), controls(0.4f), kRateF));
  }
  // A checkpoint can only go to a state of the same source law; here a moment state is copied onto
  // a point state.
  EXPECT_DEATH(WavetableNode::copy_from_checkpoint(p, live), "checkpoint program binds source law");
}

using source_test::expect_invariant;

TEST(WavetableNode, ConstructionNeedsItsResources) {
  const MomentBank& b = moment_bank();
  expect_invariant([] { (void)WavetableNode::construct(nullptr, 0, PhaseSourceLaw::Reconstructed20, kRateF, {}); },
                   "compiler restricts Reconstructed20 to FM");
  // Each case starts from a full set and removes one resource, so the message must name the one
  // that is gone. Without the reset, an earlier removal would still be in place and could be
  // reported first.
  WavetableMomentResources r = b.resources();
  r.reconstruction = nullptr;
  expect_invariant([&] { (void)WavetableNode::construct(nullptr, 0, PhaseSourceLaw::Moment20, kRateF, r); },
                   "prepared source reconstruction");
  r = b.resources();
  r.prefilter = nullptr;
  expect_invariant([&] { (void)WavetableNode::construct(nullptr, 0, PhaseSourceLaw::Moment20, kRateF, r); },
                   "prepared moment prefilter");
  r = b.resources();
  r.bank = nullptr;
  expect_invariant([&] { (void)WavetableNode::construct(nullptr, 0, PhaseSourceLaw::Moment20, kRateF, r); },
                   "compiled moment bank");
}

// Through the runtime record and the binary32 dispatcher: the checked entry
// names the node; the inlined body refuses the moment law.
TEST(WavetableNode, DispatcherReportsTheFailingNode) {
  const MomentBank& b = moment_bank();
  PreparedResources resources;
  resources.reconstruction = b.tables;
  resources.moment_prefilter = b.prefilter;
  resources.moment_banks.push_back(b.entry);
  resources.wavetable_banks.push_back(bank_of({{8.0f, {constant_frame(0.5f, 32)}}}));
  NodeLaws moment;
  moment.phase_source = PhaseSourceLaw::Moment20;
  source_test::SourceNode point = source_test::build_source({NodeKind{NodeType::Wavetable}}, resources);
  EXPECT_EQ(point.allocations, point.plan.nodes[0].storage.total.allocations);
  EXPECT_EQ(source_test::dispatch_once(point.node, tone(0)), 0.5f);
  // The 44100 Hz rate is deliberate: the node is built normally, then fails on its first sample
  // because the moment bank is bound for 48000 Hz.
  source_test::SourceNode checked = source_test::build_source({NodeKind{NodeType::Wavetable}, moment}, resources, 44100.0);
  ASSERT_TRUE(checked.node.state.get<WavetableState>()->moment_law());
  // The block and the decimator are 64-byte aligned, and counted as planned.
  EXPECT_EQ(checked.allocations, checked.plan.nodes[0].storage.total.allocations);
  // The 9 is a marker that a write by the failing dispatch would replace.
  std::array<float, 1> out{9.0f};
  RenderWorkCounters work;
  const DispatchStatus status =
      dispatch_node_f32(checked.node, tone(0), false, {}, false, 44100.0f, out, {3, 17, &work});
  ASSERT_FALSE(status.has_value());
  // Voice 3 and node 17 are the values given to the dispatcher, not the node's number in the
  // program, which is 1.
  EXPECT_EQ(status.error().voice, std::optional<std::uint8_t>(3));
  EXPECT_EQ(status.error().node, std::optional<std::uint32_t>(17));
  EXPECT_EQ(out[0], 9.0f) << "a fault leaves the output the previous sample wrote";
  EXPECT_EQ(work.counters[0], 1u);
  EXPECT_DEATH(node_dispatch::run_f32(checked.node, tone(0), false, {}, false, 44100.0f, out),
               "Moment20 uses checked graph rendering");
}

TEST(FramePair, BlendsAndComplements) {
  struct Case {
    double fraction;
    std::uint8_t count;
    std::uint64_t first;
  };
  // A fraction of exactly 0 or 1 leaves one frame with weight 1, frame 4 or frame 9. Other
  // fractions keep both, even NaN and values outside 0 to 1.
  for (const Case& c : {Case{0.0, 1, 4}, Case{1.0, 1, 9}, Case{0.25, 2, 4}, Case{std::nan(""), 2, 4}, Case{-0.5, 2, 4},
                        Case{1.5, 2, 4}}) {
    const WeightPair p = mixture::pair_weights(4, 9, kWeightPosition, c.fraction);
    ASSERT_EQ(p.count, c.count) << c.fraction;
    EXPECT_EQ(p.entries[0].index, c.first);
    if (c.count == 1) {
      EXPECT_EQ(p.entries[0].weight.offset, Interval::point(1.0));
      EXPECT_EQ(p.entries[0].weight.slope, Interval::zero());
      continue;
    }
    EXPECT_EQ(p.entries[1].index, 9u);
    if (c.fraction == 0.25) {
      // The complement of 0.25 need only enclose 0.75, since its bounds may be rounded outward,
      // while the given fraction stays an exact point. The sign bit is read directly because a
      // comparison with zero cannot see -0.0.
      EXPECT_TRUE(p.entries[0].weight.offset.lower <= 0.75 && 0.75 <= p.entries[0].weight.offset.upper);
      EXPECT_EQ(p.entries[1].weight.offset, Interval::point(0.25));
      EXPECT_TRUE(std::signbit(p.entries[0].weight.slope.lower));
    }
    if (std::isnan(c.fraction)) {
      EXPECT_EQ(p.entries[0].weight.offset, Interval::entire());
      EXPECT_EQ(p.entries[1].weight.offset, Interval::entire());
    }
  }
  // The same frame twice is one entry whatever the fraction.
  EXPECT_EQ(mixture::pair_weights(3, 3, kWeightPosition, 0.5).count, 1);

  // The complement is one minus the weight: the slope is negated and its bounds swap, so [1, 2]
  // becomes [-2, -1], and a zero offset becomes exactly 1.
  const AffineWeight zero{{1.0, 2.0}, Interval::zero(), kWeightFrequency};
  const AffineWeight negated = mixture::complement_weight(zero);
  EXPECT_EQ(negated.slope, (Interval{-2.0, -1.0}));
  EXPECT_EQ(negated.offset, Interval::point(1.0));
  EXPECT_EQ(negated.tag, kWeightFrequency);
  const AffineWeight quarter = mixture::complement_weight({{0.5, 0.5}, Interval::point(0.25), kWeightFrequency});
  EXPECT_TRUE(quarter.offset.lower <= 0.75 && 0.75 <= quarter.offset.upper && quarter.offset.lower < quarter.offset.upper);
  // Bounds in the wrong order or an infinite bound give a weight tagged missing instead of a
  // usable one.
  EXPECT_EQ(mixture::complement_weight({{2.0, 1.0}, Interval::zero(), kWeightFrequency}).tag, kWeightMissing);
  EXPECT_EQ(mixture::complement_weight({{-Interval::kInf, 1.0}, Interval::zero(), kWeightFrequency}).tag, kWeightMissing);
  // The rounding helpers.
  EXPECT_EQ(mixture::rounding_bound(0.0), Interval::point(Interval::kTiny));
  EXPECT_EQ(mixture::rounding_bound(std::nan("")), Interval::entire());
  // An interval wholly below 300 adds no rounding error, while one above it yields a small
  // positive range that starts no lower than 2^-53.
  EXPECT_EQ(mixture::fraction_rounding({100, 200}, 300, 100), Interval::zero());
  const Interval fr = mixture::fraction_rounding({350, 360}, 300, 100);
  EXPECT_GE(fr.lower, 0x1p-53);
  EXPECT_LT(fr.upper, 1e-15);
}

}  // namespace
}  // namespace synth
