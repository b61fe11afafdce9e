#pragma once
// The acoustic room's per-line three-band decay filters, set from a mid-band
// RT60 with bass and treble ratios, and its ducker, which lowers the wet
// signal while the dry signal is loud.
#include <array>
#include <cstddef>
#include <utility>

namespace fx {

struct RoomLineFilter {
  float bass_state = 0.0f;
  float treble_state = 0.0f;
  float bass_gain = 0.0f;
  float mid_gain = 0.0f;
  float treble_gain = 0.0f;
};

class AcousticRoomCore {
 public:
  static constexpr std::array<double, 8> kBaseTimesMs = {21.48, 25.77, 31.23, 36.1, 41.65, 48.73, 55.9, 62.98};

  AcousticRoomCore() noexcept : AcousticRoomCore(48000.0) {}
  // States and envelope 0, attack fraction for 6 ms, nothing applied yet.
  explicit AcousticRoomCore(double sample_rate) noexcept;

  // Recomputes the duck depth term and release fraction only when the depth
  // or recovery changed.
  void set_controls(double reflection_width, double bass_ratio, double bass_crossover_hz, double duck_depth_db,
                    double duck_recovery_ms) noexcept;
  // Crossover coefficients and per-line band gains; reads the bass values
  // and rate that set_controls stored.
  void retune_lines(const std::array<double, 8>& base_times_ms, double room_size, double mid_rt60_s,
                    double treble_ratio, double treble_crossover_hz) noexcept;

  // One sample of line `line` (0…7) as it leaves the line.
  float filter_line(std::size_t line, float x) noexcept;
  // The wet pair lowered by the dry pair's envelope.
  std::pair<float, float> duck(float dry_left, float dry_right, float wet_left, float wet_right) noexcept;

  // All sixteen filter states exactly 0.
  bool is_silent() const noexcept;
  // Filter states and the envelope to 0.
  void clear_states() noexcept;

  const RoomLineFilter& line(std::size_t i) const noexcept { return lines_[i]; }
  float low_coefficient() const noexcept { return low_coefficient_; }
  float high_coefficient() const noexcept { return high_coefficient_; }
  float reflection_width() const noexcept { return reflection_width_; }
  float duck_envelope() const noexcept { return duck_envelope_; }
  float attack_fraction() const noexcept { return attack_fraction_; }
  float release_fraction() const noexcept { return release_fraction_; }
  float duck_depth_term() const noexcept { return duck_depth_term_; }
  double sample_rate() const noexcept { return sample_rate_; }

 private:
  std::array<RoomLineFilter, 8> lines_{};
  double cached_depth_ = -1.0;
  double cached_recovery_ = -1.0;
  double bass_ratio_ = 1.0;
  double bass_crossover_ = 0.0;
  double sample_rate_;
  float low_coefficient_ = 0.0f;
  float high_coefficient_ = 0.0f;
  float reflection_width_ = 1.0f;
  float duck_envelope_ = 0.0f;
  float attack_fraction_;
  float release_fraction_ = 0.0f;
  float duck_depth_term_ = 0.0f;
};

} // namespace fx
