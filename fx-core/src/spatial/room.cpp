/*
 * Implements a stereo reverb around eight recirculating delay lines, with a plain room mode and an
 * acoustic mode that adds three-band decay, separate reflection width and ducking. Input passes a
 * low cut and predelay, feeds early taps and allpass diffusers, and enters the lines, whose
 * outputs are decayed, mixed through a Hadamard matrix and written back. Early and late parts are
 * balanced, high-cut and mixed with the dry signal. The store methods only set targets;
 * process_frame moves predelay and size towards them and periodically calls refresh to derive
 * coefficients.
 */
#include "fx/spatial/room.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "fx/parameters.hpp"
#include "fx/smoother.hpp"

namespace fx {
namespace {

using base::kNaN;
// One over the square root of 8. It makes the eight-way matrix energy-preserving and also scales
// the late sums.
constexpr float kNorm = 0.35355338f;
// Natural logarithm of 0.001, the amplitude of a 60 dB decay.
constexpr double kLnThousandth = -6.907755278982137;

// One row per channel; the different times keep the two sides from reflecting in step.
constexpr std::array<std::array<double, 4>, 2> kEarlyTapsMs = {{{3.7, 8.6, 16.1, 27.3}, {4.9, 10.1, 19.8, 31.7}}};
constexpr std::array<float, 4> kEarlyGains = {0.57f, -0.29f, 0.22f, 0.15f};
// The first three belong to the left channel and the last three to the right, addressed as c * 3 +
// j.
constexpr std::array<double, 6> kDiffuserMs = {2.31, 4.93, 8.17, 2.83, 5.59, 9.71};
// Multiplied by a diffusion of at most 1, so the magnitude stays at or below 0.71 and the allpass
// loops remain stable.
constexpr std::array<float, 3> kDiffuserCoefficients = {0.71f, -0.67f, 0.64f};
// Signs used for the right late sum, positive exactly where kTakesSum is true. They add up to
// zero, so a component equal in all eight lines cancels on the right.
constexpr std::array<float, 8> kLineSigns = {1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, -1.0f, 1.0f};
// Lines written with the channel sum (true) or the channel difference.
constexpr std::array<bool, 8> kTakesSum = {true, false, true, false, false, true, false, true};

// The fallback comes first here, unlike ParameterRange, where it is last.
struct Range {
  double fallback;
  double low;
  double high;
  bool frequency;
};

// Rows follow the room descriptor, and store_room relies on this order when it fills params_.
constexpr std::array<Range, 13> kRoomRanges = {{
    {0.25, 0.0, 1.0, false},
    {16.0, 0.0, 250.0, false},
    {2.1, 0.15, 20.0, false},
    {1.0, 0.5, 2.0, false},
    {0.78, 0.0, 1.0, false},
    {0.76, 0.0, 1.0, false},
    {0.48, 0.1, 1.0, false},
    {3900.0, 200.0, 172800.0, true},
    {80.0, 0.0, 3000.0, true},
    {10500.0, 200.0, 172800.0, true},
    {1.0, 0.0, 2.0, false},
    {0.62, 0.02, 4.0, false},
    {0.15, 0.0, 2.0, false},
}};

// The order differs from kRoomRanges, so store_acoustic has to rearrange the values.
constexpr std::array<Range, 18> kAcousticRanges = {{
    {0.25, 0.0, 1.0, false},
    {1.5, 0.15, 16.0, false},
    {18.0, 0.0, 250.0, false},
    {0.92, 0.5, 2.0, false},
    {0.72, 0.0, 2.0, false},
    {0.68, 0.0, 1.0, false},
    {0.75, 0.0, 1.0, false},
    {1.18, 0.0, 2.0, false},
    {0.46, 0.02, 4.0, false},
    {0.2, 0.0, 2.0, false},
    {0.82, 0.2, 2.0, false},
    {225.0, 60.0, 700.0, true},
    {0.55, 0.2, 2.0, false},
    {4100.0, 1100.0, 14000.0, true},
    {95.0, 0.0, 1800.0, true},
    {9800.0, 900.0, 20000.0, true},
    {4.0, 0.0, 24.0, false},
    {230.0, 30.0, 1800.0, false},
}};

// Non-finite to the default, then into the range; frequencies also stay
// below 0.45 × rate, where the coefficient formulas still hold.
double sanitise(double value, const Range& r, double rate) noexcept {
  const double v = std::isfinite(value) ? value : r.fallback;
  // At 48 kHz the ceiling is at most 21600 Hz. The outer maximum keeps it from falling below r.low
  // at very low rates, which would invert the clamp.
  const double high = r.frequency ? base::fmax(base::fmin(r.high, 0.45 * rate), r.low) : r.high;
  return base::fclamp(v, r.low, high);
}

// Returns the coefficient that puts the half-power point of the filter y += k (x - y) exactly at
// hz. The squared sine equals 1 - cos without losing precision at low frequencies. At a quarter of
// the rate v is 1 and the result is 0.732.
float fractional_one_pole(double hz, double rate) noexcept {
  const double v = 2.0 * std::sin(std::numbers::pi * hz / rate) * std::sin(std::numbers::pi * hz / rate);
  return static_cast<float>(std::sqrt((2.0 + v) * v) - v);
}

// A delay of 10.25 gives 0.75 of sample 10 plus 0.25 of sample 11, so the history must reach one
// sample beyond the whole part.
float room_linear_at(const History& h, double delay) noexcept {
  const double a = std::floor(delay);
  const auto i = static_cast<std::ptrdiff_t>(a);
  const float t = static_cast<float>(delay - a);
  const float ya = h.sample(i);
  return ya + (h.sample(i + 1) - ya) * t;
}

float blend(float from, float to, float weight) noexcept { return from + (to - from) * weight; }

// Scales the difference between the channels and keeps their mean: width 0 is mono, and width 2
// turns (1, 0) into (1.5, -0.5). Width 1 returns the input bit for bit.
std::pair<float, float> widen(float left, float right, float width) noexcept {
  if (width == 1.0f) return {left, right};
  const float mid = (left + right) * 0.5f;
  const float side = width * (left - right) * 0.5f;
  return {mid + side, mid - side};
}

std::size_t refresh_interval(double rate) noexcept {
  const auto n = static_cast<std::size_t>(std::floor(rate / 2000.0));
  return n < 1 ? 1 : n;
}

} // namespace

// Sizes the four groups of histories and adds them with overflow checks. The first failure is
// returned as the error and nothing is allocated here.
std::expected<RoomLayout, dsp::StorageLayoutError> room_history_layouts(double sample_rate) noexcept {
  RoomLayout layout;
  auto predelay = delay_layout::two_lines(sample_rate, {250.0, 250.0});
  if (!predelay) return std::unexpected(predelay.error());
  // Twice the last early taps, 27.3 and 31.7 ms, because size can reach 2.0.
  auto early = delay_layout::two_lines(sample_rate, {54.6, 63.4});
  if (!early) return std::unexpected(early.error());
  auto diffusers = delay_layout::six_lines(sample_rate, kDiffuserMs);
  if (!diffusers) return std::unexpected(diffusers.error());
  auto lines = delay_layout::eight_lines(sample_rate, delay_lengths::double_plus_two(AcousticRoomCore::kBaseTimesMs));
  if (!lines) return std::unexpected(lines.error());
  auto total = dsp::StorageSize::checked_total4(predelay->total, early->total, diffusers->total, lines->total);
  if (!total) return std::unexpected(total.error());
  layout.predelay = *predelay;
  layout.early = *early;
  layout.diffusers = *diffusers;
  layout.lines = *lines;
  layout.total = *total;
  return layout;
}

RoomReverb::RoomReverb(RoomMode mode, double sample_rate, const RoomLayout& layout)
    : mode_(mode),
      rate_(sample_rate),
      predelay_glide_(sample_rate),
      size_glide_(sample_rate),
      core_(sample_rate) {
  for (std::size_t c = 0; c < 2; ++c) {
    predelay_lines_[c] = History(static_cast<std::size_t>(layout.predelay.lines[c].samples));
    early_lines_[c] = History(static_cast<std::size_t>(layout.early.lines[c].samples));
  }
  for (std::size_t j = 0; j < 6; ++j) {
    diffusers_[j] = History(static_cast<std::size_t>(layout.diffusers.lines[j].samples));
    diffuser_delays_[j] = kDiffuserMs[j] * rate_ / 1000.0;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    lines_[i] = History(static_cast<std::size_t>(layout.lines.lines[i].samples));
    line_delays_[i] = AcousticRoomCore::kBaseTimesMs[i] * rate_ / 1000.0;
  }
  // No finite input matches NaN bitwise, so the first refresh computes everything.
  cache_.fill(kNaN);
}

RoomReverb RoomReverb::new_room(double sample_rate, std::span<const double> values) {
  if (values.size() != kRoomValues) base::invariant_failure("room descriptor shape");
  const auto layout = room_history_layouts(sample_rate);
  if (!layout) base::invariant_failure("room histories must have addressable storage layout");
  RoomReverb room(RoomMode::room, sample_rate, *layout);
  // The order matters: seating copies the stored size into size_, and refresh derives the decay
  // gains from size_.
  room.store_room(values);
  room.seat_smoothing();
  room.refresh();
  return room;
}

RoomReverb RoomReverb::new_acoustic(double sample_rate, std::span<const double> values) {
  if (values.size() != kAcousticValues) base::invariant_failure("acoustic room descriptor shape");
  const auto layout = room_history_layouts(sample_rate);
  if (!layout) base::invariant_failure("room histories must have addressable storage layout");
  RoomReverb room(RoomMode::acoustic, sample_rate, *layout);
  // This also hands the bass and duck controls to core_, which must have them before refresh
  // retunes its lines.
  room.store_acoustic(values);
  room.seat_smoothing();
  room.refresh();
  return room;
}

void RoomReverb::store_room(std::span<const double> values) noexcept {
  if (values.size() != kRoomValues) base::invariant_failure_abort("room descriptor shape");
  std::array<double, 13> v;
  for (std::size_t i = 0; i < 13; ++i) v[i] = sanitise(values[i], kRoomRanges[i], rate_);
  params_ = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]};
}

void RoomReverb::store_acoustic(std::span<const double> values) noexcept {
  if (mode_ != RoomMode::acoustic) base::invariant_failure_abort("acoustic room");
  if (values.size() != kAcousticValues) base::invariant_failure_abort("acoustic room descriptor shape");
  std::array<double, 18> v;
  for (std::size_t i = 0; i < 18; ++i) v[i] = sanitise(values[i], kAcousticRanges[i], rate_);
  // Puts acoustic values into the room order: predelay is v[2] and decay time v[1], while v[12] to
  // v[15] supply high ratio, crossover, low cut and high cut.
  params_ = {v[0], v[2], v[1], v[3], v[6], v[5], v[12], v[13], v[14], v[15], v[7], v[8], v[9]};
  bass_ratio_ = v[10];
  bass_crossover_hz_ = v[11];
  core_.set_controls(v[4], v[10], v[11], v[16], v[17]);
}

// Jumps predelay and size to their targets without a glide, in the plain members and in the glide
// objects alike.
void RoomReverb::seat_smoothing() noexcept {
  predelay_ = params_.predelay_ms * rate_ / 1000.0;
  size_ = params_.size;
  predelay_glide_.seat(predelay_);
  size_glide_.seat(size_);
}

void RoomReverb::refresh() noexcept {
  const bool acoustic = mode_ == RoomMode::acoustic;
  // Everything the coefficients depend on. It uses the moving size_ and not the target, so decay
  // gains follow a size change while it is under way. Room mode fills the last two slots with
  // constants that cannot trigger a change.
  const std::array<double, 8> inputs = {params_.rt60_s,      size_,
                                        params_.high_ratio,  params_.crossover_hz,
                                        params_.low_cut_hz,  params_.high_cut_hz,
                                        acoustic ? bass_ratio_ : 1.0, acoustic ? bass_crossover_hz_ : 0.0};
  bool changed = false;
  for (std::size_t i = 0; i < 8; ++i) changed = changed || !bitwise_equal(inputs[i], cache_[i]);
  if (!changed) return;
  cache_ = inputs;
  low_cut_coefficient_ = static_cast<float>(exponential_cutoff_coefficient(params_.low_cut_hz, rate_));
  high_cut_coefficient_ = fractional_one_pole(params_.high_cut_hz, rate_);
  crossover_coefficient_ = fractional_one_pole(params_.crossover_hz, rate_);
  if (acoustic) {
    core_.retune_lines(AcousticRoomCore::kBaseTimesMs, size_, params_.rt60_s, params_.high_ratio,
                       params_.crossover_hz);
    return;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    const double t = AcousticRoomCore::kBaseTimesMs[i] * size_ / 1000.0;
    // Gain per pass such that the level drops 60 dB in rt60_s. A 50 ms line with a 2 s decay gets
    // 0.841, and 40 passes make 0.001.
    const double low = std::exp(kLnThousandth * t / params_.rt60_s);
    const double high = std::exp(kLnThousandth * t / (params_.rt60_s * params_.high_ratio));
    high_gain_[i] = static_cast<float>(high);
    // With the low-passed signal times this difference plus the full signal times the high gain,
    // lows decay at the low gain and highs at the high gain.
    low_minus_high_[i] = static_cast<float>(low) - static_cast<float>(high);
  }
}

std::pair<float, float> RoomReverb::process_frame(float left, float right) noexcept {
  const bool acoustic = mode_ == RoomMode::acoustic;
  const double scale = rate_ / 1000.0;

  // Targets.
  const double predelay_target = params_.predelay_ms * scale;
  // A weight of 1 means that only the `to` position counts, so later blends are skipped. The
  // acoustic branch replaces these points with crossfades between two positions.
  GlidePoint<double> pd{predelay_, predelay_, 1.0f};
  GlidePoint<double> sz{size_, size_, 1.0f};
  if (acoustic) {
    pd = predelay_glide_.advance(predelay_target);
    sz = size_glide_.advance(params_.size);
    predelay_ = pd.from + (pd.to - pd.from) * static_cast<double>(pd.weight);
    size_ = sz.from + (sz.to - sz.from) * static_cast<double>(sz.weight);
  } else {
    // Room mode slides the read position by at most 0.45 samples per frame, which limits the pitch
    // bend. A 10 ms change at 48 kHz, 480 samples, takes about 1067 frames.
    predelay_ += base::fclamp(predelay_target - predelay_, -0.45, 0.45);
    // Limits a line of 62.98 ms to a quarter sample of movement per frame. At 48 kHz a size change
    // of 1.0 takes about 12100 frames, a quarter of a second.
    const double step = 0.25 / (62.98 * scale);
    size_ += base::fclamp(params_.size - size_, -step, step);
    pd = {predelay_, predelay_, 1.0f};
    sz = {size_, size_, 1.0f};
  }

  // Runs after size_ has moved, so the new gains belong to the current size.
  if (countdown_ == 0) {
    refresh();
    countdown_ = refresh_interval(rate_);
  }
  countdown_ -= 1;

  // The cross-channel taps see the early histories before this frame's writes.
  if (acoustic) {
    auto tap = [&](const History& h, double ms) { return read_glided_scaled(sz, ms * scale, ms * scale, h).value; };
    cross_taps_ = {0.24f * tap(early_lines_[1], 7.9) - 0.12f * tap(early_lines_[1], 15.6),
                   0.24f * tap(early_lines_[0], 9.1) - 0.12f * tap(early_lines_[0], 20.6)};
  }

  const float diffusion = static_cast<float>(params_.diffusion);
  const std::array<float, 2> input = {left, right};
  std::array<float, 2> early{};
  std::array<float, 2> diffused{};
  for (std::size_t c = 0; c < 2; ++c) {
    float x = input[c];
    // The low cut subtracts a low-passed copy. A zero coefficient bypasses it and leaves the input
    // unchanged.
    if (low_cut_coefficient_ != 0.0f) {
      low_cut_state_[c] = flush_subnormal(low_cut_state_[c] + (x - low_cut_state_[c]) * low_cut_coefficient_);
      x -= low_cut_state_[c];
    }
    History& pre = predelay_lines_[c];
    // The current sample is passed along because it is not written yet and the predelay may be as
    // short as 0 ms.
    float v = pre.read_fractional(x, pd.to);
    if (pd.weight != 1.0f) v = blend(pre.read_fractional(x, pd.from), v, pd.weight);
    pre.write(x);

    float e = 0.0f;
    for (std::size_t i = 0; i < 4; ++i) {
      const double tap = kEarlyTapsMs[c][i] * scale;
      e += kEarlyGains[i] * read_glided_scaled(sz, tap, tap, early_lines_[c]).value;
    }
    early_lines_[c].write(v);
    early[c] = e;

    // Three allpass stages in series: each stores z + g r and outputs r - g w, smearing the signal
    // in time without colouring its spectrum. The line after the loop fades from the plain
    // predelayed signal to this chain, so diffusion 0 bypasses it.
    float z = v;
    for (std::size_t j = 0; j < 3; ++j) {
      History& d = diffusers_[c * 3 + j];
      const float g = kDiffuserCoefficients[j] * diffusion;
      const float r = room_linear_at(d, diffuser_delays_[c * 3 + j]);
      const float w = z + g * r;
      d.write(w);
      z = r - g * w;
    }
    diffused[c] = v + (z - v) * diffusion;
  }

  const double p1 = 2.0 * std::numbers::pi * lfo_phase_[0];
  const double p2 = 2.0 * std::numbers::pi * lfo_phase_[1];
  // Each oscillator drives four lines a quarter turn apart. The four offsets add up to zero, so
  // some lines lengthen while others shorten.
  const std::array<double, 8> m = {std::sin(p1), -std::cos(p1), -std::sin(p1), std::cos(p1),
                                   std::sin(p2), -std::cos(p2), -std::sin(p2), std::cos(p2)};
  for (std::size_t k = 0; k < 2; ++k) {
    // The second oscillator runs 1.317 times faster, so the two groups drift against each other.
    // The rate is at most 4 Hz, which keeps the step far below 1 at audio rates, and one
    // subtraction is enough to wrap.
    lfo_phase_[k] += (k == 0 ? 1.0 : 1.317) * params_.modulation_hz / rate_;
    if (lfo_phase_[k] >= 1.0) lfo_phase_[k] -= 1.0;
  }

  const double depth = params_.modulation_ms * scale;
  std::array<float, 8> y{};
  float late_left = 0.0f;
  float late_right = 0.0f;
  for (std::size_t i = 0; i < 8; ++i) {
    const double offset = depth * m[i];
    float b;
    if (acoustic) {
      const History& h = lines_[i];
      // In acoustic mode the loop recirculates the unmodulated whole-sample read f, and only the
      // output hears the modulated read b. Room mode instead feeds the modulated read back into
      // the loop.
      const double r_to = std::round(line_delays_[i] * sz.to);
      float f = h.sample(static_cast<std::ptrdiff_t>(r_to));
      b = offset != 0.0 ? h.read_cubic(r_to + offset).value : f;
      // While size glides, both lengths are read and crossfaded, so the change does not sweep the
      // pitch.
      if (sz.weight != 1.0f) {
        const double r_from = std::round(line_delays_[i] * sz.from);
        const float f_from = h.sample(static_cast<std::ptrdiff_t>(r_from));
        const float b_from = offset != 0.0 ? h.read_cubic(r_from + offset).value : f_from;
        f = blend(f_from, f, sz.weight);
        b = blend(b_from, b, sz.weight);
      }
      y[i] = core_.filter_line(i, f);
    } else {
      b = room_linear_at(lines_[i], offset + line_delays_[i] * size_);
      damping_[i] = flush_subnormal(damping_[i] + (b - damping_[i]) * crossover_coefficient_);
      y[i] = damping_[i] * low_minus_high_[i] + b * high_gain_[i];
    }
    // The output takes b before decay filtering; the filtered y goes only into the loop.
    late_left += b;
    late_right += kLineSigns[i] * b;
  }
  late_left *= kNorm;
  late_right *= kNorm;

  // In-place Hadamard transform with spans 1, 2 and 4. A single y[0] of 1 spreads as 1 to all
  // eight lines, and kNorm on the write brings the total energy back to 1, leaving decay to the
  // line gains.
  for (std::size_t span = 1; span < 8; span *= 2) {
    for (std::size_t i = 0; i < 8; ++i) {
      if ((i & span) != 0) continue;
      const float a = y[i];
      const float b = y[i + span];
      y[i] = a + b;
      y[i + span] = a - b;
    }
  }
  const float sum = kNorm * 0.67f * (diffused[0] + diffused[1]);
  const float difference = kNorm * 0.67f * (diffused[0] - diffused[1]);
  // Written only after all eight lines were read, since every line receives a part of every other.
  for (std::size_t i = 0; i < 8; ++i) lines_[i].write(kNorm * y[i] + (kTakesSum[i] ? sum : difference));

  if (acoustic) {
    early[0] = 0.89f * early[0] + cross_taps_.first;
    early[1] = 0.89f * early[1] + cross_taps_.second;
    const auto e = widen(early[0], early[1], core_.reflection_width());
    early = {e.first, e.second};
    // Acoustic mode sets early and late width separately, so both must be widened before they are
    // balanced. Room mode widens the finished wet signal below.
    const auto l = widen(late_left, late_right, static_cast<float>(params_.width));
    late_left = l.first;
    late_right = l.second;
  }

  const float balance = static_cast<float>(params_.balance);
  const std::array<float, 2> late = {late_left, late_right};
  for (std::size_t c = 0; c < 2; ++c) {
    // Balance 0 leaves only early reflections, 1 only the late tail.
    const float target = early[c] * (1.0f - balance) + late[c] * balance;
    high_cut_state_[c] = flush_subnormal(high_cut_state_[c] + (target - high_cut_state_[c]) * high_cut_coefficient_);
  }
  std::pair<float, float> wet = {high_cut_state_[0], high_cut_state_[1]};
  if (acoustic) wet = core_.duck(left, right, wet.first, wet.second);

  const float mix = static_cast<float>(params_.dry_wet);
  // Leaves after the filters, lines and ducker have advanced, so the tail continues while the
  // output is dry. The skipped widening holds no state.
  if (mix == 0.0f) return {left, right};
  if (!acoustic) wet = widen(wet.first, wet.second, static_cast<float>(params_.width));
  return {left * (1.0f - mix) + wet.first * mix, right * (1.0f - mix) + wet.second * mix};
}

// Clears signal state but keeps parameters and coefficients. The zero countdown makes the next
// frame check whether seating changed size_ and the gains need renewal.
void RoomReverb::reset() noexcept {
  for (History* h : histories()) h->clear();
  lfo_phase_.fill(0.0);
  low_cut_state_.fill(0.0f);
  high_cut_state_.fill(0.0f);
  damping_.fill(0.0f);
  seat_smoothing();
  if (mode_ == RoomMode::acoustic) core_.clear_states();
  cross_taps_ = {};
  countdown_ = 0;
}

// Comparisons are written as !(x == 0) so that a NaN state counts as sound. Acoustic mode also
// waits for the duck envelope to reach zero.
bool RoomReverb::is_silent() const noexcept {
  for (const History* h : histories()) {
    if (!h->is_silent()) return false;
  }
  for (std::size_t c = 0; c < 2; ++c) {
    if (!(low_cut_state_[c] == 0.0f && high_cut_state_[c] == 0.0f)) return false;
  }
  for (const float s : damping_) {
    if (!(s == 0.0f)) return false;
  }
  if (mode_ == RoomMode::acoustic) return core_.is_silent() && core_.duck_envelope() == 0.0f;
  return true;
}

// The arrays add up to 2 + 2 + 6 + 8 = 18 pointers, which kHistories must accommodate; a new group
// has to be added to both overloads.
std::array<const History*, RoomReverb::kHistories> RoomReverb::histories() const noexcept {
  std::array<const History*, kHistories> out{};
  std::size_t n = 0;
  for (const History& h : predelay_lines_) out[n++] = &h;
  for (const History& h : early_lines_) out[n++] = &h;
  for (const History& h : diffusers_) out[n++] = &h;
  for (const History& h : lines_) out[n++] = &h;
  return out;
}

std::array<History*, RoomReverb::kHistories> RoomReverb::histories() noexcept {
  std::array<History*, kHistories> out{};
  std::size_t n = 0;
  for (History& h : predelay_lines_) out[n++] = &h;
  for (History& h : early_lines_) out[n++] = &h;
  for (History& h : diffusers_) out[n++] = &h;
  for (History& h : lines_) out[n++] = &h;
  return out;
}

} // namespace fx
