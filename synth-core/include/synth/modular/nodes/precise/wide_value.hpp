#pragma once
// The value nodes of a binary64 graph (`sample_hold` and `unit_delay`
// marked for binary64 signals), held inline in the node record. The patch
// node kind chooses the family when the state is built; the state then
// stores the family as its sub-kind byte, and one table maps the two.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "synth/modular/program/node_kind.hpp"

namespace synth {

struct WideValueState {
  std::uint8_t sub_kind = 0;
  // Sample-and-hold: the held value; unit delay: the value held between
  // the two passes of the binary64 graph step.
  double held = 0.0;
  // Sample-and-hold: the trigger was high in the last sample.
  std::uint8_t armed = 0;
};

namespace wide_value {

// The sub-kind byte of each family.
inline constexpr std::uint8_t kSampleHold = 2;
inline constexpr std::uint8_t kSampleHoldBank = 3;
inline constexpr std::uint8_t kSequentialSwitch = 4;
inline constexpr std::uint8_t kUnitDelay = 5;

struct FamilyCode {
  NodeType type;
  std::uint8_t sub_kind;
};

// The one map between the patch node kinds and the stored sub-kinds.
inline constexpr std::array<FamilyCode, 4> kFamilies{{
    {NodeType::SampleHold, kSampleHold},
    {NodeType::SampleHoldBank, kSampleHoldBank},
    {NodeType::SequentialSwitch, kSequentialSwitch},
    {NodeType::UnitDelay, kUnitDelay},
}};

std::optional<std::uint8_t> sub_kind_of(NodeType type) noexcept;
std::optional<NodeType> node_type_of(std::uint8_t sub_kind) noexcept;
// Whether the family's state is built (the bank and the switch are not yet).
bool family_is_built(NodeType type) noexcept;

// The state of a node of `type`, held 0 and not armed; a kind without a
// built family stops the program ("compiled wide value family").
WideValueState construct(NodeType type) noexcept;

// One sample. Sample-and-hold: on a rising crossing of input 1 through 0.5
// the held value takes input 0; output 0 is the held value. Unit delay: no
// work (the graph step reads and writes its value around the node pass).
// The dispatcher has zeroed the outputs and sanitises them after.
void process(WideValueState& state, std::span<const double> inputs, std::span<double> outputs) noexcept;

// Held value 0, not armed.
void reset(WideValueState& state) noexcept;
// What a note start does: nothing for these families.
void note_start(WideValueState& state) noexcept;

// Copies the twin's whole state; the families must agree.
void copy_from_checkpoint(WideValueState& live, const WideValueState& twin) noexcept;

}  // namespace wide_value

}  // namespace synth
