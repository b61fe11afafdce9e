// Recorded output bits of the guitar track chain (peak equalizer,
// compressor, stereo chorus, 2 s echo, plate reverb, linked bus dynamics) and
// of the delay-line reads it is built on. Impulses, a step, a sine sweep, a
// noise burst and a silent tail go through each; every output sample's bits
// feed one FNV-1a hash, compared with the hash the unchanged code gave. A
// rewrite of any of these units for speed must keep every hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bits_hash.hpp"
#include "fx/graph/runtime.hpp"
#include "fx/history/buffer.hpp"
#include "runtime_fixture.hpp"

namespace fx::testing {
namespace {

constexpr std::size_t kChainBitsFrames = 36000;

// Frame n of channel 0 or 1: impulses at 0 and 12,000, a step over
// 3,000 … 6,000, a 40 Hz → 8 kHz sweep up to 24,000, a noise burst over
// 18,000 … 19,000, then silence.
float chain_bits_input(std::size_t n, int channel) {
  double x = 0.0;
  if (n == 0 || n == 12000) x += channel == 0 ? 0.9 : -0.7;
  if (n >= 3000 && n < 6000) x += 0.5;
  if (n < 24000) {
    const double t = static_cast<double>(n) / 48000.0;
    const double phase = 40.0 * 0.5 * std::expm1(t * std::log(200.0) / 0.5) / std::log(200.0);
    x += 0.3 * std::sin(2.0 * 3.141592653589793 * phase + (channel == 0 ? 0.0 : 0.9));
  }
  if (n >= 18000 && n < 19000) {
    const std::uint32_t seed = static_cast<std::uint32_t>(n * 2 + channel) * 1664525u + 1013904223u;
    x += 0.2 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
  }
  return static_cast<float>(x);
}

EffectGraphDocument chain_bits_chain() {
  return chain_of({EffectNodeKind::equalizer(EqualizerMode::peak), of(EffectKind::compressor),
                   of(EffectKind::stereo_chorus), EffectNodeKind::echo(2000.0f), of(EffectKind::reverb),
                   of(EffectKind::linked_bus_dynamics)});
}

// Every slot of every node aims at `share` of its range.
void move_every_control(EffectGraphRuntime& runtime, const EffectGraphDocument& d, double share) {
  for (std::size_t n = 1; n < d.nodes.size(); ++n) {
    for (const EffectParameterSlot& slot : runtime.node(n).parameters) {
      const ParameterDescriptor& p = slot.descriptor;
      double v = p.min + (p.max - p.min) * share;
      if (p.integer) v = std::round(v);
      const auto role = static_cast<std::uint8_t>(p.identity() & 0xff);
      ASSERT_TRUE(runtime.set_control_target(d.nodes[n].id, role, v)) << "node " << n;
    }
  }
}

// The chain's output bits, frame by frame (`piece` 0) or through the run
// render in pieces of `piece` frames, the controls moving at frames 0, 9,000
// and 20,000 in both.
std::uint64_t chain_bits_of_runtime(bool moved, std::size_t piece = 0) {
  const EffectGraphDocument d = chain_bits_chain();
  EffectGraphRuntime runtime = runtime_of(d);
  BitsHash hash;
  std::vector<float> left, right;
  std::size_t n = 0;
  while (n < kChainBitsFrames) {
    if (moved && n == 0) move_every_control(runtime, d, 0.3);
    if (moved && n == 9000) move_every_control(runtime, d, 0.7);
    if (moved && n == 20000) move_every_control(runtime, d, 0.15);
    if (piece == 0) {
      const StereoFrame y = runtime.process_block(chain_bits_input(n, 0), chain_bits_input(n, 1));
      hash.add(y.left);
      hash.add(y.right);
      ++n;
      continue;
    }
    std::size_t end = std::min(n + piece, kChainBitsFrames);
    for (const std::size_t moment : {std::size_t{9000}, std::size_t{20000}}) {
      if (moved && n < moment && end > moment) end = moment;
    }
    left.resize(end - n);
    right.resize(end - n);
    for (std::size_t i = n; i < end; ++i) {
      left[i - n] = chain_bits_input(i, 0);
      right[i - n] = chain_bits_input(i, 1);
    }
    runtime.process(left, right);
    for (std::size_t i = 0; i < left.size(); ++i) {
      hash.add(left[i]);
      hash.add(right[i]);
    }
    n = end;
  }
  return hash.value;
}

// Every read of a 700-slot line at delays that sweep across whole and
// fractional positions, through glides and taps.
std::uint64_t chain_bits_of_history_reads() {
  History line(700);
  BitsHash hash;
  DelayGlide glide(48000.0, 20.0);
  TapPoints taps;
  for (std::size_t i = 0; i < taps.size(); ++i) taps[i] = {3.0 + 40.0 * i, 5.5 + 61.3 * i, 0.25f * (i % 5)};
  for (std::size_t n = 0; n < 12000; ++n) {
    line.write(chain_bits_input(n * 3, 0));
    const double s = static_cast<double>(n);
    const double delay = 2.5 + 300.0 * (0.5 + 0.5 * std::sin(s * 0.0031)) + 0.37 * std::cos(s * 0.7);
    const CubicRead cubic = line.read_cubic(delay);
    hash.add(cubic.value);
    hash.add(cubic.fraction);
    const LinearRead linear = line.read_linear(delay);
    hash.add(linear.value);
    hash.add(linear.newer);
    const ModulatedRead modulated = line.read_modulated(delay, 190.0 * std::sin(s * 0.011));
    hash.add(modulated.cubic);
    hash.add(modulated.linear);
    hash.add(line.read_fractional(chain_bits_input(n, 1), delay * (n % 3 == 0 ? 0.002 : 1.0)));
    const GlidePoint<double> point = glide.advance(n % 2000 < 1000 ? 20.0 : 333.3);
    hash.add(read_glided(point, line).value);
    hash.add(read_glided_scaled(point, 1.5, 0.75, line).value);
    const ModulatedRead glided = read_glided_modulated(point, 15.0 * std::cos(s * 0.02), line);
    hash.add(glided.cubic);
    hash.add(glided.linear);
    hash.add(read_tap(taps, line, n % 8).value);
    hash.add(read_glided_tap({n % 8, (n + 3) % 8, static_cast<float>(n % 7) / 7.0f}, taps, line).value);
    hash.add(line.sample(static_cast<std::ptrdiff_t>(n % 701)));
  }
  return hash.value;
}

struct ChainBitsCase {
  std::string name;
  std::function<std::uint64_t()> render;
  std::uint64_t recorded;
};

TEST(ChainBits, EveryOutputSampleKeepsItsRecordedBits) {
  const std::vector<ChainBitsCase> cases = {
      {"history reads", chain_bits_of_history_reads, 0xae582a3b7cb536cfull},
      {"guitar chain at its defaults", [] { return chain_bits_of_runtime(false); }, 0x8cc1b31a2621821bull},
      {"guitar chain with every control moved", [] { return chain_bits_of_runtime(true); }, 0xe1fd680d7bd4ad71ull},
      // The run render, in pieces shorter than a run, a run and a bit, and
      // many runs, keeps the frame-by-frame bits.
      {"guitar chain at its defaults, 37-frame pieces", [] { return chain_bits_of_runtime(false, 37); },
       0x8cc1b31a2621821bull},
      {"guitar chain at its defaults, 256-frame pieces", [] { return chain_bits_of_runtime(false, 256); },
       0x8cc1b31a2621821bull},
      {"guitar chain with every control moved, 65-frame pieces", [] { return chain_bits_of_runtime(true, 65); },
       0xe1fd680d7bd4ad71ull},
      {"guitar chain with every control moved, 1000-frame pieces", [] { return chain_bits_of_runtime(true, 1000); },
       0xe1fd680d7bd4ad71ull},
  };
  for (const ChainBitsCase& c : cases) {
    const std::uint64_t rendered = c.render();
    EXPECT_EQ(rendered, c.recorded) << c.name << std::hex << ": 0x" << rendered;
  }
}

} // namespace
} // namespace fx::testing
