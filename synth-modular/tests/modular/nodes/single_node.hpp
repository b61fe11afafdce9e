#pragma once
// A one-node voice for node tests: the node under test (id 1) feeding an
// output node, with chosen input ports cabled from a constant, built
// through the compile plan and the voice's runtime construction.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/invariant.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/runtime/dispatch/node_runtime.hpp"
#include "synth/modular/storage/voice.hpp"
#include "synth/sample/prepared/levels.hpp"

namespace synth::node_test {

inline PatchPrecision binary64_patch() {
  PatchPrecision p;
  p.signals = p.parameters = p.targets = p.mappings = ValuePrecision::Binary64;
  return p;
}

// A prepared 20000-frame stereo sample at 44.1 kHz with its root at 440 Hz,
// shared by the sample-playing nodes under test.
inline const PreparedPatchSample& test_patch_sample() {
  static const dsp::sample_sinc::SincReader reader = dsp::sample_sinc::make_sinc_reader();
  static const PreparedPatchSample prepared = [] {
    auto asset = std::make_shared<sample::SampleAsset>();
    asset->sample_rate = 44100;
    for (int f = 0; f < 20000; ++f) {
      asset->left.push_back(std::sin(0.05f * static_cast<float>(f)));
      asset->right.push_back(0.5f * std::cos(0.031f * static_cast<float>(f)));
    }
    auto levels = sample::sample_preparation::prepare(asset, sample::SampleEdge::Clamp, reader);
    if (!levels) base::invariant_failure("test sample prepares");
    return PreparedPatchSample{levels->sample, 440.0, levels->storage};
  }();
  return prepared;
}

struct SingleNode {
  CompiledPatch program;
  VoiceStoragePlan plan;
  PreparedResources resources;
  std::vector<NodeRuntime> nodes;
  std::size_t index = 0;
  VoiceTransport transport{};
  float rate = 48000.0f;
  std::vector<float> out;

  NodeRuntime& node() { return nodes[index]; }
  const CompiledNode& row() const { return program.nodes[index]; }

  // Writes a control's target and snaps every control to its target.
  void set(std::size_t control, double value) {
    NodeRuntime& n = node();
    n.smoothers.set_target(control, n.has_wide_controls() ? ParameterValue::binary64(value)
                                                          : ParameterValue::binary32(static_cast<float>(value)));
    n.snap();
  }

  // One sample through the binary32 dispatcher.
  const std::vector<float>& run(std::span<const float> inputs) {
    const VoiceFrame frame{&transport};
    const DispatchStatus status =
        dispatch_node_f32(node(), inputs, false, frame, row().clock_input, rate, out, {});
    if (!status) out.assign(out.size(), -12345.0f);
    return out;
  }

  void reset() { node_events::reset(node(), row(), 0); }
  void note_start() { node_events::start_node(node(), row()); }
};

inline SingleNode single(NodeKind kind, NodeLaws laws = {}, std::vector<std::uint32_t> cabled = {},
                         PatchPrecision precision = {}, std::uint64_t voice = 0, double rate = 48000.0) {
  ProgramBuilder b(precision);
  b.node(1, kind, laws, 7).node(2, NodeKind{NodeType::Output}).node(3, NodeKind{NodeType::Constant}).output(2);
  b.cable({1, 0}, {2, 0});
  for (std::uint32_t port : cabled) b.cable({3, 0}, {1, static_cast<std::uint8_t>(port)});
  SingleNode s;
  s.program = b.build();
  // A sample-playing node plays the test sample.
  if (kind.type == NodeType::SamplePlayer || kind.type == NodeType::Granular) s.program.assets.samples = 1;
  s.rate = static_cast<float>(rate);
  auto plan = VoiceStoragePlan::build(s.program, rate);
  if (!plan) base::invariant_failure("test node plans");
  s.plan = std::move(*plan);
  // The prepared comb layout the voice's own layout must equal.
  PreparedResources& resources = s.resources;
  for (const NodePlan& n : s.plan.nodes) {
    if (n.comb_layout) resources.comb_layout = n.comb_layout;
  }
  if (s.program.assets.samples != 0) resources.samples.push_back(test_patch_sample());
  s.nodes = prepared_resources::build_node_runtimes(s.plan, s.program, voice, 4, rate, resources, base::CpuFeatures{});
  for (std::size_t i = 0; i < s.program.node_count(); ++i) {
    if (s.program.nodes[i].identity == 1) s.index = i;
  }
  s.out.assign(s.row().output_count, 0.0f);
  s.transport.rate = rate;
  return s;
}

// The frequency of a periodic signal from its upward crossings of its mean,
// placed by linear interpolation.
inline double measured_frequency(const std::vector<double>& x, double rate) {
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double first = -1.0;
  double last = -1.0;
  std::size_t crossings = 0;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    if (x[i] < mean && x[i + 1] >= mean) {
      const double t = static_cast<double>(i) + (mean - x[i]) / (x[i + 1] - x[i]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  return static_cast<double>(crossings - 1) * rate / (last - first);
}

inline double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

}  // namespace synth::node_test
