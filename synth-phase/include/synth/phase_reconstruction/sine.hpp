#pragma once
// sin(2 pi x) for x in cycles from the cubic table; 0 for a non-finite x.
#include <array>

#include "synth/phase_reconstruction/tables.hpp"

namespace synth::sine {

double evaluate_one(const SineTable& table, double x) noexcept;

// 32 phases at once; every level gives the scalar form's bits.
void evaluate32(VectorLevel level, const SineTable& table, const double* phases, double* out) noexcept;

}  // namespace synth::sine
