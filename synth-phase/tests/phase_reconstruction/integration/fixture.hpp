#pragma once
// Controls over four point-coefficient channels, with their exact rational
// coefficients for reference values.
#include <gmpxx.h>

#include <array>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "synth/phase_reconstruction/integration/controls/channels.hpp"
#include "synth/phase_reconstruction/integration/taylor/series.hpp"

namespace synth_test {

struct ControlsFixture {
  std::array<std::array<dsp::Interval, 20>, 4> coefficients{};
  std::array<synth::ChannelProducts, 4> products{};
  synth::SharedRowsSlot rows_slot;
  synth::IntegrationControls controls;

  // Degrees per slot; coefficient k of slot s is random in about +-scale / 2^k.
  ControlsFixture(std::array<std::uint64_t, 4> degrees, std::uint64_t seed, bool packed, double scale = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (std::size_t s = 0; s < 4; ++s) {
      for (std::size_t k = 0; k <= degrees[s]; ++k) {
        const double v = scale * unit(rng) / static_cast<double>(1u << (k % 8));
        coefficients[s][k] = dsp::Interval::point(v);
      }
      controls.channels[s] = {coefficients[s].data(), &products[s], degrees[s]};
      controls.tolerances[s] = {0.0, 1e-12 * static_cast<double>(s + 1)};
    }
    controls.rows_slot = &rows_slot;
    controls.packed = packed ? 1 : 0;
  }

  std::vector<mpq_class> exact(std::size_t slot) const {
    std::vector<mpq_class> out;
    for (std::size_t k = 0; k <= controls.channels[slot].degree; ++k) out.emplace_back(coefficients[slot][k].lower);
    return out;
  }
};

// The packed flags this machine can run.
inline std::vector<bool> packed_flags() {
  if (base::cpu_features().avx2) return {false, true};
  return {false};
}

inline mpq_class binomial_q(unsigned n, unsigned k) {
  mpz_class r;
  mpz_bin_uiui(r.get_mpz_t(), n, k);
  return mpq_class(r);
}

// Taylor coefficient k of s -> P(x + h s) for exact x and h.
inline mpq_class taylor_coefficient(const std::vector<mpq_class>& c, std::size_t k, const mpq_class& x,
                                    const mpq_class& h) {
  mpq_class sum(0);
  mpq_class power(1);
  for (std::size_t m = k; m < c.size(); ++m) {
    sum += c[m] * binomial_q(static_cast<unsigned>(m), static_cast<unsigned>(k)) * power;
    power *= x;
  }
  for (std::size_t i = 0; i < k; ++i) sum *= h;
  return sum;
}

}  // namespace synth_test
