// The plan of a side-by-side render: each string renders sample by sample
// until the kernel can take it, then every ready string runs in the kernel
// together until one of them rings out or the block ends; strings need not
// be at the same frame. The smoothers' jump over a string's silent end is
// taken once, with the same length as a render of the whole block takes it.
#include "synth/instruments/guitar_string/group.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/cpu.hpp"
#include "instruments/guitar_string/lane_access.hpp"
#include "synth/instruments/guitar_string/synth.hpp"

namespace synth {

GuitarLanePath best_guitar_lane_path() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  const base::CpuFeatures& cpu = base::cpu_features();
  if (cpu.avx2) return GuitarLanePath::Avx2;
  if (cpu.sse2) return GuitarLanePath::Sse2;
#endif
  return GuitarLanePath::Scalar;
}

struct GuitarLaneScratch::Blocks {
  alignas(64) GuitarLaneBlock<8> eight;
  alignas(64) GuitarLaneBlock<4> four;
  std::uint64_t runs = 0;
};

GuitarLaneScratch::GuitarLaneScratch() : blocks_(std::make_unique<Blocks>()) {}
GuitarLaneScratch::~GuitarLaneScratch() = default;
GuitarLaneScratch::GuitarLaneScratch(GuitarLaneScratch&&) noexcept = default;
GuitarLaneScratch& GuitarLaneScratch::operator=(GuitarLaneScratch&&) noexcept = default;

std::uint64_t GuitarLaneScratch::lane_runs() const noexcept { return blocks_->runs; }

void GuitarLaneScratch::fill(float value) noexcept {
  auto fill_block = [value](auto& block) {
    auto* bytes = reinterpret_cast<unsigned char*>(&block);
    for (std::size_t at = 0; at + sizeof value <= sizeof block; at += sizeof value) {
      std::memcpy(bytes + at, &value, sizeof value);
    }
  };
  fill_block(blocks_->eight);
  fill_block(blocks_->four);
}

struct GuitarLaneScratchAccess {
  template <std::size_t L>
  static GuitarLaneBlock<L>& block(GuitarLaneScratch& s) noexcept {
    if constexpr (L == 8) {
      return s.blocks_->eight;
    } else {
      return s.blocks_->four;
    }
  }
  static void count_run(GuitarLaneScratch& s) noexcept { ++s.blocks_->runs; }
};

namespace {

std::size_t guitar_lanes_run_for(GuitarLaneBlock<8>& block, std::size_t frames) noexcept {
  return guitar_lanes_run_avx2(block, frames);
}
std::size_t guitar_lanes_run_for(GuitarLaneBlock<4>& block, std::size_t frames) noexcept {
  return guitar_lanes_run_sse2(block, frames);
}

// Up to L strings in the L-lane kernel.
template <std::size_t L>
void render_lane_group(std::span<GuitarStringSynth* const> strings, std::span<float* const> left,
                       std::span<float* const> right, std::size_t frames, GuitarLaneScratch& scratch) noexcept {
  GuitarLaneBlock<L>& block = GuitarLaneScratchAccess::block<L>(scratch);
  const std::size_t count = strings.size();
  std::array<std::size_t, L> position{};
  std::array<std::size_t, L> member{};
  std::array<bool, L> rendered_alone{};
  while (true) {
    std::size_t lanes = 0;
    std::size_t run = frames;
    for (std::size_t s = 0; s < count; ++s) {
      GuitarStringSynth& string = *strings[s];
      std::size_t& at = position[s];
      while (at < frames && !string.is_silent() && !GuitarLaneAccess::ready(string)) {
        GuitarLaneAccess::render_step(string, left[s][at], right[s][at]);
        ++at;
      }
      if (at < frames && !string.is_silent()) {
        member[lanes++] = s;
        run = std::min(run, frames - at);
      }
    }
    if (lanes == 0) break;
    if (lanes == 1) {
      // One string alone runs faster in the one-lane kernel: render it on
      // its own (the same path its render takes) up to the block's end.
      const std::size_t s = member[0];
      strings[s]->render(std::span<float>(left[s] + position[s], frames - position[s]),
                         std::span<float>(right[s] + position[s], frames - position[s]));
      position[s] = frames;
      rendered_alone[s] = true;  // its render took the smoothers' jump
      break;
    }
    block.lanes = lanes;
    for (std::size_t l = lanes; l < L; ++l) block.set_neutral(l);
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::size_t s = member[l];
      GuitarLaneAccess::load(*strings[s], block, l, left[s] + position[s], right[s] + position[s]);
    }
    GuitarLaneScratchAccess::count_run(scratch);
    const std::size_t done = guitar_lanes_run_for(block, run);
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::size_t s = member[l];
      GuitarLaneAccess::store(*strings[s], block, l);
      position[s] += done;
    }
  }
  for (std::size_t s = 0; s < count; ++s) {
    if (!rendered_alone[s]) GuitarLaneAccess::end_render(*strings[s], frames - position[s]);
  }
}

}  // namespace

void render_guitar_strings(std::span<GuitarStringSynth* const> strings, std::span<float* const> left,
                           std::span<float* const> right, std::size_t frames, GuitarLanePath path,
                           GuitarLaneScratch& scratch) noexcept {
  const GuitarLanePath best = best_guitar_lane_path();
  if (static_cast<std::uint8_t>(path) > static_cast<std::uint8_t>(best)) path = best;
  const std::size_t count = std::min({strings.size(), left.size(), right.size()});
  if (path == GuitarLanePath::Scalar) {
    for (std::size_t s = 0; s < count; ++s) {
      strings[s]->render(std::span<float>(left[s], frames), std::span<float>(right[s], frames));
    }
    return;
  }
  const std::size_t lanes = path == GuitarLanePath::Avx2 ? 8 : 4;
  for (std::size_t first = 0; first < count; first += lanes) {
    const std::size_t n = std::min(lanes, count - first);
    if (lanes == 8) {
      render_lane_group<8>(strings.subspan(first, n), left.subspan(first, n), right.subspan(first, n), frames,
                             scratch);
    } else {
      render_lane_group<4>(strings.subspan(first, n), left.subspan(first, n), right.subspan(first, n), frames,
                             scratch);
    }
  }
}

}  // namespace synth
