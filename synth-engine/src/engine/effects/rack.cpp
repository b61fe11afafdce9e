/*
 * Turns an effect scene into running effects in two steps and then renders through them.
 * prepare_effect_scene computes the storage, history and latency of the scene and can refuse it
 * before a runtime exists; build_effect_set reserves that storage from the pool and constructs the
 * runtimes. While rendering, render_track passes a track through its chain and alignment delay
 * before adding it to the mix, and process_bus works on the buffers in place. The parameter and
 * reset calls at the end act directly on the live runtimes.
 */
#include "synth/engine/effects/rack.hpp"

#include <algorithm>

#include "base/invariant.hpp"
#include "synth/engine/effects/channel.hpp"
#include "synth/engine/effects/engine_effects.hpp"

namespace synth {
namespace {

using fx::EffectGraphError;

EffectGraphError overflow() { return EffectGraphError::storage(dsp::StorageLayoutError::CapacityOverflow); }

// Adds to the history total; above 2^27 bytes the scene is refused.
std::expected<void, EffectGraphError> add_history(std::uint64_t& total, std::uint64_t bytes) {
  // The builtin stores its result even on overflow, so the total is not usable after a failure;
  // callers give up the whole scene then.
  if (__builtin_add_overflow(total, bytes, &total) || total > kMaxEffectSceneHistoryBytes) {
    return std::unexpected(EffectGraphError::limit_exceeded());
  }
  return {};
}

std::expected<void, EffectGraphError> add_storage(dsp::StorageSize& total, dsp::StorageSize part) {
  auto sum = total.checked_add(part);
  if (!sum) return std::unexpected(overflow());
  total = *sum;
  return {};
}

// Sizes the chain vector, so tracks beyond the limit get no slot.
std::size_t chain_slots(std::size_t track_count) noexcept {
  return track_count < kMaxEffectTracks ? track_count : kMaxEffectTracks;
}

}  // namespace

std::expected<PreparedEffectScene, fx::EffectGraphError> prepare_effect_scene(const EffectScene& scene,
                                                                              float sample_rate,
                                                                              std::size_t track_count) {
  // Clamped because a plain narrowing would wrap: 2^32 + 1 tracks would turn into 1.
  const auto tracks = static_cast<std::uint32_t>(std::min<std::size_t>(track_count, UINT32_MAX));
  auto latency = fx::fx_graph::compile_track_graphs(scene, tracks);
  if (!latency) return std::unexpected(std::move(latency.error()));

  PreparedEffectScene out;
  // The rack record and its two scratch buffers.
  if (!scene.empty()) out.storage = {sizeof(EffectRack) + 2 * kEffectScratchBytes, 3};
  out.graphs.reserve(scene.size());
  for (const fx::EffectBusGraph& entry : scene) {
    auto prepared = fx::fx_graph::prepare_runtime(entry.graph, sample_rate);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (auto ok = add_history(out.history_bytes, prepared->history_bytes); !ok) return std::unexpected(ok.error());
    if (auto ok = add_storage(out.storage, prepared->storage); !ok) return std::unexpected(ok.error());
    // A track runtime is a separate heap object and adds one allocation. The bus runtime sits
    // inside the rack record, which is already counted.
    if (entry.bus.target == fx::EffectBus::Target::track) {
      // The chain's own box in its track's slot.
      if (auto ok = add_storage(out.storage, {sizeof(fx::EffectGraphRuntime), 1}); !ok) {
        return std::unexpected(ok.error());
      }
    }
    out.graphs.push_back({entry.bus, std::move(*prepared)});
  }

  if (latency->max_track_latency > 0) {
    const std::size_t n = latency->track_latency.size();
    out.stage_plans.reserve(n);
    for (const std::uint64_t own : latency->track_latency) {
      // Each track waits for the slowest one: latencies of 0, 64 and 20 give delays of 64, 0 and
      // 44, so all three arrive after 64. When the maximum is 0 no stages are planned, and tracks
      // without a chain can render straight into the mix.
      const auto delay = static_cast<float>(latency->max_track_latency - own);
      auto plan = AlignmentPlan::make(0.0f, delay);
      if (!plan) return std::unexpected(EffectGraphError::storage(plan.error()));
      if (plan->bytes > 0) {
        if (auto ok = add_history(out.history_bytes, plan->bytes); !ok) return std::unexpected(ok.error());
        if (auto ok = add_storage(out.storage, {plan->bytes, 1}); !ok) return std::unexpected(ok.error());
      }
      out.stage_plans.push_back(*plan);
    }
    // The stage records form one array of n elements, matching the single reserve in
    // build_effect_set.
    std::uint64_t records = 0;
    if (__builtin_mul_overflow(std::uint64_t{n}, std::uint64_t{sizeof(TrackAlignment)}, &records)) {
      return std::unexpected(overflow());
    }
    if (auto ok = add_storage(out.storage, {records, 1}); !ok) return std::unexpected(ok.error());
  }
  // The bus follows the aligned tracks, so its latency adds to the longest track: 64 and 32 give
  // 96.
  if (__builtin_add_overflow(latency->max_track_latency, latency->master_latency, &out.latency)) {
    return std::unexpected(overflow());
  }
  return out;
}

// Expects the same track count that was given to prepare_effect_scene, because the chain slots are
// sized from it.
std::expected<EffectSet, fx::EffectGraphError> build_effect_set(const PreparedEffectScene& prepared,
                                                                std::size_t track_count,
                                                                const dsp::ResourcePool* pool) {
  EffectSet set;
  set.chains.resize(chain_slots(track_count));
  // An empty scene still returns its null chain slots, which commit needs in order to swap old
  // chains out.
  if (prepared.graphs.empty()) return set;
  // Reserving comes before the large allocations, so a pool that is too full refuses the scene
  // early. The reservation is stored in the set and lives as long as it does; a null pool means no
  // accounting.
  if (pool != nullptr) {
    auto reserved = pool->try_reserve(prepared.storage);
    if (!reserved) return std::unexpected(EffectGraphError::resource(reserved.error()));
    set.reservation = std::move(*reserved);
  }
  auto rack = std::make_unique<EffectRack>();
  for (const PreparedSceneGraph& entry : prepared.graphs) {
    fx::EffectGraphRuntime runtime = fx::EffectGraphRuntime::construct(entry.graph);
    if (entry.bus.target == fx::EffectBus::Target::track) {
      if (entry.bus.track >= set.chains.size()) base::invariant_failure("scene check admits only existing tracks");
      set.chains[entry.bus.track] = std::make_unique<fx::EffectGraphRuntime>(std::move(runtime));
    } else {
      rack->bus.emplace(std::move(runtime));
    }
  }
  rack->stages.reserve(prepared.stage_plans.size());
  for (const AlignmentPlan& plan : prepared.stage_plans) {
    rack->stages.push_back(TrackAlignment::from_plan(plan, std::nullopt));
  }
  rack->scratch_left = std::make_unique<float[]>(prepared.scratch_frames);
  rack->scratch_right = std::make_unique<float[]>(prepared.scratch_frames);
  rack->latency = prepared.latency;
  set.rack = std::move(rack);
  return set;
}

void render_track(std::size_t track, fx::EffectGraphRuntime* chain, EffectRack* rack, double tempo,
                  std::span<float> left, std::span<float> right, TrackSourceRender source) noexcept {
  // build_effect_set makes a rack whenever the scene has a graph, and commit swaps chains and rack
  // together, so a chain without a rack is a broken invariant.
  if (chain != nullptr && rack == nullptr) base::invariant_failure_abort("track effect construction reserves stereo scratch");
  const bool staged = rack != nullptr && !rack->stages.empty();
  // A track without a chain takes this short path only when there are no stages; otherwise it may
  // still need a delay to line up with the others.
  if (chain == nullptr && !staged) {
    source(left, right);
    return;
  }
  const std::size_t n = left.size();
  // Checked before the scratch is touched, since the loops below index both sides up to n.
  if (right.size() != n || n > kEffectScratchFrames) base::invariant_failure_abort("effect block fits the stereo scratch");
  float* sl = rack->scratch_left.get();
  float* sr = rack->scratch_right.get();
  // The scratch is shared by the tracks and still holds the previous one's samples. The source has
  // to add to the buffers it receives, because on the short path above it gets the mix itself.
  std::fill_n(sl, n, 0.0f);
  std::fill_n(sr, n, 0.0f);
  source(std::span<float>(sl, n), std::span<float>(sr, n));
  if (chain != nullptr) {
    chain->set_tempo(tempo);  // keeps its tempo for one not positive and finite
    chain->process(std::span<float>(sl, n), std::span<float>(sr, n));
  }
  if (track < rack->stages.size()) {
    // A track without a stage, or with a null line, goes to the mix undelayed.
    if (AlignmentDelay* line = rack->stages[track].line()) {
      for (std::size_t i = 0; i < n; ++i) {
        const StereoFrame y = line->process(sl[i], sr[i]);
        sl[i] = y.left;
        sr[i] = y.right;
      }
    }
  }
  // Added, not assigned, so tracks rendered earlier into the same block are kept.
  for (std::size_t i = 0; i < n; ++i) {
    left[i] += sl[i];
    right[i] += sr[i];
  }
}

// Packs status and refusal into one number: 0 is pending, 1 handed over, and refusals start at 2,
// so a refusal with enumerator value 1 reads as 3.
std::uint32_t PreparedEffects::status_word() const noexcept {
  switch (status.kind) {
    case EffectHandoffStatus::Kind::Pending: return 0;
    case EffectHandoffStatus::Kind::HandedOver: return 1;
    case EffectHandoffStatus::Kind::Refused: return 2 + static_cast<std::uint32_t>(status.refusal);
  }
  return 0;
}

std::uint64_t EngineEffects::generation() const noexcept {
  return identity_ ? identity_->generation.load(std::memory_order_relaxed) : 0;
}

std::optional<EffectPublisher> EngineEffects::publisher() const {
  if (!identity_) return std::nullopt;
  return EffectPublisher{identity_, mailbox_};
}

void EngineEffects::process_bus(std::span<float> left, std::span<float> right, double tempo) noexcept {
  fx::EffectGraphRuntime* graph = bus();
  if (graph == nullptr) return;
  graph->set_tempo(tempo);
  graph->process(left, right);
}

// Target 1 selects a track chain and other values select the bus, for which the track is ignored.
// Unlike a control batch, this checks neither generation nor topology, and a missing runtime or
// refused value is dropped without a report.
void EngineEffects::apply_effect_parameter(std::uint8_t target, std::uint8_t track, std::uint32_t node,
                                           std::uint8_t parameter, double value) noexcept {
  fx::EffectGraphRuntime* runtime = target == 1 ? chain(track) : bus();
  if (runtime != nullptr) (void)runtime->set_control_target(node, parameter, value);
}

// Uses the same target rule and does nothing where no runtime exists.
void EngineEffects::apply_effect_reset(std::uint8_t target, std::uint8_t track) noexcept {
  fx::EffectGraphRuntime* runtime = target == 1 ? chain(track) : bus();
  if (runtime != nullptr) runtime->reset_state();
}

}  // namespace synth
