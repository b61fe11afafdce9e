/*
 * Turns the tabled parameter rows of an effect kind into the limits and values a node runs with.
 * node_parameter_descriptors picks the rows for a kind, bind_descriptor_to_rate narrows one row to
 * what a sample rate allows, and resolve_parameter_value fits a requested value into that range.
 * runtime_parameters chains these steps for a whole node. resolve_control_value skips the binding,
 * so it must be given a descriptor that is already bound. Bad rates and values come back as
 * errors, whereas an inverted range handed to resolve_control_value aborts.
 */
#include "fx/graph/descriptors.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/graph/document.hpp"
#include "graph/descriptor_table.hpp"

namespace fx {
namespace {

// Lowpass and highpass equalizers have no gain parameter. Both the descriptor list and the count
// below depend on this test, so the two stay in step.
bool pass_mode(EffectNodeKind kind) noexcept {
  return kind.tag == EffectKind::equalizer &&
         (kind.mode() == EqualizerMode::lowpass || kind.mode() == EqualizerMode::highpass);
}

bool capped_at_045(EffectParameterKey key) noexcept {
  using K = EffectParameterKey;
  switch (key) {
    case K::frequency:
    case K::damping_hz:
    case K::low_cut_hz:
    case K::high_cut_hz:
    case K::low_crossover_hz:
    case K::high_crossover_hz:
    case K::octave_wet_cutoff_hz:
    case K::side_shelf_hz:
      return true;
    default:
      return false;
  }
}

// Clamps before rounding: in a range of 1 to 8, an integer parameter given 9.7 becomes 8, and one
// given 2.5 becomes 3 because std::round moves halves away from zero.
double fit(const ParameterDescriptor& bound, double value) noexcept {
  const double clamped = base::fclamp(value, bound.min, bound.max);
  return bound.integer ? std::round(clamped) : clamped;
}

} // namespace

std::vector<ParameterDescriptor> node_parameter_descriptors(EffectNodeKind kind) {
  const auto rows = detail::kind_descriptor_rows(kind.tag);
  std::vector<ParameterDescriptor> list;
  list.reserve(rows.size());
  for (const ParameterDescriptor& row : rows) {
    // Dropping the gain row moves the later rows up by one position, which
    // EqualizerNode::parameters allows for when it reads values by index.
    if (pass_mode(kind) && row.key == EffectParameterKey::gain_db) continue;
    list.push_back(row);
  }
  if (kind.tag == EffectKind::echo) {
    const double capacity = kind.maximum_delay_ms();
    for (ParameterDescriptor& d : list) {
      if (d.key != EffectParameterKey::delay_ms) continue;
      d.max = capacity;
      // The default may not exceed the capacity: a 200 ms echo defaults to 200, a 1000 ms echo to
      // 350.
      d.default_value = base::fmin(capacity, 350.0);
    }
  }
  return list;
}

// Gets the size of node_parameter_descriptors without building the vector. Subtracting one relies
// on the equalizer table holding exactly one gain_db row.
std::size_t node_parameter_count(EffectNodeKind kind) noexcept {
  const std::size_t n = detail::kind_descriptor_rows(kind.tag).size();
  return pass_mode(kind) ? n - 1 : n;
}

// Both ends are included, so 8000 and 384000 pass. Binding divides by the rate, which this lower
// bound keeps well away from zero.
bool effect_sample_rate_is_valid(float sample_rate) noexcept {
  return std::isfinite(sample_rate) && sample_rate >= 8000.0f && sample_rate <= 384000.0f;
}

std::expected<ParameterDescriptor, EffectGraphError> bind_descriptor_to_rate(const ParameterDescriptor& descriptor,
                                                                             float sample_rate) {
  if (!effect_sample_rate_is_valid(sample_rate)) return std::unexpected(EffectGraphError::sample_rate());
  const double rate = sample_rate;
  ParameterDescriptor bound = descriptor;
  if (capped_at_045(bound.key)) {
    // Keeps these frequencies below the Nyquist limit of half the rate. At 8000 Hz the cap is 3600
    // Hz, so a tabled maximum of 20000 would shrink to 3600; at 48000 Hz the cap is 21600 and
    // 20000 would stand.
    bound.max = base::fmin(bound.max, 0.45 * rate);
  } else if (bound.key == EffectParameterKey::resonance_low_hz || bound.key == EffectParameterKey::resonance_high_hz) {
    bound.max = base::fmin(bound.max, 0.42 * rate);
  } else if (bound.key == EffectParameterKey::delay_ms) {
    // The shortest delay is one sample period, about 0.0208 ms at 48000 Hz.
    bound.min = 1000.0 / rate;
  }
  // Lowering max or raising min can leave an empty range, for example a tabled minimum of 4000 Hz
  // against a cap of 3600. This has to be caught before the clamp below uses the bounds.
  if (!std::isfinite(bound.max) || bound.min > bound.max) {
    return std::unexpected(EffectGraphError::invalid("invalid physical parameter range"));
  }
  bound.default_value = base::fclamp(bound.default_value, bound.min, bound.max);
  return bound;
}

std::expected<ResolvedParameter, EffectGraphError> resolve_parameter_value(const ParameterDescriptor& descriptor,
                                                                           std::uint32_t node_id,
                                                                           EffectParameterKey key, double value,
                                                                           float sample_rate) {
  // A bad rate or range is reported ahead of a bad value. The result keeps the requested value
  // beside the fitted one.
  auto bound = bind_descriptor_to_rate(descriptor, sample_rate);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (!std::isfinite(value)) return std::unexpected(EffectGraphError::invalid("non-finite physical effect parameter"));
  return ResolvedParameter{bound->min, bound->max, value, fit(*bound, value), node_id, key, *bound, sample_rate};
}

std::optional<double> resolve_control_value(const ParameterDescriptor& bound, double value) noexcept {
  // The negated comparison is needed because min > max would be false for NaN.
  if (!(bound.min <= bound.max)) base::invariant_failure_abort("min > max, or either was NaN");
  if (!std::isfinite(value)) return std::nullopt;
  return fit(bound, value);
}

std::expected<std::vector<RuntimeParameter>, EffectGraphError> runtime_parameters(
    const EffectNode& node, const std::vector<ParameterDescriptor>& descriptors, float sample_rate) {
  std::vector<RuntimeParameter> list;
  list.reserve(descriptors.size());
  for (const ParameterDescriptor& d : descriptors) {
    const auto set = node.parameters.find(d.key);
    // A value set on the node wins over the descriptor's default. The list keeps the order of the
    // descriptors, and the first failure ends the whole call.
    const double value = set != node.parameters.end() ? set->second : d.default_value;
    auto resolved = resolve_parameter_value(d, node.id, d.key, value, sample_rate);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto bound = bind_descriptor_to_rate(d, sample_rate);
    if (!bound) return std::unexpected(std::move(bound.error()));
    // Echo feedback and mix get a smoothing time of zero in place of the tabled one.
    const bool immediate = node.kind.tag == EffectKind::echo &&
                           (d.key == EffectParameterKey::feedback || d.key == EffectParameterKey::mix);
    list.push_back({resolved->value, immediate ? 0.0 : d.smoothing_ms, *bound});
  }
  return list;
}

} // namespace fx
