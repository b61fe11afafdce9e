/*
 * Filters the sync oscillator's waveform with a cubic B-spline four steps long, by integrating in
 * closed form and not by sampling. For each phase segment of a step report, the wave is cut into
 * smooth pieces, the four spline rows are recentred on each piece, and their products with the
 * wave are summed into four moments. The output step adds the first moment to sums carried from
 * earlier steps, so steps must arrive in order, each exactly once.
 */
#include "synth/sync/laws/filter.hpp"

#include <cmath>

#include "synth/sync/segment_integral.hpp"
#include "wave_pieces.hpp"

namespace synth {

namespace {

// Near zero the closed forms divide nearly cancelling terms by powers of theta, and at 0 they are
// 0/0, so below this angle the power series is used.
constexpr double kSeriesBound = 0.5;

// The B-spline pieces in the power basis of the position u in the frame.
constexpr std::array<CubicRow, 4> kRows = {{
    {1.0 / 6.0, -0.5, 0.5, -1.0 / 6.0},
    {2.0 / 3.0, 0.0, -1.0, 0.5},
    {1.0 / 6.0, 0.5, 0.5, -0.5},
    {0.0, 0.0, 0.0, 1.0 / 6.0},
}};

// (-1)^i / ((2i)! (2i + 3)), i = 0..8
constexpr std::array<double, 9> kC2 = {
    1.0 / 3.0,
    -1.0 / 10.0,
    1.0 / 168.0,
    -1.0 / 6480.0,
    1.0 / 443520.0,
    -1.0 / 47174400.0,
    1.0 / 7185024000.0,
    -1.0 / 1482030950400.0,
    1.0 / 397533007872000.0};
// (-1)^i / ((2i + 1)! (2i + 5)), i = 0..8
constexpr std::array<double, 9> kS3 = {
    1.0 / 5.0,
    -1.0 / 42.0,
    1.0 / 1080.0,
    -1.0 / 55440.0,
    1.0 / 4717440.0,
    -1.0 / 598752000.0,
    1.0 / 105859353600.0,
    -1.0 / 24845812992000.0,
    1.0 / 7469435990016000.0};

}  // namespace

// Integral of x^2 cos(theta x) for x from 0 to 1, which is 1/3 at theta 0. The integrand is even
// in x, so sinusoid_row doubles it to cover -1 to 1.
double sync_filter::moment_c2(double theta) noexcept {
  if (std::fabs(theta) < kSeriesBound) return sync_wave::even_series(kC2, theta * theta);
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  return s / theta + 2.0 * c / (theta * theta) - 2.0 * s / (theta * theta * theta);
}

// Integral of x^3 sin(theta x) for x from 0 to 1. It is odd in theta, hence the factor theta in
// front of the even series.
double sync_filter::moment_s3(double theta) noexcept {
  if (std::fabs(theta) < kSeriesBound) return theta * sync_wave::even_series(kS3, theta * theta);
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  return (6.0 * c / (theta * theta) + 3.0 * s / theta - c - 6.0 * s / (theta * theta * theta)) / theta;
}

std::array<double, 4> sync_filter::moments(const PulseSettings& raw, SyncWaveform waveform,
                                           const SyncStep& report) noexcept {
  const PulseSettings pulse = sync_wave::prepare(raw);
  const std::size_t count = report.segment_count < 2 ? report.segment_count : 2;
  std::array<double, 4> total{};
  const auto add = [&total](const std::array<double, 4>& part) {
    for (std::size_t i = 0; i < 4; ++i) total[i] += part[i];
  };
  for (std::size_t s = 0; s < count; ++s) {
    const PhaseSegment& segment = report.segments[s];
    const double t0 = segment.start_time;
    const double k = segment.increment;
    // The sum of two fractions can pass 1, and breakpoints lists only kinks that suit a start
    // phase in [0, 1).
    const double phase0 = sync_phase::wrapped(segment.start_phase + pulse.phase_offset);
    if (waveform == SyncWaveform::Sine) {
      const double h = (segment.end_time - t0) / 2.0;
      const double m = (t0 + segment.end_time) / 2.0;
      const double centre = sync_wave::kTwoPi * ((m - t0) * k + phase0);
      const double theta = sync_wave::kTwoPi * k * h;
      const SinusoidMoments moments{h,
                                    std::sin(centre),
                                    std::cos(centre),
                                    sync_wave::moment_c0(theta),
                                    sync_wave::moment_s1(theta),
                                    moment_c2(theta),
                                    moment_s3(theta)};
      add(segment_integral::sinusoid_rows(taylor::project_four_rows(kRows, m, h), moments));
      continue;
    }
    const sync_wave::Breakpoints points = sync_wave::breakpoints(waveform, pulse.width, phase0, segment);
    for (std::size_t i = 0; i + 1 < points.count; ++i) {
      const double a = points.times[i];
      const double b = points.times[i + 1];
      const double h = (b - a) / 2.0;
      const double m = (a + b) / 2.0;
      const sync_wave::WavePoint w =
          sync_wave::wave_point(waveform, pulse.width, sync_phase::wrapped((m - t0) * k + phase0));
      // The slope is per cycle, and k cycles per step turn it into a slope in time.
      add(segment_integral::linear_rows(taylor::project_four_rows(kRows, m, h), h, {w.value, w.slope * k}));
    }
  }
  return total;
}

double sync_filter::advance(CubicLawSums& sums, bool initialised, const std::array<double, 4>& m,
                            double start_value) noexcept {
  // Acts as if the wave had held start_value before the first step. The last three rows integrate
  // to 11/24, 11/24 and 1/24, so their running tails are 23/24, 12/24 and 1/24. A constant wave
  // adds the missing 1/24 through m[0] and gives start_value at once.
  if (!initialised) sums = {0.9583333333333334 * start_value, start_value / 2.0, start_value / 24.0};
  const double out = sync_wave::clamp_output(sums.c1 + m[0]);
  // Moves the sums on by one step, after the output has used c1. The right side is built from the
  // old sums before the assignment.
  sums = {sums.c2 + m[1], sums.c3 + m[2], m[3]};
  return out;
}

}  // namespace synth
