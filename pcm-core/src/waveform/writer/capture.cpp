/*
 * Collects stereo samples into fixed-size waveform blocks and pushes full ones into a ring shared
 * with a reader. push() fills one reused block across calls, so a block may span several audio
 * buffers. A change of sample rate starts a new generation, with frame numbers counting from zero
 * again. Full rings cost whole blocks, which are counted as dropped.
 */
#include "pcm/waveform/capture.hpp"

#include <limits>

#include "saturating.hpp"

namespace pcm {
namespace {

bool rate_ok(std::uint32_t rate) noexcept { return rate >= 8000 && rate <= 384000; }
std::uint64_t sat_inc(std::uint64_t v) noexcept { return v == kMax ? v : v + 1; }

} // namespace

std::string_view display_text(ScopeError error) noexcept {
  switch (error) {
  case ScopeError::UnsupportedRate: return "output scope requires an 8..=384 kHz sample rate";
  case ScopeError::UnequalChannels: return "output scope requires equal stereo block lengths";
  }
  return "";
}

WaveformCaptureWriter::WaveformCaptureWriter(std::uint32_t sample_rate)
    : shared_(std::make_shared<WaveformCaptureShared>()), block_(std::make_unique<WaveformBlock>()),
      reader_(shared_) {
  block_->generation = 1;
  block_->sample_rate = sample_rate;
  block_->layout = kWaveformLayoutStereo;
}

std::expected<WaveformCaptureWriter, ScopeError> WaveformCaptureWriter::create(std::uint32_t sample_rate) {
  if (!rate_ok(sample_rate)) return std::unexpected(ScopeError::UnsupportedRate);
  return WaveformCaptureWriter(sample_rate);
}

// Sets the block's and the shared copy together, because push() advances the first and publishes
// it to the second.
void WaveformCaptureWriter::set_generation_for_testing(std::uint64_t g) noexcept {
  block_->generation = g;
  shared_->generation.store(g);
}

std::expected<void, ScopeError> WaveformCaptureWriter::push(std::span<const float> left, std::span<const float> right,
                                                            std::uint32_t sample_rate) noexcept {
  // Both checks come before any state changes, so a refused call leaves a partly filled block
  // intact.
  if (left.size() != right.size()) return std::unexpected(ScopeError::UnequalChannels);
  if (!rate_ok(sample_rate)) return std::unexpected(ScopeError::UnsupportedRate);
  WaveformBlock& block = *block_;
  if (sample_rate != block.sample_rate) {
    // The partial block is discarded so that no block mixes two rates. blocks_written_ carries on
    // across generations.
    fill_ = 0;
    frames_written_ = 0;
    if (block.generation == kMax) {
      // At the largest value the generation cannot advance, so it is marked invalid rather than
      // reused as if it were new.
      shared_->generation_valid.store(false, std::memory_order_release);
    } else {
      ++block.generation;
      shared_->generation.store(block.generation, std::memory_order_release);
    }
    block.sample_rate = sample_rate;
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (fill_ == 0) block.first_frame = frames_written_;
    block.left[fill_] = left[i];
    block.right[fill_] = right[i];
    if (++fill_ == kWaveformBlockFrames) {
      // Numbered before the push, so a dropped block shows up as a gap in block_number.
      blocks_written_ = sat_inc(blocks_written_);
      block.block_number = blocks_written_;
      if (!shared_->ring.push_all(std::span<const WaveformBlock>(&block, 1))) {
        // A separate load and store allow the count to saturate, but stay exact only while one
        // thread counts drops.
        const std::uint64_t dropped = shared_->dropped_blocks.load(std::memory_order_relaxed);
        shared_->dropped_blocks.store(sat_inc(dropped), std::memory_order_release);
      }
      fill_ = 0;
    }
    frames_written_ = sat_inc(frames_written_);
  }
  return {};
}

} // namespace pcm
