#pragma once
// Prepared samples: the base level of a recording (shared with its asset)
// and further decimated levels, read with the windowed-sinc reader at a
// fractional position and a playback rate. The rate picks the level (from
// its exponent bits) and crossfades linearly to the next one, so fast
// playback stays band-limited. Reads allocate nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/sample_sinc/reader.hpp"
#include "synth/sample/asset.hpp"

namespace json {
class Writer;
}

namespace synth::sample {

using dsp::sample_sinc::SincPair;

enum class SampleEdge : std::uint8_t { Clamp = 0, Periodic = 1 };

// "clamp" or "periodic".
std::string_view sample_edge_name(SampleEdge edge) noexcept;
// Writes the edge as its JSON string; answers the writer's error, if any.
std::optional<std::string> serialize(SampleEdge edge, json::Writer& writer);

struct SampleLevel {
  std::vector<float> channel0;
  std::vector<float> channel1;
  double factor = 1.0;  // decimation relative to the base level
};

enum class PreparedSampleError : std::uint8_t {
  MissingAsset,
  MissingReader,
  EmptyLevel,
  ShortSecondChannel,
  FactorsNotRising,
};

std::string_view display_text(PreparedSampleError error) noexcept;

class PreparedSample {
public:
  // Refuses levels without frames, a second channel shorter than the first,
  // and factors that do not rise strictly from the base level's 1.0. The
  // reader (a cold make_sinc_reader) must outlive the sample.
  static std::expected<PreparedSample, PreparedSampleError> create(SharedSampleAsset asset,
                                                                   std::vector<SampleLevel> levels,
                                                                   SampleEdge edge,
                                                                   const dsp::sample_sinc::SincReader& reader);

  // Level k (0 = base) at base-level position p and rate r. k beyond the
  // further levels is a caller's fault and ends the process.
  SincPair read_level(std::size_t k, double p, double r) const noexcept;
  SincPair read(double p, double r) const noexcept;
  std::array<SincPair, 4> read4(const std::array<double, 4>& positions,
                                const std::array<double, 4>& rates) const noexcept;
  std::array<SincPair, 8> read8(const std::array<double, 8>& positions,
                                const std::array<double, 8>& rates) const noexcept;

  std::size_t further_levels() const noexcept { return levels_.size(); }
  SampleEdge edge() const noexcept { return edge_; }
  const SharedSampleAsset& asset() const noexcept { return asset_; }

  struct LevelView {
    std::span<const float> a;
    std::span<const float> b;
    double factor;
  };
  LevelView level(std::size_t k) const noexcept;

  // The level a rate reads first and the weight of the next one (0 when no
  // second read is made); exposed for the grain voices and for tests.
  struct Choice {
    std::size_t k;
    double rate;    // |r|, 0 when not finite
    double weight;  // of level k + 1
  };
  Choice choose(double r) const noexcept;

private:
  PreparedSample() = default;

  SharedSampleAsset asset_;
  std::vector<SampleLevel> levels_;
  SampleEdge edge_ = SampleEdge::Clamp;
  const dsp::sample_sinc::SincReader* reader_ = nullptr;
};

}  // namespace synth::sample
