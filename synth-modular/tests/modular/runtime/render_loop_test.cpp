// The per-sample render loop of binary32 graphs is tuned for speed; these
// tests pin what it computes. Whole voices render to recorded bit patterns
// (FNV-1a over the output bits), so any change to the gather, the overlay,
// the dispatch or a kernel that moves a single bit fails here.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "base/cpu.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/dispatch/dispatch_body.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth_test/modular_patches.hpp"

namespace synth {
namespace {

struct LoopRig {
  std::shared_ptr<const CompiledPatch> program;
  VoiceStoragePlan plan;
  PreparedResources resources;
};

LoopRig finish(CompiledPatch program) {
  LoopRig r;
  r.resources.internal_rate = 48000.0f * static_cast<float>(program.quality >= 2 ? 4 : program.quality == 1 ? 2 : 1);
  r.plan = *VoiceStoragePlan::build(program, r.resources.internal_rate);
  r.program = std::make_shared<const CompiledPatch>(std::move(program));
  return r;
}

// Two oscillators into a state-variable filter and a VCA with an envelope,
// an LFO on the cutoff and on five consecutive controls of the saw.
LoopRig synth_patch(bool wide, std::uint8_t quality) {
  const PatchPrecision precision = synth_test::patch_precision(wide);
  const auto value = [&](double v) {
    return wide ? MappingValue::binary64(v) : MappingValue::binary32(static_cast<float>(v));
  };
  ProgramBuilder b(precision);
  b.node(1, NodeKind{NodeType::Oscillator, static_cast<std::uint8_t>(Waveform::Saw)});
  b.node(2, NodeKind{NodeType::Oscillator, static_cast<std::uint8_t>(Waveform::Pulse)});
  b.node(3, NodeKind{NodeType::Mixer}).node(4, NodeKind{NodeType::StateVariableFilter});
  b.node(5, NodeKind{NodeType::Vca}).node(6, NodeKind{NodeType::Envelope}).node(7, NodeKind{NodeType::Lfo});
  b.node(8, NodeKind{NodeType::Output}).output(8).quality(quality);
  b.parameter({4, parameter_id(ParameterCode::Cutoff)}, 1500.0);
  b.parameter({7, parameter_id(ParameterCode::Rate)}, 3.0);
  b.cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1}).cable({3, 0}, {4, 0}).cable({4, 0}, {5, 0});
  b.cable({6, 0}, {5, 1}).cable({5, 0}, {8, 0});
  b.modulation({7, 0}, {4, parameter_id(ParameterCode::Cutoff)}, value(800.0), value(0.0));
  for (ParameterCode code : {ParameterCode::Ratio, ParameterCode::Coarse, ParameterCode::Fine, ParameterCode::Level,
                             ParameterCode::PulseWidth}) {
    b.modulation({7, 0}, {1, parameter_id(code)}, value(0.01), value(0.0));
  }
  return finish(b.build());
}

// Noise through a VCA into a mixer with a unit-delay loop, a performance
// signal and a modulated mixer gain; optionally monophonic and with a
// delayed cable into the output's right port.
LoopRig noise_patch(bool mono, bool timed) {
  const MappingValue one = MappingValue::binary32(1.0f);
  const MappingValue zero = MappingValue::binary32(0.0f);
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Noise}, {}, 3).node(2, NodeKind{NodeType::Envelope});
  b.node(3, NodeKind{NodeType::Vca}).node(4, NodeKind{NodeType::Performance});
  b.node(5, NodeKind{NodeType::UnitDelay}).node(6, NodeKind{NodeType::Mixer});
  b.node(7, NodeKind{NodeType::Output}).output(7);
  b.cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1}).cable({3, 0}, {6, 0}).cable({4, 2}, {6, 1});
  b.cable({6, 0}, {5, 0}, MappingValue::binary32(0.5f)).cable({5, 0}, {6, 2}).cable({6, 0}, {7, 0});
  b.modulation({1, 0}, {6, parameter_id(ParameterCode::Gain2)}, one, zero);
  if (timed) b.cable({3, 0}, {7, 1}, one, zero, 3);
  CompiledPatch program = b.build();
  if (mono) program.monophonic = MonophonicConfig{GlideLaw{GlideKind::Linear, 100.0f, 100.0f}};
  return finish(std::move(program));
}

void mix_bits(std::uint64_t& hash, float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  for (int k = 0; k < 4; ++k) {
    hash ^= (bits >> (8 * k)) & 0xffu;
    hash *= 0x100000001b3ull;
  }
}

// Renders `voices` held notes for 24 blocks of 256 frames, with a release
// after 16 blocks, and hashes every output sample of every voice.
std::uint64_t render_hash(const LoopRig& r, std::size_t voices, const base::CpuFeatures& cpu) {
  std::vector<ModularVoice> held;
  for (std::size_t v = 0; v < voices; ++v) {
    held.push_back(ModularVoice::create(r.program, 48000.0f, v, voices, r.resources, r.plan, cpu));
    ModularVoiceSettings settings = held.back().settings();
    settings.envelope.sustain = 0.7f;
    held.back().set_voice_settings(settings);
    held.back().note_on(static_cast<std::uint8_t>(48 + 3 * v), 0.0f, 0.9f);
  }
  std::uint64_t hash = 0xcbf29ce484222325ull;
  std::vector<float> left(256), right(256);
  for (int block = 0; block < 24; ++block) {
    for (ModularVoice& voice : held) {
      if (block == 16) voice.release();
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      voice.render_block(left, right);
      for (std::size_t i = 0; i < left.size(); ++i) {
        mix_bits(hash, left[i]);
        mix_bits(hash, right[i]);
      }
    }
  }
  return hash;
}

TEST(VoiceRenderBits, VoicesRenderTheRecordedBits) {
  const base::CpuFeatures scalar{};
  const base::CpuFeatures native = base::cpu_features();
  struct Case {
    const char* name;
    LoopRig rig;
    std::size_t voices;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"synth binary32 x1", synth_patch(false, 0), 8, 0x02f7493306ce284dull},
      {"synth binary32 x2", synth_patch(false, 1), 2, 0x6a7244b792f8ca39ull},
      {"synth binary64 x1", synth_patch(true, 0), 2, 0x8ab5bc7f3b72b391ull},
      {"noise poly untimed", noise_patch(false, false), 2, 0x494b4997c6c9dfd9ull},
      {"noise mono untimed", noise_patch(true, false), 1, 0xb9d79a17bfb80b35ull},
      {"noise poly timed", noise_patch(false, true), 2, 0xabfd4b811dab384aull},
      {"noise mono timed", noise_patch(true, true), 1, 0xb1e85b6053c26d1aull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t plain = render_hash(c.rig, c.voices, scalar);
    EXPECT_EQ(plain, c.expected) << std::hex << "0x" << plain;
    // The vector overlay kernels give the same bits as the scalar ones.
    EXPECT_EQ(render_hash(c.rig, c.voices, native), plain);
  }
}

TEST(VoiceRenderBits, ZeroOutputsClearsExactlyTheSpan) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t n = 0; n <= 13; ++n) {
    SCOPED_TRACE(n);
    std::array<float, 16> buffer;
    buffer.fill(kNaN);
    node_dispatch::zero_outputs(std::span<float>(buffer).subspan(1, n));
    EXPECT_TRUE(std::isnan(buffer[0]));
    for (std::size_t i = 1; i <= n; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(buffer[i]), 0u) << i;
    for (std::size_t i = n + 1; i < buffer.size(); ++i) EXPECT_TRUE(std::isnan(buffer[i])) << i;
  }
}

TEST(VoiceRenderBits, SanitiseSignalKeepsItsLaw) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f,   -0.0f,  1.0f,          -1.0f,          1e6f,
                          -1e6f,  std::nextafter(1e6f, kInf), std::nextafter(-1e6f, -kInf), 3e38f,
                          -3e38f, kInf,   -kInf,         std::numeric_limits<float>::quiet_NaN(),
                          1e-45f, -1e-45f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
  for (const float v : values) {
    // The law: a non-finite value becomes 0, the rest are clamped to [-1e6, 1e6].
    const float expected = std::isfinite(v) ? (v < -1e6f ? -1e6f : (v > 1e6f ? 1e6f : v)) : 0.0f;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sanitize_signal(v)), std::bit_cast<std::uint32_t>(expected)) << v;
  }
}

}  // namespace
}  // namespace synth
