#pragma once
// Several guitar strings rendered side by side, one string to a vector lane:
// each string's output and every state end exactly as if each string had
// rendered on its own, in turn. A string whose fade-in, crossfade tail, choke
// or smoothers are moving renders on its own until they settle, and so does
// one whose loop has rung out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace synth {

class GuitarStringSynth;

enum class GuitarLanePath : std::uint8_t {
  Scalar,  // each string's own render
  Sse2,    // four lanes in 128-bit registers
  Avx2,    // eight lanes in 256-bit registers
};

// The widest path this processor runs (as base::cpu_features reports it).
GuitarLanePath best_guitar_lane_path() noexcept;

// The memory the lane kernels run on: one block for each lane width, with
// all of its scratch, made once (it allocates) and reused by every render,
// so a render neither allocates nor works on fresh stack. A render sets
// every value of a block that the kernel reads, whatever it held before.
// A moved-from scratch must not be rendered with.
class GuitarLaneScratch {
 public:
  GuitarLaneScratch();
  ~GuitarLaneScratch();
  GuitarLaneScratch(GuitarLaneScratch&&) noexcept;
  GuitarLaneScratch& operator=(GuitarLaneScratch&&) noexcept;

  // How many kernel runs the renders through this scratch have taken.
  std::uint64_t lane_runs() const noexcept;
  // Overwrites every byte of the blocks with the bit pattern of `value`, as
  // stale memory might hold it.
  void fill(float value) noexcept;

 private:
  friend struct GuitarLaneScratchAccess;
  struct Blocks;
  std::unique_ptr<Blocks> blocks_;
};

// Adds `frames` frames of strings[i] into left[i] and right[i] (each at least
// that long), as strings[i]->render would. A path the processor lacks is
// replaced by the widest one it has. Any number of strings, in groups of
// eight (AVX2) or four (SSE2).
void render_guitar_strings(std::span<GuitarStringSynth* const> strings, std::span<float* const> left,
                           std::span<float* const> right, std::size_t frames, GuitarLanePath path,
                           GuitarLaneScratch& scratch) noexcept;

}  // namespace synth
