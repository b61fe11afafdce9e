/*
 * Decides whether the content of a patch fits the schema number it carries, and returns either a
 * copy with an accepted number or the first reason to refuse. validate_patch_schema takes the
 * binary64 precision choices and what they depend on first, then the version table kGates, then
 * the rules for schemas 1 to 3. Every step only reads the patch and the first error ends the run,
 * so the order of steps selects the message when several rules are broken.
 * check_patch_capabilities instead tests the content against a schema number given by its caller.
 */
#include "synth/modular/patch/schema.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "synth/modular/kinds/parameter_ids.hpp"

namespace synth {

namespace {

// Bound on either side for macro route depths and for the scales and offsets of cables and
// modulations. The bound itself is accepted: 1000000 passes, 1000001 does not.
constexpr double kMappingScalarBound = 1000000.0;

bool is_binary64(PrecisionLaw law) noexcept { return law == PrecisionLaw::Binary64; }

// Both laws have to be binary64; one alone gives false. The checks of targets, mappings and the
// filter, function, FM and oscillator numerics all build on this pair, so loosening it here
// loosens every one of them.
bool wide_signals_and_parameters(const ModularPatch& patch) noexcept {
  return is_binary64(patch.signal_precision) && is_binary64(patch.parameter_precision);
}

// Copies the text into the error, so a caller may pass a view of a temporary string, as the
// unsupported-schema message does.
std::unexpected<ModularPatchError> refuse(std::string_view message) {
  return std::unexpected(ModularPatchError::invalid_patch(std::string(message)));
}

// A mapping scalar of the patch's mapping precision, finite and within
// [low, high].
bool scalar_ok(const MappingValue& value, ValuePrecision precision, double low, double high) noexcept {
  // The precision tag counts as well as the number: 0.5 tagged binary32 fails in a patch whose
  // mappings are binary64. NaN and infinities fail at isfinite, and both ends of the range are
  // included.
  return value.precision == precision && std::isfinite(value.value) && value.value >= low && value.value <= high;
}

bool bounded_scalar_ok(const MappingValue& value, ValuePrecision precision) noexcept {
  return scalar_ok(value, precision, -kMappingScalarBound, kMappingScalarBound);
}

// Stops at the first node that matches, and gives false for a patch without nodes.
template <typename Pred>
bool any_node(const ModularPatch& patch, Pred&& pred) {
  for (const PatchNode& node : patch.nodes) {
    if (pred(node)) return true;
  }
  return false;
}

bool has_type(const ModularPatch& patch, NodeType type) noexcept {
  return any_node(patch, [type](const PatchNode& n) { return n.kind.type == type; });
}

bool is_type(const PatchNode& node, NodeType a, NodeType b) noexcept {
  return node.kind.type == a || node.kind.type == b;
}

// One per-node binary64 numerics choice: which nodes make it, which kinds
// may, and the messages of its three branches.
struct NumericsRule {
  // Pointer to the PatchNode member that holds the choice, which lets check_numerics serve three
  // different members with one body.
  NumericsMode PatchNode::*field;
  // The first schema number that may hold the choice; equal is enough, so the filter rule accepts
  // 42 and refuses 41.
  std::uint32_t first_schema;
  NodeType allowed;
  // A rule with a single permitted kind repeats it here, because is_type compares with two kinds.
  // The function and FM rules do so.
  NodeType also_allowed;
  // The three texts are views that check_numerics returns without copying, so they must outlive
  // the result. String literals do.
  std::string_view predates;
  std::string_view wrong_kind;
  std::string_view needs_laws;
};

// Finds the first node that makes the choice and passes the patch when there is none. Otherwise
// the schema is tested before the node kinds, and the kinds before the missing laws, which fixes
// the message for a node that breaks more than one rule.
std::expected<void, std::string_view> check_numerics(const ModularPatch& patch, const NumericsRule& rule) noexcept {
  const PatchNode* first = nullptr;
  for (const PatchNode& node : patch.nodes) {
    if (node.*rule.field == NumericsMode::Binary64) {
      first = &node;
      break;
    }
  }
  if (first == nullptr) return {};
  if (patch.schema_version < rule.first_schema) return std::unexpected(rule.predates);
  if (wide_signals_and_parameters(patch)) {
    // With both laws wide, every node that makes the choice must be of a permitted kind. The scan
    // starts over from the front since a permitted first node says nothing about a later one.
    for (const PatchNode& node : patch.nodes) {
      if (node.*rule.field == NumericsMode::Binary64 && !is_type(node, rule.allowed, rule.also_allowed)) {
        return std::unexpected(rule.wrong_kind);
      }
    }
    return {};
  }
  // Without both laws the patch is refused in either case, and the first node alone picks the
  // text. With binary32 signals at schema 42, a LadderFilter first gives needs_laws, while an
  // Oscillator first gives wrong_kind even if a LadderFilter follows it.
  return std::unexpected(is_type(*first, rule.allowed, rule.also_allowed) ? rule.needs_laws : rule.wrong_kind);
}

// The predates text of each rule is also the message of the matching row in kWideFeatures, so both
// routes to this refusal read alike. The version numbers are written in both places and have to be
// changed together.
constexpr NumericsRule kFilterNumerics{&PatchNode::filter_numerics,
                                       42,
                                       NodeType::LadderFilter,
                                       NodeType::StateVariableFilter,
                                       "patch schema predates binary64 resonant filtering",
                                       "binary64 filter numerics require LadderFilter or StateVariableFilter",
                                       "binary64 filter numerics require binary64 graph and parameter laws"};
constexpr NumericsRule kFunctionNumerics{&PatchNode::function_numerics,
                                         43,
                                         NodeType::FunctionGenerator,
                                         NodeType::FunctionGenerator,
                                         "patch schema predates binary64 function generation",
                                         "binary64 function numerics require FunctionGenerator",
                                         "binary64 function numerics require binary64 graph and parameter laws"};
constexpr NumericsRule kFmNumerics{&PatchNode::fm_numerics,
                                   46,
                                   NodeType::FmOperator,
                                   NodeType::FmOperator,
                                   "patch schema predates binary64 FM operation",
                                   "binary64 FM numerics require FmOperator",
                                   "binary64 FM numerics require binary64 graph and parameter laws"};

// The two laws an oscillator must have before its precision may be binary64;
// validate_oscillator_precision asks this in both of its branches.
bool accurate_wide_oscillator(const PatchNode& node) noexcept {
  return node.oscillator_phase_law == EnvelopeLaw::Accurate && node.oscillator_tuning_law == TuningLaw::Binary64;
}

// ---- Feature contents ----

bool is_partial_envelope_code(std::uint8_t code) noexcept {
  // An inclusive range test on the numeric codes. It holds only while the partial-envelope codes
  // stay next to each other in ParameterCode, with no unrelated code between the two ends.
  return code >= static_cast<std::uint8_t>(ParameterCode::PartialEnvelopeAmount) &&
         code <= static_cast<std::uint8_t>(ParameterCode::PartialEnvelopeRetrigger);
}

// Contour content shows itself in three ways: a ContourEnvelope node, a stored parameter with a
// partial-envelope code, or a cable into a later port of an Additive node. The last two matter
// because the Additive node itself is admitted from schema 6, one version before contours.
bool has_contour_semantics(const ModularPatch& patch) noexcept {
  if (has_type(patch, NodeType::ContourEnvelope)) return true;
  const bool partial_envelope = any_node(patch, [](const PatchNode& node) {
    for (std::size_t i = 0; i < node.parameters.size(); ++i) {
      if (is_partial_envelope_code(node.parameters.id_at(i).kind)) return true;
    }
    return false;
  });
  if (partial_envelope) return true;
  for (const Cable& cable : patch.cables) {
    // Ports 0 to 3 of an Additive node do not count as contour content. A cable to port 4 or above
    // counts only if its destination is an Additive node, hence the search by identity below.
    if (cable.to.port < 4) continue;
    const bool into_additive = any_node(patch, [&cable](const PatchNode& node) {
      return node.id == cable.to.node && node.kind.type == NodeType::Additive;
    });
    if (into_additive) return true;
  }
  return false;
}

// Transpose and fine tuning are compared by bit pattern, not by value. Positive zero has no bits
// set and counts as absent, but negative zero has its sign bit set and so counts as tuning
// content, as does NaN. A plain comparison with 0 would let negative zero through.
bool has_tuning_semantics(const ModularPatch& patch) noexcept {
  const TuningControls& c = patch.tuning_controls;
  return !patch.tuning.is_equal_temperament() || c.reference_hz.has_value() ||
         std::bit_cast<std::uint32_t>(c.transpose_semitones) != 0 || std::bit_cast<std::uint32_t>(c.fine_cents) != 0;
}

// One row of a version table: when contains finds the feature and the schema in question is below
// version, the message is the reason to refuse. A schema equal to version may hold the feature.
struct Gate {
  std::uint32_t version;
  // A plain function pointer, which keeps the tables constant. Lambdas without captures, named
  // functions and instances of has_node_type all convert to it.
  bool (*contains)(const ModularPatch&);
  std::string_view message;
};

template <NodeType Type>
bool has_node_type(const ModularPatch& patch) {
  return has_type(patch, Type);
}

// Rows run from the newest version down, and readers stop at the first match, so a patch is told
// about its newest feature. A schema 4 patch with both a FunctionGenerator and custom tuning gets
// the message of 15, not of 5. The binary64 features of schemas 40 to 46 have no row here;
// validate_patch_schema tests them in its own steps.
constexpr Gate kGates[] = {
    {39, [](const ModularPatch& p) { return is_binary64(p.signal_precision); },
     "schema before 39 cannot contain binary64 graph signal semantics"},
    {38,
     [](const ModularPatch& p) {
       return any_node(p, [](const PatchNode& n) { return n.oscillator_tuning_law == TuningLaw::Binary64; });
     },
     "schema before 38 cannot contain binary64 oscillator tuning semantics"},
    {37,
     [](const ModularPatch& p) {
       return any_node(p, [](const PatchNode& n) { return n.oscillator_phase_law == EnvelopeLaw::Accurate; });
     },
     "schema before 37 cannot contain accurate oscillator phase semantics"},
    {36,
     [](const ModularPatch& p) {
       return p.voice_envelope_law == EnvelopeLaw::Accurate ||
              any_node(p, [](const PatchNode& n) { return n.envelope_law == EnvelopeLaw::Accurate; });
     },
     "schema before 36 cannot contain accurate ADSR envelope semantics"},
    {35,
     [](const ModularPatch& p) {
       return any_node(p, [](const PatchNode& n) { return n.lfo_phase_law == EnvelopeLaw::Accurate; });
     },
     "schema before 35 cannot contain accurate LFO phase semantics"},
    {34, [](const ModularPatch& p) { return p.control_memory.has_value(); },
     "schema before 34 cannot contain global control memory"},
    {33,
     [](const ModularPatch& p) {
       return any_node(p, [](const PatchNode& n) { return n.phase_source_law == PhaseSourceLaw::Moment20; });
     },
     "schema before 33 cannot contain moment-source semantics"},
    {32,
     [](const ModularPatch& p) {
       // Moment20 also differs from LegacyPoint and so satisfies this row too. Because the row for
       // 33 comes first, a schema 31 patch with Moment20 is refused with that more specific
       // message.
       return any_node(p, [](const PatchNode& n) { return n.phase_source_law != PhaseSourceLaw::LegacyPoint; });
     },
     "schema before 32 cannot contain phase-source reconstruction semantics"},
    {31, [](const ModularPatch& p) { return any_node(p, [](const PatchNode& n) { return n.sync_filter.has_value(); }); },
     "schema before 31 cannot contain source-filter semantics"},
    {30,
     [](const ModularPatch& p) {
       for (const PatchSample& s : p.samples) {
         // One sample with this reduction is enough; samples with other reductions are left to the
         // row for schema 9.
         if (s.reduction == SumReduction::BalancedF64) return true;
       }
       return false;
     },
     "schema before 30 cannot contain balanced sample-reduction semantics"},
    {29,
     [](const ModularPatch& p) {
       for (const Macro& m : p.macros) {
         // Identities 0 to 7 are open to older schemas; 8 is the first that needs schema 29.
         if (m.id >= 8) return true;
       }
       return false;
     },
     "schema before 29 cannot contain wide macro identities"},
    {28,
     [](const ModularPatch& p) {
       return any_node(p, [](const PatchNode& n) { return n.stochastic_identity.has_value(); });
     },
     "schema before 28 cannot contain stochastic-origin semantics"},
    {27, has_node_type<NodeType::CombResonator>, "schema before 27 cannot contain comb-resonator semantics"},
    {26, [](const ModularPatch& p) { return p.control_precision == ControlPrecision::Precise; },
     "schema before 26 cannot contain precise-control semantics"},
    {25, has_node_type<NodeType::Wavefolder>, "schema before 25 cannot contain wavefolder semantics"},
    {24, has_node_type<NodeType::MultiWaveOscillator>, "schema before 24 cannot contain multiwave-oscillator semantics"},
    {23, has_node_type<NodeType::StateVariableFilter>,
     "schema before 23 cannot contain physical-Q multi-response SVF semantics"},
    {22, has_node_type<NodeType::MusicalClock>, "schema before 22 cannot contain musical-clock semantics"},
    {21, [](const ModularPatch& p) { return !p.modulations.empty(); },
     "schema before 21 cannot contain parameter modulation routes"},
    {20, has_node_type<NodeType::SyncOscillator>, "schema before 20 cannot contain synchronized-oscillator semantics"},
    {19, has_node_type<NodeType::SampleHoldBank>, "schema before 19 cannot contain sample/hold-bank semantics"},
    {18, has_node_type<NodeType::TriggerDelay>, "schema before 18 cannot contain trigger-delay semantics"},
    {17, has_node_type<NodeType::ControlSequencer>, "schema before 17 cannot contain control-sequencer semantics"},
    {16, has_node_type<NodeType::SequentialSwitch>, "schema before 16 cannot contain sequential-switch semantics"},
    {15, has_node_type<NodeType::FunctionGenerator>, "schema before 15 cannot contain multi-segment functions"},
    {14, [](const ModularPatch& p) { return p.play_mode.is_monophonic(); },
     "schema before 14 cannot contain monophonic performance semantics"},
    {13, has_node_type<NodeType::PhysicalNoise>, "schema before 13 cannot contain physical-Hz noise semantics"},
    {12, has_node_type<NodeType::ColoredNoise>, "schema before 12 cannot contain colored-noise semantics"},
    {11, has_node_type<NodeType::Slew>, "schema before 11 cannot contain slew semantics"},
    {10, has_node_type<NodeType::Unison>, "schema before 10 cannot contain unison semantics"},
    {9,
     [](const ModularPatch& p) {
       // A sample in the list counts even when no node plays it, and a player node counts even
       // when the list is empty. The row for spectra treats its list and node in the same way.
       return !p.samples.empty() || has_type(p, NodeType::SamplePlayer) || has_type(p, NodeType::Granular);
     },
     "schema before 9 cannot contain sampled-source semantics"},
    {8, [](const ModularPatch& p) { return !p.spectra.empty() || has_type(p, NodeType::SpectralMorph); },
     "schema before 8 cannot contain spectral morph semantics"},
    {7, has_contour_semantics, "schema before 7 cannot contain DAHDSR contour semantics"},
    {6, has_node_type<NodeType::Additive>, "schema before 6 cannot contain additive source semantics"},
    {5, has_tuning_semantics, "schema before 5 cannot contain tuning semantics"},
};

// Versions 5 to 39 with one row each make 39 - 5 + 1 = 35 rows, so forgetting or doubling a row
// stops the build.
static_assert(std::size(kGates) == 35);

// The binary64 features of schemas 40 to 46, beyond the gates above.
constexpr Gate kWideFeatures[] = {
    {40, [](const ModularPatch& p) { return is_binary64(p.parameter_precision); },
     "patch schema predates binary64 parameter semantics"},
    {41, [](const ModularPatch& p) { return is_binary64(p.target_precision); }, "patch schema predates binary64 targets"},
    {42,
     [](const ModularPatch& p) {
       // Looks only at whether the choice is present. Node kinds and graph laws are the business
       // of check_numerics, so a node that passes this row can still be refused there.
       return any_node(p, [](const PatchNode& n) { return n.filter_numerics == NumericsMode::Binary64; });
     },
     kFilterNumerics.predates},
    {43,
     [](const ModularPatch& p) {
       return any_node(p, [](const PatchNode& n) { return n.function_numerics == NumericsMode::Binary64; });
     },
     kFunctionNumerics.predates},
    {44, [](const ModularPatch& p) { return is_binary64(p.mapping_precision); },
     "patch schema predates binary64 mappings"},
    {45,
     [](const ModularPatch& p) {
       return any_node(p, [](const PatchNode& n) { return n.oscillator_precision == NumericsMode::Binary64; });
     },
     "patch schema predates binary64 oscillator precision"},
    {46,
     [](const ModularPatch& p) {
       return any_node(p, [](const PatchNode& n) { return n.fm_numerics == NumericsMode::Binary64; });
     },
     kFmNumerics.predates},
};

// The legacy versions 1 to 3 and the version the returned copy carries.
std::expected<std::uint32_t, std::string_view> returned_version(const ModularPatch& patch) {
  const std::uint32_t version = patch.schema_version;
  // An error without text marks a number outside 1 to MAXIMUM_PATCH_SCHEMA. The caller recognises
  // it by empty() and writes a message that holds the number itself.
  if (version == 0 || version > MAXIMUM_PATCH_SCHEMA) return std::unexpected(std::string_view{});
  // Schemas from 27 on keep their number; the rest of the function deals with those that are
  // raised to 27.
  if (version >= 27) return version;
  // Computed once because schemas 1 and 2 both exclude the two kinds, while schema 3 excludes the
  // filter bank alone.
  const bool ladder_or_bank = has_type(patch, NodeType::LadderFilter) || has_type(patch, NodeType::FilterBank);
  // Schema 1 also excludes render quality other than X1, wavetable assets even if no node uses
  // them, and FmOperator and Wavetable nodes. These have no row in kGates, so this is where they
  // are stopped.
  if (version == 1 && (patch.quality != PatchQuality::X1 || !patch.wavetables.empty() || ladder_or_bank ||
                       has_type(patch, NodeType::FmOperator) || has_type(patch, NodeType::Wavetable))) {
    return std::unexpected("schema 1 cannot contain newer nodes, assets or render quality");
  }
  if (version == 2 && ladder_or_bank) {
    return std::unexpected("schema 2 cannot contain newer ladder filters or filter banks");
  }
  if (version == 3 && has_type(patch, NodeType::FilterBank)) {
    return std::unexpected("schema 3 cannot contain schema 4 filter banks");
  }
  // Raising the number is sound only after validate_patch_feature_gates has passed: by then the
  // patch holds nothing newer than its own schema, and 27 admits everything an earlier one does. A
  // schema 9 patch leaves as 27, a schema 28 patch as 28.
  return 27;
}

}  // namespace

// Tests the mapping law itself first, then every stored scalar against it. The scalars are checked
// under binary32 mappings as well, so a stray binary64 tag is refused in an old patch too.
std::expected<void, std::string_view> validate_patch_mappings(const ModularPatch& patch) noexcept {
  if (is_binary64(patch.mapping_precision) &&
      (patch.schema_version < 44 || !wide_signals_and_parameters(patch))) {
    return std::unexpected("binary64 mappings require schema 44, binary64 signals and parameters");
  }
  constexpr std::string_view kMismatch = "mapping scalar precision must match its saved mapping law";
  const ValuePrecision precision = value_precision(patch.mapping_precision);
  for (const Macro& macro : patch.macros) {
    // A macro value is a position from 0 to 1, unlike the depths, scales and offsets, which may be
    // negative. The same text reports a wrong tag, a number that is not finite and one out of
    // range, so 1.5 here ends in kMismatch.
    if (!scalar_ok(macro.value, precision, 0.0, 1.0)) return std::unexpected(kMismatch);
    for (const MacroRoute& route : macro.routes) {
      if (!bounded_scalar_ok(route.depth, precision)) return std::unexpected(kMismatch);
    }
  }
  for (const Cable& cable : patch.cables) {
    if (!bounded_scalar_ok(cable.scale, precision) || !bounded_scalar_ok(cable.offset, precision)) {
      return std::unexpected(kMismatch);
    }
  }
  for (const Modulation& modulation : patch.modulations) {
    if (!bounded_scalar_ok(modulation.scale, precision) || !bounded_scalar_ok(modulation.offset, precision)) {
      return std::unexpected(kMismatch);
    }
  }
  return {};
}

// Needs more than check_numerics can express, since the node must also have accurate phase and
// binary64 tuning. For each node the kind is tested before the laws, so a wrong kind is reported
// as such whatever its laws are.
std::expected<void, std::string_view> validate_oscillator_precision(const ModularPatch& patch) noexcept {
  constexpr std::string_view kOrdinary = "binary64 oscillator precision requires an ordinary Oscillator";
  constexpr std::string_view kAccurate = "binary64 oscillator precision requires Accurate phase and binary64 tuning";
  // Up to schema 44 the field must hold Original and any other value is refused, whereas the
  // branches below look for Binary64 alone.
  if (patch.schema_version <= 44) {
    if (any_node(patch, [](const PatchNode& n) { return n.oscillator_precision != NumericsMode::Original; })) {
      return std::unexpected("patch schema predates binary64 oscillator precision");
    }
    return {};
  }
  if (wide_signals_and_parameters(patch)) {
    for (const PatchNode& node : patch.nodes) {
      if (node.oscillator_precision != NumericsMode::Binary64) continue;
      if (node.kind.type != NodeType::Oscillator) return std::unexpected(kOrdinary);
      if (!accurate_wide_oscillator(node)) return std::unexpected(kAccurate);
    }
    return {};
  }
  // Reached when the graph or parameter law is not binary64. The first node that asks for binary64
  // ends the loop with an error; only a patch without such a node gets past it. A node lacking the
  // accurate phase or wide tuning hears about that first, and about the graph laws only once both
  // are in place.
  for (const PatchNode& node : patch.nodes) {
    if (node.oscillator_precision != NumericsMode::Binary64) continue;
    if (node.kind.type != NodeType::Oscillator) return std::unexpected(kOrdinary);
    if (accurate_wide_oscillator(node)) {
      return std::unexpected("binary64 oscillator precision requires binary64 graph and parameter laws");
    }
    return std::unexpected(kAccurate);
  }
  return {};
}

std::expected<void, std::string_view> check_patch_capabilities(const ModularPatch& patch,
                                                               std::uint32_t schema) noexcept {
  // The wide features are tried before kGates and from the oldest up. For schema 20 and a patch
  // with binary64 signals and parameters, the answer is therefore the parameter message of 40, not
  // the signal message of 39.
  for (const Gate& gate : kWideFeatures) {
    if (schema < gate.version && gate.contains(patch)) return std::unexpected(gate.message);
  }
  for (const Gate& gate : kGates) {
    // Features of schemas 5 to 14 and the balanced sample reduction of 30 are not examined here. A
    // Slew node passes with schema 10 in this function, while validate_patch_feature_gates refuses
    // it for a patch that carries that number.
    if (gate.version < 15 || gate.version == 30) continue;
    if (schema < gate.version && gate.contains(patch)) return std::unexpected(gate.message);
  }
  return {};
}

// Applies every row of kGates to the number the patch itself carries. The text is copied into the
// error, so the result does not depend on the table.
std::expected<void, ModularPatchError> validate_patch_feature_gates(const ModularPatch& patch) {
  for (const Gate& gate : kGates) {
    if (patch.schema_version < gate.version && gate.contains(patch)) return refuse(gate.message);
  }
  return {};
}

std::expected<ModularPatch, ModularPatchError> validate_patch_schema(const ModularPatch& patch) {
  // 1. Binary64 targets.
  if (is_binary64(patch.target_precision) &&
      (patch.schema_version < 41 || patch.control_precision != ControlPrecision::Precise ||
       !wide_signals_and_parameters(patch))) {
    return refuse("binary64 targets require schema 41, precise controls, binary64 parameters and signals");
  }
  // 2. Parameter maps in the target precision.
  const ValuePrecision targets = value_precision(patch.target_precision);
  // The precision tag of each node's parameter map has to equal the target law, in both
  // directions: a binary64 map in a binary32 patch is refused just like the reverse. The
  // individual values are not looked at here.
  if (any_node(patch, [targets](const PatchNode& n) { return n.parameters.precision != targets; })) {
    return refuse("parameter map precision does not match saved target precision");
  }
  // 3. Mappings.
  if (auto mappings = validate_patch_mappings(patch); !mappings) return refuse(mappings.error());
  // 4 to 6. Per-node numerics.
  for (const NumericsRule* rule : {&kFilterNumerics, &kFunctionNumerics, &kFmNumerics}) {
    // Filter, function and FM rules run in this order, so a patch that breaks several of them is
    // refused for the filter.
    if (auto numerics = check_numerics(patch, *rule); !numerics) return refuse(numerics.error());
  }
  // 7. Oscillator precision.
  if (auto oscillators = validate_oscillator_precision(patch); !oscillators) return refuse(oscillators.error());
  // 9. Binary64 parameters. The remaining steps only read the patch, so the
  // copy is made once they have all passed and a refusal copies nothing.
  if (is_binary64(patch.parameter_precision)) {
    if (patch.schema_version < 40) return refuse("schema before 40 cannot contain binary64 parameter semantics");
    // Binary64 signals with binary32 parameters are allowed, but not the reverse.
    if (!is_binary64(patch.signal_precision)) return refuse("binary64 parameter precision requires binary64 graph signals");
  }
  // 10. Feature gates.
  if (auto gates = validate_patch_feature_gates(patch); !gates) return std::unexpected(std::move(gates.error()));
  // 11. Legacy schemas and the returned version.
  const auto version = returned_version(patch);
  // Runs after the gates, so a patch numbered 0 that holds a gated feature gets that feature's
  // message. Only without one does it reach the unsupported-schema text.
  if (!version) {
    if (version.error().empty()) return refuse("unsupported schema " + std::to_string(patch.schema_version));
    return refuse(version.error());
  }
  // The caller's patch stays as it was; only the copy receives the returned number.
  ModularPatch copy = patch;
  copy.schema_version = *version;
  return copy;
}

}  // namespace synth
