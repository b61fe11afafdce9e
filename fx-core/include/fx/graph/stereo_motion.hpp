#pragma once
// Stereo tremolo and auto-pan: the per-sample render of the stereo motion
// state (its phase is the only signal state; it has no tail).
#include "fx/graph/studio.hpp"
#include "fx/node/frame.hpp"

namespace fx {

using StereoMotionNode = StereoMotionState;

// The LFO rate in Hz: the modulation rate, or with a cycle in beats set,
// tempo / 60 / beats limited to 0.02 … 30 Hz.
double stereo_motion_rate(const StereoMotionState& state, double tempo_bpm) noexcept;

StereoFrame stereo_motion_process(StereoMotionState& state, float left, float right, double tempo_bpm) noexcept;

} // namespace fx
