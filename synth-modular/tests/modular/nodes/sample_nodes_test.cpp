// The sample player and granular nodes: their settings from controls and
// inputs, the playback rate from the tuning law, their outputs, the birth
// bound table decision, and the node states in a voice (construction,
// note starts, resets, checkpoint copies and the planned storage).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "synth/modular/nodes/adapters/sample.hpp"
#include "synth/modular/runtime/checkpoint/state_copy.hpp"
#include "synth/modular/runtime/dispatch/node_runtime.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/storage/voice.hpp"
#include "synth/sample/prepared/levels.hpp"
#include "test_support/alloc_counter.hpp"
#include "synth_test/bits.hpp"
#include "synth_test/sinc_reader.hpp"

namespace synth {
namespace {

namespace ss = dsp::sample_sinc;
using sample::GrainWindowShape;

using synth_test::sinc_reader;

// A stereo patch sample of `frames` frames, root 440 Hz.
PreparedPatchSample patch_sample(std::size_t frames, std::uint32_t rate = 44100) {
  auto asset = std::make_shared<sample::SampleAsset>();
  asset->sample_rate = rate;
  for (std::size_t f = 0; f < frames; ++f) {
    asset->left.push_back(std::sin(0.05f * static_cast<float>(f)));
    asset->right.push_back(0.5f * std::cos(0.031f * static_cast<float>(f)));
  }
  auto prepared = sample::sample_preparation::prepare(asset, sample::SampleEdge::Clamp, sinc_reader());
  if (!prepared) ADD_FAILURE() << prepared.error().reason;
  return PreparedPatchSample{prepared->sample, 440.0, prepared->storage};
}

std::vector<float> defaults(NodeType type) {
  std::vector<float> c;
  for (const ParameterDomain& row : parameter_descriptors(NodeKind{type, 0, 0, 8})) c.push_back(row.default_value);
  return c;
}

// Player inputs: frequency at the root, level multiplier 1.
std::array<float, 10> player_inputs(float frequency = 440.0f) {
  std::array<float, 10> in{};
  in[0] = frequency;
  in[8] = 1.0f;
  return in;
}

std::array<float, 12> granular_inputs(bool gate) {
  std::array<float, 12> in{};
  in[0] = 440.0f;
  in[7] = gate ? 1.0f : 0.0f;
  in[11] = 1.0f;
  return in;
}

using synth_test::same_bits;

// ---- sample player ----

TEST(SamplePlayerNode, SettingsFromControlsAndInputs) {
  const struct Case {
    float loop_control;
    std::uint8_t mode;
  } modes[] = {{0.0f, 0}, {1.0f, 1}, {1.99f, 1}, {2.0f, 2}, {7.0f, 2}, {300.0f, 2},
               {-1.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case& c : modes) {
    std::vector<float> controls = defaults(NodeType::SamplePlayer);
    controls[8] = c.loop_control;
    EXPECT_EQ(sample_player_node::settings(controls, player_inputs()).loop_mode, c.mode) << c.loop_control;
  }
  std::vector<float> controls = defaults(NodeType::SamplePlayer);
  std::array<float, 10> in = player_inputs();
  controls[5] = 0.25f;
  controls[6] = 0.75f;
  controls[7] = 0.125f;
  controls[9] = 30.0f;
  in[7] = 12.5f;
  controls[10] = 0.25f;
  controls[11] = 0.49f;
  sample::SamplePlayerSettings s = sample_player_node::settings(controls, in);
  EXPECT_EQ(s.sample_start, 0.25f);
  EXPECT_EQ(s.sample_end, 0.75f);
  EXPECT_EQ(s.sample_offset, 0.125f);
  EXPECT_EQ(s.crossfade, 42.5f);
  EXPECT_EQ(s.crossfade_curve, 0.25f);
  EXPECT_EQ(s.retrigger, 0);
  EXPECT_EQ(s.freeze, 0);
  // The freeze input counts while the control is off.
  in[9] = 0.5f;
  EXPECT_EQ(sample_player_node::settings(controls, in).freeze, 1);
  controls[12] = 1.0f;
  in[9] = 0.0f;
  EXPECT_EQ(sample_player_node::settings(controls, in).freeze, 1);
}

// At the root frequency and speed 1 a 44.1 kHz sample in a 48 kHz voice
// steps 0.91875 frames; speed and frequency scale the step, and the speed
// sum is held to +-4.
TEST(SamplePlayerNode, RateFromTheTuningLawAndSpeed) {
  const PreparedPatchSample sample = patch_sample(4000);
  const struct Case {
    float speed;
    float speed_offset;
    float frequency;
    double step;
  } cases[] = {
      {1.0f, 0.0f, 440.0f, 0.91875},
      {1.0f, 0.5f, 440.0f, 1.5 * 0.91875},
      {1.0f, 0.0f, 880.0f, 2.0 * 0.91875},
      {3.0f, 2.5f, 440.0f, 4.0 * 0.91875},
  };
  for (const Case& c : cases) {
    SamplePlayerNode node = sample_player_node::create(sample, 48000.0);
    std::vector<float> controls = defaults(NodeType::SamplePlayer);
    controls[4] = c.speed;
    std::array<float, 10> in = player_inputs(c.frequency);
    in[3] = c.speed_offset;
    std::array<float, 4> out{};
    sample_player_node::note_start(node, false);
    sample_player_node::process(node, in, controls, out);
    const double before = node.player.playhead();
    sample_player_node::process(node, in, controls, out);
    EXPECT_DOUBLE_EQ(node.player.playhead() - before, c.step) << c.speed << " " << c.frequency;
  }
}

// Speed -1 with note start 0 plays the region backwards from its last frame.
TEST(SamplePlayerNode, NegativeSpeedPlaysTheRegionBackwardsFromItsEnd) {
  const PreparedPatchSample sample = patch_sample(1000, 48000);
  SamplePlayerNode node = sample_player_node::create(sample, 48000.0);
  std::vector<float> controls = defaults(NodeType::SamplePlayer);
  controls[4] = -1.0f;
  controls[5] = 0.25f;
  controls[6] = 0.75f;
  std::array<float, 4> out{};
  sample_player_node::note_start(node, false);
  for (int i = 0; i < 3; ++i) {
    sample_player_node::process(node, player_inputs(), controls, out);
    EXPECT_FLOAT_EQ(out[2], static_cast<float>((749.0 - i) / 999.0));
  }
}

// Output 0 and 1 scale by control 3 times input 8; output 2 is the position
// in the whole sample and reaches 1 at its last frame whatever the region;
// output 3 rises once the one-shot has left its region.
TEST(SamplePlayerNode, LevelPositionAndEnded) {
  const PreparedPatchSample sample = patch_sample(200, 48000);
  std::vector<float> unity = defaults(NodeType::SamplePlayer);
  unity[5] = 0.5f;
  std::vector<float> doubled = unity;
  doubled[3] = 2.0f;
  SamplePlayerNode a = sample_player_node::create(sample, 48000.0);
  SamplePlayerNode b = sample_player_node::create(sample, 48000.0);
  SamplePlayerNode silent = sample_player_node::create(sample, 48000.0);
  sample_player_node::note_start(a, false);
  sample_player_node::note_start(b, false);
  sample_player_node::note_start(silent, false);
  std::array<float, 10> half = player_inputs();
  half[8] = 0.5f;
  std::array<float, 10> zero = player_inputs();
  zero[8] = 0.0f;
  float highest = 0.0f;
  bool ended = false;
  for (int i = 0; i < 101; ++i) {
    std::array<float, 4> oa{}, ob{}, os{};
    sample_player_node::process(a, player_inputs(), unity, oa);
    sample_player_node::process(b, half, doubled, ob);
    sample_player_node::process(silent, zero, doubled, os);
    EXPECT_TRUE(same_bits(oa[0], ob[0]) && same_bits(oa[1], ob[1])) << i;
    EXPECT_EQ(os[0], 0.0f);
    EXPECT_EQ(os[1], 0.0f);
    if (i == 0) { EXPECT_NE(oa[0], 0.0f); }
    if (i == 99) { EXPECT_EQ(oa[2], 1.0f); }
    if (i < 99) { EXPECT_LT(oa[2], 1.0f); }
    highest = std::max(highest, oa[2]);
    ended = ended || oa[3] == 1.0f;
    if (i < 99) { EXPECT_EQ(oa[3], 0.0f) << i; }
  }
  EXPECT_EQ(highest, 1.0f);
  EXPECT_TRUE(ended);
  // A region ending before the last frame never reaches 1 while it sounds.
  std::vector<float> early = defaults(NodeType::SamplePlayer);
  early[6] = 0.5f;
  SamplePlayerNode c = sample_player_node::create(sample, 48000.0);
  sample_player_node::note_start(c, false);
  bool c_ended = false;
  for (int i = 0; i < 150; ++i) {
    std::array<float, 4> oc{};
    sample_player_node::process(c, player_inputs(), early, oc);
    if (!c_ended) EXPECT_LE(oc[2], 99.0f / 199.0f);
    else EXPECT_EQ(oc[0], 0.0f);
    c_ended = oc[3] == 1.0f;
  }
  // A one-frame sample divides by 1.
  const PreparedPatchSample one = patch_sample(1, 48000);
  SamplePlayerNode d = sample_player_node::create(one, 48000.0);
  sample_player_node::note_start(d, false);
  std::array<float, 4> od{};
  sample_player_node::process(d, player_inputs(), defaults(NodeType::SamplePlayer), od);
  EXPECT_EQ(od[2], 0.0f);
}

// Control 12 holds the position: the same frame repeats, while the
// displacement (control 13 plus input 4 times control 14) still moves the read.
TEST(SamplePlayerNode, FreezeRepeatsTheFrameWhileTheDisplacementMoves) {
  const PreparedPatchSample sample = patch_sample(1000, 48000);
  SamplePlayerNode node = sample_player_node::create(sample, 48000.0);
  std::vector<float> controls = defaults(NodeType::SamplePlayer);
  controls[7] = 0.5f;
  controls[12] = 1.0f;
  std::array<float, 4> first{}, again{}, moved{};
  sample_player_node::note_start(node, false);
  sample_player_node::process(node, player_inputs(), controls, first);
  sample_player_node::process(node, player_inputs(), controls, again);
  EXPECT_TRUE(same_bits(first[0], again[0]) && same_bits(first[1], again[1]));
  EXPECT_EQ(first[2], again[2]);
  std::array<float, 10> in = player_inputs();
  in[4] = 0.05f;
  controls[14] = 2.0f;
  sample_player_node::process(node, in, controls, moved);
  EXPECT_EQ(moved[2], first[2]);
  const double p = node.player.playhead() + 0.1 * 999.0;
  const dsp::sample_sinc::SincPair expected = sample.sample->read(p, 1.0);
  EXPECT_FLOAT_EQ(moved[0], expected[0]);
  EXPECT_FLOAT_EQ(moved[1], expected[1]);
  EXPECT_NE(moved[0], first[0]);
}

// ---- granular ----

TEST(GranularNode, SettingsFromControlsAndInputs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct Case {
    float value;
    GrainWindowShape shape;
    std::uint8_t boundary;
  } cases[] = {
      {0.0f, GrainWindowShape::Hann, 0},      {1.0f, GrainWindowShape::Triangle, 1},
      {2.7f, GrainWindowShape::Gaussian, 2},  {3.0f, GrainWindowShape::Tukey, 2},
      {5.0f, GrainWindowShape::Tukey, 2},     {7.0f, GrainWindowShape::Tukey, 2},
      {-3.0f, GrainWindowShape::Hann, 0},     {nan, GrainWindowShape::Hann, 0},
      {1.9f, GrainWindowShape::Triangle, 1},  {1e30f, GrainWindowShape::Tukey, 2},
  };
  for (const Case& c : cases) {
    std::vector<float> controls = defaults(NodeType::Granular);
    controls[18] = c.value;
    controls[24] = c.value;
    const sample::GranularSettings s = granular_node::settings(controls, granular_inputs(false));
    EXPECT_EQ(s.window_shape, c.shape) << c.value;
    EXPECT_EQ(s.boundary, c.boundary) << c.value;
  }
  std::vector<float> controls = defaults(NodeType::Granular);
  std::array<float, 12> in = granular_inputs(false);
  controls[5] = 0.25f;
  in[4] = 0.5f;
  controls[26] = -0.25f;
  controls[8] = 30.0f;
  in[5] = 2.0f;
  controls[9] = 50.0f;
  in[6] = 7.0f;
  controls[12] = 0.5f;
  in[9] = -0.25f;
  controls[25] = 16777216.0f;
  controls[22] = 0.0f;
  sample::GranularSettings s = granular_node::settings(controls, in);
  EXPECT_EQ(s.scan_position, 0.125f);
  EXPECT_EQ(s.density, 32.0f);
  EXPECT_EQ(s.duration, 57.0f);
  EXPECT_EQ(s.pan, 0.25f);
  EXPECT_EQ(s.seed, 16777216u);
  EXPECT_EQ(s.restart_on_note, 0);
  EXPECT_EQ(s.freeze, 0);
  in[10] = 1.0f;
  EXPECT_EQ(granular_node::settings(controls, in).freeze, 1);
  controls[25] = 1e30f;
  EXPECT_EQ(granular_node::settings(controls, in).seed, 0xFFFFFFFFu);
  controls[25] = -5.0f;
  EXPECT_EQ(granular_node::settings(controls, in).seed, 0u);
}

TEST(GranularNode, BirthWindowPlan) {
  const struct Case {
    const char* name;
    std::uint32_t capacity;
    std::size_t control;
    float value;
    bool tabled;
  } cases[] = {
      // 1024 masked entries hold less than 8 grains at 40 per second.
      {"defaults", 8, 3, 1.0f, true},
      // 8192 masked entries hold 64 grains at 1000 per second.
      {"dense", 64, 8, 1000.0f, false},
      {"triangle", 8, 18, 1.0f, false},
      {"duration spread", 8, 15, 0.25f, false},
      // A varying interval leaves the masked check out.
      {"interval spread", 64, 16, 0.5f, true},
      {"silent", 8, 8, 0.0f, true},
  };
  for (const Case& c : cases) {
    std::vector<float> controls = defaults(NodeType::Granular);
    controls[c.control] = c.value;
    if (c.control == 16) controls[8] = 1000.0f;
    const auto window = GranularNode::plan_birth_window(48000.0, c.capacity, controls);
    EXPECT_EQ(window.has_value(), c.tabled) << c.name;
    if (window) {
      EXPECT_EQ(window->length, 4800u) << c.name;
      EXPECT_EQ(window->shape, GrainWindowShape::Hann);
      EXPECT_EQ(window->width32, 0.5f);
      EXPECT_EQ(window->peak32, 0.5f);
    }
  }
  // The rate is clamped, and the window is that of a grain born at it.
  std::vector<float> controls = defaults(NodeType::Granular);
  controls[18] = 2.0f;
  controls[19] = 0.3f;
  controls[9] = 10.01f;
  const auto low = GranularNode::plan_birth_window(1000.0, 8, controls);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->length, 81u);
  EXPECT_EQ(low->shape, GrainWindowShape::Gaussian);
  EXPECT_EQ(low->gaussian_edge, std::exp(-0.5 / (static_cast<double>(0.3f) * static_cast<double>(0.3f))));
  EXPECT_EQ(GranularNode::plan_birth_window(std::numeric_limits<double>::quiet_NaN(), 8, controls)->length, 481u);
}

// Every spread 0, density 40 and 100 ms at 48 kHz with the gate high: a
// grain every 1200 samples, four alive at once; the outputs count them,
// flag each launch and give the scan position; input 11 at 0 silences.
TEST(GranularNode, OutputsOfASteadyCloud) {
  const PreparedPatchSample sample = patch_sample(48000, 48000);
  GranularNode node = granular_node::create(sample, 48000.0, 8, 7, std::nullopt);
  GranularNode muted = granular_node::create(sample, 48000.0, 8, 7, std::nullopt);
  const std::vector<float> controls = defaults(NodeType::Granular);
  std::array<float, 12> quiet = granular_inputs(true);
  quiet[11] = 0.0f;
  std::vector<int> launches;
  float most = 0.0f;
  bool sounded = false;
  for (int i = 0; i < 9600; ++i) {
    std::array<float, 5> out{}, silent{};
    granular_node::process(node, granular_inputs(true), controls, out);
    granular_node::process(muted, quiet, controls, silent);
    if (out[3] == 1.0f) launches.push_back(i);
    most = std::max(most, out[2]);
    sounded = sounded || out[0] != 0.0f;
    EXPECT_EQ(out[4], 0.5f);
    EXPECT_EQ(silent[0], 0.0f);
    EXPECT_EQ(silent[1], 0.0f);
    EXPECT_EQ(silent[2], out[2]);
  }
  // The gate's rising edge launches at once.
  ASSERT_EQ(launches.size(), 8u);
  for (std::size_t k = 0; k < launches.size(); ++k) EXPECT_EQ(launches[k], static_cast<int>(1200 * k));
  EXPECT_EQ(most, 4.0f);
  EXPECT_TRUE(sounded);
}

// ---- node states in a voice ----

struct SampleVoice {
  CompiledPatch program;
  VoiceStoragePlan plan;
  PreparedResources resources;
  std::vector<NodeRuntime> nodes;
  std::vector<float> out;

  NodeRuntime& node() { return nodes[0]; }
  const CompiledNode& row() const { return program.nodes[0]; }

  void run(std::span<const float> inputs) {
    VoiceTransport transport{};
    const VoiceFrame frame{&transport};
    ASSERT_TRUE(dispatch_node_f32(node(), inputs, false, frame, false, 48000.0f, out, {}));
  }
};

// A table of the node's birth window in its grain-window slot: its first
// `frames` values (all of them when 0).
dsp::SharedBacking<GrainWindowTable> window_table(const sample::GrainWindow& window, std::size_t frames = 0) {
  std::vector<double> values = sample::BirthBoundTable::create(window).values;
  if (frames != 0) values.resize(frames);
  return dsp::SharedBacking<GrainWindowTable>::create(std::nullopt, GrainWindowTable{std::move(values), std::nullopt});
}

SampleVoice sample_voice(NodeKind kind, std::vector<std::uint32_t> cabled, bool tabled = false,
                         std::uint64_t voice = 0, std::size_t table_frames = 0) {
  ProgramBuilder b;
  b.node(1, kind, {}, 7).node(2, NodeKind{NodeType::Output}).node(3, NodeKind{NodeType::Constant}).output(2);
  b.cable({1, 0}, {2, 0});
  for (std::uint32_t port : cabled) b.cable({3, 0}, {1, static_cast<std::uint8_t>(port)});
  SampleVoice v;
  v.program = b.build();
  v.program.assets.samples = 1;
  auto plan = VoiceStoragePlan::build(v.program, 48000.0);
  if (!plan) ADD_FAILURE() << "sample voice plans";
  v.plan = std::move(*plan);
  v.resources.samples.push_back(patch_sample(20000, 44100));
  v.resources.grain_windows.resize(v.program.nodes.size());
  if (tabled && v.plan.nodes[0].birth_window) {
    v.resources.grain_windows[0].emplace(window_table(*v.plan.nodes[0].birth_window, table_frames));
  }
  v.nodes = prepared_resources::build_node_runtimes(v.plan, v.program, voice, 4, 48000.0, v.resources,
                                                    base::CpuFeatures{});
  v.out.assign(v.row().output_count, 0.0f);
  return v;
}

std::vector<float> voice_inputs(std::size_t n, std::size_t gate_port) {
  std::vector<float> in(n, 0.0f);
  in[0] = 440.0f;
  in[n == 10 ? 8 : 11] = 1.0f;
  if (gate_port < n) in[gate_port] = 1.0f;
  return in;
}

// A note start asks for a start only while the gate port has no cable.
TEST(SampleNodeStates, NoteStartWaitsForACabledGate) {
  const struct Case {
    NodeKind kind;
    std::uint32_t gate;
  } cases[] = {{NodeKind{NodeType::SamplePlayer}, 5}, {NodeKind{NodeType::Granular, 0, 0, 8}, 7}};
  for (const Case& c : cases) {
    SampleVoice open = sample_voice(c.kind, {});
    SampleVoice cabled = sample_voice(c.kind, {c.gate});
    node_events::start_node(open.node(), open.row());
    node_events::start_node(cabled.node(), cabled.row());
    const std::vector<float> in = voice_inputs(open.row().input_count, 99);
    float open_peak = 0.0f;
    for (int i = 0; i < 64; ++i) {
      open.run(in);
      cabled.run(in);
      open_peak = std::max(open_peak, std::fabs(open.out[0]));
      EXPECT_EQ(cabled.out[0], 0.0f) << static_cast<int>(c.kind.type);
    }
    EXPECT_GT(open_peak, 0.0f) << static_cast<int>(c.kind.type);
    // The gate's rising edge starts the cabled one.
    cabled.run(voice_inputs(open.row().input_count, c.gate));
    if (c.kind.type == NodeType::Granular) { EXPECT_EQ(cabled.out[3], 1.0f); }
    for (int i = 0; i < 64; ++i) cabled.run(voice_inputs(open.row().input_count, c.gate));
    EXPECT_NE(cabled.out[0], 0.0f) << static_cast<int>(c.kind.type);
  }
}

// A granular node reads the window table of its grain-window slot, and a
// table holding only its first values (the instrument's window budget ran
// out) plays the same bits as no table at all.
TEST(SampleNodeStates, GranularVoicesReadTheirSlotsWindowTable) {
  const NodeKind kind{NodeType::Granular, 0, 0, 8};
  SampleVoice bare = sample_voice(kind, {});
  ASSERT_TRUE(bare.row().granular && bare.row().granular->birth_bound_table == 0u);
  EXPECT_FALSE(bare.node().state.get<GranularNode>()->cloud.cache().table());
  const std::size_t cuts[] = {0, 3, 100};
  for (const std::size_t frames : cuts) {
    SampleVoice plain = sample_voice(kind, {});
    SampleVoice tabled = sample_voice(kind, {}, true, 0, frames);
    const auto& table = tabled.node().state.get<GranularNode>()->cloud.cache().table();
    ASSERT_TRUE(table) << frames;
    // Borrowed: the very values of the shared slot.
    EXPECT_EQ(table->read().data(), (*tabled.resources.grain_windows[0])->values.data()) << frames;
    std::vector<float> in = voice_inputs(plain.row().input_count, 7);
    node_events::start_node(plain.node(), plain.row());
    node_events::start_node(tabled.node(), tabled.row());
    for (int i = 0; i < 6000; ++i) {
      plain.run(in);
      tabled.run(in);
      ASSERT_TRUE(same_bits(plain.out[0], tabled.out[0]) && same_bits(plain.out[1], tabled.out[1]))
          << frames << " at " << i;
    }
  }
}

// Render, copy into a twin, render on: both continue bit for bit, and no
// step, note start, reset or copy allocates. The planned state storage is
// what building the state allocates.
TEST(SampleNodeStates, TwinCopyStorageAndNoAllocation) {
  // Three grains keep the window cache empty.
  const NodeKind kinds[] = {NodeKind{NodeType::SamplePlayer}, NodeKind{NodeType::Granular, 0, 0, 8},
                            NodeKind{NodeType::Granular, 0, 0, 3}};
  for (const NodeKind& kind : kinds) {
    for (const bool tabled : {false, true}) {
      if (tabled && kind.type != NodeType::Granular) continue;
      SampleVoice live = sample_voice(kind, {}, tabled, 0);
      SampleVoice twin = sample_voice(kind, {}, tabled, 1);
      // Default granular controls get a table; the row decides whether it is bound.
      ASSERT_EQ(live.plan.nodes[0].birth_window.has_value(), kind.type == NodeType::Granular);
      const std::size_t n = live.row().input_count;
      std::vector<float> in = voice_inputs(n, kind.type == NodeType::Granular ? 7 : 99);
      if (kind.type == NodeType::SamplePlayer) {
        live.node().controls[8] = 1.0f;
        live.node().controls[9] = 20.0f;
        twin.node().controls[8] = 1.0f;
        twin.node().controls[9] = 20.0f;
      } else {
        live.node().controls[11] = 700.0f;
        twin.node().controls[11] = 700.0f;
        live.node().controls[10] = 0.3f;
        twin.node().controls[10] = 0.3f;
      }
      test_support::AllocationCounter counter;
      node_events::start_node(live.node(), live.row());
      for (int i = 0; i < 3000; ++i) live.run(in);
      ASSERT_TRUE(node_state_copy::copy_source_state(twin.node().state, live.node().state));
      for (int i = 0; i < 3000; ++i) {
        live.run(in);
        twin.run(in);
        ASSERT_TRUE(same_bits(live.out[0], twin.out[0]) && same_bits(live.out[1], twin.out[1])) << i;
        ASSERT_EQ(live.out[2], twin.out[2]);
      }
      node_events::reset(live.node(), live.row(), 7);
      node_events::start_node(live.node(), live.row());
      float peak = 0.0f;
      for (int i = 0; i < 64; ++i) {
        live.run(in);
        peak = std::max(peak, std::fabs(live.out[0]));
      }
      EXPECT_EQ(counter.count(), 0u) << static_cast<int>(kind.type);
      EXPECT_GT(peak, 0.0f);

      // The plan's state storage is what building the state takes.
      const NodePlan& plan = live.plan.nodes[0];
      const std::vector<float> built(live.node().controls.begin(), live.node().controls.end());
      counter.reset();
      {
        const NodeState state = build_node_state(live.row(), plan, 48000.0, built, {}, 7, live.resources);
        EXPECT_EQ(counter.count(), plan.storage.state.allocations);
        EXPECT_EQ(counter.bytes(), plan.storage.state.bytes);
      }
    }
  }
}

}  // namespace
}  // namespace synth

namespace synth {
namespace {

// Random controls and inputs, NaN, infinities and huge values included,
// through the dispatcher: finite outputs, positions within 0..1, and no
// grain ever placed outside the sample.
TEST(SampleNodeStates, HostileControlsAndInputs) {
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f, 1e-40f, 0.0f,
                          0.5f, 1.0f, 2.7f, -3.0f, 440.0f, 2000.0f};
  const NodeKind kinds[] = {NodeKind{NodeType::SamplePlayer}, NodeKind{NodeType::Granular, 0, 0, 16}};
  for (const NodeKind& kind : kinds) {
    SampleVoice v = sample_voice(kind, {});
    const std::size_t frames = v.resources.samples[0].sample->asset()->frame_count();
    std::uint32_t x = 12345;
    const auto pick = [&] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return values[x % std::size(values)];
    };
    std::vector<float> in(v.row().input_count);
    int sounding = 0;
    node_events::start_node(v.node(), v.row());
    for (int round = 0; round < 6000; ++round) {
      if (round % 50 == 0) {
        // A few controls at a time, from the defaults, so that the node keeps sounding.
        v.node().controls = defaults(kind.type);
        for (int k = 0; k < 4; ++k) {
          const float value = pick();
          v.node().controls[x % v.node().controls.size()] = value;
        }
        for (float& i : in) i = (x & 1) == 0 ? pick() : 0.0f;
        in[0] = 440.0f;
        in[in.size() == 10 ? 8 : 11] = 1.0f;
        if (in.size() == 12) in[7] = 1.0f;
      }
      if (round % 997 == 0) node_events::start_node(v.node(), v.row());
      v.run(in);
      for (float o : v.out) ASSERT_TRUE(std::isfinite(o)) << round;
      if (v.out[0] != 0.0f) ++sounding;
      if (kind.type == NodeType::SamplePlayer) {
        ASSERT_TRUE(v.out[2] >= 0.0f && v.out[2] <= 1.0f) << round;
      } else {
        ASSERT_TRUE(v.out[4] >= 0.0f && v.out[4] < 1.0f) << round;
        ASSERT_LE(v.out[2], 16.0f);
        for (const sample::GrainVoice& g : v.node().state.get<GranularNode>()->cloud.grains()) {
          if (g.alive) { ASSERT_TRUE(g.position >= 0.0 && g.position < static_cast<double>(frames)) << g.position; }
        }
      }
    }
    EXPECT_GT(sounding, 1000) << static_cast<int>(kind.type);
  }
}

}  // namespace
}  // namespace synth

namespace synth {
namespace {

// Both kinds plan only with their sample bound; a granular node's sample and
// grain count are its payload's.
TEST(SampleNodeStates, PlansNeedTheirSampleBound) {
  const struct Case {
    NodeKind kind;
    std::uint32_t samples;
    bool plans;
  } cases[] = {
      {NodeKind{NodeType::SamplePlayer, 0, 0, 0, 0, 0}, 1, true},
      {NodeKind{NodeType::SamplePlayer, 0, 0, 0, 0, 1}, 1, false},
      {NodeKind{NodeType::Granular, 0, 0, 8, 0, 0}, 1, true},
      {NodeKind{NodeType::Granular, 0, 0, 8, 0, 1}, 1, false},
      {NodeKind{NodeType::Granular, 0, 0, 8, 0, 1}, 2, true},
      {NodeKind{NodeType::Granular, 0, 0, 65, 0, 0}, 1, false},
  };
  for (const Case& c : cases) {
    ProgramBuilder b;
    b.node(1, c.kind).node(2, NodeKind{NodeType::Output}).output(2);
    CompiledPatch program = b.build();
    program.assets.samples = c.samples;
    const auto plan = compile_node_plan(program, 0, 48000.0);
    EXPECT_EQ(plan.has_value(), c.plans) << static_cast<int>(c.kind.type) << " " << c.kind.asset;
  }
}

}  // namespace
}  // namespace synth
