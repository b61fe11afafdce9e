#pragma once
// Preparation of one patch wavetable, on the thread that compiles the patch:
// the frames are analysed once in binary64 (mean and harmonics), then turned
// into the point-law bank and into the moment-law template.
#include <complex>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "synth/wavetable/bank.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"
#include "synth/wavetable/reconstruction/template.hpp"

namespace synth::wavetable_preparation {

inline constexpr std::uint64_t kMaximumHarmonics = 512;  // a template's harmonic cap

// One frame of length L: its mean and c_h = (1/L) sum_n x[n] e^(-2 pi i h n / L)
// for h = 1 .. floor((L - 1) / 2), so that the frame is
// mean + sum_h 2 Re(c_h e^(2 pi i h n / L)) (an even length's Nyquist bin is dropped).
struct FrameSpectrum {
  double mean = 0.0;
  std::vector<std::complex<double>> harmonics;  // harmonics[h - 1] = c_h
};

// Frames must be non-empty and finite (a broken invariant otherwise).
FrameSpectrum analyse_frame(std::span<const float> frame);
std::vector<FrameSpectrum> analyse_frames(std::span<const std::vector<float>> frames);

// Level 0 holds the frames as given when they all share one power-of-two
// length, else each frame resynthesised at the smallest power of two at
// least as long as the longest; each further level halves the harmonic limit
// while it stays at least 1. At least one frame (a broken invariant otherwise).
WavetableBank prepare_bank(std::span<const std::vector<float>> frames);
WavetableBank prepare_bank(std::span<const std::vector<float>> frames, std::span<const FrameSpectrum> spectra);

// The moment-law template: 1 to 256 frames (a broken invariant otherwise).
// A coefficient, bound or cell that is not finite gives HarmonicPreparation,
// TaylorPreparation or ReaderPreparation.
std::expected<std::shared_ptr<const WavetableTemplate>, WavetableMixtureError> prepare_template(
    std::span<const std::vector<float>> frames);
std::expected<std::shared_ptr<const WavetableTemplate>, WavetableMixtureError> prepare_template(
    std::span<const FrameSpectrum> spectra);

}  // namespace synth::wavetable_preparation
