/*
 * Prepares Taylor coefficients of frame harmonics and moves them from one phase, the anchor, to
 * another without preparing them again. prepare_components computes them for up to four
 * components, AnchorCache keeps up to four sets with the anchor they belong to, and shift expands
 * a kept set about a new range. A component has to be stored before shift can find it. Components
 * are matched by address, so they must outlive their slots.
 */
#include "synth/phase_reconstruction/integration/mixture/anchors.hpp"

#include "base/invariant.hpp"
#include "enclosure.hpp"

namespace synth {

using dsp::Interval;

namespace {

// list points into parts, so both must live until the library call returns. Entries from N on stay
// at their defaults.
template <std::size_t N>
std::array<CarrierCoefficients, 4> prepare_n(const std::array<const FrameHarmonics*, 4>& components, double x,
                                             double y) noexcept {
  std::array<dsp::periodic::taylor::TaylorComponent, N> parts{};
  std::array<const dsp::periodic::taylor::TaylorComponent*, N> list{};
  for (std::size_t i = 0; i < N; ++i) {
    if (components[i] == nullptr) base::invariant_failure_abort("carrier preparation without its component");
    parts[i] = components[i]->taylor_component();
    list[i] = &parts[i];
  }
  const auto prepared = dsp::periodic::taylor::prepare_components<N>(list, x, y);
  std::array<CarrierCoefficients, 4> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = {prepared[i].present, prepared[i].orders};
  return out;
}

// The zero-aware product and sum of the shift.
Interval mul_z(Interval a, Interval b) noexcept { return Interval::mul_or_zero(a, b); }
Interval add_z(Interval a, Interval b) noexcept { return Interval::add_or_identity(a, b); }

constexpr std::array<double, 25> binomials_24() {
  std::array<double, 25> c{};
  c[0] = 1.0;
  // Multiplying before dividing keeps the values whole numbers: 24, then 24 * 23 / 2 = 276.
  for (std::size_t k = 1; k <= 24; ++k) c[k] = c[k - 1] * static_cast<double>(25 - k) / static_cast<double>(k);
  return c;
}
constexpr std::array<double, 25> kBinomial24 = binomials_24();

}  // namespace

namespace completion {

std::array<CarrierCoefficients, 4> prepare_components(const std::array<const FrameHarmonics*, 4>& components,
                                                      std::size_t n, double x, double y) noexcept {
  switch (n) {
    case 1: return prepare_n<1>(components, x, y);
    case 2: return prepare_n<2>(components, x, y);
    case 3: return prepare_n<3>(components, x, y);
    case 4: return prepare_n<4>(components, x, y);
    default: return {};
  }
}

}  // namespace completion

bool AnchorCache::holds(const FrameHarmonics* component) const noexcept {
  for (const Slot& s : slots) {
    if (component != nullptr && s.component == component) return true;
  }
  return false;
}

// Refuses values that are not finite, and negative bounds, before it touches a slot. Only a is
// kept as the anchor.
bool AnchorCache::store(const FrameHarmonics& component, double a, double b,
                        const std::array<Interval, 25>& coefficients) noexcept {
  if (!finite(a) || !finite(b)) return false;
  for (const Interval& c : coefficients) {
    if (!c.is_finite()) return false;
  }
  for (double bound : component.bounds) {
    if (!finite(bound) || bound < 0.0) return false;
  }
  Slot* target = nullptr;
  for (Slot& s : slots) {
    // Reusing the component's own slot keeps it from appearing twice; a new component replaces the
    // slots in turn.
    if (s.component == &component) target = &s;
  }
  if (target == nullptr) {
    if (next > 3) base::invariant_failure_abort("anchor cache next slot out of range");
    target = &slots[next];
    next = (next + 1) % 4;
  }
  *target = {&component, a, coefficients};
  return true;
}

std::optional<CarrierCoefficients> AnchorCache::shift(const FrameHarmonics& component, double x,
                                                      double y) const noexcept {
  const Slot* slot = nullptr;
  for (const Slot& s : slots) {
    if (s.component == &component) slot = &s;
  }
  if (slot == nullptr || !finite(x) || !finite(y)) return std::nullopt;
  CarrierCoefficients out{};
  if (component.mass() == 0.0) {
    out.present = true;
    return out;
  }
  // A shift to the anchor itself is exactly zero; outward rounding would
  // otherwise widen every coefficient by a few subnormals.
  const Interval d = x == slot->anchor && y == slot->anchor ? Interval::zero()
                                                             : Interval::sub({x, y}, Interval::point(slot->anchor));
  if (!d.is_finite()) return std::nullopt;
  for (const Interval& c : slot->coefficients) {
    if (!c.is_finite()) return std::nullopt;
  }
  const double l = component.bounds[24];
  if (!finite(l) || l < 0.0) return std::nullopt;

  const auto& c = slot->coefficients;
  const bool d_zero = d.is_exact_zero();
  Interval acc = c[23];
  std::array<Interval, 23> u{};
  std::size_t count = 0;
  // Repeated Horner steps shift the polynomial by d: acc becomes the value and u[m - 1] the
  // coefficient of order m. For c0 + c1 t + c2 t^2 they would give c0 + c1 d + c2 d^2 and c1 + 2
  // c2 d.
  for (std::size_t k = 23; k-- > 0;) {
    ++count;
    // Going downwards keeps u[m - 2] and acc at their values from the previous round.
    for (std::size_t m = count; m >= 1; --m) {
      const Interval carry = m >= 2 ? u[m - 2] : acc;
      u[m - 1] = d_zero ? carry : add_z(mul_z(u[m - 1], d), carry);
    }
    acc = add_z(mul_z(acc, d), c[k]);
  }
  out.coefficients[0] = acc;
  for (std::size_t j = 1; j <= 23; ++j) out.coefficients[j] = u[j - 1];

  const double big_m = Interval::magnitude(d);
  std::array<Interval, 25> powers{};
  powers[0] = Interval::point(1.0);
  for (std::size_t j = 1; j <= 24; ++j) powers[j] = mul_z(powers[j - 1], Interval::point(big_m));
  const Interval big_l = Interval::point(l);
  // Order 24 enters only through its bound l, so it adds at most C(24, k) * l * |d|^(24 - k) to
  // order k; for k = 23 that is 24 * l * |d|.
  for (std::size_t k = 0; k < 24; ++k) {
    const Interval t = mul_z(big_l, powers[24 - k]);
    const Interval scaled = mul_z(t, Interval::point(kBinomial24[k]));
    if (!finite(scaled.lower)) return std::nullopt;
    const double e = scaled.upper;
    if (!finite(e) || e < 0.0) return std::nullopt;
    // A shift of zero adds no error, so the coefficients are not widened.
    if (e == 0.0) continue;
    out.coefficients[k] = add_z(out.coefficients[k], {-e, e});
  }
  out.coefficients[24] = {-l, l};
  for (const Interval& q : out.coefficients) {
    if (!q.is_finite()) return std::nullopt;
  }
  out.present = true;
  return out;
}

}  // namespace synth
