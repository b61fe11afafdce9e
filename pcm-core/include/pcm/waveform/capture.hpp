#pragma once
// Copies what the device callback plays into blocks of 256 stereo frames and
// hands each full block to a reader through a two-slot ring. A block the
// ring cannot take is dropped and counted, never waited for.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "sync/channel/spsc/ring.hpp"

namespace pcm {

inline constexpr std::size_t kWaveformBlockFrames = 256;
inline constexpr std::uint32_t kWaveformLayoutStereo = 1;

enum class ScopeError { UnsupportedRate, UnequalChannels };
std::string_view display_text(ScopeError error) noexcept;

struct WaveformBlock {
  std::array<float, kWaveformBlockFrames> left{};
  std::array<float, kWaveformBlockFrames> right{};
  std::uint64_t generation = 0;
  std::uint64_t block_number = 0;
  std::uint64_t first_frame = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t layout = 0;
};

struct WaveformCaptureShared {
  WaveformCaptureShared() : ring(2) {}
  sync_core::SpscRing<WaveformBlock> ring;
  std::atomic<std::uint64_t> generation{1};
  std::atomic<std::uint64_t> dropped_blocks{0};
  std::atomic<bool> generation_valid{true};
};

class WaveformCaptureWriter {
public:
  static std::expected<WaveformCaptureWriter, ScopeError> create(std::uint32_t sample_rate);

  // Adds one rendered chunk; called on the device callback thread.
  std::expected<void, ScopeError> push(std::span<const float> left, std::span<const float> right,
                                       std::uint32_t sample_rate) noexcept;

  // The handle the output keeps for whoever displays the scope.
  const std::shared_ptr<WaveformCaptureShared>& reader() const noexcept { return reader_; }
  std::uint64_t frames_written() const noexcept { return frames_written_; }
  std::uint64_t blocks_written() const noexcept { return blocks_written_; }
  std::size_t waiting_frames() const noexcept { return fill_; }

  // Test hook: the generation the next rate change starts from.
  void set_generation_for_testing(std::uint64_t g) noexcept;

private:
  explicit WaveformCaptureWriter(std::uint32_t sample_rate);

  std::shared_ptr<WaveformCaptureShared> shared_;
  std::unique_ptr<WaveformBlock> block_;
  std::size_t fill_ = 0;
  std::uint64_t frames_written_ = 0;
  std::uint64_t blocks_written_ = 0;
  std::shared_ptr<WaveformCaptureShared> reader_;
};

} // namespace pcm
