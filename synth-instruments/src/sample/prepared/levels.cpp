/*
 * Builds the decimated levels that a PreparedSample reads from and works out the storage they
 * take. prepare first obtains a base with two full channels, then filters and halves it
 * repeatedly, making each level from the one before. plan_levels sets the level lengths for both
 * prepare and storage_size, and the allocation counts in storage_size mirror how prepare and
 * stereo_base fill their vectors, so these must change together. The finished levels go to
 * PreparedSample::create, whose refusal is returned as text.
 */
#include "synth/sample/prepared/levels.hpp"

#include <span>
#include <utility>
#include <vector>

#include "fx/oversample/engine.hpp"

namespace synth::sample::sample_preparation {
namespace {

constexpr std::size_t kTaps = 79;
// The middle index of the 79 taps, with 39 taps on either side.
constexpr std::ptrdiff_t kCentre = 39;

// The 2:1 decimation low-pass (cut off at 0.435 of the halved rate), scaled
// to a DC gain of exactly one.
std::array<double, kTaps> halving_taps() noexcept {
  std::array<double, kTaps> taps{};
  double sum = 0.0;
  for (std::size_t i = 0; i < kTaps; ++i) {
    taps[i] = static_cast<double>(fx::oversample::decimation_tap(i));
    sum += taps[i];
  }
  for (double& t : taps) t /= sum;
  return taps;
}

// `in` read at index i past either end: the end frame repeated, or wrapped.
float at_edge(std::span<const float> in, std::ptrdiff_t i, bool periodic) noexcept {
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  if (periodic) {
    // The remainder takes the sign of i, and an input shorter than the filter may wrap several
    // times: with n = 5, i = -39 gives -4 and then 1.
    std::ptrdiff_t r = i % n;
    if (r < 0) r += n;
    return in[static_cast<std::size_t>(r)];
  }
  return in[static_cast<std::size_t>(i < 0 ? 0 : (i >= n ? n - 1 : i))];
}

// out[j] is the low-passed input centred on input frame 2j.
void halve(std::span<const float> in, std::span<float> out, const std::array<double, kTaps>& taps,
           bool periodic) noexcept {
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  for (std::size_t j = 0; j < out.size(); ++j) {
    const std::ptrdiff_t from = 2 * static_cast<std::ptrdiff_t>(j) - kCentre;
    double sum = 0.0;
    // With all 79 taps inside the input, no edge test is needed for each tap. Output 19 starts at
    // input frame -1 and takes the slower path, while output 20 starts at frame 1.
    if (from >= 0 && from + static_cast<std::ptrdiff_t>(kTaps) <= n) {
      const float* x = in.data() + from;
      for (std::size_t i = 0; i < kTaps; ++i) sum += taps[i] * static_cast<double>(x[i]);
    } else {
      for (std::size_t i = 0; i < kTaps; ++i) {
        sum += taps[i] * static_cast<double>(at_edge(in, from + static_cast<std::ptrdiff_t>(i), periodic));
      }
    }
    out[j] = static_cast<float>(sum);
  }
}

// The recording as a base level: shared when it has two full planes, else a
// stereo copy.
bool needs_stereo_copy(const SampleAsset& asset) noexcept { return asset.right.size() < asset.left.size(); }

// A missing second channel becomes a copy of the first, and a short one is filled up with silence.
SharedSampleAsset stereo_base(const SharedSampleAsset& asset) {
  if (!needs_stereo_copy(*asset)) return asset;
  auto copy = std::make_shared<SampleAsset>();
  copy->sample_rate = asset->sample_rate;
  copy->left = asset->left;
  if (asset->right.empty()) {
    copy->right = asset->left;
  } else {
    // Reserving the full length first keeps assign and resize to one allocation, as storage_size
    // counts it.
    copy->right.reserve(asset->left.size());
    copy->right.assign(asset->right.begin(), asset->right.end());
    copy->right.resize(asset->left.size(), 0.0f);
  }
  return copy;
}

constexpr std::uint64_t plane_bytes(std::uint64_t frames) noexcept { return frames * sizeof(float); }

}  // namespace

LevelPlan plan_levels(std::uint64_t frames) noexcept {
  LevelPlan plan;
  std::uint64_t n = frames;
  while (plan.count < kMaximumLevels) {
    // Halves and rounds up without forming n + 1, which could overflow. 5 frames give 3, and the
    // last of these is centred on input frame 4.
    const std::uint64_t next = n / 2 + n % 2;
    if (next < kMinimumLevelFrames) break;
    plan.frames[plan.count++] = next;
    n = next;
  }
  return plan;
}

dsp::StorageSize storage_size(const SampleAsset& asset) noexcept {
  dsp::StorageSize size{sizeof(PreparedSample), 1};  // the shared prepared sample
  const std::uint64_t frames = asset.frame_count();
  if (needs_stereo_copy(asset)) {
    size.bytes += sizeof(SampleAsset) + 2 * plane_bytes(frames);
    // The copied asset object and its two channels.
    size.allocations += 3;
  }
  const LevelPlan plan = plan_levels(frames);
  if (plan.count > 0) {
    size.bytes += plan.count * sizeof(SampleLevel);
    // One allocation for the vector of levels, and two channel buffers for each level.
    size.allocations += 1 + 2 * plan.count;
  }
  for (std::size_t k = 0; k < plan.count; ++k) size.bytes += 2 * plane_bytes(plan.frames[k]);
  return size;
}

std::expected<PreparedLevels, Invalid> prepare(const SharedSampleAsset& asset, SampleEdge edge,
                                               const dsp::sample_sinc::SincReader& reader) {
  if (!asset || asset->frame_count() == 0) return std::unexpected(Invalid{"prepared sample has frames"});
  // Worked out from the caller's asset, because the base made below already has two full channels
  // and would hide the cost of the copy.
  const dsp::StorageSize storage = storage_size(*asset);
  SharedSampleAsset base = stereo_base(asset);
  const bool periodic = edge == SampleEdge::Periodic;
  // Also taken from the original asset, since the base no longer shows that the second channel was
  // missing. Equal channels need filtering just once per level.
  const bool mono = asset->right.empty();
  const std::array<double, kTaps> taps = halving_taps();
  const LevelPlan plan = plan_levels(base->frame_count());

  std::vector<SampleLevel> levels;
  levels.reserve(plan.count);
  std::span<const float> a(base->left.data(), base->frame_count());
  std::span<const float> b(base->right.data(), base->frame_count());
  double factor = 1.0;
  for (std::size_t k = 0; k < plan.count; ++k) {
    factor *= 2.0;
    SampleLevel level;
    level.factor = factor;
    level.channel0.resize(plan.frames[k]);
    halve(a, level.channel0, taps, periodic);
    if (mono) {
      level.channel1 = level.channel0;
    } else {
      level.channel1.resize(plan.frames[k]);
      halve(b, level.channel1, taps, periodic);
    }
    levels.push_back(std::move(level));
    // The next pass must read the stored level, since `level` has been moved from.
    a = levels.back().channel0;
    b = levels.back().channel1;
  }

  auto sample = PreparedSample::create(std::move(base), std::move(levels), edge, reader);
  if (!sample) return std::unexpected(Invalid{std::string(display_text(sample.error()))});
  return PreparedLevels{std::make_shared<const PreparedSample>(std::move(*sample)), storage};
}

}  // namespace synth::sample::sample_preparation
