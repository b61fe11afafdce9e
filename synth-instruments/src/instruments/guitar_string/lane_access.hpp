#pragma once
// Moves a ringing guitar string's state into a lane of a GuitarLaneBlock and
// back, and says when a string may be rendered there: only when every step
// the kernel leaves out is an exact identity (the fade-in window at 1, no
// crossfade tail, no choke ramp, every smoother bit-for-bit at its target).
#include <bit>
#include <cmath>
#include <cstdint>

#include "instruments/guitar_string/lane_block.hpp"
#include "synth/instruments/guitar_string/synth.hpp"

namespace synth {

struct GuitarLaneAccess {
  // A step at the target gives current + 0·q, then the target: the same bits
  // unless current is -0 (which becomes +0) or not finite.
  static bool settled(const StringSmoother& s) noexcept {
    return std::bit_cast<std::uint32_t>(s.current) == std::bit_cast<std::uint32_t>(s.target) &&
           std::isfinite(s.current) && !(s.current == 0.0f && std::signbit(s.current));
  }

  static bool ready(const GuitarStringSynth& s) noexcept {
    return s.sounding_ && s.tail_remaining_ == 0 && s.choke_samples_ == 0 && s.choke_gain_ != 0.0f &&
           s.fade_in_phase_ == 1.0f && s.loop_.energy_ > GuitarLaneBlock<1>::kLoopFloor && settled(s.gain_) &&
           settled(s.left_) && settled(s.right_) && settled(s.body_mix_);
  }

  template <std::size_t L>
  static void load(GuitarStringSynth& s, GuitarLaneBlock<L>& b, std::size_t lane, float* left, float* right) noexcept {
    Waveguide& w = s.loop_;
    b.loops[lane] = &w;
    b.left[lane] = left;
    b.right[lane] = right;
    b.damping[lane] = w.damping_;
    b.undamped[lane] = 1.0f - w.damping_;
    b.dc_pole[lane] = w.dc_pole_;
    b.dc_gain[lane] = w.dc_gain_;
    b.allpass[lane] = w.allpass_coefficient_;
    b.loop_gain[lane] = w.loop_gain_;
    b.energy_coefficient[lane] = w.energy_coefficient_;
    b.lowpass[lane] = w.lowpass_;
    b.dc_input[lane] = w.dc_input_;
    b.dc_output[lane] = w.dc_output_;
    b.allpass_input[lane] = w.allpass_input_;
    b.allpass_output[lane] = w.allpass_output_;
    b.energy[lane] = w.energy_;
    for (std::size_t i = 0; i < GuitarBody::kSectionCount; ++i) {
      const filter::SvfSection& section = s.body_.sections_[i];
      b.a1[i][lane] = section.a1;
      b.a2[i][lane] = section.a2;
      b.a3[i][lane] = section.a3;
      b.state1[i][lane] = section.state1;
      b.state2[i][lane] = section.state2;
    }
    b.highpass_k[lane] = s.body_.sections_[3].k;
    b.body_mix[lane] = s.body_mix_.current;
    b.envelope[lane] = s.envelope_;
    b.envelope_coefficient[lane] = s.envelope_coefficient_;
    b.choke[lane] = s.choke_gain_;
    b.gain[lane] = s.gain_.current;
    b.left_gain[lane] = s.left_.current;
    b.right_gain[lane] = s.right_.current;
  }

  // The state back into the string, then the string's own end-of-sample
  // check (the run ended on a sample after which it may be done).
  template <std::size_t L>
  static void store(GuitarStringSynth& s, const GuitarLaneBlock<L>& b, std::size_t lane) noexcept {
    Waveguide& w = s.loop_;
    w.lowpass_ = b.lowpass[lane];
    w.dc_input_ = b.dc_input[lane];
    w.dc_output_ = b.dc_output[lane];
    w.allpass_input_ = b.allpass_input[lane];
    w.allpass_output_ = b.allpass_output[lane];
    w.energy_ = b.energy[lane];
    for (std::size_t i = 0; i < GuitarBody::kSectionCount; ++i) {
      filter::SvfSection& section = s.body_.sections_[i];
      section.state1 = b.state1[i][lane];
      section.state2 = b.state2[i][lane];
    }
    s.envelope_ = b.envelope[lane];
    s.stop_if_done();
  }

  static void render_step(GuitarStringSynth& s, float& left, float& right) noexcept { s.render_step(left, right); }
  static void end_render(GuitarStringSynth& s, std::uint64_t rest) noexcept { s.end_render(rest); }
};

}  // namespace synth
