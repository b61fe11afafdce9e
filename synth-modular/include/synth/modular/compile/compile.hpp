#pragma once
// Turning a modular patch into the compiled program its voices share. The
// patch is checked against its schema first; then every node, cable,
// modulation, macro, tuning and asset is checked, so that the program the
// builder assembles has only shapes the voices can build. The pieces the
// compiler derives on its own (key table, prepared spectra, work model)
// are exposed for the instrument and its tests.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "synth/modular/nodes/sources/partials.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/program/compiled_patch.hpp"

namespace synth::patch_compile {

// The frequency of every key (0 for an unmapped key) and the reference
// frequency; `standard` only for equal temperament from A4 = 440 Hz.
struct KeyTable {
  std::array<double, 128> frequencies{};
  double reference_hz = 440.0;
  bool standard = false;
};

// Equal temperament: 440 x 2^((k - 69) / 12). A scale maps key k in
// first..last to degree degrees[(k - middle) mod M] + formal octave x
// floor((k - middle) / M) (M = 0: k - middle), and degree d to
// period^floor(d / N) x r(d mod N) over its N intervals (r(0) = 1, the
// period the last interval), scaled so that the reference key sounds at
// the reference frequency. Key frequencies are taken as given (absent,
// non-finite or not positive: 0) with the reference key's as reference.
// An unmapped reference key, a reference outside 1e-6..1e6 Hz, a scale
// without intervals, a zero ratio term or non-finite cents is
// `InvalidTuning`.
std::expected<KeyTable, ModularPatchError> key_table(const PatchTuning& tuning);

// A spectrum's frames as the spectral morph reads them: sine = level x
// cos(2 pi phase), cosine = level x sin(2 pi phase), and the phase step
// toward the same partial of the next frame (0 in the last). Every frame
// must hold at least `partials` entries; no frames, a short frame or a
// non-finite ratio, level or phase is refused with its place.
std::expected<PreparedSpectrum, SpectralFrameError> prepare_spectrum(const PatchSpectrum& spectrum,
                                                                     std::size_t partials);

// The work of one voice for one output frame at the program's quality.
GraphWork work_model(const CompiledPatch& program);

// Whatever a voice could not build from a compiled program, refused with a
// text naming the node: a shape outside its kernel's range, or authored
// values that do not fit the layout planned for them (another precision
// than the target law's, or not one per catalogue parameter). The compiler
// runs it last.
std::expected<void, ModularPatchError> check_buildable(const CompiledPatch& program);

// The oscillator variant of a node's phase, tuning and precision laws: 0
// (legacy phase and tuning), 1 (accurate phase), 2 (accurate phase and
// binary64 tuning), 3 (binary64 precision); 4 marks legacy phase with
// binary64 tuning, which no oscillator state builds.
std::uint8_t oscillator_variant(const PatchNode& node) noexcept;

}  // namespace synth::patch_compile
