// Building a node's state and runtime record when a voice is built.
#include <algorithm>

#include "base/invariant.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/dispatch/node_runtime.hpp"
#include "synth/modular/storage/construction.hpp"
#include "synth/modular/storage/node_block.hpp"

namespace synth {

namespace {

// n is a count, not an index: code that reads control 5 asks for 6. Longer spans pass.
void require_controls(std::span<const float> controls, std::size_t n) {
  if (controls.size() < n) base::invariant_failure("assertion failed: node controls cover its construction");
}

// The `phase` control (index 5), in binary64 where the node has binary64
// parameters.
double start_phase(std::span<const float> controls, std::span<const double> wide_controls) {
  // The binary64 value wins when the span reaches index 5. An empty or short wide span falls back
  // to the float, which then has to exist.
  if (wide_controls.size() > 5) return wide_controls[5];
  require_controls(controls, 6);
  return controls[5];
}

template <class T>
const T* indexed(const std::vector<T>& list, std::uint32_t index) noexcept {
  // An index out of range gives null, not a failure, and each caller decides what that means: the
  // sample nodes treat it as a broken invariant, while the wavetable and spectrum cases pass the
  // absence on. The pointer is into the list, so it is valid only while the list is unchanged.
  return index < list.size() ? &list[index] : nullptr;
}

bool port_connected(const CompiledNode& row, std::size_t port) {
  // Stricter than unconnected in events.cpp, where a missing port counts as free. The sync kernels
  // ask for port 8, so their rows need at least 9 ports.
  if (port >= row.ports.size()) base::invariant_failure("assertion failed: node port table covers its construction");
  return row.ports[port].cable_count != 0;
}

}  // namespace

// Picks the factory by plan.kernel, checks that enough controls exist for what the node will read,
// and returns the finished state. NodeRuntime::create calls it after filling the control arrays
// and checking the row against the plan. wide_controls is empty unless the plan stores controls in
// binary64.
NodeState build_node_state(const CompiledNode& row, const NodePlan& plan, double rate, std::span<const float> controls,
                           std::span<const double> wide_controls, std::uint32_t salt, const PreparedResources& resources) {
  // Most factories take the rate in float. The control sequencer, sample player, granular and slew
  // cases take the double, so they are not affected by this rounding.
  const float rate32 = static_cast<float>(rate);
  switch (plan.kernel) {
    case NodeKernel::Noise:
      return NodeState::noise(salt);
    case NodeKernel::SampleHold:
      return NodeState::sample_hold();
    case NodeKernel::UnitDelay:
      return NodeState::unit_delay();
    case NodeKernel::WideValue:
      return NodeState::wide_value(
          wide_value::construct(row.kind.type, row.kind.count, row.ports, controls, wide_controls));
    case NodeKernel::ControlSequencer:
      return NodeState::control_sequencer(control_sequence::create(rate, row.kind.count, controls, row.ports));
    case NodeKernel::SamplePlayer: {
      const PreparedPatchSample* sample = indexed(resources.samples, row.sample);
      // Two things can be absent: the list entry itself, and the sample inside an entry that
      // exists.
      if (sample == nullptr || !sample->sample) base::invariant_failure("assertion failed: prepared sample of the node");
      return NodeState::sample_player(sample_player_node::create(*sample, rate));
    }
    case NodeKernel::Granular: {
      // When the row has a granular record, both the sample index and the grain count come from
      // it; the row's own fields are used only without one.
      const std::uint32_t index = row.granular ? row.granular->sample : row.sample;
      const std::uint32_t grains = row.granular ? row.granular->grains : row.kind.count;
      const PreparedPatchSample* sample = indexed(resources.samples, index);
      if (sample == nullptr || !sample->sample) base::invariant_failure("assertion failed: prepared sample of the node");
      // The voices read the window table the resources prepared for the
      // node's slot; a slot without one (no fixed window, or no budget
      // left) leaves the cloud computing its windows.
      std::optional<sample::BirthBoundTable> table;
      if (row.granular && row.granular->birth_bound_table) {
        const auto* slot = indexed(resources.grain_windows, *row.granular->birth_bound_table);
        if (slot != nullptr && *slot) {
          const std::optional<sample::GrainWindow>& window = plan.birth_window;
          // A slot that has a table also needs a window in the plan, and may hold no more values
          // than that window is long: 512 values fit a window of 512 or 1024 but fail against 256.
          if (!window || (**slot)->values.size() > window->length) {
            base::invariant_failure("internal error: entered unreachable code: prepared birth bound table");
          }
          table = sample::BirthBoundTable::borrow(*window, (**slot)->values);
        }
      }
      return NodeState::granular(granular_node::create(*sample, rate, grains, salt, std::move(table)));
    }
    case NodeKernel::TriggerDelay:
      return NodeState::trigger_delay(TriggerDelayNode::create(rate32, row.kind.count, row.ports));
    case NodeKernel::SequentialSwitch:
      // The control count check below covers only the binary32 form; a node with binary64 values
      // leaves through this line first.
      if (!wide_controls.empty()) return NodeState::sequential_switch(switch_node::create(wide_controls, row.ports));
      require_controls(controls, 5);
      return NodeState::sequential_switch(switch_node::create(controls, row.ports));
    case NodeKernel::SampleHoldBank:
      return NodeState::sample_hold_bank(sample_hold_bank_node::create(row.kind.count, row.ports));
    case NodeKernel::Envelope:
      require_controls(controls, 5);
      return NodeState::envelope(EnvelopeNodeState::create(rate32, controls, row.laws.envelope));
    case NodeKernel::Contour:
      require_controls(controls, 10);
      return NodeState::contour(ContourNodeState::create(rate32, controls));
    case NodeKernel::Utility:
      return NodeState::utility(
          utility_node::construct(row.kind.type, static_cast<MathOperation>(row.kind.mode), controls));
    case NodeKernel::FmSource:
      // Construction reads just control 5, but a later note start reads control 6 through
      // retriggers without a size check, so 7 is the least that keeps that read in bounds.
      // NativeFm needs 7 for the same reason.
      require_controls(controls, 7);
      return NodeState::fm_source(FmOperatorNode::construct(row.laws.phase_source, start_phase(controls, wide_controls),
                                                            rate32, resources.reconstruction ? &*resources.reconstruction
                                                                                             : nullptr));
    case NodeKernel::NativeFm:
      require_controls(controls, 7);
      return NodeState::native_fm(NativeFmNode::construct(rate32, start_phase(controls, wide_controls),
                                                          row.laws.phase_source,
                                                          resources.reconstruction ? &*resources.reconstruction
                                                                                   : nullptr));
    case NodeKernel::Wavetable: {
      require_controls(controls, 8);
      // An index out of range becomes an empty bank pointer passed to construct, not a failure
      // here.
      const std::shared_ptr<const WavetableBank>* bank = indexed(resources.wavetable_banks, row.wavetable_bank);
      WavetableMomentResources moment;
      // These are pointers into resources, with null standing for a part that was not prepared.
      // The moment bank is looked up with the same index as the wavetable bank, so the two lists
      // must be kept in the same order.
      moment.reconstruction = resources.reconstruction ? &*resources.reconstruction : nullptr;
      moment.prefilter = resources.moment_prefilter ? &resources.moment_prefilter : nullptr;
      moment.bank = indexed(resources.moment_banks, row.wavetable_bank);
      // Read from the running machine, because build_node_state is not given the CpuFeatures that
      // create passes to the overlay.
      moment.use_avx2 = base::cpu_features().avx2;
      return NodeState::wavetable(WavetableNode::construct(bank ? *bank : nullptr, start_phase(controls, wide_controls),
                                                           row.laws.phase_source, rate32, moment));
    }
    case NodeKernel::Partials:
      return NodeState::partials(AdditiveNode::construct(row.kind.count, rate32, controls));
    case NodeKernel::SpectralMorph: {
      const std::shared_ptr<const PreparedSpectrum>* spectrum = indexed(resources.spectra, row.spectrum);
      // Interpolation 1 selects Cartesian and any other value Polar. A missing spectrum is passed
      // on as an empty pointer.
      return NodeState::spectral_morph(SpectralMorphNode::construct(
          row.kind.count, rate32, controls, spectrum ? *spectrum : nullptr,
          row.interpolation == 1 ? SpectralInterpolation::Cartesian : SpectralInterpolation::Polar));
    }
    case NodeKernel::Oscillator: {
      require_controls(controls, 6);
      const std::uint8_t variant = row.laws.oscillator_variant;
      double phase = static_cast<double>(controls[5]);
      // Only variant 3 takes the binary64 phase. Other variants start from the float even when
      // wide controls exist, so an authored 0.1 starts them at about 0.1000000015.
      if (variant == 3 && wide_controls.size() >= 6) phase = wide_controls[5];
      return NodeState::oscillator(oscillator_node::construct(rate32, row.kind.waveform, phase, variant));
    }
    case NodeKernel::Lfo:
      require_controls(controls, 1);
      return NodeState::lfo(lfo_node::construct(rate32, row.kind.mode, controls[0], row.laws.lfo_phase));
    case NodeKernel::StepSequencer:
      return NodeState::step_sequencer(StepClockState{});
    case NodeKernel::MusicalClock:
      return NodeState::musical_clock(musical_clock_node::construct(row.laws.musical_clock_quadrature));
    case NodeKernel::Unison:
      // Eleven controls are required here and in both sync cases. For the sync kernels this also
      // covers control 10, which reset and note_start read by index.
      require_controls(controls, 11);
      return NodeState::unison(
          unison_node::construct(rate32, static_cast<Waveform>(row.kind.waveform), row.kind.count, controls));
    case NodeKernel::SyncOscillator: {
      require_controls(controls, 11);
      const SyncFilterLaw law = row.laws.sync_law != 0 ? SyncFilterLaw::Cubic : SyncFilterLaw::Triangle;
      // Whether port 8 has a cable is settled once, at construction, from the compiled row.
      return NodeState::sync_oscillator(sync_node::construct(rate32, static_cast<SyncWaveform>(row.kind.waveform), law,
                                                             controls, port_connected(row, 8)));
    }
    case NodeKernel::MultiWave: {
      require_controls(controls, 11);
      const SyncFilterLaw law = row.laws.sync_law != 0 ? SyncFilterLaw::Cubic : SyncFilterLaw::Triangle;
      return NodeState::multi_wave(sync_node::construct_multi_wave(rate32, law, controls, port_connected(row, 8)));
    }
    case NodeKernel::ColoredNoise:
      require_controls(controls, 8);
      return NodeState::colored_noise(noise_node::create(rate32, row.kind.count, salt, controls,
                                                         row.kind.type == NodeType::PhysicalNoise));
    case NodeKernel::FunctionGenerator:
      return NodeState::function_generator(
          mseg_node::construct(rate32, row.kind.mode == 1 ? MsegMode::Gated : MsegMode::OneShot, row.kind.count, controls));
    case NodeKernel::NativeFunction:
      // all_wide_targets in events.cpp relies on this check: it aborts if a NativeFunction node
      // has no binary64 controls.
      if (wide_controls.empty()) {
        base::invariant_failure("internal error: entered unreachable code: compiled native function values");
      }
      return NodeState::native_function(
          mseg_node::construct(rate32, row.kind.mode == 1 ? MsegMode::Gated : MsegMode::OneShot, row.kind.count, wide_controls));
    case NodeKernel::Wavefolder:
      require_controls(controls, 7);
      return NodeState::wavefolder(wavefolder_node::construct(controls));
    case NodeKernel::Slew: {
      // The float controls are checked even when the binary64 ones are used. That costs nothing,
      // since create gives both arrays the same length.
      require_controls(controls, 3);
      const SlewMode mode = row.kind.mode == 1 ? SlewMode::Exponential : SlewMode::Linear;
      // With at least three binary64 values, the rise, fall and reset settings keep their full
      // precision; otherwise the floats are widened.
      if (wide_controls.size() >= 3) {
        return NodeState::slew(SlewState::create(rate, mode, wide_controls[0], wide_controls[1], wide_controls[2]));
      }
      return NodeState::slew(SlewState::create(rate, mode, controls[0], controls[1], controls[2]));
    }
    case NodeKernel::Filter:
      return NodeState::filter(filter_node::construct_filter(rate32, row.kind.mode));
    case NodeKernel::StateVariable:
    // Both kernels build the same state, and the second argument records which of the two it is,
    // so that the state reports the right kernel later. The ladder pair does likewise.
    case NodeKernel::NativeStateVariable:
      return NodeState::state_variable(filter_node::construct_state_variable(rate32),
                                       plan.kernel == NodeKernel::NativeStateVariable);
    case NodeKernel::Ladder:
    case NodeKernel::NativeLadder:
      return NodeState::ladder(filter_node::construct_ladder(rate32, row.kind.mode),
                               plan.kernel == NodeKernel::NativeLadder);
    case NodeKernel::FilterBank:
      return NodeState::filter_bank(filter_bank_node::construct(rate32));
    case NodeKernel::Comb:
      // The layout in the resources and the one in the plan must both exist and be equal, because
      // the node is created from the plan's copy while the resources were prepared from their own.
      if (!resources.comb_layout || !plan.comb_layout || !(*resources.comb_layout == *plan.comb_layout)) {
        base::invariant_failure("internal error: entered unreachable code: prepared comb layout");
      }
      // Nine controls, because a note start looks at control 8 to decide whether to clear the
      // comb.
      require_controls(controls, 9);
      return NodeState::comb(CombResonatorNode::create(*plan.comb_layout, static_cast<CombMode>(row.kind.mode), controls));
    default:
      break;
  }
  // The compile plan refuses every kind whose state is not built here.
  base::invariant_failure("internal error: entered unreachable code: node state of a planned kind");
}

// Checks that row, plan and catalogue agree, then fills the control arrays, builds the state from
// them, and adds smoothers, pending flags and overlay. With a cursor in `place` the arrays are cut
// from the voice's block; with null there is no block. `initial` holds one value per catalogue
// entry and is only read during this call's loops and factories.
NodeRuntime NodeRuntime::create(const CompiledNode& row, const NodePlan& plan, const std::optional<ModulationLayout>& layout,
                                double internal_rate, std::uint32_t salt, std::span<const double> initial,
                                const PreparedResources& resources, const base::CpuFeatures& cpu,
                                BlockCursor* place) {
  // The compiled row and its plan must describe one node.
  if (plan.kernel != node_kernel(row) || plan.utility != utility_node::kind_of(row.kind.type)) {
    base::invariant_failure("internal error: entered unreachable code: node storage kind");
  }
  if (plan.source_law != row.laws.phase_source) {
    base::invariant_failure("internal error: entered unreachable code: node storage source law");
  }
  if (plan.fm_numerics != row.laws.fm_numerics) {
    base::invariant_failure("internal error: entered unreachable code: node storage FM arithmetic law");
  }
  if (!(plan.signal_law == node_signal_law(row))) {
    base::invariant_failure("internal error: entered unreachable code: node storage signal law");
  }
  if (plan.authored_precision != row.parameters.precision()) {
    base::invariant_failure("internal error: entered unreachable code: node storage parameter law");
  }
  const std::span<const ParameterDomain> catalogue = parameter_descriptors(row.kind);
  // All three lengths must match, since the arrays, smoothers and pending flags below are all
  // sized from initial.size().
  if (initial.size() != catalogue.size() || plan.control_count != catalogue.size()) {
    base::invariant_failure("internal error: entered unreachable code: complete control catalog");
  }

  // The unit delay only fills the slot until build_node_state supplies the real state, which needs
  // the control arrays to exist first.
  NodeRuntime node{{}, {}, {}, false, NodeState::unit_delay(), {}, std::nullopt};
  // The arrays are taken in the order node_block::bytes_for counts them.
  node.controls = block_run<float>(place, initial.size());
  // The float array exists for both precisions. On a wide node it is a rounded mirror, and the
  // binary64 array is the one that smoothing works on.
  for (std::size_t i = 0; i < initial.size(); ++i) node.controls[i] = static_cast<float>(initial[i]);
  const bool wide = plan.control_precision == ValuePrecision::Binary64;
  if (wide) {
    node.wide_controls = block_run<double>(place, initial.size());
    std::copy(initial.begin(), initial.end(), node.wide_controls.begin());
  }

  // Reads the arrays just filled, not `initial`, so a binary32 node is built from the rounded
  // values it will go on using.
  node.state = build_node_state(row, plan, internal_rate, node.controls, node.wide_controls, salt, resources);
  node.smoothers = SmootherStorage::create(plan.smoothers, initial, catalogue, internal_rate, place);
  node.pending = PendingControls::create(initial.size(), place);
  // Last user of the cursor, after the pending flags, to match the counted order.
  if (place != nullptr) node.state.place(*place);
  node.overlay = EffectiveOverlay::create(row.modulation, layout, catalogue, internal_rate, cpu);
  // Repeats what the optional already says, so the two must be changed together.
  node.has_overlay = node.overlay.has_value();
  return node;
}

// Advances the controls that are still moving and does nothing when none are. On a wide node the
// binary64 values are advanced and then copied down, so the floats never drift from them.
// Modulation is not handled here; refresh_controls uses this only for nodes without an overlay.
void NodeRuntime::smooth() noexcept {
  if (!pending.any()) return;
  if (has_wide_controls()) {
    smoothers.advance_wide(pending, wide_controls);
    const std::size_t n = std::min(controls.size(), wide_controls.size());
    for (std::size_t i = 0; i < n; ++i) controls[i] = static_cast<float>(wide_controls[i]);
    return;
  }
  smoothers.advance(pending, controls);
}

// Brings the controls up to date and returns whether they may have changed. With an overlay the
// answer is always true, because the signals can differ on each call even when no control is being
// smoothed.
bool NodeRuntime::refresh_controls(std::span<const double> signals) noexcept {
  const std::size_t n = std::min(controls.size(), wide_controls.size());
  if (overlay) {
    if (has_wide_controls()) {
      // The order matters: restore the bases, smooth them, then apply the modulation. Without the
      // restore, modulation would pile up: a base of 0.5 with 0.2 added gives 0.7, and the next
      // call would start from 0.7 and reach 0.9.
      overlay->load_wide_bases(wide_controls);
      if (pending.any()) smoothers.advance_wide(pending, wide_controls);
      overlay->apply_wide(wide_controls, signals);
      // Copied after the overlay has been applied, so the float side holds the modulated values
      // too.
      for (std::size_t i = 0; i < n; ++i) controls[i] = static_cast<float>(wide_controls[i]);
    } else {
      overlay->load_bases(controls);
      if (pending.any()) smoothers.advance(pending, controls);
      overlay->apply_from_wide(controls, signals);
    }
    return true;
  }
  // With no overlay and nothing pending, the controls are as the last call left them, and the
  // caller can skip work that depends on them.
  if (!pending.any()) return false;
  smooth();
  return true;
}

void NodeRuntime::snap() noexcept {
  // Saved bases are dropped before settling; otherwise a later load could bring back values from
  // before the snap.
  if (overlay) overlay->clear_saved();
  if (has_wide_controls()) {
    // Ends smoothing by putting each control at its settled value at once, in the node's own
    // precision, with the float mirror rewritten after it.
    smoothers.settle_wide(wide_controls, wide_controls.size());
    const std::size_t n = std::min(controls.size(), wide_controls.size());
    for (std::size_t i = 0; i < n; ++i) controls[i] = static_cast<float>(wide_controls[i]);
  } else {
    smoothers.settle(controls, controls.size());
  }
  // Marks each control pending although it has just settled. Without this, a node that has no
  // overlay would report no change at the next refresh, and whatever depends on its controls would
  // keep the old settings.
  pending.mark_all(controls.size());
}

namespace {

// Common to both public overloads, which differ only in `place`. For each node it decodes the
// authored values, passes them through the control law and hands them to NodeRuntime::create, in
// program order, so plan.nodes, plan.modulation and the returned vector share one index.
std::vector<NodeRuntime> build_runtimes(const VoiceStoragePlan& plan, const CompiledPatch& program, std::uint64_t voice,
                                        std::uint64_t voice_count, double internal_rate,
                                        const PreparedResources& resources, const base::CpuFeatures& cpu,
                                        BlockCursor* place) {
  // The loop indexes the plan by the program's node number, so unequal lengths would read past the
  // end or pair a node with another node's plan.
  if (plan.node_count() != program.node_count() || plan.modulation.size() != program.node_count()) {
    base::invariant_failure("internal error: entered unreachable code: voice storage plan binds its program");
  }
  // Voices count from 0: with 8 voices, 0 to 7 are accepted. A count of 0 fails for any voice.
  if (voice_count == 0 || voice >= voice_count) base::invariant_failure("assertion failed: voice < voice count");
  const StorageConstruction construction(program, static_cast<float>(internal_rate));
  std::vector<NodeRuntime> nodes;
  nodes.reserve(program.node_count());
  // One scratch of initial values, as long as the largest catalogue.
  std::size_t longest = 0;
  // Sizes the scratch before the loop, so it never has to grow while nodes are being built.
  for (const CompiledNode& row : program.nodes) longest = std::max(longest, parameter_descriptors(row.kind).size());
  std::vector<double> initial(longest);
  for (std::size_t i = 0; i < program.node_count(); ++i) {
    const CompiledNode& row = program.nodes[i];
    const std::size_t count = parameter_descriptors(row.kind).size();
    // The node's authored values under its planned layout (which checks
    // that the plan and the patch agree), then through the control law.
    if (plan.nodes[i].control_count != count) {
      base::invariant_failure("internal error: entered unreachable code: complete control catalog");
    }
    // A view of the front of the shared scratch: a node with 7 controls uses the first 7 entries
    // and leaves the rest as they were. The next node overwrites them, so create has to take its
    // own copies.
    const std::span<double> values = std::span(initial).first(count);
    parameter_storage::copy_planned(plan.nodes[i], row.parameters, values);
    // The values in the precision they are stored in, as the effective
    // matrix reads them; binary64 controls widen binary32 ones.
    const ValuePrecision precision = plan.nodes[i].authored_precision;
    for (std::size_t c = 0; c < count; ++c) {
      // Rewritten in place, one control at a time; node i and control c tell the construction
      // which control the value belongs to.
      values[c] = construction.effective_value(i, c, ParameterValue{precision, values[c]}).value;
    }
    // Apart from the range check above, the voice number reaches a node only through the salt, so
    // two voices of one program differ here in nothing else.
    nodes.push_back(NodeRuntime::create(row, plan.nodes[i], plan.modulation[i], internal_rate,
                                        node_salt(row.stochastic_identity, voice), std::span(initial).first(count),
                                        resources, cpu, place));
  }
  return nodes;
}

}  // namespace

// Passes a null cursor, so no VoiceBlock is involved and the caller has none to keep alive.
std::vector<NodeRuntime> prepared_resources::build_node_runtimes(const VoiceStoragePlan& plan, const CompiledPatch& program,
                                                                 std::uint64_t voice, std::uint64_t voice_count,
                                                                 double internal_rate, const PreparedResources& resources,
                                                                 const base::CpuFeatures& cpu) {
  return build_runtimes(plan, program, voice, voice_count, internal_rate, resources, cpu, nullptr);
}

// Measures all nodes, makes one block of that size, then builds the nodes into it through a
// cursor. The control arrays of the returned nodes lie inside `block`, so the block has to live at
// least as long as they do.
std::vector<NodeRuntime> prepared_resources::build_node_runtimes(const VoiceStoragePlan& plan, const CompiledPatch& program,
                                                                 std::uint64_t voice, std::uint64_t voice_count,
                                                                 double internal_rate, const PreparedResources& resources,
                                                                 const base::CpuFeatures& cpu, VoiceBlock& block) {
  std::size_t bytes = 0;
  // Counted from the plan alone, before any node exists. Two nodes of 64 and 96 bytes give a block
  // of 160.
  for (const NodePlan& node : plan.nodes) bytes += node_block::bytes_for(node);
  // Replaces whatever the caller's block held before, so runtimes built into the earlier one must
  // be gone by now.
  block = VoiceBlock::create(bytes);
  BlockCursor cursor(block.bytes());
  std::vector<NodeRuntime> nodes =
      build_runtimes(plan, program, voice, voice_count, internal_rate, resources, cpu, &cursor);
  // The block has to be used up exactly. Bytes left over mean that bytes_for and create disagree
  // on what a node takes, for example after a new array was counted but not placed.
  if (cursor.left() != 0) base::invariant_failure("assertion failed: voice block holds its runs");
  return nodes;
}

}  // namespace synth
