/*
 * Integrates slices begin..end - 1 of a block whose controls hold still while the phase advances
 * uniformly. integrate first proves that shape from the control nodes and the classified mixture,
 * then charges the panels, gathers the components and bounds the admission error. The table reader
 * gets the first try; if it declines, the same carrier goes through the harmonic series, whose raw
 * moments finish_slices widens and checks. A declined status means the method does not apply here,
 * while a failed one is returned at once with its error. The work counters are shared by these
 * steps and are not rolled back when one of them declines.
 */
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "synth/phase_reconstruction/integration/affine/reader.hpp"
#include "synth/phase_reconstruction/integration/mass/weights.hpp"
#include "synth/phase_reconstruction/integration/mixture/route.hpp"
#include "enclosure.hpp"

namespace synth {

using dsp::Interval;

namespace affine_carrier {
namespace {

using base::kTwoPi;

// The reference points into the wavetable, so it must not outlive the template. An index out of
// range aborts instead of declining, and the level is tested first because the frame test needs a
// valid level.
const WavetableFrame& frame_of(const WavetableTemplate& wavetable, const MixtureComponent& c) noexcept {
  if (c.level >= wavetable.level_count() || c.frame >= wavetable.level(c.level).frames.size())
    base::invariant_failure_abort("affine carrier: component outside the template");
  return wavetable.level(c.level).frames[c.frame];
}

// With a slope of exactly zero the offset is the whole weight, which is why later steps multiply
// offsets and ignore slopes.
bool is_flat(const AffineWeight& w) noexcept {
  return w.tag != kWeightMissing && w.slope.is_exact_zero() && w.offset.is_finite();
}

}  // namespace

// Fills out with the components that carry mass, so out.count can end below geometry.count. The
// caller must already have checked that the weights are flat and that there are at most four
// components, since neither is tested here.
AffineStatus collect_components(CollectedComponents& out, const AffineCarrierContext& context, double amplitude,
                                const MixtureGeometry& geometry, PhaseMixtureWork& work,
                                std::uint64_t interval_index) noexcept {
  out.count = 0;
  const WavetableTemplate& wavetable = *context.plan->wavetable;
  for (std::size_t c = 0; c < geometry.count; ++c) {
    const MixtureComponent& m = geometry.components[c];
    const WavetableFrame& frame = frame_of(wavetable, m);
    if (frame.harmonics.mass() == 0.0) {
      if (!work::bump(work.zero_components))
        return AffineStatus::failed(PhaseMixtureFailure::WorkBudgetExceeded, interval_index, work);
      continue;
    }
    // Component attempts and reader hull calls draw on one limit. With a limit of 10, 7 attempts
    // and 3 hull calls leave no room for the next component.
    const std::uint64_t spent = std::uint64_t{work.component_attempts} + work.reader_hull_calls;
    if (spent >= context.limits.component_limit || !work::bump(work.component_attempts))
      return AffineStatus::failed(PhaseMixtureFailure::ComponentBudgetExceeded, interval_index, work);
    if (!work::bump(work.affine_component_attempts))
      return AffineStatus::failed(PhaseMixtureFailure::ComponentBudgetExceeded, interval_index, work);
    const Interval weight =
        Interval::mul_or_zero(Interval::mul_or_zero(Interval::point(amplitude), m.frame_weight.offset),
                              m.level_weight.offset);
    if (!weight.is_finite()) return AffineStatus::declined();
    out.components[out.count++] = {&frame.harmonics, weight};
  }
  return AffineStatus::integrated();
}

// Bounds the pointwise error of amplitude times table value. If the amplitude is at most rm and
// off by s, and the value is at most the peak and off by v, the product is off by at most s (peak
// + v) + rm v. With rm = 1, s = 0.01, peak = 1 and v = 0.02 that is 0.0102 + 0.02 = 0.0302, before
// the rounding terms.
std::optional<double> admission_bound(AffineCarrierContext& context, const MixtureGeometry& geometry) noexcept {
  const PolynomialTrajectory& trajectory = *context.trajectory;
  const auto& tol = trajectory.tolerances;  // phase, amplitude, frequency, position
  // The tolerances are passed as phase, position, frequency, which is not their order in the
  // array.
  const auto v = classify::variation_bound(*context.plan, geometry, tol[0].upper, tol[3].upper, tol[2].upper);
  if (!v) return std::nullopt;
  const auto r = trajectory.enclose_amplitude(context.amplitude_cells, 0, 0.0, 1.0);
  if (!r) return std::nullopt;
  const Interval rm = magnitude_interval(*r);
  const Interval s = tol[1];
  const Interval vi = Interval::point(*v);
  const Interval t = Interval::add(Interval::point(context.plan->wavetable->bounds().peak_bound), vi);
  const Interval u = Interval::mul(Interval::add(rm, s), t);
  // 2^-53 is the relative error of one double rounding to nearest, so w allows for rounding a
  // product as large as (rm + s) t.
  constexpr double kUnit = 0x1p-53;
  const Interval w{Interval::down(u.lower * kUnit), Interval::up(u.upper * kUnit)};
  const Interval vw{Interval::down(*v), Interval::up(*v)};
  const double h = Interval::add(Interval::add(Interval::mul(s, t), Interval::mul(rm, vw)),
                                 Interval::add(w, Interval::point(Interval::kTiny)))
                       .upper;
  // Phrased so that NaN, negative and infinite bounds are all refused.
  if (!(h == 0.0 || (h > 0.0 && finite(h)))) return std::nullopt;
  return h;
}

// Widens each raw moment by the error and stores it with its centre and radius. A slice is written
// after its eight moments pass, so a decline at a later slice leaves the earlier ones already
// written in out.
AffineStatus finish_slices(BlockMoments& out, double accuracy, const RawSliceMoments& raw, std::uint64_t begin,
                           std::uint64_t end, Interval error, PhaseMixtureWork& work) noexcept {
  for (std::uint64_t i = begin; i < end; ++i) {
    SliceMoments s;
    s.enclosures = moments8::add_each(raw[i], error);
    for (std::size_t k = 0; k < 8; ++k) {
      if (!s.enclosures[k].is_finite()) return AffineStatus::declined();
      const auto mr = Interval::midpoint_radius(s.enclosures[k]);
      // The negated comparison also refuses a NaN radius.
      if (!finite(mr.radius) || !(mr.radius <= accuracy) || !finite(mr.midpoint)) return AffineStatus::declined();
      s.centres[k] = mr.midpoint;
      s.radii[k] = mr.radius;
    }
    s.candidate_panels = 1;
    out.slices[i] = s;
  }
  if (!work::add(work.affine_admitted_intervals, end - begin))
    return AffineStatus::failed(PhaseMixtureFailure::WorkBudgetExceeded, begin, work);
  out.candidate_panels = work.candidate_panels;
  return AffineStatus::integrated();
}

AffineStatus integrate(BlockMoments& out, AffineCarrierContext& context, const ControlTrajectory& controls,
                       std::uint64_t begin, std::uint64_t end, PhaseMixtureWork& work) noexcept {
  // A block has at most 32 slices; the phase advance per slice is the block's advance divided by
  // 32.
  if (!(begin < end && end <= 32)) return AffineStatus::failed(PhaseMixtureFailure::InvalidInterval, begin, work);
  const MixtureLimits& limits = context.limits;
  if (!mixture::interval_scales(limits.accuracy, limits.boundary_share, limits.boundary_panel_limit))
    return AffineStatus::declined();
  if (!controls.uniform_advance || !finite(controls.advance)) return AffineStatus::declined();
  const auto& node0 = controls.nodes[0];
  for (const auto& node : controls.nodes) {
    for (double v : node)
      if (!finite(v)) return AffineStatus::declined();
    // Channel 0 is left out because the phase is meant to move. The other channels must equal node
    // 0 exactly, which lets the rest of the method read them from node 0 alone.
    for (std::size_t ch = 1; ch < kTrajectoryChannels; ++ch)
      if (!(node[ch] == node0[ch])) return AffineStatus::declined();
  }
  constexpr auto kOffset = static_cast<std::size_t>(TrajectoryChannel::PhaseModulation);
  constexpr auto kAmplitude = static_cast<std::size_t>(TrajectoryChannel::Amplitude);
  constexpr auto kPosition = static_cast<std::size_t>(TrajectoryChannel::Position);
  constexpr auto kFrequency = static_cast<std::size_t>(TrajectoryChannel::Frequency);
  const double offset = node0[kOffset];
  // The offset is in radians and the carrier counts turns, so an offset of pi becomes about half a
  // turn. Zero stays an exact zero and adds no width to the base.
  const Interval turns =
      offset == 0.0 ? Interval::zero() : Interval::div(Interval::point(offset), Interval::point(kTwoPi));
  AffineCarrier carrier;
  carrier.base = Interval::add_or_identity(Interval::point(controls.nodes[9][0]), turns);
  carrier.advance = controls.advance;
  carrier.amplitude = node0[kAmplitude];
  if (!carrier.base.is_finite()) return AffineStatus::declined();

  const WavetableRateBinding& plan = *context.plan;
  const double position = node0[kPosition];
  const double frequency = node0[kFrequency];
  const auto geometry = classify::classify_read(plan, Interval::point(position), Interval::point(frequency),
                                                Interval::point(frequency), {true, position}, {true, frequency});
  if (!geometry) return AffineStatus::declined();
  // The reader keeps its slots in an array of four indexed by component, so a fifth component
  // would write past its end.
  if (geometry->count > 4) base::invariant_failure_abort("affine carrier: more than four components");
  bool any_mass = false;
  // Flatness is checked for the whole mixture before a frame is looked up, so a sloped or missing
  // weight declines before frame_of can abort.
  for (std::size_t c = 0; c < geometry->count; ++c) {
    const MixtureComponent& m = geometry->components[c];
    if (!is_flat(m.frame_weight) || !is_flat(m.level_weight)) return AffineStatus::declined();
  }
  for (std::size_t c = 0; c < geometry->count; ++c)
    any_mass = any_mass || frame_of(*plan.wavetable, geometry->components[c]).harmonics.mass() != 0.0;
  if (!any_mass) return AffineStatus::declined();

  // The declines above leave work untouched. From here on, charges stay even if both methods
  // decline.
  if (!work::bump(work.affine_attempts))
    return AffineStatus::failed(PhaseMixtureFailure::WorkBudgetExceeded, begin, work);
  // Panels are charged up front, one candidate and one stable panel for each slice, so the two
  // methods below do not charge them again.
  for (std::uint64_t i = begin; i < end; ++i) {
    if (work.candidate_panels >= limits.candidate_limit || !work::bump(work.candidate_panels))
      return AffineStatus::failed(PhaseMixtureFailure::WorkBudgetExceeded, i, work);
    if (!work::bump(work.stable_panels))
      return AffineStatus::failed(PhaseMixtureFailure::WorkBudgetExceeded, i, work);
  }

  // The reader takes the geometry, not this list, yet the gathering comes first: its component
  // budget can then stop the block before any table is read.
  CollectedComponents collected;
  const AffineStatus gathered = collect_components(collected, context, carrier.amplitude, *geometry, work, begin);
  if (gathered.outcome != AffineOutcome::Integrated) return gathered;
  const auto h = admission_bound(context, *geometry);
  if (!h) return AffineStatus::declined();

  const AffineStatus cells = affine_reader::integrate(out, context, carrier, *geometry, begin, end, *h, work);
  // The reader may have written some slices before it declined; finish_slices overwrites them when
  // the series succeeds.
  if (cells.outcome != AffineOutcome::Declined) return cells;

  // A pointwise error of h moves a moment by h times the integral of its weight, taken as 1/8 of a
  // slice: h = 8e-6 gives f = 1e-6. The reader receives h unscaled and applies the same factor
  // itself.
  const double f = Interval::mul(Interval::point(0.125), Interval::point(*h)).upper;
  if (!finite(f) || !(f >= 0.0)) return AffineStatus::declined();
  RawSliceMoments raw;
  const AffineStatus series = affine_harmonics::integrate(raw, context, carrier, collected.components.data(),
                                                          collected.count, begin, end, work);
  if (series.outcome != AffineOutcome::Integrated) return series;
  return finish_slices(out, limits.accuracy, raw, begin, end, {-f, f}, work);
}

}  // namespace affine_carrier
}  // namespace synth
