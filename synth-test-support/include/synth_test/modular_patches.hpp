#pragma once
// Compiled modular patches, and play settings, the instrument's tests and
// benchmarks use.
#include <cstdint>
#include <memory>

#include "synth/modular/control/instrument_parameters.hpp"
#include "synth/modular/program/compiled_patch.hpp"

namespace synth_test {

// Every part of a patch (signals, parameters, targets, mappings) in binary64
// when `wide`, else the binary32 default.
synth::PatchPrecision patch_precision(bool wide);

// A subtractive voice: a saw and a pulse oscillator (nodes 1, 2) into a
// mixer (3), a state-variable filter (4, cutoff 1500 Hz) and a VCA (5)
// driven by an envelope (6), an LFO (7, 3 Hz) on the filter cutoff, into
// the output (8). `wide` runs every part in binary64; `quality` is the
// quality byte (0, 1, 2).
std::shared_ptr<const synth::CompiledPatch> subtractive_modular_patch(bool wide, std::uint8_t quality);

// The fallback monophonic configuration with `glide` as its glide.
synth::MonoConfig mono_config(synth::GlideLaw glide);
// Default instrument parameters playing monophonically with `glide`.
synth::InstrumentParameters monophonic_parameters(synth::GlideLaw glide);

}  // namespace synth_test
