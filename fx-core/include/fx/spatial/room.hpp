#pragma once
// The room reverb and the acoustic room: one state and one frame routine.
// Each channel is pre-delayed, gives four early reflections and passes
// three all-pass diffusers into an eight-line feedback delay network mixed
// by a normalised Hadamard matrix, with an RT60-calibrated decay per line
// and two slow LFOs on the line lengths. The acoustic room adds
// cross-channel early taps, separate early and tail widths, three-band
// decay, glided pre-delay and size, and ducking of the wet signal.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "dsp/memory/resources.hpp"
#include "fx/history/buffer.hpp"
#include "fx/history/line_layout.hpp"
#include "fx/spatial/room_core.hpp"

namespace fx {

enum class RoomMode : std::uint8_t { room, acoustic };

// Pre-delay pair (250 ms), early pair (54.6 / 63.4 ms), six diffusers (left
// three, right three) and eight late lines long enough for size 2 with 2 ms
// of modulation.
struct RoomLayout {
  DelayLineLayout<2> predelay;
  DelayLineLayout<2> early;
  DelayLineLayout<6> diffusers;
  DelayLineLayout<8> lines;
  dsp::StorageSize total;

  friend bool operator==(const RoomLayout&, const RoomLayout&) = default;
};

std::expected<RoomLayout, dsp::StorageLayoutError> room_history_layouts(double sample_rate) noexcept;

// The parameter record, in the room's descriptor order; the acoustic room
// stores its values of the same roles here.
struct RoomParameters {
  double dry_wet = 0.25;
  double predelay_ms = 16.0;
  double rt60_s = 2.1;
  double size = 1.0;
  double diffusion = 0.78;
  double balance = 0.76;
  double high_ratio = 0.48;
  double crossover_hz = 3900.0;
  double low_cut_hz = 80.0;
  double high_cut_hz = 10500.0;
  double width = 1.0;
  double modulation_hz = 0.62;
  double modulation_ms = 0.15;
};

class RoomReverb {
 public:
  static constexpr std::size_t kRoomValues = 13;
  static constexpr std::size_t kAcousticValues = 18;
  static constexpr std::size_t kHistories = 18;

  // Wrong counts end the thread with "room descriptor shape" and "acoustic
  // room descriptor shape".
  static RoomReverb new_room(double sample_rate, std::span<const double> values);
  static RoomReverb new_acoustic(double sample_rate, std::span<const double> values);

  // Sanitised values into the record; the coefficient refresh picks them up.
  void store_room(std::span<const double> values) noexcept;
  // Ends the thread with "acoustic room" unless in acoustic mode.
  void store_acoustic(std::span<const double> values) noexcept;

  std::pair<float, float> process_frame(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  // The 18 histories in a fixed order: pre-delay pair, early pair, six
  // diffusers, eight lines.
  std::array<const History*, kHistories> histories() const noexcept;
  std::array<History*, kHistories> histories() noexcept;

  // What a state copy must agree on: the pre-delay, both early and the
  // longest late line lengths (every other length follows from the same
  // rate).
  std::array<std::uint64_t, 4> shape_lengths() const noexcept {
    return {predelay_lines_[0].length(), early_lines_[0].length(), early_lines_[1].length(), lines_[7].length()};
  }

  RoomMode mode() const noexcept { return mode_; }
  double sample_rate() const noexcept { return rate_; }
  const RoomParameters& parameters() const noexcept { return params_; }
  double smoothed_predelay() const noexcept { return predelay_; }
  double current_size() const noexcept { return size_; }
  const DelayGlide& predelay_glide() const noexcept { return predelay_glide_; }
  const DelayGlide& size_glide() const noexcept { return size_glide_; }
  float line_high_gain(std::size_t i) const noexcept { return high_gain_[i]; }
  float line_low_minus_high(std::size_t i) const noexcept { return low_minus_high_[i]; }
  float crossover_coefficient() const noexcept { return crossover_coefficient_; }
  const AcousticRoomCore& acoustic_core() const noexcept { return core_; }
  // The acoustic cross-channel early taps of the last frame.
  std::pair<float, float> cross_taps() const noexcept { return cross_taps_; }
  // Test access to the eight line damping states.
  float& damping_state(std::size_t i) noexcept { return damping_[i]; }

 private:
  RoomReverb(RoomMode mode, double sample_rate, const RoomLayout& layout);

  void refresh() noexcept;
  void seat_smoothing() noexcept;

  RoomMode mode_;
  double rate_;
  RoomParameters params_;
  std::array<History, 2> predelay_lines_;
  std::array<History, 2> early_lines_;
  std::array<History, 6> diffusers_;
  std::array<History, 8> lines_;
  std::array<double, 6> diffuser_delays_{};
  std::array<double, 8> line_delays_{};
  double predelay_ = 0.0;
  double size_ = 1.0;
  DelayGlide predelay_glide_;
  DelayGlide size_glide_;
  std::array<double, 2> lfo_phase_{};
  std::array<float, 8> damping_{};
  std::array<float, 8> low_minus_high_{};
  std::array<float, 8> high_gain_{};
  std::array<float, 2> low_cut_state_{};
  std::array<float, 2> high_cut_state_{};
  float low_cut_coefficient_ = 0.0f;
  float high_cut_coefficient_ = 0.0f;
  float crossover_coefficient_ = 0.0f;
  std::size_t countdown_ = 0;
  std::array<double, 8> cache_{};
  // Acoustic extras.
  AcousticRoomCore core_;
  double bass_ratio_ = 1.0;
  double bass_crossover_hz_ = 0.0;
  std::pair<float, float> cross_taps_{};
};

} // namespace fx
