// The parts of a compiled program derived from the patch alone: the key
// table of its tuning, its prepared spectra and its work model.
#include <cmath>
#include <numbers>
#include <string>

#include "base/overloaded.hpp"
#include "synth/instruments/contract/graph_work.hpp"
#include "synth/modular/compile/compile.hpp"
#include "synth/modular/program/parameter_catalog.hpp"

namespace synth::patch_compile {

namespace {

using Refusal = std::unexpected<ModularPatchError>;

Refusal invalid_tuning(std::string message) {
  return Refusal(ModularPatchError{ModularPatchError::InvalidTuning{std::move(message)}});
}

// Both limits are inclusive. Scale tunings and listed frequencies go through this same test, so
// either route refuses a reference outside them before a table is returned.
bool reference_in_range(double hz) noexcept { return std::isfinite(hz) && hz >= 1e-6 && hz <= 1e6; }

// Rounds the quotient down, where C++ division rounds toward zero, so that a - q * b stays within
// 0 to b - 1 for positive b and can index an array. For a = -1 and b = 12, plain division gives 0
// with remainder -1; the correction gives -1, and -1 + 12 = 11. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The ratio of one scale interval, or nothing for a zero term or
// non-finite cents.
std::optional<double> interval_ratio(const ScaleInterval& interval) noexcept {
  return std::visit(base::Overloaded{
                        [](const ScaleInterval::Ratio& r) -> std::optional<double> {
                          // A zero denominator would give an infinite ratio, and a zero numerator
                          // would silence the degree and break any division by it.
                          if (r.numerator == 0 || r.denominator == 0) return std::nullopt;
                          // Both terms are widened before dividing; an integer division would turn
                          // 3/2 into 1.
                          return static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
                        },
                        [](const ScaleInterval::Cents& c) -> std::optional<double> {
                          if (!std::isfinite(c.value)) return std::nullopt;
                          // 1200 cents double the frequency, so 1200 gives 2.0 and -1200 gives
                          // 0.5.
                          return std::exp2(c.value / 1200.0);
                        },
                    },
                    interval.value);
}

// Turns each key into a scale degree, the degree into a ratio, and the ratio into a frequency
// relative to the reference key. It refuses an empty scale, a bad interval, a reference out of
// range or an unmapped reference key; a key that is merely unmapped is skipped.
std::expected<KeyTable, ModularPatchError> scale_keys(const PatchTuning::Scale& scale) {
  const std::vector<ScaleInterval>& intervals = scale.scale.intervals;
  if (intervals.empty()) return invalid_tuning("scale \"" + scale.scale.name + "\" has no intervals");
  // Degree 0 is the unison and is not among the listed intervals, so it is put in front and
  // interval i lands at ratios[i + 1].
  std::vector<double> ratios{1.0};
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    const auto r = interval_ratio(intervals[i]);
    if (!r) return invalid_tuning("scale interval " + std::to_string(i + 1) + " is zero or not finite");
    ratios.push_back(*r);
  }
  const std::int64_t n = static_cast<std::int64_t>(intervals.size());
  // The last interval is the period at which the scale repeats. It enters through the power below,
  // since the index there stops at n - 1.
  const double period = ratios.back();
  // Splits a degree into whole periods and a step within one. With 12 intervals and a period of 2,
  // degree -1 gives octave -1 and step 11, hence 0.5 * ratios[11].
  const auto ratio_of = [&](std::int64_t d) {
    const std::int64_t octave = floor_div(d, n);
    return std::pow(period, static_cast<double>(octave)) * ratios[static_cast<std::size_t>(d - octave * n)];
  };
  const KeyboardMapping& map = scale.mapping;
  const std::int64_t m = static_cast<std::int64_t>(map.degrees.size());
  const auto degree_of = [&](std::int64_t key) -> std::optional<std::int64_t> {
    if (key < map.first_key || key > map.last_key) return std::nullopt;
    const std::int64_t offset = key - map.middle_key;
    // With an empty mapping each key in range is its own degree, counted from the middle key.
    // Returning here also keeps m = 0 out of the division below.
    if (m == 0) return offset;
    const std::int64_t octave = floor_div(offset, m);
    const auto& degree = map.degrees[static_cast<std::size_t>(offset - octave * m)];
    if (!degree) return std::nullopt;
    // Each repeat of the mapping moves by formal_octave degrees, which need not equal m. With 12
    // entries, formal_octave 12 and middle key 60, key 59 has offset -1, octave -1 and entry 11;
    // if that entry holds 11, the degree is 11 - 12 = -1.
    return *degree + static_cast<std::int64_t>(map.formal_octave) * octave;
  };
  if (!reference_in_range(map.reference_hz)) return invalid_tuning("scale reference frequency is outside 1e-6 to 1e6 Hz");
  const auto reference_degree = degree_of(map.reference_key);
  if (!reference_degree) return invalid_tuning("scale reference key " + std::to_string(map.reference_key) + " is unmapped");
  // Dividing by this ratio below pins the reference key to reference_hz, whichever degree it has.
  const double reference_ratio = ratio_of(*reference_degree);
  KeyTable table;
  table.reference_hz = map.reference_hz;
  for (std::int64_t key = 0; key < 128; ++key) {
    const auto degree = degree_of(key);
    if (!degree) continue;
    const double f = map.reference_hz * (ratio_of(*degree) / reference_ratio);
    // A very large or small period can overflow or underflow the power; such a key gets 0.0
    // instead of an unusable frequency.
    table.frequencies[static_cast<std::size_t>(key)] = std::isfinite(f) && f > 0.0 ? f : 0.0;
  }
  return table;
}

// Copies as many entries as both the list and the table hold; surplus entries are ignored.
// Missing, non-finite, zero and negative entries become 0.0.
std::expected<KeyTable, ModularPatchError> listed_keys(const PatchTuning::KeyFrequencies& list) {
  KeyTable table;
  for (std::size_t key = 0; key < table.frequencies.size() && key < list.frequencies_hz.size(); ++key) {
    const auto& f = list.frequencies_hz[key];
    table.frequencies[key] = f && std::isfinite(*f) && *f > 0.0 ? *f : 0.0;
  }
  const std::size_t reference = list.reference_key;
  // Reading the cleaned table, not the list, lets one zero test catch an index past the end, a
  // missing entry and an invalid one.
  const double hz = reference < table.frequencies.size() ? table.frequencies[reference] : 0.0;
  if (hz == 0.0) return invalid_tuning("reference key " + std::to_string(reference) + " has no frequency");
  if (!reference_in_range(hz)) return invalid_tuning("reference key frequency is outside 1e-6 to 1e6 Hz");
  table.reference_hz = hz;
  return table;
}

}  // namespace

std::expected<KeyTable, ModularPatchError> key_table(const PatchTuning& tuning) {
  return std::visit(base::Overloaded{
                        [](const PatchTuning::EqualTemperament&) -> std::expected<KeyTable, ModularPatchError> {
                          return KeyTable{equal_temperament_keys(), 440.0, true};
                        },
                        [](const PatchTuning::Scale& scale) { return scale_keys(scale); },
                        [](const PatchTuning::KeyFrequencies& list) { return listed_keys(list); },
                    },
                    tuning.value);
}

// Checks and converts each frame, stopping at the first fault. A frame may hold more partials than
// its reader needs, and the extra ones are checked and kept too; a shorter one is refused.
std::expected<PreparedSpectrum, SpectralFrameError> prepare_spectrum(const PatchSpectrum& spectrum,
                                                                     std::size_t partials) {
  const std::string name = "spectrum " + std::to_string(spectrum.id.value);
  if (spectrum.frames.empty()) return std::unexpected(SpectralFrameError{SpectralFrameError::FrameShape{name + " has no frames"}});
  PreparedSpectrum out;
  for (std::size_t f = 0; f < spectrum.frames.size(); ++f) {
    const auto& frame = spectrum.frames[f];
    if (frame.size() < partials) {
      return std::unexpected(SpectralFrameError{SpectralFrameError::FrameShape{
          name + " frame " + std::to_string(f) + " holds " + std::to_string(frame.size()) + " partials; its reader needs " +
          std::to_string(partials)}});
    }
    std::vector<SpectrumEntry> entries;
    for (std::size_t p = 0; p < frame.size(); ++p) {
      const SpectrumPartial& partial = frame[p];
      const auto bad = [&](const char* what) {
        return std::unexpected(SpectralFrameError{SpectralFrameError::FrameValue{what, f, p}});
      };
      if (!std::isfinite(partial.ratio)) return bad("ratio");
      if (!std::isfinite(partial.level)) return bad("level");
      if (!std::isfinite(partial.phase)) return bad("phase");
      SpectrumEntry e;
      const double level = partial.level;
      // Phase is counted in turns. A phase of 0.25 gives an angle of pi / 2, so the sine weight is
      // about 0 and the cosine weight equals the level; the weighted pair sums to level * sin(x +
      // angle).
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(partial.phase);
      e.sine = level * std::cos(angle);
      e.cosine = level * std::sin(angle);
      e.phase = partial.phase;
      e.ratio = partial.ratio;
      e.amplitude = partial.level;
      e.phase32 = partial.phase;
      entries.push_back(e);
    }
    out.frames.push_back(std::move(entries));
  }
  // The phase step toward the same partial of the next frame, unwrapped.
  for (std::size_t f = 0; f + 1 < out.frames.size(); ++f) {
    auto& here = out.frames[f];
    const auto& next = out.frames[f + 1];
    // Runs after all frames are converted because it reads the following one. The difference is
    // not wrapped: 0.9 to 0.1 gives -0.8, not 0.2. The last frame, and partials the next frame
    // lacks, keep their initial step.
    for (std::size_t p = 0; p < here.size() && p < next.size(); ++p) here[p].phase_step = next[p].phase - here[p].phase;
  }
  return out;
}

// Adds up work for one sample, which runs q sub-steps. With q = 4 and 10 nodes, NodeEvaluations is
// 40. Parameter slots and the two moment limits are not scaled by q.
GraphWork work_model(const CompiledPatch& program) {
  const std::uint64_t q = quality_sub_steps(program.quality);
  GraphWork work;
  const auto add = [&](GraphWorkDimension d, std::uint64_t n) { work.counts[static_cast<std::size_t>(d)] += n; };
  add(GraphWorkDimension::GraphSamples, q);
  add(GraphWorkDimension::NodeEvaluations, q * program.nodes.size());
  std::uint64_t cables = 0;
  std::uint64_t modulations = 0;
  std::uint64_t slots = 0;
  for (const CompiledNode& node : program.nodes) {
    cables += node.cables.size();
    // Terms are counted, not expressions, so an expression with three terms weighs as much as
    // three cables.
    for (const ModulationExpression& e : node.modulation.expressions) modulations += e.term_count;
    slots += parameter_descriptors(node.kind).size();
    const std::uint64_t count = node.kind.count;
    switch (node.kind.type) {
      case NodeType::StateVariableFilter: add(GraphWorkDimension::SvfSteps, q); break;
      case NodeType::LadderFilter: add(GraphWorkDimension::LadderSteps, q); break;
      case NodeType::FmOperator: add(GraphWorkDimension::FmSteps, q); break;
      case NodeType::Wavetable:
        add(GraphWorkDimension::WavetableSteps, q);
        if (node.laws.phase_source == PhaseSourceLaw::Moment20) {
          add(GraphWorkDimension::MomentSteps, q);
          // These limits are added once for each Moment20 wavetable, so two such nodes double
          // them.
          add(GraphWorkDimension::MomentCandidateLimit, 16384);
          add(GraphWorkDimension::MomentComponentLimit, 81920);
        }
        break;
      // Kinds that multiply by count do one step per element: a count of 64 at q = 2 adds 128.
      case NodeType::Additive: add(GraphWorkDimension::AdditiveSteps, q * count); break;
      case NodeType::Envelope:
      case NodeType::ContourEnvelope:
      case NodeType::FunctionGenerator: add(GraphWorkDimension::EnvelopeSteps, q); break;
      case NodeType::SpectralMorph: add(GraphWorkDimension::MorphSteps, q * count); break;
      case NodeType::SamplePlayer: add(GraphWorkDimension::SampleSteps, q); break;
      case NodeType::Granular: add(GraphWorkDimension::GrainSteps, q * count); break;
      case NodeType::Unison: add(GraphWorkDimension::UnisonSteps, q * count); break;
      case NodeType::Slew: add(GraphWorkDimension::SlewSteps, q); break;
      case NodeType::Noise: add(GraphWorkDimension::NoiseSteps, q); break;
      case NodeType::ColoredNoise:
      case NodeType::PhysicalNoise: add(GraphWorkDimension::NoiseSteps, q * count); break;
      // Other kinds have no dimension of their own here, but still count as node evaluations,
      // cables and slots.
      default: break;
    }
  }
  add(GraphWorkDimension::CableEvaluations, q * (cables + modulations));
  add(GraphWorkDimension::ParameterSlots, slots);
  return work;
}

}  // namespace synth::patch_compile
