#pragma once
// Binary64 programs the wide-voice tests share.
#include <cstdint>

#include "modular/program_helpers.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/program/builder.hpp"

namespace synth::modular_test {

// constant (1) -> unit delay (2) with `gain` -> output (3).
inline CompiledPatch held_program(double value, double gain) {
  ProgramBuilder b(binary64());
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::UnitDelay}).node(3, NodeKind{NodeType::Output});
  b.parameter({1, parameter_id(ParameterCode::Value)}, value);
  b.cable({1, 0}, {2, 0}, f64(gain)).cable({2, 0}, {3, 0});
  b.output(3);
  return b.build();
}

// performance (1) -> output (2) from output `output`.
inline CompiledPatch performance_program(std::uint8_t output, std::uint8_t quality = 0) {
  ProgramBuilder b(binary64());
  b.node(1, NodeKind{NodeType::Performance}).node(2, NodeKind{NodeType::Output});
  b.cable({1, output}, {2, 0});
  b.output(2).quality(quality);
  return b.build();
}

}  // namespace synth::modular_test
