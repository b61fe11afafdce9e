/*
 * Writes a modular patch as pretty-printed JSON, walking it in a fixed key order through one
 * json::Writer. write_modular_patch starts patch_object, which calls a helper for each kind of
 * element. Helpers that can meet a parameter index out of bounds return Written, and their callers
 * pass the error up at once; invalid text is instead checked once at the end. Many settings that
 * still hold their legacy or empty value are left out, so a missing key carries meaning.
 */
#include "synth/modular/patch/json.hpp"

#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "base/overloaded.hpp"
#include "json/enum_names.hpp"
#include "synth/scene_records/json_text.hpp"

namespace synth {

namespace {

using Names = std::span<const std::string_view>;

// These tables list names without their enumerators, so the pairing rests on position alone: the
// order must follow the enum, and a new enumerator needs its name at the same place. The strings
// are part of the written format, so renaming one changes the output.
constexpr std::array<std::string_view, 4> kWaveformNames = {"sine", "saw", "pulse", "triangle"};
// The comb, LFO, filter, ladder, math, slew and function generator tables are all applied to
// kind.mode. The node type picks the table, so the second entry means triangle for an LFO but
// bandpass for a filter.
constexpr std::array<std::string_view, 3> kCombModeNames = {"feedback", "decay_positive", "decay_negative"};
constexpr std::array<std::string_view, 2> kLfoShapeNames = {"sine", "triangle"};
constexpr std::array<std::string_view, 3> kFilterModeNames = {"lowpass", "bandpass", "highpass"};
constexpr std::array<std::string_view, 2> kLadderModeNames = {"lowpass", "highpass"};
constexpr std::array<std::string_view, 7> kMathOperationNames = {"add",     "subtract", "multiply", "minimum",
                                                                 "maximum", "absolute", "clamp"};
constexpr std::array<std::string_view, 2> kSlewModeNames = {"linear", "exponential"};
constexpr std::array<std::string_view, 2> kFunctionGeneratorModeNames = {"one_shot", "gated"};
constexpr std::array<std::string_view, 2> kMorphInterpolationNames = {"polar", "cartesian"};
constexpr std::array<std::string_view, 2> kSumReductionNames = {"ordered_f64", "balanced_f64"};
constexpr std::array<std::string_view, 3> kPatchQualityNames = {"x1", "x2", "x4"};
constexpr std::array<std::string_view, 3> kNotePriorityNames = {"last", "highest_key", "lowest_key"};
constexpr std::array<std::string_view, 2> kVelocityModeNames = {"keep_initial", "follow_note"};
constexpr std::array<std::string_view, 2> kGlideApplicationNames = {"always", "overlap_only"};

template <typename E, std::size_t N>
void enumeration(json::Writer& writer, const std::array<std::string_view, N>& names, E value) {
  writer.string(json::enum_name<E>(Names(names), value));
}

using Written = std::expected<void, PatchJsonError>;

void port(json::Writer& writer, const NodePort& value) {
  writer.begin_object();
  writer.key("node");
  writer.uint(value.node);
  writer.key("port");
  writer.uint(value.port);
  writer.end_object();
}

// A binary32 value bare, a binary64 value as {"binary64": n}.
void value(json::Writer& writer, const ParameterValue& v) {
  // The wrapper object is what tells the two precisions apart in the output. Written bare, a
  // binary64 value would look like a binary32 one.
  if (!v.is_binary64()) {
    scene_json::binary32(writer, v.as_f32());
    return;
  }
  writer.begin_object();
  writer.key("binary64");
  scene_json::binary64(writer, v.value);
  writer.end_object();
}

void optional_binary64(json::Writer& writer, const std::optional<double>& v) {
  if (v) {
    scene_json::binary64(writer, *v);
  } else {
    // Callers have already written the key or are inside an array, so an absent value still needs
    // an entry; leaving it out would break the object or shift the later elements.
    writer.null();
  }
}

// Writes the type first and then only the fields that this type uses. NodeKind shares its fields
// between types, so the other fields are dropped here whatever they hold.
void node_kind(json::Writer& writer, const NodeKind& kind) {
  writer.begin_object();
  writer.key("type");
  enumeration(writer, kNodeTypeNames, kind.type);
  // One stored count appears under a name chosen by the node type, such as oscillators, partials,
  // channels or steps.
  const auto count = [&](std::string_view name) {
    writer.key(name);
    writer.uint(kind.count);
  };
  // Writes only the numeric id of a bank or sample. The data itself appears in the patch's own
  // wavetables, spectra or samples list.
  const auto asset = [&](std::string_view name) {
    writer.key(name);
    writer.uint(kind.asset);
  };
  switch (kind.type) {
    case NodeType::Oscillator:
    case NodeType::SyncOscillator:
      writer.key("waveform");
      enumeration(writer, kWaveformNames, kind.waveform);
      break;
    case NodeType::CombResonator:
      writer.key("minimum_frequency_hz");
      writer.uint(kind.minimum_frequency_hz);
      writer.key("mode");
      enumeration(writer, kCombModeNames, kind.mode);
      break;
    case NodeType::Unison:
      writer.key("waveform");
      enumeration(writer, kWaveformNames, kind.waveform);
      count("oscillators");
      break;
    case NodeType::Additive:
      count("partials");
      break;
    case NodeType::Wavetable:
      asset("bank");
      break;
    case NodeType::Lfo:
      writer.key("shape");
      enumeration(writer, kLfoShapeNames, kind.mode);
      break;
    case NodeType::Filter:
      writer.key("mode");
      enumeration(writer, kFilterModeNames, kind.mode);
      break;
    case NodeType::LadderFilter:
      writer.key("mode");
      enumeration(writer, kLadderModeNames, kind.mode);
      break;
    case NodeType::Math:
      writer.key("operation");
      enumeration(writer, kMathOperationNames, kind.mode);
      break;
    case NodeType::ColoredNoise:
    case NodeType::PhysicalNoise:
      count("sections");
      break;
    case NodeType::SampleHoldBank:
    case NodeType::TriggerDelay:
    case NodeType::SequentialSwitch:
      count("channels");
      break;
    case NodeType::Slew:
      writer.key("mode");
      enumeration(writer, kSlewModeNames, kind.mode);
      break;
    case NodeType::ControlSequencer:
      count("steps");
      break;
    case NodeType::FunctionGenerator:
      count("segments");
      writer.key("mode");
      enumeration(writer, kFunctionGeneratorModeNames, kind.mode);
      break;
    case NodeType::SpectralMorph:
      count("partials");
      asset("bank");
      writer.key("interpolation");
      enumeration(writer, kMorphInterpolationNames, kind.interpolation);
      break;
    case NodeType::SamplePlayer:
      asset("sample");
      break;
    case NodeType::Granular:
      asset("sample");
      count("grains");
      break;
    // The remaining types are written with their type alone. A new type that has settings needs a
    // case above, or they are lost without an error.
    default:
      break;
  }
  writer.end_object();
}

Written node(json::Writer& writer, const PatchNode& n) {
  writer.begin_object();
  writer.key("id");
  writer.uint(n.id);
  writer.key("kind");
  node_kind(writer, n.kind);
  // An absent identity is omitted rather than written as null, and the same holds for the sync
  // filter below.
  if (n.stochastic_identity) {
    writer.key("stochastic_identity");
    writer.uint(*n.stochastic_identity);
  }
  if (n.sync_filter) {
    writer.key("sync_filter");
    serialize(writer, *n.sync_filter);
  }
  // Writes a law only where it differs from its legacy value, so a node with legacy laws
  // throughout shows none of these keys. Whatever reads the text has to assume the same legacy
  // values for missing keys. The parameters are auto because the laws have several different enum
  // types.
  const auto law = [&](std::string_view name, auto v, auto legacy) {
    if (v == legacy) return;
    writer.key(name);
    law_text::write(writer, v);
  };
  law("phase_source_law", n.phase_source_law, PhaseSourceLaw::LegacyPoint);
  law("lfo_phase_law", n.lfo_phase_law, EnvelopeLaw::LegacyF32);
  law("oscillator_phase_law", n.oscillator_phase_law, EnvelopeLaw::LegacyF32);
  law("oscillator_tuning_law", n.oscillator_tuning_law, TuningLaw::LegacyF32);
  law("oscillator_precision", n.oscillator_precision, NumericsMode::Original);
  law("envelope_law", n.envelope_law, EnvelopeLaw::LegacyF32);
  law("filter_numerics", n.filter_numerics, NumericsMode::Original);
  law("function_numerics", n.function_numerics, NumericsMode::Original);
  law("fm_numerics", n.fm_numerics, NumericsMode::Original);
  writer.key("parameters");
  // The key is already written, and write_node_parameters supplies the value as an object. On an
  // error the function returns with this node's object still open.
  if (auto written = write_node_parameters(n.parameters, writer); !written) return written;
  writer.end_object();
  return {};
}

void float_array(json::Writer& writer, const std::vector<float>& values) {
  writer.begin_array();
  for (const float v : values) scene_json::binary32(writer, v);
  writer.end_array();
}

// All envelope and level fields are written each time, with no omission of default values.
void voice(json::Writer& writer, const VoiceSettings& v) {
  writer.begin_object();
  writer.key("envelope");
  writer.begin_object();
  writer.key("attack_ms");
  scene_json::binary32(writer, v.envelope.attack_ms);
  writer.key("decay_ms");
  scene_json::binary32(writer, v.envelope.decay_ms);
  writer.key("sustain");
  scene_json::binary32(writer, v.envelope.sustain);
  writer.key("release_ms");
  scene_json::binary32(writer, v.envelope.release_ms);
  writer.end_object();
  writer.key("velocity_amount");
  scene_json::binary32(writer, v.velocity_amount);
  writer.key("gain");
  scene_json::binary32(writer, v.gain);
  writer.end_object();
}

Written macro(json::Writer& writer, const Macro& m) {
  writer.begin_object();
  writer.key("id");
  writer.uint(m.id);
  writer.key("name");
  writer.string(m.name);
  writer.key("value");
  // The macro's value and each route's depth go through value, so either one may appear bare or in
  // the binary64 wrapper.
  value(writer, m.value);
  writer.key("routes");
  writer.begin_array();
  for (const MacroRoute& route : m.routes) {
    writer.begin_object();
    writer.key("target");
    // Writing the target can fail. The error leaves the routes array and the enclosing objects
    // open, as the whole output is given up then.
    if (auto written = write_json(writer, route.target); !written) return written;
    writer.key("depth");
    value(writer, route.depth);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
  return {};
}

// A ratio keeps its two integers, so 3/2 is written as numerator 3 and denominator 2 and loses
// nothing to rounding. Cents are a single binary64 number.
void interval(json::Writer& writer, const ScaleInterval& i) {
  writer.begin_object();
  std::visit(base::Overloaded{
                 [&](const ScaleInterval::Ratio& r) {
                   writer.key("type");
                   writer.string("ratio");
                   writer.key("numerator");
                   writer.uint(r.numerator);
                   writer.key("denominator");
                   writer.uint(r.denominator);
                 },
                 [&](const ScaleInterval::Cents& c) {
                   writer.key("type");
                   writer.string("cents");
                   writer.key("value");
                   scene_json::binary64(writer, c.value);
                 },
             },
             i.value);
  writer.end_object();
}

void tuning(json::Writer& writer, const PatchTuning& t) {
  writer.begin_object();
  // The key is written before the variant is visited, so each alternative must write its type
  // string first and only then its own keys.
  writer.key("type");
  std::visit(base::Overloaded{
                 [&](const PatchTuning::EqualTemperament&) { writer.string("equal_temperament"); },
                 [&](const PatchTuning::Scale& s) {
                   writer.string("scale");
                   writer.key("scale");
                   writer.begin_object();
                   writer.key("name");
                   writer.string(s.scale.name);
                   writer.key("intervals");
                   writer.begin_array();
                   for (const ScaleInterval& i : s.scale.intervals) interval(writer, i);
                   writer.end_array();
                   writer.end_object();
                   const KeyboardMapping& m = s.mapping;
                   writer.key("mapping");
                   writer.begin_object();
                   writer.key("first_key");
                   writer.uint(m.first_key);
                   writer.key("last_key");
                   writer.uint(m.last_key);
                   writer.key("middle_key");
                   writer.uint(m.middle_key);
                   writer.key("reference_key");
                   writer.uint(m.reference_key);
                   writer.key("reference_hz");
                   scene_json::binary64(writer, m.reference_hz);
                   writer.key("formal_octave");
                   // The formal octave and the degrees below may be negative, so they use the
                   // signed form, whereas the key numbers are unsigned.
                   writer.sint(m.formal_octave);
                   writer.key("degrees");
                   writer.begin_array();
                   for (const auto& degree : m.degrees) {
                     if (degree) {
                       writer.sint(*degree);
                     } else {
                       // Degrees carry no index of their own, so their place in the array is the
                       // only link to a key. An unmapped entry is therefore written as null and
                       // not skipped.
                       writer.null();
                     }
                   }
                   writer.end_array();
                   writer.end_object();
                 },
                 [&](const PatchTuning::KeyFrequencies& k) {
                   writer.string("key_frequencies");
                   writer.key("name");
                   writer.string(k.name);
                   writer.key("reference_key");
                   writer.uint(k.reference_key);
                   writer.key("frequencies_hz");
                   writer.begin_array();
                   // Entries without a frequency become null for the same reason: skipping one
                   // would move each later frequency to another key.
                   for (const auto& frequency : k.frequencies_hz) optional_binary64(writer, frequency);
                   writer.end_array();
                 },
             },
             t.value);
  writer.end_object();
}

// Gives the bit pattern of a float, which tells -0.0 from 0.0 where an ordinary comparison would
// call them equal.
std::uint32_t bits(float v) noexcept {
  std::uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Decides whether patch_object writes the tuning controls. A transpose or fine value of -0.0 has
// its sign bit set and counts as set, so it is still written. A reference frequency counts by its
// presence, whatever its value.
bool tuning_controls_set(const TuningControls& t) noexcept {
  return bits(t.transpose_semitones) != 0 || bits(t.fine_cents) != 0 || t.reference_hz.has_value();
}

// Each part appears only if it is present, and if none is, the result is an empty object. That
// still differs from a patch without control memory, for which patch_object omits the key
// altogether.
void control_memory(json::Writer& writer, const ControlMemory& m) {
  writer.begin_object();
  if (m.mono) {
    writer.key("mono");
    voice_mode::serialize(*m.mono, writer);
  }
  if (m.linear_glide) {
    writer.key("linear_glide");
    writer.begin_object();
    writer.key("rise_semitones_per_second");
    scene_json::binary32(writer, m.linear_glide->rise_semitones_per_second);
    writer.key("fall_semitones_per_second");
    scene_json::binary32(writer, m.linear_glide->fall_semitones_per_second);
    writer.end_object();
  }
  if (m.exponential_glide) {
    writer.key("exponential_glide");
    writer.begin_object();
    writer.key("rise_ms");
    scene_json::binary32(writer, m.exponential_glide->rise_ms);
    writer.key("fall_ms");
    scene_json::binary32(writer, m.exponential_glide->fall_ms);
    writer.end_object();
  }
  // An absent reference is omitted here, while the tuning controls write null for theirs.
  if (m.reference_hz) {
    writer.key("reference_hz");
    scene_json::binary64(writer, *m.reference_hz);
  }
  writer.end_object();
}

// The frames become an array of arrays of partials. An empty frame is written as an empty array,
// so the frames after it keep their position.
void spectrum(json::Writer& writer, const PatchSpectrum& s) {
  writer.begin_object();
  writer.key("id");
  writer.uint(s.id.value);
  writer.key("frames");
  writer.begin_array();
  for (const auto& frame : s.frames) {
    writer.begin_array();
    for (const SpectrumPartial& p : frame) {
      writer.begin_object();
      writer.key("ratio");
      scene_json::binary32(writer, p.ratio);
      writer.key("level");
      scene_json::binary32(writer, p.level);
      writer.key("phase");
      scene_json::binary32(writer, p.phase);
      writer.end_object();
    }
    writer.end_array();
  }
  writer.end_array();
  writer.end_object();
}

void sample_object(json::Writer& writer, const PatchSample& s) {
  writer.begin_object();
  writer.key("id");
  writer.uint(s.id.value);
  writer.key("sample_rate");
  writer.uint(s.sample_rate);
  writer.key("root_frequency");
  scene_json::binary32(writer, s.root_frequency);
  writer.key("channels");
  writer.uint(s.channels);
  writer.key("pcm");
  // The samples are written as one flat array in stored order, with no split by channel; the
  // channels field before it is needed to interpret them.
  float_array(writer, s.pcm);
  writer.key("edge");
  writer.string(sample::sample_edge_name(s.edge));
  // As with the node laws, the default reduction leaves no key.
  if (s.reduction != SumReduction::OrderedF64) {
    writer.key("reduction");
    enumeration(writer, kSumReductionNames, s.reduction);
  }
  writer.end_object();
}

// Sections fall into two groups. Nodes, cables, macros and wavetables are always written, even as
// empty arrays, while modulations, spectra, samples, tuning, play mode and control memory appear
// only when they differ from the plain case. The first error from a node, macro or modulation
// target ends the writing.
Written patch_object(json::Writer& writer, const ModularPatch& patch) {
  writer.begin_object();
  writer.key("schema_version");
  writer.uint(patch.schema_version);
  // Handled apart from the four laws below because ControlPrecision is a type of its own, which
  // the precision lambda does not take.
  if (patch.control_precision != ControlPrecision::LegacyF32) {
    writer.key("control_precision");
    law_text::write(writer, patch.control_precision);
  }
  // Shared by the four settings of type PrecisionLaw; each is omitted when it is LegacyF32.
  const auto precision = [&](std::string_view name, PrecisionLaw law) {
    if (law == PrecisionLaw::LegacyF32) return;
    writer.key(name);
    law_text::write(writer, law);
  };
  precision("signal_precision", patch.signal_precision);
  precision("parameter_precision", patch.parameter_precision);
  precision("target_precision", patch.target_precision);
  precision("mapping_precision", patch.mapping_precision);
  writer.key("name");
  writer.string(patch.name);

  writer.key("nodes");
  writer.begin_array();
  for (const PatchNode& n : patch.nodes) {
    if (auto written = node(writer, n); !written) return written;
  }
  writer.end_array();

  writer.key("cables");
  writer.begin_array();
  for (const Cable& cable : patch.cables) {
    writer.begin_object();
    writer.key("from");
    port(writer, cable.from);
    writer.key("to");
    port(writer, cable.to);
    writer.key("scale");
    // Scale and offset each carry their own precision, so one cable may mix a bare number with a
    // wrapped one.
    value(writer, cable.scale);
    writer.key("offset");
    value(writer, cable.offset);
    writer.end_object();
  }
  writer.end_array();

  // A patch without modulations has no such key, unlike one without cables, which still writes an
  // empty array.
  if (!patch.modulations.empty()) {
    writer.key("modulations");
    writer.begin_array();
    for (const Modulation& modulation : patch.modulations) {
      writer.begin_object();
      writer.key("from");
      port(writer, modulation.from);
      writer.key("target");
      if (auto written = write_json(writer, modulation.target); !written) return written;
      writer.key("scale");
      value(writer, modulation.scale);
      writer.key("offset");
      value(writer, modulation.offset);
      writer.end_object();
    }
    writer.end_array();
  }

  writer.key("output");
  writer.uint(patch.output);
  writer.key("voice");
  voice(writer, patch.voice);
  if (patch.voice_envelope_law != EnvelopeLaw::LegacyF32) {
    writer.key("voice_envelope_law");
    law_text::write(writer, patch.voice_envelope_law);
  }
  // A polyphonic patch has no play_mode key, so its absence stands for polyphonic.
  if (patch.play_mode.is_monophonic()) {
    writer.key("play_mode");
    serialize_play_mode(patch.play_mode, writer);
  }

  writer.key("macros");
  writer.begin_array();
  for (const Macro& m : patch.macros) {
    if (auto written = macro(writer, m); !written) return written;
  }
  writer.end_array();

  writer.key("quality");
  enumeration(writer, kPatchQualityNames, patch.quality);

  writer.key("wavetables");
  writer.begin_array();
  for (const PatchWavetable& table : patch.wavetables) {
    writer.begin_object();
    writer.key("id");
    writer.uint(table.id.value);
    writer.key("frames");
    writer.begin_array();
    // Each frame is written at its own length, and no check is made here that the frames agree.
    for (const auto& frame : table.frames) float_array(writer, frame);
    writer.end_array();
    writer.end_object();
  }
  writer.end_array();

  if (!patch.tuning.is_equal_temperament()) {
    writer.key("tuning");
    tuning(writer, patch.tuning);
  }
  // Once any one of the three controls is set, all three are written, with null for an absent
  // reference frequency.
  if (tuning_controls_set(patch.tuning_controls)) {
    const TuningControls& t = patch.tuning_controls;
    writer.key("tuning_controls");
    writer.begin_object();
    writer.key("transpose_semitones");
    scene_json::binary32(writer, t.transpose_semitones);
    writer.key("fine_cents");
    scene_json::binary32(writer, t.fine_cents);
    writer.key("reference_hz");
    optional_binary64(writer, t.reference_hz);
    writer.end_object();
  }
  if (patch.control_memory) {
    writer.key("control_memory");
    control_memory(writer, *patch.control_memory);
  }
  if (!patch.spectra.empty()) {
    writer.key("spectra");
    writer.begin_array();
    for (const PatchSpectrum& s : patch.spectra) spectrum(writer, s);
    writer.end_array();
  }
  if (!patch.samples.empty()) {
    writer.key("samples");
    writer.begin_array();
    for (const PatchSample& s : patch.samples) sample_object(writer, s);
    writer.end_array();
  }
  writer.end_object();
  return {};
}

}  // namespace

// On an error the caller should discard output, since the writer works on that string and stops in
// the middle of the document. A parameter error returns before the text check, so it takes
// precedence when both problems exist.
std::expected<void, PatchJsonError> write_modular_patch(const ModularPatch& patch, std::string& output) {
  json::Writer writer(output, json::Style::Pretty);
  if (auto written = patch_object(writer, patch); !written) return written;
  // Numbers are written as null when non-finite, so the writer's only
  // possible error is a name that is not valid UTF-8.
  if (writer.error()) return std::unexpected(PatchJsonError::InvalidUtf8);
  return {};
}

// Writes the list that matches the stored precision and ignores the other one. Binary32 parameters
// form a plain object of id and number, and binary64 ones the same object inside {"binary64":
// ...}, as value does for single numbers.
std::expected<void, PatchJsonError> write_node_parameters(const NodeParameters& parameters, json::Writer& writer) {
  const bool wide = parameters.precision == ValuePrecision::Binary64;
  if (wide) {
    writer.begin_object();
    writer.key("binary64");
  }
  writer.begin_object();
  if (wide) {
    for (const auto& entry : parameters.binary64) {
      // The bound is checked before json_id turns the id into a key, so an index out of range
      // never reaches the text. Entries before it have already been written when the error
      // returns.
      if (!parameter_index_in_bound(entry.id)) return std::unexpected(PatchJsonError::IndexedParameterOutOfBound);
      writer.key(json_id(entry.id).view());
      scene_json::binary64(writer, entry.value);
    }
  } else {
    for (const auto& entry : parameters.binary32) {
      if (!parameter_index_in_bound(entry.id)) return std::unexpected(PatchJsonError::IndexedParameterOutOfBound);
      writer.key(json_id(entry.id).view());
      scene_json::binary32(writer, entry.value);
    }
  }
  writer.end_object();
  // Closes the outer object, which was opened only for binary64; the two conditions have to stay
  // in step.
  if (wide) writer.end_object();
  return {};
}

// rise and fall are the same two fields for both active kinds, and the key names carry the unit:
// semitones per second for linear, milliseconds for exponential. The kind therefore decides what
// the numbers mean.
void serialize_glide_law(const GlideLaw& law, json::Writer& writer) {
  writer.begin_object();
  writer.key("type");
  switch (law.kind) {
    case GlideKind::Linear:
      writer.string("linear");
      writer.key("rise_semitones_per_second");
      scene_json::binary32(writer, law.rise);
      writer.key("fall_semitones_per_second");
      scene_json::binary32(writer, law.fall);
      break;
    case GlideKind::Exponential:
      writer.string("exponential");
      writer.key("rise_ms");
      scene_json::binary32(writer, law.rise);
      writer.key("fall_ms");
      scene_json::binary32(writer, law.fall);
      break;
    case GlideKind::Off:
    // Any kind that is not listed is written as off, and the rise and fall values are dropped.
    default:
      writer.string("off");
      break;
  }
  writer.end_object();
}

// patch_object calls this for monophonic modes only, so the polyphonic branch matters to other
// callers.
void serialize_play_mode(const PlayMode& mode, json::Writer& writer) {
  writer.begin_object();
  writer.key("type");
  if (mode.monophonic) {
    writer.string("monophonic");
    writer.key("config");
    voice_mode::serialize(*mode.monophonic, writer);
  } else {
    writer.string("polyphonic");
  }
  writer.end_object();
}

// These overloads take the value first and the writer second, the reverse of the internal helpers
// above.
void serialize(NotePriority priority, json::Writer& writer) { enumeration(writer, kNotePriorityNames, priority); }
void serialize(VelocityMode velocity, json::Writer& writer) { enumeration(writer, kVelocityModeNames, velocity); }
void serialize(GlideApplication application, json::Writer& writer) {
  enumeration(writer, kGlideApplicationNames, application);
}

namespace voice_mode {

// Both the play mode's config and the mono part of the control memory are written through here, so
// they share one shape and a change here alters both.
void serialize(const MonoConfig& config, json::Writer& writer) {
  writer.begin_object();
  writer.key("priority");
  // The qualification is needed because the function of the same name in voice_mode hides the
  // outer overloads from ordinary name lookup.
  synth::serialize(config.priority, writer);
  writer.key("legato");
  writer.boolean(config.legato);
  writer.key("velocity");
  synth::serialize(config.velocity, writer);
  writer.key("glide_application");
  synth::serialize(config.glide_application, writer);
  writer.key("glide");
  serialize_glide_law(config.glide, writer);
  writer.end_object();
}

}  // namespace voice_mode

}  // namespace synth
