/*
 * Turns a power spectrum into a short list of resonances with a suggested cut in dB for each.
 * pick_resonance_peaks() scans local maxima, refines each by a parabola through three bins, and
 * compares its level with the mean power on both sides, read from prefix sums. offer() then merges
 * close candidates and keeps the deepest. The list leaves the picker unsorted; sort_peak_list()
 * orders it for callers that need the deepest first.
 */
#include "fx/resonance/peaks.hpp"

#include <cmath>
#include <compare>
#include <cstdint>

#include "base/num.hpp"

namespace fx {
namespace {

constexpr double kTiny = 1e-18;

// A total order gives even NaN a fixed place, so the comparisons stay consistent.
bool totally_less(double a, double b) noexcept { return std::strong_order(a, b) == std::strong_ordering::less; }

double db(double power) noexcept { return 10.0 * std::log10(power < kTiny ? kTiny : power); }

// Mean power over bins [lo, hi), clipped to [1, bins); an empty range is 0.
double mean_power(std::span<const double> prefix, std::int64_t lo, std::int64_t hi, std::int64_t bins) noexcept {
  // prefix[k] is the sum of the bins below k, so one subtraction gives any range. Bin 0 (DC) is
  // left out of the means.
  if (lo < 1) lo = 1;
  if (hi > bins) hi = bins;
  if (hi <= lo) return 0.0;
  return (prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)]) / static_cast<double>(hi - lo);
}

// The larger mean of the window of `width` bins left of `bin - guard` and the
// one right of `bin + guard`.
double side_mean(std::span<const double> prefix, std::int64_t bin, std::int64_t guard, std::int64_t width,
                 std::int64_t bins) noexcept {
  const double left = mean_power(prefix, bin - guard - width, bin - guard, bins);
  const double right = mean_power(prefix, bin + guard + 1, bin + guard + 1 + width, bins);
  return base::fmax(left, right);
}

void offer(ResonancePeakList& peaks, double frequency, double depth, double merge) noexcept {
  for (const ResonancePeak& p : peaks) {
    if (std::fabs(p.frequency - frequency) <= merge && p.depth >= depth) return;
  }
  // The newcomer is deeper than every entry within merge range here, so it replaces them all,
  // which may empty several entries at once.
  for (ResonancePeak& p : peaks) {
    if (std::fabs(p.frequency - frequency) <= merge) p = {};
  }
  std::size_t shallowest = 0;
  for (std::size_t i = 1; i < peaks.size(); ++i) {
    if (totally_less(peaks[i].depth, peaks[shallowest].depth)) shallowest = i;
  }
  if (totally_less(peaks[shallowest].depth, depth)) peaks[shallowest] = {frequency, depth};
}

} // namespace

void sort_peak_list(ResonancePeakList& peaks) noexcept {
  for (std::size_t i = 1; i < peaks.size(); ++i) {
    const ResonancePeak moving = peaks[i];
    std::size_t j = i;
    // The strict comparison keeps entries of equal depth in their original order.
    while (j > 0 && totally_less(peaks[j - 1].depth, moving.depth)) {
      peaks[j] = peaks[j - 1];
      --j;
    }
    peaks[j] = moving;
  }
}

ResonancePeakList pick_resonance_peaks(std::span<const double> power, std::span<const double> prefix,
                                       double bin_width, const ResonanceDetectorSettings& s) noexcept {
  ResonancePeakList peaks{};
  const auto bins = static_cast<std::int64_t>(power.size());
  if (bins < 3 || prefix.size() < power.size() + 1 || !(bin_width > 0.0)) return peaks;
  const double low_bin = std::floor(s.low_hz / bin_width);
  const double high_bin = std::ceil(s.high_hz / bin_width);
  const std::int64_t first = low_bin > 1.0 ? base::saturating_cast<std::int64_t>(low_bin) : 1;
  const std::int64_t last =
      high_bin < static_cast<double>(bins - 2) ? base::saturating_cast<std::int64_t>(high_bin) : bins - 2;
  if (last < first) return peaks;
  // This coarse test sits about 1.5 dB below the floor, because interpolation can lift a peak
  // lying between two bins above its centre bin. The exact test on level follows.
  const double floor_power = 0.7 * std::pow(10.0, s.floor_db / 10.0);

  for (std::int64_t f = first; f <= last; ++f) {
    const auto i = static_cast<std::size_t>(f);
    const double centre = power[i];
    if (!(centre >= floor_power) || !(centre > power[i - 1]) || !(centre > power[i + 1])) continue;
    const double l = db(power[i - 1]);
    const double c = db(centre);
    const double r = db(power[i + 1]);
    // Vertex of the parabola, in bins from f. For -12, -10 and -11 dB, delta is 0.5 * -1 / -3 =
    // 0.167 and the level about -9.96 dB. Three equal values give 0 / 0, which becomes 0.
    double delta = 0.5 * (l - r) / (l - 2.0 * c + r);
    delta = std::isfinite(delta) ? base::fclamp(delta, -0.5, 0.5) : 0.0;
    const double level = c - 0.25 * (l - r) * delta;
    if (level < s.floor_db) continue;
    const double frequency = (static_cast<double>(f) + delta) * bin_width;
    if (!(frequency >= s.low_hz && frequency <= s.high_hz)) continue;

    // The guard keeps the peak's own skirts out of the means. At f = 200 it is 5 bins, so the near
    // windows are [175, 195) and [206, 226).
    const std::int64_t guard = f / 35 > 2 ? f / 35 : 2;
    const std::int64_t near_width = f / 10 > 5 ? f / 10 : 5;
    const std::int64_t far_width = f < 44 ? 10 : f / 4;
    const double near = side_mean(prefix, f, guard, near_width, bins);
    const double far = side_mean(prefix, f, guard, far_width, bins);
    const double reference = base::fmax(base::fmax(near, 0.45 * far), kTiny);
    const double prominence = base::fmax((level - 10.0 * std::log10(reference) - s.prominence_db) * 0.65, 0.0);
    const double ramp = base::fclamp((level - s.floor_db) / 12.0, 0.0, 1.0);
    // With a 9 dB threshold, a peak 20 dB over its reference gets (20 - 9) * 0.65 = 7.15 dB; at 6
    // dB above the floor the ramp halves that.
    const double depth = base::fmin(s.maximum_cut_db, prominence) * ramp;
    if (!(depth > 0.0)) continue;
    const double merge = base::fmax(2.25 * bin_width, frequency / (1.6 * s.q));
    offer(peaks, frequency, depth, merge);
  }
  return peaks;
}

} // namespace fx
