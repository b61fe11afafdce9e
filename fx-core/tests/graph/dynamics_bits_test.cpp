// Recorded output bits of the compressor node, the linked bus dynamics node
// and the peak guard: each runs through silence, loud and quiet tones,
// limiting, impulses, a non-finite sample and long rests, with settings
// changed midway, and every output sample's bits feed one FNV-1a hash that
// must equal the hash the code gave before its per-frame shortcuts (a gain
// at rest, a detector level at its floor, the guard's unit quotient).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "bits_hash.hpp"
#include "fx/dynamics/peak_guard.hpp"
#include "fx/graph/compressor.hpp"
#include "node_fixture.hpp"

namespace fx {
namespace {

using testing::BitsHash;

constexpr std::size_t kFrames = 40000;

// Silence, a loud tone, a tone above full scale on the left, a rest, a
// quiet tone, impulses, one infinite sample and a long rest.
StereoFrame input(std::size_t n) {
  const float t = static_cast<float>(n) * (2.0f * 3.14159265f * 220.0f / 48000.0f);
  if (n < 2000) return {0.0f, 0.0f};
  if (n < 8000) return {0.9f * std::sin(t), -0.7f * std::sin(1.01f * t)};
  if (n < 14000) return {1.4f * std::sin(t), 0.3f * std::sin(t)};
  if (n < 22000) return {0.0f, 0.0f};
  if (n < 26000) return {0.05f * std::sin(t), 0.04f * std::sin(t)};
  if (n < 27000) return n % 100 == 0 ? StereoFrame{1.2f, -0.8f} : StereoFrame{0.0f, 0.0f};
  if (n == 30000) return {std::numeric_limits<float>::infinity(), 0.0f};
  return {0.0f, 0.0f};
}

std::vector<double> defaults(EffectKind kind) {
  return testing::current_values(testing::make_slots(EffectNodeKind::of(kind), {}, 48000.0f));
}

template <class Node>
std::uint64_t run(std::vector<double> first, const std::vector<double>& second) {
  Node node(48000.0f, first);
  BitsHash hash;
  for (std::size_t n = 0; n < kFrames; ++n) {
    if (n == 16000) node.apply_parameters(second);
    const StereoFrame x = input(n);
    hash.add(node.process(x.left, x.right));
  }
  return hash.value;
}

// Settings applied at the start, the second set at frame 16,000, and the
// hash the unchanged code gave.
struct DynamicsBitsCase {
  std::vector<double> first, second;
  std::uint64_t hash;
};

template <class Node>
void expect_recorded_bits(const std::vector<DynamicsBitsCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::uint64_t hash = run<Node>(cases[i].first, cases[i].second);
    EXPECT_EQ(hash, cases[i].hash) << i << std::hex << " 0x" << hash;
  }
}

TEST(DynamicsBits, CompressorOutputKeepsItsRecordedBits) {
  // threshold, ratio, attack, release, knee, makeup, mix, low cut, high cut,
  // detector ms, rms blend, range, hold, program release, link, listen.
  const std::vector<double> base = defaults(EffectKind::compressor);
  std::vector<double> busy = {-30.0, 8.0, 2.0, 80.0, 0.0, 6.0, 0.5, 100.0, 5000.0, 20.0, 0.5, 12.0, 20.0, 0.7, 0.4, 0.0};
  std::vector<double> unlinked = busy;
  unlinked[14] = 0.0;
  unlinked[15] = 1.0;
  unlinked[4] = 12.0;
  expect_recorded_bits<CompressorNode>({
      {base, base, 0x32f8b61c96c5f1dcull},
      {busy, base, 0xe3bd3fe53af4f40cull},
      {base, unlinked, 0x7235fad2df552c1aull},
      {unlinked, busy, 0xbf1d07cd98f4a7f6ull},
  });
}

TEST(DynamicsBits, LinkedBusDynamicsOutputKeepsItsRecordedBits) {
  // enabled, threshold, ratio, attack, release, knee, makeup, ceiling, release ms.
  const std::vector<double> base = defaults(EffectKind::linked_bus_dynamics);
  const std::vector<double> pushed = {1.0, -18.0, 4.0, 5.0, 100.0, 6.0, 4.0, 0.8, 30.0};
  const std::vector<double> gentle = {1.0, -6.0, 2.0, 20.0, 300.0, 0.0, 0.0, 1.0, 200.0};
  expect_recorded_bits<LinkedBusDynamics>({
      {base, pushed, 0xde955d1d8a0c67b5ull},
      {pushed, gentle, 0x1bde7666e6e13f68ull},
      {gentle, base, 0x8f116f8eab812b3eull},
  });
}

TEST(DynamicsBits, PeakGuardOutputKeepsItsRecordedBits) {
  struct Case {
    PeakGuardSettings settings;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {PeakGuardSettings{}, 0x25f745e7485a62c5ull},
      {PeakGuardSettings{-3.0f, 20.0f, 5.0f, 50.0f}, 0xd05f29394c45db8aull},
      {PeakGuardSettings{-0.1f, 400.0f, 0.0f, 100.0f}, 0x4c8ce3801190e645ull},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    PeakGuard guard(48000.0f, cases[i].settings);
    BitsHash hash;
    for (std::size_t n = 0; n < kFrames; ++n) {
      if (n == 16000) guard.configure(0.7f, 15.0f);
      const StereoFrame x = input(n);
      hash.add(guard.process(x.left, x.right));
    }
    EXPECT_EQ(hash.value, cases[i].hash) << i << std::hex << " 0x" << hash.value;
  }
}

} // namespace
} // namespace fx
