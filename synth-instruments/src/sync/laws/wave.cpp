/*
 * Filters the sync oscillator's waveform with a triangular weight two steps long, integrated in
 * closed form. The central routine integrates the wave times beta + gamma * t over a step's
 * segments, splitting non-sine shapes at their kinks. An output joins the current step, weighted 1
 * - t, with the remembered previous step, weighted t. The state must therefore be updated after
 * the value is computed, once per step.
 */
#include "synth/sync/laws/wave.hpp"

#include <cmath>

#include "base/num.hpp"
#include "wave_pieces.hpp"

namespace synth {

namespace {

// At small angles the closed forms lose digits by cancellation or divide by zero, so the series
// replaces them.
constexpr double kWaveSeriesBound = 0.125;

// (-1)^i / (2i + 1)!
constexpr std::array<double, 7> kC0 = {1.0,         -1.0 / 6.0,        1.0 / 120.0,         -1.0 / 5040.0,
                                       1.0 / 362880.0, -1.0 / 39916800.0, 1.0 / 6227020800.0};
// (-1)^i / ((2i + 1)! (2i + 3))
constexpr std::array<double, 6> kS1 = {1.0 / 3.0,           -1.0 / 30.0,          1.0 / 840.0,
                                       -1.0 / 45360.0,      1.0 / 3991680.0,      -1.0 / 518918400.0};

}  // namespace

// Integral of cos(theta x) for x from 0 to 1, which is 1 at theta 0.
double sync_wave::moment_c0(double theta) noexcept {
  if (std::fabs(theta) < kWaveSeriesBound) return even_series(kC0, theta * theta);
  return std::sin(theta) / theta;
}

// Integral of x sin(theta x) for x from 0 to 1. It supplies the part of a sine that lines up with
// a sloping weight.
double sync_wave::moment_s1(double theta) noexcept {
  if (std::fabs(theta) < kWaveSeriesBound) return theta * even_series(kS1, theta * theta);
  return (std::sin(theta) - theta * std::cos(theta)) / (theta * theta);
}

// NaN is caught first and becomes silence; other values are held to [-1, 1].
double sync_wave::clamp_output(double value) noexcept {
  if (std::isnan(value)) return 0.0;
  return base::fclamp(value, -1.0, 1.0);
}

// Applying this twice gives the same result as once, so settings can be stored raw and prepared
// again at each use.
PulseSettings sync_wave::prepare(const PulseSettings& raw) noexcept {
  const double width = std::isfinite(raw.width) ? raw.width : 0.5;
  return {base::fclamp(width, 0.05, 0.95), sync_phase::wrapped(raw.phase_offset)};
}

double sync_wave::start_value(const PulseSettings& pulse, SyncWaveform waveform, const SyncStep& report) noexcept {
  return evaluate_shape(static_cast<std::uint8_t>(waveform), prepare(pulse), report);
}

// The slope is per cycle, so callers multiply it by the segment's increment. They pass phases from
// the middle of a piece, away from the kinks where the slope is undefined.
sync_wave::WavePoint sync_wave::wave_point(SyncWaveform waveform, double width, double phase) noexcept {
  switch (waveform) {
    case SyncWaveform::Sine:
      return {std::sin(kTwoPi * phase), kTwoPi * std::cos(kTwoPi * phase)};
    case SyncWaveform::Saw:
      return {2.0 * phase - 1.0, 2.0};
    case SyncWaveform::Pulse:
      return {phase < width ? 1.0 : -1.0, 0.0};
    case SyncWaveform::Triangle:
      return {1.0 - 4.0 * std::fabs(phase - 0.5), phase < 0.5 ? 4.0 : -4.0};
  }
  return {};
}

// Solves start_phase + k * (t - t0) = kink for each kink the segment could reach. A triangle from
// phase 0.4 with k = 0.25 over 0 to 1 meets 0.5 at t = 0.4, giving the times 0, 0.4, 1.
sync_wave::Breakpoints sync_wave::breakpoints(SyncWaveform waveform, double width, double start_phase,
                                              const PhaseSegment& segment) noexcept {
  const double t0 = segment.start_time;
  const double t1 = segment.end_time;
  const double k = segment.increment;
  Breakpoints out;
  out.times[0] = t0;
  out.count = 1;
  if (k != 0.0) {
    // With a start phase in [0, 1) and at most 0.45 cycles of motion, the phase stays between
    // -0.45 and 1.45, so one period to either side is enough. A width of 0.3 has falling edges at
    // -0.7, 0.3 and 1.3.
    std::array<double, 5> candidates{};
    std::size_t n = 0;
    switch (waveform) {
      case SyncWaveform::Saw:
        candidates = {0.0, 1.0};
        n = 2;
        break;
      case SyncWaveform::Pulse:
        candidates = {0.0, 1.0, width - 1.0, width, width + 1.0};
        n = 5;
        break;
      case SyncWaveform::Triangle:
        candidates = {0.0, 1.0, -0.5, 0.5, 1.5};
        n = 5;
        break;
      case SyncWaveform::Sine:
        break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double t = (candidates[i] - start_phase) / k + t0;
      // The strict tests leave out kinks on the end points, which would only add empty pieces.
      if (t > t0 && t < t1) out.times[out.count++] = t;
    }
  }
  out.times[out.count++] = t1;
  // At most seven points: insertion sort.
  for (std::size_t i = 1; i < out.count; ++i) {
    const double v = out.times[i];
    std::size_t j = i;
    for (; j > 0 && out.times[j - 1] > v; --j) out.times[j] = out.times[j - 1];
    out.times[j] = v;
  }
  return out;
}

// Integrates (beta + gamma * t) * wave(t) over the step, where t runs from 0 to 1 across the whole
// step and does not restart in the second segment. A segment of zero length adds nothing.
double sync_wave::render(const PulseSettings& raw, SyncWaveform waveform, const SyncStep& report, double beta,
                         double gamma) noexcept {
  const PulseSettings pulse = prepare(raw);
  const std::size_t count = report.segment_count < 2 ? report.segment_count : 2;
  double total = 0.0;
  for (std::size_t s = 0; s < count; ++s) {
    const PhaseSegment& segment = report.segments[s];
    const double t0 = segment.start_time;
    const double k = segment.increment;
    const double phase0 = sync_phase::wrapped(segment.start_phase + pulse.phase_offset);
    if (waveform == SyncWaveform::Sine) {
      const double h = (segment.end_time - t0) / 2.0;
      const double m = (t0 + segment.end_time) / 2.0;
      const double centre = (m - t0) * k + phase0;
      const double theta = kTwoPi * k * h;
      // The wave is expanded about the segment's midpoint: the weight's mean pairs with the sine
      // part and its slope with the cosine part; the cross terms are odd and vanish.
      total += 2.0 * h *
               ((beta + gamma * m) * std::sin(kTwoPi * centre) * moment_c0(theta) +
                gamma * h * std::cos(kTwoPi * centre) * moment_s1(theta));
      continue;
    }
    const Breakpoints points = breakpoints(waveform, pulse.width, phase0, segment);
    for (std::size_t i = 0; i + 1 < points.count; ++i) {
      const double a = points.times[i];
      const double b = points.times[i + 1];
      const double m = (a + b) / 2.0;
      const WavePoint w = wave_point(waveform, pulse.width, sync_phase::wrapped((m - t0) * k + phase0));
      const double g = w.slope * k;
      const double width = b - a;
      // For two straight lines the integral is the product of the midpoint values plus the product
      // of the slopes times width^2 / 12, all times width.
      total += width * ((beta + gamma * m) * w.value + gamma * g * (width * width) / 12.0);
    }
  }
  return total;
}

double sync_wave::triangle_value(const TriangleLawState& state, const SyncStep& report, const PulseSettings& pulse,
                                 SyncWaveform waveform) noexcept {
  const double d = render(pulse, waveform, report, 1.0, -1.0);
  // Without a previous step the wave is taken as constant before the start, and the weight t
  // integrates to 0.5. The previous step uses its own pulse settings but the current waveform.
  const double c = state.has_previous ? render(state.previous_pulse, waveform, state.previous, 0.0, 1.0)
                                      : 0.5 * start_value(pulse, waveform, report);
  return clamp_output(c + d);
}

void sync_wave::remember(TriangleLawState& state, const SyncStep& report, const PulseSettings& pulse) noexcept {
  state.has_previous = true;
  state.previous = report;
  state.previous_pulse = pulse;
}

// The value must come first, because remember overwrites the previous step that it reads.
double sync_wave::render_block(TriangleLawState& state, const SyncStep& report, const PulseSettings& pulse,
                               SyncWaveform waveform) noexcept {
  const double out = triangle_value(state, report, pulse, waveform);
  remember(state, report, pulse);
  return out;
}

}  // namespace synth
