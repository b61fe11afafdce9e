/*
 * Runs a plucked-string loop: a delayed sample is read from a ring buffer, filtered, scaled and
 * written back as the output. Tuning derives the delay, filter coefficients and loop gain from
 * pitch, damping and decay, and has to run before rendering. Samples can be rendered singly or in
 * blocks, or a caller can split the work by interpolating ahead, filtering by itself and writing
 * the results back. All routes share the ring buffer and its write index.
 */
#include <algorithm>
#include <cstring>
#include <cmath>
#include <numbers>

#include "base/num.hpp"
#include "synth/generation/waveguide.hpp"
#include "generation/loop_cubic.hpp"

namespace synth {

namespace {

constexpr std::uint32_t kDefaultSeed = 795749149u;

// Magnitude of the DC blocker times the damping lowpass at the point x,
// x being sin² of half the angle.
float loop_filter_magnitude(float x, float g, float r, float e, float c, float lowpass_gain) noexcept {
  // With x = sin²(ω/2), |1 - z⁻¹| is 2·sqrt(x) and |1 - r·z⁻¹|² is e² + 4rx for e = 1 - r, so no
  // trigonometric call is needed here.
  return (2.0f * g * std::sqrt(x) / std::sqrt(4.0f * r * x + e * e)) *
         (lowpass_gain / std::sqrt(4.0f * c * x + lowpass_gain * lowpass_gain));
}

}  // namespace

Waveguide Waveguide::create(float rate, float minimum_frequency, std::uint32_t seed) {
  Waveguide w;
  w.rate_ = std::isfinite(rate) ? base::fclamp(rate, 8000.0f, 384000.0f) : 48000.0f;
  const float maximum_frequency = w.rate_ / 8.0f;
  const float minimum = std::isfinite(minimum_frequency) ? minimum_frequency : 20.0f;
  w.minimum_frequency_ = base::fmin(base::fmax(minimum, 5.0f), maximum_frequency);
  // The buffer holds the longest period plus one percent and eight spare slots for the cubic's
  // neighbours: about 2432 slots at 48 kHz and 20 Hz.
  const float span = std::ceil((w.rate_ / w.minimum_frequency_) * 1.01f);
  const std::size_t length = static_cast<std::size_t>(span) + 8;
  w.loop_.assign(length, 0.0f);
  w.excitation_.assign(length, 0.0f);
  w.frequency_ = base::fmin(maximum_frequency, base::fmax(w.minimum_frequency_, 220.0f));
  w.decay_ = 2.5f;
  w.damping_ = 0.21f;
  // Gives the energy follower a time constant of 20 ms, which is 960 samples at 48 kHz and a
  // coefficient near 0.00104.
  w.energy_coefficient_ = 1.0f - std::exp(-1.0f / (0.02f * w.rate_));
  w.seed_ = seed == 0 ? kDefaultSeed : seed;
  w.noise_state_ = w.seed_;
  // Must come last, as it reads the rate, frequency, decay, damping and buffer size set above.
  w.tune_delay_line();
  return w;
}

// Makes the whole loop last one period at the fundamental, counting the delays of the filters as
// well as the buffer, then chooses a gain for the wanted decay. Call it again after changing
// frequency, damping or decay, since the render code uses only the derived values.
void Waveguide::tune_delay_line() noexcept {
  const float f = frequency_;
  const float omega = 2.0f * std::numbers::pi_v<float> * f / rate_;
  const float e = 0.01f * omega;
  const float r = 1.0f - e;
  const float g = (r + 1.0f) * 0.5f;
  const float half = std::sin(omega / 2.0f);
  const float m = half * half;
  const float s = std::sin(omega);
  const float c = damping_;
  const float period = rate_ / f;

  const float lowpass_delay = c > 0.000001f ? std::atan2(c * s, 1.0f - c * std::cos(omega)) / omega : 0.0f;
  // The lowpass delays the fundamental, so its share is subtracted. The DC blocker advances the
  // phase, so its lead, converted to samples, is added.
  const float needed =
      (period - lowpass_delay) + ((std::numbers::pi_v<float> - omega) * 0.5f - std::atan2(s * r, 2.0f * r * m + e)) / omega;
  // The 0.2 keeps the allpass away from very small fractions: 217.5 splits into 217 and 0.5, but
  // 217.1 into 216 and 1.1. The clamp below matters when the minimum of 2 takes over.
  const float delay = base::fmax(std::floor(needed - 0.2f), 2.0f);
  const float fraction = base::fclamp(needed - delay, 0.05f, 1.95f);

  const float upper = std::sin(omega * (1.0f + fraction) / 2.0f);
  // This coefficient gives the allpass a phase delay of exactly the fraction at the fundamental. A
  // fraction of 1 gives 0, a plain one-sample delay. When the divisor vanishes, the small-angle
  // limit of the same ratio is used.
  allpass_coefficient_ = std::fabs(upper) <= 1e-9f ? (1.0f - fraction) / (1.0f + fraction)
                                                     : std::sin(omega * (1.0f - fraction) / 2.0f) / upper;

  const float lowpass_gain = 1.0f - c;
  // The point where the two filters together pass most, restricted to the fundamental and above.
  // Without damping the response keeps rising, so the peak is at x = 1, half the sample rate.
  const float peak = c > 0.000001f ? base::fclamp(lowpass_gain * e / (4.0f * std::sqrt(c * r)), m, 1.0f) : 1.0f;
  const float at_fundamental = loop_filter_magnitude(m, g, r, e, c, lowpass_gain);
  const float at_peak = loop_filter_magnitude(peak, g, r, e, c, lowpass_gain);
  // The signal goes round f times a second and should fall by 60 dB in decay_ seconds. At 220 Hz
  // and 2.5 s that is 550 trips, or about 0.9875 each, divided by what the filters already take
  // away.
  float decay_gain = std::pow(10.0f, -3.0f / (f * decay_)) / base::fmax(at_fundamental, 0.25f);
  // Keeps the gain of one trip just below 1 at the filters' peak, so that no partial grows even
  // when a long decay asks for more.
  const float no_gain = 0.999999f / base::fmax(at_peak, 0.25f);
  // period * e equals 0.01 · 2π at any pitch, so this limit is always about 1.031.
  const float ceiling = 0.999999f * std::sqrt(period * e + 1.0f);
  if (std::isnan(decay_gain)) decay_gain = no_gain;
  float gain = base::fmin(ceiling, base::fmin(no_gain, decay_gain));
  if (std::isnan(gain)) gain = ceiling;

  delay_length_ = delay;
  const float whole = std::floor(delay_length_);
  // The delay is below the buffer length, so each index wraps at most once.
  read_back_ = static_cast<std::size_t>(whole) % loop_.size();
  // The delay chosen above is whole, so this comes out as 0 and the cubic returns p1; the allpass
  // carries the part below one sample.
  read_fraction_ = delay_length_ - whole;
  dc_pole_ = r;
  dc_gain_ = g;
  loop_gain_ = gain;
}

// The loop's moving state, held in locals while samples are rendered so that
// writes into the buffer need not reload it.
struct Waveguide::Run {
  float* loop;
  std::size_t length;
  std::size_t write_index;
  float lowpass;
  float dc_input;
  float dc_output;
  float allpass_input;
  float allpass_output;
  float energy;
};

// Until end_run stores the copy back, the members are stale, so code in between must take the
// write index from the run.
Waveguide::Run Waveguide::begin_run() noexcept {
  return {loop_.data(), loop_.size(), write_index_, lowpass_, dc_input_, dc_output_, allpass_input_, allpass_output_,
          energy_};
}

void Waveguide::end_run(const Run& run) noexcept {
  write_index_ = run.write_index;
  lowpass_ = run.lowpass;
  dc_input_ = run.dc_input;
  dc_output_ = run.dc_output;
  allpass_input_ = run.allpass_input;
  allpass_output_ = run.allpass_output;
  energy_ = run.energy;
}

namespace {

using Float4 = float __attribute__((vector_size(16)));

Float4 load4(const float* p) noexcept {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

[[gnu::always_inline]] inline float Waveguide::advance(Run& r) const noexcept {
  const std::size_t length = r.length;
  const std::size_t back = read_back_;
  const auto before = [length](std::size_t i) { return i == 0 ? length - 1 : i - 1; };
  const std::size_t write = r.write_index;
  // The slot written back samples ago. Its neighbour at read + 1 is newer and those before it are
  // older, so a larger fraction means a longer delay.
  const std::size_t read = write >= back ? write - back : write + length - back;
  const float p1 = r.loop[read];
  const float p0 = r.loop[read + 1 == length ? 0 : read + 1];
  const float p2 = r.loop[before(read)];
  const float p3 = r.loop[before(before(read))];
  const float t = read_fraction_;
  return filter_and_write(r, loop_cubic_read(p0, p1, p2, p3, t, t * t, t * t * t));
}

// Each filter uses its previous input and output before they are overwritten, so the order of
// these assignments matters. The stored sample is also the output, with the loop gain already
// applied.
[[gnu::always_inline]] inline float Waveguide::filter_and_write(Run& r, float y) const noexcept {
  const std::size_t length = r.length;
  const std::size_t write = r.write_index;
  r.lowpass = damping_ * r.lowpass + (1.0f - damping_) * y;
  r.dc_output = dc_pole_ * r.dc_output + dc_gain_ * (r.lowpass - r.dc_input);
  r.dc_input = r.lowpass;
  const float ap = allpass_coefficient_ * (r.dc_output - r.allpass_output) + r.allpass_input;
  r.allpass_input = r.dc_output;
  r.allpass_output = ap;

  const float sample = ap * loop_gain_;
  r.loop[write] = sample;
  r.write_index = write + 1 == length ? 0 : write + 1;
  r.energy = r.energy + (sample * sample - r.energy) * energy_coefficient_;
  return sample;
}

float Waveguide::render_sample() noexcept {
  Run run = begin_run();
  const float sample = advance(run);
  end_run(run);
  return sample;
}

std::size_t Waveguide::fresh_reads() const noexcept {
  // A stretch of m samples reads only what was written before it (m < back -
  // 1) and nothing it overwrites itself (m <= length - back - 2); a single
  // sample always reads before it writes.
  const std::size_t length = loop_.size();
  const std::size_t back = read_back_;
  const std::size_t fresh = back > 2 ? back - 2 : 0;
  const std::size_t kept = length > back + 2 ? length - back - 2 : 0;
  // A delay of 217 in 2432 slots allows 215 samples at once; a delay of 2 gives 0, which is raised
  // to 1 so that callers make progress.
  return std::max<std::size_t>(std::min(fresh, kept), 1);
}

// Leaves the write index alone; write_ahead moves it. The count must not exceed fresh_reads(), or
// slots not yet rewritten would be read.
void Waveguide::interpolate_ahead(float* ys, std::size_t stride, std::size_t count) const noexcept {
  interpolate_from(write_index_, ys, stride, count);
}

void Waveguide::interpolate_from(std::size_t write, float* ys, std::size_t stride, std::size_t count) const noexcept {
  const float* loop = loop_.data();
  const std::size_t length = loop_.size();
  const std::size_t back = read_back_;
  const float t = read_fraction_;
  const float t2 = t * t;
  const float t3 = t * t * t;
  const std::size_t read = write >= back ? write - back : write + length - back;
  if (read >= 2 && read + count + 1 <= length) {
    // p3 at read - 2 through p0 at read + count do not wrap: four reads at a
    // time from contiguous memory.
    const float* p = loop + read;
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
      const Float4 y = loop_cubic_read(load4(p + k + 1), load4(p + k), load4(p + k - 1), load4(p + k - 2), t, t2, t3);
      alignas(16) float four[4];
      std::memcpy(four, &y, sizeof y);
      for (std::size_t j = 0; j < 4; ++j) ys[(k + j) * stride] = four[j];
    }
    for (; k < count; ++k) ys[k * stride] = loop_cubic_read(p[k + 1], p[k], p[k - 1], p[k - 2], t, t2, t3);
    return;
  }
  // Near the buffer's end every index wraps on its own.
  const auto before = [length](std::size_t i) { return i == 0 ? length - 1 : i - 1; };
  std::size_t r = read;
  for (std::size_t k = 0; k < count; ++k) {
    const float p1 = loop[r];
    const float p0 = loop[r + 1 == length ? 0 : r + 1];
    const float p2 = loop[before(r)];
    const float p3 = loop[before(before(r))];
    ys[k * stride] = loop_cubic_read(p0, p1, p2, p3, t, t2, t3);
    r = r + 1 == length ? 0 : r + 1;
  }
}

// Stores samples filtered elsewhere and advances only the write index, not the filter states or
// energy. With 2432 slots, five samples from index 2430 go in as two and then three, leaving the
// index at 3.
void Waveguide::write_ahead(const float* samples, std::size_t stride, std::size_t count) noexcept {
  float* loop = loop_.data();
  const std::size_t length = loop_.size();
  std::size_t write = write_index_;
  // In at most two runs: up to the buffer's end, then from its start.
  while (count > 0) {
    const std::size_t run = std::min(count, length - write);
    if (stride == 1) {
      std::memcpy(loop + write, samples, run * sizeof(float));
    } else {
      for (std::size_t k = 0; k < run; ++k) loop[write + k] = samples[k * stride];
    }
    samples += run * stride;
    count -= run;
    write = write + run == length ? 0 : write + run;
  }
  write_index_ = write;
}

void Waveguide::render_block(std::span<float> out) noexcept {
  // The reads of a stretch were all written before it, so their
  // interpolations are computed first, four at a time and with the
  // per-sample arithmetic in the same order, and only the filters run sample
  // by sample.
  constexpr std::size_t kChunk = 64;
  const std::size_t stretch = std::min(fresh_reads(), kChunk);
  Run run = begin_run();
  alignas(16) float ys[kChunk];
  std::size_t done = 0;
  while (done < out.size()) {
    // With a delay of 217, a block of 200 samples is rendered in stretches of 64, 64, 64 and 8.
    const std::size_t m = std::min(out.size() - done, stretch);
    interpolate_from(run.write_index, ys, 1, m);
    for (std::size_t k = 0; k < m; ++k) out[done + k] = filter_and_write(run, ys[k]);
    done += m;
  }
  end_run(run);
}

// Zero is replaced because the noise generator would stay at zero. The sounding string is
// unaffected; the next pluck uses the new seed.
void Waveguide::set_seed(std::uint32_t seed) noexcept {
  seed_ = seed == 0 ? kDefaultSeed : seed;
  noise_state_ = seed_;
}

// Silences the string but keeps its tuning. Rewinding the noise to the seed makes the same plucks
// after a reset produce the same bursts.
void Waveguide::reset() noexcept {
  std::fill(loop_.begin(), loop_.end(), 0.0f);
  std::fill(excitation_.begin(), excitation_.end(), 0.0f);
  write_index_ = 0;
  lowpass_ = 0.0f;
  dc_input_ = 0.0f;
  dc_output_ = 0.0f;
  allpass_input_ = 0.0f;
  allpass_output_ = 0.0f;
  energy_ = 0.0f;
  noise_state_ = seed_;
}

}  // namespace synth
