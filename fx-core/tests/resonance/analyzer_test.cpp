/*
 * Checks the resonance analyzer from its configuration up to the peaks it reports. A sine goes in
 * sample by sample through push, which now and then hands back a list, and the tests look at the
 * frame each list came on and at its depths and frequencies. The configuration fixes the transform
 * size, and through it both the memory the analyzer takes and the frames it needs before the first
 * list. Sorting and peak picking are also tested alone, on hand-made data, so that their rules
 * show without a transform in the way.
 */
#include "fx/resonance/analyzer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

// The phase comes from n itself, not from a running sum, so rounding does not build up over long
// runs; the value is narrowed to float only at the end.
float sine_at(double frequency, double rate, std::size_t n, double amplitude) {
  return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
}

// Feeds `frames` frames of `signal(n)` on the left (and `right_too` on the
// right) and returns every list with the frame index it arrived on.
template <class Signal>
std::vector<std::pair<std::size_t, ResonancePeakList>> run(ResonanceAnalyzer& analyzer, std::size_t frames,
                                                           Signal signal, const ResonanceDetectorSettings& settings,
                                                           bool right_only = false) {
  std::vector<std::pair<std::size_t, ResonancePeakList>> lists;
  for (std::size_t n = 0; n < frames; ++n) {
    const float x = signal(n);
    // The analyzer keeps its state between calls, so a second run on the same object continues the
    // earlier one unless reset is called, although n starts at 0 again.
    auto list = right_only ? analyzer.push(0.0f, x, settings) : analyzer.push(x, 0.0f, settings);
    if (list) lists.emplace_back(n, *list);
  }
  return lists;
}

TEST(ResonanceAnalysisConfig, DecimationRateAndSize) {
  struct Case {
    float rate;
    std::uint64_t decimation;
    double analysis_rate;
    std::uint64_t size;
  };
  // Decimation brings high rates down before the transform: 96000 / 2 = 48000 and 384000 / 10 =
  // 38400. The size follows the reduced rate, so bins are 48000 / 2048 = 23.4 Hz wide at 48 kHz
  // and 8000 / 256 = 31.25 Hz at 8 kHz. NaN gives the 48 kHz layout.
  const Case cases[] = {
      {44100.0f, 1, 44100.0, 2048}, {48000.0f, 1, 48000.0, 2048}, {96000.0f, 2, 48000.0, 2048},
      {384000.0f, 10, 38400.0, 1024}, {8000.0f, 1, 8000.0, 256},
      {std::numeric_limits<float>::quiet_NaN(), 1, 48000.0, 2048},
  };
  for (const Case& c : cases) {
    const auto config = ResonanceAnalysisConfig::for_rate(c.rate);
    EXPECT_EQ(config.decimation, c.decimation) << c.rate;
    EXPECT_EQ(config.analysis_rate, c.analysis_rate) << c.rate;
    EXPECT_EQ(config.size, c.size) << c.rate;
  }
}

TEST(ResonanceAnalyzerStorage, SizesAndAllocationsMatchConstruction) {
  const auto config = ResonanceAnalysisConfig::for_rate(48000.0f);
  const auto storage = resonance_analyzer_storage(config);
  ASSERT_TRUE(storage);
  // 98064 is 44 * 2048 + 16 = 90128 plus 7936, which matches the 992 swap pairs of a 2048-point
  // bit reversal at 8 bytes each.
  EXPECT_EQ(storage->bytes, 98064u);
  EXPECT_EQ(storage->allocations, 9u);
  // The counter starts after the size query, so it sees the constructor's allocations alone.
  test_support::AllocationCounter counter;
  ResonanceAnalyzer analyzer(config);
  EXPECT_EQ(counter.count(), storage->allocations);

  ResonanceAnalysisConfig two = config;
  two.size = 2;  // no swap pairs: the plan needs two allocations
  EXPECT_EQ(resonance_analyzer_storage(two), (dsp::StorageSize{44 * 2 + 16, 8}));
}

TEST(ResonanceAnalyzerStorage, RejectsBadAndOverflowingSizes) {
  ResonanceAnalysisConfig config = ResonanceAnalysisConfig::for_rate(48000.0f);
  // 1000 is not a power of two, so the shape is refused. 2^62 is one and gets past that check, but
  // 44 bytes for each point no longer fit in 64 bits.
  config.size = 1000;
  EXPECT_EQ(resonance_analyzer_storage(config).error(), dsp::StorageLayoutError::InvalidShape);
  config.size = std::uint64_t{1} << 62;
  EXPECT_EQ(resonance_analyzer_storage(config).error(), dsp::StorageLayoutError::CapacityOverflow);
}

TEST(ResonanceAnalyzer, FirstListAfterTheStoreFillsThenEveryHop) {
  const auto config = ResonanceAnalysisConfig::for_rate(48000.0f);
  ResonanceAnalyzer analyzer(config);
  // The length leaves room for four lists even at the latest allowed start: 2558, 3070, 3582 and
  // 4094 all lie below 4096.
  const auto lists = run(analyzer, 2048 + 4 * 512, [](std::size_t n) { return sine_at(3000.0, 48000.0, n, 0.5); },
                         ResonanceDetectorSettings{});
  ASSERT_GE(lists.size(), 4u);
  // Index 2047 is the 2048th frame, the earliest at which a full block exists; the first list may
  // come up to one hop of 512 frames later.
  EXPECT_GE(lists[0].first, 2047u);
  EXPECT_LT(lists[0].first, 2047u + 512u);
  for (std::size_t i = 1; i < lists.size(); ++i) EXPECT_EQ(lists[i].first - lists[i - 1].first, 512u);
}

TEST(ResonanceAnalyzer, SineGivesOnePeakAtItsFrequencyAndTheCut) {
  struct Case {
    float rate;
    double frequency;
    double amplitude;
    bool right;
  };
  // 3000 Hz is exactly bin 128 at 48 kHz, while 2345.6 Hz lies just off bin 100 (2343.75 Hz). The
  // amplitudes 0.5 and 0.05 must give the same 10 dB depth, so above the floor the level of a lone
  // sine does not change its cut.
  const Case cases[] = {
      {48000.0f, 3000.0, 0.5, false}, {48000.0f, 3000.0, 0.05, false}, {48000.0f, 3000.0, 0.5, true},
      {48000.0f, 2345.6, 0.2, false}, {96000.0f, 3000.0, 0.5, false}, {8000.0f, 2000.0, 0.3, true},
  };
  for (const Case& c : cases) {
    ResonanceAnalyzer analyzer(ResonanceAnalysisConfig::for_rate(c.rate));
    const auto lists = run(
        analyzer, static_cast<std::size_t>(c.rate / 4000.0f * 2048.0f / 12.0f) * 12 + 20000,
        [&](std::size_t n) { return sine_at(c.frequency, c.rate, n, c.amplitude); }, ResonanceDetectorSettings{},
        c.right);
    ASSERT_FALSE(lists.empty());
    // The last list is taken, long after the start of the sine has left the block. Sorting puts
    // the one real peak first, and the other three entries must be exactly zero.
    ResonancePeakList peaks = lists.back().second;
    sort_peak_list(peaks);
    EXPECT_NEAR(peaks[0].frequency, c.frequency, 5.0) << c.rate << " " << c.frequency;
    EXPECT_DOUBLE_EQ(peaks[0].depth, 10.0) << c.rate << " " << c.frequency;
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_EQ(peaks[i].depth, 0.0) << c.frequency;
      EXPECT_EQ(peaks[i].frequency, 0.0) << c.frequency;
    }
  }
}

TEST(ResonanceAnalyzer, NoPeaksForSilenceZeroCutOrOutOfBand) {
  struct Case {
    double amplitude;
    ResonanceDetectorSettings settings;
  };
  ResonanceDetectorSettings no_cut;
  no_cut.maximum_cut_db = 0.0;
  ResonanceDetectorSettings band_above;  // the first bin lies above the last one but one
  band_above.low_hz = 30000.0;
  band_above.high_hz = 31000.0;
  ResonanceDetectorSettings below;  // 3000 Hz lies outside 3100..5800
  below.low_hz = 3010.0;
  ResonanceDetectorSettings quiet;  // a -26 dB sine under a -20 dB floor
  quiet.floor_db = -20.0;
  const Case cases[] = {{0.0, {}}, {0.5, no_cut}, {0.5, band_above}, {0.5, below}, {0.05, quiet}};
  for (const Case& c : cases) {
    ResonanceAnalyzer analyzer(ResonanceAnalysisConfig::for_rate(48000.0f));
    const auto lists = run(analyzer, 4096, [&](std::size_t n) { return sine_at(3000.0, 48000.0, n, c.amplitude); },
                           c.settings);
    ASSERT_FALSE(lists.empty());
    // Each list is checked, not just the last, so a false peak from the onset of the sine would
    // show too.
    for (const auto& [frame, list] : lists) {
      for (const ResonancePeak& p : list) EXPECT_EQ(p.depth, 0.0) << c.amplitude << " " << c.settings.low_hz;
    }
  }
}

TEST(ResonanceAnalyzer, ResetRestartsTheFillAndForgetsTheSignal) {
  ResonanceAnalyzer analyzer(ResonanceAnalysisConfig::for_rate(96000.0f));
  // 6000 frames exceed the 4096 that fill the store at decimation 2, so the reset acts on a full
  // analyzer.
  run(analyzer, 6000, [](std::size_t n) { return sine_at(3000.0, 96000.0, n, 0.5); }, ResonanceDetectorSettings{});
  analyzer.reset();
  // After reset the first list again needs N decimated frames, and a silent
  // input leaves nothing of the sine in it.
  const auto lists = run(analyzer, 2 * 2048 + 400, [](std::size_t) { return 0.0f; }, ResonanceDetectorSettings{});
  // Without the restart a list would come well before frame 4094. The 400 spare frames let the
  // first one arrive but are too few for a second.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_GE(lists[0].first, 2 * 2047u);
  for (const ResonancePeak& p : lists[0].second) EXPECT_EQ(p.depth, 0.0);
}

TEST(ResonanceAnalyzer, PushAndResetAllocateNothing) {
  for (float rate : {48000.0f, 96000.0f}) {
    ResonanceAnalyzer analyzer(ResonanceAnalysisConfig::for_rate(rate));
    const ResonanceDetectorSettings settings;
    std::size_t lists = 0;
    test_support::AllocationCounter counter;
    for (std::size_t n = 0; n < 8000; ++n) {
      // Counting lists shows that the loop went through the analysis itself and not only the
      // storing of samples.
      if (analyzer.push(sine_at(3000.0, rate, n, 0.5), 0.0f, settings)) ++lists;
    }
    analyzer.reset();
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_GT(lists, 0u);
  }
}

TEST(PeakList, SortIsStableDeepestFirst) {
  // The two 3 dB peaks must keep their order, 100 Hz before 300 Hz, and the zero-depth entry ends
  // up last.
  ResonancePeakList peaks = {{{100.0, 3.0}, {200.0, 5.0}, {300.0, 3.0}, {400.0, 0.0}}};
  sort_peak_list(peaks);
  const ResonancePeakList expected = {{{200.0, 5.0}, {100.0, 3.0}, {300.0, 3.0}, {400.0, 0.0}}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(peaks[i].frequency, expected[i].frequency);
    EXPECT_EQ(peaks[i].depth, expected[i].depth);
  }
}

// A flat spectrum with chosen bumps: picking on it shows the merge rule.
TEST(PeakPicking, CloseCandidatesKeepOnlyTheDeeper) {
  std::vector<double> power(1025, 1e-9);
  // The half-height neighbours make each bump a symmetric local maximum, so its centre stays on
  // the chosen bin.
  auto bump = [&](std::size_t bin, double level) {
    power[bin] = level;
    power[bin - 1] = power[bin + 1] = level * 0.5;
  };
  bump(100, 1e-2);
  bump(104, 1e-1);  // within 2.25 bins... of the first: merges, the deeper stays
  bump(200, 1e-2);  // far away: its own peak
  // prefix[k] is the sum of the bins below k, hence the extra element; the sum of bins a to b is
  // prefix[b + 1] - prefix[a].
  std::vector<double> prefix(power.size() + 1, 0.0);
  for (std::size_t k = 0; k < power.size(); ++k) prefix[k + 1] = prefix[k] + power[k];
  ResonanceDetectorSettings settings;
  settings.low_hz = 100.0;
  settings.high_hz = 10000.0;
  settings.q = 3.0;  // merge distance F/4.8 is about 21 bins at bin 100
  settings.maximum_cut_db = 18.0;
  // Bins are 10 Hz apart here, so bins 100, 104 and 200 stand for 1000, 1040 and 2000 Hz. At 2000
  // Hz the merge distance is about 42 bins, far less than the 96 that part the last two.
  ResonancePeakList peaks = pick_resonance_peaks(power, prefix, 10.0, settings);
  std::vector<double> found;
  for (const ResonancePeak& p : peaks) {
    if (p.depth > 0.0) found.push_back(p.frequency);
  }
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NEAR(found[0], 1040.0, 5.0);
  EXPECT_NEAR(found[1], 2000.0, 5.0);
}

} // namespace
} // namespace fx
