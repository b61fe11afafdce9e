#pragma once
// Installing a prepared mapping into a running modular instrument: a new
// compiled patch that differs from the running one only in its modulation
// plans, with a ready overlay per voice for every node whose modulation
// changes. The preflight checks that nothing but the mappings differs; the
// install swaps pointers, so the render thread neither allocates nor frees:
// the install records take the old overlays and programs, and their owner
// releases them later.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/runtime/modulation/overlay.hpp"
#include "synth/modular/storage/records.hpp"

namespace synth {

class ModularVoice;

// One voice's share of a prepared mapping: the program the overlays belong
// to and, for each affected node in list order, its new overlay (none when
// the node's new plan has no modulation). After the install it holds the
// voice's previous program and overlays.
struct MappingInstallRecord {
  std::shared_ptr<const CompiledPatch> program;
  std::vector<std::optional<EffectiveOverlay>> overlays;
};

// A mapping prepared away from the render thread for the live instrument
// (slot 0) and its cold twin (slot 1).
struct PreparedMapping {
  std::shared_ptr<const CompiledPatch> old_program;
  std::shared_ptr<const CompiledPatch> new_program;
  // The affected node indices.
  std::vector<std::uint32_t> nodes;
  float sample_rate = 48000.0f;
  float internal_rate = 48000.0f;
  // c voices per slot; slot a uses records a x c .. a x c + c - 1.
  std::uint64_t voices_per_slot = 0;
  std::array<std::shared_ptr<const CompiledPatch>, 2> slot_programs;
  std::vector<MappingInstallRecord> records;
};

// What a node's row binds besides its mappings: its kind and the prepared
// assets it reads, by identity (none for an asset it does not read): the
// wavetable's bank and moment-law template, the spectrum, the sample.
struct NodeResourceBinding {
  NodeKindWord kind{};
  const void* wavetable = nullptr;
  const void* mixture = nullptr;
  const void* spectrum = nullptr;
  const void* sample = nullptr;

  // Node `node` of `program`.
  static NodeResourceBinding of(const CompiledPatch& program, std::size_t node) noexcept;
  friend constexpr bool operator==(const NodeResourceBinding&, const NodeResourceBinding&) = default;
};

// The modular instrument as the install sees it.
struct MappingHost {
  std::shared_ptr<const CompiledPatch>& program;
  float sample_rate = 48000.0f;
  // 1 for a monophonic instrument.
  std::uint64_t voice_count = 0;
  std::uint64_t node_count = 0;
  // The length of the host's per-node tables of prepared resources.
  std::uint64_t node_tables = 0;
  // The shared backing of the host's prepared resources (none without).
  const dsp::SharedBacking<PoolHandleCell>* backing = nullptr;
  std::span<ModularVoice> voices;
};

namespace mapping_install {

// True when slot `slot` of `mapping` fits the host: it runs the old
// program; the slot holds the prepared new program; sample rate, voice
// count, node count and the per-node tables agree, and every node of the
// new program binds the very assets (by identity) the host's node binds;
// every voice holds the host's backing and takes its record. Changes
// nothing.
bool preflight(const MappingHost& host, const PreparedMapping& mapping, std::size_t slot) noexcept;
// After a successful preflight: each voice takes its record, then the host
// takes the slot's program (the slot keeps the old one).
void install(MappingHost& host, PreparedMapping& mapping, std::size_t slot) noexcept;

}  // namespace mapping_install

struct MappingInstall {
  // For the first min(record length, count) affected nodes: the node's
  // current overlay puts the unmodulated controls back, then the node and
  // the record exchange overlays. Then the voice and the record exchange
  // programs, and the voice's rendered flag clears.
  static void apply_targets(ModularVoice& voice, MappingInstallRecord& record, std::span<const std::uint32_t> nodes,
                            std::size_t count) noexcept;
};

}  // namespace synth
