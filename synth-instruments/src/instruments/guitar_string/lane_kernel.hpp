#pragma once
// The ringing guitar string, sample by sample, on L strings at once: the
// string loop's filters on reads interpolated ahead, the five body sections,
// the envelope follower and the settled gains. Every lane runs exactly the
// arithmetic of the string's own per-sample render, in its order, with no
// fused operations; a lane's output goes into its own buffers.
//
// V is float for one string or a GCC vector of L floats (at most one register wide: wider vectors leave
// their comparisons to scalar code). The including file
// defines GUITAR_LANE_TARGET (empty, or a target attribute for a wider
// instruction set) before it includes this header. The kernel calls no
// inline library function, so nothing compiled for that instruction set
// leaks into another translation unit.
#include <cstddef>

#include "instruments/guitar_string/lane_block.hpp"
#include "synth/generation/waveguide.hpp"

#ifndef GUITAR_LANE_TARGET
#error "define GUITAR_LANE_TARGET before including the lane kernel"
#endif

namespace synth {
namespace {

// One state-variable section on a lane vector: the recurrence of
// filter::svf_tick, term for term.
#define GUITAR_LANE_SVF(index, x, band, low)                                       \
  do {                                                                             \
    const V d_ = (x) - s2[index];                                                  \
    band = a1[index] * s1[index] + a2[index] * d_;                                 \
    low = s2[index] + a2[index] * s1[index] + a3[index] * d_;                      \
    V n1_ = 2.0f * band - s1[index];                                               \
    V n2_ = 2.0f * low - s2[index];                                                \
    n1_ = ((n1_ < tiny) & (n1_ > -tiny)) ? zero : n1_;                             \
    n2_ = ((n2_ < tiny) & (n2_ > -tiny)) ? zero : n2_;                             \
    s1[index] = n1_;                                                               \
    s2[index] = n2_;                                                               \
  } while (false)

// A two-vector shuffle of eight lanes by constant indices, in the form each
// compiler takes.
#if defined(__clang__)
#define GUITAR_LANE_SHUFFLE8(a, b, i0, i1, i2, i3, i4, i5, i6, i7) \
  __builtin_shufflevector(a, b, i0, i1, i2, i3, i4, i5, i6, i7)
#else
#define GUITAR_LANE_SHUFFLE8(a, b, i0, i1, i2, i3, i4, i5, i6, i7) \
  __builtin_shuffle(a, b, (int __attribute__((vector_size(32)))){i0, i1, i2, i3, i4, i5, i6, i7})
#endif

// Eight frames of eight lanes (frame-major, a row of eight floats a frame)
// into lane-major rows `out_stride` apart: data movement only.
template <class V>
GUITAR_LANE_TARGET inline void guitar_lane_transpose8(const float* in, float* out, std::size_t out_stride) noexcept {
  static_assert(sizeof(V) == 32, "eight lanes of float");
  V r[8];
  for (std::size_t i = 0; i < 8; ++i) __builtin_memcpy(&r[i], in + 8 * i, sizeof(V));
  V t[8], u[8], c[8];
  for (std::size_t i = 0; i < 8; i += 2) {
    t[i] = GUITAR_LANE_SHUFFLE8(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = GUITAR_LANE_SHUFFLE8(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  // u[0..3]: lanes 0..3 (frames 0-3) with lanes 4..7; u[4..7] the same of frames 4-7.
  for (std::size_t g = 0; g < 8; g += 4) {
    u[g] = GUITAR_LANE_SHUFFLE8(t[g], t[g + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[g + 1] = GUITAR_LANE_SHUFFLE8(t[g], t[g + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[g + 2] = GUITAR_LANE_SHUFFLE8(t[g + 1], t[g + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[g + 3] = GUITAR_LANE_SHUFFLE8(t[g + 1], t[g + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (std::size_t l = 0; l < 4; ++l) {
    c[l] = GUITAR_LANE_SHUFFLE8(u[l], u[l + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    c[l + 4] = GUITAR_LANE_SHUFFLE8(u[l], u[l + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
  for (std::size_t l = 0; l < 8; ++l) __builtin_memcpy(out + l * out_stride, &c[l], sizeof(V));
}

// Runs up to `frames` samples of every lane and returns how many it ran (at
// least one when frames > 0). It stops after the first sample that leaves a
// lane's loop energy at or below the floor: from the next sample on that
// string's loop is silent and the string renders on its own.
template <class V, std::size_t L>
GUITAR_LANE_TARGET inline std::size_t guitar_lanes_run(GuitarLaneBlock<L>& b, std::size_t frames) noexcept {
  constexpr std::size_t kChunk = GuitarLaneBlock<L>::kChunk;
  const V zero{};
  // States this small are flushed to zero, as every section does.
  const V tiny = zero + 1e-30f;
  const V floor = zero + GuitarLaneBlock<L>::kLoopFloor;
  V damping, undamped, dc_pole, dc_gain, allpass, loop_gain, energy_coefficient;
  V lowpass, dc_input, dc_output, allpass_input, allpass_output, energy;
  V a1[5], a2[5], a3[5], s1[5], s2[5];
  V highpass_k, body_mix, envelope, envelope_coefficient, choke, gain, left_gain, right_gain;
// The moving state, loaded here and stored back at the end: the quantity's
// local name and its field in the block.
#define GUITAR_LANE_MOVING_STATE(X)                                                 \
  X(lowpass, lowpass)                                                              \
  X(dc_input, dc_input)                                                            \
  X(dc_output, dc_output)                                                          \
  X(allpass_input, allpass_input)                                                  \
  X(allpass_output, allpass_output)                                                \
  X(energy, energy)                                                                \
  X(envelope, envelope)                                                            \
  X(s1[0], state1[0]) X(s1[1], state1[1]) X(s1[2], state1[2]) X(s1[3], state1[3]) X(s1[4], state1[4]) \
  X(s2[0], state2[0]) X(s2[1], state2[1]) X(s2[2], state2[2]) X(s2[3], state2[3]) X(s2[4], state2[4])
#define GUITAR_LANE_LOAD(v, field) __builtin_memcpy(&(v), b.field, sizeof(V));
#define GUITAR_LANE_STORE(v, field) __builtin_memcpy(b.field, &(v), sizeof(V));
  GUITAR_LANE_MOVING_STATE(GUITAR_LANE_LOAD)
  GUITAR_LANE_LOAD(damping, damping)
  GUITAR_LANE_LOAD(undamped, undamped)
  GUITAR_LANE_LOAD(dc_pole, dc_pole)
  GUITAR_LANE_LOAD(dc_gain, dc_gain)
  GUITAR_LANE_LOAD(allpass, allpass)
  GUITAR_LANE_LOAD(loop_gain, loop_gain)
  GUITAR_LANE_LOAD(energy_coefficient, energy_coefficient)
  for (std::size_t i = 0; i < 5; ++i) {
    GUITAR_LANE_LOAD(a1[i], a1[i])
    GUITAR_LANE_LOAD(a2[i], a2[i])
    GUITAR_LANE_LOAD(a3[i], a3[i])
  }
  GUITAR_LANE_LOAD(highpass_k, highpass_k)
  GUITAR_LANE_LOAD(body_mix, body_mix)
  GUITAR_LANE_LOAD(envelope_coefficient, envelope_coefficient)
  GUITAR_LANE_LOAD(choke, choke)
  GUITAR_LANE_LOAD(gain, gain)
  GUITAR_LANE_LOAD(left_gain, left_gain)
  GUITAR_LANE_LOAD(right_gain, right_gain)

  const std::size_t lanes = b.lanes;
  std::size_t done = 0;
  bool rung_out = false;
  // The loops' lengths and read positions stay as they are during a run, so
  // the longest stretch each reads ahead does too.
  std::size_t stretch = kChunk;
  for (std::size_t l = 0; l < lanes; ++l) {
    const std::size_t fresh = b.loops[l]->fresh_reads();
    stretch = fresh < stretch ? fresh : stretch;
  }
  while (done < frames && !rung_out) {
    const std::size_t m = frames - done < stretch ? frames - done : stretch;
    // The eight-lane kernel runs only on a processor with AVX2, so its reads
    // take the AVX2 interpolation too.
    if constexpr (L == 8) {
      for (std::size_t l = 0; l < lanes; ++l) b.loops[l]->interpolate_ahead_avx2(b.reads + l, L, m);
    } else {
      for (std::size_t l = 0; l < lanes; ++l) b.loops[l]->interpolate_ahead(b.reads + l, L, m);
    }
    std::size_t k = 0;
    while (k < m) {
      V y;
      __builtin_memcpy(&y, b.reads + k * L, sizeof(V));
      // The string loop.
      lowpass = damping * lowpass + undamped * y;
      dc_output = dc_pole * dc_output + dc_gain * (lowpass - dc_input);
      dc_input = lowpass;
      const V ap = allpass * (dc_output - allpass_output) + allpass_input;
      allpass_input = dc_output;
      allpass_output = ap;
      const V sample = ap * loop_gain;
      __builtin_memcpy(b.samples + k * L, &sample, sizeof(V));
      energy = energy + (sample * sample - energy) * energy_coefficient;
      // The body: three resonances, mixed with the dry string, then the
      // highpass and the lowpass.
      V band0, band1, band2, band3, band4, low0, low1, low2, low3, low4;
      GUITAR_LANE_SVF(0, sample, band0, low0);
      GUITAR_LANE_SVF(1, sample, band1, low1);
      GUITAR_LANE_SVF(2, sample, band2, low2);
      const V mixed =
          body_mix * (band0 * 0.54f / 6.5f + band1 * 0.3f / 8.5f + band2 * 0.18f / 7.0f) + sample * 0.72f;
      GUITAR_LANE_SVF(3, mixed, band3, low3);
      const V high = mixed - highpass_k * band3 - low3;
      GUITAR_LANE_SVF(4, high, band4, low4);
      (void)band4;
      const V out = low4;
      envelope = envelope + (out * out - envelope) * envelope_coefficient;
      const V o = (out * choke) * gain;
      const V to_left = left_gain * o;
      const V to_right = right_gain * o;
      __builtin_memcpy(b.out_left + k * L, &to_left, sizeof(V));
      __builtin_memcpy(b.out_right + k * L, &to_right, sizeof(V));
      ++k;
      // Whether every used lane's loop still rings for the next sample.
      if constexpr (L == 1) {
        if (!(energy > floor)) rung_out = true;
      } else {
        // Unused lanes ring for ever, so every lane's flag is checked at once.
        const auto ringing = energy > floor;
        unsigned long long words[L / 2];
        __builtin_memcpy(words, &ringing, sizeof words);
        unsigned long long all = ~0ull;
        for (std::size_t w = 0; w < L / 2; ++w) all &= words[w];
        rung_out = all != ~0ull;
      }
      if (rung_out) break;
    }
    if constexpr (L == 8) {
      // Eight frames at a time turn lane-major in registers, so each lane's
      // write-back and adds run over contiguous memory, a vector at a time;
      // the adds are the same one per sample.
      float* const lane_samples = b.lane_samples;
      float* const lane_left = b.lane_left;
      float* const lane_right = b.lane_right;
      std::size_t j = 0;
      for (; j + 8 <= k; j += 8) {
        guitar_lane_transpose8<V>(b.samples + j * L, lane_samples + j, kChunk);
        guitar_lane_transpose8<V>(b.out_left + j * L, lane_left + j, kChunk);
        guitar_lane_transpose8<V>(b.out_right + j * L, lane_right + j, kChunk);
      }
      for (; j < k; ++j) {
        for (std::size_t l = 0; l < lanes; ++l) {
          lane_samples[l * kChunk + j] = b.samples[j * L + l];
          lane_left[l * kChunk + j] = b.out_left[j * L + l];
          lane_right[l * kChunk + j] = b.out_right[j * L + l];
        }
      }
      for (std::size_t l = 0; l < lanes; ++l) {
        b.loops[l]->write_ahead(lane_samples + l * kChunk, 1, k);
        float* left = b.left[l] + done;
        float* right = b.right[l] + done;
        const float* from_left = lane_left + l * kChunk;
        const float* from_right = lane_right + l * kChunk;
        std::size_t f = 0;
        for (; f + 8 <= k; f += 8) {
          V to, add;
          __builtin_memcpy(&to, left + f, sizeof(V));
          __builtin_memcpy(&add, from_left + f, sizeof(V));
          to += add;
          __builtin_memcpy(left + f, &to, sizeof(V));
          __builtin_memcpy(&to, right + f, sizeof(V));
          __builtin_memcpy(&add, from_right + f, sizeof(V));
          to += add;
          __builtin_memcpy(right + f, &to, sizeof(V));
        }
        for (; f < k; ++f) {
          left[f] += from_left[f];
          right[f] += from_right[f];
        }
      }
    } else {
      for (std::size_t l = 0; l < lanes; ++l) {
        b.loops[l]->write_ahead(b.samples + l, L, k);
        float* left = b.left[l] + done;
        float* right = b.right[l] + done;
        for (std::size_t j = 0; j < k; ++j) {
          left[j] += b.out_left[j * L + l];
          right[j] += b.out_right[j * L + l];
        }
      }
    }
    done += k;
  }

  GUITAR_LANE_MOVING_STATE(GUITAR_LANE_STORE)
#undef GUITAR_LANE_STORE
#undef GUITAR_LANE_LOAD
#undef GUITAR_LANE_MOVING_STATE
  return done;
}

#undef GUITAR_LANE_SVF

}  // namespace
}  // namespace synth
