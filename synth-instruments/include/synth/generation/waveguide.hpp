#pragma once
// The plucked-string tone generator: a delay loop tuned to the note's
// fundamental, closed through a damping lowpass, a DC blocker, a first-order
// allpass for the fractional delay and a loop gain that sets the 60 dB decay
// time. A note starts by adding a burst of filtered, seeded noise. Binary32
// throughout; both buffers are allocated at construction only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace synth {

class Waveguide {
 public:
  // rate: non-finite becomes 48000, then 8000..384000. minimum frequency:
  // non-finite becomes 20, then 5..rate/8. A seed of 0 becomes 795749149.
  // Ready to sound 220 Hz.
  static Waveguide create(float rate, float minimum_frequency, std::uint32_t seed);

  // Recomputes the delay length, filter coefficients and loop gain from the
  // rate, frequency, damping and decay.
  void tune_delay_line() noexcept;
  // Tunes to the frequency (clamped to minimum..rate/8) and adds one burst.
  // Non-finite inputs take 220 Hz, amplitude 1, brightness 0.8, pick 0.2.
  void excite(float frequency, float amplitude, float brightness, float pick_position) noexcept;
  // The next output sample; advances the loop by one sample.
  float render_sample() noexcept;
  // out.size() samples, each exactly as render_sample would give it.
  void render_block(std::span<float> out) noexcept;

  // Block rendering in two halves, for callers that run the loop's filters
  // themselves (several strings side by side): how many of the next reads
  // are all written already and stay unwritten while that many samples are
  // rendered (at least 1); those reads, interpolated, into ys[k * stride];
  // and the filtered samples written back, advancing the write index.
  std::size_t fresh_reads() const noexcept;
  void interpolate_ahead(float* ys, std::size_t stride, std::size_t count) const noexcept;
  // interpolate_ahead, eight reads at a time, for a processor with AVX2 (the
  // caller checks): every read the same to the bit.
  void interpolate_ahead_avx2(float* ys, std::size_t stride, std::size_t count) const noexcept;
  void write_ahead(const float* samples, std::size_t stride, std::size_t count) noexcept;
  // Silence: buffers and filter states zero, energy 0, the noise re-seeded.
  // Tuning and coefficients stay.
  void reset() noexcept;

  // Stored as given; tune_delay_line applies them.
  void set_decay(float seconds) noexcept { decay_ = seconds; }
  void set_damping(float pole) noexcept { damping_ = pole; }
  // A new noise seed (0 becomes 795749149); the generator restarts from it
  // now and at every reset.
  void set_seed(std::uint32_t seed) noexcept;

  std::size_t buffer_length() const noexcept { return loop_.size(); }
  std::span<const float> loop_buffer() const noexcept { return loop_; }
  std::size_t write_index() const noexcept { return write_index_; }
  float rate() const noexcept { return rate_; }
  float minimum_frequency() const noexcept { return minimum_frequency_; }
  float frequency() const noexcept { return frequency_; }
  float delay_length() const noexcept { return delay_length_; }
  float decay() const noexcept { return decay_; }
  float damping() const noexcept { return damping_; }
  float dc_pole() const noexcept { return dc_pole_; }
  float dc_gain() const noexcept { return dc_gain_; }
  float allpass_coefficient() const noexcept { return allpass_coefficient_; }
  float loop_gain() const noexcept { return loop_gain_; }
  float energy_coefficient() const noexcept { return energy_coefficient_; }
  // Smoothed power of the loop output; above 1e-9 means still ringing.
  float energy() const noexcept { return energy_; }
  std::uint32_t noise_state() const noexcept { return noise_state_; }
  std::uint32_t seed() const noexcept { return seed_; }

 private:
  friend struct GuitarLaneAccess;
  struct Run;

  Waveguide() = default;
  Run begin_run() noexcept;
  void end_run(const Run& run) noexcept;
  float advance(Run& run) const noexcept;
  // The loop's filters on the interpolated read y, then the write.
  float filter_and_write(Run& run, float y) const noexcept;
  void interpolate_from(std::size_t write, float* ys, std::size_t stride, std::size_t count) const noexcept;

  std::vector<float> loop_;
  std::vector<float> excitation_;
  std::size_t write_index_ = 0;
  float rate_ = 48000.0f;
  float minimum_frequency_ = 20.0f;
  float delay_length_ = 2.0f;
  // From the delay length, kept with it: the whole samples back from the
  // write index and the interpolation fraction.
  std::size_t read_back_ = 2;
  float read_fraction_ = 0.0f;
  float frequency_ = 220.0f;
  float decay_ = 2.5f;
  float damping_ = 0.21f;
  float lowpass_ = 0.0f;
  float dc_pole_ = 1.0f;
  float dc_gain_ = 1.0f;
  float dc_input_ = 0.0f;
  float dc_output_ = 0.0f;
  float allpass_coefficient_ = 0.0f;
  float allpass_input_ = 0.0f;
  float allpass_output_ = 0.0f;
  float loop_gain_ = 0.0f;
  float energy_coefficient_ = 0.0f;
  float energy_ = 0.0f;
  std::uint32_t noise_state_ = 0;
  std::uint32_t seed_ = 0;
};

}  // namespace synth
