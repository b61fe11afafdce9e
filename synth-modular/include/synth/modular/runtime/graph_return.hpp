#pragma once
// The output return of a modular voice: turns the 1, 2 or 4 stereo
// sub-samples of one output frame into one frame at the host rate, applies
// the voice gain and counts the frames a voice still renders after its gain
// reached zero. Two laws: the legacy return (a pair of effects-oversampler
// decimators) and the filtered return (decimating return filters with the
// gain delayed to line up with them). Both filter a single channel while
// left and right stay bit-identical.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "dsp/memory/shared.hpp"
#include "fx/oversample/engine.hpp"
#include "synth/generator_return/plan.hpp"
#include "synth/modular/storage/output_return.hpp"

namespace synth {

class GraphReturn {
 public:
  struct Channel {
    ReturnCoefficients coefficients;
    GeneratorReturnState history{};
    std::uint8_t quality = 0;
  };

  struct Filtered {
    Channel left;
    Channel right;
    std::vector<float> gain_delay;
    std::uint64_t delay_length = 0;
    std::uint64_t delay_index = 0;
    std::uint64_t sub_samples = 1;
    std::uint64_t latency = 0;
    std::uint64_t tail = 0;
    std::uint8_t mono = 1;
  };

  // Both engines are built for one mode.
  struct Legacy {
    // First, with the left engine's mode: what a frame and a copy read.
    std::uint64_t sub_samples = 1;
    std::uint8_t mono = 1;
    fx::Oversampler left;
    fx::Oversampler right;
  };

  // Builds the return of a voice (allocates). A legacy law with resources,
  // or a filtered law without, is a broken invariant.
  static GraphReturn construct(std::uint8_t quality, ReturnLaw law, const ReturnResources* resources);

  // The filter latency in sub-samples of a coefficient set for a quality.
  static std::uint64_t filter_latency(const GeneratorReturnPlan& plan, std::uint8_t quality) noexcept;

  // One output frame from this frame's sub-samples (the sub-sample count
  // of each).
  std::pair<float, float> render(std::span<const float> left, std::span<const float> right, float gain,
                                 float fade_gain) noexcept;
  void reset() noexcept;
  // The copy of a twin's state: the checks that the twins have one law and
  // shape, then the copy.
  void copy_from_checkpoint(const GraphReturn& twin) noexcept;
  void check_checkpoint_twin(const GraphReturn& twin) const noexcept;
  void copy_checked_twin(const GraphReturn& twin) noexcept;
  // True while a filtered return still holds a tail.
  bool holds_tail() const noexcept;

  bool is_filtered() const noexcept { return filtered_; }
  std::uint64_t latency() const noexcept;
  std::uint64_t tail() const noexcept;
  bool mono() const noexcept;

 private:
  explicit GraphReturn(std::variant<Legacy, Filtered> law)
      : filtered_(std::holds_alternative<Filtered>(law)), law_(std::move(law)) {}

  // The law, kept apart from the variant's own index at its far end.
  bool filtered_ = false;
  std::variant<Legacy, Filtered> law_;
};

}  // namespace synth
