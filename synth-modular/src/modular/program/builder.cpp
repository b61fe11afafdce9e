/*
 * Collects the parts of a patch through chained calls and turns them into a CompiledPatch in
 * build(). The collecting calls mostly store what they are given, so nodes, cables and routes may
 * come in any order. build() first sorts the nodes by identity and numbers their outputs, because
 * cables, parameters, modulations and macro routes are then resolved to those indices. Delays and
 * histories follow, then modulation plans, macros, and last the evaluation order. A broken promise
 * ends in an invariant failure, not in an error result.
 */
#include "synth/modular/program/builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "base/invariant.hpp"
#include "synth/modular/program/node_ports.hpp"
#include "synth/modular/program/parameter_catalog.hpp"

namespace synth {

namespace {

[[noreturn]] void broken(const char* promise) { base::invariant_failure(promise); }

// Converts to the mapping precision chosen for the patch; a binary32 patch rounds the number to
// float here, so equal inputs can differ between the two precisions.
MappingValue in_precision(MappingValue value, ValuePrecision precision) noexcept {
  if (precision == ValuePrecision::Binary64) return MappingValue::binary64(value.value);
  return MappingValue::binary32(static_cast<float>(value.value));
}

// A binary search, so the table must be sorted by identity, as build() leaves it. The result is
// the position in that table, and an identity that is not in it breaks the given promise.
std::size_t index_of(const std::vector<CompiledNode>& nodes, NodeId id, const char* promise) {
  const auto it = std::lower_bound(nodes.begin(), nodes.end(), id,
                                   [](const CompiledNode& n, NodeId key) { return n.identity < key; });
  if (it == nodes.end() || it->identity != id) broken(promise);
  return static_cast<std::size_t>(it - nodes.begin());
}

std::uint32_t source_slot(const std::vector<CompiledNode>& nodes, NodePort from, const char* promise) {
  const CompiledNode& source = nodes[index_of(nodes, from.node, promise)];
  if (from.port >= source.output_count) broken("cable source is an output of its node");
  // Outputs of all nodes share one numbering. If a node's outputs start at slot 3, its port 1 is
  // slot 4.
  return source.output_offset + from.port;
}

// Nodes in an order where every node follows the nodes it reads without
// delay (through cables, and through the given modulations), the lowest
// ready index first. Unit delays are read from their previous value, so they
// neither wait nor are waited for. With `open_loops` a loop without a delay
// is broken at its lowest index: that node goes first and reads its later
// sources one sub-step late; otherwise such a loop is a broken promise.
std::vector<std::uint32_t> evaluation_order(const std::vector<CompiledNode>& nodes,
                                            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& modulations,
                                            bool open_loops) {
  const std::size_t n = nodes.size();
  // Nodes are walked in the order in which their output offsets were given out, so entry s names
  // the node that owns slot s.
  std::vector<std::uint32_t> owner_of_slot;
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t o = 0; o < nodes[i].output_count; ++o) owner_of_slot.push_back(i);
  }
  std::vector<std::vector<std::uint32_t>> readers(n);
  std::vector<std::uint32_t> waiting(n, 0);
  const auto depend = [&](std::uint32_t source, std::uint32_t reader) {
    if (nodes[source].kind.type == NodeType::UnitDelay) return;
    readers[source].push_back(reader);
    // Counts connections, not distinct sources: two cables from one node add two here and two
    // entries in readers, and placing that node takes both away again.
    ++waiting[reader];
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    for (const CompiledCable& cable : nodes[i].cables) {
      // A delayed cable reads a past value from a history, so its source may run later and the
      // cable puts no order on the two nodes.
      if (cable.delay == 0) depend(owner_of_slot[cable.source_slot], i);
    }
  }
  for (const auto& [source, reader] : modulations) depend(source, reader);
  std::vector<std::uint32_t> order;
  std::vector<bool> done(n, false);
  const auto place = [&](std::uint32_t i) {
    done[i] = true;
    // Unit delays are marked done so that the count of placed nodes comes out right, but they stay
    // out of the order. build() lists them in unit_delays.
    if (nodes[i].kind.type != NodeType::UnitDelay) order.push_back(i);
    // Each connection is taken off exactly once, when its source is placed. That also holds for a
    // reader that was placed early to open a loop, so its count ends at 0 and does not wrap.
    for (std::uint32_t r : readers[i]) --waiting[r];
  };
  // Whether `start` reads itself back through nodes not placed yet.
  const auto on_open_loop = [&](std::uint32_t start) {
    std::vector<bool> seen(n, false);
    std::vector<std::uint32_t> stack{start};
    while (!stack.empty()) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      for (std::uint32_t r : readers[at]) {
        // Reaching the start again proves the loop. Nodes that merely wait behind a loop never
        // reach themselves and so are not chosen to open it.
        if (r == start) return true;
        if (!done[r] && !seen[r]) {
          seen[r] = true;
          stack.push_back(r);
        }
      }
    }
    return false;
  };
  for (std::size_t placed = 0; placed < n; ++placed) {
    std::optional<std::uint32_t> next;
    // Starts from index 0 on every turn, which makes the order depend on the patch alone and not
    // on the order of the calls that described its nodes.
    for (std::uint32_t i = 0; i < n && !next; ++i) {
      if (!done[i] && waiting[i] == 0) next = i;
    }
    // Tried only when no node is ready. If 0 reads 1, and 1 and 2 read each other, node 0 waits
    // but is not on the loop, so 1 goes first; then 0 and 2 are ready and the order is 1, 0, 2.
    for (std::uint32_t i = 0; i < n && !next && open_loops; ++i) {
      if (!done[i] && on_open_loop(i)) next = i;
    }
    if (!next) broken("every cycle of the patch passes a delay");
    place(*next);
  }
  return order;
}

// Runs of consecutive controls; when one run holds four or more, every run
// becomes a dense group and the plan reads its targets through the groups.
void group_dense_runs(ModulationPlan& plan) {
  // An alias of plan.direct, so it must not be read after the move below.
  const std::vector<ModulationTarget>& direct = plan.direct;
  std::vector<DenseModulationGroup> groups;
  bool long_run = false;
  for (std::size_t i = 0; i < direct.size();) {
    std::size_t j = i + 1;
    while (j < direct.size() && direct[j].control_index == direct[j - 1].control_index + 1) ++j;
    // Each group holds its first control, its length and the position of its first member.
    // Controls 2, 3, 4, 5, 9 give the groups (2, 4, 0) and (9, 1, 4), and since the first has four
    // members, both are kept. Runs of one to three controls alone leave the plan direct.
    groups.push_back({direct[i].control_index, static_cast<std::uint32_t>(j - i), static_cast<std::uint32_t>(i)});
    long_run = long_run || j - i >= 4;
    i = j;
  }
  if (!long_run) return;
  plan.dense = std::move(groups);
  plan.dense_members = std::move(plan.direct);
  // A moved-from vector has no promised content, so it is emptied explicitly. After this, exactly
  // one of the two target lists is filled.
  plan.direct.clear();
}

// A node names its asset by identity; with a list of assets it binds the
// asset's index (the list's length when none has that identity), without
// one the identity is taken as the index.
template <typename Asset>
std::uint32_t asset_index(const std::vector<Asset>& assets, std::uint32_t id) noexcept {
  // With identities 5 and 9 in the list, 9 gives index 1 and 7 gives 2, one past the end.
  if (assets.empty()) return id;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (assets[i].id.value == id) return static_cast<std::uint32_t>(i);
  }
  return static_cast<std::uint32_t>(assets.size());
}

}  // namespace

ProgramBuilder::ProgramBuilder(PatchPrecision precision) : precision_(precision) {}

ProgramBuilder& ProgramBuilder::node(NodeId id, NodeKind kind, NodeLaws laws, std::uint32_t stochastic_identity) {
  nodes_.push_back({id, kind, laws, stochastic_identity});
  return *this;
}

ProgramBuilder& ProgramBuilder::parameter(ParameterKey key, double value) {
  values_.push_back({key, value});
  return *this;
}

ProgramBuilder& ProgramBuilder::cable(NodePort from, NodePort to, MappingValue gain, MappingValue offset,
                                      std::uint32_t delay) {
  cables_.push_back({from, to, gain, offset, delay});
  return *this;
}

ProgramBuilder& ProgramBuilder::delayed_gate(NodePort port, std::uint32_t delay) {
  gate_delays_.push_back({port, delay});
  return *this;
}

ProgramBuilder& ProgramBuilder::modulation(NodePort from, ParameterKey target, MappingValue scale,
                                           MappingValue offset) {
  modulations_.push_back({from, target, scale, offset});
  return *this;
}

// Checks its arguments at once, unlike a cable or route, whose names are resolved in build().
// Identities must be unique; two macros may name the same slot.
ProgramBuilder& ProgramBuilder::macro(std::uint32_t id, std::uint8_t slot, MappingValue initial) {
  if (slot >= MacroValues::kCount) broken("macro index within the eight-slot bank");
  for (const Macro& m : macros_) {
    if (m.id == id) broken("macro identities are unique");
  }
  macros_.push_back({id, slot, in_precision(initial, precision_.mappings)});
  return *this;
}

// The slot number doubles as the identity, so it also collides with a macro given that identity
// through the longer form.
ProgramBuilder& ProgramBuilder::macro(std::uint8_t slot, MappingValue initial) { return macro(std::uint32_t{slot}, slot, initial); }

ProgramBuilder& ProgramBuilder::macro_route(std::uint32_t id, ParameterKey target, MappingValue depth) {
  routes_.push_back({id, target, depth});
  return *this;
}

ProgramBuilder& ProgramBuilder::output(NodeId id) {
  output_ = id;
  return *this;
}

// Takes the codes 0, 1 and 2, not the factors 1, 2 and 4.
ProgramBuilder& ProgramBuilder::quality(std::uint8_t quality) {
  if (quality > 2) broken("render quality is x1, x2 or x4");
  quality_ = quality;
  return *this;
}

ProgramBuilder& ProgramBuilder::transport_latency(InternalPhaseTicks ticks) {
  transport_latency_ = ticks;
  return *this;
}

ProgramBuilder& ProgramBuilder::play_mode(const PlayMode& mode) {
  play_mode_ = mode;
  return *this;
}

ProgramBuilder& ProgramBuilder::wavetable(CompiledWavetable entry) {
  if (wavetables_.size() >= kMaximumWavetableEntries) broken("a patch holds at most sixteen wavetables");
  wavetables_.push_back(std::move(entry));
  return *this;
}

ProgramBuilder& ProgramBuilder::spectrum(CompiledSpectrum entry) {
  spectra_.push_back(std::move(entry));
  return *this;
}

ProgramBuilder& ProgramBuilder::sample(CompiledSample entry) {
  samples_.push_back(std::move(entry));
  return *this;
}

// Replaces the whole key table. Without this call build() uses the equal-temperament keys.
ProgramBuilder& ProgramBuilder::keys(const std::array<double, 128>& frequencies, double reference_hz, bool standard) {
  keys_ = frequencies;
  reference_hz_ = reference_hz;
  standard_keys_ = standard;
  return *this;
}

ProgramBuilder& ProgramBuilder::open_loops() {
  open_loops_ = true;
  return *this;
}

// Leaves the builder unchanged, so it can be called again, also after more parts are added.
CompiledPatch ProgramBuilder::build() const {
  CompiledPatch patch;
  patch.precision = precision_;
  patch.quality = quality_;
  patch.play_mode = play_mode_;
  if (play_mode_.monophonic) {
    patch.monophonic = MonophonicConfig{play_mode_.monophonic->glide, play_mode_.monophonic->glide_application};
  }
  patch.key_frequencies = keys_ ? *keys_ : equal_temperament_keys();
  patch.tuning_reference_hz = reference_hz_;
  patch.standard_key_table = standard_keys_;
  patch.wavetables = wavetables_;
  patch.spectra = spectra_;
  patch.samples = samples_;
  patch.assets = {static_cast<std::uint32_t>(wavetables_.size()), static_cast<std::uint32_t>(spectra_.size()),
                  static_cast<std::uint32_t>(samples_.size())};

  // The node table, sorted by identity, with consecutive output slots.
  std::vector<Node> sorted = nodes_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
  std::uint32_t slot = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Sorting puts equal identities side by side, so comparing neighbours finds every duplicate.
    if (i > 0 && sorted[i].id == sorted[i - 1].id) broken("node identities are unique");
    const Node& source = sorted[i];
    CompiledNode node;
    node.identity = source.id;
    node.kind = source.kind;
    node.laws = source.laws;
    node.stochastic_identity = source.stochastic_identity;
    node.wide_signals = precision_.signals == ValuePrecision::Binary64;
    const NodePortCounts counts = node_port_counts(source.kind);
    node.input_count = counts.inputs;
    node.output_count = counts.outputs;
    // Three nodes with 2, 1 and 3 outputs start at slots 0, 2 and 3, and signal_count becomes 6.
    // Gapless numbering is what evaluation_order and the search for a node's histories rely on.
    node.output_offset = slot;
    slot += counts.outputs;
    patch.input_width = std::max(patch.input_width, counts.inputs);
    // One node with another phase source law is enough to turn this off for the whole patch.
    if (source.laws.phase_source != PhaseSourceLaw::LegacyPoint) patch.legacy_return = false;
    node.ports.resize(counts.inputs);
    for (std::uint32_t p = 0; p < counts.inputs; ++p) node.ports[p].default_value = node_port_default(source.kind, p);
    const std::uint32_t asset = source.kind.asset;
    node.wavetable_bank = source.kind.type == NodeType::Wavetable ? asset_index(wavetables_, asset) : 0;
    node.spectrum = source.kind.type == NodeType::SpectralMorph ? asset_index(spectra_, asset) : 0;
    node.interpolation = source.kind.interpolation;
    node.sample = source.kind.type == NodeType::SamplePlayer ? asset_index(samples_, asset) : 0;
    if (source.kind.type == NodeType::Granular) {
      // The last field is the index this node is about to take, read before it is appended.
      node.granular = GranularPayload{asset_index(samples_, asset), source.kind.count,
                                      static_cast<std::uint32_t>(patch.nodes.size())};
    }
    patch.nodes.push_back(std::move(node));
  }
  patch.signal_count = slot;

  // Authored values over the catalogue defaults.
  std::vector<std::vector<double>> values(patch.nodes.size());
  for (std::size_t i = 0; i < patch.nodes.size(); ++i) {
    // Every control starts from its catalogue default in descriptor order, so the position in this
    // row is the slot that the lookup returns.
    for (const ParameterDomain& row : parameter_descriptors(patch.nodes[i].kind)) values[i].push_back(row.default_value);
  }
  const ParameterMap map(patch);
  for (const Value& v : values_) {
    const auto at = map.lookup(v.key);
    if (!at) broken("authored parameter exists in its node's catalogue");
    // When a key was authored more than once, the last call wins.
    values[at->node][at->slot] = v.value;
  }
  for (std::size_t i = 0; i < patch.nodes.size(); ++i) {
    if (precision_.targets == ValuePrecision::Binary64) {
      patch.nodes[i].parameters = ParameterValues::binary64(values[i]);
    } else {
      // Values are kept as double until here and rounded once, when the patch's targets are
      // binary32.
      std::vector<float> narrow(values[i].begin(), values[i].end());
      patch.nodes[i].parameters = ParameterValues::binary32(narrow);
    }
  }

  // Delayed signals each keep a history of the next power of two above the
  // longest delay.
  std::uint32_t longest = 0;
  for (const Cable& c : cables_) longest = std::max(longest, c.delay);
  for (const GateDelay& g : gate_delays_) longest = std::max(longest, g.delay);
  // Room for the current value and the longest delay: a longest delay of 3 gives 4, and 4 gives 8.
  // With no delay at all the capacity is 0 and no history is made.
  const std::uint32_t capacity = longest == 0 ? 0 : std::bit_ceil(longest + 1);
  std::vector<std::optional<std::uint32_t>> history_of_slot(slot);
  std::uint32_t history_length = 0;

  // Cables grouped by destination port, in the order given.
  for (std::size_t i = 0; i < patch.nodes.size(); ++i) {
    CompiledNode& node = patch.nodes[i];
    for (std::uint32_t p = 0; p < node.input_count; ++p) {
      // Cables are collected port by port so that each port can name its own as a start and a
      // count in node.cables. An unconnected port gets a count of 0.
      node.ports[p].first_cable = static_cast<std::uint32_t>(node.cables.size());
      for (const Cable& c : cables_) {
        if (c.to.node != node.identity || c.to.port != p) continue;
        CompiledCable cable;
        cable.source_slot = source_slot(patch.nodes, c.from, "cable source names a node of the patch");
        cable.gain = in_precision(c.gain, precision_.mappings);
        cable.offset = in_precision(c.offset, precision_.mappings);
        cable.delay = c.delay;
        if (c.delay != 0) {
          auto& base = history_of_slot[cable.source_slot];
          // All delayed cables from one output share its history, whatever their delays, since the
          // capacity covers the longest. With a capacity of 8, the first delayed output starts at
          // 0 and the next at 8.
          if (!base) {
            base = history_length;
            patch.histories.push_back({cable.source_slot, history_length});
            history_length += capacity;
          }
          cable.history_base = *base;
        }
        node.cables.push_back(cable);
      }
      node.ports[p].cable_count = static_cast<std::uint32_t>(node.cables.size()) - node.ports[p].first_cable;
    }
    node.clock_input = node.kind.type == NodeType::StepSequencer && node.ports[0].cable_count > 0;
  }
  // The grouping above matches cables to existing inputs and passes over the others without a
  // word, so a wrong destination has to be caught here.
  for (const Cable& c : cables_) {
    const CompiledNode& target = patch.nodes[index_of(patch.nodes, c.to.node, "cable target names a node of the patch")];
    if (c.to.port >= target.input_count) broken("cable target is an input of its node");
  }

  TransportBinding transport;
  transport.capacity = capacity;
  for (const GateDelay& g : gate_delays_) {
    CompiledNode& node = patch.nodes[index_of(patch.nodes, g.port.node, "delayed gate names a node of the patch")];
    if (g.port.port >= node.input_count || node.ports[g.port.port].default_value.kind != PortDefaultKind::Gate) {
      broken("delayed gate is a gate input of its node");
    }
    node.ports[g.port.port].gate_delay = g.delay;
    // All delayed gates share one history, placed behind those of the signals and reserved at the
    // first delay that is not 0.
    if (transport.kind == 0 && g.delay != 0) {
      transport.kind = 1;
      transport.gate_slot = history_length;
      history_length += capacity;
    }
  }
  transport.history_length = history_length;
  transport.latency = transport_latency_;
  // Without any delay the patch has no transport and the given latency is dropped. The latency in
  // frames is computed from the transport, so it has to follow this line.
  if (capacity != 0) patch.transport = transport;
  patch.latency_frames = output_latency_frames(quality_, patch.transport);

  // Each node records its delayed outputs as one run of the pairs.
  std::sort(patch.histories.begin(), patch.histories.end(),
            [](const SignalHistory& a, const SignalHistory& b) { return a.signal_slot < b.signal_slot; });
  for (CompiledNode& node : patch.nodes) {
    const auto first = std::lower_bound(patch.histories.begin(), patch.histories.end(), node.output_offset,
                                        [](const SignalHistory& h, std::uint32_t slot) { return h.signal_slot < slot; });
    const auto last = std::lower_bound(first, patch.histories.end(), node.output_offset + node.output_count,
                                       [](const SignalHistory& h, std::uint32_t slot) { return h.signal_slot < slot; });
    node.first_history = static_cast<std::uint32_t>(first - patch.histories.begin());
    node.history_count = static_cast<std::uint32_t>(last - first);
  }

  // Modulations grouped per target node; modulations of one control add
  // their terms into one expression.
  for (const Modulation& m : modulations_) {
    // Must run before the grouping, which skips a modulation whose target is not found; the
    // evaluation order later relies on each lookup succeeding.
    if (!ParameterMap(patch).lookup(m.target)) broken("modulation target exists in its node's catalogue");
  }
  for (std::size_t i = 0; i < patch.nodes.size(); ++i) {
    CompiledNode& node = patch.nodes[i];
    ModulationPlan& plan = node.modulation;
    plan.double_double = precision_.parameters == ValuePrecision::Binary64;
    std::vector<std::uint32_t> controls;
    for (const Modulation& m : modulations_) {
      const auto at = map.lookup(m.target);
      if (!at || at->node != i) continue;
      const std::uint32_t control = static_cast<std::uint32_t>(at->slot);
      if (std::find(controls.begin(), controls.end(), control) == controls.end()) controls.push_back(control);
    }
    // group_dense_runs finds neighbours by comparing each control with the one before, so the
    // controls have to be distinct and ascending.
    std::sort(controls.begin(), controls.end());
    for (const std::uint32_t control : controls) {
      ModulationExpression expression;
      expression.first_term = static_cast<std::uint32_t>(plan.terms.size());
      for (const Modulation& m : modulations_) {
        const auto at = map.lookup(m.target);
        if (!at || at->node != i || at->slot != control) continue;
        ModulationTerm term;
        term.scale = in_precision(m.scale, precision_.mappings);
        term.offset = in_precision(m.offset, precision_.mappings);
        term.source = source_slot(patch.nodes, m.from, "modulation target names an existing source");
        plan.terms.push_back(term);
      }
      expression.term_count = static_cast<std::uint32_t>(plan.terms.size()) - expression.first_term;
      // The current size is the index the expression receives on the next line, so this push has
      // to come first.
      plan.direct.push_back({plan.expressions.size(), control});
      plan.expressions.push_back(expression);
    }
    group_dense_runs(plan);
    // Both lists are passed because grouping decides which of them holds the targets.
    const std::span<const ModulationTarget> lists[] = {plan.direct, plan.dense_members};
    if (!modulation_plan::targets_reference_sources(lists, plan.expressions.size())) {
      broken("modulation target names an existing source");
    }
    node.modulation_bases = static_cast<std::uint32_t>(plan.target_count());
  }

  for (const Macro& m : macros_) patch.macros.push_back({m.id, m.initial, m.slot, {}});
  for (const Route& r : routes_) {
    const auto at = map.lookup(r.target);
    if (!at) broken("macro route target exists in its node's catalogue");
    const auto owner = std::find_if(patch.macros.begin(), patch.macros.end(),
                                    [&](const CompiledMacro& m) { return m.id == r.macro; });
    if (owner == patch.macros.end()) broken("macro route names a macro of the patch");
    owner->routes.push_back({in_precision(r.depth, precision_.mappings), at->node, at->slot});
  }
  for (CompiledMacro& m : patch.macros) {
    // Routes are ordered by node and then by parameter slot; routes of one macro to the same
    // control keep the order of their calls.
    std::stable_sort(m.routes.begin(), m.routes.end(), [](const CompiledMacroRoute& a, const CompiledMacroRoute& b) {
      return a.node_index != b.node_index ? a.node_index < b.node_index : a.parameter_slot < b.parameter_slot;
    });
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> modulated;
  // Modulations take part in the ordering only with open loops. Otherwise they put no constraint
  // on it, and a cycle that closes through a modulation is not reported.
  for (const Modulation& m : open_loops_ ? modulations_ : std::vector<Modulation>{}) {
    modulated.emplace_back(static_cast<std::uint32_t>(index_of(patch.nodes, m.from.node, "modulation source names a node")),
                           static_cast<std::uint32_t>(map.lookup(m.target)->node));
  }
  patch.evaluation_order = evaluation_order(patch.nodes, modulated, open_loops_);
  for (std::uint32_t i = 0; i < patch.nodes.size(); ++i) {
    if (patch.nodes[i].kind.type == NodeType::UnitDelay) patch.unit_delays.push_back(i);
  }
  if (!output_) broken("patch names its output node");
  patch.output_node = static_cast<std::uint32_t>(index_of(patch.nodes, *output_, "output names a node of the patch"));
  // Two outputs are the minimum; further ones are accepted.
  if (patch.nodes[patch.output_node].output_count < 2) broken("output node has a left and a right output");
  return patch;
}

}  // namespace synth
