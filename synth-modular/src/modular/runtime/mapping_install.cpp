/*
 * Moves running voices to a new program that differs from the old one only in its modulation
 * mappings. Preflight compares the host, the prepared mapping and the voices without changing
 * them, and returns false at the first mismatch. Install must follow a successful preflight of the
 * same slot, because it repeats only a few of the checks and aborts where those fail. It works by
 * swapping, so the replaced overlays and program references end up in the prepared mapping and are
 * not destroyed during the install.
 */
#include "synth/modular/runtime/mapping_install.hpp"

#include <bit>

#include "base/invariant.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth {

namespace {

// An overlay fits a plan: the plan's shape, or none for a plan without
// targets.
bool fits(const std::optional<EffectiveOverlay>& overlay, const ModulationPlan& plan) noexcept {
  return overlay ? overlay->matches_plan(plan) : plan.target_count() == 0;
}

std::span<MappingInstallRecord> slot_records(PreparedMapping& mapping, std::size_t slot) noexcept {
  // The records of both slots lie in one array, one block after the other. With 8 voices per slot,
  // slot 0 owns records 0 to 7 and slot 1 owns 8 to 15.
  const std::uint64_t c = mapping.voices_per_slot;
  if (slot > 1) base::invariant_failure_abort("assertion failed: a prepared mapping has two slots");
  if ((slot + 1) * c > mapping.records.size()) {
    base::invariant_failure_abort("assertion failed: the slot's records lie within the prepared records");
  }
  return std::span<MappingInstallRecord>(mapping.records).subspan(slot * c, c);
}

}  // namespace

// The binding holds plain pointers and owns nothing, so it is valid only while the program's
// assets live. Fields that do not concern the node's type stay as constructed, which lets two
// bindings be compared whole.
NodeResourceBinding NodeResourceBinding::of(const CompiledPatch& program, std::size_t node) noexcept {
  const CompiledNode& row = program.nodes[node];
  NodeResourceBinding out;
  out.kind = row.kind.word();
  // The prepared assets a node reads by its index, by identity; an index
  // beyond the patch's list binds none.
  switch (row.kind.type) {
    case NodeType::Wavetable:
      if (row.wavetable_bank < program.wavetables.size()) {
        const CompiledWavetable& table = program.wavetables[row.wavetable_bank];
        out.wavetable = table.bank.get();
        if (table.entry) out.mixture = table.entry->prepared.get();
      }
      break;
    case NodeType::SpectralMorph:
      if (row.spectrum < program.spectra.size()) out.spectrum = program.spectra[row.spectrum].prepared.get();
      break;
    case NodeType::SamplePlayer:
    case NodeType::Granular: {
      // A row with granular data takes the sample index from there, and otherwise uses its own.
      const std::uint32_t index = row.granular ? row.granular->sample : row.sample;
      if (index < program.samples.size()) out.sample = program.samples[index].prepared.get();
      break;
    }
    default: break;
  }
  return out;
}

bool ModularVoice::holds_backing(const dsp::SharedBacking<PoolHandleCell>* backing) const noexcept {
  // When either side has no backing, the answer is true only if both have none; otherwise both
  // must refer to the same block.
  if (backing == nullptr || !backing_) return backing == nullptr && !backing_;
  return backing_->same_block(*backing);
}

bool ModularVoice::preflight_mapping(const CompiledPatch* old_program, const CompiledPatch* new_program,
                                     const MappingInstallRecord& record, std::span<const std::uint32_t> nodes,
                                     std::size_t expected, float sample_rate, float internal_rate,
                                     const dsp::SharedBacking<PoolHandleCell>* backing) const noexcept {
  // Programs are matched by address, not by content, and a null program never matches.
  if (program_.get() != old_program || old_program == nullptr) return false;
  if (record.program.get() != new_program || new_program == nullptr) return false;
  if (!holds_backing(backing)) return false;
  // The rates must agree bit for bit, so a NaN rate matches the same NaN, which an ordinary
  // comparison would refuse.
  if (std::bit_cast<std::uint32_t>(sample_rate_) != std::bit_cast<std::uint32_t>(sample_rate)) return false;
  if (std::bit_cast<std::uint32_t>(internal_rate_) != std::bit_cast<std::uint32_t>(internal_rate)) return false;
  if (nodes_.size() != new_program->node_count() || nodes_.size() != old_program->node_count()) return false;
  if (nodes.size() != expected || record.overlays.size() != expected) return false;
  // The node list and the overlays run in parallel: overlays[j] belongs to node nodes[j]. Both
  // directions are checked, the installed overlay against the old plan and the prepared one
  // against the new plan.
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    const std::uint32_t i = nodes[j];
    if (i >= nodes_.size()) return false;
    if (!fits(nodes_[i].overlay, old_program->nodes[i].modulation)) return false;
    if (!fits(record.overlays[j], new_program->nodes[i].modulation)) return false;
  }
  return true;
}

void MappingInstall::apply_targets(ModularVoice& voice, MappingInstallRecord& record,
                                   std::span<const std::uint32_t> nodes, std::size_t count) noexcept {
  // After a successful preflight the lengths are equal and this limit cuts nothing off.
  const std::size_t n = record.overlays.size() < count ? record.overlays.size() : count;
  for (std::size_t j = 0; j < n && j < nodes.size(); ++j) {
    if (nodes[j] >= voice.nodes_.size()) base::invariant_failure_abort("assertion failed: affected node within the voice");
    NodeRuntime& node = voice.nodes_[nodes[j]];
    // The controls go back to their unmodulated values first, so the new
    // overlay never takes a modulated value for a base.
    if (node.overlay) {
      if (node.has_wide_controls()) {
        // The binary64 bases are restored first and the float copies are then derived from them,
        // so both views of a control agree before the swap.
        node.overlay->load_wide_bases(node.wide_controls);
        const std::size_t m = node.controls.size() < node.wide_controls.size() ? node.controls.size() : node.wide_controls.size();
        for (std::size_t i = 0; i < m; ++i) node.controls[i] = static_cast<float>(node.wide_controls[i]);
      } else {
        node.overlay->load_bases(node.controls);
      }
    }
    // The old overlay moves into the record. A node that loses its last target receives an empty
    // optional here, and has_overlay follows it to false.
    node.overlay.swap(record.overlays[j]);
    node.has_overlay = node.overlay.has_value();
  }
  // The program changes only after the overlays, and the record then keeps the voice's old program
  // reference.
  voice.program_.swap(record.program);
  voice.rendered_ = false;
  // The overlays swapped may have another shape.
  voice.structure_.renew();
}

bool mapping_install::preflight(const MappingHost& host, const PreparedMapping& mapping, std::size_t slot) noexcept {
  const std::uint64_t c = mapping.voices_per_slot;
  if (slot > 1) base::invariant_failure_abort("assertion failed: a prepared mapping has two slots");
  if ((slot + 1) * c > mapping.records.size()) {
    base::invariant_failure_abort("assertion failed: the slot's records lie within the prepared records");
  }
  // 1. The host runs the program the mapping was prepared against.
  if (host.program.get() != mapping.old_program.get() || host.program == nullptr) return false;
  // 2. The slot was prepared, for the new program.
  const std::shared_ptr<const CompiledPatch>& next = mapping.slot_programs[slot];
  if (next == nullptr || next.get() != mapping.new_program.get()) return false;
  // 3., 4. Rate and voices.
  if (!(host.sample_rate == mapping.sample_rate)) return false;
  // Both the stated count and the actual span must equal the slot's size, since the voice index
  // selects a record further down.
  if (host.voice_count != c || host.voices.size() != c) return false;
  // 5. Nodes and their resources: only mappings may differ. Every node of
  // the new program binds the very assets the host's node does.
  const CompiledPatch& program = *next;
  const CompiledPatch& installed = *host.program;
  // The counts must agree before the loop, which indexes both programs with the same i.
  if (host.node_count != program.node_count() || host.node_tables != program.node_count() ||
      installed.node_count() != program.node_count()) {
    return false;
  }
  for (std::size_t i = 0; i < program.node_count(); ++i) {
    // Assets are compared by address. A node whose table index changed still passes if the new
    // index leads to the same prepared object.
    if (!(NodeResourceBinding::of(installed, i) == NodeResourceBinding::of(program, i))) return false;
  }
  // 6. Every voice takes its record.
  for (std::uint64_t v = 0; v < c; ++v) {
    // Voice v uses record slot * c + v: with 8 voices, voice 3 of slot 1 takes record 11.
    if (!host.voices[v].preflight_mapping(mapping.old_program.get(), mapping.new_program.get(),
                                          mapping.records[slot * c + v], mapping.nodes, mapping.nodes.size(),
                                          mapping.sample_rate, mapping.internal_rate, host.backing)) {
      return false;
    }
  }
  return true;
}

void mapping_install::install(MappingHost& host, PreparedMapping& mapping, std::size_t slot) noexcept {
  const std::span<MappingInstallRecord> records = slot_records(mapping, slot);
  for (std::size_t v = 0; v < host.voices.size(); ++v) {
    if (v >= records.size()) base::invariant_failure_abort("internal error: entered unreachable code: preflighted mapping voice");
    MappingInstall::apply_targets(host.voices[v], records[v], mapping.nodes, mapping.nodes.size());
  }
  std::shared_ptr<const CompiledPatch>& next = mapping.slot_programs[slot];
  if (next == nullptr) base::invariant_failure_abort("internal error: entered unreachable code: preflighted mapping host");
  // The host switches last, after its voices. The slot now holds the old program, so a second
  // preflight of this slot fails unless the two programs are one and the same.
  host.program.swap(next);
}

}  // namespace synth
