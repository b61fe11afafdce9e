#pragma once
// A stereo plate reverb: the mono sum is pre-delayed, smeared by four
// all-passes and fed into a tank of four damped, high-passed lines with
// slowly modulated all-passes, mixed by a 4×4 Householder matrix. Two tank
// outputs per side pass two output all-passes and the wet stage.
#include <array>
#include <cstdint>
#include <expected>
#include <utility>

#include "dsp/memory/resources.hpp"
#include "fx/delay/wet_stage.hpp"
#include "fx/history/buffer.hpp"

namespace fx {

struct PlateReverbLayout {
  // The rate the lengths were scaled to: 48000 for a non-finite rate, else
  // clamped to 8000 … 384000.
  float sample_rate = 48000.0f;
  std::uint64_t predelay = 0;
  std::array<std::uint64_t, 4> diffusers{};
  std::array<std::uint64_t, 4> tank_allpass_delays{};
  std::uint64_t modulation_depth = 0;
  std::array<std::uint64_t, 4> tank_allpasses{};
  std::array<std::uint64_t, 4> tank_lines{};
  // Left 677, left 913, right 677, right 913 at 48 kHz.
  std::array<std::uint64_t, 4> output_allpasses{};
  std::array<float, 4> lfo_increments{};
  // The 17 histories, one allocation each.
  dsp::StorageSize total;

  static std::expected<PlateReverbLayout, dsp::StorageLayoutError> for_rate(float sample_rate) noexcept;
};

// The layout's total; a rate whose layout fails ends the thread.
dsp::StorageSize plate_reverb_storage(float sample_rate) noexcept;

class PlateReverb {
 public:
  static constexpr float kDefaultDecay = 0.8f;
  static constexpr float kDefaultDamping = 0.4f;
  static constexpr float kDefaultDryWet = 0.3f;
  static constexpr float kDefaultPredelayMs = 20.0f;

  // Zeroed histories at the layout's lengths and the descriptor defaults.
  explicit PlateReverb(const PlateReverbLayout& layout);

  // Each value only when finite: decay 0…0.999, dry/wet 0…1, pre-delay
  // 0…200 ms; damping through set_damping.
  void set_main(float feedback_decay, float damping, float dry_wet, float predelay_ms) noexcept;
  // 0…0.999; a non-finite amount recomputes from the stored one.
  void set_damping(float amount) noexcept;
  // Targets 0…1 when finite; before the first frame they take effect at
  // once, afterwards they glide with an 18 ms one-pole.
  void set_diffusion(float input, float tank) noexcept;
  void set_wet(double low_cut_hz, double high_cut_hz, double width) noexcept;

  std::pair<float, float> process_frame(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  float feedback_decay() const noexcept { return decay_; }
  float damping() const noexcept { return damping_; }
  float damping_coefficient() const noexcept { return damping_coefficient_; }
  float dry_wet() const noexcept { return dry_wet_; }
  float predelay_ms() const noexcept { return predelay_ms_; }
  float input_diffusion() const noexcept { return input_diffusion_; }
  float tank_diffusion() const noexcept { return tank_diffusion_; }
  float diffusion_smoothing() const noexcept { return diffusion_smoothing_; }
  std::uint64_t modulation_depth() const noexcept { return depth_; }
  const History& predelay_line() const noexcept { return predelay_; }
  const History& diffuser(std::size_t i) const noexcept { return diffusers_[i].line; }
  const History& tank_allpass(std::size_t i) const noexcept { return tank_allpasses_[i].line; }
  const History& tank_line(std::size_t i) const noexcept { return tank_lines_[i]; }
  const History& output_allpass(std::size_t i) const noexcept { return output_allpasses_[i].line; }
  const WetStage& wet_stage() const noexcept { return wet_; }

  // Test access to the recursive filter states: four low-passes, then four
  // high-passes.
  float& filter_state(std::size_t i) noexcept { return i < 4 ? lowpass_[i] : highpass_[i - 4]; }

 private:
  struct Allpass {
    History line;
    float coefficient = 0.0f;
  };
  struct TankAllpass {
    History line;
    std::size_t delay = 0;
    float coefficient = 0.618f;
  };

  static float run_allpass(Allpass& stage, float x) noexcept;
  void clear_lfo_phases() noexcept;

  std::array<TankAllpass, 4> tank_allpasses_;
  std::array<Allpass, 4> diffusers_;
  std::array<History, 4> tank_lines_;
  std::array<float, 4> lowpass_{};
  std::array<float, 4> highpass_{};
  std::array<float, 4> lfo_phase_{};
  std::array<float, 4> lfo_increment_{};
  std::array<Allpass, 4> output_allpasses_;
  History predelay_;
  std::size_t depth_ = 0;
  WetStage wet_;
  float damping_coefficient_ = 0.0f;
  float highpass_coefficient_ = 0.0f;
  float input_diffusion_ = 1.0f;
  float input_target_ = 1.0f;
  float tank_diffusion_ = 1.0f;
  float tank_target_ = 1.0f;
  float diffusion_smoothing_ = 1.0f;
  float decay_ = kDefaultDecay;
  float damping_ = kDefaultDamping;
  float dry_wet_ = kDefaultDryWet;
  float predelay_ms_ = kDefaultPredelayMs;
  float sample_rate_ = 48000.0f;
  bool processed_ = false;
};

} // namespace fx
