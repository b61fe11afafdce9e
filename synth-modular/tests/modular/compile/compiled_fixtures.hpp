#pragma once
// Compiled programs for the tests that render voices, which cannot see the
// patch records in the same translation unit.
#include <memory>

#include "synth/modular/program/compiled_patch.hpp"

namespace synth::compile_fixtures {

// envelope (1, gate unpatched) -> output (2) left and right.
std::shared_ptr<const CompiledPatch> envelope_to_output();
// constant 0.5 (1) -> output (2) left only.
std::shared_ptr<const CompiledPatch> left_only_output();
// constant 0.5 (1) -> unit delay (2) -> output (3) left; the constant -> right.
std::shared_ptr<const CompiledPatch> unit_delay_chain();

}  // namespace synth::compile_fixtures
