#pragma once
// The 4x oversampling chain: two 1->2 interpolation stages, a 4->2 halfband
// decimator and a 79-tap 2->1 decimation FIR, together with the decimation
// engine that takes 1, 2 or 4 samples per output sample.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fx {
namespace oversample {

// The 24 odd-position taps of a 47-position halfband lowpass (centre 0.5,
// other even positions 0), Kaiser window with beta 8.
std::array<float, 24> halfband_taps() noexcept;
void halfband_taps(std::span<float, 24> out) noexcept;
// Exactly 79 taps of a Kaiser-windowed (beta 7) lowpass at 0.435 x the
// output rate, centre 39; not normalised.
std::vector<float> kaiser_fir_79();

// Tap i of the decimation kernel with its centre at 39; the taps of
// `kaiser_fir_79` for i = 0..78.
float decimation_tap(std::size_t i) noexcept;

// A circular history of a power-of-two length that counts its nonzero
// entries, so that a silence test takes constant time. Values that would be
// subnormal are stored as 0.
template <std::size_t N>
struct CountedHistory {
  static_assert((N & (N - 1)) == 0);
  static constexpr std::size_t mask = N - 1;

  std::array<float, N> values{};
  std::size_t index = 0;
  std::size_t nonzero = 0;

  void put(std::size_t at, float x) noexcept {
    float& slot = values[at & mask];
    const float v = std::fpclassify(x) == FP_SUBNORMAL ? 0.0f : x;
    nonzero = nonzero - (slot != 0.0f ? 1 : 0) + (v != 0.0f ? 1 : 0);
    slot = v;
  }
  float operator[](std::size_t at) const noexcept { return values[at & mask]; }
  bool is_silent() const noexcept { return nonzero == 0; }
  void clear() noexcept {
    values.fill(0.0f);
    index = 0;
    nonzero = 0;
  }
};

} // namespace oversample

// The per-channel 4x path: `upsample` turns one sample into four,
// `downsample` turns four back into one. In all the path delays by 42
// samples of the channel's rate.
class OversampledChannel {
 public:
  OversampledChannel();

  std::array<float, 4> upsample(float x) noexcept;
  // The halfband outputs are taken after the first sample of each pair is
  // written; the second enters the next output.
  float downsample(const std::array<float, 4>& y) noexcept;

  void reset() noexcept;
  // Every history holds only exact zeros (a NaN counts as sound).
  bool is_silent() const noexcept;

  std::span<const float> fir() const noexcept { return fir_; }
  const std::array<float, 24>& halfband() const noexcept { return halfband_; }

 private:
  std::pair<float, float> interpolate(oversample::CountedHistory<32>& h, float x) const noexcept;

  std::vector<float> fir_;
  oversample::CountedHistory<128> fir_history_;
  std::array<float, 24> halfband_;
  oversample::CountedHistory<32> stage1_;
  oversample::CountedHistory<32> stage2_;
  oversample::CountedHistory<64> halfband_history_;
};

// Decimation engine: mode 0 passes the first sample, mode 1 decimates two
// samples through the FIR, mode 2 four samples through the halfband stage
// and the FIR.
class Oversampler {
 public:
  // `taps` FIR taps by the decimation formula with the centre at 39 (only 79
  // gives the symmetric kernel). A mode above 2 or more taps than the
  // 128-entry history holds end the thread.
  Oversampler(std::uint8_t mode, std::size_t taps);
  static Oversampler make(std::uint8_t mode, std::size_t taps) { return Oversampler(mode, taps); }

  std::uint8_t mode() const noexcept { return mode_; }
  std::size_t samples_per_output() const noexcept { return mode_ == 0 ? 1 : (mode_ == 1 ? 2 : 4); }
  std::span<const float> fir() const noexcept { return fir_; }

  // `samples` holds at least `samples_per_output()` values.
  float process(std::span<const float> samples) noexcept;
  // Copies the histories. False (nothing copied) when the modes differ; FIR
  // lengths that differ end the thread. The coefficients are not copied:
  // equal lengths give equal coefficients. Neither is a history the mode
  // never writes (both in mode 0, the halfband's in mode 1): it holds zeros
  // in every engine of that mode.
  bool copy_state_from(const Oversampler& other) noexcept;
  // The same copy between engines known to be of one mode and FIR length.
  void copy_histories_from(const Oversampler& other) noexcept;
  // Clears both histories (the state after construction).
  void reset() noexcept;

 private:
  float fir_step(float a, float b) noexcept;
  float halfband_step(float a, float b) noexcept;

  std::uint8_t mode_;
  std::vector<float> fir_;
  oversample::CountedHistory<128> fir_history_;
  std::array<float, 24> halfband_;
  oversample::CountedHistory<64> halfband_history_;
};

} // namespace fx
