#pragma once
// A stereo plate reverb: the mono sum is pre-delayed, smeared by four
// all-passes and fed into a tank of four damped, high-passed lines with
// slowly modulated all-passes, mixed by a 4×4 Householder matrix. Two tank
// outputs per side pass two output all-passes and the wet stage.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "dsp/memory/resources.hpp"
#include "fx/conditioning/wet_stage.hpp"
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

// The tap offset, 0 … depth, a modulated tank all-pass reads at for an LFO
// phase: round((sin(phase) + 1) · 0.5 · depth) in binary32, limited to
// depth. `exact` calls sinf every time; `choose` returns the same offset and
// calls sinf only when the phase has left an interval around the last exact
// evaluation in which the offset provably cannot change (see refresh).
class LfoTap {
 public:
  LfoTap() noexcept = default;
  explicit LfoTap(std::size_t depth) noexcept : depth_(depth) {}

  static std::size_t exact(float phase, std::size_t depth) noexcept {
    return rounded(unrounded(phase, depth), depth);
  }

  std::size_t choose(float phase) noexcept {
    if (std::fabs(static_cast<double>(phase) - anchor_) < radius_) return offset_;
    return refresh(phase);
  }

  std::size_t depth() const noexcept { return depth_; }
  // The phase of the last exact evaluation and how far a phase may be from
  // it with the offset still certain (negative: never).
  double anchor() const noexcept { return anchor_; }
  double radius() const noexcept { return radius_; }

 private:
  static float unrounded(float phase, std::size_t depth) noexcept {
    return (std::sin(phase) + 1.0f) * 0.5f * static_cast<float>(depth);
  }
  static std::size_t rounded(float w, std::size_t depth) noexcept {
    const float swing = std::round(w);
    return swing >= static_cast<float>(depth) ? depth : static_cast<std::size_t>(swing);
  }
  std::size_t refresh(float phase) noexcept;

  double anchor_ = 0.0;
  double radius_ = -1.0;
  std::size_t offset_ = 0;
  std::size_t depth_ = 0;
};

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
  void update_predelay_tap() noexcept;

  std::array<TankAllpass, 4> tank_allpasses_;
  std::array<Allpass, 4> diffusers_;
  std::array<History, 4> tank_lines_;
  std::array<float, 4> lowpass_{};
  std::array<float, 4> highpass_{};
  std::array<float, 4> lfo_phase_{};
  std::array<float, 4> lfo_increment_{};
  std::array<LfoTap, 4> taps_{};
  std::array<Allpass, 4> output_allpasses_;
  History predelay_;
  // The age the pre-delay is read at, from predelay_ms_ and sample_rate_.
  std::size_t predelay_tap_ = 1;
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
