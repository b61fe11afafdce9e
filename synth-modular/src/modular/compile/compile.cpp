/*
 * Compiles a modular patch into the immutable program that instruments are built from. The schema
 * check yields the patch that the later steps read; nodes, parameters, connections, macros and
 * asset bindings are then checked in that order, since later checks rely on known node kinds and
 * unique ids. Tuning, wavetables, spectra and samples are prepared next, and everything is fed to
 * a ProgramBuilder. The finished program is tried against the storage planner before it is
 * returned. The first failure ends the work with a ModularPatchError that says what was wrong.
 */
#include "synth/modular/compile/compile.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/overloaded.hpp"
#include "synth/modular/control/instrument_parameters.hpp"
#include "synth/modular/nodes/adapters/sample.hpp"
#include "synth/modular/patch/schema.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/node_ports.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/storage/node_plan.hpp"
#include "synth/modular/storage/voice.hpp"
#include "synth/wavetable/preparation/preparation.hpp"

namespace synth {

namespace {

constexpr std::size_t kMaximumMacros = 8;
// Applies just to tables with a moment20 reader; a table without one may have more frames.
constexpr std::size_t kMaximumTemplateFrames = 256;

using Refusal = std::unexpected<ModularPatchError>;

Refusal refuse(std::string message) { return Refusal(ModularPatchError::invalid_patch(std::move(message))); }

// Indexes the name table by node type, so the type must already be known to be below
// kNodeTypeCount. check_nodes establishes that before it names a node this way.
std::string name_of(NodeId id, const NodeKind& kind) {
  return "node " + std::to_string(id) + " (" + std::string(kNodeTypeNames[static_cast<std::size_t>(kind.type)]) + ")";
}

std::string name_of(const PatchNode& node) { return name_of(node.id, node.kind); }

std::string name_of(ParameterId id) {
  return "parameter " + std::to_string(id.kind) + "/" + std::to_string(id.index);
}

const char* precision_name(ValuePrecision precision) noexcept {
  return precision == ValuePrecision::Binary64 ? "binary64" : "binary32";
}

// Looks nodes up by id with a linear scan. It keeps a reference to the vector, so the patch must
// outlive it, and a returned pointer lasts only while that vector is unchanged. With duplicate ids
// the first would win, which is why check_nodes refuses them before lookups begin.
class Nodes {
 public:
  explicit Nodes(const std::vector<PatchNode>& nodes) : nodes_(nodes) {}

  const PatchNode* find(NodeId id) const noexcept {
    for (const PatchNode& n : nodes_) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }

 private:
  const std::vector<PatchNode>& nodes_;
};

// The caller supplies the start of the message in what, so cables and modulations share this
// check. Ports count from 0: a node with 2 outputs accepts ports 0 and 1, and port 2 is refused.
std::expected<void, ModularPatchError> check_source(const Nodes& nodes, NodePort from, const std::string& what) {
  const PatchNode* source = nodes.find(from.node);
  if (!source) return refuse(what + " comes from missing node " + std::to_string(from.node));
  const std::uint32_t outputs = node_port_counts(source->kind).outputs;
  if (from.port >= outputs) {
    return refuse(what + " comes from output " + std::to_string(from.port) + " of " + name_of(*source) + ", which has " +
                  std::to_string(outputs) + " outputs");
  }
  return {};
}

std::expected<void, ModularPatchError> check_parameter(const Nodes& nodes, ParameterKey key, const std::string& what) {
  const PatchNode* target = nodes.find(key.node);
  if (!target) return refuse(what + " targets missing node " + std::to_string(key.node));
  // The slot depends on the whole node kind, not just its type, and an empty result means that
  // this kind has no such parameter.
  if (!parameter_slot(target->kind, key.parameter)) {
    return refuse(what + " targets " + name_of(key.parameter) + ", which " + name_of(*target) + " does not have");
  }
  return {};
}

// What a node's kind asks of its shape before a voice can build it.
std::optional<std::string> shape_refusal(const PatchNode& node) {
  const NodeKind& kind = node.kind;
  // Both limits are inclusive. An empty result means the count is accepted, so the cases below can
  // return it directly: a Unison node with 16 oscillators passes and one with 17 gets a message.
  const auto count_outside = [&](const char* what, std::uint32_t lo, std::uint32_t hi) -> std::optional<std::string> {
    if (kind.count >= lo && kind.count <= hi) return std::nullopt;
    return name_of(node) + " has " + std::to_string(kind.count) + " " + what + "; " + std::to_string(lo) + " to " +
           std::to_string(hi) + " are allowed";
  };
  switch (kind.type) {
    case NodeType::Unison: return count_outside("oscillators", 1, 16);
    case NodeType::Additive: return count_outside("partials", 1, 64);
    case NodeType::SpectralMorph: return count_outside("partials", 1, 64);
    case NodeType::FunctionGenerator: return count_outside("segments", 1, 64);
    case NodeType::SampleHoldBank:
    case NodeType::TriggerDelay: return count_outside("channels", 1, 32);
    case NodeType::SequentialSwitch: return count_outside("channels", 1, 16);
    case NodeType::ControlSequencer: return count_outside("steps", 1, 32);
    case NodeType::CombResonator:
      if (kind.minimum_frequency_hz < 20 || kind.minimum_frequency_hz > 1000) {
        return name_of(node) + " has a minimum frequency of " + std::to_string(kind.minimum_frequency_hz) +
               " Hz; 20 to 1000 Hz are allowed";
      }
      return std::nullopt;
    case NodeType::Oscillator:
      // Variants 0 to 3 can be built. Variant 4 is the marker oscillator_variant returns for the
      // one pairing that is refused here.
      if (patch_compile::oscillator_variant(node) > 3) {
        return name_of(node) + " combines phase law legacy_f32 with tuning law binary64";
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::expected<void, ModularPatchError> check_nodes(const ModularPatch& patch) {
  // An enum read from data can hold a value outside its named members, so the underlying number is
  // compared.
  if (static_cast<std::uint8_t>(patch.quality) > static_cast<std::uint8_t>(PatchQuality::X4)) {
    return refuse("patch quality must be x1, x2 or x4");
  }
  if (patch.nodes.size() > VoiceStoragePlan::kMaximumNodes) {
    return refuse("patch has " + std::to_string(patch.nodes.size()) + " nodes; at most 128 are allowed");
  }
  std::vector<NodeId> ids;
  for (const PatchNode& node : patch.nodes) ids.push_back(node.id);
  // Sorting puts equal ids side by side, so one pass finds a repeat. Ids 7, 3, 7 become 3, 7, 7
  // and 7 is reported. The sort works on a copy, leaving the patch's node order alone.
  std::sort(ids.begin(), ids.end());
  if (const auto twin = std::adjacent_find(ids.begin(), ids.end()); twin != ids.end()) {
    return refuse("node id " + std::to_string(*twin) + " is used by more than one node");
  }
  for (const PatchNode& node : patch.nodes) {
    // Must precede the other tests in this loop, because their messages look the type up in the
    // name table. That is also why this message gives just the id.
    if (static_cast<std::size_t>(node.kind.type) >= kNodeTypeCount) {
      return refuse("node " + std::to_string(node.id) + " has an unknown kind");
    }
    if (node.phase_source_law == PhaseSourceLaw::Reconstructed20 && node.kind.type != NodeType::FmOperator) {
      return refuse(name_of(node) + " cannot use phase source law reconstructed20, which only fm_operator nodes use");
    }
    if (node.phase_source_law == PhaseSourceLaw::Moment20 && node.kind.type != NodeType::Wavetable) {
      return refuse(name_of(node) + " cannot use phase source law moment20, which only wavetable nodes use");
    }
    if (auto refusal = shape_refusal(node)) return refuse(std::move(*refusal));
  }
  return {};
}

// Each stored parameter must name a parameter of its node's catalogue, once.
std::expected<void, ModularPatchError> check_parameters(const PatchNode& node) {
  const NodeParameters& list = node.parameters;
  // Repeats are found by resolved slot instead of by id, so two entries that land in the same slot
  // are caught. An id without a slot is refused in the same branch.
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ParameterId id = list.id_at(i);
    const auto slot = parameter_slot(node.kind, id);
    const bool repeated = slot && std::find(slots.begin(), slots.end(), *slot) != slots.end();
    if (!slot || repeated) {
      const ParameterKey key{node.id, id};
      // The list's precision says which of its two value arrays to read. The error carries the
      // stored value in that same precision, without conversion.
      if (list.precision == ValuePrecision::Binary64) {
        return Refusal(ModularPatchError{ModularPatchError::InvalidParameterBinary64{key, list.binary64[i].value}});
      }
      return Refusal(ModularPatchError{ModularPatchError::InvalidParameter{key, list.binary32[i].value}});
    }
    slots.push_back(*slot);
  }
  return {};
}

std::expected<void, ModularPatchError> check_connections(const ModularPatch& patch, const Nodes& nodes) {
  for (std::size_t i = 0; i < patch.cables.size(); ++i) {
    const Cable& cable = patch.cables[i];
    const std::string what = "cable " + std::to_string(i) + " into node " + std::to_string(cable.to.node) + " input " +
                             std::to_string(cable.to.port);
    const PatchNode* target = nodes.find(cable.to.node);
    // The target must be resolved before its ports can be counted; the source is checked
    // afterwards by the helper shared with modulations.
    if (!target) return refuse(what + " goes to a missing node");
    const std::uint32_t inputs = node_port_counts(target->kind).inputs;
    if (cable.to.port >= inputs) {
      return refuse(what + " goes past the last input of " + name_of(*target) + ", which has " +
                    std::to_string(inputs) + " inputs");
    }
    if (auto ok = check_source(nodes, cable.from, what); !ok) return ok;
  }
  for (std::size_t i = 0; i < patch.modulations.size(); ++i) {
    const Modulation& m = patch.modulations[i];
    const std::string what = "modulation " + std::to_string(i);
    if (auto ok = check_source(nodes, m.from, what); !ok) return ok;
    if (auto ok = check_parameter(nodes, m.target, what); !ok) return ok;
  }
  const PatchNode* output = nodes.find(patch.output);
  if (!output) return refuse("output node " + std::to_string(patch.output) + " is missing");
  // The output node has to offer at least two outputs, so a node with a single output cannot be
  // chosen as the patch's output.
  if (node_port_counts(output->kind).outputs < 2) {
    return refuse("output " + name_of(*output) + " has fewer than two outputs");
  }
  return {};
}

std::expected<void, ModularPatchError> check_macros(const ModularPatch& patch, const Nodes& nodes) {
  // Checked first, which keeps the pairwise search for repeated ids short and lets the macro's
  // slot fit in eight bits when the program is built.
  if (patch.macros.size() > kMaximumMacros) {
    return refuse("patch has " + std::to_string(patch.macros.size()) + " macros; at most 8 are allowed");
  }
  for (std::size_t i = 0; i < patch.macros.size(); ++i) {
    const Macro& macro = patch.macros[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (patch.macros[j].id == macro.id) return refuse("macro id " + std::to_string(macro.id) + " is used twice");
    }
    for (std::size_t r = 0; r < macro.routes.size(); ++r) {
      const std::string what = "route " + std::to_string(r) + " of macro " + std::to_string(macro.id);
      if (auto ok = check_parameter(nodes, macro.routes[r].target, what); !ok) return ok;
    }
  }
  return {};
}

constexpr const char* kInvalidControlMemory =
    "remembered controls require valid glide laws, a valid mono configuration and valid reference Hz";

// Runs after the key table is made, because the reference frequency derived from the patch's
// tuning is part of what is validated. The tuning controls are checked alone first, so their
// specific message wins over the general one for remembered controls.
std::expected<void, ModularPatchError> check_tuning_controls(const ModularPatch& patch, double reference_hz) {
  if (auto ok = tuning_controls::validate(patch.tuning_controls); !ok) {
    return Refusal(ModularPatchError{ModularPatchError::InvalidTuning{std::string(ok.error())}});
  }
  InstrumentParameters parameters;
  parameters.tuning = patch.tuning_controls;
  parameters.memory = patch.control_memory;
  parameters.play = patch.play_mode;
  parameters.voice = patch.voice;
  parameters.patch_reference_hz = reference_hz;
  if (!parameters.validate()) {
    return Refusal(ModularPatchError{ModularPatchError::InvalidTuning{kInvalidControlMemory}});
  }
  return {};
}

// Compares each asset with those before it. Unique ids matter because nodes name an asset by id
// alone, and a repeat would leave the choice between two tables open.
template <typename Assets>
std::expected<void, ModularPatchError> check_unique(const Assets& assets, const char* what) {
  for (std::size_t i = 0; i < assets.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (assets[j].id.value == assets[i].id.value) {
        return refuse(std::string(what) + " id " + std::to_string(assets[i].id.value) + " is used twice");
      }
    }
  }
  return {};
}

template <typename Assets>
bool has_asset(const Assets& assets, std::uint32_t id) noexcept {
  return std::any_of(assets.begin(), assets.end(), [&](const auto& a) { return a.id.value == id; });
}

std::expected<void, ModularPatchError> check_bindings(const ModularPatch& patch) {
  if (patch.wavetables.size() > kMaximumWavetableEntries) {
    return refuse("patch has " + std::to_string(patch.wavetables.size()) + " wavetables; at most 16 are allowed");
  }
  if (auto ok = check_unique(patch.wavetables, "wavetable"); !ok) return ok;
  if (auto ok = check_unique(patch.spectra, "spectrum"); !ok) return ok;
  if (auto ok = check_unique(patch.samples, "sample"); !ok) return ok;
  for (const PatchNode& node : patch.nodes) {
    const std::uint32_t id = node.kind.asset;
    // Starts as true so that node kinds which read no asset pass without a lookup.
    bool bound = true;
    const char* what = "";
    switch (node.kind.type) {
      case NodeType::Wavetable: bound = has_asset(patch.wavetables, id), what = "wavetable"; break;
      case NodeType::SpectralMorph: bound = has_asset(patch.spectra, id), what = "spectrum"; break;
      case NodeType::SamplePlayer:
      case NodeType::Granular: bound = has_asset(patch.samples, id), what = "sample"; break;
      default: break;
    }
    if (!bound) return refuse(name_of(node) + " reads missing " + what + " " + std::to_string(id));
  }
  return {};
}

std::expected<std::vector<CompiledWavetable>, ModularPatchError> prepare_wavetables(const ModularPatch& patch) {
  std::vector<CompiledWavetable> out;
  for (const PatchWavetable& table : patch.wavetables) {
    const std::string what = "wavetable " + std::to_string(table.id.value);
    if (table.frames.empty()) return refuse(what + " has no frames");
    for (std::size_t f = 0; f < table.frames.size(); ++f) {
      const std::vector<float>& frame = table.frames[f];
      // Empty frames and non-finite samples are refused before any analysis, so one bad value
      // cannot spread through a whole spectrum.
      if (frame.empty()) return refuse(what + " frame " + std::to_string(f) + " is empty");
      for (std::size_t s = 0; s < frame.size(); ++s) {
        if (!std::isfinite(frame[s])) {
          return refuse(what + " frame " + std::to_string(f) + " sample " + std::to_string(s) + " is not finite");
        }
      }
    }
    // True when at least one wavetable node bound to this table uses the moment20 law. Such a
    // table also needs a template and is held to the frame limit; other tables get a bank alone.
    const bool moment = std::any_of(patch.nodes.begin(), patch.nodes.end(), [&](const PatchNode& n) {
      return n.kind.type == NodeType::Wavetable && n.kind.asset == table.id.value &&
             n.phase_source_law == PhaseSourceLaw::Moment20;
    });
    if (moment && table.frames.size() > kMaximumTemplateFrames) {
      return refuse(what + " has " + std::to_string(table.frames.size()) +
                    " frames; a moment20 reader allows at most 256");
    }
    // The frames are analysed once, and the result serves both the bank and the template.
    const auto spectra = wavetable_preparation::analyse_frames(table.frames);
    CompiledWavetable entry;
    entry.id = table.id;
    entry.bank = std::make_shared<const WavetableBank>(wavetable_preparation::prepare_bank(table.frames, spectra));
    if (moment) {
      auto prepared = wavetable_preparation::prepare_template(std::span<const wavetable_preparation::FrameSpectrum>(spectra));
      // A template that cannot be prepared does not fail the compile. The entry then holds a null
      // pointer and the error as a small number, and the table still has its bank.
      entry.entry = prepared ? WavetableTemplateEntry{*prepared, 0}
                             : WavetableTemplateEntry{nullptr, static_cast<std::uint8_t>(prepared.error())};
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::vector<CompiledSpectrum>, ModularPatchError> prepare_spectra(const ModularPatch& patch) {
  std::vector<CompiledSpectrum> out;
  for (const PatchSpectrum& spectrum : patch.spectra) {
    // The spectrum is prepared for its largest reader: morph nodes with 16 and 48 partials give
    // 48. It stays 0 when no node reads the spectrum.
    std::size_t partials = 0;
    for (const PatchNode& n : patch.nodes) {
      if (n.kind.type == NodeType::SpectralMorph && n.kind.asset == spectrum.id.value) {
        partials = std::max<std::size_t>(partials, n.kind.count);
      }
    }
    auto prepared = patch_compile::prepare_spectrum(spectrum, partials);
    if (!prepared) return Refusal(ModularPatchError{std::move(prepared.error())});
    out.push_back({spectrum.id, std::make_shared<const PreparedSpectrum>(std::move(*prepared)), 0});
  }
  return out;
}

std::expected<std::vector<CompiledSample>, ModularPatchError> check_samples(const ModularPatch& patch) {
  std::vector<CompiledSample> out;
  for (const PatchSample& sample : patch.samples) {
    const std::string what = "sample " + std::to_string(sample.id.value);
    const auto bad = [&](const std::string& why) {
      return Refusal(ModularPatchError{ModularPatchError::InvalidSampledSource{what + " " + why}});
    };
    if (sample.sample_rate == 0) return bad("has a sample rate of 0 Hz");
    if (!std::isfinite(sample.root_frequency) || sample.root_frequency <= 0.0f) {
      return bad("needs a finite, positive root frequency");
    }
    // Must come before the remainder below, which would otherwise divide by zero.
    if (sample.channels == 0) return bad("has no channels");
    if (sample.pcm.empty()) return bad("has no frames");
    // The samples of all channels share one array, so its length must be a multiple of the channel
    // count. With 2 channels, 7 values leave a remainder of 1 and are refused.
    if (sample.pcm.size() % sample.channels != 0) return bad("ends within a frame");
    if (!std::all_of(sample.pcm.begin(), sample.pcm.end(), [](float v) { return std::isfinite(v); })) {
      return bad("holds a value that is not finite");
    }
    // The reading levels are prepared once here, for every voice and twin
    // of every instrument built from this program.
    auto prepared = prepare_patch_sample(sample);
    if (!prepared) return bad("cannot be prepared: " + prepared.error().reason);
    // The program gets its own copy of the sample next to the prepared levels, so it does not
    // depend on the caller's patch staying alive.
    out.push_back({sample.id, std::make_shared<const PatchSample>(sample), 0,
                   std::make_shared<const PreparedPatchSample>(std::move(*prepared))});
  }
  return out;
}

NodeLaws laws_of(const PatchNode& node, bool quadrature) noexcept {
  NodeLaws laws;
  laws.phase_source = node.phase_source_law;
  laws.lfo_phase = node.lfo_phase_law;
  laws.envelope = node.envelope_law;
  // Other node types get 0 whatever their oscillator fields say. For oscillators the value is at
  // most 3 here, as check_nodes has refused the rest.
  laws.oscillator_variant = node.kind.type == NodeType::Oscillator ? patch_compile::oscillator_variant(node) : 0;
  laws.filter_numerics = node.filter_numerics;
  laws.function_numerics = node.function_numerics;
  laws.fm_numerics = node.fm_numerics;
  laws.sync_law = node.sync_filter == SyncFilter::Cubic ? 1 : 0;
  laws.musical_clock_quadrature = quadrature ? 1 : 0;
  return laws;
}

// The musical clock computes its sine and cosine only for a patch that
// reads them (outputs 2 and 3).
bool reads_quadrature(const ModularPatch& patch, NodeId clock) noexcept {
  // Modulations count as readers as well as cables: a clock whose output 3 feeds just a parameter
  // still needs its quadrature.
  const auto quadrature = [&](NodePort from) { return from.node == clock && (from.port == 2 || from.port == 3); };
  return std::any_of(patch.cables.begin(), patch.cables.end(), [&](const Cable& c) { return quadrature(c.from); }) ||
         std::any_of(patch.modulations.begin(), patch.modulations.end(),
                     [&](const Modulation& m) { return quadrature(m.from); });
}

PatchPrecision precision_of(const ModularPatch& patch) noexcept {
  // The values are matched to the fields by position, so their order has to follow the declaration
  // of PatchPrecision.
  return {value_precision(patch.signal_precision), value_precision(patch.parameter_precision),
          value_precision(patch.target_precision), value_precision(patch.mapping_precision), patch.control_precision};
}

// Brings both storage forms to one type for the builder. Widening binary32 to double is exact, so
// no stored value changes.
double parameter_value(const NodeParameters& list, std::size_t i) noexcept {
  return list.precision == ValuePrecision::Binary64 ? list.binary64[i].value
                                                    : static_cast<double>(list.binary32[i].value);
}

}  // namespace

std::expected<std::shared_ptr<const CompiledPatch>, ModularPatchError> CompiledPatch::compile(
    const ModularPatch& original) {
  auto checked = validate_patch_schema(original);
  if (!checked) return Refusal(std::move(checked.error()));
  // From here on the checked patch is read, not the argument. It lives until the function returns,
  // which the node lookup and the macro pointers below rely on.
  const ModularPatch& patch = *checked;
  const Nodes nodes(patch.nodes);

  // Has to come before the other checks: they resolve ids and look up kinds, and so need unique
  // ids and known types.
  if (auto ok = check_nodes(patch); !ok) return Refusal(std::move(ok.error()));
  for (const PatchNode& node : patch.nodes) {
    if (auto ok = check_parameters(node); !ok) return Refusal(std::move(ok.error()));
  }
  if (auto ok = check_connections(patch, nodes); !ok) return Refusal(std::move(ok.error()));
  if (auto ok = check_macros(patch, nodes); !ok) return Refusal(std::move(ok.error()));
  if (auto ok = check_bindings(patch); !ok) return Refusal(std::move(ok.error()));
  auto keys = patch_compile::key_table(patch.tuning);
  if (!keys) return Refusal(std::move(keys.error()));
  if (auto ok = check_tuning_controls(patch, keys->reference_hz); !ok) return Refusal(std::move(ok.error()));
  auto wavetables = prepare_wavetables(patch);
  if (!wavetables) return Refusal(std::move(wavetables.error()));
  auto spectra = prepare_spectra(patch);
  if (!spectra) return Refusal(std::move(spectra.error()));
  auto samples = check_samples(patch);
  if (!samples) return Refusal(std::move(samples.error()));

  ProgramBuilder builder(precision_of(patch));
  builder.open_loops();
  for (const PatchNode& node : patch.nodes) {
    const bool quadrature = node.kind.type == NodeType::MusicalClock && reads_quadrature(patch, node.id);
    // A node without a stochastic identity of its own uses its id, so nodes that leave it unset
    // still differ from each other.
    builder.node(node.id, node.kind, laws_of(node, quadrature), node.stochastic_identity.value_or(node.id));
    for (std::size_t i = 0; i < node.parameters.size(); ++i) {
      builder.parameter(ParameterKey{node.id, node.parameters.id_at(i)}, parameter_value(node.parameters, i));
    }
  }
  for (const Cable& c : patch.cables) builder.cable(c.from, c.to, c.scale, c.offset);
  for (const Modulation& m : patch.modulations) builder.modulation(m.from, m.target, m.scale, m.offset);
  // Macros by identity: the bank slot is the macro's rank.
  std::vector<const Macro*> macros;
  // Pointers are sorted in place of the macros, which leaves the patch untouched. Macros with ids
  // 9, 2 and 5 get slots 2, 0 and 1, so the slots do not depend on the order in which the patch
  // lists them.
  for (const Macro& m : patch.macros) macros.push_back(&m);
  std::sort(macros.begin(), macros.end(), [](const Macro* a, const Macro* b) { return a->id < b->id; });
  for (std::size_t slot = 0; slot < macros.size(); ++slot) {
    builder.macro(macros[slot]->id, static_cast<std::uint8_t>(slot), macros[slot]->value);
    for (const MacroRoute& r : macros[slot]->routes) builder.macro_route(macros[slot]->id, r.target, r.depth);
  }
  builder.output(patch.output);
  builder.quality(static_cast<std::uint8_t>(patch.quality));
  builder.play_mode(patch.play_mode);
  // The prepared assets are moved into the builder, so the three local lists must not be read
  // after these loops.
  for (CompiledWavetable& w : *wavetables) builder.wavetable(std::move(w));
  for (CompiledSpectrum& s : *spectra) builder.spectrum(std::move(s));
  for (CompiledSample& s : *samples) builder.sample(std::move(s));
  builder.keys(keys->frequencies, keys->reference_hz, keys->standard);

  auto program = std::make_shared<CompiledPatch>(builder.build());
  program->voice_envelope = AdsrSettings{patch.voice.envelope.attack_ms, patch.voice.envelope.decay_ms,
                                         patch.voice.envelope.sustain, patch.voice.envelope.release_ms};
  program->voice_envelope_law = patch.voice_envelope_law;
  program->velocity_amount = patch.voice.velocity_amount;
  program->voice_gain = patch.voice.gain;
  program->master_tuning.override_reference = patch.tuning_controls.reference_hz.has_value();
  // Without an override the reference comes from the key table, so the field holds a usable
  // frequency either way. The flag set above tells the two cases apart.
  program->master_tuning.reference_hz = patch.tuning_controls.reference_hz.value_or(keys->reference_hz);
  program->master_tuning.transpose_semitones = patch.tuning_controls.transpose_semitones;
  program->master_tuning.fine_cents = patch.tuning_controls.fine_cents;
  program->control_memory = patch.control_memory;
  // Computed from the whole program, so it follows the builder and the fields assigned above.
  program->work_model = patch_compile::work_model(*program);

  // The last gate: it plans the finished program, so a patch whose nodes have no storage layout is
  // refused here and not when an instrument is built.
  if (auto ok = patch_compile::check_buildable(*program); !ok) return Refusal(std::move(ok.error()));
  return std::shared_ptr<const CompiledPatch>(std::move(program));
}

namespace patch_compile {

std::expected<void, ModularPatchError> check_buildable(const CompiledPatch& program) {
  // Plans at a 48000 Hz base rate times the quality's sub-steps; two sub-steps would give 96000
  // Hz. The rate an instrument will later run at is not known here.
  const double rate = 48000.0 * quality_sub_steps(program.quality);
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    const CompiledNode& node = program.nodes[i];
    // The node's name is made only for a refusal.
    const auto name = [&] { return name_of(node.identity, node.kind); };
    const auto plan = compile_node_plan(program, i, rate);
    if (!plan) return refuse(name() + " has a shape no voice can build");
    const ParameterValues& stored = node.parameters;
    const auto catalogue = parameter_descriptors(node.kind);
    using parameter_storage::LayoutMismatch;
    // Compares the planned layout with the values the node really stores. An empty result equals
    // neither mismatch below, so a matching node falls through all three tests.
    const std::optional<LayoutMismatch> mismatch = parameter_storage::layout_mismatch(*plan, stored);
    if (mismatch == LayoutMismatch::Precision) {
      // The first catalogue entry stands for the whole set, since one precision covers all of a
      // node's values. The guard keeps an empty catalogue from being indexed.
      const std::string what = catalogue.empty() ? std::string("its parameters") : name_of(catalogue[0].id);
      return refuse(name() + " stores " + what + " in " + precision_name(stored.precision()) +
                    ", but its planned layout holds " + precision_name(plan->authored_precision) + " values");
    }
    // The stored count is the index of the first parameter left without a value: with 3 stored of
    // 5, entry 3 is named. The size test keeps that index within the catalogue; a surplus is
    // reported by the next branch with both counts.
    if (mismatch == LayoutMismatch::Count && stored.size() < catalogue.size()) {
      return refuse(name() + " stores no value for " + name_of(catalogue[stored.size()].id) + " of its planned layout");
    }
    if (mismatch == LayoutMismatch::Count) {
      return refuse(name() + " stores " + std::to_string(stored.size()) +
                    " parameter values, but its planned layout holds " + std::to_string(catalogue.size()));
    }
  }
  return {};
}

std::uint8_t oscillator_variant(const PatchNode& node) noexcept {
  // Full binary64 precision decides first and makes the two laws irrelevant. Otherwise the
  // accurate phase law gives 1, or 2 with binary64 tuning, and the other phase law gives 0. That
  // law with binary64 tuning gives 4, which shape_refusal turns into an error.
  if (node.oscillator_precision == NumericsMode::Binary64) return 3;
  const bool accurate = node.oscillator_phase_law == EnvelopeLaw::Accurate;
  const bool wide_tuning = node.oscillator_tuning_law == TuningLaw::Binary64;
  if (!accurate) return wide_tuning ? 4 : 0;
  return wide_tuning ? 2 : 1;
}

}  // namespace patch_compile

}  // namespace synth
