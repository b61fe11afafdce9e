/*
 * Checks the subtractive instrument at three depths: settings are clamped and encoded, single
 * voices are built and inspected, and whole instruments are played and compared sample by sample.
 * A played test creates the synth at 48 kHz, sends notes or controls, renders, and then reads
 * oscillator, filter and noise state back through the pool. Notes have to come before the render
 * whose state is read. Several checks ask for exact float or bit equality, so a change in the
 * order of arithmetic inside the model can fail them even when it sounds the same.
 */
#include "synth/instruments/models/subtractive.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using synth::SubtractiveSettings;
using synth::SubtractiveSynth;
using synth::Waveform;

// Returns the left channel only, so tests going through this helper say nothing about the right
// one.
std::vector<float> render(SubtractiveSynth& s, std::size_t n) {
  std::vector<float> l(n, 0.0f), r(n, 0.0f);
  s.render(l, r);
  return l;
}

// Silences both oscillators so the noise source alone feeds the filter. The 20 kHz cutoff stays
// under the 21.6 kHz limit at a 48 kHz rate, so sanitising leaves it as written.
SubtractiveSettings noise_only() {
  SubtractiveSettings s;
  s.oscillator1.level = 0.0f;
  s.oscillator2.level = 0.0f;
  s.noise_level = 1.0f;
  s.cutoff_hz = 20000.0f;
  return s;
}

TEST(SubtractiveModel, Sanitiser) {
  SubtractiveSettings s;
  s.oscillator1.octave = -7;
  s.oscillator2.octave = 9;
  s.oscillator1.waveform = Waveform::Triangle;
  s.cutoff_hz = 10.0f;
  // NaN cannot be clamped to either end of a range, so it has to come back as the fixed value 0.2,
  // unlike the out-of-range numbers around it.
  s.resonance = std::nanf("");
  s.lfo_rate_hz = 50.0f;
  s.amplitude_envelope.attack_ms = 0.0f;
  SubtractiveSettings out = synth::subtractive::sanitize_settings(s, 48000.0f);
  EXPECT_EQ(out.oscillator1.octave, -3);
  EXPECT_EQ(out.oscillator2.octave, 3);
  EXPECT_EQ(out.oscillator1.waveform, Waveform::Triangle);
  EXPECT_EQ(out.cutoff_hz, 20.0f);
  EXPECT_EQ(out.resonance, 0.2f);
  EXPECT_EQ(out.lfo_rate_hz, 12.0f);
  EXPECT_EQ(out.amplitude_envelope.attack_ms, 0.5f);
  // The upper cutoff limit follows the sample rate: 0.45 x 48000 = 21600.
  s.cutoff_hz = 30000.0f;
  EXPECT_EQ(synth::subtractive::sanitize_settings(s, 48000.0f).cutoff_hz, 21600.0f);
}

TEST(SubtractiveModel, VoiceSeeds) {
  for (std::size_t i : {0u, 1u, 5u, 63u}) {
    // The product is taken in 64 bits and then reduced to 32, and the final OR makes the seed odd
    // and therefore never zero. For i = 1 the product 5308871538 reduces to 1013904242, which is
    // even, so the seed becomes 1013904243.
    const std::uint32_t expected = static_cast<std::uint32_t>((i + 1) * 2654435769ull % 4294967296ull) | 1u;
    EXPECT_EQ(synth::subtractive::voice_seed(i), expected);
  }
  const SubtractiveSynth s = SubtractiveSynth::create(48000.0f, 3, {});
  EXPECT_EQ(s.pool().voices()[2].noise_seed(), synth::subtractive::voice_seed(2));
}

TEST(SubtractiveModel, FullResonanceIsStable) {
  SubtractiveSettings st;
  st.resonance = 1.0f;
  st.cutoff_hz = 21600.0f;
  st.envelope_amount = 6.0f;
  st.noise_level = 1.0f;
  SubtractiveSynth s = SubtractiveSynth::create(48000.0f, 1, st);
  s.note_on(127, 0.0f, 1.0f);
  // One second of audio gives a filter that feeds back too strongly time to grow past the bound of
  // 100 or overflow to infinity.
  const auto out = render(s, 48000);
  EXPECT_NEAR(s.pool().voices()[0].filter().k, 0.1f, 1e-7f);
  for (float v : out) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 100.0f);
}

TEST(SubtractiveModel, PitchLimits) {
  SubtractiveSettings st;
  st.oscillator1.octave = 3;
  SubtractiveSynth s = SubtractiveSynth::create(48000.0f, 1, st);
  s.note_on(127, 0.0f, 1.0f);
  render(s, 4);
  // Pitch 163 is held at 150 (about 38 kHz), then at 0.45 x rate.
  EXPECT_EQ(s.pool().voices()[0].oscillator1().increment, 0.45f);
  // Oscillator 2 keeps the played pitch: key 127 is about 12544 Hz, an increment near 0.261. That
  // is below the limit, which shows that the octave shift and the clamp act on each oscillator
  // separately.
  EXPECT_EQ(s.pool().voices()[0].oscillator2().increment,
            std::exp2((127.0f - 69.0f) / 12.0f) * 440.0f / 48000.0f);
}

TEST(SubtractiveModel, TriangleSwitchStartsIntegratorAtPhase) {
  SubtractiveSynth s = SubtractiveSynth::create(48000.0f, 1, {});
  s.note_on(60, 0.0f, 1.0f);
  render(s, 37);
  SubtractiveSettings st;
  // The first round enters triangle from the starting saw, the second after a return to saw, so
  // the integrator is set on each entry and not just on the first.
  for (int round = 0; round < 2; ++round) {
    st.oscillator1.waveform = Waveform::Triangle;
    const float phase = s.pool().voices()[0].oscillator1().phase;
    s.apply_control(synth::InstrumentControl{1, st});
    // This is the ideal triangle at the current phase: phase 0 gives -1, phase 0.25 gives 0 and
    // phase 0.5 gives 1. Starting there avoids a jump that the leak would take time to remove.
    EXPECT_EQ(s.pool().voices()[0].oscillator1().integrator, 1.0f - 4.0f * std::fabs(phase - 0.5f)) << round;
    render(s, 53);
    // Staying on triangle leaves the integrator alone.
    const float running = s.pool().voices()[0].oscillator1().integrator;
    s.apply_control(synth::InstrumentControl{1, st});
    EXPECT_EQ(s.pool().voices()[0].oscillator1().integrator, running);
    st.oscillator1.waveform = Waveform::Saw;
    // Going back to saw makes the next round a real waveform change, at a different phase.
    s.apply_control(synth::InstrumentControl{1, st});
    render(s, 29);
  }
}

TEST(SubtractiveModel, NoiseDiffersPerVoiceAndRepeatsAfterReset) {
  // Two one-voice instruments playing voice 0 and voice 1's noise are what a
  // two-voice pool mixes; compare the voices directly.
  auto one_voice = [](std::size_t index) {
    // The voice is built without the pool, so the settings are sanitised and the seed is chosen
    // here by hand.
    auto v = synth::SubtractiveVoice::create(48000.0f, synth::subtractive::sanitize_settings(noise_only(), 48000.0f),
                                             synth::subtractive::voice_seed(index));
    v.start(60, 0.0f, 1.0f);
    std::vector<float> l(512, 0.0f), r(512, 0.0f);
    v.render(l, r);
    return l;
  };
  EXPECT_NE(one_voice(0), one_voice(1));

  SubtractiveSynth s = SubtractiveSynth::create(48000.0f, 2, noise_only());
  auto sequence = [&] {
    s.note_on(60, 0.0f, 1.0f);
    s.note_on(64, 0.0f, 1.0f);
    return render(s, 1000);
  };
  const auto first = sequence();
  s.reset();
  const auto again = sequence();
  // Comparing bytes is stricter than comparing floats, since 0.0 and -0.0 count as different.
  EXPECT_EQ(std::memcmp(first.data(), again.data(), first.size() * sizeof(float)), 0);
}

TEST(SubtractiveModel, RenderMatchesTheChainFormulas) {
  // One voice, saw only, no LFO: rebuild the chain from the oscillator and
  // filter-core primitives and compare bits.
  SubtractiveSettings st;
  // With the second oscillator and the cutoff modulation at zero, cutoff and pitch stay constant
  // and the rebuilt chain below needs no modulation terms.
  st.oscillator2.level = 0.0f;
  st.lfo_rate_hz = 0.0f;
  st.velocity_to_cutoff = 0.0f;
  st.key_tracking = 0.0f;
  st.envelope_amount = 0.0f;
  SubtractiveSynth s = SubtractiveSynth::create(48000.0f, 1, st);
  const SubtractiveSettings clean = s.settings();
  // Key 69 is 440 Hz, and velocity 0.5 enters the chain squared, as the factor 0.25 below.
  s.note_on(69, 0.0f, 0.5f);
  std::vector<float> l(300, 0.0f), r(300, 0.0f);
  s.render(l, r);

  synth::WaveformOscillator osc = synth::waveform::make(48000.0f);
  filter::SvfSection f = filter::svf_init(48000.0f);
  synth::AdsrSettings amp_settings = clean.amplitude_envelope;
  synth::AdsrEnvelope amp = synth::AdsrEnvelope::create(48000.0f, amp_settings);
  amp.start();
  synth::StringSmoother gain = s.gain();
  // The gain ramp has reached its target (1) already at construction.
  for (std::size_t i = 0; i < 300; ++i) {
    synth::waveform::set_frequency(osc, 440.0f);
    const float s1 = synth::waveform::sample(osc);
    // The cutoff is fed in before the tick, because the tick works with the coefficients left in
    // the section.
    filter::svf_prewarp(f, clean.cutoff_hz, clean.resonance);
    const float y = filter::svf_tick(f, 1.0f * s1).low;
    const float a = amp.tick();
    const float out = y * a * 0.25f;
    gain.step();
    ASSERT_EQ(std::bit_cast<std::uint32_t>(l[i]), std::bit_cast<std::uint32_t>(out * gain.current)) << i;
    ASSERT_EQ(l[i], r[i]);
  }
}

TEST(SubtractiveModel, EncodingIs96Bytes) {
  SubtractiveSettings st;
  st.oscillator1.waveform = Waveform::Pulse;
  st.oscillator2.waveform = Waveform::Triangle;
  st.oscillator2.octave = -2;
  st.lfo_rate_hz = 3.0f;
  st.gain = 0.5f;
  synth::SceneBuffer buffer;
  ASSERT_TRUE(synth::subtractive::encode_settings(st, buffer).has_value());
  const auto& b = buffer;
  ASSERT_EQ(b.size(), 96u);
  EXPECT_EQ(b[0], 2u);
  EXPECT_EQ(b[14], 3u);
  // Octave -2 is stored as one signed byte, and its two's complement form is 0xFE.
  EXPECT_EQ(b[15], 0xFEu);
  // The cutoff is left at its default, and the bytes run from lowest to highest: 0x44960000 is
  // 1200.0f.
  const std::uint8_t cutoff[] = {0x00, 0x00, 0x96, 0x44};  // 1200.0f
  EXPECT_EQ(std::memcmp(b.data() + 32, cutoff, 4), 0);
  float lfo, gain;
  std::memcpy(&lfo, b.data() + 84, 4);
  // The gain is the last field, since 92 + 4 gives the full 96 bytes.
  std::memcpy(&gain, b.data() + 92, 4);
  EXPECT_EQ(lfo, 3.0f);
  EXPECT_EQ(gain, 0.5f);
  synth::SceneBuffer lfo_only;
  ASSERT_TRUE(synth::subtractive::encode_lfo(st, lfo_only).has_value());
  EXPECT_EQ(lfo_only.size(), 8u);
}

}  // namespace
