#pragma once
// What the pooled instrument models share: the resolved rate and voice
// count, the 15 ms output-gain ramp, the 3 ms voice fade and the block render
// in 256-frame chunks through two scratch buffers owned by the model.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "synth/instruments/guitar_string/synth.hpp"
#include "synth/scene_records/codec.hpp"
#include "synth/instruments/voice/adsr.hpp"

namespace synth {

namespace pooled {

inline constexpr std::size_t kChunkFrames = 256;
inline constexpr std::size_t kMaximumVoices = 64;

// Non-finite becomes 48000, otherwise at least 8000.
float resolve_rate(float rate) noexcept;
// 0 becomes 1, otherwise at most 64.
std::size_t resolve_voice_count(std::uint64_t requested) noexcept;
// 1 - exp(-1 / (max(rate, 1) x 0.015)), exactly 1 for a vanishing time.
float gain_coefficient(float rate) noexcept;

// Appends an envelope as the four binary32 words attack, decay, sustain and
// release, as every pooled model's settings record stores it.
SceneAppend put_adsr(const AdsrSettings& envelope, SceneBuffer& buffer) noexcept;
// -60 dB in 3 ms: exp(-6.9077554 / (max(rate, 8000) x 0.003)).
float fade_coefficient(float rate) noexcept;

// A voice's choke: each sample is scaled by the level, which then falls by
// the coefficient; the fade ends on the first level below 0.001.
struct VoiceFade {
  float level = 1.0f;
  float coefficient = 1.0f;
  bool active = false;

  // The faded sample; `ended` turns true when this sample finished the fade
  // (the flag is cleared and the level back at 1; the caller silences the
  // voice).
  float apply(float sample, bool& ended) noexcept {
    ended = false;
    if (!active) return sample;
    const float out = sample * level;
    level *= coefficient;
    if (level < 0.001f) {
      clear();
      ended = true;
    }
    return out;
  }
  void clear() noexcept {
    level = 1.0f;
    active = false;
  }
};

struct Scratch {
  std::array<float, kChunkFrames> left{};
  std::array<float, kChunkFrames> right{};
};

// The block render: with no voice sounding the ramp jumps ahead in closed
// form and the outputs are untouched; otherwise each chunk's voices are summed
// into the scratch pair, which is added to the outputs through the ramp.
template <class Pool>
void render_block(Pool& pool, StringSmoother& gain, Scratch& scratch, std::span<float> left,
                  std::span<float> right) noexcept {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  if (n == 0) return;
  if (pool.active_voice_count() == 0) {
    gain.jump(n);
    return;
  }
  for (std::size_t done = 0; done < n;) {
    const std::size_t m = n - done < kChunkFrames ? n - done : kChunkFrames;
    scratch.left.fill(0.0f);
    scratch.right.fill(0.0f);
    pool.render(std::span<float>(scratch.left.data(), m), std::span<float>(scratch.right.data(), m));
    for (std::size_t i = 0; i < m; ++i) {
      gain.step();
      left[done + i] += scratch.left[i] * gain.current;
      right[done + i] += scratch.right[i] * gain.current;
    }
    done += m;
  }
}

}  // namespace pooled

}  // namespace synth
