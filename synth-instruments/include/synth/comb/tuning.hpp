#pragma once
// The comb resonator's history sizing and tuning: a feedback delay line with
// a one-pole damping filter in the loop, tuned so the resonance sits exactly
// at the set frequency and, in the decay modes, dies away by 60 dB in the set
// time.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace synth {

enum class CombLayoutError : std::uint8_t {
  InvalidSampleRate,
  InvalidMinimumFrequency,
  HistoryCapacityOverflow,
};

std::string_view debug_text(CombLayoutError error) noexcept;

struct CombLayout {
  double sample_rate = 0.0;
  std::uint16_t minimum_frequency_hz = 0;
  std::uint64_t capacity = 0;
  std::uint64_t bytes = 0;

  static std::expected<CombLayout, CombLayoutError> create(double sample_rate, std::uint16_t minimum_frequency_hz);

  friend constexpr bool operator==(const CombLayout&, const CombLayout&) = default;
};

// "CombLayout { sample_rate: 48000.0, minimum_frequency_hz: 20, capacity: 2404, bytes: 19232 }"
std::string debug_text(const CombLayout& layout);

enum class CombMode : std::uint8_t { Feedback = 0, DecayPositive = 1, DecayNegative = 2 };

struct CombSettings {
  double frequency_hz = 440.0;
  double feedback = 0.8;
  double damping = 0.25;
  double decay_ms = 1000.0;
  double input_gain = 1.0;
  double output_gain = 1.0;
  double mix = 1.0;
};

namespace comb_settings {
// Non-finite values take their defaults, then every value is clamped to its
// range; the frequency to [minimum, rate / 8].
CombSettings sanitize(const CombSettings& raw, const CombLayout& layout) noexcept;
}  // namespace comb_settings

struct CombTuning {
  double sample_rate = 0.0;
  double requested_frequency = 0.0;
  double frequency = 0.0;
  std::uint64_t delay_samples = 0;
  double fraction_weight = 0.0;
  double gain = 0.0;
  double damping = 0.0;
  double decay_ms = 0.0;
  double decay_per_sample = 1.0;
  double unclamped_gain = 0.0;
  bool gain_limited = false;

  friend constexpr bool operator==(const CombTuning&, const CombTuning&) = default;
};

namespace comb_tuning {
CombTuning prepare(const CombLayout& layout, CombMode mode, const CombSettings& raw) noexcept;
}  // namespace comb_tuning

// The comb's delay line: `capacity` doubles, zero at start.
class CombHistory {
 public:
  static CombHistory create(std::uint64_t capacity);

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t written() const noexcept { return written_; }
  // The sample `delay` samples before the next write (1 is the newest); 0
  // for a delay beyond the capacity or the samples written so far.
  double read(std::uint64_t delay) const noexcept;
  void write(double sample) noexcept;
  // Write index and fill count to 0; the samples stay but are not read.
  void clear() noexcept;
  // The twin's samples, write index and fill count, in place; the
  // capacities must be equal.
  void copy_from(const CombHistory& twin) noexcept;

 private:
  CombHistory(std::unique_ptr<double[]> samples, std::uint64_t capacity)
      : samples_(std::move(samples)), capacity_(capacity) {}

  std::unique_ptr<double[]> samples_;
  std::uint64_t capacity_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t written_ = 0;
};

struct CombResonatorState {
  CombLayout layout;
  CombHistory history;
  CombSettings settings;
  double damped = 0.0;
  CombTuning tuning;
  CombMode mode = CombMode::Feedback;

  // Built with the default settings; the history is its only allocation.
  static CombResonatorState create(const CombLayout& layout, CombMode mode);
  // Stores the sanitised settings and prepares the tuning again only when
  // the frequency, feedback, damping or decay changed.
  static void update(CombResonatorState& state, const CombSettings& raw) noexcept;
  // Every field from the twin, the history copied in place (no allocation);
  // twins share one layout.
  void copy_from_checkpoint(const CombResonatorState& twin) noexcept;
};

// The comb node's ten observation outputs: output, delayed read, scaled
// input, sample written, damped value, feedback contribution, gain, delay in
// samples, gain limited (1 or 0), frequency.
struct CombObservation {
  // Non-finite values become 0; the rest are clamped to the binary32 range
  // and rounded to nearest.
  static std::array<float, 10> to_binary32(const std::array<double, 10>& values) noexcept;
};

}  // namespace synth
