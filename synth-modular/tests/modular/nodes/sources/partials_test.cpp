/*
 * Checks the additive partial bank and the spectral morph node, which drives such a bank from
 * prepared frames. Controls are one flat array: 7 node controls, 4 more for a morph, then 14 per
 * partial, and the tests change entries by index. Phases are set at construction or restart and
 * then advanced by process(); a morph restart is only noted and takes effect in the next sample,
 * because the phases depend on the frames chosen there. The last test goes through plan,
 * dispatcher and note events.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "source_fixture.hpp"
#include "synth/modular/nodes/sources/partials.hpp"
#include "test_support/alloc_counter.hpp"
#include "synth_test/fft.hpp"
#include "synth_test/sample_rate.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using synth_test::kRateF;
using base::kTwoPi;

// The node controls (ratio 1, no transpose, level 1, index 1, start phase,
// no retrigger), then `fixed - 7` morph controls, then n partial groups at
// harmonic ratios, level 1, no envelope.
std::vector<float> partial_controls(std::size_t n, float start_phase = 0.0f, std::vector<float> morph = {}) {
  // The morph controls sit between the node controls and the groups and so shift the groups.
  // Without them the groups start at 7, 21, 35 and so on; with four they start at 11 and 25.
  std::vector<float> c{1.0f, 0.0f, 0.0f, 1.0f, 1.0f, start_phase, 0.0f};
  c.insert(c.end(), morph.begin(), morph.end());
  for (std::size_t k = 0; k < n; ++k) {
    // Within a group, offset 0 is the ratio, 1 the level, 2 the phase offset, 3 the envelope
    // amount, 4 the delay and 5 the attack time. An amount of 0 makes the partial ignore the gate.
    const std::array<float, 14> g{static_cast<float>(k + 1), 1.0f, 0.0f, 0.0f, 0.0f, 5.0f, 0.0f,
                                  150.0f, 0.7f, 250.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    c.insert(c.end(), g.begin(), g.end());
  }
  return c;
}

// The order is frequency first, phase modulation at index 3 and the gate at index 4.
std::array<float, 5> partial_inputs(float frequency, float gate = 1.0f, float pm = 0.0f) { return {frequency, 0, 0, pm, gate}; }

// A partial fades out between 0.40 and 0.45 of the sample rate. With ratio 10, a note of 2000 Hz
// puts it at 20000 Hz, inside the fade, and 2200 Hz puts it at 22000 Hz, about 0.458 of the rate
// and beyond it.
TEST(Additive, AliasTaperNearTheNyquistBand) {
  for (const float f : {2000.0f, 2200.0f}) {
    std::vector<float> c = partial_controls(1);
    c[7] = 10.0f;   // ratio
    c[9] = 0.25f;   // phase offset: the first sample is the sine's peak
    PartialBank bank = AdditiveNode::construct(1, kRateF, c);
    const float first = AdditiveNode::process(bank, partial_inputs(f), c, kRateF, false);
    if (f == 2000.0f) {
      // The partial lies at 0.41667 of the rate, so x is 2/3 and the smooth step gives 4/9 x 5/3,
      // about 0.741. Since the sine is at its peak, the first sample equals the gain itself.
      const double m = 20000.0 / 48000.0;
      const double x = (0.45 - m) / 0.05;
      EXPECT_EQ(first, static_cast<float>(x * x * (3.0 - 2.0 * x)));
      EXPECT_NEAR(first, 0.741, 5e-4);
    } else {
      EXPECT_EQ(first, 0.0f);
      for (int n = 0; n < 100; ++n) ASSERT_EQ(AdditiveNode::process(bank, partial_inputs(f), c, kRateF, false), 0.0f);
      // The silent partial's phase still runs.
      EXPECT_NE(bank.partials[0].phase, 0.0);
    }
  }
}

using synth_test::fft;

// Measures the fade over a whole spectrum. Of 64 harmonics of 1000 Hz only 21 may sound, since the
// 22nd lies at 0.458 of the rate; the rest must not fold back as aliases.
TEST(Additive, SixtyFourHarmonicsStayBelowTheAliasBand) {
  const std::vector<float> c = partial_controls(64);
  PartialBank bank = AdditiveNode::construct(64, kRateF, c);
  constexpr std::size_t kN = 1 << 14;
  std::vector<std::complex<double>> x(kN);
  const double beta = 14.0;
  const double i0 = std::cyl_bessel_i(0.0, beta);
  for (std::size_t n = 0; n < kN; ++n) {
    // Kaiser window: r runs from -1 to 1 across the block and the weight falls from 1 in the
    // middle to 1 / i0 at the ends. Its low side lobes are what makes a floor of -100 dB
    // measurable.
    const double r = 2.0 * static_cast<double>(n) / static_cast<double>(kN - 1) - 1.0;
    const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - r * r)) / i0;
    x[n] = w * static_cast<double>(AdditiveNode::process(bank, partial_inputs(1000.0f), c, kRateF, false));
  }
  fft(x);
  std::vector<double> mag(kN / 2);
  for (std::size_t k = 0; k < kN / 2; ++k) mag[k] = std::abs(x[k]);
  const double bin_hz = 48000.0 / kN;
  // A partial's amplitude from the energy of its main lobe, whatever its
  // offset from the bin centres.
  auto peak = [&](double hz) {
    // A bin is about 2.93 Hz wide, so 1000 Hz falls at 341.33, between two bins. The window's main
    // lobe reaches under 5 bins to either side, so summing 7 on each side catches it all. The
    // centre must be at least 7, or the unsigned subtraction wraps.
    const auto centre = static_cast<std::size_t>(std::lround(hz / bin_hz));
    double energy = 0.0;
    for (std::size_t k = centre - 7; k <= centre + 7; ++k) energy += mag[k] * mag[k];
    return std::sqrt(energy);
  };
  const double fundamental = peak(1000.0);
  // Up to harmonic 19, at 0.396 of the rate, the gain is 1. Harmonic 20 at 0.41667 gets about
  // 0.741 and harmonic 21 at 0.4375 gets 0.15625, because t is 0.25 and 0.0625 x 2.5 follows.
  for (int h = 1; h <= 21; ++h) {
    const double m = h * 1000.0 / 48000.0;
    double taper = 1.0;
    if (m > 0.4) {
      const double t = (0.45 - m) / 0.05;
      taper = t * t * (3.0 - 2.0 * t);
    }
    // The tolerance scales with the expected gain, so the faded harmonics are held to the same
    // relative accuracy as the full ones.
    EXPECT_NEAR(peak(h * 1000.0) / fundamental, taper, 1e-4 * taper) << h;
  }
  EXPECT_NEAR(peak(21000.0) / fundamental, 0.15625, 2e-5);
  // Nothing else, aliases included, above -100 dB.
  double worst = 0.0;
  // Scans the remaining bins for the strongest one. Bins within 8 of a sounding harmonic or of 0
  // Hz are passed over, one more than the energy sum uses, so that window leakage is not taken for
  // an alias.
  for (std::size_t k = 1; k < kN / 2; ++k) {
    const double hz = static_cast<double>(k) * bin_hz;
    const double nearest = std::round(hz / 1000.0);
    if (nearest >= 1 && nearest <= 21 && std::fabs(hz - nearest * 1000.0) < 8 * bin_hz) continue;
    if (hz < 8 * bin_hz) continue;
    worst = std::max(worst, mag[k] / fundamental);
  }
  EXPECT_LT(20.0 * std::log10(worst), -100.0);
}

// Each partial starts at the start phase times its ratio, wrapped to one cycle: 0.5 x 1 is 0.5,
// 0.5 x 2 wraps to 0 and 0.5 x 3 wraps to 0.5.
TEST(Additive, PartialsStartAsHarmonicsOfTheStartPhase) {
  std::vector<float> c = partial_controls(3, 0.5f);
  const PartialBank bank = AdditiveNode::construct(3, kRateF, c);
  EXPECT_EQ(bank.partials[0].phase, 0.5);
  EXPECT_EQ(bank.partials[1].phase, 0.0);
  EXPECT_EQ(bank.partials[2].phase, 0.5);
  // Controls for two partials are 35 values where three partials need 49. The mismatch must be
  // refused at construction, before process() could index past the array.
  try {
    (void)AdditiveNode::construct(3, kRateF, partial_controls(2));
    ADD_FAILURE();
  } catch (const base::InvariantFailure& e) {
    EXPECT_NE(e.message().find("compiled partial controls match storage layout"), std::string::npos);
  }
}

TEST(Additive, PartialEnvelopesFollowTheGate) {
  std::vector<float> c = partial_controls(2);
  // Partial 0: attack 10 ms, full envelope; partial 1: a long delay.
  c[7 + 3] = 1.0f;
  // An attack of 10 ms is 480 samples at 48 kHz, so the level must still be below 1 after sample
  // 479 and exactly 1 after sample 480.
  c[7 + 5] = 10.0f;
  c[21 + 3] = 1.0f;
  // Group 1 starts at index 21. Its delay of 100 ms lasts 4800 samples, so the partial is still
  // waiting when the loop ends.
  c[21 + 4] = 100.0f;
  PartialBank bank = AdditiveNode::construct(2, kRateF, c);
  for (int n = 1; n <= 480; ++n) {
    (void)AdditiveNode::process(bank, partial_inputs(100.0f), c, kRateF, false);
    if (n == 479) { EXPECT_LT(bank.partials[0].envelope.level, 1.0); }
  }
  EXPECT_EQ(bank.partials[0].envelope.level, 1.0);
  EXPECT_EQ(bank.partials[1].envelope.stage, ContourStage::Delay);
  // The gate falls: the delaying partial at level 0 goes idle at once, the
  // sounding one releases.
  (void)AdditiveNode::process(bank, partial_inputs(100.0f, 0.0f), c, kRateF, false);
  EXPECT_EQ(bank.partials[1].envelope.stage, ContourStage::Idle);
  EXPECT_EQ(bank.partials[0].envelope.stage, ContourStage::Release);
  // Without an envelope amount a partial sounds whatever the gate.
  std::vector<float> plain = partial_controls(1);
  // A phase offset of a quarter cycle puts the first sample at the peak, so a partial that ignores
  // the closed gate gives exactly 1.
  plain[9] = 0.25f;
  PartialBank open = AdditiveNode::construct(1, kRateF, plain);
  EXPECT_EQ(AdditiveNode::process(open, partial_inputs(100.0f, 0.0f), plain, kRateF, false), 1.0f);
}

TEST(Additive, TwinsContinueBitForBit) {
  std::vector<float> c = partial_controls(8);
  // Half an envelope amount on each partial makes the output depend on the envelope state, so an
  // envelope that was not copied would be heard.
  for (std::size_t k = 0; k < 8; ++k) c[7 + 14 * k + 3] = 0.5f;
  PartialBank live = AdditiveNode::construct(8, kRateF, c);
  // Starts at another phase and without envelope amounts, so that agreement can only come from the
  // copy.
  PartialBank twin = AdditiveNode::construct(8, kRateF, partial_controls(8, 0.3f));
  // The gate falls at sample 200 and the copy is taken at 300, after the envelopes have left their
  // held stage.
  for (int n = 0; n < 300; ++n) (void)AdditiveNode::process(live, partial_inputs(220.0f, n < 200, 0.3f), c, kRateF, n == 0);
  PartialBank::copy_from_checkpoint(twin, live);
  test_support::AllocationCounter counter;
  for (int n = 300; n < 900; ++n) {
    // The gate is up again from sample 300 and falls at 600, so both nodes pass through a rising
    // and a falling edge after the copy.
    const auto in = partial_inputs(220.0f + static_cast<float>(n), n < 600, 0.3f);
    ASSERT_EQ(AdditiveNode::process(twin, in, c, kRateF, false), AdditiveNode::process(live, in, c, kRateF, false)) << n;
  }
  EXPECT_EQ(counter.count(), 0u);
  // A bank of two partials cannot take the state of eight; the copy stops instead of resizing.
  PartialBank small = AdditiveNode::construct(2, kRateF, partial_controls(2));
  EXPECT_DEATH(PartialBank::copy_from_checkpoint(small, live), "checkpoint construction shape");
}

// Two frames of two partials; frame 1 louder and at a different phase.
std::shared_ptr<const PreparedSpectrum> two_frames(double step = 0.0) {
  // In each partial the first two values are the sine and cosine coefficients, the fourth is the
  // phase step toward the next frame, the fifth the ratio and the sixth the amplitude. The step
  // argument only reaches partial 0 of frame 0.
  auto s = std::make_shared<PreparedSpectrum>();
  s->frames = {{{0.2, 0.1, 0.1, step, 1.0f, 0.3f, 0.1f}, {0.05, 0.0, 0.0, 0.0, 2.0f, 0.1f, 0.0f}},
               {{0.6, -0.3, 0.85, 0.0, 1.5f, 0.9f, 0.85f}, {0.0, 0.2, 0.25, 0.0, 2.0f, 0.2f, 0.25f}}};
  return s;
}

// A spectrum holding just the chosen frame. It plays that frame at whatever position, which makes
// it the reference for the scan tests.
std::shared_ptr<const PreparedSpectrum> frame_of(const PreparedSpectrum& s, std::size_t i) {
  auto one = std::make_shared<PreparedSpectrum>();
  one->frames = {s.frames[i]};
  return one;
}

// position, CV amount, scan start, scan end
std::vector<float> morph_controls(float position, float amount = 1.0f, float start = 0.0f, float end = 1.0f,
                                  float start_phase = 0.0f) {
  // The start phase is a node control, so it goes through partial_controls while the four morph
  // values land at indices 7 to 10.
  return partial_controls(2, start_phase, {position, amount, start, end});
}

// Adds the position CV as input 5 to the additive inputs, with a fixed phase modulation of 0.2 and
// an open gate.
std::array<float, 6> morph_in(float cv, float frequency = 300.0f) { return {frequency, 0, 0, 0.2f, 1.0f, cv}; }

// Returns only the last of n samples. Phases accumulate, so a difference in an earlier step
// normally still shows there.
float run(SpectralMorphState& s, const std::vector<float>& c, float cv, int n) {
  float last = 0.0f;
  for (int i = 0; i < n; ++i) last = SpectralMorphNode::process(s, morph_in(cv), c, kRateF, false);
  return last;
}

// Compares scanned positions with states that hold a single frame. The scan start and end may be
// reversed, and the position with its CV is limited to the range 0 to 1.
TEST(SpectralMorph, ScanPositionChoosesTheFrames) {
  const auto spectrum = two_frames();
  for (const SpectralInterpolation law : {SpectralInterpolation::Polar, SpectralInterpolation::Cartesian}) {
    const std::vector<float> reference_controls = morph_controls(0.0f);
    SpectralMorphState last = SpectralMorphNode::construct(2, kRateF, reference_controls, frame_of(*spectrum, 1), law);
    SpectralMorphState first = SpectralMorphNode::construct(2, kRateF, reference_controls, frame_of(*spectrum, 0), law);
    // 0.3 + 0.9 x 1 clamps to 1: the scan end.
    const std::vector<float> cv = morph_controls(0.3f);
    SpectralMorphState clamped = SpectralMorphNode::construct(2, kRateF, cv, spectrum, law);
    // Start 1, end 0: position 0 plays frame 1, position 1 frame 0.
    const std::vector<float> reversed = morph_controls(0.0f, 1.0f, 1.0f, 0.0f);
    SpectralMorphState rev = SpectralMorphNode::construct(2, kRateF, reversed, spectrum, law);
    const std::vector<float> reversed_end = morph_controls(1.0f, 1.0f, 1.0f, 0.0f);
    SpectralMorphState rev_end = SpectralMorphNode::construct(2, kRateF, reversed_end, spectrum, law);
    // All five states advance once per pass, which keeps their phases aligned; skipping one would
    // break the later comparisons.
    for (int n = 0; n < 64; ++n) {
      const float expected_last = SpectralMorphNode::process(last, morph_in(0.0f), reference_controls, kRateF, false);
      const float expected_first = SpectralMorphNode::process(first, morph_in(0.0f), reference_controls, kRateF, false);
      ASSERT_EQ(SpectralMorphNode::process(clamped, morph_in(0.9f), cv, kRateF, false), expected_last) << n;
      ASSERT_EQ(SpectralMorphNode::process(rev, morph_in(0.0f), reversed, kRateF, false), expected_last) << n;
      ASSERT_EQ(SpectralMorphNode::process(rev_end, morph_in(0.0f), reversed_end, kRateF, false), expected_first) << n;
    }
    // One frame plays at every position.
    for (const float position : {0.0f, 0.37f, 1.0f}) {
      const std::vector<float> c = morph_controls(position);
      SpectralMorphState one = SpectralMorphNode::construct(2, kRateF, c, frame_of(*spectrum, 0), law);
      SpectralMorphState ref = SpectralMorphNode::construct(2, kRateF, reference_controls, frame_of(*spectrum, 0), law);
      EXPECT_EQ(run(one, c, 0.0f, 17), run(ref, reference_controls, 0.0f, 17)) << position;
    }
  }
  // A NaN position selects the first frame with no blend, so it never turns into a frame index.
  const PreparedSpectrum::Position p = spectrum->frames_at(std::nan(""));
  EXPECT_EQ(p.first, &spectrum->frames[0]);
  EXPECT_EQ(p.fraction, 0.0);
}

TEST(SpectralMorph, PolarPhaseFollowsThePreparedStep) {
  // Frame 0 at phase 0.1 with a step of +0.75 toward frame 1 (at 0.85): at
  // u = 0.5 the phase is 0.1 + 0.375, not halfway along the short way.
  const auto spectrum = two_frames(0.75);
  const std::vector<float> c = morph_controls(0.5f);
  SpectralMorphState s = SpectralMorphNode::construct(1, kRateF, c, spectrum, SpectralInterpolation::Polar);
  const float out = SpectralMorphNode::process(s, std::array<float, 6>{300.0f, 0, 0, 0, 1.0f, 0.0f}, c, kRateF, false);
  // Halfway, the amplitude is 0.3 x 0.5 + 0.9 x 0.5 = 0.6 and the phase 0.1 + 0.375 = 0.475. The
  // short way round from 0.1 to 0.85 would have gone backwards by 0.25 instead.
  const double amplitude = 0.3 * 0.5 + 0.9 * 0.5;
  const double phase = 0.1 + 0.5 * 0.75;
  EXPECT_EQ(out, static_cast<float>(1.0 * (1.0 * (amplitude * std::sin((0.0 + (phase + 0.0)) * kTwoPi) * 1.0))));
}

TEST(SpectralMorph, CartesianBlendsTheCoefficients) {
  const auto spectrum = two_frames();
  const std::vector<float> c = morph_controls(0.25f);
  SpectralMorphState s = SpectralMorphNode::construct(1, kRateF, c, spectrum, SpectralInterpolation::Cartesian);
  const float out = SpectralMorphNode::process(s, std::array<float, 6>{300.0f, 0, 0, 0, 1.0f, 0.0f}, c, kRateF, false);
  // Blends the coefficients one by one, with weight 0.25 on frame 1 and 0.75 on frame 0. At phase
  // 0 the sine term vanishes, so the first sample is the blended cosine coefficient alone.
  const double u = 0.25;
  const double sine = 0.6 * u + 0.2 * (1 - u);
  const double cosine = -0.3 * u + 0.1 * (1 - u);
  EXPECT_EQ(out, static_cast<float>(cosine * std::cos(0.0) + sine * std::sin(0.0)));
}

TEST(SpectralMorph, RestartUsesTheFramesOfTheNextSample) {
  const auto spectrum = two_frames();
  std::vector<float> c = morph_controls(1.0f, 1.0f, 0.0f, 1.0f, 0.5f);
  // With four morph controls in front, index 11 is the ratio of partial 0 and index 25 that of
  // partial 1. Each multiplies the ratio stored in the frame.
  c[11] = 3.0f;  // the partials' multipliers
  c[25] = 1.0f;
  SpectralMorphState s = SpectralMorphNode::construct(2, kRateF, c, spectrum, SpectralInterpolation::Polar);
  (void)run(s, c, 0.0f, 10);
  // The phases come from the frames of the sample after the request: frame
  // 0 (ratios 1 and 2), then frame 1 (ratios 1.5 and 2).
  SpectralMorphNode::request_restart(s, 0.25f);
  // The position changes after the request, so phases computed at request time would use the wrong
  // frame. The sample that follows has frequency 0, which leaves the restarted phases in place to
  // be read.
  c[7] = 0.0f;
  (void)SpectralMorphNode::process(s, std::array<float, 6>{0.0f, 0, 0, 0, 1.0f, 0.0f}, c, kRateF, false);
  // On frame 0 partial 0 gets 0.25 x 3 x 1 = 0.75 and partial 1 gets 0.25 x 1 x 2 = 0.5.
  EXPECT_EQ(s.bank.partials[0].phase, 0.75);
  EXPECT_EQ(s.bank.partials[1].phase, 0.5);
  SpectralMorphNode::request_restart(s, 0.25f);
  c[7] = 1.0f;
  (void)SpectralMorphNode::process(s, std::array<float, 6>{0.0f, 0, 0, 0, 1.0f, 0.0f}, c, kRateF, false);
  // On frame 1 the ratio of partial 0 is 1.5, so 0.25 x 3 x 1.5 = 1.125 wraps to 0.125. Partial 1
  // has ratio 2 in both frames and stays at 0.5.
  EXPECT_EQ(s.bank.partials[0].phase, 0.125);
  EXPECT_EQ(s.bank.partials[1].phase, 0.5);

  // One partial per frame against a bank of two must be refused at construction, since the bank
  // reads one entry per partial.
  auto short_spectrum = std::make_shared<PreparedSpectrum>();
  short_spectrum->frames = {{{0.2, 0.1, 0.1, 0.0, 1.0f, 0.3f, 0.1f}}};
  try {
    (void)SpectralMorphNode::construct(2, kRateF, morph_controls(0.0f), short_spectrum, SpectralInterpolation::Polar);
    ADD_FAILURE();
  } catch (const base::InvariantFailure& e) {
    EXPECT_NE(e.message().find("compiled spectral bank matches partial controls"), std::string::npos);
  }
}

TEST(SpectralMorph, TwinsContinueBitForBit) {
  const auto spectrum = two_frames(0.3);
  for (const SpectralInterpolation law : {SpectralInterpolation::Polar, SpectralInterpolation::Cartesian}) {
    std::vector<float> c = morph_controls(0.4f);
    // Gives partial 0 an envelope, so the copy has to carry its level and stage besides the
    // phases.
    c[11 + 3] = 0.7f;
    SpectralMorphState live = SpectralMorphNode::construct(2, kRateF, c, spectrum, law);
    SpectralMorphState twin = SpectralMorphNode::construct(2, kRateF, c, spectrum, law);
    for (int n = 0; n < 200; ++n) (void)SpectralMorphNode::process(live, morph_in(0.001f * n), c, kRateF, false);
    SpectralMorphNode::copy_from_checkpoint(twin, live);
    test_support::AllocationCounter counter;
    for (int n = 200; n < 600; ++n) {
      // The CV swings about 0.3 to either side of position 0.4, so after the copy the blend moves
      // both ways between the frames.
      const auto in = morph_in(0.3f * std::sin(0.01f * static_cast<float>(n)));
      ASSERT_EQ(SpectralMorphNode::process(twin, in, c, kRateF, false), SpectralMorphNode::process(live, in, c, kRateF, false));
    }
    EXPECT_EQ(counter.count(), 0u);
  }
}

// Through the compile plan, the runtime record, the dispatcher and the
// voice's note events.
TEST(PartialNodes, VoiceNodesAllocateAsPlannedAndRestart) {
  PreparedResources resources;
  resources.spectra.push_back(two_frames());
  source_test::SourceNode additive = source_test::build_source(
      {NodeKind{NodeType::Additive, 0, 0, 3}, {}, {{C::Phase, 0.5}, {C::Retrigger, 1.0}}}, resources);
  EXPECT_EQ(additive.allocations, additive.plan.nodes[0].storage.total.allocations);
  // Refers into the node's own state, so the checks below see what the dispatcher and the note
  // events change.
  PartialBank& bank = *additive.node.state.get<PartialBank>();
  ASSERT_EQ(bank.partials.size(), 3u);
  EXPECT_EQ(bank.partials[1].phase, 0.0);
  // Ten samples move the phases off their start, so that the restart below has something to undo.
  for (int n = 0; n < 10; ++n) (void)source_test::dispatch_once(additive.node, partial_inputs(440.0f, 0.0f));
  EXPECT_NE(bank.partials[0].phase, 0.5);
  // A note start with retrigger on and the gate port unconnected restarts
  // the phases and opens every envelope.
  node_events::note_start(additive.node, additive.program.nodes[0]);
  EXPECT_EQ(bank.partials[0].phase, 0.5);
  EXPECT_EQ(bank.partials[2].phase, 0.5);
  EXPECT_TRUE(bank.partials[0].gate);
  EXPECT_EQ(bank.partials[0].envelope.stage, ContourStage::Delay);
  // A reset also closes the gates that the note start opened and puts the envelopes back to idle.
  node_events::reset(additive.node, additive.program.nodes[0], 1);
  EXPECT_FALSE(bank.partials[0].gate);
  EXPECT_EQ(bank.partials[0].envelope.stage, ContourStage::Idle);

  // The same node with its gate port connected: a note start must leave the gate alone, because
  // the cable decides it.
  source_test::SourceNode cabled = source_test::build_source(
      {NodeKind{NodeType::Additive, 0, 0, 2}, {}, {}, 0, 0, 0, {1, 1, 0}, {}, 1}, resources);
  node_events::note_start(cabled.node, cabled.program.nodes[0]);
  EXPECT_FALSE(cabled.node.state.get<PartialBank>()->partials[0].gate);

  source_test::SourceNode morph = source_test::build_source(
      {NodeKind{NodeType::SpectralMorph, 0, 0, 2}, {}, {{C::Phase, 0.25}}, 0, 0, 1}, resources);
  EXPECT_EQ(morph.allocations, morph.plan.nodes[0].storage.total.allocations);
  SpectralMorphState& m = *morph.node.state.get<SpectralMorphState>();
  EXPECT_EQ(m.interpolation, SpectralInterpolation::Cartesian);
  // Construction leaves the restart pending, since the start phases need the ratios of the frames
  // chosen in the first sample. That sample clears the flag, and a reset sets it again.
  EXPECT_TRUE(m.restart_pending);
  EXPECT_EQ(m.start_phase, 0.25f);
  (void)source_test::dispatch_once(morph.node, std::array<float, 6>{0.0f, 0, 0, 0, 0, 0});
  EXPECT_FALSE(m.restart_pending);
  node_events::reset(morph.node, morph.program.nodes[0], 1);
  EXPECT_TRUE(m.restart_pending);
}

}  // namespace
}  // namespace synth
