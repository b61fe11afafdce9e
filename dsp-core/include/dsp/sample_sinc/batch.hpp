/*
 * Declares reads of four or eight requests at once: each lane has its own channel buffers,
 * lengths, position and ratio, while one reader and one looping flag serve the whole batch, so
 * looping and non-looping requests need separate calls.
 */
#pragma once
// Four and eight independent windowed-sinc reads in one kernel call.
#include <array>

#include "dsp/sample_sinc/window.hpp"

namespace dsp::sample_sinc {

using Batch4 = std::array<SincReadRequest, 4>;
using Batch8 = std::array<SincReadRequest, 8>;

// Returns a new batch; the caller's requests stay unchanged.
Batch4 reduce_batch4(const Batch4& requests, bool looping) noexcept;
Batch8 reduce_batch8(const Batch8& requests, bool looping) noexcept;
bool direct_window4(const SincReadRequest& request, std::int64_t start, SincWindowPair& out) noexcept;
bool direct_window8(const SincReadRequest& request, std::int64_t start, SincWindowPair& out) noexcept;

void read_batch(std::array<SincPair, 4>& output, const SincReader& reader, const Batch4& requests,
                bool looping) noexcept;
void read_batch_interleaved(std::array<SincPair, 8>& output, const SincReader& reader, const Batch8& requests,
                            bool looping) noexcept;

}  // namespace dsp::sample_sinc
