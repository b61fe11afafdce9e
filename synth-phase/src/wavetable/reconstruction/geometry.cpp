/*
 * Ties a wavetable template to a rate and works out which levels and frames a read blends, and
 * with what weights. A request from make goes, with an optional storage lease, into bind, which
 * derives one frequency band per level and refuses unusable ones. classify_read then turns ranges
 * of position and frequency into at most four weighted components, or returns nothing when a
 * single affine formula per weight cannot cover the whole range. variation_bound takes that result
 * together with the very same binding object and bounds how far the read value can move.
 */
#include "synth/wavetable/reconstruction/geometry.hpp"

#include <cmath>

#include "base/cpu.hpp"
#include "base/invariant.hpp"
#include "base/num.hpp"
#include "enclosure.hpp"

namespace synth {
namespace {

using dsp::Interval;

// Negative numbers, infinities and NaN all fail, so bind can use this one test to catch bad
// divisions in the bands.
bool geometry_acceptable(double v) { return finite(v) && v >= 0.0; }

bool contains(Interval a, double v) { return a.lower <= v && v <= a.upper; }

}  // namespace

// Band i runs from the top of the previous level, limit / previous length, to its own top, limit /
// length, so neighbouring bands meet. Nothing is checked here: a zero length produces infinite or
// NaN entries, which bind rejects afterwards.
std::vector<LevelBand> wavetable_plan::build_level_bands(const WavetableTemplate& wavetable, std::uint64_t n,
                                                         double limit) {
  if (n > wavetable.level_count()) base::invariant_failure("level band index within the template's levels");
  std::vector<LevelBand> bands(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const WavetableLevel& level = wavetable.level(i);
    const double length = static_cast<double>(level.length);
    LevelBand& band = bands[i];
    band.length = level.length;
    // Level 0 has no predecessor, so its blend starts at half its own top. With limit 21600 and
    // lengths 1024 and 512, band 0 gets low 10.546875 and width 10.546875, and band 1 gets low
    // 21.09375 and width 21.09375.
    band.low = i == 0 ? limit / length * 0.5 : limit / static_cast<double>(wavetable.level(i - 1).length);
    band.width = limit / length - band.low;
    band.extra = level.extra;
  }
  return bands;
}

std::string_view display_text(WavetableMixtureError error) noexcept {
  switch (error) {
    case WavetableMixtureError::InvalidRate: return "InvalidRate";
    case WavetableMixtureError::UnsupportedArithmetic: return "UnsupportedArithmetic";
    case WavetableMixtureError::HarmonicPreparation: return "HarmonicPreparation";
    case WavetableMixtureError::TaylorPreparation: return "TaylorPreparation";
    case WavetableMixtureError::ReaderPreparation: return "ReaderPreparation";
    case WavetableMixtureError::NonfiniteBounds: return "NonfiniteBounds";
  }
  // Reached only by a value outside the listed enumerators.
  return "WavetableMixtureError";
}

std::optional<WavetableGeometryRequest> WavetableGeometryRequest::make(
    std::shared_ptr<const WavetableTemplate> wavetable, double rate) {
  if (!(rate > 0.0) || !finite(rate)) return std::nullopt;
  const std::uint64_t n = wavetable->level_count();
  // The cap keeps n * 32 from wrapping: (2^58 - 1) * 32 is 2^63 - 32, which still fits in 64 bits.
  if (n > (std::uint64_t{1} << 58) - 1) base::invariant_failure("validated template has addressable mip geometry");
  return WavetableGeometryRequest{std::move(wavetable), rate, n, n * 32};
}

std::expected<GeometryLease, dsp::AdmissionError> GeometryLease::reserve(const dsp::ResourcePool& pool,
                                                                         std::uint64_t bytes) noexcept {
  GeometryLease lease;
  // An empty geometry takes nothing from the pool; bind expects a size of zero bytes and zero
  // reservations in that case.
  if (bytes == 0) return lease;
  auto r = pool.try_reserve({bytes, 1});
  if (!r) return std::unexpected(r.error());
  lease.reservation_.emplace(std::move(*r));
  return lease;
}

GeometryLease GeometryLease::from_reservation(std::optional<dsp::ResourceReservation> reservation) noexcept {
  GeometryLease lease;
  lease.reservation_ = std::move(reservation);
  return lease;
}

std::expected<WavetableRateBinding, WavetableMixtureError> WavetableRateBinding::bind(
    const WavetableGeometryRequest& request, std::optional<GeometryLease> lease) {
  // Tested before any arithmetic, so that the limit and the bands are computed under the default
  // floating-point control state.
  if (!base::fp_control_state_is_default()) return std::unexpected(WavetableMixtureError::UnsupportedArithmetic);
  if (lease) {
    // A supplied lease has to match this request exactly, as one reservation of byte_size bytes or
    // none at all. A mismatch is a caller's mistake and fails the invariant instead of returning
    // an error.
    const dsp::StorageSize expected{request.byte_size, request.byte_size > 0 ? 1u : 0u};
    if (lease->size() != expected) base::invariant_failure("rate binding geometry lease mismatch");
  }
  WavetableRateBinding binding;
  binding.frequency_limit = 0.45 * request.rate;
  binding.bands = wavetable_plan::build_level_bands(*request.wavetable, request.level_count, binding.frequency_limit);
  if (!geometry_acceptable(binding.frequency_limit)) return std::unexpected(WavetableMixtureError::NonfiniteBounds);
  for (const LevelBand& band : binding.bands) {
    // Refusing a negative width also enforces that level lengths do not grow. Lengths 512 then
    // 1024 at limit 21600 would give band 1 low 42.1875 and width -21.09375. The first-match
    // search in level_for needs that order. Equal lengths pass with width 0, which levels_of
    // treats as having no blend.
    if (!geometry_acceptable(band.low) || !geometry_acceptable(band.width) || !geometry_acceptable(band.extra)) {
      return std::unexpected(WavetableMixtureError::NonfiniteBounds);
    }
  }
  binding.wavetable = request.wavetable;
  binding.level_count = request.level_count;
  binding.rate = request.rate;
  binding.lease = std::move(lease);
  return binding;
}

// The slice points into the template's own cells and copies nothing, so it is valid only while the
// template stays alive. An unbound or invalid binding and out-of-range indices give nullopt.
std::optional<SampleSlice> WavetableRateBinding::sample_slice(std::uint64_t level, std::uint64_t frame) const noexcept {
  if (!(rate > 0.0) || !finite(rate) || !wavetable) return std::nullopt;
  if (level >= level_count || level >= wavetable->level_count()) return std::nullopt;
  const WavetableLevel& l = wavetable->level(level);
  if (frame >= l.frames.size()) return std::nullopt;
  return SampleSlice{l.frames[frame].cells.data(), l.frames[frame].cells.size()};
}

namespace classify {
namespace {

// Picks the first level whose length times magnitude stays within the limit. At limit 21600 with
// lengths 1024 and 512, magnitude 30 gives 30720, then 15360, so level 1 is chosen. If none fits,
// the last level is used. The bands must not be empty, or n - 1 wraps.
std::uint64_t level_for(const WavetableRateBinding& binding, double magnitude) {
  const std::uint64_t n = binding.bands.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (static_cast<double>(binding.bands[i].length) * magnitude <= binding.frequency_limit) return i;
  }
  return n - 1;
}

// Needs at least one frame. An exact position yields constant weights; a range yields weights
// affine in position, which is possible only while the range stays between two neighbouring
// frames.
std::optional<WeightPair> frames_of(std::uint64_t frames, Interval position, ExactValue exact) {
  const std::uint64_t last = frames - 1;
  const double span = static_cast<double>(last);
  if (exact.exact) {
    const double p = exact.value;
    if (!contains(position, p)) return std::nullopt;
    // With 5 frames and p = 0.3, w is 1.2, so frames 1 and 2 blend with fraction 0.2. At p = 1, j
    // and second are both frame 4 and pair_weights returns a single entry.
    const double w = span * base::fclamp(p, 0.0, 1.0);
    const auto j = static_cast<std::uint64_t>(base::fclamp(w, 0.0, 255.0));
    const std::uint64_t second = j + 1 < last ? j + 1 : last;
    return mixture::pair_weights(j, second, kWeightPosition, w - static_cast<double>(j));
  }
  const AffineWeight one{Interval::zero(), Interval::point(1.0), kWeightPosition};
  WeightPair out;
  out.count = 1;
  if (position.upper <= 0.0 || frames == 1) {
    out.entries[0] = {0, one};
    return out;
  }
  if (position.lower >= 1.0) {
    out.entries[0] = {last, one};
    return out;
  }
  // A range crossing 0 or 1 is part constant and part sloped, so no single affine weight describes
  // it.
  if (!(position.lower >= 0.0) || !(position.upper <= 1.0)) return std::nullopt;
  const Interval t = Interval::mul(Interval::point(position.lower), Interval::point(span));
  const Interval o = Interval::mul(Interval::point(position.upper), Interval::point(span));
  std::uint64_t k = static_cast<std::uint64_t>(base::fclamp(t.lower, 0.0, span));
  // Keeps frame k + 1 in existence when the range starts at the very end of the table.
  if (k > last - 1) k = last - 1;
  const double reach = o.upper < span ? o.upper : span;
  if (reach > static_cast<double>(k + 1)) return std::nullopt;
  const Interval slope = Interval::point(span);
  // The weights are (k + 1) - span * position and span * position - k, which sum to 1. For 5
  // frames and positions 0.3 to 0.4, k is 1, and at 0.3 they are 0.8 and 0.2.
  out.entries[0] = {k, {Interval::point(-span), Interval::point(static_cast<double>(k + 1)), kWeightPosition}};
  out.entries[1] = {k + 1, {slope, Interval::point(-static_cast<double>(k)), kWeightPosition}};
  out.count = 2;
  return out;
}

// level records the band that was selected, because a finished blend leaves only level + 1 in pair
// while variation_bound still needs the band.
struct LevelChoice {
  WeightPair pair;
  std::uint64_t level = 0;
};

std::optional<LevelChoice> levels_of(const WavetableRateBinding& binding, Interval first, Interval second,
                                     ExactValue exact) {
  const std::uint64_t n = binding.bands.size();
  const AffineWeight one{Interval::zero(), Interval::point(1.0), kWeightFrequency};
  LevelChoice out;
  if (exact.exact) {
    const double f = exact.value;
    if (!contains(first, f) || !contains(second, f)) return std::nullopt;
    const double m = std::fabs(f);
    const std::uint64_t g = level_for(binding, m);
    const LevelBand& band = binding.bands[g];
    double fraction = 0.0;
    // In band 0 with low and width both 10.546875, magnitude 15.8203125 gives fraction 0.5.
    // Magnitudes below low clamp to 0 and use this level alone.
    if (g + 1 < n && band.width > 0.0) fraction = base::fclamp((m - band.low) / band.width, 0.0, 1.0);
    out.level = g;
    out.pair = mixture::pair_weights(g, g + 1 < n ? g + 1 : n - 1, kWeightFrequency, fraction);
    return out;
  }
  const Interval a = magnitude_interval(first);
  const Interval b = magnitude_interval(second);
  const std::uint64_t g = level_for(binding, a.lower < b.lower ? a.lower : b.lower);
  const std::uint64_t g2 = level_for(binding, a.upper > b.upper ? a.upper : b.upper);
  // Since lengths do not grow, equal levels at the smallest and largest magnitude mean that
  // everything between them shares that level too.
  if (g != g2) return std::nullopt;
  out.level = g;
  const LevelBand& band = binding.bands[g];
  out.pair.count = 1;
  if (g + 1 >= n || band.width <= 0.0 || a.upper <= band.low) {
    out.pair.entries[0] = {g, one};
    return out;
  }
  if (a.lower - band.low >= band.width) {
    out.pair.entries[0] = {g + 1, one};
    return out;
  }
  if (!(a.lower >= band.low) || !(band.width >= a.upper - band.low)) return std::nullopt;
  // The weight is affine in signed frequency, so the magnitude is written as sign times frequency.
  // For -15.8203125 in that same band 0, the upper weight is 1.5 - 1 = 0.5. A range with both
  // signs has no single slope.
  double sign = 1.0;
  if (first.lower >= 0.0) {
    sign = 1.0;
  } else if (first.upper <= 0.0) {
    sign = -1.0;
  } else {
    return std::nullopt;
  }
  const Interval w = Interval::point(band.width);
  const AffineWeight upper{Interval::div(Interval::point(sign), w),
                           Interval::div(Interval::point(-band.low), w), kWeightFrequency};
  out.pair.entries[0] = {g, mixture::complement_weight(upper)};
  out.pair.entries[1] = {g + 1, upper};
  out.pair.count = 2;
  return out;
}

}  // namespace

// Non-finite ranges are an ordinary refusal, but a binding without levels aborts. The frequency
// range drives the blend weights, while second_frequency must fall in the same level and supplies
// the stored magnitude.
std::optional<MixtureGeometry> classify_read(const WavetableRateBinding& binding, Interval position,
                                             Interval frequency, Interval second_frequency,
                                             ExactValue exact_position, ExactValue exact_frequency) noexcept {
  if (!position.is_finite() || !frequency.is_finite() || !second_frequency.is_finite()) return std::nullopt;
  if (!binding.wavetable || binding.wavetable->level_count() == 0 || binding.bands.empty()) {
    base::invariant_failure_abort("wavetable classification of a template without levels");
  }
  const auto frames = frames_of(binding.wavetable->frame_count(), position, exact_position);
  if (!frames) return std::nullopt;
  const auto levels = levels_of(binding, frequency, second_frequency, exact_frequency);
  if (!levels) return std::nullopt;
  MixtureGeometry g;
  g.frequency_magnitude = magnitude_interval(second_frequency);
  g.level = levels->level;
  // Stored by address, so the binding must outlive the geometry and stay where it is;
  // variation_bound compares this pointer.
  g.binding = &binding;
  g.exact_position = exact_position.exact ? 1 : 0;
  g.exact_frequency = exact_frequency.exact ? 1 : 0;
  for (std::uint8_t l = 0; l < levels->pair.count; ++l) {
    for (std::uint8_t f = 0; f < frames->count; ++f) {
      // Each component pairs one frame weight with one level weight, with the frames of the first
      // level entry coming first.
      g.components[g.count++] = {levels->pair.entries[l].index,
                                 static_cast<std::uint8_t>(frames->entries[f].index), frames->entries[f].weight,
                                 levels->pair.entries[l].weight};
    }
  }
  return g;
}

// Here phase, position and frequency are amounts of change, each scaled by a matching template or
// band bound and summed in intervals. The upper end is returned, or nullopt if it is negative or
// not finite.
std::optional<double> variation_bound(const WavetableRateBinding& binding, const MixtureGeometry& geometry,
                                      double phase, double position, double frequency) noexcept {
  if (geometry.binding != &binding || !finite(phase) || !finite(position) || !finite(frequency)) return std::nullopt;
  const TemplateBounds& b = binding.wavetable->bounds();
  Interval v = Interval::add(Interval::point(b.variation_floor),
                             Interval::mul(Interval::point(b.slope_bound), Interval::point(phase)));
  const std::uint64_t frames = binding.wavetable->frame_count();
  if (frames != 1 && !geometry.exact_position) {
    const double span = static_cast<double>(frames - 1);
    // A position change of 0.01 across 5 frames is 0.04 of a frame step, plus the rounding of the
    // scaled position. An exact position skips this term.
    const Interval step = Interval::add(Interval::mul(Interval::point(span), Interval::point(position)),
                                        mixture::rounding_bound(span));
    v = Interval::add(v, Interval::mul(Interval::point(b.frame_step_bound), step));
  }
  const std::uint64_t g = geometry.level;
  if (g + 1 < binding.bands.size() && !geometry.exact_frequency && binding.bands[g].width > 0.0) {
    const LevelBand& band = binding.bands[g];
    const Interval delta = mixture::fraction_rounding(geometry.frequency_magnitude, band.low, band.width);
    // A blend fraction cannot move by more than 1, so the level term never exceeds band.extra by
    // more than interval rounding.
    const Interval share = dsp::clamp_ends(
        Interval::add(Interval::div(Interval::point(frequency), Interval::point(band.width)), delta), 0.0, 1.0);
    v = Interval::add(v, Interval::mul(Interval::point(band.extra), share));
  }
  if (!geometry_acceptable(v.upper)) return std::nullopt;
  return v.upper;
}

}  // namespace classify
}  // namespace synth
