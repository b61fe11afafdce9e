#pragma once
// The engine's side-by-side render of its guitar-string tracks: before a
// step's tracks are mixed, every sounding guitar-string track renders into
// its own zeroed pair of buffers, the strings in vector lanes together. The
// mix then takes each of those tracks' buffers in its turn, in track order,
// exactly where the track would have rendered into the shared scratch, so the
// mixed output keeps its bits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "synth/instruments/guitar_string/group.hpp"

namespace synth {

struct EngineTrack;

class StringTrackGroup {
 public:
  // Tracks rendered side by side in one step; further guitar-string tracks
  // render on their own.
  static constexpr std::size_t kMaxTracks = 8;

  struct Rendered {
    std::span<const float> left;
    std::span<const float> right;
  };

  // The buffers, for steps of up to `frames` frames. Construction only.
  void allocate(std::size_t frames);
  // Renders the sounding guitar-string tracks of the step (instrument not
  // staged) into their buffers; n must not exceed the allocated frames.
  void render(std::span<EngineTrack> tracks, std::size_t n) noexcept;
  // Track t's buffers from the last render, or none when it was not in it.
  const Rendered* rendered(std::size_t track) const noexcept;

 private:
  std::vector<float> storage_;
  GuitarLaneScratch lanes_;
  std::size_t frames_ = 0;
  std::size_t count_ = 0;
  std::array<std::size_t, kMaxTracks> tracks_{};
  std::array<Rendered, kMaxTracks> rendered_{};
};

}  // namespace synth
