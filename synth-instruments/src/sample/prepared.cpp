/*
 * Reads a stereo recording at fractional positions and varying rates by choosing between
 * progressively decimated copies of it. PreparedSample::create checks the asset, the levels and
 * the reader once, and the reads rely on those checks without repeating them. A read turns the
 * rate into a level and a weight through choose, reads that level with the sinc reader, and blends
 * in the next level when the weight is not zero. The batched reads follow the same path for 4 or 8
 * positions at a time.
 */
#include "synth/sample/prepared.hpp"

#include <bit>
#include <cmath>
#include <cstdio>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "dsp/sample_sinc/batch.hpp"
#include "dsp/sample_sinc/window.hpp"
#include "json/writer.hpp"

namespace synth::sample {
namespace {

namespace ss = dsp::sample_sinc;

[[noreturn]] void level_index_failure(std::size_t k, std::size_t len) noexcept {
  char message[128];
  std::snprintf(message, sizeof message, "index out of bounds: the len is %zu but the index is %zu", len, k);
  base::invariant_failure_abort(message);
}

// The position inside a level of N frames after the edge rule.
double level_position(double p, double factor, std::uint64_t n, SampleEdge edge) noexcept {
  // A position that is not finite reads from frame 0. Others are rescaled to the level's own
  // frames, so frame 100 of the recording is frame 25 at factor 4.
  double q = std::isfinite(p) ? p / factor : 0.0;
  const double len = static_cast<double>(n);
  if (edge == SampleEdge::Periodic) {
    if (q < 0.0 || q >= len) {
      // fmod keeps the sign of q, so a negative result is moved up by one length: with 8 frames,
      // -1.5 becomes 6.5.
      q = std::fmod(q, len);
      if (q < 0.0) q += len;
    }
  } else {
    // The upper bound is the last frame, which needs len to be at least 1; create ensures this by
    // refusing empty levels.
    q = base::fmin(base::fmax(q, 0.0), len - 1.0);
  }
  return q;
}

// w is the share of y: 0 gives x and 1 gives y. The sum is formed in double and rounded to float
// once.
float blend(float y, float x, double w) noexcept {
  return static_cast<float>(static_cast<double>(y) * w + static_cast<double>(x) * (1.0 - w));
}

}  // namespace

std::string_view sample_edge_name(SampleEdge edge) noexcept {
  return edge == SampleEdge::Periodic ? "periodic" : "clamp";
}

std::optional<std::string> serialize(SampleEdge edge, json::Writer& writer) {
  writer.string(sample_edge_name(edge));
  return writer.error();
}

std::string_view display_text(PreparedSampleError error) noexcept {
  switch (error) {
    case PreparedSampleError::MissingAsset:
      return "The sample has no recording.";
    case PreparedSampleError::MissingReader:
      return "The sample has no interpolation table.";
    case PreparedSampleError::EmptyLevel:
      return "A level of the sample holds no frames.";
    case PreparedSampleError::ShortSecondChannel:
      return "A level's second channel is shorter than its first.";
    case PreparedSampleError::FactorsNotRising:
      return "The sample's decimation factors do not rise from 1.";
  }
  return "The sample could not be prepared.";
}

std::expected<PreparedSample, PreparedSampleError> PreparedSample::create(SharedSampleAsset asset,
                                                                          std::vector<SampleLevel> levels,
                                                                          SampleEdge edge,
                                                                          const ss::SincReader& reader) {
  // The asset has to be tested before the channel checks below, which dereference it.
  if (!asset) return std::unexpected(PreparedSampleError::MissingAsset);
  if (reader.table == nullptr || reader.read1 == nullptr || reader.read4 == nullptr || reader.read8 == nullptr) {
    return std::unexpected(PreparedSampleError::MissingReader);
  }
  if (asset->left.empty()) return std::unexpected(PreparedSampleError::EmptyLevel);
  // A longer second channel is accepted, because positions are bounded by the length of the first.
  if (asset->right.size() < asset->left.size()) return std::unexpected(PreparedSampleError::ShortSecondChannel);
  // Starting from 1, the factor of the base recording, forces the first level above 1. The strict
  // rise also keeps the divisor in choose from being zero.
  double previous = 1.0;
  for (const SampleLevel& level : levels) {
    if (level.channel0.empty()) return std::unexpected(PreparedSampleError::EmptyLevel);
    if (level.channel1.size() < level.channel0.size()) {
      return std::unexpected(PreparedSampleError::ShortSecondChannel);
    }
    // NaN fails this too.
    if (!(level.factor > previous) || !std::isfinite(level.factor)) {
      return std::unexpected(PreparedSampleError::FactorsNotRising);
    }
    previous = level.factor;
  }
  PreparedSample out;
  out.asset_ = std::move(asset);
  out.levels_ = std::move(levels);
  // Values other than Periodic are stored as Clamp, so later code needs just one comparison.
  out.edge_ = edge == SampleEdge::Periodic ? SampleEdge::Periodic : SampleEdge::Clamp;
  // Just the address is kept, so the reader must outlive the sample.
  out.reader_ = &reader;
  return out;
}

PreparedSample::LevelView PreparedSample::level(std::size_t k) const noexcept {
  if (k == 0) return {asset_->left, asset_->right, 1.0};
  // Index 0 is the asset itself, so with 3 stored levels the valid indices are 0 to 3 and the
  // reported length is 4.
  if (k > levels_.size()) level_index_failure(k, levels_.size() + 1);
  const SampleLevel& l = levels_[k - 1];
  return {l.channel0, l.channel1, l.factor};
}

SincPair PreparedSample::read_level(std::size_t k, double p, double r) const noexcept {
  const LevelView l = level(k);
  const double q = level_position(p, l.factor, l.a.size(), edge_);
  // The rate is expressed in frames of this level and capped at 2: rate 3 becomes 1.5 at factor 2
  // and 0.75 at factor 4.
  const double rho = base::fmin(r / l.factor, 2.0);
  return ss::window_addressing(*reader_, l.a, l.b, q, rho, edge_ == SampleEdge::Periodic);
}

// Finds the finer level k and the weight of level k + 1. With factors 2, 4 and 8, rate 3 gives k =
// 1 and weight (3 - 2) / (4 - 2) = 0.5. A rate of 1 or less gives level 0 with weight 0, and a
// rate of 8 or more gives level 3 with weight 0.
PreparedSample::Choice PreparedSample::choose(double r) const noexcept {
  double rate = std::fabs(r);
  if (!std::isfinite(rate)) rate = 0.0;
  std::size_t e = 0;
  // The exponent bits of a double hold floor(log2(rate)) plus 1023, so 3 gives 1 and 4 gives 2.
  // Rates below 1 are kept out because the subtraction would wrap the unsigned result.
  if (rate >= 1.0) e = static_cast<std::size_t>((std::bit_cast<std::uint64_t>(rate) >> 52) & 0x7ff) - 1023;
  const std::size_t n = levels_.size();
  std::size_t k = e < n ? e : n;
  // A factor that is not a power of two can lie inside the octave: with a first factor of 1.5,
  // rate 1.75 has e = 0 but belongs to level 1.
  if (e < n && rate >= levels_[e].factor) k = e + 1;
  double w = 0.0;
  // The last level has no coarser neighbour, so its weight stays 0 and the callers do not ask for
  // a level past the end.
  if (k < n) {
    const double fk = k == 0 ? 1.0 : levels_[k - 1].factor;
    const double fk1 = levels_[k].factor;
    w = base::fclamp((rate - fk) / (fk1 - fk), 0.0, 1.0);
  }
  return {k, rate, w};
}

SincPair PreparedSample::read(double p, double r) const noexcept {
  const Choice c = choose(r);
  const SincPair x = read_level(c.k, p, c.rate);
  if (c.weight == 0.0) return x;
  const SincPair y = read_level(c.k + 1, p, c.rate);
  return {blend(y[0], x[0], c.weight), blend(y[1], x[1], c.weight)};
}

namespace {

template <std::size_t N>
using Requests = std::array<ss::SincReadRequest, N>;

template <std::size_t N>
void batch_call(std::array<SincPair, N>& out, const ss::SincReader& reader, const Requests<N>& requests,
                bool looping) noexcept {
  if constexpr (N == 4) {
    ss::read_batch(out, reader, requests, looping);
  } else {
    ss::read_batch_interleaved(out, reader, requests, looping);
  }
}

}  // namespace

// The first batch reads the chosen level of each lane and the second its coarser neighbour. One
// lane that needs blending is enough to send all lanes through the second batch.
template <std::size_t N>
static std::array<SincPair, N> read_many(const PreparedSample& s, const ss::SincReader& reader,
                                         const std::array<double, N>& positions,
                                         const std::array<double, N>& rates) noexcept {
  const bool looping = s.edge() == SampleEdge::Periodic;
  std::array<PreparedSample::Choice, N> choices;
  Requests<N> requests;
  auto request_at = [&](std::size_t k, double p, double rate) {
    const PreparedSample::LevelView l = s.level(k);
    return ss::SincReadRequest{l.a.data(),
                               l.a.size(),
                               l.b.data(),
                               l.b.size(),
                               level_position(p, l.factor, l.a.size(), s.edge()),
                               base::fmin(rate / l.factor, 2.0)};
  };
  bool any_blend = false;
  for (std::size_t i = 0; i < N; ++i) {
    choices[i] = s.choose(rates[i]);
    requests[i] = request_at(choices[i].k, positions[i], choices[i].rate);
    any_blend = any_blend || choices[i].weight != 0.0;
  }
  std::array<SincPair, N> first;
  batch_call(first, reader, requests, looping);
  if (!any_blend) return first;
  for (std::size_t i = 0; i < N; ++i) {
    // A lane with weight 0 keeps its first request: its level k + 1 may not exist, and its second
    // result is ignored below.
    if (choices[i].weight != 0.0) requests[i] = request_at(choices[i].k + 1, positions[i], choices[i].rate);
  }
  std::array<SincPair, N> second;
  batch_call(second, reader, requests, looping);
  for (std::size_t i = 0; i < N; ++i) {
    const double w = choices[i].weight;
    if (w == 0.0) continue;
    first[i] = {blend(second[i][0], first[i][0], w), blend(second[i][1], first[i][1], w)};
  }
  return first;
}

std::array<SincPair, 4> PreparedSample::read4(const std::array<double, 4>& positions,
                                              const std::array<double, 4>& rates) const noexcept {
  return read_many<4>(*this, *reader_, positions, rates);
}

std::array<SincPair, 8> PreparedSample::read8(const std::array<double, 8>& positions,
                                              const std::array<double, 8>& rates) const noexcept {
  return read_many<8>(*this, *reader_, positions, rates);
}

}  // namespace synth::sample
