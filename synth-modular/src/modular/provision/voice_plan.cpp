// `VoiceStoragePlan::plan` and the resource lists: the whole voice layout of
// an instrument. It sizes the voice records themselves and their pool, so it
// is defined here, above the voice runtime, beside the storage recipe that
// asks for it.
#include "synth/modular/storage/voice.hpp"

#include <algorithm>
#include <cmath>

#include "base/num.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/provision/recipe.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/instruments/voice/pool.hpp"

namespace synth {

namespace {

using dsp::StorageSize;

float sanitized_sample_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return std::round(base::fclamp(rate, 8000.0f, 384000.0f));
}

bool any_law(const CompiledPatch& program, PhaseSourceLaw law) noexcept {
  return std::any_of(program.nodes.begin(), program.nodes.end(),
                     [law](const CompiledNode& node) { return node.laws.phase_source == law; });
}

StorageSize array_of(std::uint64_t count, std::uint64_t element) noexcept {
  return count == 0 ? StorageSize{} : StorageSize{count * element, 1};
}

}  // namespace

dsp::StorageSize resource_list_storage(std::size_t nodes, std::size_t wavetable_entries, std::size_t samples,
                                       std::size_t banks, std::size_t spectra) noexcept {
  StorageSize size = array_of(wavetable_entries, sizeof(MomentBankEntry));
  for (const StorageSize list : {array_of(samples, sizeof(PreparedPatchSample)),
                                 array_of(banks, sizeof(std::shared_ptr<const WavetableBank>)),
                                 array_of(spectra, sizeof(std::shared_ptr<const PreparedSpectrum>))}) {
    size.bytes += list.bytes;
    size.allocations += list.allocations;
  }
  if (nodes != 0) {
    size.bytes += nodes * (sizeof(std::optional<CombLayout>) + sizeof(std::optional<dsp::SharedBacking<GrainWindowTable>>));
    size.allocations += 2;
  }
  return size;
}

std::expected<VoiceStoragePlan, NodeStorageError> VoiceStoragePlan::plan(const CompiledPatch& program,
                                                                         float sample_rate,
                                                                         std::uint64_t voice_count) {
  return plan(program, sample_rate, voice_count, program.assets.wavetables);
}

std::expected<VoiceStoragePlan, NodeStorageError> VoiceStoragePlan::plan(const CompiledPatch& program,
                                                                         float sample_rate, std::uint64_t voice_count,
                                                                         std::size_t wavetable_slots) {
  // 1.-3. Rate, voice slots and the node limit.
  const float rate = sanitized_sample_rate(sample_rate);
  const bool monophonic = program.monophonic.has_value();
  const std::uint64_t slots = monophonic ? 1 : voice_count == 0 ? 1 : std::min(voice_count, kMaximumVoices);
  if (program.nodes.size() > kMaximumNodes) return std::unexpected(NodeStorageError::InvalidShape);

  // 8 (first, so that a malformed node is refused before its storage is
  // planned). The matrix rows.
  const ValuePrecision matrix_precision = program.precision.targets;
  const std::uint64_t value_bytes = matrix_precision == ValuePrecision::Binary64 ? 8 : 4;
  std::vector<MatrixRow> rows;
  rows.reserve(program.nodes.size());
  StorageSize matrix = array_of(program.nodes.size(), sizeof(ParameterValues));
  for (const CompiledNode& node : program.nodes) {
    const std::size_t count = parameter_descriptors(node.kind).size();
    if (count != node.parameters.size()) return std::unexpected(NodeStorageError::InvalidShape);
    rows.push_back(MatrixRow{matrix_precision, static_cast<std::uint32_t>(count), count * value_bytes});
    matrix.bytes += count * value_bytes;
    matrix.allocations += count == 0 ? 0 : 1;
  }

  // 4.-7. Every node's storage and the voice's buffers at the internal rate.
  const float internal_rate = static_cast<float>(quality_sub_steps(program.quality)) * rate;
  auto built = build(program, internal_rate);
  if (!built) return std::unexpected(built.error());
  VoiceStoragePlan out = std::move(*built);
  out.sample_rate = rate;
  out.internal_rate = internal_rate;
  out.monophonic = monophonic;
  out.voice_slots = slots;
  out.matrix_rows = std::move(rows);
  out.matrix = matrix;
  out.moment20 = any_law(program, PhaseSourceLaw::Moment20);

  // The records a voice makes itself, by the output return its laws give.
  PreparedResources law;
  if (!program.legacy_return) {
    law.return_law = ReturnLaw::FilteredShared;
    law.output_return = ReturnResources{};
  }
  auto per_voice = out.total.checked_add(ModularVoice::record_storage(program, law));
  if (!per_voice) return std::unexpected(per_voice.error());
  out.per_voice = *per_voice;

  // 9. The voice pool, or the one voice of a monophonic patch.
  StorageSize pool = array_of(1, sizeof(ModularVoice));
  if (!monophonic) {
    auto polyphonic = VoicePool<ModularVoice>::storage_size(slots);
    if (!polyphonic) return std::unexpected(polyphonic.error());
    pool = *polyphonic;
  }

  // 10.-11. All voices once, and twice with the render history.
  auto voices = out.per_voice.checked_scale(slots);
  auto matrices = out.matrix.checked_scale(2);
  if (!voices || !matrices) return std::unexpected(NodeStorageError::CapacityOverflow);
  auto single = StorageSize::checked_total4(*voices, pool, *matrices,
                                            resource_list_storage(program.nodes.size(), wavetable_slots, program.samples.size(),
                                                                  program.wavetables.size(), program.spectra.size()));
  if (!single) return std::unexpected(single.error());
  out.single = *single;
  auto twice = out.single.checked_scale(2);
  if (!twice) return std::unexpected(twice.error());
  auto doubled = twice->checked_add(StorageSize{sizeof(RenderHistoryRecord), 1});
  if (!doubled) return std::unexpected(doubled.error());
  out.doubled = *doubled;
  return out;
}

}  // namespace synth
