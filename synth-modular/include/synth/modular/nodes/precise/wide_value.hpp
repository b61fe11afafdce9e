#pragma once
// The value nodes of a binary64 graph (`sample_hold`, `sample_hold_bank`,
// `sequential_switch` and `unit_delay` marked for binary64 signals), held
// in the node record;
// the bank's large state is boxed once when the voice is built. The patch
// node kind chooses the family when the state is built; the state then
// stores the family as its sub-kind byte, and one table maps the two.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "synth/modular/kinds/node_kind.hpp"
#include "synth/modular/nodes/adapters/sample_hold.hpp"
#include "synth/modular/nodes/adapters/switch.hpp"

namespace synth {

struct WideValueState {
  std::uint8_t sub_kind = 0;
  // Sample-and-hold: the held value; unit delay: the value held between
  // the two passes of the binary64 graph step.
  double held = 0.0;
  // Sample-and-hold: the trigger was high in the last sample.
  std::uint8_t armed = 0;
  // Sample-and-hold bank: the binary64 bank node (null for other families).
  std::unique_ptr<WideHoldBankNode> bank;
  // Sequential switch: its position, stepped on binary64 inputs.
  SequentialSwitchNode sequence;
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
// Whether the family's state is built.
bool family_is_built(NodeType type) noexcept;

// The state of a node of `type`, held 0 and not armed. A bank takes its
// channel count and connection flags from `count` and `ports` (and
// allocates its box: the preparing thread); a switch reads its settings
// from the binary64 controls when given, else the binary32 ones. A kind
// without a built family stops the program ("compiled wide value family").
WideValueState construct(NodeType type, std::uint8_t count = 0, std::span<const CompiledPort> ports = {},
                         std::span<const float> controls = {}, std::span<const double> wide_controls = {});

// One sample. Sample-and-hold: on a rising crossing of input 1 through 0.5
// the held value takes input 0; output 0 is the held value. Unit delay: no
// work (the graph step reads and writes its value around the node pass).
// The dispatcher has zeroed the outputs and sanitises them after. The
// forms without controls serve only the families that read none.
void process(WideValueState& state, std::span<const double> inputs, std::span<double> outputs) noexcept;
// Every family; the bank reads its settings from the controls.
void process(WideValueState& state, std::span<const double> inputs, std::span<const double> controls,
             std::span<double> outputs) noexcept;
void process(WideValueState& state, std::span<const double> inputs, std::span<const float> controls,
             std::span<double> outputs) noexcept;

// Held value 0, not armed; a bank is cleared so that its next frame
// reloads the reset values; a switch re-reads its settings (from the
// binary64 controls when given) and restarts.
void reset(WideValueState& state, std::span<const float> controls = {},
           std::span<const double> wide_controls = {}) noexcept;
// What a note start does when `reset_on_note` (the family's reset control
// at 0.5 or more: control 0 of a bank, 5 of a switch): the family's reset;
// nothing for the other families.
void note_start(WideValueState& state, bool reset_on_note = false, std::span<const float> controls = {},
                std::span<const double> wide_controls = {}) noexcept;

// Copies the twin's whole state; the families must agree.
void copy_from_checkpoint(WideValueState& live, const WideValueState& twin) noexcept;

}  // namespace wide_value

}  // namespace synth
