#pragma once
// The point-law wavetable bank: band-limited levels ordered from the most
// harmonics to the fewest, each holding every frame of the table as binary32
// cycles. Made only through a checked constructor, so every frame length is a
// power of two and a read can wrap its indices with a bitwise AND.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace synth {

struct WavetableBankLevel {
  float harmonic_limit = 0.0f;  // the highest harmonic the level contains
  std::vector<std::vector<float>> frames;
};

enum class WavetableBankError : std::uint8_t {
  NoLevels,
  NoFrames,     // a level without frames
  FrameLength,  // a frame that is empty or not a power of two long
};

std::string_view display_text(WavetableBankError error) noexcept;

class WavetableBank {
 public:
  static std::expected<WavetableBank, WavetableBankError> create(std::vector<WavetableBankLevel> levels);

  std::uint64_t level_count() const noexcept { return levels_.size(); }
  const WavetableBankLevel& level(std::uint64_t i) const noexcept { return levels_[i]; }
  const std::vector<WavetableBankLevel>& levels() const noexcept { return levels_; }

  // One value of a level: the position (0..1, a non-finite one counts as 0)
  // blends the two neighbouring frames; within each frame the wrapped phase
  // reads a Catmull-Rom interpolation of four samples.
  static float read(std::span<const std::vector<float>> frames, double phase, float position) noexcept;

 private:
  WavetableBank() = default;
  std::vector<WavetableBankLevel> levels_;
};

}  // namespace synth
