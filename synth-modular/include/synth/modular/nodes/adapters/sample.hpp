#pragma once
// The sample-playing nodes: `sample_player` plays a region of one patch
// sample through the engine's sample player, and `granular` plays it as a
// cloud of grains. Both tune with the pitched sources' tuning law relative
// to the sample's root frequency and share the prepared sample with every
// voice.
//
// sample_player controls: 0 ratio, 1 transpose, 2 fine, 3 level, 4 speed,
// 5 region start, 6 region end, 7 note start in the region, 8 loop mode,
// 9 loop overlap (ms), 10 overlap curve, 11 restart on note, 12 freeze,
// 13 read-position displacement, 14 position CV amount. Inputs: 0..2 the
// tuning law's ports, 3 speed offset, 4 position CV, 5 gate, 6 retrigger,
// 7 overlap offset (ms), 8 level multiplier, 9 freeze. Outputs: 0 left,
// 1 right, 2 position in the whole sample (0..1), 3 ended.
//
// granular controls: 0 ratio, 1 transpose, 2 fine, 3 level, 4 speed,
// 5 scan position, 6 region start, 7 region end, 8 density, 9 duration,
// 10 position spread, 11 pitch spread, 12 balance, 13 pan spread, 14 gain
// spread, 15 duration spread, 16 interval spread, 17 reverse probability,
// 18 window shape, 19 window width, 20 window peak, 21 scan rate,
// 22 restart on note, 23 freeze, 24 boundary, 25 seed, 26 scan CV amount.
// Inputs: 0..2 the tuning law's ports, 3 speed offset, 4 scan CV,
// 5 density offset, 6 duration offset (ms), 7 gate, 8 trigger, 9 balance
// offset, 10 freeze, 11 level multiplier. Outputs: 0 left, 1 right, 2 live
// grains, 3 a grain launched, 4 scan position.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "dsp/memory/resources.hpp"
#include "synth/errors/texts.hpp"
#include "synth/modular/laws/tuning.hpp"
#include "synth/sample/grain.hpp"
#include "synth/sample/grain/voices/cloud.hpp"
#include "synth/sample/playback/player.hpp"

namespace synth {

struct PatchSample;

// A patch sample ready for the voices: its prepared levels and the
// frequency it sounds at its own speed.
struct PreparedPatchSample {
  std::shared_ptr<const sample::PreparedSample> sample;
  double root_frequency = 440.0;
  dsp::StorageSize storage{};
};

// Cold: the sample's first two channels (a mono sample's one channel in
// both) prepared with their levels and edge mode. A sample without frames
// is refused with "prepared sample has frames"; the reader must outlive the
// result.
std::expected<PreparedPatchSample, Invalid> prepare_patch_sample(const PatchSample& source,
                                                                 const dsp::sample_sinc::SincReader& reader);
// The same with the program's one windowed-sinc reader, which lives as long
// as the program.
std::expected<PreparedPatchSample, Invalid> prepare_patch_sample(const PatchSample& source);

struct SamplePlayerNode {
  double root_frequency = 440.0;
  TuningCache tuning{};
  sample::SamplePlayer player;
};

namespace sample_player_node {

inline constexpr std::size_t kControls = 15;
inline constexpr std::size_t kInputs = 10;
inline constexpr std::size_t kOutputs = 4;

// The player's settings from controls and inputs (at least 15 and 10).
sample::SamplePlayerSettings settings(std::span<const float> controls, std::span<const float> inputs) noexcept;

// The whole sample, playhead and phase 0, one-shot, every flag clear; the
// player steps at the sample's rate over the voice rate.
SamplePlayerNode create(const PreparedPatchSample& sample, double voice_rate) noexcept;

void process(SamplePlayerNode& node, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;

// A note start asks for a start unless the gate port is cabled.
void note_start(SamplePlayerNode& node, bool gate_cabled) noexcept;
void reset(SamplePlayerNode& node) noexcept;
void copy_from_checkpoint(SamplePlayerNode& live, const SamplePlayerNode& twin) noexcept;

}  // namespace sample_player_node

struct GranularNode {
  sample::GrainCloud cloud;
  double root_frequency = 440.0;
  TuningCache tuning{};

  // Compile time: the window a cloud of `capacity` grains gets a birth
  // bound table for, from the controls alone (every input 0); none when
  // the window cache already holds a whole grain's values, when the window
  // is a triangle, or when the grain length varies.
  static std::optional<sample::GrainWindow> plan_birth_window(double rate, std::uint32_t capacity,
                                                              std::span<const float> controls) noexcept;
};

namespace granular_node {

inline constexpr std::size_t kControls = 27;
inline constexpr std::size_t kInputs = 12;
inline constexpr std::size_t kOutputs = 5;

// The cloud's raw settings from controls and inputs (at least 27 and 12;
// an empty input span reads every input as 0).
sample::GranularSettings settings(std::span<const float> controls, std::span<const float> inputs) noexcept;

// What `create` allocates: the boxed node, the grain records and the window
// cache's descriptor slots and value table (a birth bound table is borrowed
// from the shared resources and allocates nothing).
dsp::StorageSize state_storage(std::uint32_t capacity) noexcept;

// Cold: a cloud of `capacity` grains (1..64) seeded from the voice's salt.
GranularNode create(const PreparedPatchSample& sample, double voice_rate, std::uint32_t capacity, std::uint32_t salt,
                    std::optional<sample::BirthBoundTable> table);

void process(GranularNode& node, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;

// A note start is a restart event unless the gate port is cabled.
void note_start(GranularNode& node, bool gate_cabled) noexcept;
void reset(GranularNode& node) noexcept;
void copy_from_checkpoint(GranularNode& live, const GranularNode& twin) noexcept;

}  // namespace granular_node

}  // namespace synth
