// bench-deps: synth-modular base
// The checkpoint copy of a sounding modular voice into its twin, for a
// 20-node and a 128-node voice, beside a memcpy of as many bytes as the
// copy's state holds: every node's smoother records, controls, pending set,
// inline and boxed state, and the voice's signal and input arrays. Staged
// graphs copy every voice on every frame attempt.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/voice_rig.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/runtime/checkpoint/state_copy.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace {

using Rig = bench_support::VoiceRig;

// A chain of `count` nodes of a mix of kinds, each fed by the one before,
// the last into the output.
Rig make_rig(int count) {
  using synth::NodeKind;
  using synth::NodeType;
  const NodeKind kinds[] = {NodeKind{NodeType::Oscillator, 1},
                            NodeKind{NodeType::Lfo},
                            NodeKind{NodeType::Envelope},
                            NodeKind{.type = NodeType::Filter, .mode = 1},
                            NodeKind{NodeType::Vca},
                            NodeKind{NodeType::Mixer},
                            NodeKind{.type = NodeType::Slew, .mode = 0},
                            NodeKind{NodeType::Noise},
                            NodeKind{NodeType::StateVariableFilter},
                            NodeKind{NodeType::SampleHold}};
  synth::ProgramBuilder b;
  for (int i = 0; i < count; ++i) {
    b.node(static_cast<synth::NodeId>(i + 1), kinds[i % std::size(kinds)], {}, static_cast<std::uint32_t>(i + 1));
  }
  const auto out = static_cast<synth::NodeId>(count + 1);
  b.node(out, NodeKind{NodeType::Output}).output(out);
  for (int i = 1; i < count; ++i) {
    const NodeKind& k = kinds[i % std::size(kinds)];
    if (k.type == NodeType::Oscillator || k.type == NodeType::Lfo || k.type == NodeType::Noise) continue;
    b.cable({static_cast<synth::NodeId>(i), 0}, {static_cast<synth::NodeId>(i + 1), 0});
  }
  b.cable({static_cast<synth::NodeId>(count), 0}, {out, 0});
  synth::CompiledPatch program = b.build();
  Rig r;
  r.resources.internal_rate = 48000.0f;
  r.plan = *synth::VoiceStoragePlan::build(program, r.resources.internal_rate);
  r.program = std::make_shared<const synth::CompiledPatch>(std::move(program));
  return r;
}

// The bytes of state the copy moves (the chain's one boxed kind included).
std::size_t state_bytes(const synth::ModularVoice& v) {
  std::size_t bytes = sizeof(synth::ModularVoice) + 4 * (v.signals().size() + v.nodes().size());
  for (const synth::NodeRuntime& n : v.nodes()) {
    const std::size_t record = n.smoothers.layout() == synth::SmootherLayout::Binary32 ? 12 : 24;
    bytes += record * n.smoothers.size() + 4 * n.controls.size() + 8 * n.wide_controls.size();
    bytes += 8 * (2 + n.pending.words.size()) + sizeof(synth::NodeState);
    if (n.state.get<synth::StateVariableNodeState>() != nullptr) bytes += sizeof(synth::StateVariableNodeState);
  }
  return bytes;
}

struct Voices {
  Rig rig;
  synth::ModularVoice live;
  synth::ModularVoice twin;
};

std::unique_ptr<Voices> sounding(int count) {
  Rig r = make_rig(count);
  auto live = synth::ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
  auto twin = synth::ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
  live.note_on(60, 0.0f, 1.0f);
  std::vector<float> left(256);
  std::vector<float> right(256);
  live.render_block(left, right);
  return std::make_unique<Voices>(Voices{std::move(r), std::move(live), std::move(twin)});
}

void BM_CheckpointCopy(benchmark::State& state) {
  auto v = sounding(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const synth::CheckpointCopyFlag flag = synth::NodeStates::copy_from_checkpoint(v->twin, v->live);
    benchmark::DoNotOptimize(flag);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(state_bytes(v->live)));
  state.counters["state_bytes"] = static_cast<double>(state_bytes(v->live));
}
BENCHMARK(BM_CheckpointCopy)->Arg(20)->Arg(128);

void BM_MemcpyOfTheStateBytes(benchmark::State& state) {
  auto v = sounding(static_cast<int>(state.range(0)));
  const std::size_t bytes = state_bytes(v->live);
  std::vector<unsigned char> from(bytes, 1);
  std::vector<unsigned char> to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["state_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MemcpyOfTheStateBytes)->Arg(20)->Arg(128);

}  // namespace
