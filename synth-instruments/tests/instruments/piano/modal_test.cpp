/*
 * Tests the modal piano string as one state struct that free functions strike, damp, render and
 * clear. A strike adds energy to paired partial amplitudes and starts a burst of hammer noise,
 * rendering lets both decay, and the state turns inactive by itself once they have died away. The
 * strike count outlives a reset and seeds the noise, so two runs match only when their counts
 * match. The last test runs the same script with and without CPU features and demands equal bits
 * from both.
 */
#include "synth/instruments/piano/modal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/cpu.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// Settings pass through the sanitiser first, so the values a test writes are clamped before the
// state sees them.
ModalPianoState fresh(float rate = 48000.0f, PianoSettings settings = {}) {
  return piano_modal::new_state(rate, piano::sanitize_settings(settings));
}

// The result is interleaved, left then right, and holds 2 x n floats.
std::vector<float> modal_render(ModalPianoState& s, std::size_t n) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto f = piano_modal::render_sample(s);
    out.push_back(f[0]);
    out.push_back(f[1]);
  }
  return out;
}

TEST(PianoSettings, SanitiseAndEncode) {
  const float nan = std::nanf("");
  EXPECT_EQ(piano::sanitize_settings({nan, nan, nan, nan, nan, nan, nan}), PianoSettings{});
  // The first four values are held to 0..1, while the fifth has a floor of 20 and the last two
  // have ceilings of 100 and 4.
  EXPECT_EQ(piano::sanitize_settings({2, -1, 5, 3, 1, 400, 9}), (PianoSettings{1, 0, 1, 1, 20, 100, 4}));
  EXPECT_EQ(piano::sanitize_settings({0, 0, 0, 0, 99999, -400, -1}).release_ms, 5000.0f);
  const PianoSettings s{0.1f, 0.2f, 0.3f, 0.4f, 500.0f, -7.0f, 1.25f};
  SceneBuffer buffer;
  ASSERT_TRUE(piano::encode_settings(s, buffer).has_value());
  ASSERT_EQ(buffer.size(), 28u);
  const float fields[] = {0.1f, 0.2f, 0.3f, 0.4f, 500.0f, -7.0f, 1.25f};
  for (std::size_t i = 0; i < 7; ++i) {
    const std::size_t at = 4 * i;
    // Building the word by shifts fixes the stored order as lowest byte first, whatever the byte
    // order of the machine running the test.
    const std::uint32_t word = std::uint32_t(buffer[at]) | std::uint32_t(buffer[at + 1]) << 8 |
                               std::uint32_t(buffer[at + 2]) << 16 | std::uint32_t(buffer[at + 3]) << 24;
    EXPECT_EQ(word, std::bit_cast<std::uint32_t>(fields[i])) << i;
  }
}

TEST(PianoModal, InitialState) {
  const ModalPianoState s = fresh(44100.0f);
  EXPECT_EQ(s.oscillator1[7][1], 1.0);
  EXPECT_EQ(s.rotation2[19][1], 1.0);
  EXPECT_EQ(s.brightness_coefficient, 0.5f);
  // The coefficient is that of a 1.4 ms one-pole smoother. At 44100 Hz this is 61.74 samples,
  // giving about 0.016, so a value worked out for another rate would not match.
  EXPECT_EQ(s.contact_coefficient, 1.0f - std::exp(-1.0f / (0.0014f * 44100.0f)));
  EXPECT_EQ(s.noise_generator, 1u);
  EXPECT_EQ(s.key, 60);
  EXPECT_FALSE(s.active);
}

TEST(PianoModal, RepeatedStrikesStayUnderTheCaps) {
  ModalPianoState s = fresh(48000.0f, {1.0f, 1.0f, 1.0f, 0.72f, 650.0f, 0.0f, 0.9f});
  const float cap_a[] = {0.884f, 0.43591487f, 0.28826278f};
  const float cap_b[] = {0.676f, 0.33334666f, 0.22043625f};
  // The strikes fall only ten samples apart, about 0.2 ms, so hardly anything decays and the
  // amplitudes pile up against the caps. They are checked directly after the strike, before
  // rendering lowers them.
  for (int i = 0; i < 10; ++i) {
    piano_modal::strike(s, 30, 0.0f, 1.0f);
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_LE(s.amplitude_a[k], cap_a[k]) << i << " " << k;
      ASSERT_LE(s.amplitude_b[k], cap_b[k]) << i << " " << k;
    }
    modal_render(s, 10);
  }
  // The fundamental's fast component reaches its cap.
  EXPECT_NEAR(s.amplitude_a[0], cap_a[0], 0.01f);
}

TEST(PianoModal, HammerNoiseLength) {
  ModalPianoState hard = fresh(48000.0f, {0.62f, 1.0f, 0.68f, 0.72f, 650.0f, 0.0f, 0.9f});
  piano_modal::strike(hard, 40, 0.0f, 1.0f);
  // 408 samples are 8.5 ms at 48 kHz, and the 624 of the softer case below are 13 ms.
  EXPECT_EQ(hard.noise_length, 408u);
  ModalPianoState soft = fresh(48000.0f, {0.62f, 0.0f, 0.68f, 0.72f, 650.0f, 0.0f, 0.9f});
  // The velocity is tiny but above zero, since zero would damp the string instead of striking it.
  piano_modal::strike(soft, 100, 0.0f, 1e-6f);
  EXPECT_EQ(soft.noise_length, 624u);
}

TEST(PianoModal, DamperFallsHundredDecibelsInItsTime) {
  ModalPianoState s = fresh(48000.0f, {0.62f, 0.52f, 0.68f, 0.72f, 20.0f, 0.0f, 0.9f});
  piano_modal::strike(s, 60, 0.0f, 0.9f);
  modal_render(s, 100);
  piano_modal::damp(s);
  const float x = 60.0f / 127.0f;
  // The damping time grows towards the low keys. Key 60 gives a factor of about 1.1016, so with a
  // 20 ms release the first partial needs 0.02203 s, or 1058 samples rounded up. The fifth divides
  // that time by 1.24 and needs 853.
  const float g = 1.3f - 0.42f * x;
  ASSERT_GE(s.partial_count, 5u);
  std::vector<float> start(s.partial_count);
  for (std::size_t i = 0; i < s.partial_count; ++i) start[i] = s.amplitude_a[i] + s.amplitude_b[i];
  for (std::size_t i = 0; i < 5; ++i) {
    // Each partial has its own deadline, so each is measured on a copy that starts from the same
    // damped state.
    ModalPianoState copy = s;
    const double seconds = 0.02 * g / (1.0 + 0.06 * static_cast<double>(i));
    const auto n = static_cast<std::size_t>(std::ceil(seconds * 48000.0));
    for (std::size_t j = 0; j < n && copy.active; ++j) piano_modal::render_sample(copy);
    // The string may clear itself before the deadline, and that counts as silence.
    const float now = copy.active ? copy.amplitude_a[i] + copy.amplitude_b[i] : 0.0f;
    // A hundred decibels is a factor of 1e-5, and the small excess leaves room for rounding.
    EXPECT_LE(now, start[i] * 1.0001e-5f) << i;
  }
  // A long release rings on for seconds.
  ModalPianoState slow = fresh(48000.0f, {0.62f, 0.52f, 0.68f, 0.72f, 5000.0f, 0.0f, 0.9f});
  piano_modal::strike(slow, 60, 0.0f, 0.9f);
  piano_modal::damp(slow);
  modal_render(slow, 48000);
  EXPECT_TRUE(slow.active);
}

TEST(PianoModal, VelocityZeroDampsOnlyActiveStates) {
  ModalPianoState idle = fresh();
  piano_modal::strike(idle, 60, 0.0f, 0.0f);
  EXPECT_FALSE(idle.active);
  EXPECT_FALSE(idle.damped);
  ModalPianoState s = fresh();
  piano_modal::strike(s, 60, 0.0f, 0.7f);
  // A NaN velocity is treated like zero, so it damps the ringing string and its value never
  // reaches the amplitudes.
  piano_modal::strike(s, 60, 0.0f, std::nanf(""));
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.damped);
}

TEST(PianoModal, FundamentalAboveTheLimitSoundsOnlyTheNoise) {
  ModalPianoState s = fresh(8000.0f);
  piano_modal::strike(s, 127, 0.0f, 1.0f);
  // Key 127 is about 12.5 kHz, far above the limit of 0.45 x 8000 = 3600 Hz, so no partial is
  // left, yet the state has to be active for the burst to be heard.
  EXPECT_EQ(s.partial_count, 0u);
  EXPECT_TRUE(s.active);
  const std::vector<float> out = modal_render(s, s.noise_length);
  double energy = 0.0;
  for (const float v : out) energy += v * v;
  EXPECT_GT(energy, 0.0);
  // Once the burst and its smoothing have died away the state clears itself.
  modal_render(s, 8000);
  EXPECT_FALSE(s.active);
  // High keys keep only the partials below 0.45 × rate.
  ModalPianoState top = fresh(48000.0f);
  piano_modal::strike(top, 127, 0.0f, 1.0f);
  // At 48 kHz the limit is 21.6 kHz, so the same fundamental fits.
  EXPECT_GT(top.partial_count, 0u);
  EXPECT_LT(top.partial_count, 20u);
}

TEST(PianoModal, NoiseDiffersPerKeyAndPerStrike) {
  auto noise_of = [](std::uint8_t key, int strikes) {
    // Partials off (rate 8000, key ≥ 100) so the output is the noise alone.
    ModalPianoState s = fresh(8000.0f);
    // Nothing is rendered between the strikes, so the runs differ by the strike count alone.
    for (int i = 0; i < strikes; ++i) piano_modal::strike(s, key, 0.0f, 1.0f);
    return modal_render(s, 50);
  };
  EXPECT_NE(noise_of(110, 1), noise_of(111, 1));
  EXPECT_NE(noise_of(110, 1), noise_of(110, 2));
  EXPECT_EQ(noise_of(110, 1), noise_of(110, 1));
}

TEST(PianoModal, DeterministicAfterResetAllocationFreeAndFinite) {
  auto run = [](ModalPianoState& s) {
    std::vector<float> out;
    const float inf = std::numeric_limits<float>::infinity();
    piano_modal::strike(s, 48, 25.0f, 0.8f);
    auto a = modal_render(s, 500);
    // An infinite bend and a huge velocity hit a string that is still ringing, so any overflow
    // would stay in the state and show in the blocks that follow.
    piano_modal::strike(s, 48, inf, 1e30f);
    auto b = modal_render(s, 500);
    piano_modal::damp(s);
    auto c = modal_render(s, 2000);
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  ModalPianoState s = fresh();
  const std::vector<float> first = run(s);
  // A full reset leaves the strike count, which seeds the hammer noise.
  piano_modal::reset_state(s);
  ModalPianoState twin = fresh();
  // The twin needs the same count as the reset state, or its hammer noise would start from other
  // seeds.
  twin.strike_count = s.strike_count;
  EXPECT_EQ(run(s), run(twin));
  for (const float v : first) ASSERT_TRUE(std::isfinite(v));
  ModalPianoState a = fresh(), b = fresh();
  EXPECT_EQ(run(a), run(b));
  test_support::AllocationCounter counter;
  piano_modal::strike(a, 60, 0.0f, 1.0f);
  // With a count of zero the helper's own vector stays empty and allocates nothing, so it does not
  // disturb the counter.
  modal_render(a, 0);
  piano_modal::render_sample(a);
  piano_modal::apply_settings(a, PianoSettings{});
  piano_modal::clear(a);
  EXPECT_EQ(counter.count(), 0u);
}

// The vector partial pass against the portable one: every output sample and
// the end state equal bit for bit, for partial counts that are and are not
// multiples of four, damped or not, through the decay to the clear.
TEST(PianoModal, VectorPartialsMatchPortableBits) {
  const auto run = [](bool portable, float rate, std::uint8_t key, float velocity) {
    base::CpuFeatures none{};
    // An empty feature set forces the portable path, and a null pointer brings back the detected
    // features. The override is lifted again before this function returns, so it never outlives
    // the local it points to.
    base::override_cpu_features_for_testing(portable ? &none : nullptr);
    PianoSettings settings;
    settings.release_ms = 20.0f;
    ModalPianoState s = fresh(rate, settings);
    piano_modal::strike(s, key, 13.0f, velocity);
    const std::size_t partials = s.partial_count;
    std::vector<float> out = modal_render(s, 3000);
    // The second strike lands on a ringing string with another bend and half the velocity, so the
    // two paths are compared on mixed state as well.
    piano_modal::strike(s, key, -40.0f, velocity * 0.5f);
    const std::vector<float> again = modal_render(s, 2000);
    out.insert(out.end(), again.begin(), again.end());
    piano_modal::damp(s);
    // The release is 20 ms, so 20000 samples, about 0.4 s at 48 kHz, carry the string well past
    // its decay.
    const std::vector<float> tail = modal_render(s, 20000);
    out.insert(out.end(), tail.begin(), tail.end());
    base::override_cpu_features_for_testing(nullptr);
    // The partial count and the active flag go at the end, so the bit comparison covers them too
    // and the caller finds the count second from last.
    out.push_back(static_cast<float>(partials));
    out.push_back(s.active ? 1.0f : 0.0f);
    return out;
  };
  std::vector<std::size_t> counts;
  for (const float rate : {48000.0f, 8000.0f, 22050.0f}) {
    for (const std::uint8_t key : {21, 60, 96, 108, 120, 127}) {
      const std::vector<float> portable = run(true, rate, key, 0.9f);
      const std::vector<float> vector = run(false, rate, key, 0.9f);
      ASSERT_EQ(portable.size(), vector.size());
      for (std::size_t i = 0; i < portable.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(portable[i]), std::bit_cast<std::uint32_t>(vector[i]))
            << rate << " key " << int(key) << " sample " << i;
      }
      counts.push_back(static_cast<std::size_t>(portable[portable.size() - 2]));
    }
  }
  // The cases reach partial counts with a remainder after groups of four.
  EXPECT_TRUE(std::any_of(counts.begin(), counts.end(), [](std::size_t n) { return n % 4 != 0 && n > 4; }));
  // Twenty is the full set of partials, a case that divides into groups of four with nothing left
  // over.
  EXPECT_TRUE(std::any_of(counts.begin(), counts.end(), [](std::size_t n) { return n == 20; }));
}

}  // namespace
}  // namespace synth
