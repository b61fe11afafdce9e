#pragma once
// The prepared window table a granular node may play its grains through:
// the request formed from the node's granular settings at the internal
// rate, and the window's values.
#include <cstdint>
#include <optional>
#include <vector>

#include "synth/sample/grain.hpp"
#include "synth/sample/grain/voices/cloud.hpp"

namespace synth {

struct GrainWindowRequest {
  // The shape of a request that asks for no window.
  static constexpr std::uint8_t kNoWindow = 4;

  std::uint64_t length = 0;
  float width = 0.5f;
  float peak = 0.5f;
  // A `sample::GrainWindowShape`, or kNoWindow.
  std::uint8_t shape = kNoWindow;

  bool has_window() const noexcept { return shape < kNoWindow; }
  sample::GrainWindowShape window_shape() const noexcept { return static_cast<sample::GrainWindowShape>(shape); }

  // Equal length and shape, and the same width and peak bits.
  bool same_window(const GrainWindowRequest& other) const noexcept;

  // No window for a triangle or for any spread of the grain duration;
  // otherwise ceil(rate x duration / 1000) frames (at least 2) at the
  // internal rate (48000 when not finite, within 8000..1536000).
  static GrainWindowRequest for_settings(float internal_rate, const sample::GranularSettings& settings) noexcept;
  // The request for a planned birth window: none asks for no window.
  static GrainWindowRequest for_window(const std::optional<sample::GrainWindow>& window) noexcept;
};

namespace grain_window {

// The first n values of a window of `length` frames: 0 at age 0 and from
// length - 1 on, the shape over the skewed position in between.
std::vector<double> fill_values(std::uint64_t n, std::uint64_t length, float width, float peak,
                                sample::GrainWindowShape shape, double gaussian_edge);

}  // namespace grain_window
}  // namespace synth
