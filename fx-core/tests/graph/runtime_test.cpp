/*
 * Drives EffectGraphRuntime through small hand-built and random documents and checks its output,
 * controls, reset and state hand-over. Each document goes through runtime_of, or through
 * prepare_runtime and construct, and is then rendered by process_block or by the in-place process.
 * Documents name nodes by id from 1, and so do the control calls, while node() and output_of()
 * take a zero-based position, so id 5 of the effects chain is node(4). Hand-over tests feed a twin
 * the same input as the old runtime and use it as the reference, since a transfer or swap can
 * change the old one. Equality is mostly exact, so a change that only alters rounding fails here
 * too.
 */
#include "fx/graph/runtime.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "base/numbers.hpp"
#include "fx/graph/stereo_motion.hpp"
#include "runtime_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using namespace fx::testing;
using K = EffectParameterKey;

using base::kInfF;
using base::kNaNF;

// Gives the byte form of a parameter key; with a node id it makes the address that apply_control
// and set_control_target expect.
std::uint8_t role(K key) { return static_cast<std::uint8_t>(key); }

// The single node is both source and output, so process_block returns the frame as the runtime
// admits it, with no effect in between.
EffectGraphDocument input_only() { return {kSchema, {make_node(1, of(EffectKind::input))}, 1}; }

// Non-finite samples become 0 while finite ones clamp to ±1e6, so +infinity gives 0 and not 1e6.
// Channels are treated separately: in the third case a bad left sample leaves 0.5 on the right
// intact.
TEST(EffectGraphRuntime, ExternalFramesAndSumsAreSanitised) {
  struct Case {
    float l, r, out_l, out_r;
  };
  const Case cases[] = {{kNaNF, kInfF, 0, 0}, {2e6f, -3e6f, 1e6f, -1e6f}, {-kInfF, 0.5f, 0, 0.5f}};
  EffectGraphRuntime input = runtime_of(input_only());
  for (const Case& c : cases) {
    EXPECT_EQ(input.process_block(c.l, c.r), (StereoFrame{c.out_l, c.out_r})) << c.l << ", " << c.r;
  }

  // Node 4 adds 8e5 twice and clamps 1.6e6 to 1e6; node 5 halves both inputs and stays at 8e5.
  // Node 6 then sees 0.5·1e6 + 8e5 = 1.3e6 and clamps again, so limits apply at each mixer and not
  // just at the output.
  const EffectGraphDocument sum{kSchema,
                                {make_node(1, of(EffectKind::input)), make_node(2, of(EffectKind::gain), {{1, 1}}),
                                 make_node(3, of(EffectKind::gain), {{1, 1}}),
                                 make_node(4, of(EffectKind::mixer), {{2, 1}, {3, 1}}),
                                 make_node(5, of(EffectKind::mixer), {{2, 0.5}, {3, 0.5}}),
                                 make_node(6, of(EffectKind::mixer), {{4, 0.5}, {5, 1}})},
                                6};
  EffectGraphRuntime runtime = runtime_of(sum);
  EXPECT_EQ(runtime.process_block(8e5f, 8e5f), (StereoFrame{1e6f, 1e6f}) /* 0.5·1e6 + 8e5, clamped */);
  // Positions 3 and 4 are ids 4 and 5. Reading them shows the clamp inside the graph, which the
  // final value alone can't prove because it is clamped as well.
  EXPECT_EQ(runtime.output_of(3), (StereoFrame{1e6f, 1e6f}));
  EXPECT_EQ(runtime.output_of(4), (StereoFrame{8e5f, 8e5f}));
  // A small frame straight after the overload must come out exact: node 4 gives 2, node 5 gives 1,
  // and 0.5·2 + 1 = 2.
  EXPECT_EQ(runtime.process_block(1.0f, 1.0f), (StereoFrame{2.0f, 2.0f}));
}

// The input reaches the mixer through a 384-frame compensation line (the
// limiter path has gain 0).
EffectGraphDocument compensated() {
  return {kSchema,
          {make_node(1, of(EffectKind::input)), make_node(2, of(EffectKind::true_peak_limiter), {{1, 1}}),
           make_node(3, of(EffectKind::mixer), {{2, 0.0}, {1, 1.0}})},
          3};
}

TEST(EffectGraphRuntime, CompensationDelaysByExactlyItsLengthAndTracksSilence) {
  EffectGraphRuntime runtime = runtime_of(compensated());
  ASSERT_EQ(runtime.node(2).compensation.size(), 2u);
  // Compensation entries follow the order of the mixer's inputs. The limiter comes first and is
  // already the latest path, so it needs no ring; the direct input must wait 384 frames for it.
  EXPECT_FALSE(runtime.node(2).compensation[0].ring);
  ASSERT_EQ(runtime.node(2).compensation[1].length, 384u);
  EXPECT_TRUE(runtime.is_silent());

  const float source[4] = {0.5f, -0.25f, 0.0f, 0.125f};
  // 384 frames of exact zero come first, then the four source samples unchanged. An off-by-one in
  // the ring would show at t = 383 or 384. Feeding -x on the right also catches swapped channels.
  for (std::uint64_t t = 0; t < 384 + 4; ++t) {
    const float x = t < 4 ? source[t] : 0.0f;
    const StereoFrame y = runtime.process_block(x, -x);
    const float want = t < 384 ? 0.0f : source[t - 384];
    ASSERT_EQ(y, (StereoFrame{want, -want})) << t;
    // One nonzero frame must end silence at once, although the output stays zero for another 383
    // frames; judging silence by the output would lose the delayed sound.
    if (t == 0) {
      EXPECT_FALSE(runtime.is_silent());
    }
  }
  // The limiter may hold state after the delay line has drained, so zeros are fed until everything
  // is silent. The bound of 2000 turns a runtime that never settles into a failure instead of a
  // hang.
  for (int t = 0; t < 2000 && !runtime.is_silent(); ++t) runtime.process_block(0.0f, 0.0f);
  EXPECT_TRUE(runtime.is_silent());
  EXPECT_EQ(runtime.node(2).compensation[1].nonzero, 0u);
}

// Zero, negative, NaN and infinite tempos are ignored. The last step matters: after 93.5 is
// accepted, a NaN must leave 93.5 and not bring back the initial 120.
TEST(EffectGraphRuntime, TempoKeepsTheLastGoodValue) {
  EffectGraphRuntime runtime = runtime_of(input_only());
  EXPECT_EQ(runtime.tempo_bpm(), 120.0);
  for (const double bad : {0.0, -30.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    runtime.set_tempo(bad);
    EXPECT_EQ(runtime.tempo_bpm(), 120.0) << bad;
  }
  runtime.set_tempo(93.5);
  runtime.set_tempo(std::nan(""));
  EXPECT_EQ(runtime.tempo_bpm(), 93.5);
}

// Shared chain whose positions the tests below rely on: 1 gain, 4 echo, 5 chorus, 6 phaser, 8
// reverb. The reverb takes both the clipper and the phaser, so the graph has a branch as well as a
// line. Inserting a node here shifts the indices used throughout.
EffectGraphDocument effects_chain() {
  return {kSchema,
          {make_node(1, of(EffectKind::input)), make_node(2, of(EffectKind::gain), {{1, 1}}),
           make_node(3, of(EffectKind::mixer), {{2, 1}}),
           make_node(4, EffectNodeKind::equalizer(EqualizerMode::peak), {{3, 1}}, {{K::gain_db, 6.0}}),
           make_node(5, EffectNodeKind::echo(400.0f), {{4, 1}}, {{K::delay_ms, 20.0}}),
           make_node(6, of(EffectKind::chorus), {{5, 1}}), make_node(7, EffectNodeKind::phaser(4), {{6, 1}}),
           make_node(8, EffectNodeKind::soft_clipper(ClipperCurve::cubic), {{7, 1}}),
           make_node(9, of(EffectKind::reverb), {{8, 0.5}, {7, 0.5}})},
          9};
}

// The same seed gives the same frames, which lets separate runtimes be fed alike. Braced
// initialisation evaluates left to right, so the left sample is drawn first.
std::vector<StereoFrame> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<StereoFrame> out(n);
  for (auto& f : out) f = {u(rng), u(rng)};
  return out;
}

TEST(EffectControls, ApplyAndSetFollowTheDescriptor) {
  EffectGraphRuntime runtime = runtime_of(effects_chain());
  // apply_control returns the value it settled on: feedback 1.5 is held to 0.98, and 2.6 voices
  // round to 3. NaN, an unknown node id and a key the node doesn't have all give nullopt.
  EXPECT_EQ(runtime.apply_control(5, role(K::feedback), 1.5), 0.98);
  EXPECT_EQ(runtime.apply_control(5, role(K::feedback), std::nan("")), std::nullopt);
  EXPECT_EQ(runtime.apply_control(6, role(K::voices), 2.6), 3.0);
  EXPECT_EQ(runtime.apply_control(99, role(K::feedback), 0.5), std::nullopt);
  EXPECT_EQ(runtime.apply_control(5, role(K::voices), 0.5), std::nullopt);

  // A reference into the runtime, so later reads see each change without another lookup.
  const EffectParameterSlot& level = runtime.node(1).parameters[0];
  const double before = level.smoother.target();
  // Refused calls must leave the target alone; a partly applied one would show in the comparison
  // with before.
  EXPECT_FALSE(runtime.set_control_target(2, role(K::level), std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(runtime.set_control_target(99, role(K::level), 0.5));
  EXPECT_EQ(level.smoother.target(), before);
  EXPECT_TRUE(runtime.set_control_target(2, role(K::level), 0.5));
  EXPECT_EQ(level.smoother.target(), 0.5);
  // Setting a target doesn't move the current value; rendering does. After one frame the value
  // must lie strictly between the old level and 0.5, which rules out both a jump and a stuck
  // smoother.
  EXPECT_EQ(level.smoother.value(), before);
  runtime.process_block(0.0f, 0.0f);
  EXPECT_LT(level.smoother.value(), before);
  EXPECT_GT(level.smoother.value(), 0.5);
}

TEST(EffectControls, EchoPingPongSwitchesFromOneHalf) {
  EffectGraphRuntime runtime = runtime_of(effects_chain());
  const EchoNode* echo = runtime.node(4).processor.echo();
  ASSERT_NE(echo, nullptr);
  struct Step {
    double value;
    bool on;
  };
  // The continuous value acts as a switch that is on from 0.5 inclusive. The steps alternate off
  // and on, so from the second one on a setting left over from the step before can't pass.
  for (const Step s : {Step{0.4, false}, Step{0.6, true}, Step{0.0, false}, Step{0.5, true}}) {
    ASSERT_TRUE(runtime.set_control_target(5, role(K::ping_pong), s.value));
    runtime.process_block(0.0f, 0.0f);
    EXPECT_EQ(echo->engine().ping_pong(), s.on) << s.value;
  }
}

// Pins the exact user-facing wording. In stale_generation the first number is the source's
// generation and the second the current one; swapping them would still read well, so the test uses
// 3 and 5.
TEST(EffectControls, ErrorTexts) {
  using E = EffectControlErrorKind;
  const std::pair<EffectControlError, const char*> cases[] = {
      {EffectControlError::of(E::ForeignEngine), "effect controls belong to a different engine"},
      {EffectControlError::stale_generation(3, 5), "effect control source generation 3 is stale; current is 5"},
      {EffectControlError::of(E::TopologyMismatch), "effect controls require the same complete routing topology"},
      {EffectControlError::of(E::AddressUnavailable), "effect control address is unavailable"},
      {EffectControlError::of(E::ValueOutOfDomain), "effect control value is outside its portable physical domain"},
      {EffectControlError::of(E::BatchSize), "effect control batch must contain 1..=256 updates"},
      {EffectControlError::of(E::DuplicateTarget), "effect control batch contains a duplicate target"},
      {EffectControlError::of(E::AlreadyCommitted), "effect controls were already committed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(display_text(error), text);
}

// Each copy differs in one field, so each comparison has to stand alone. The connection gain moves
// by the smallest double step above 0.5, which means gains are compared exactly and not within a
// tolerance.
TEST(EffectControls, TopologySnapshotMustMatchExactly) {
  const EffectGraphDocument d = effects_chain();
  const EffectGraphRuntime runtime = runtime_of(d);
  EXPECT_TRUE(runtime.control_topology_matches(d));

  EffectGraphDocument gain = d;
  gain.nodes[8].inputs[0].gain = std::nextafter(0.5, 1.0);
  EffectGraphDocument schema = d;
  schema.schema_version = kSchema - 1;
  EffectGraphDocument echo = d;
  echo.nodes[4].kind = EffectNodeKind::echo(401.0f);
  EffectGraphDocument output = d;
  output.output = 8;
  EffectGraphDocument id = d;
  // Node 4 still names input 3, so this copy no longer connects. That doesn't matter here because
  // the copies are only compared, never prepared.
  id.nodes[2].id = 30;
  for (const EffectGraphDocument* changed : {&gain, &schema, &echo, &output, &id}) {
    EXPECT_FALSE(runtime.control_topology_matches(*changed));
  }
}

// Reset clears sound but not settings: outputs and node states go to zero, while each smoother
// keeps both its value and its target, so a glide would stay where it stands.
TEST(EffectReset, SilencesEveryNodeAndKeepsTheParameters) {
  EffectGraphRuntime runtime = runtime_of(effects_chain());
  ASSERT_TRUE(runtime.set_control_target(2, role(K::level), 0.7));
  for (const StereoFrame f : noise(2000, 3)) runtime.process_block(f.left, f.right);
  EXPECT_FALSE(runtime.is_silent());
  std::vector<std::pair<double, double>> before;
  for (std::size_t n = 0; n < runtime.node_count(); ++n) {
    for (const auto& slot : runtime.node(n).parameters) before.push_back({slot.smoother.value(), slot.smoother.target()});
  }
  runtime.reset_state();
  EXPECT_TRUE(runtime.is_silent());
  // k walks the flat list recorded above, so this loop must visit nodes and slots in the same
  // order as the one that filled it.
  std::size_t k = 0;
  for (std::size_t n = 0; n < runtime.node_count(); ++n) {
    EXPECT_EQ(runtime.output_of(n), StereoFrame{});
    for (const auto& slot : runtime.node(n).parameters) {
      EXPECT_EQ(slot.smoother.value(), before[k].first);
      EXPECT_EQ(slot.smoother.target(), before[k].second);
      ++k;
    }
  }
}

TEST(EffectTransfer, TheNewRuntimeContinuesTheOldSignalBitForBit) {
  for (const EffectGraphDocument& d : {effects_chain(), compensated(), chain_of(runnable_kinds())}) {
    EffectGraphRuntime a = runtime_of(d);
    EffectGraphRuntime twin = runtime_of(d);
    // b renders nothing before the transfer, so whatever it needs to match the twin has to come
    // from a.
    EffectGraphRuntime b = runtime_of(d);
    a.set_tempo(100.0);
    twin.set_tempo(100.0);
    // 3000 frames outlast both the 384-frame compensation line and the chain's 20 ms echo (960
    // frames at 48 kHz), so delayed sound is in flight when the state moves.
    for (const StereoFrame f : noise(3000, 7)) {
      a.process_block(f.left, f.right);
      twin.process_block(f.left, f.right);
    }
    ASSERT_TRUE(b.transfer_state_from(a));
    EXPECT_EQ(b.tempo_bpm(), 100.0);
    const auto input = noise(4096, 8);
    for (std::size_t t = 0; t < input.size(); ++t) {
      const StereoFrame want = twin.process_block(input[t].left, input[t].right);
      ASSERT_EQ(b.process_block(input[t].left, input[t].right), want) << t;
    }
  }
}

// At another sample rate the stored history would not fit, so the transfer is refused as a whole.
// b must stay silent, and a must go on matching its twin, which shows that nothing was taken from
// it before the refusal.
TEST(EffectTransfer, DifferentRatesRefuseAndLeaveBothUnchanged) {
  const EffectGraphDocument d = effects_chain();
  EffectGraphRuntime a = runtime_of(d);
  EffectGraphRuntime twin = runtime_of(d);
  EffectGraphRuntime b = runtime_of(d, 44100.0f);
  for (const StereoFrame f : noise(500, 9)) {
    a.process_block(f.left, f.right);
    twin.process_block(f.left, f.right);
  }
  EXPECT_FALSE(b.same_topology(a));
  EXPECT_FALSE(b.transfer_state_from(a));
  EXPECT_TRUE(b.is_silent());
  for (const StereoFrame f : noise(500, 10)) {
    ASSERT_EQ(a.process_block(f.left, f.right), twin.process_block(f.left, f.right));
  }
}

// A runtime left without nodes shares no topology with a built one, either
// way round, so no hand-off takes it for compatible retained state.
TEST(EffectTransfer, AnEmptiedRuntimeMatchesOnlyAnotherEmptiedOne) {
  EffectGraphRuntime built = runtime_of(effects_chain());
  EffectGraphRuntime source = runtime_of(effects_chain());
  // Moving from a runtime leaves it with no nodes; the moved-from source is read on purpose below,
  // after the node count confirms this.
  EffectGraphRuntime kept = std::move(source);
  EffectGraphRuntime other_source = runtime_of(effects_chain());
  EffectGraphRuntime other_kept = std::move(other_source);
  ASSERT_EQ(source.node_count(), 0u);
  ASSERT_GT(built.node_count(), 0u);
  EXPECT_TRUE(kept.same_topology(built));
  EXPECT_FALSE(built.same_topology(source));
  EXPECT_FALSE(source.same_topology(built));
  // The two tempos differ so that a refusal which had already copied the tempo would be noticed.
  built.set_tempo(90.0);
  source.set_tempo(140.0);
  EXPECT_FALSE(built.transfer_state_from(source));
  EXPECT_EQ(built.tempo_bpm(), 90.0) << "a refused transfer keeps the tempo";
  EXPECT_TRUE(source.same_topology(other_source));
}

// A transfer succeeds even if one node's kind differs. Position 5 changes from chorus to phaser:
// b's phaser starts silent, the echo before it and the phaser after it receive their history, and
// a keeps the chorus state nobody could take.
TEST(EffectTransfer, AChangedKindStartsFreshWhileItsNeighboursKeepTheirState) {
  const EffectGraphDocument d = effects_chain();
  EffectGraphDocument changed = d;
  changed.nodes[5].kind = EffectNodeKind::phaser(4);
  EffectGraphRuntime a = runtime_of(d);
  EffectGraphRuntime b = runtime_of(changed);
  for (const StereoFrame f : noise(2000, 11)) a.process_block(f.left, f.right);
  ASSERT_TRUE(b.transfer_state_from(a));
  ASSERT_NE(b.node(5).processor.phaser(), nullptr);
  EXPECT_TRUE(b.node(5).processor.is_silent(b.node(5).parameters));
  EXPECT_FALSE(b.node(4).processor.is_silent(b.node(4).parameters));
  EXPECT_FALSE(b.node(6).processor.is_silent(b.node(6).parameters));
  ASSERT_NE(a.node(5).processor.chorus(), nullptr);
  EXPECT_FALSE(a.node(5).processor.is_silent(a.node(5).parameters));
}

// After a transfer the smoothers hold the old document's value and aim at the new one's, so a
// settings change doesn't step audibly at the hand-over.
TEST(EffectTransfer, ParametersGlideFromTheOldValueToTheNewDocument) {
  EffectGraphDocument d = effects_chain();
  d.nodes[8].parameters[K::mix] = 0.25;
  d.nodes[4].parameters[K::mix] = 0.25;
  EffectGraphDocument next = d;
  next.nodes[8].parameters[K::mix] = 0.5;
  next.nodes[4].parameters[K::mix] = 0.5;
  EffectGraphRuntime a = runtime_of(d);
  EffectGraphRuntime b = runtime_of(next);
  a.process_block(0.0f, 0.0f);
  ASSERT_TRUE(b.transfer_state_from(a));

  // Finds a slot by key and returns a reference, so later reads follow the smoother. A missing key
  // throws, since there is no slot to refer to.
  const auto slot = [&b](std::size_t node, K key) -> const EffectParameterSlot& {
    for (const auto& s : b.node(node).parameters) {
      if (s.descriptor.key == key) return s;
    }
    throw std::logic_error("no slot");
  };
  const EffectParameterSlot& reverb_mix = slot(8, K::mix);
  EXPECT_EQ(reverb_mix.smoother.value(), 0.25);
  EXPECT_EQ(reverb_mix.smoother.target(), 0.5);
  b.process_block(0.0f, 0.0f);
  // One frame covers the fraction c of the distance, here 0.5 - 0.25 = 0.25, with c taken for 10
  // ms at 48 kHz.
  const double c = OnePoleSmoother::coefficient_for(10.0, 48000.0);
  EXPECT_EQ(reverb_mix.smoother.value(), 0.25 + c * 0.25);
  // The echo's mix slot behaves differently: after a single frame its value already equals the
  // target, with no glide at this level.
  EXPECT_EQ(slot(4, K::mix).smoother.value(), 0.5);
}

// Swapping first and transferring after must not hand the state back: the
// new runtime continues the old signal exactly as a transfer alone does.
TEST(EffectSwap, SwapThenTransferContinuesTheOldSignalBitForBit) {
  for (const EffectGraphDocument& d : {effects_chain(), compensated()}) {
    EffectGraphRuntime a = runtime_of(d);
    EffectGraphRuntime twin = runtime_of(d);
    EffectGraphRuntime b = runtime_of(d);
    for (const StereoFrame f : noise(3000, 21)) {
      a.process_block(f.left, f.right);
      twin.process_block(f.left, f.right);
    }
    // The swap gives b the used state and a the fresh one. A transfer that ignored this would then
    // copy a's fresh state over the live one, which is why swapped nodes carry a state_swapped
    // mark.
    EXPECT_EQ(b.swap_matching_state(a), d.nodes.size());
    ASSERT_TRUE(b.transfer_state_from(a));
    EXPECT_TRUE(a.is_silent());
    // The transfer also clears the marks, so they cover just this one hand-over.
    for (std::size_t i = 0; i < b.node_count(); ++i) EXPECT_FALSE(b.node(i).state_swapped) << i;
    for (const StereoFrame f : noise(4096, 22)) {
      ASSERT_EQ(b.process_block(f.left, f.right), twin.process_block(f.left, f.right));
    }
  }
}

TEST(EffectSwap, AChangedNodeKeepsItsNewStateAndTheOthersSwap) {
  const EffectGraphDocument d = effects_chain();
  EffectGraphDocument changed = d;
  changed.nodes[5].kind = EffectNodeKind::phaser(4);  // was a chorus
  EffectGraphRuntime a = runtime_of(d);
  EffectGraphRuntime b = runtime_of(changed);
  for (const StereoFrame f : noise(2000, 23)) a.process_block(f.left, f.right);
  // The result counts the nodes considered, not those exchanged: it is 9 although position 5 keeps
  // its own state.
  EXPECT_EQ(b.swap_matching_state(a), d.nodes.size());
  ASSERT_NE(b.node(5).processor.phaser(), nullptr);
  EXPECT_TRUE(b.node(5).processor.is_silent(b.node(5).parameters));
  ASSERT_NE(a.node(5).processor.chorus(), nullptr);
  EXPECT_FALSE(a.node(5).processor.is_silent(a.node(5).parameters));
  // Echo, phaser and reverb hold sound over time, so an exchange shows on both sides: b's are
  // active and a's now hold the unused state.
  for (const std::size_t i : {4u, 6u, 8u}) {
    EXPECT_FALSE(b.node(i).processor.is_silent(b.node(i).parameters)) << i;
    EXPECT_TRUE(a.node(i).processor.is_silent(a.node(i).parameters)) << i;
  }
  EXPECT_FALSE(b.node(5).state_swapped);
  EXPECT_TRUE(b.node(4).state_swapped);
}

// The count is again that of nodes considered, limited by the smaller graph: 3 against 9. It is 3
// even though the rates differ and nothing moves, so callers can't read it as a number of
// successful swaps.
TEST(EffectSwap, DifferentRatesSwapNothingAndCountTheSmallerRuntime) {
  EffectGraphRuntime a = runtime_of(effects_chain());
  EffectGraphRuntime b = runtime_of(compensated(), 44100.0f);
  for (const StereoFrame f : noise(500, 24)) a.process_block(f.left, f.right);
  EXPECT_EQ(b.swap_matching_state(a), 3u);
  EXPECT_TRUE(b.is_silent());
  EXPECT_FALSE(a.is_silent());
}

// The debug names are not the enumerator names: ForeignEngine prints as WrongEngine and BatchSize
// as InvalidCount. Renaming an enumerator must therefore leave these strings alone. An admission
// error prints nested, with the layout error inside.
TEST(EffectControls, DebugFormNamesTheVariant) {
  const dsp::AdmissionError layout(dsp::StorageLayoutError::CapacityOverflow);
  const std::pair<EffectControlError, std::string> cases[] = {
      {EffectControlError::admission_failed(layout), "Resource(Layout(CapacityOverflow))"},
      {EffectControlError::of(EffectControlErrorKind::ForeignEngine), "WrongEngine"},
      {EffectControlError::stale_generation(3, 4), "StaleGeneration { expected: 3, actual: 4 }"},
      {EffectControlError::of(EffectControlErrorKind::TopologyMismatch), "InvalidTopology"},
      {EffectControlError::of(EffectControlErrorKind::AddressUnavailable), "UnknownParameter"},
      {EffectControlError::of(EffectControlErrorKind::ValueOutOfDomain), "InvalidValue"},
      {EffectControlError::of(EffectControlErrorKind::BatchSize), "InvalidCount"},
      {EffectControlError::of(EffectControlErrorKind::DuplicateTarget), "DuplicateParameter"},
      {EffectControlError::of(EffectControlErrorKind::AlreadyCommitted), "AlreadyCommitted"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_text(error), text);
}

// With a beat length the rate is bpm / 60 / beats, held between 0.02 and 30 Hz: 90 bpm over 1 beat
// gives 1.5, 1000 over 0.1 gives about 167 and becomes 30, 1 over 8 gives about 0.002 and becomes
// 0.02. Zero beats selects the free rate in the first entry, 3.8.
TEST(StereoMotion, RatesFollowTheTempo) {
  struct Case {
    double beats, bpm, hz;
  };
  for (const Case c : {Case{1, 90, 1.5}, Case{0.1, 1000, 30}, Case{8, 1, 0.02}, Case{0, 200, 3.8}}) {
    StereoMotionState s;
    s.values = {3.8, 0.55, 0, 0.5, 0, 1, c.beats};
    EXPECT_DOUBLE_EQ(stereo_motion_rate(s, c.bpm), c.hz) << c.beats << " beats at " << c.bpm;
  }
}

TEST(StereoMotion, AutoPanHoldsTheEdgeAndDryWetZeroPassesThrough) {
  StereoMotionState pan;
  pan.mode = 1;
  // At 0.5 Hz a sixth of a cycle is a third of a second, more than 4000 frames at any rate above
  // 12 kHz, so the pan stays at the right edge for the whole loop. There the left is exactly 0 and
  // the right is raised by √2.
  pan.values = {0.5, 1.0, 0.0, 0.5, 0.5, 1.0, 0.0};
  // The wave stays at or above 0.5 for the first sixth of a cycle.
  for (int t = 0; t < 4000; ++t) {
    const StereoFrame y = stereo_motion_process(pan, 0.5f, 0.5f, 120.0);
    ASSERT_EQ(y.left, 0.0f) << t;
    ASSERT_EQ(y.right, 0.5f * std::sqrt(2.0f)) << t;
  }
  StereoMotionState dry = pan;
  // Entry 5 is the dry/wet share; at 0 the input must return bit for bit, even from a state that
  // has already been running.
  dry.values[5] = 0.0;
  EXPECT_EQ(stereo_motion_process(dry, 0.3f, -0.7f, 120.0), (StereoFrame{0.3f, -0.7f}));

  StereoMotionState tremolo;
  tremolo.values = {1.0, 1.0, 0.0, 0.5, 180.0, 1.0, 0.0};
  // Starting at half a cycle puts the two channels at opposite ends of the wave: left fully muted,
  // right unchanged.
  tremolo.phase = 0.5;
  const StereoFrame y = stereo_motion_process(tremolo, 1.0f, 1.0f, 120.0);
  EXPECT_EQ(y.left, 0.0f);
  EXPECT_EQ(y.right, 1.0f);
}

TEST(RuntimeNodes, ChangesApplyOnlyWhenTheNarrowedValuesDiffer) {
  std::vector<double> v = {3, 0.8, 0.5, 0.7, 0.35, 14, 6};
  ChorusNode chorus(chorus_line_frames(48000.0f), 48000.0f, v);
  // The next float above 0.8f is the smallest change that survives narrowing from double, so
  // update must act on it, and for both channels.
  v[1] = std::nextafter(0.8f, 1.0f);
  chorus.update(v);
  EXPECT_EQ(chorus.left().settings().rate_hz, std::nextafter(0.8f, 1.0f));
  EXPECT_EQ(chorus.right().settings().rate_hz, std::nextafter(0.8f, 1.0f));

  // Out-of-range settings are limited on construction: feedback 0.97 becomes 0.95.
  PhaserNode phaser(6, 48000.0f, std::vector<double>{0.3, 0.8, 0.97, 0.6});
  EXPECT_EQ(phaser.left().feedback(), 0.95f);
  EXPECT_EQ(phaser.right().feedback(), 0.95f);

  SoftClipperNode clipper(ClipperCurve::hard, std::vector<double>{20.0, 1.0});
  EXPECT_EQ(clipper.channels()[0].drive, 10.0f);
  EXPECT_EQ(clipper.channels()[1].drive, 10.0f);
  // Drive 20 was limited to 10, so 0.05 becomes 0.5 and -0.5 becomes -5, which the hard curve cuts
  // to -1.
  EXPECT_EQ(clipper.process({0.05f, -0.5f}), (StereoFrame{0.5f, -1.0f}));
}

// Random valid documents over the runnable kinds: outputs stay finite and
// within range and no rendered frame allocates.
TEST(EffectGraphRuntime, SeededSoak) {
  std::mt19937 rng(45);
  const auto kinds = runnable_kinds();
  for (int doc = 0; doc < 24; ++doc) {
    EffectGraphDocument d{kSchema, {make_node(1, of(EffectKind::input))}, 1};
    const int count = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 2);
      EffectNodeKind kind = kinds[rng() % kinds.size()];
      // These two kinds need a size of their own: 2 to 12 for the phaser and 1 to 3000 ms for the
      // echo.
      if (kind.tag == EffectKind::phaser) kind = EffectNodeKind::phaser(2 + rng() % 11);
      if (kind.tag == EffectKind::echo) kind = EffectNodeKind::echo(1.0f + static_cast<float>(rng() % 3000));
      std::vector<EffectConnection> inputs = {{id - 1, 1.0}};
      // The optional second source is drawn from ids 1 to id - 2, so it never repeats the
      // predecessor or points forward. Id 2 is excluded because the modulus would be zero.
      if (id > 2 && rng() % 2) inputs.push_back({1 + static_cast<std::uint32_t>(rng() % (id - 2)), 0.5});
      std::map<EffectParameterKey, double> parameters;
      for (const ParameterDescriptor& p : node_parameter_descriptors(kind)) {
        // About half the parameters stay at their defaults. The rest are drawn across the
        // descriptor's full range, with integer ones rounded to whole numbers.
        if (rng() % 2) continue;
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        parameters[p.key] = p.integer ? std::round(p.min + u * (p.max - p.min)) : p.min + u * (p.max - p.min);
      }
      d.nodes.push_back(make_node(id, kind, std::move(inputs), std::move(parameters)));
    }
    d.output = static_cast<std::uint32_t>(d.nodes.size());
    const float rate = (rng() % 2) ? 48000.0f : 44100.0f;
    auto prepared = fx_graph::prepare_runtime(d, rate);
    ASSERT_TRUE(prepared) << doc << ": " << prepared.error().display_text();
    EffectGraphRuntime runtime = EffectGraphRuntime::construct(*prepared);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    // Counting starts after construction, whose allocations are expected, and covers the whole
    // render loop.
    test_support::AllocationCounter counter;
    for (int t = 0; t < 10000; ++t) {
      const StereoFrame y = runtime.process_block(u(rng), u(rng));
      ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << doc << " at " << t;
      ASSERT_LE(std::fabs(y.left), 1e6f);
      ASSERT_LE(std::fabs(y.right), 1e6f);
    }
    EXPECT_EQ(counter.count(), 0u) << doc;
  }
}

// Random documents over every runnable kind, with second inputs (and so
// compensation lines where a source has latency): the run render, in
// pieces of uneven length, gives every frame the bits of the frame-by-frame
// render, through a control move mid-way.
TEST(EffectGraphRuntime, RunRenderKeepsTheFrameByFrameBits) {
  std::mt19937 rng(71);
  const auto kinds = runnable_kinds();
  for (int doc = 0; doc < 16; ++doc) {
    EffectGraphDocument d{kSchema, {make_node(1, of(EffectKind::input))}, 1};
    const int count = 2 + static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 2);
      // Kinds are taken from the list in turn, with a start that moves by 5 per document, instead
      // of being left to chance.
      EffectNodeKind kind = kinds[(static_cast<std::size_t>(doc) * 5 + static_cast<std::size_t>(i)) % kinds.size()];
      if (kind.tag == EffectKind::phaser) kind = EffectNodeKind::phaser(2 + rng() % 11);
      if (kind.tag == EffectKind::echo) kind = EffectNodeKind::echo(1.0f + static_cast<float>(rng() % 300));
      std::vector<EffectConnection> inputs = {{id - 1, rng() % 3 == 0 ? 0.75 : 1.0}};
      if (id > 2 && rng() % 2) inputs.push_back({1 + static_cast<std::uint32_t>(rng() % (id - 2)), 0.5});
      d.nodes.push_back(make_node(id, kind, std::move(inputs)));
    }
    d.output = static_cast<std::uint32_t>(d.nodes.size());
    auto prepared = fx_graph::prepare_runtime(d, 48000.0f);
    ASSERT_TRUE(prepared) << doc << ": " << prepared.error().display_text();
    EffectGraphRuntime framewise = EffectGraphRuntime::construct(*prepared);
    // Both runtimes come from one preparation, so any difference can only arise from the way they
    // are rendered.
    EffectGraphRuntime runs = EffectGraphRuntime::construct(*prepared);
    const ParameterDescriptor moved = framewise.node(2).parameters.empty()
                                          ? ParameterDescriptor{}
                                          : framewise.node(2).parameters.front().descriptor;
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    std::vector<float> left, right;
    std::size_t frame = 0;
    while (frame < 6000) {
      // Pieces are at most 200 frames long, so at least one must start inside this 200-frame
      // window and the control move can't be skipped. Both runtimes get it at the same frame; a
      // node without parameters gets none.
      if (frame >= 2000 && frame < 2200 && !framewise.node(2).parameters.empty()) {
        // The low byte of the identity is the role part of the address.
        const auto role = static_cast<std::uint8_t>(moved.identity() & 0xff);
        const double v = moved.min + (moved.max - moved.min) * 0.8;
        ASSERT_TRUE(framewise.set_control_target(d.nodes[2].id, role, v));
        ASSERT_TRUE(runs.set_control_target(d.nodes[2].id, role, v));
      }
      const std::size_t piece = 1 + rng() % 200;
      left.resize(piece);
      right.resize(piece);
      for (std::size_t i = 0; i < piece; ++i) {
        // 900 frames of noise followed by 2100 of zeros, repeated, take the render through tails,
        // silence and waking up again.
        left[i] = (frame + i) % 3000 < 900 ? u(rng) : 0.0f;
        right[i] = -0.5f * left[i];
      }
      std::vector<StereoFrame> expected(piece);
      // The frame-by-frame render must come first, because process overwrites left and right with
      // its output.
      for (std::size_t i = 0; i < piece; ++i) expected[i] = framewise.process_block(left[i], right[i]);
      runs.process(left, right);
      for (std::size_t i = 0; i < piece; ++i) {
        // Comparing bits is stricter than comparing floats: 0.0 and -0.0 count as different.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(left[i]), std::bit_cast<std::uint32_t>(expected[i].left))
            << doc << " frame " << frame + i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(right[i]), std::bit_cast<std::uint32_t>(expected[i].right))
            << doc << " frame " << frame + i;
      }
      frame += piece;
    }
    EXPECT_EQ(runs.is_silent(), framewise.is_silent()) << doc;
  }
}

} // namespace
} // namespace fx
