#pragma once
// The sync oscillator and multi-wave oscillator nodes: a leader and a
// follower oscillator, the follower hard-, reverse- or soft-synchronised by
// the leader's wraps or by an external trigger, rendered band-limited by
// the node's sync law. The sync oscillator renders one waveform of the
// follower (controls 0..2 tune the leader, 7..9 the follower); the
// multi-wave oscillator renders all four of its audible oscillator
// (controls 0..2 tune the audible oscillator, 7..9 the sync clock).
//
// Both: 3 level, 4 pulse width, 5 and 10 note start phases (the tuned-by-
// 0..2 oscillator's and the other's), 6 restart on note, 11 sync mode,
// 12 sync target, 13 pull, 14 phase-modulation index. Inputs: 0 base
// frequency, 1 and 2 pitch and linear offsets of the 0..2 tuning, 3 pulse-
// width offset, 4 and 5 those of the 7..9 tuning, 6 target offset, 7 pull
// offset, 8 external sync trigger, 9 its position in the frame, 10 phase
// modulation (radians), 11 restart trigger.
#include <cstdint>
#include <span>

#include "synth/modular/laws/tuning.hpp"
#include "synth/sync/entry.hpp"

namespace synth {

// The second oscillator's pitch cache: the clamped semitone value and
// 2^(s / 12), invalid (a NaN pattern) until the first frame.
struct SyncPitchCache {
  std::uint32_t key_bits = 0xFFFFFFFFu;
  float ratio = 0.0f;
};

struct SyncEdges {
  bool external_sync_connected = false;
  std::uint8_t external_latched = 0;
  std::uint8_t restart_latched = 0;
  std::uint8_t just_restarted = 0;
};

struct SyncOscillatorNodeState {
  SyncOscillatorState engine;
  // The leader's tuning-law cache and the follower's pitch cache.
  TuningCache leader_tuning{};
  SyncPitchCache follower_pitch{};
  SyncEdges edges{};
};

struct MultiWaveNodeState {
  MultiWaveState engine;
  // The audible oscillator's tuning-law cache and the sync clock's pitch
  // cache.
  TuningCache audible_tuning{};
  SyncPitchCache clock_pitch{};
  SyncEdges edges{};
};

namespace sync_node {

// The sync mode of a control: clamped to 0..255, truncated, capped at 3.
SyncMode mode_of(float control) noexcept;

// At least 11 controls. `external_connected` says whether input 8 is cabled.
SyncOscillatorNodeState construct(float rate, SyncWaveform waveform, SyncFilterLaw law, std::span<const float> controls,
                                  bool external_connected) noexcept;
MultiWaveNodeState construct_multi_wave(float rate, SyncFilterLaw law, std::span<const float> controls,
                                        bool external_connected) noexcept;

// One frame (at least 12 inputs, 15 controls and 9 or 11 outputs).
void process(SyncOscillatorNodeState& state, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;
void process(MultiWaveNodeState& state, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;

// Voice reset and restarting note start: both phases from controls 5 and
// 10 (the targets), both latches clear, the next frame free of sync.
void restart(SyncOscillatorNodeState& state, float phase5, float phase10) noexcept;
void restart(MultiWaveNodeState& state, float phase5, float phase10) noexcept;

// Twins must share the sync law.
void copy_from_checkpoint(SyncOscillatorNodeState& live, const SyncOscillatorNodeState& twin);
void copy_from_checkpoint(MultiWaveNodeState& live, const MultiWaveNodeState& twin);

}  // namespace sync_node

}  // namespace synth
