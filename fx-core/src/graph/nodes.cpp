/*
 * Adapts the echo, reverb, clipper, chorus and phaser engines to a common form: a list of double
 * values in, stereo frames through. Each node keeps the values it last applied, and update passes
 * on only what differs, so calling it for every sample with steady parameters costs little more
 * than a comparison. Values are identified by position, so their order must match the index groups
 * used here.
 */
#include "fx/graph/nodes.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace fx {
namespace {

// Compares bits instead of using ==. An unchanged NaN then counts as the same value and does not
// trigger an update on every call, while 0.0 and -0.0 count as different.
bool same(double a, double b) noexcept { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
bool same(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Copies the leading N values and aborts on a shorter span; further values are ignored.
template <std::size_t N>
std::array<double, N> first(std::span<const double> values) noexcept {
  if (values.size() < N) base::invariant_failure_abort("node parameter index out of range");
  std::array<double, N> v;
  for (std::size_t i = 0; i < N; ++i) v[i] = values[i];
  return v;
}

template <std::size_t N>
std::array<float, N> narrowed(std::span<const double> values) noexcept {
  if (values.size() < N) base::invariant_failure_abort("node parameter index out of range");
  std::array<float, N> v;
  for (std::size_t i = 0; i < N; ++i) v[i] = static_cast<float>(values[i]);
  return v;
}

// Looks at the half-open range from..to, so 0, 6 covers indices 0 to 5.
template <typename T, std::size_t N>
bool any_changed(const std::array<T, N>& a, const std::array<T, N>& b, std::size_t from, std::size_t to) noexcept {
  for (std::size_t i = from; i < to; ++i) {
    if (!same(a[i], b[i])) return true;
  }
  return false;
}

EchoSettings echo_settings(const std::array<double, 10>& v) noexcept {
  return EchoSettings::from_values(std::span(v).first<6>());
}

} // namespace

EchoNode::EchoNode(std::size_t history_frames, float sample_rate, std::span<const double> values)
    : engine_(history_frames, sample_rate, echo_settings(first<kValueCount>(values))),
      applied_(first<kValueCount>(values)) {
  // Values 0 to 5 went into the engine's settings above; 6 is the offset and 7 to 9 the wet
  // controls. update uses the same grouping.
  engine_.set_offset(applied_[6]);
  engine_.wet().set(applied_[7], applied_[8], applied_[9]);
}

void EchoNode::update(std::span<const double> values) noexcept {
  const auto v = first<kValueCount>(values);
  if (any_changed(v, applied_, 0, 6)) engine_.configure(echo_settings(v));
  // A non-finite offset is not passed on, so the engine keeps its last one.
  if (!same(v[6], applied_[6]) && std::isfinite(v[6])) engine_.set_offset(v[6]);
  if (any_changed(v, applied_, 7, 10)) engine_.wet().set(v[7], v[8], v[9]);
  applied_ = v;
}

// Hands the engine one-sample spans of local copies, which it overwrites in place.
StereoFrame EchoNode::process(StereoFrame x) noexcept {
  float l = x.left;
  float r = x.right;
  engine_.process(std::span<float>(&l, 1), std::span<float>(&r, 1));
  return {l, r};
}

void EchoNode::process_frames(std::span<StereoFrame> frames) noexcept {
  // The engine takes separate channels, so interleaved frames are split in pieces that fit fixed
  // stack buffers, with no allocation. 150 frames run as 64, 64 and 22.
  constexpr std::size_t kPiece = 64;
  std::array<float, kPiece> left;
  std::array<float, kPiece> right;
  for (std::size_t start = 0; start < frames.size(); start += kPiece) {
    const std::size_t n = frames.size() - start < kPiece ? frames.size() - start : kPiece;
    for (std::size_t i = 0; i < n; ++i) {
      left[i] = frames[start + i].left;
      right[i] = frames[start + i].right;
    }
    engine_.process(std::span<float>(left.data(), n), std::span<float>(right.data(), n));
    for (std::size_t i = 0; i < n; ++i) frames[start + i] = {left[i], right[i]};
  }
}

ReverbNode::ReverbNode(const PlateReverbLayout& layout, std::span<const double> values)
    : layout_(layout), plate_(layout), applied_(first<kValueCount>(values)) {
  // Values 0 to 3 are the main group, 4 and 5 the diffusion, 6 to 8 the wet controls. A change in
  // one group leaves the others alone in update.
  apply_main(applied_);
  plate_.set_diffusion(static_cast<float>(applied_[4]), static_cast<float>(applied_[5]));
  plate_.set_wet(applied_[6], applied_[7], applied_[8]);
}

void ReverbNode::apply_main(std::span<const double> v) noexcept {
  // The plate keeps its stored decay, mix and pre-delay for a non-finite
  // value and limits each to its range.
  plate_.set_main(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]),
                  static_cast<float>(v[3]));
}

void ReverbNode::update(std::span<const double> values) noexcept {
  const auto v = first<kValueCount>(values);
  if (any_changed(v, applied_, 0, 4)) apply_main(v);
  if (any_changed(v, applied_, 4, 6)) plate_.set_diffusion(static_cast<float>(v[4]), static_cast<float>(v[5]));
  if (any_changed(v, applied_, 6, 9)) plate_.set_wet(v[6], v[7], v[8]);
  applied_ = v;
}

StereoFrame ReverbNode::process(StereoFrame x) noexcept {
  const auto [l, r] = plate_.process_frame(x.left, x.right);
  return {l, r};
}

// NaN marks both stored values as not yet applied, so that update goes on to set the channels for
// ordinary finite values.
SoftClipperNode::SoftClipperNode(ClipperCurve curve, std::span<const double> values) noexcept
    : drive_db_(std::numeric_limits<float>::quiet_NaN()), output_gain_(std::numeric_limits<float>::quiet_NaN()) {
  for (auto& c : channels_) c.curve = curve;
  update(values);
}

void SoftClipperNode::update(std::span<const double> values) noexcept {
  const auto v = narrowed<2>(values);
  if (same(v[0], drive_db_) && same(v[1], output_gain_)) return;
  // Converts decibels to an amplitude factor: 20 dB gives 10, 0 dB gives 1. The early return above
  // spares this pow call while nothing changes. The output gain is used as given, without
  // conversion.
  const float drive = std::pow(10.0f, v[0] / 20.0f);
  for (auto& c : channels_) {
    c.drive = drive;
    c.output_gain = v[1];
  }
  drive_db_ = v[0];
  output_gain_ = v[1];
}

StereoFrame SoftClipperNode::process(StereoFrame x) const noexcept {
  return {soft_clip(channels_[0], x.left), soft_clip(channels_[1], x.right)};
}

// With no history to inspect, the answer depends only on whether the drive and gain are finite. A
// very large drive in decibels can overflow the power to infinity and make this false.
bool SoftClipperNode::is_silent() const noexcept {
  for (const auto& c : channels_) {
    if (!std::isfinite(c.drive) || !std::isfinite(c.output_gain)) return false;
  }
  return true;
}

ChorusSettings ChorusNode::settings(const std::array<float, kValueCount>& v) noexcept {
  ChorusSettings s;
  // The voice count arrives as a float, and a saturating conversion limits values an integer can't
  // hold, where a plain cast would be undefined.
  s.voices = base::saturating_cast<std::uint64_t>(v[0]);
  s.rate_hz = v[1];
  s.depth = v[2];
  s.spread = v[3];
  s.mix = v[4];
  s.base_delay_ms = v[5];
  s.excursion_ms = v[6];
  return s;
}

ChorusNode::ChorusNode(std::size_t line_frames, float sample_rate, std::span<const double> values)
    : left_(line_frames, sample_rate, settings(narrowed<kValueCount>(values))),
      right_(line_frames, sample_rate, settings(narrowed<kValueCount>(values))),
      applied_(narrowed<kValueCount>(values)) {}

void ChorusNode::update(std::span<const double> values) noexcept {
  const auto v = narrowed<kValueCount>(values);
  // Any change rebuilds the full settings, and both sides receive the same ones so that the
  // channels stay matched.
  if (!any_changed(v, applied_, 0, kValueCount)) return;
  const ChorusSettings s = settings(v);
  left_.set(s);
  right_.set(s);
  applied_ = v;
}

StereoFrame ChorusNode::process_sample(StereoFrame x) noexcept {
  float l = x.left;
  float r = x.right;
  left_.process(std::span<float>(&l, 1));
  right_.process(std::span<float>(&r, 1));
  return {l, r};
}

void ChorusNode::reset() noexcept {
  left_.reset();
  right_.reset();
}

PhaserNode::PhaserNode(std::uint32_t stages, float sample_rate, std::span<const double> values)
    : left_(stages, sample_rate), right_(stages, sample_rate), applied_(narrowed<kValueCount>(values)),
      stages_(stages) {
  write(applied_);
}

void PhaserNode::write(const std::array<float, kValueCount>& raw) noexcept {
  const float depth = base::fclamp(raw[1], 0.0f, 1.0f);
  // Feedback stays short of 1 in magnitude, so a raw 1.2 becomes 0.95. The rate in raw[0] is
  // passed on unclamped.
  const float feedback = base::fclamp(raw[2], -0.95f, 0.95f);
  const float mix = base::fclamp(raw[3], 0.0f, 1.0f);
  left_.set(raw[0], depth, feedback, mix);
  right_.set(raw[0], depth, feedback, mix);
}

void PhaserNode::update(std::span<const double> values) noexcept {
  const auto v = narrowed<kValueCount>(values);
  if (!any_changed(v, applied_, 0, kValueCount)) return;
  write(v);
  // Stores the raw values, not the clamped ones, since the next call compares raw input. Storing
  // 0.95 for a raw 1.2 would make every later call see a change.
  applied_ = v;
}

// Resets the two channels and leaves applied_ as it is, so update still compares against the last
// settings.
void PhaserNode::reset() noexcept {
  left_.reset();
  right_.reset();
}

} // namespace fx
