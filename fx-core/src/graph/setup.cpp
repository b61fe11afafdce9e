/*
 * Works out what a graph needs before any of it is built, and turns away graphs that cannot be
 * laid out or are too large. prepare_runtime is the main path: it compiles the document, plans
 * latency compensation, holds the histories against their limit, and then goes through the nodes,
 * recording what the runtime's construct will need while adding up storage. Node sizes come in two
 * steps: a layout fixes the lengths for a kind and rate, and the storage functions turn it into
 * bytes and allocation counts. storage_for_scene repeats this for each bus graph and adds the
 * track alignment. Failures travel up as EffectGraphError values.
 */
#include "fx/graph/setup.hpp"

#include <cmath>

#include "base/num.hpp"
#include "fx/graph/compressor.hpp"
#include "fx/graph/node_processor.hpp"
#include "fx/graph/runtime.hpp"
#include "fx/graph/stereo_image.hpp"
#include "fx/resonance/analyzer.hpp"

namespace fx {
namespace {

using dsp::StorageLayoutError;
using dsp::StorageSize;


// Stands for sizes that cannot be expressed. A size that can be expressed but is larger than
// permitted is reported as limit_exceeded instead.
EffectGraphError overflow() { return EffectGraphError::storage(StorageLayoutError::CapacityOverflow); }
EffectGraphError invalid_shape() { return EffectGraphError::storage(StorageLayoutError::InvalidShape); }

// Samples per channel of an echo: L + 4 with L formed in binary32.
std::expected<std::uint64_t, EffectGraphError> echo_frames(float maximum_delay_ms, float rate) {
  // Floors of 1 ms and 1000 Hz apply before the length is formed. For 250 ms at 48000 Hz, 250 *
  // 48000 / 1000 gives 12000, and the result is 12004.
  const float m = base::fmax(maximum_delay_ms, 1.0f);
  const float r = base::fmax(rate, 1000.0f);
  // The product stays in float, so large values round as binary32 does. Forming it in double could
  // give another length for the same settings.
  const float l = std::ceil(m * r / 1000.0f);
  // The negated comparison also catches a NaN. It must come before the cast, since converting a
  // float that does not fit the integer type is undefined.
  if (!(l < 2.305843e18f)) return std::unexpected(overflow());
  const auto n = static_cast<std::uint64_t>(l);
  // At least 12 samples are taken before the 4 are added, so the smallest result is 16: 1 ms at
  // 1000 Hz gives 1, then 12, then 16.
  return (n < 12 ? 12 : n) + 4;
}

// The state block of a studio variant and whatever its processor allocates
// beside the histories this file counts separately.
StorageSize studio_state(StudioVariant v) noexcept {
  // The second number counts allocations, including the block itself. Saturation has its block and
  // two arrays of 79 floats, hence 3; harmonic drive has six such arrays, hence 7. Both numbers
  // must follow any change in what the processor allocates.
  switch (v) {
    case StudioVariant::stereo_motion: return {sizeof(StereoMotionState), 1};
    case StudioVariant::saturation: return {sizeof(Saturation) + 2 * 79 * sizeof(float), 3};
    case StudioVariant::harmonic_drive: return {sizeof(HarmonicDrive) + 6 * 79 * sizeof(float), 7};
    case StudioVariant::resonance: return {sizeof(ResonanceSuppressorNode), 1};
    case StudioVariant::harmonic_tremolo: return {sizeof(HarmonicTremoloNode), 1};
    case StudioVariant::limiter: return {sizeof(TruePeakLimiter), 1};
    case StudioVariant::multiband: return {sizeof(MultibandCompressor), 1};
    case StudioVariant::stereo_phaser: return {sizeof(StereoPhaserNode), 1};
    case StudioVariant::octave: return {sizeof(OctaveSynth), 1};
    case StudioVariant::stereo_detune: return {sizeof(StereoDetune), 1};
    case StudioVariant::room:
    case StudioVariant::acoustic_room: return {sizeof(RoomReverb), 1};
    case StudioVariant::rotary_speaker: return {sizeof(RotarySpeaker), 1};
    case StudioVariant::de_esser: return {sizeof(DeEsserNode), 1};
    case StudioVariant::transient_shaper: return {sizeof(TransientShaper), 1};
    case StudioVariant::envelope_filter: return {sizeof(EnvelopeFilterNode), 1};
    case StudioVariant::dynamic_eq: return {sizeof(DynamicEqualizerNode), 1};
    case StudioVariant::expander: return {sizeof(ExpanderNode), 1};
    case StudioVariant::stereo_delay: return {sizeof(StereoDelay), 1};
    case StudioVariant::pattern_delay: return {sizeof(PatternDelay), 1};
    case StudioVariant::stereo_chorus: return {sizeof(StereoChorus), 1};
    case StudioVariant::flanger: return {sizeof(Flanger), 1};
  }
  return {};
}

template <class Processor>
std::expected<StorageSize, EffectGraphError> two_lines(float rate) {
  // For processors whose static layout function reports a total for the rate. A layout error is
  // wrapped as a graph error, so callers handle one error type.
  auto lines = Processor::layout(static_cast<double>(rate));
  if (!lines) return std::unexpected(EffectGraphError::storage(lines.error()));
  return lines->total;
}

StorageSize block(std::uint64_t bytes) noexcept { return {bytes, 1}; }

std::expected<StorageSize, EffectGraphError> buffers(std::uint64_t count, std::uint64_t samples,
                                                     std::uint64_t sample_bytes) {
  // Both multiplications are checked, since either can wrap. Two buffers of 12004 four-byte
  // samples give 96032 bytes in 2 allocations.
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(samples, sample_bytes, &bytes) || __builtin_mul_overflow(bytes, count, &bytes)) {
    return std::unexpected(overflow());
  }
  return StorageSize{bytes, count};
}

std::expected<StorageSize, EffectGraphError> add(StorageSize a, StorageSize b) {
  // Sums bytes and allocation counts together and passes on the error if the checked addition
  // refuses.
  auto sum = a.checked_add(b);
  if (!sum) return std::unexpected(EffectGraphError::storage(sum.error()));
  return *sum;
}

// The bytes one node adds to the history check.
std::expected<std::uint64_t, EffectGraphError> node_history_bytes(const EffectNode& node, float rate,
                                                                  std::uint64_t chorus_bytes, bool chorus_overflow) {
  switch (node.kind.tag) {
    case EffectKind::echo: return Echo::history_bytes(node.kind.maximum_delay_ms(), rate);
    case EffectKind::reverb: return plate_reverb_storage(rate).bytes;
    case EffectKind::chorus:
      // The chorus size depends on the rate alone, so the caller forms it once. An overflow there
      // becomes an error just when the graph really contains a chorus.
      if (chorus_overflow) return std::unexpected(overflow());
      return chorus_bytes;
    case EffectKind::phaser: {
      const std::uint32_t stages = node.kind.stages();
      // The range is checked here because this function does not go through node_state_layout for
      // a phaser.
      if (stages < 2 || stages > 12) return std::unexpected(invalid_shape());
      // This is the same amount that node_history_storage reaches with 8 buffers of four-byte
      // samples per stage: 12 stages give 384 bytes.
      return std::uint64_t{32} * stages;
    }
    default: break;
  }
  // Kinds that are neither handled above nor studio kinds add nothing to the history check.
  if (node_tag(node.kind) != NodeTag::studio) return 0;
  auto layout = node_state_layout(node.kind, rate);
  if (!layout) return std::unexpected(std::move(layout.error()));
  // For this variant the history check counts 16 bytes per unit of analysis size, whereas
  // node_history_storage asks for the analyzer's full storage. The two figures serve different
  // sums and need not be equal.
  if (layout->studio.variant == StudioVariant::resonance) {
    return ResonanceAnalysisConfig::for_rate(rate).size * 16;
  }
  auto history = node_history_storage(*layout);
  if (!history) return std::unexpected(std::move(history.error()));
  return history->bytes;
}

} // namespace

// Cannot report failure: where a length cannot be formed, a fallback or the default layout stays
// in place. node_state_layout makes the checks first and then calls this, so use that one for
// input that has not been checked.
NodeStateLayout layout_of(EffectNodeKind kind, float sample_rate) noexcept {
  NodeStateLayout layout;
  layout.tag = node_tag(kind);
  layout.kind = kind;
  layout.sample_rate = sample_rate;
  switch (layout.tag) {
    case NodeTag::echo: {
      const auto frames = echo_frames(kind.maximum_delay_ms(), sample_rate);
      // The fallback of 16 equals the smallest length echo_frames returns.
      layout.history_frames = frames ? *frames : 16;
      break;
    }
    case NodeTag::chorus: layout.history_frames = chorus_line_frames(sample_rate); break;
    case NodeTag::phaser: layout.stages = kind.stages(); break;
    case NodeTag::reverb: {
      const auto plate = PlateReverbLayout::for_rate(sample_rate);
      if (plate) layout.plate = *plate;
      break;
    }
    case NodeTag::studio: {
      const auto route = studio_route(kind);
      if (route) layout.studio = {route->variant, route->payload, sample_rate};
      break;
    }
    default: break;
  }
  return layout;
}

// Goes through the cases that layout_of would cover up with a fallback and reports them as errors.
// What remains is passed to layout_of, so both functions give the same layout for valid input.
std::expected<NodeStateLayout, EffectGraphError> node_state_layout(EffectNodeKind kind, float sample_rate) {
  const NodeTag tag = node_tag(kind);
  // The rate itself is tested here for chorus and phaser alone. In prepare_runtime the rate of the
  // whole graph has already been tested by history_bytes.
  if (tag == NodeTag::chorus || tag == NodeTag::phaser) {
    if (!effect_sample_rate_is_valid(sample_rate)) return std::unexpected(invalid_shape());
    if (tag == NodeTag::phaser && (kind.stages() < 2 || kind.stages() > 12)) {
      return std::unexpected(invalid_shape());
    }
  }
  if (tag == NodeTag::echo) {
    // The length is formed here just to learn whether it can be; layout_of forms it again for the
    // layout.
    if (auto frames = echo_frames(kind.maximum_delay_ms(), sample_rate); !frames) {
      return std::unexpected(std::move(frames.error()));
    }
  }
  if (tag == NodeTag::reverb) {
    if (auto plate = PlateReverbLayout::for_rate(sample_rate); !plate) {
      return std::unexpected(EffectGraphError::storage(plate.error()));
    }
  }
  if (tag == NodeTag::studio) {
    const auto route = studio_route(kind);
    if (!route) return std::unexpected(invalid_shape());
  }
  return layout_of(kind, sample_rate);
}

std::expected<StorageSize, EffectGraphError> node_history_storage(const NodeStateLayout& layout) {
  switch (layout.tag) {
    case NodeTag::echo:
    case NodeTag::chorus:
      // Two buffers, each of the full length recorded in the layout.
      return buffers(2, layout.history_frames, sizeof(float));
    case NodeTag::phaser:
      return buffers(8, layout.stages, sizeof(float));
    case NodeTag::reverb:
      return layout.plate.total;
    case NodeTag::studio:
      switch (layout.studio.variant) {
        case StudioVariant::resonance: {
          // The analyzer's needs follow from the rate, so the configuration is derived anew from
          // the rate stored in the layout.
          auto analyzer = resonance_analyzer_storage(ResonanceAnalysisConfig::for_rate(layout.sample_rate));
          if (!analyzer) return std::unexpected(EffectGraphError::storage(analyzer.error()));
          return *analyzer;
        }
        case StudioVariant::limiter: return TruePeakLimiter::storage_size();
        case StudioVariant::stereo_detune: {
          auto lines = StereoDetune::layout(layout.sample_rate);
          if (!lines) return std::unexpected(EffectGraphError::storage(lines.error()));
          return lines->total;
        }
        case StudioVariant::room:
        case StudioVariant::acoustic_room: {
          auto room = room_history_layouts(layout.sample_rate);
          if (!room) return std::unexpected(EffectGraphError::storage(room.error()));
          return room->total;
        }
        case StudioVariant::stereo_delay: return two_lines<StereoDelay>(layout.sample_rate);
        case StudioVariant::pattern_delay: return two_lines<PatternDelay>(layout.sample_rate);
        case StudioVariant::stereo_chorus: return two_lines<StereoChorus>(layout.sample_rate);
        case StudioVariant::flanger: return two_lines<Flanger>(layout.sample_rate);
        case StudioVariant::expander: {
          const std::uint64_t frames = lookahead_frames(static_cast<ExpanderLookahead>(layout.studio.payload));
          // Without lookahead nothing is allocated, so the allocation count must be 0 as well; the
          // return below would count one block of 0 bytes.
          if (frames == 0) return StorageSize{};
          return StorageSize{frames * 16, 1};
        }
        case StudioVariant::rotary_speaker: {
          auto rotor = rotary_layout(layout.sample_rate);
          if (!rotor) return std::unexpected(EffectGraphError::storage(rotor.error()));
          return rotor->total;
        }
        // The other variants have no separate history. Their whole need is in the figures of
        // studio_state.
        default:
          return StorageSize{};
      }
    default:
      return StorageSize{};
  }
}

// Adds the processor's own block to its histories. Both parts carry allocation counts, so an echo
// gives one block plus two buffers, 3 allocations in all.
std::expected<StorageSize, EffectGraphError> node_state_storage(const NodeStateLayout& layout) {
  StorageSize state;
  switch (layout.tag) {
    // These kinds need no block of their own and return before histories are considered.
    case NodeTag::input:
    case NodeTag::gain:
    case NodeTag::mixer: return StorageSize{};
    case NodeTag::equalizer: state = block(sizeof(EqualizerNode)); break;
    case NodeTag::echo: state = block(sizeof(EchoNode)); break;
    case NodeTag::reverb: state = block(sizeof(ReverbNode)); break;
    case NodeTag::stereo_width: state = block(sizeof(StereoImageNode)); break;
    case NodeTag::linked_bus_dynamics: state = block(sizeof(LinkedBusDynamics)); break;
    case NodeTag::compressor: state = block(sizeof(CompressorNode)); break;
    case NodeTag::soft_clipper: state = block(sizeof(SoftClipperNode)); break;
    case NodeTag::chorus: state = block(sizeof(ChorusNode)); break;
    case NodeTag::phaser: state = block(sizeof(PhaserNode)); break;
    case NodeTag::studio:
      state = studio_state(layout.studio.variant);
      break;
  }
  auto history = node_history_storage(layout);
  if (!history) return std::unexpected(std::move(history.error()));
  return add(state, *history);
}

namespace fx_graph {

// The base is what the caller has already spent, here the compensation lines. The first node that
// fails or passes the limit ends the count, so document order decides which error is returned.
std::expected<std::uint64_t, EffectGraphError> history_bytes(const EffectGraphDocument& document, float sample_rate,
                                                             std::uint64_t base_bytes) {
  if (!effect_sample_rate_is_valid(sample_rate)) return std::unexpected(EffectGraphError::sample_rate());
  // One figure serves every chorus in the graph. At 48000 Hz, 60 * 48000 / 1000 gives 2880, and
  // 2880 * 8 + 64 gives 23104 bytes.
  const float n = std::ceil(60.0f * sample_rate / 1000.0f);
  std::uint64_t chorus_bytes = 0;
  // If the multiplication overflows, the addition is skipped and the flag is already set. It is
  // handed on instead of returned, because a graph without a chorus is not affected.
  const bool chorus_overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(n), std::uint64_t{8}, &chorus_bytes) ||
                               __builtin_add_overflow(chorus_bytes, std::uint64_t{64}, &chorus_bytes);
  std::uint64_t total = base_bytes;
  // The base can be over the limit by itself, which the loop would miss for a graph without nodes.
  if (total > kMaxEffectHistoryBytes) return std::unexpected(EffectGraphError::limit_exceeded());
  for (const EffectNode& node : document.nodes) {
    auto bytes = node_history_bytes(node, sample_rate, chorus_bytes, chorus_overflow);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Testing after each node keeps the running total within the limit, and the overflow test
    // covers a single node large enough to wrap the sum.
    if (__builtin_add_overflow(total, *bytes, &total) || total > kMaxEffectHistoryBytes) {
      return std::unexpected(EffectGraphError::limit_exceeded());
    }
  }
  return total;
}

std::expected<std::uint64_t, EffectGraphError> graph_history_bytes(const EffectGraphDocument& document,
                                                                   float sample_rate) {
  // Takes the same steps as the start of prepare_runtime, so both reach the same history figure,
  // but this one records no nodes.
  auto compiled = compile_effect_graph(document);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  const LatencyPlan plan = plan_latency_compensation(document, *compiled);
  auto compensation = compensation_storage_bytes(plan);
  if (!compensation) return std::unexpected(std::move(compensation.error()));
  return history_bytes(document, sample_rate, *compensation);
}

std::expected<PreparedEffectGraph, EffectGraphError> prepare_runtime(const EffectGraphDocument& document,
                                                                     float sample_rate) {
  auto compiled = compile_effect_graph(document);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  PreparedEffectGraph prepared;
  // The document is borrowed, not copied. It must outlive the prepared graph up to the runtime's
  // construct, which reads its nodes, ids and schema version.
  prepared.document = &document;
  prepared.sample_rate = sample_rate;
  prepared.plan = plan_latency_compensation(document, *compiled);
  auto compensation = compensation_storage_bytes(prepared.plan);
  if (!compensation) return std::unexpected(std::move(compensation.error()));
  // The limit is tested before the per-node records are made, so a graph that is too large is
  // refused early. This is also where an invalid sample rate is caught.
  auto histories = history_bytes(document, sample_rate, *compensation);
  if (!histories) return std::unexpected(std::move(histories.error()));
  prepared.history_bytes = *histories;
  // The plan above still needed the compiled graph. After this move it must be read through
  // prepared.
  prepared.compiled = std::move(*compiled);
  prepared.total_latency = prepared.plan.total_latency;

  const std::uint64_t n = document.nodes.size();
  prepared.node_count = n;
  prepared.order_count = prepared.compiled.order.size();
  std::uint64_t inputs_total = 0;
  std::uint64_t lists_with_inputs = 0;
  for (const auto& list : prepared.compiled.inputs) {
    inputs_total += list.size();
    // An empty input list allocates nothing in copy_input_lists, so just the lists with entries
    // count as allocations. Lists of 0, 2 and 1 inputs give 3 entries in 2 allocations.
    if (!list.empty()) ++lists_with_inputs;
  }
  prepared.input_list_count = prepared.compiled.inputs.size();
  auto sized = [&](std::uint64_t count, std::uint64_t each, std::uint64_t allocations)
      -> std::expected<StorageSize, EffectGraphError> {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, each, &bytes)) return std::unexpected(overflow());
    return StorageSize{bytes, allocations};
  };
  auto records = sized(n, sizeof(EffectNodeState), 1);
  // One run of frames per node, the same amount that construct gives outputs_.
  auto frames = sized(n, sizeof(StereoFrame) * EffectGraphRuntime::kFrameRun, 1);
  auto order = sized(prepared.order_count, sizeof(std::uint64_t), 1);
  auto lists = sized(prepared.input_list_count, sizeof(std::vector<RuntimeConnection>), 1);
  auto entries = sized(inputs_total, sizeof(RuntimeConnection), lists_with_inputs);
  // All five results are tested before they are dereferenced in the sum below.
  for (auto* part : {&records, &frames, &order, &lists, &entries}) {
    if (!*part) return std::unexpected(std::move(part->error()));
  }
  auto graph = StorageSize::checked_total5(*records, *frames, *order, *lists, *entries);
  if (!graph) return std::unexpected(EffectGraphError::storage(graph.error()));
  // Covers the five graph-wide arrays alone. What single nodes need is added to total in the loop
  // and ends up in storage.
  prepared.list_bytes = graph->bytes;
  StorageSize total = *graph;

  prepared.nodes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const EffectNode& node = document.nodes[i];
    PreparedNode record;
    const auto descriptors = node_parameter_descriptors(node.kind);
    auto parameters = runtime_parameters(node, descriptors, sample_rate);
    if (!parameters) return std::unexpected(std::move(parameters.error()));
    record.parameters = std::move(*parameters);
    StorageSize node_total;
    // Without parameters no slot array is made, so neither bytes nor an allocation may be counted.
    if (!record.parameters.empty()) {
      auto slots = sized(record.parameters.size(), sizeof(EffectParameterSlot), 1);
      if (!slots) return std::unexpected(std::move(slots.error()));
      node_total = *slots;
    }
    // The plan may hold no compensation at all, so the outer list is tested before it is indexed
    // with i.
    if (!prepared.plan.compensation.empty() && !prepared.plan.compensation[i].empty()) {
      record.compensation = prepared.plan.compensation[i];
      auto lines = sized(record.compensation.size(), sizeof(CompensationDelayLine), 1);
      if (!lines) return std::unexpected(std::move(lines.error()));
      auto sum = add(node_total, *lines);
      if (!sum) return std::unexpected(std::move(sum.error()));
      node_total = *sum;
      for (const std::uint64_t delay : record.compensation) {
        // A delay of 0 gets a line without a ring, as in build_compensation_delays. Its line
        // record was counted above.
        if (delay == 0) continue;
        // Bounds the delay so that the multiplication by the frame size cannot wrap: 2^60 frames
        // of two floats would be 2^63 bytes, which still fits in 64 bits.
        if (delay >= (std::uint64_t{1} << 60)) return std::unexpected(overflow());
        auto ring = add(node_total, {delay * sizeof(StereoFrame), 1});
        if (!ring) return std::unexpected(std::move(ring.error()));
        node_total = *ring;
      }
    }
    // The checked variant is used here, so the layout stored in the record holds no fallback
    // lengths and construct can rely on it.
    auto layout = node_state_layout(node.kind, sample_rate);
    if (!layout) return std::unexpected(std::move(layout.error()));
    record.layout = *layout;
    auto state = node_state_storage(record.layout);
    if (!state) return std::unexpected(std::move(state.error()));
    auto with_state = add(node_total, *state);
    if (!with_state) return std::unexpected(std::move(with_state.error()));
    // The node's sum is added to the graph's total before the record is kept, so an overflow ends
    // preparation at the node that caused it.
    auto running = add(total, *with_state);
    if (!running) return std::unexpected(std::move(running.error()));
    total = *running;
    prepared.nodes.push_back(std::move(record));
  }
  prepared.storage = total;
  return prepared;
}

std::expected<std::uint64_t, EffectGraphError> storage_for_scene(const std::vector<EffectBusGraph>& buses,
                                                                 std::uint32_t track_count, float sample_rate) {
  auto latency = compile_track_graphs(buses, track_count);
  if (!latency) return std::unexpected(std::move(latency.error()));
  std::uint64_t product = 0;
  // The memory all tracks would need if each were delayed by the full maximum. What they already
  // have as latency is taken off below.
  if (__builtin_mul_overflow(std::uint64_t{track_count}, latency->max_track_latency, &product)) {
    return std::unexpected(EffectGraphError::limit_exceeded());
  }
  std::uint64_t own = 0;
  // Three tracks with latencies 100, 40 and 0 have 140 of the 300 samples that the maximum asks
  // for. The missing 160 samples are the alignment, or 1280 bytes at 8 bytes each.
  for (const std::uint64_t samples : latency->track_latency) own += samples;
  // Tracks beyond the 256th have no graph of their own and count at the
  // maximum.
  if (track_count > 256) own += std::uint64_t{track_count - 256} * latency->max_track_latency;
  const std::uint64_t alignment = product - own;
  // Below 2^61 the multiplication by 8 cannot wrap; the second test applies the scene's own limit.
  if (alignment >= (std::uint64_t{1} << 61) || alignment > kMaxSceneAlignmentSamples) {
    return std::unexpected(EffectGraphError::limit_exceeded());
  }
  std::uint64_t total = alignment * 8;
  for (const EffectBusGraph& entry : buses) {
    // Each graph is prepared in full to learn its size, and then just the byte count is kept. An
    // error in any bus graph therefore fails the whole scene.
    auto prepared = prepare_runtime(entry.graph, sample_rate);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // The limit applies to alignment and all graphs together and is tested after each graph. For a
    // scene without buses this test does not run, and the alignment has been bounded above.
    if (__builtin_add_overflow(total, prepared->storage.bytes, &total) || total > kMaxSceneEffectBytes) {
      return std::unexpected(EffectGraphError::limit_exceeded());
    }
  }
  return total;
}

} // namespace fx_graph
} // namespace fx
