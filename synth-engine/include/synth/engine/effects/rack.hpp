#pragma once
// Insert effects of the engine: a scene's effect graphs prepared and
// counted, the rack that holds the bus graph, the stages that line the track
// chains up and the stereo scratch, and the rendering of one track through
// its chain. Preparation and building are cold; render_track allocates and
// frees nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "fx/graph/buses.hpp"
#include "fx/graph/error.hpp"
#include "fx/graph/runtime.hpp"
#include "fx/graph/setup.hpp"
#include "synth/engine/alignment.hpp"

namespace synth {

// The graphs of a scene: each a track's insert chain or the bus graph.
using EffectScene = std::vector<fx::EffectBusGraph>;

inline constexpr std::size_t kEffectScratchFrames = 256;
inline constexpr std::size_t kEffectScratchBytes = kEffectScratchFrames * sizeof(float);
inline constexpr std::size_t kMaxEffectTracks = 256;
inline constexpr std::uint64_t kMaxEffectSceneHistoryBytes = std::uint64_t{1} << 27;

struct PreparedSceneGraph {
  fx::EffectBus bus;
  fx::PreparedEffectGraph graph;
};

// Everything a scene needs, counted before anything is built. The prepared
// graphs point at the scene's documents: the scene must outlive this record
// until the effects are built from it.
struct PreparedEffectScene {
  std::vector<PreparedSceneGraph> graphs;  // scene order
  // One plan per track when some chain has latency, else empty.
  std::vector<AlignmentPlan> stage_plans;
  std::size_t scratch_frames = kEffectScratchFrames;
  std::size_t scratch_bytes = kEffectScratchBytes;
  dsp::StorageSize storage;
  std::uint64_t history_bytes = 0;
  // The largest track-chain latency plus the bus latency, in frames.
  std::uint64_t latency = 0;
};

std::expected<PreparedEffectScene, fx::EffectGraphError> prepare_effect_scene(const EffectScene& scene,
                                                                              float sample_rate,
                                                                              std::size_t track_count);

class EffectRack {
 public:
  std::optional<fx::EffectGraphRuntime> bus;
  // The delay of each track up to the slowest chain; empty when no chain
  // has latency.
  std::vector<TrackAlignment> stages;
  std::unique_ptr<float[]> scratch_left;
  std::unique_ptr<float[]> scratch_right;
  std::uint64_t latency = 0;
};

// A built set of effects: a chain slot per track (up to 256), the rack when
// the scene had graphs, and the reservation covering them.
struct EffectSet {
  std::vector<std::unique_ptr<fx::EffectGraphRuntime>> chains;
  std::unique_ptr<EffectRack> rack;
  std::optional<dsp::ResourceReservation> reservation;
};

// Reserves the prepared storage in one reservation against `pool` (when
// given and the scene has graphs), then builds every runtime, the stages and
// the scratch. A refusal is fx::EffectGraphError::resource and builds nothing.
std::expected<EffectSet, fx::EffectGraphError> build_effect_set(const PreparedEffectScene& prepared,
                                                                std::size_t track_count,
                                                                const dsp::ResourcePool* pool);

// A reference to the caller's code that adds one track's source (its
// instrument through alignment and gain, then its old tails) into two
// buffers. It owns nothing and never allocates.
class TrackSourceRender {
 public:
  template <class F>
  explicit TrackSourceRender(F& render) noexcept
      : context_(&render), call_([](void* context, std::span<float> left, std::span<float> right) noexcept {
          (*static_cast<F*>(context))(left, right);
        }) {}

  void operator()(std::span<float> left, std::span<float> right) const noexcept { call_(context_, left, right); }

 private:
  void* context_;
  void (*call_)(void*, std::span<float>, std::span<float>) noexcept;
};

// Adds track `track` into `left`/`right` (equal lengths): straight when the
// track has no chain and there are no stages, otherwise through the rack's
// scratch, the chain (given the tempo when positive and finite) and the
// track's stage.
void render_track(std::size_t track, fx::EffectGraphRuntime* chain, EffectRack* rack, double tempo,
                  std::span<float> left, std::span<float> right, TrackSourceRender source) noexcept;

}  // namespace synth
