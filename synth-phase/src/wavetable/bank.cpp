/*
 * Checks and stores the levels of a wavetable bank, and reads a sample from a set of frames. A
 * read blends two neighbouring frames linearly by position, after interpolating each one by phase.
 * The power-of-two lengths that create enforces are what let the reader wrap indices with a mask.
 */
#include "synth/wavetable/bank.hpp"

#include <bit>
#include <cmath>

#include "base/num.hpp"

namespace synth {

std::string_view display_text(WavetableBankError error) noexcept {
  switch (error) {
    case WavetableBankError::NoLevels: return "wavetable bank has no levels";
    case WavetableBankError::NoFrames: return "wavetable bank level has no frames";
    case WavetableBankError::FrameLength: return "wavetable bank frame length is not a power of two";
  }
  return "wavetable bank error";
}

std::expected<WavetableBank, WavetableBankError> WavetableBank::create(std::vector<WavetableBankLevel> levels) {
  if (levels.empty()) return std::unexpected(WavetableBankError::NoLevels);
  for (const WavetableBankLevel& level : levels) {
    if (level.frames.empty()) return std::unexpected(WavetableBankError::NoFrames);
    for (const std::vector<float>& frame : level.frames) {
      // A length of 0 has no bit set, so empty frames are refused here too.
      if (!std::has_single_bit(frame.size())) return std::unexpected(WavetableBankError::FrameLength);
    }
  }
  WavetableBank bank;
  bank.levels_ = std::move(levels);
  return bank;
}

namespace {

// The Catmull-Rom value of one frame at a phase in [0, 1); the four indices
// wrap with the frame's power-of-two length.
float frame_value(const std::vector<float>& frame, double phase) noexcept {
  const std::uint64_t n = frame.size();
  const std::uint64_t mask = n - 1;
  const double x = static_cast<double>(n) * phase;
  const double k = std::floor(x);
  const float t = static_cast<float>(x - k);
  const auto i = static_cast<std::uint64_t>(k);
  // For i = 0 the unsigned i - 1 wraps, and the mask turns it into n - 1. With n = 8 and phase
  // 0.95, x is 7.6 and the indices are 6, 7, 0 and 1.
  const float p0 = frame[(i - 1) & mask];
  const float p1 = frame[i & mask];
  const float p2 = frame[(i + 1) & mask];
  const float p3 = frame[(i + 2) & mask];
  return p1 + 0.5f * t * ((p2 - p0) + t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) + t * (3.0f * (p1 - p2) + p3 - p0)));
}

}  // namespace

float WavetableBank::read(std::span<const std::vector<float>> frames, double phase, float position) noexcept {
  // Needs at least one frame. With 4 frames, position 0.5 gives q = 1.5, an even blend of frames 1
  // and 2.
  const float last = static_cast<float>(frames.size() - 1);
  const float q = (std::isfinite(position) ? base::fclamp(position, 0.0f, 1.0f) : 0.0f) * last;
  const float fi = std::floor(q);
  const auto i = static_cast<std::size_t>(fi);
  const std::size_t j = i + 1 < frames.size() ? i + 1 : frames.size() - 1;
  double p = std::fmod(phase, 1.0);
  if (p < 0.0) p += 1.0;
  // Adding 1 to a tiny negative remainder can round to exactly 1, and an infinite phase gives NaN;
  // both become 0.
  if (!(p < 1.0)) p = 0.0;
  const float a = frame_value(frames[i], p);
  const float b = frame_value(frames[j], p);
  return a + (b - a) * (q - fi);
}

}  // namespace synth
