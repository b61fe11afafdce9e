#pragma once
// The effective value of a node control while a patch's storage is built,
// before any voice exists: the control law at the construction rate with
// the macros at their initial values.
#include <cstddef>

#include "synth/modular/program/compiled_patch.hpp"

namespace synth {

class StorageConstruction {
 public:
  StorageConstruction(const CompiledPatch& program, float sample_rate) noexcept
      : program_(&program), rate_(sample_rate) {}

  // The control's effective value as binary32 (a binary64 value rounded).
  // A node or control outside the program stops the program.
  float control_value(std::size_t node, std::size_t control) const noexcept;
  // The same in the authored value's own precision.
  ParameterValue effective_value(std::size_t node, std::size_t control) const noexcept;
  // The same from `authored` (the node's authored value of that control,
  // as a copy of the node's values holds it).
  ParameterValue effective_value(std::size_t node, std::size_t control, ParameterValue authored) const noexcept;

 private:
  const CompiledPatch* program_;
  float rate_;
};

}  // namespace synth
