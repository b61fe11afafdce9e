/*
 * Builds a wavetable bank from a list of levels, or refuses it with an error that has its own
 * text; checking finishes before the levels are moved in, so a bank from create holds at least one
 * level and no empty ones.
 */
#include "synth/wavetable/bank.hpp"

#include <bit>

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
      // Zero has no bit set, so an empty frame is refused here too, while a length of 1 passes.
      if (!std::has_single_bit(frame.size())) return std::unexpected(WavetableBankError::FrameLength);
    }
  }
  WavetableBank bank;
  bank.levels_ = std::move(levels);
  return bank;
}

}  // namespace synth
