#include "synth/engine/alignment.hpp"

#include <cmath>
#include <string>

#include "base/float_text.hpp"
#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {
constexpr float kMaximumLatency = 65536.0f;
constexpr std::uint64_t kCapacityLimit = std::uint64_t{1} << 60;
// The kernel delays by 31 + fraction; the rest of the delay is the read age.
constexpr std::uint64_t kKernelDelay = 31;
constexpr std::uint64_t kMinimumFractionalDelay = 32;

bool valid_latency(float latency) noexcept {
  return std::isfinite(latency) && latency >= 0.0f && latency <= kMaximumLatency;
}

bool not_silent(StereoFrame frame) noexcept { return !(frame.left == 0.0f && frame.right == 0.0f); }
}  // namespace

namespace latency {
float validate_instrument_latency(float latency) {
  if (!valid_latency(latency)) {
    base::invariant_failure("invalid instrument latency: " + base::float_text(latency));
  }
  return latency + 0.0f;
}
}  // namespace latency

std::expected<AlignmentPlan, dsp::StorageLayoutError> AlignmentPlan::make(float latency, float target) noexcept {
  using dsp::StorageLayoutError;
  if (!valid_latency(latency) || !std::isfinite(target) || target < latency) {
    return std::unexpected(StorageLayoutError::InvalidShape);
  }
  AlignmentPlan plan;
  plan.latency = latency;
  plan.delay = target - latency;
  if (plan.delay <= 0.0f) return plan;

  const float whole = std::floor(plan.delay);
  const auto frames = base::saturating_cast<std::uint64_t>(whole);
  plan.fraction = plan.delay - whole;
  if (plan.fraction == 0.0f) {
    if (frames >= kCapacityLimit) return std::unexpected(StorageLayoutError::CapacityOverflow);
    plan.kind = Kind::Integer;
    plan.capacity = frames;
  } else {
    if (frames < kMinimumFractionalDelay) return std::unexpected(StorageLayoutError::InvalidShape);
    std::uint64_t capacity = 0;
    if (__builtin_add_overflow(frames, kKernelDelay + 2, &capacity) || capacity >= kCapacityLimit) {
      return std::unexpected(StorageLayoutError::CapacityOverflow);
    }
    plan.kind = Kind::Fractional;
    plan.capacity = capacity;
    plan.offset = frames - kKernelDelay;
  }
  plan.bytes = plan.capacity * sizeof(StereoFrame);
  return plan;
}

AlignmentDelay AlignmentDelay::make(const AlignmentPlan& plan) {
  if (plan.kind == AlignmentPlan::Kind::None || plan.capacity == 0) {
    base::invariant_failure("an alignment delay needs a plan with a delay");
  }
  AlignmentDelay line;
  line.frames_ = std::make_unique<StereoFrame[]>(plan.capacity);
  line.capacity_ = plan.capacity;
  line.offset_ = plan.offset;
  line.fractional_ = plan.kind == AlignmentPlan::Kind::Fractional;
  if (line.fractional_) line.taps_ = dsp::delay::fractional_kernel(plan.fraction);
  return line;
}

StereoFrame AlignmentDelay::process(float left, float right) noexcept {
  const StereoFrame incoming{left, right};
  const StereoFrame replaced = frames_[write_];
  frames_[write_] = incoming;
  if (not_silent(incoming)) ++held_;
  if (not_silent(replaced)) --held_;

  StereoFrame out = replaced;
  if (fractional_) {
    std::uint64_t index = write_ >= offset_ ? write_ - offset_ : write_ + capacity_ - offset_;
    double sum_left = 0.0;
    double sum_right = 0.0;
    for (const float tap : taps_) {
      sum_left += static_cast<double>(frames_[index].left) * static_cast<double>(tap);
      sum_right += static_cast<double>(frames_[index].right) * static_cast<double>(tap);
      index = index == 0 ? capacity_ - 1 : index - 1;
    }
    out = {static_cast<float>(sum_left), static_cast<float>(sum_right)};
  }
  write_ = write_ + 1 == capacity_ ? 0 : write_ + 1;
  return out;
}

std::expected<TrackAlignment, AdmissionError> TrackAlignment::prepare(float latency, float target,
                                                                      const dsp::ResourcePool* pool) {
  const auto plan = AlignmentPlan::make(latency, target);
  if (!plan) return std::unexpected(AdmissionError(AdmissionError::Layout{plan.error()}));
  std::optional<dsp::ResourceReservation> reservation;
  if (plan->bytes > 0) {
    auto reserved = dsp::reserve_if_pooled(pool, dsp::StorageSize{plan->bytes, 1});
    if (!reserved) return std::unexpected(admission_from_pool(reserved.error()));
    reservation = std::move(*reserved);
  }
  return from_plan(*plan, std::move(reservation));
}

TrackAlignment TrackAlignment::make(float latency, float target) {
  auto alignment = prepare(latency, target, nullptr);
  if (!alignment) {
    base::invariant_failure("valid addressable track alignment: " + debug_text(alignment.error()));
  }
  return std::move(*alignment);
}

TrackAlignment TrackAlignment::from_plan(const AlignmentPlan& plan,
                                         std::optional<dsp::ResourceReservation> reservation) {
  TrackAlignment alignment;
  if (plan.kind != AlignmentPlan::Kind::None) alignment.line_ = AlignmentDelay::make(plan);
  alignment.latency_ = plan.latency;
  alignment.delay_ = plan.delay;
  alignment.reservation_ = std::move(reservation);
  return alignment;
}

}  // namespace synth
