#pragma once
// A forward complex FFT of power-of-two size over separate real and imaginary
// f32 arrays, prepared once and run in place, either in one call or spread
// over many calls with a work budget so that a real-time caller bounds the
// work it does per audio block.
#include <cstdint>
#include <span>
#include <vector>

namespace fft {

// Lengths of the tables that PreparedFft::create builds for one size.
struct FftTableLengths {
  std::uint64_t cosine = 0;
  std::uint64_t sine = 0;
  std::uint64_t swap_pairs = 0;

  friend bool operator==(const FftTableLengths&, const FftTableLengths&) = default;
};

// Two positions exchanged by the bit-reversal permutation, i < j.
struct SwapPair {
  std::uint32_t i = 0;
  std::uint32_t j = 0;

  friend bool operator==(const SwapPair&, const SwapPair&) = default;
};

// The progress of one transform; a transform starts from {0, 0, 0}.
struct FftCursor {
  std::uint64_t position = 0;   // in the swap list
  std::uint64_t half_span = 0;  // of the current stage; 0 is read as 1
  std::uint64_t butterfly = 0;  // within the current stage
};

// Appends the bit-reversal swap pairs of a size of 2^bits to `pairs`.
void fill_bit_reversal_table(std::uint32_t bits, std::vector<SwapPair>& pairs);

class PreparedFft {
 public:
  // The table lengths for size n. A size that is not a power of two >= 2, or
  // beyond the 32-bit swap indices, is a broken invariant.
  static FftTableLengths validate(std::uint64_t n);

  // Builds the plan: three allocations (two when there is nothing to swap),
  // each at its final capacity.
  static PreparedFft create(std::uint64_t n);

  // Advances the transform of `re` and `im` (each exactly size() values) by
  // at most `budget` steps, one step being one swap pair or one butterfly.
  // Returns true once the transform is complete. Allocates nothing. The
  // AVX2 path is taken when the processor has it and gives the same bits as
  // the portable one at any budget.
  bool process(std::span<float> re, std::span<float> im, FftCursor& cursor, std::uint64_t budget) const noexcept;

  // Steps of one whole transform: swap pairs + (n/2) log2 n butterflies.
  std::uint64_t total_steps() const noexcept;

  std::uint64_t size() const noexcept { return n_; }
  std::span<const float> cosine() const noexcept { return cosine_; }
  std::span<const float> sine() const noexcept { return sine_; }
  std::span<const SwapPair> swaps() const noexcept { return swaps_; }

 private:
  PreparedFft() = default;

  // The butterfly phase from stage g, butterfly j, with `remaining` steps.
  bool run_butterflies(float* re, float* im, FftCursor& cursor, std::uint64_t g, std::uint64_t j,
                       std::uint64_t remaining) const noexcept;

  std::vector<float> cosine_;
  std::vector<float> sine_;
  std::vector<SwapPair> swaps_;
  std::uint64_t n_ = 0;
};

} // namespace fft
