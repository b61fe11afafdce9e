/*
 * Builds a band-limited wavetable bank from raw frames and their spectra. Frames are brought to
 * one power-of-two length, then each further level is resynthesised with half as many harmonics as
 * the one before, down to a single harmonic. The spectra must match the frames one to one and in
 * order.
 */
#include <bit>
#include <complex>

#include "base/invariant.hpp"
#include "synth/wavetable/preparation/preparation.hpp"
#include "wavetable/preparation/spectrum.hpp"

namespace synth::wavetable_preparation {

WavetableBank prepare_bank(std::span<const std::vector<float>> frames) {
  return prepare_bank(frames, analyse_frames(frames));
}

WavetableBank prepare_bank(std::span<const std::vector<float>> frames, std::span<const FrameSpectrum> spectra) {
  if (frames.empty()) base::invariant_failure("wavetable has at least one frame");
  if (spectra.size() != frames.size()) base::invariant_failure("wavetable analysis covers every frame");
  std::uint64_t longest = 0;
  bool same_length = true;
  for (const std::vector<float>& frame : frames) {
    if (frame.empty()) base::invariant_failure("wavetable frames are non-empty");
    same_length = same_length && frame.size() == frames.front().size();
    if (frame.size() > longest) longest = frame.size();
  }
  // The given samples are kept for the first level if they already share a power-of-two length.
  // Otherwise even that level is resynthesised: a longest frame of 600 samples gives 1024.
  const bool as_given = same_length && std::has_single_bit(longest);
  const std::uint64_t length = std::bit_ceil(longest);

  const std::vector<std::complex<double>> roots = inverse_roots(length);
  std::vector<std::complex<double>> scratch;
  auto level_frames = [&](std::uint64_t limit) {
    std::vector<std::vector<float>> out(frames.size(), std::vector<float>(length));
    for (std::size_t f = 0; f < frames.size(); f += 2) {
      // With an odd number of frames the last one is transformed alone.
      const bool pair = f + 1 < frames.size();
      resynthesise_pair(spectra[f], pair ? &spectra[f + 1] : nullptr, limit, roots, scratch, out[f],
                        pair ? &out[f + 1] : nullptr);
    }
    return out;
  };
  std::vector<WavetableBankLevel> levels;
  WavetableBankLevel first;
  first.harmonic_limit = static_cast<float>(length) * 0.5f;
  first.frames = as_given ? std::vector<std::vector<float>>(frames.begin(), frames.end()) : level_frames(length);
  levels.push_back(std::move(first));
  // Length 16 gives limits 4, 2 and 1 after a first level labelled 8; lengths below 4 get no
  // further level.
  for (std::uint64_t limit = length / 4; limit >= 1; limit /= 2) {
    levels.push_back({static_cast<float>(limit), level_frames(limit)});
  }
  auto bank = WavetableBank::create(std::move(levels));
  if (!bank) base::invariant_failure("prepared wavetable bank has power-of-two frames");
  return std::move(*bank);
}

}  // namespace synth::wavetable_preparation
