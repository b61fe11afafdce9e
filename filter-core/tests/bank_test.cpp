/*
 * Checks a filter bank with two sections per band: bank_new tunes it for a rate, bank_prepare
 * retunes it from a parameter array and bank_process returns one output per band. The helper
 * expect_tuned derives the expected coefficients from the bank's own parameters and frequencies,
 * so the tests check those frequencies separately. Other tests plant marker values that tuning
 * can't produce, or run two banks side by side, to see what a call changed.
 */
#include "filter/bank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sine_gain.hpp"
#include "test_support/alloc_counter.hpp"

namespace filter {
namespace {

using Freqs = std::array<float, kBankBands>;

constexpr Freqs kDefault48k = {100, 125, 175, 250, 350, 500, 700, 1000, 1400, 2000, 2800, 4000, 5600, 7500};

// The comparisons are exact, so the expected values must be formed with the same float expressions
// as the bank uses. Bands 0 and 13 ignore parameters[13]; their Q values, 0.5411961 and 1.306563,
// multiply to about 0.7071, the Butterworth gain at the cutoff.
void expect_tuned(const FilterBank& bank) {
  const float qs = 0.64359426f * bank.parameters[13];
  for (int i = 0; i < kBankBands; ++i) {
    const FilterBankBand& b = bank.bands[i];
    EXPECT_EQ(b.first.cutoff, bank.frequencies[i]) << i;
    EXPECT_EQ(b.second.cutoff, bank.frequencies[i]) << i;
    if (i == 0 || i == 13) {
      EXPECT_EQ(b.mode, i == 0 ? BandMode::Lowpass : BandMode::Highpass);
      EXPECT_EQ(b.gain, 1.0f);
      EXPECT_EQ(b.first.k, 1.0f / 0.5411961f);
      EXPECT_EQ(b.second.k, 1.0f / 1.306563f);
    } else {
      EXPECT_EQ(b.mode, BandMode::Bandpass);
      EXPECT_EQ(b.gain, 1.0f / qs);
      EXPECT_EQ(b.first.k, 1.0f / qs);
      EXPECT_EQ(b.second.k, 1.0f / qs);
    }
  }
}

TEST(FilterBank, NewBankFrequencies) {
  struct Case {
    float rate;
    float want_rate;
    Freqs freqs;
  };
  // Rates are held to 8000 through 1536000, and NaN becomes 48000. At 8000 the cutoff ceiling is
  // 0.45 · 8000 = 3600, so the bands at 4000, 5600 and 7500 all land there.
  const Case cases[] = {
      {48000.0f, 48000.0f, kDefault48k},
      {8000.0f, 8000.0f, {100, 125, 175, 250, 350, 500, 700, 1000, 1400, 2000, 2800, 3600, 3600, 3600}},
      {std::numeric_limits<float>::quiet_NaN(), 48000.0f, kDefault48k},
      {1000.0f, 8000.0f, {100, 125, 175, 250, 350, 500, 700, 1000, 1400, 2000, 2800, 3600, 3600, 3600}},
      {1e7f, 1536000.0f, kDefault48k},
  };
  for (const Case& c : cases) {
    const FilterBank bank = bank_new(c.rate);
    EXPECT_EQ(bank.sample_rate, c.want_rate);
    EXPECT_EQ(bank.frequencies, c.freqs) << c.rate;
    expect_tuned(bank);
  }
}

TEST(FilterBank, ShiftAndSpread) {
  struct Case {
    int index;
    float value;
    Freqs freqs;
  };
  // Parameter 12 shifts in semitones: 12 doubles each frequency, 24 quadruples it until the
  // ceiling of 21600. Parameter 14 spreads around 1000 Hz as 1000 · (f / 1000)^value, so a value
  // of 2 takes 500 to 250 and 2000 to 4000.
  const Case cases[] = {
      {12, 12.0f, {200, 250, 350, 500, 700, 1000, 1400, 2000, 2800, 4000, 5600, 8000, 11200, 15000}},
      {12, 24.0f, {400, 500, 700, 1000, 1400, 2000, 2800, 4000, 5600, 8000, 11200, 16000, 21600, 21600}},
      {14, 2.0f, {10.0f, 15.625f, 30.625f, 62.5f, 122.5f, 250, 490, 1000, 1960, 4000, 7840, 16000,
                  21600, 21600}},
  };
  for (const Case& c : cases) {
    FilterBank bank = bank_new(48000.0f);
    FilterBankParameters p = kFilterBankDefaults;
    p[c.index] = c.value;
    bank_prepare(bank, p);
    for (int i = 0; i < kBankBands; ++i) {
      // The table lists the low bands before the floor, for example 100 spread to 10, so the floor
      // of 20 is applied here.
      const float want = std::max(c.freqs[i], 20.0f);
      EXPECT_NEAR(bank.frequencies[i], want, 2e-6f * want) << c.index << " band " << i;
    }
    expect_tuned(bank);
  }
  FilterBank bank = bank_new(48000.0f);
  FilterBankParameters p = kFilterBankDefaults;
  p[14] = 2.0f;
  bank_prepare(bank, p);
  // These bands must come out exact, without the tolerance used above.
  EXPECT_EQ(bank.frequencies[7], 1000.0f);
  EXPECT_EQ(bank.frequencies[9], 4000.0f);
  EXPECT_EQ(bank.frequencies[5], 250.0f);
}

TEST(FilterBank, RetunesOnlyWhatChanged) {
  FilterBank bank = bank_new(48000.0f);
  // Markers: a section that is retuned with a new k gets its mixing
  // coefficients recomputed, one that is not keeps the marker.
  for (FilterBankBand& b : bank.bands) b.first.a3 = -1.0f;

  // A tuned a3 is g² · a1 and therefore positive, so a surviving -1 proves that the section was
  // left alone.
  bank_prepare(bank, kFilterBankDefaults);
  for (const FilterBankBand& b : bank.bands) EXPECT_EQ(b.first.a3, -1.0f);

  FilterBankParameters p = kFilterBankDefaults;
  p[13] = 3.0f;
  bank_prepare(bank, p);
  // The edge bands take their damping from fixed Q values, so a new parameter 13 must not touch
  // them.
  EXPECT_EQ(bank.bands[0].first.a3, -1.0f);
  EXPECT_EQ(bank.bands[13].first.a3, -1.0f);
  for (int i = 1; i <= 12; ++i) EXPECT_NE(bank.bands[i].first.a3, -1.0f) << i;
  EXPECT_EQ(bank.frequencies, kDefault48k);
  expect_tuned(bank);

  // g is the tangent of an angle between 0 and π/2, so tuning can't yield -1. Parameter 4 sets the
  // centre of band 5, the one band expected to lose its marker.
  for (FilterBankBand& b : bank.bands) b.second.g = -1.0f;
  p[4] = 480.0f;  // one centre
  bank_prepare(bank, p);
  for (int i = 0; i < kBankBands; ++i) EXPECT_EQ(bank.bands[i].second.g == -1.0f, i != 5) << i;
  EXPECT_EQ(bank.frequencies[5], 480.0f);

  // Values that sanitise to the stored ones change nothing.
  bank.bands[5].second.g = -1.0f;
  p[4] = 480.0f;
  p[13] = 3.0f;
  p[16] = std::numeric_limits<float>::quiet_NaN();  // the default 7500, as stored
  bank_prepare(bank, p);
  EXPECT_EQ(bank.bands[5].second.g, -1.0f);
  // Band 13 still carries the marker from the loop above, which shows that the NaN didn't cause a
  // retune.
  EXPECT_EQ(bank.bands[13].second.g, -1.0f);
}

// The bank is taken by value, so each measurement runs on its own copy and leaves the caller's
// filter state as it was.
double measured_gain(FilterBank bank, int band, double frequency) {
  return filter_test::sine_gain(bank.sample_rate, frequency, [&](double x) -> float {
    return bank_process(bank, static_cast<float>(x))[band];
  });
}

TEST(FilterBank, GainsAtTheBandFrequencies) {
  const FilterBank bank = bank_new(48000.0f);
  for (int band : {1, 7, 12}) {
    EXPECT_NEAR(measured_gain(bank, band, bank.frequencies[band]), 1.0, 2e-3) << band;
  }
  // Fourth-order Butterworth edges are 3 dB down at the cutoff.
  EXPECT_NEAR(measured_gain(bank, 0, 100.0), std::sqrt(0.5), 2e-3);
  EXPECT_NEAR(measured_gain(bank, 13, 7500.0), std::sqrt(0.5), 2e-3);
  // One octave above its centre, band 7 must be at least 26 dB down.
  EXPECT_LT(measured_gain(bank, 7, 2000.0), 0.05);
}

TEST(FilterBank, InputIsSanitised) {
  struct Case {
    float x, as;
  };
  const Case cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                        {std::numeric_limits<float>::infinity(), 0.0f},
                        {1e9f, 1e6f},
                        {-1e9f, -1e6f}};
  for (const Case& c : cases) {
    FilterBank a = bank_new(48000.0f);
    FilterBank b = bank_new(48000.0f);
    // Only the first sample differs between the banks. The 15 zeros after it let any difference in
    // the stored states reach the outputs.
    for (int i = 0; i < 16; ++i) {
      const auto ya = bank_process(a, i == 0 ? c.x : 0.0f);
      const auto yb = bank_process(b, i == 0 ? c.as : 0.0f);
      EXPECT_EQ(ya, yb) << c.x;
      for (float v : ya) EXPECT_LE(std::fabs(v), 1e6f);
    }
  }
}

TEST(FilterBank, ResetAndCopy) {
  FilterBank bank = bank_new(44100.0f);
  for (int i = 0; i < 100; ++i) bank.process_sample(std::sin(0.1f * i));
  // The twin starts at another rate, so the copy has to replace the rate and tuning as well as the
  // running state.
  FilterBank twin = bank_new(96000.0f);
  bank_copy_from(twin, bank);
  EXPECT_EQ(twin.sample_rate, 44100.0f);
  EXPECT_EQ(twin.bands[3].first.state1, bank.bands[3].first.state1);
  EXPECT_EQ(twin.process_sample(0.5f), bank.process_sample(0.5f));

  const float g = bank.bands[6].second.g;
  bank_reset(bank);
  for (const FilterBankBand& b : bank.bands) {
    EXPECT_EQ(b.first.state1, 0.0f);
    EXPECT_EQ(b.first.state2, 0.0f);
    EXPECT_EQ(b.second.state1, 0.0f);
    EXPECT_EQ(b.second.state2, 0.0f);
  }
  EXPECT_EQ(bank.bands[6].second.g, g);
  FilterBank fresh = FilterBank::create(44100.0f);
  // With its states cleared and its tuning kept, the bank must behave exactly like a new one at
  // the same rate.
  EXPECT_EQ(bank.process_sample(1.0f), fresh.process_sample(1.0f));
}

TEST(FilterBank, ProcessingAndRetuningAllocateNothing) {
  FilterBank bank = bank_new(48000.0f);
  FilterBankParameters p = kFilterBankDefaults;
  // Counting starts after the bank is built, so just the loop is measured. Cycles of 24 and 5
  // share no factor, so the loop meets all 120 pairs of shift and parameter 13.
  const test_support::AllocationCounter allocations;
  for (int i = 0; i < 512; ++i) {
    p[12] = static_cast<float>(i % 24);
    p[13] = 1.0f + static_cast<float>(i % 5);
    bank_prepare(bank, p);
    bank_process(bank, std::sin(0.01f * i));
  }
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace filter
