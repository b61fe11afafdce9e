#pragma once
// Resynthesis of an analysed frame, shared by the bank preparation and its tests.
#include <complex>
#include <cstdint>
#include <vector>

#include "synth/wavetable/preparation/preparation.hpp"

namespace synth::wavetable_preparation {

// In place a[k] <- sum_n a[n] w^(n k) by radix-2 decimation in time, where
// roots[m] = w^m for m < N / 2 (N = a.size(), a power of two).
void transform(std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& roots);

// `length` samples (a power of two) of mean + sum over h <= limit of
// 2 Re(c_h e^(2 pi i h n / length)), each saturated into binary32.
std::vector<float> resynthesise(const FrameSpectrum& spectrum, std::uint64_t length, std::uint64_t limit);

// e^(2 pi i m / length) for m < length / 2, the roots `resynthesise_pair` takes.
std::vector<std::complex<double>> inverse_roots(std::uint64_t length);

// Two frames at once (the second in the imaginary part of one transform):
// out_first (and *out_second when both are given) must already hold the
// length; scratch is reused between calls.
void resynthesise_pair(const FrameSpectrum& first, const FrameSpectrum* second, std::uint64_t limit,
                       const std::vector<std::complex<double>>& roots, std::vector<std::complex<double>>& scratch,
                       std::vector<float>& out_first, std::vector<float>* out_second);

}  // namespace synth::wavetable_preparation
