// The pitch meter and the legacy guitar observation.
#include "engine/service/acceptance/measurement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace engine::acceptance::measurement {
namespace {

// The phase of a sample is computed afresh from its index in double precision, so no rounding
// error builds up along the tone; narrowing to float comes last.
std::vector<float> sine(double hz, double rate, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / rate));
  return out;
}

double cents_to_hz(double hz, double cents) { return hz * std::exp2(cents / 1200.0); }

TEST(PitchMeter, SearchOf440HzAt48kHz) {
  auto s = pitch_search(38400, 48000.0, 440.0);
  ASSERT_TRUE(s);
  // One period of 440 Hz at 48 kHz is 109.09 samples, so 12 periods are 1309.09. The lags 1289 to
  // 1328 reach about 1.5 percent, some 26 cents, to either side of that. This range is shorter
  // than one period, so it cannot hold the peaks of two periods at once.
  EXPECT_EQ(s->periods, 12u);
  EXPECT_EQ(s->lo, 1289u);
  EXPECT_EQ(s->hi, 1328u);
  EXPECT_EQ(s->window, 8000u);
  // A period longer than 11000 samples searches one period.
  auto low = pitch_search(100000, 48000.0, 4.0);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->periods, 1u);
}

TEST(PitchMeter, MeasuresSinesAndRefusesWhatLiesOutside) {
  const auto pure = measure_pitch_cents(sine(440.0, 48000.0, 38400), 48000.0, 440.0);
  ASSERT_TRUE(pure) << pure.error();
  EXPECT_LT(std::fabs(*pure), 0.05);
  const auto sharp = measure_pitch_cents(sine(cents_to_hz(440.0, 10.0), 48000.0, 38400), 48000.0, 440.0);
  ASSERT_TRUE(sharp);
  EXPECT_NEAR(*sharp, 10.0, 0.1);
  // At +30 cents 12 periods last about 1286.6 samples and at -30 about 1332.0, just past either
  // end of the searched lags. Such a tone must be refused rather than reported as the value at the
  // nearest edge.
  for (const double cents : {30.0, -30.0}) {
    const auto far = measure_pitch_cents(sine(cents_to_hz(440.0, cents), 48000.0, 38400), 48000.0, 440.0);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error(), kOutsidePitchSearch);
  }
}

TEST(PitchMeter, ShortOrFlatSlicesAreOutsideTheSearch) {
  const std::vector<float> tone = sine(440.0, 48000.0, 38400);
  // hi is 1328: slices up to hi + 2 samples leave no correlation window.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1000}, std::size_t{1329}, std::size_t{1330}}) {
    const auto r = measure_pitch_cents(std::span<const float>(tone).first(length), 48000.0, 440.0);
    ASSERT_FALSE(r) << length;
    EXPECT_EQ(r.error(), kOutsidePitchSearch);
  }
  // Silence is a flat correlation: no vertex, never NaN.
  const std::vector<float> silence(38400, 0.0f);
  EXPECT_EQ(measure_pitch_cents(silence, 48000.0, 440.0).error(), kOutsidePitchSearch);
  // A search of a single lag.
  EXPECT_EQ(pitch_search(38400, 48000.0, 48000.0 * 0.9).error(), kOutsidePitchSearch);
  // A NaN sample in the window makes every correlation NaN: refused, not NaN.
  std::vector<float> broken = tone;
  broken[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(measure_pitch_cents(broken, 48000.0, 440.0).error(), kOutsidePitchSearch);
}

TEST(LegacyCase, BoundsAndTheirMessage) {
  // The values are, in order, rate, MIDI note, cents, the onset, early, late and release levels,
  // and silent. All lie within their bounds, so a copy with one field changed fails on that field
  // alone.
  const LegacyCase good{48000, 40, 1.23456, 0.01, 0.02, 0.005, 0.000001, true};
  EXPECT_TRUE(check_legacy_case(good));
  struct Case {
    const char* name;
    LegacyCase c;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto with = [&](auto change) {
    LegacyCase c = good;
    change(c);
    return c;
  };
  // The limits themselves are refused: exactly 5 cents fails in either direction, and a late level
  // equal to the early one counts as no decay. The last entry pairs a NaN, which passes on its
  // own, with a voice still sounding: a NaN must not hide another failed bound.
  const Case cases[] = {
      {"sharp", with([](LegacyCase& c) { c.cents = 5.0; })},
      {"flat", with([](LegacyCase& c) { c.cents = -5.0; })},
      {"no onset", with([](LegacyCase& c) { c.onset_rms = 0.0001; })},
      {"no decay", with([](LegacyCase& c) { c.late_rms = c.early_rms; })},
      {"rings on", with([](LegacyCase& c) { c.release_rms = 0.00001; })},
      {"voice left", with([](LegacyCase& c) { c.silent = false; })},
      {"infinitely sharp", with([&](LegacyCase& c) { c.cents = inf; })},
      {"late infinitely loud", with([&](LegacyCase& c) { c.late_rms = inf; })},
      {"release infinitely loud", with([&](LegacyCase& c) { c.release_rms = inf; })},
      {"nan late, voice left", with([&](LegacyCase& c) { c.late_rms = nan, c.silent = false; })},
  };
  for (const Case& c : cases) EXPECT_FALSE(check_legacy_case(c.c)) << c.name;
  // A comparison with a NaN operand does not fail its bound.
  const Case passing[] = {
      {"nan cents", with([&](LegacyCase& c) { c.cents = nan; })},
      {"nan onset", with([&](LegacyCase& c) { c.onset_rms = nan; })},
      {"nan early", with([&](LegacyCase& c) { c.early_rms = nan; })},
      {"nan late", with([&](LegacyCase& c) { c.late_rms = nan; })},
      {"nan release", with([&](LegacyCase& c) { c.release_rms = nan; })},
  };
  // This rests on how the bounds are phrased: a test for being at or past a limit is false for
  // NaN, whereas a negated test for being within it would be true and would turn these cases into
  // failures.
  for (const Case& c : passing) EXPECT_TRUE(check_legacy_case(c.c)) << c.name;
  LegacyCase ringing = good;
  ringing.release_rms = 0.25;
  ringing.silent = false;
  EXPECT_EQ(check_legacy_case(ringing).error(),
            "Guitar PCM rate=48000 MIDI=40 cents=1.2346, onset=0.01, early=0.02, late=0.005, release=0.25, "
            "silent=false");
}

TEST(LegacyProbe, BoundsOfTheProbe) {
  EXPECT_TRUE(check_probe({0.1, 1.5, 1}));
  // The first value is bounded by magnitude, as -0.95 fails like 0.9; the second must exceed 1.0.
  // Unlike in the legacy case, a NaN fails here.
  const ProbeResult failing[] = {{0.9, 1.5, 1}, {-0.95, 1.5, 1}, {0.1, 1.0, 1}, {0.1, 1.5, 2},
                                 {std::numeric_limits<double>::quiet_NaN(), 1.5, 1}};
  for (const ProbeResult& p : failing) EXPECT_EQ(check_probe(p).error(), kProbeFailed);
}

// The legacy case renders the legacy polyphonic guitar with one voice and the
// receipt's settings record, written out here rather than taken from the
// model's defaults.
TEST(LegacyGuitar, TheCaseRendersTheLegacyModel) {
  synth::GuitarSynthSettings record;
  record.decay_s = 4.2f;
  record.damping = 0.3f;
  record.brightness = 0.72f;
  record.pick_position = 0.18f;
  record.attack_ms = 0.6f;
  record.release_ms = 110.0f;
  record.body = 0.65f;
  record.body_scale = 1.0f;
  record.pan = 0.0f;
  record.gain = 0.75f;
  record.seed = 1730458497u;
  for (const std::uint8_t midi : {std::uint8_t{40}, std::uint8_t{76}}) {
    synth::GuitarSynth model = synth::GuitarSynth::create(48000.0f, 1, record);
    model.note_on(midi, 0.0f, 0.8f);
    const std::vector<float> held = render_left(model, 48000);
    float peak = 0.0f;
    auto c = measure_legacy_case(48000, midi, peak);
    ASSERT_TRUE(c) << c.error();
    // At 48 kHz the onset window is the first 10 ms, the early one runs from 50 to 200 ms and the
    // late one is the last 200 ms of the rendered second. Equality is exact because both sides
    // must render the same note with the same settings.
    EXPECT_EQ(c->onset_rms, window_rms(held, 0, 480));
    EXPECT_EQ(c->early_rms, window_rms(held, 2400, 9600));
    EXPECT_EQ(c->late_rms, window_rms(held, 38400, 48000));
    // The first 9600 samples, 0.2 s with the attack, are skipped, which leaves 38400 for the
    // meter. The reference pitch counts semitones from note 69 at 440 Hz: note 40 is 82.41 Hz and
    // note 76 is 659.26 Hz.
    EXPECT_EQ(c->cents, *measure_pitch_cents(std::span<const float>(held).subspan(9600), 48000.0,
                                             440.0 * std::exp2((midi - 69.0) / 12.0)));
  }
}

TEST(LegacyGuitar, TheWholeObservationPasses) {
  auto receipt = run_guitar_pcm();
  ASSERT_TRUE(receipt) << receipt.error();
  const auto& cases = (*receipt)["pitchMeasurements"].as_array();
  ASSERT_EQ(cases.size(), 27u);
  // Entries run rate by rate: index 8 holds note 88 and index 9 starts 48000 Hz, so a rate takes
  // nine entries and three rates make 27.
  EXPECT_EQ(cases[0].as_object().at("rate").as_uint(), 44100u);
  EXPECT_EQ(cases[0].as_object().at("midi").as_uint(), 36u);
  EXPECT_EQ(cases[8].as_object().at("midi").as_uint(), 88u);
  EXPECT_EQ(cases[9].as_object().at("rate").as_uint(), 48000u);
  EXPECT_EQ(cases[26].as_object().at("rate").as_uint(), 96000u);
  EXPECT_EQ((*receipt)["schema"].as_string(), "tavrino.guitar-pcm.v1");
  EXPECT_FALSE((*receipt)["deviceOpened"].as_bool());
  const double peak = (*receipt)["peakSingleString"].as_double();
  EXPECT_GT(peak, 0.0);
  EXPECT_LT(peak, 1.0);
  EXPECT_GT((*receipt)["repluckRmsRatio"].as_double(), 1.0);
}

}  // namespace
}  // namespace engine::acceptance::measurement
