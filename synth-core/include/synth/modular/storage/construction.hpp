#pragma once
// The effective value of a node control while a patch's storage is built,
// before any voice exists: the authored value resolved against its
// catalogue row at the construction rate, plus the macro routes that
// target it at the macros' construction values.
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

  // Adds depth x macro value of every route onto (node, control), in the
  // value's precision.
  ParameterValue apply_macro_mappings(std::size_t node, std::size_t control, ParameterValue value) const noexcept;

 private:
  const CompiledPatch* program_;
  float rate_;
};

}  // namespace synth
